#include "workstation/cfilesystem.h"

#include "platform/dirwalk.h"
#include "platform/durable.h"
#include "platform/errortexts.h"
#include "platform/fd.h"
#include "platform/filecopy.h"
#include "platform/pathops.h"
#include "platform/paths.h"
#include "workstation/workstation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDateTime>
#include <QUrl>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <functional>
#include <vector>

namespace ws {

namespace {

QByteArray enc(const QString& p) { return QFile::encodeName(p); }

bool lstatOf(const QString& p, struct stat& st) { return ::lstat(enc(p).constData(), &st) == 0; }
bool statOf(const QString& p, struct stat& st) { return ::stat(enc(p).constData(), &st) == 0; }

// "\" of the old paths is a separator.
QString norm(const QString& p) {
    QString s = p;
    s.replace('\\', '/');
    return s;
}

QString stripTrailing(QString p) {
    while (p.size() > 1 && p.endsWith('/')) p.chop(1);
    return p;
}

QString join(const QString& folder, const QString& name) {
    return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

QString nameOf(const QString& p) {
    const QString s = stripTrailing(p);
    return s.mid(s.lastIndexOf('/') + 1);
}

// The shell's wildcards: "*" and "?", any letter case; "*.*" takes every name.
bool wildMatch(const QString& pattern, const QString& name) {
    if (pattern == QLatin1String("*.*")) return true;
    const QString p = pattern.toCaseFolded(), n = name.toCaseFolded();
    qsizetype pi = 0, ni = 0, star = -1, mark = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == '?' || p[pi] == n[ni])) { ++pi; ++ni; }
        else if (pi < p.size() && p[pi] == '*') { star = pi++; mark = ni; }
        else if (star >= 0) { pi = star + 1; ni = ++mark; }
        else return false;
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

// The names in a folder. A folder that cannot be read is an error, never an empty
// folder: a copy of it would otherwise succeed without its files.
int entriesOf(const QString& folder, QStringList& out) {
    out.clear();
    DIR* d = ::opendir(enc(folder).constData());
    if (!d) return errno ? errno : EIO;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        if (!(n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))) out << QFile::decodeName(n);
        errno = 0;
    }
    const int rc = errno;
    ::closedir(d);
    return rc;
}

// The sources that `from` names: one entry, or the matches of a wildcard in its last
// element. Returns 0 or the error (a missing entry or folder: ENOENT).
int expandSource(const QString& from, QStringList& sources, bool& pattern) {
    const QString p = stripTrailing(norm(from));
    if (p.isEmpty()) return ENOENT;
    const qsizetype slash = p.lastIndexOf('/');
    const QString last = p.mid(slash + 1);
    pattern = last.contains('*') || last.contains('?');
    struct stat st {};
    if (!pattern) {
        if (!lstatOf(p, st)) return errno;
        sources << p;
        return 0;
    }
    const QString folder = slash < 0 ? QStringLiteral(".") : (slash == 0 ? QStringLiteral("/") : p.left(slash));
    if (!statOf(folder, st)) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    QStringList names;
    if (const int rc = entriesOf(folder, names)) return rc;
    for (const QString& e : names)
        if (wildMatch(last, e)) sources << join(folder, e);
    return 0;
}

// fn(dir, name) on the last name of path in its folder, which is opened by path (the
// caller's own place); the name itself is never followed. 0 or the errno.
template <class F>
int atName(const QString& path, F fn) {
    QString parentPath, name;
    const platform::Fd parent{platform::openParent(path, &parentPath, &name)};
    if (parent.fd < 0) return errno ? errno : EIO;
    return fn(parent.fd, name);
}

// A folder of ours that we cannot list, write or enter is opened up before its entries
// are removed: the old delete took read-only entries too.
void openUpAt(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU)
        ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
}

int removalResult(const platform::Removal& report) { return report.complete() ? 0 : report.error ? report.error : EIO; }

// Removes one entry (a folder with its tree) by descriptor: its last name and everything
// below it are never followed, and another account's entries stay, named in the report.
int removeEntry(const QString& path, platform::Removal& report) {
    QString parentPath, name;
    const int parent = platform::openParent(path, &parentPath, &name);
    if (parent < 0) return errno;
    openUpAt(parent);
    const bool removed = platform::removeEntryAt(parent, parentPath, name, &report);
    ::close(parent);
    return removed ? 0 : removalResult(report);
}

// Removes the entries of `folder` whose names match `pattern`. The folder itself is
// entered only when it is a folder, not through a link at its name.
int removeMatches(const QString& folder, const QString& pattern, platform::Removal& report) {
    QString parentPath, name;
    const int parent = platform::openParent(folder, &parentPath, &name);
    if (parent < 0) return errno;
    const int fd = platform::openFolderAt(parent, name);
    const int e = errno;
    ::close(parent);
    if (fd < 0) {
        if (e == ELOOP) {
            report.left << QStringLiteral("【%1】是链接，不经由链接删除").arg(folder);
            report.error = ELOOP;
        }
        return e;
    }
    openUpAt(fd);
    QStringList names;
    if (!platform::namesAt(fd, &names)) {
        const int rc = errno ? errno : EIO;
        ::close(fd);
        return rc;
    }
    bool removed = true;
    for (const QString& n : names)
        if (wildMatch(pattern, n)) removed = platform::removeEntryAt(fd, folder, n, &report) && removed;
    ::close(fd);
    return removed ? 0 : removalResult(report);
}

// What DelFolderOrFile names: one entry, or the matches of a wildcard in its last element.
int removeSource(const QString& source, platform::Removal& report) {
    const QString p = stripTrailing(norm(source));
    if (p.isEmpty()) return ENOENT;
    const qsizetype slash = p.lastIndexOf('/');
    const QString last = p.mid(slash + 1);
    if (last.contains('*') || last.contains('?'))
        return removeMatches(slash < 0 ? QStringLiteral(".") : (slash == 0 ? QStringLiteral("/") : p.left(slash)), last,
                             report);
    struct stat st {};
    if (!lstatOf(p, st)) return errno;
    return removeEntry(p, report);
}

// What one copy or move writes, for making it durable afterwards, and the rule for links
// of a copy that must stay inside its tree.
struct CopyCtx {
    // Paths written (files) and folders whose entries changed: synced at the end.
    std::vector<QByteArray> files, folders;
    bool record = true;
    // When set: the real path of the source tree; a link whose target leaves it is refused.
    QString treeRoot;
    QString escapingLink;  // the first refused link
    platform::Removal removal;  // what a move could not remove of its sources
    // The wait box's step of the copy, with its bytes: done of total (-1 unknown).
    platform::WaitStep* step = nullptr;
    platform::UserInterface* ui = nullptr;
    qint64 done = 0, total = -1;
    void moved(qint64 bytes) {
        done += bytes;
        if (step) step->progress(done, total);
    }
};

// One file through the one copy of both programs: written beside the target and renamed
// over it when complete, so a failure leaves the old target (or none). The source is
// read through the descriptor that was checked to be the regular file that lstat (or,
// for a named source, stat) found. No sync per file: the writeback starts here and the
// operation waits for it once at its end (syncWritten).
int copyFile(const QString& src, const QString& dst, const struct stat& sst, bool follow, CopyCtx& ctx) {
    platform::Fd in;
    in.fd = ::open(enc(src).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
    if (in.fd < 0) return errno ? errno : EIO;
    struct stat opened {};
    if (::fstat(in.fd, &opened) != 0) return errno;
    if (opened.st_dev != sst.st_dev || opened.st_ino != sst.st_ino) return EAGAIN;  // replaced meanwhile
    platform::Fd dir;
    dir.fd = ::open(enc(QFileInfo(dst).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd < 0) return errno;
    platform::CopyOptions options;
    options.flush = ctx.record ? platform::CopyOptions::Flush::Start : platform::CopyOptions::Flush::None;
    options.progress = [&ctx](qint64 n) { ctx.moved(n); };
    if (const int rc = platform::copyFileAt(in.fd, dir.fd, QFileInfo(dst).fileName(), options)) return rc;
    if (ctx.record) {
        ctx.files.push_back(enc(dst));
        ctx.folders.push_back(enc(QFileInfo(dst).absolutePath()));
    }
    return 0;
}

// The target a link in the copied tree stores: its own text when the target lies inside
// the tree (an absolute one made relative, so the copy does not point back into the
// source); "" when it leaves the tree.
// Where a path leads: the kernel resolves its longest existing beginning (links and ".."
// in their real order: "s/.." with s a link is the parent of s's target, not "."), the
// rest is taken as written.
QString realTarget(const QString& path) {
    QString head = path, tail;
    while (!head.isEmpty() && head != QLatin1String("/")) {
        char buf[PATH_MAX];
        if (::realpath(enc(head).constData(), buf)) {
            const QString real = QFile::decodeName(buf);
            return tail.isEmpty() ? real : QDir::cleanPath(real + '/' + tail);
        }
        const qsizetype slash = head.lastIndexOf('/');
        tail = tail.isEmpty() ? head.mid(slash + 1) : head.mid(slash + 1) + '/' + tail;
        head = slash <= 0 ? QStringLiteral("/") : head.left(slash);
    }
    return QDir::cleanPath(QStringLiteral("/") + tail);
}

QByteArray linkInsideTree(const QString& link, const QByteArray& target, const QString& treeRoot) {
    const QString text = QFile::decodeName(target);
    const QString linkFolder = realTarget(QFileInfo(link).absolutePath());
    const QString lexical = QDir::isAbsolutePath(text) ? text : linkFolder + '/' + text;
    const QString real = realTarget(lexical);
    if (!platform::isWithin(real, treeRoot) || text.isEmpty()) return {};
    if (!QDir::isAbsolutePath(text)) return target;
    const QString rel = QDir(linkFolder).relativeFilePath(real);
    return enc(rel.isEmpty() ? QStringLiteral(".") : rel);
}

// src copied to exactly dst: a folder merges into an existing folder of that name.
int copyEntry(const QString& src, const QString& dst, bool follow, CopyCtx& ctx) {
    struct stat st {};
    if (!(follow ? statOf(src, st) : lstatOf(src, st))) return errno;
    if (S_ISLNK(st.st_mode)) {
        // links inside a tree stay links
        QByteArray target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(enc(src).constData(), target.data(), target.size());
        if (n < 0) return errno;
        target.truncate(n);
        if (!ctx.treeRoot.isEmpty()) {
            target = linkInsideTree(src, target, ctx.treeRoot);
            if (target.isEmpty()) {
                ctx.escapingLink = src;
                return ELOOP;
            }
        }
        const int rc = atName(dst, [&](int dir, const QString& name) {
            struct stat dstSt {};
            if (platform::entryStat(dir, name, &dstSt)) {
                if (S_ISDIR(dstSt.st_mode)) return EISDIR;
                if (const int e = platform::removeNameAt(dir, name)) return e;
            }
            return platform::makeLinkAt(target, dir, name);
        });
        if (rc) return rc;
        if (ctx.record) ctx.folders.push_back(enc(QFileInfo(dst).absolutePath()));
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        struct stat dstSt {};
        if (statOf(dst, dstSt)) {
            if (!S_ISDIR(dstSt.st_mode)) return ENOTDIR;
        } else if (const int rc = platform::makeFolder(dst, platform::copyFolderMode(st.st_mode))) {
            return rc;
        } else if (ctx.record) {
            ctx.folders.push_back(enc(QFileInfo(dst).absolutePath()));
        }
        QStringList names;
        if (const int rc = entriesOf(src, names)) return rc;
        for (const QString& e : names)
            if (const int rc = copyEntry(join(src, e), join(dst, e), false, ctx)) return rc;
        return 0;
    }
    if (S_ISREG(st.st_mode)) return copyFile(src, dst, st, follow, ctx);
    return 0;  // pipes, sockets and devices hold no data to copy
}

// The bytes of the regular files a copy of `from` reads (links not followed inside trees);
// -1 when the sources cannot be listed (the copy then reports that itself).
qint64 bytesToCopy(const QString& from) {
    QStringList sources;
    bool pattern = false;
    if (expandSource(from, sources, pattern) != 0) return -1;
    std::function<qint64(const QString&, bool)> size = [&](const QString& p, bool follow) -> qint64 {
        struct stat st {};
        if (!(follow ? statOf(p, st) : lstatOf(p, st))) return 0;
        if (S_ISREG(st.st_mode)) return st.st_size;
        if (!S_ISDIR(st.st_mode)) return 0;
        QStringList names;
        if (entriesOf(p, names) != 0) return 0;
        qint64 sum = 0;
        for (const QString& e : names) sum += size(join(p, e), false);
        return sum;
    };
    qint64 total = 0;
    for (const QString& s : sources) total += size(s, !pattern);
    return total;
}

// The copy of `from` reports its bytes to the wait box's step; without an interface its
// sources are not walked for their total.
void showCopy(CopyCtx& ctx, platform::WaitStep& step, platform::UserInterface* ui, const QString& from) {
    if (!ui) return;
    ctx.step = &step;
    ctx.ui = ui;
    ctx.total = bytesToCopy(from);
}

int mkpath(const QString& folder) {
    struct stat st {};
    if (statOf(folder, st)) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    return platform::makeFolderPath(folder, 0777);
}

// The shell's target rule: a pattern goes into the target folder (made when missing); a
// single source goes into an existing folder or a target named with a closing separator,
// and otherwise becomes the target.
// `named`: the source is the one entry the caller named (a link there is followed), not
// a match of a pattern (links among those are taken as links).
using EntryOp = int (*)(const QString& src, const QString& dst, bool named, CopyCtx& ctx);

int transfer(const QString& from, const QString& to, EntryOp op, CopyCtx& ctx) {
    QStringList sources;
    bool pattern = false;
    if (const int rc = expandSource(from, sources, pattern)) return rc;
    const QString target = norm(to);
    if (target.trimmed().isEmpty()) return ENOENT;
    const bool intoFolder = pattern || target.endsWith('/');
    const QString t = stripTrailing(target);
    QString folder;
    if (intoFolder) {
        if (const int rc = mkpath(t)) return rc;
        folder = t;
    } else {
        struct stat st {};
        if (statOf(t, st) && S_ISDIR(st.st_mode)) {
            folder = t;
        } else if (const int rc = mkpath(QFileInfo(t).absolutePath())) {
            return rc;
        }
    }
    for (const QString& src : sources) {
        const QString dst = folder.isEmpty() ? t : join(folder, nameOf(src));
        struct stat st {};
        if ((pattern ? lstatOf(src, st) : statOf(src, st)) && S_ISDIR(st.st_mode) && platform::isWithin(dst, src))
            return EINVAL;  // a folder copied into itself never ends
        if (const int rc = op(src, dst, !pattern, ctx)) return rc;
    }
    return 0;
}

int copyOp(const QString& src, const QString& dst, bool named, CopyCtx& ctx) {
    if (!ctx.treeRoot.isEmpty()) ctx.treeRoot = realTarget(QFileInfo(src).absoluteFilePath());
    return copyEntry(src, dst, named, ctx);
}

// Makes what a copy or move wrote durable, and only that: the files it wrote, then the
// folders whose entries it changed.
int syncWritten(CopyCtx& ctx) {
    const int rc = platform::syncWrittenPaths(ctx.files, std::move(ctx.folders));
    ctx.files.clear();
    ctx.folders.clear();
    return rc;
}

// transfer, made durable at its end unless the caller said it need not be.
int transferDurably(const QString& from, const QString& to, EntryOp op, CopyCtx& ctx, bool durable) {
    ctx.record = durable;
    int rc = transfer(from, to, op, ctx);
    if (rc == 0 && durable) {
        const platform::WaitStep syncing(ctx.ui, QStringLiteral("正在写入磁盘......"));
        rc = syncWritten(ctx);
    }
    return rc;
}

int moveOp(const QString& src, const QString& dst, bool, CopyCtx& ctx) {
    struct stat sst {}, dst_st {};
    if (!lstatOf(src, sst)) return errno;
    const bool exists = lstatOf(dst, dst_st);
    if (exists && sst.st_dev == dst_st.st_dev && sst.st_ino == dst_st.st_ino) return EINVAL;
    const bool mergeFolders = exists && S_ISDIR(sst.st_mode) && S_ISDIR(dst_st.st_mode);
    if (!mergeFolders && !(exists && S_ISDIR(dst_st.st_mode))) {
        const int rc = platform::renamePath(src, dst);
        if (rc == 0) {
            if (ctx.record) {
                ctx.folders.push_back(enc(QFileInfo(dst).absolutePath()));
                ctx.folders.push_back(enc(QFileInfo(src).absolutePath()));
            }
            return 0;
        }
        if (rc != EXDEV) return rc;
    }
    CopyCtx copy;
    if (const int rc = copyEntry(src, dst, false, copy)) return rc;
    // The copy must be on disk before its source goes.
    if (const int rc = syncWritten(copy)) return rc;
    return removeEntry(src, ctx.removal);
}

// The desktop's recycle bin (the freedesktop.org home trash): the entry moves to
// Trash/files, and Trash/info records where it came from.
int trashOp(const QString& path, platform::Removal& report) {
    QString home = QFile::decodeName(qgetenv("XDG_DATA_HOME"));
    if (home.isEmpty()) home = QDir::homePath() + QStringLiteral("/.local/share");
    const QString trash = home + QStringLiteral("/Trash");
    if (const int rc = mkpath(trash + QStringLiteral("/files"))) return rc;
    if (const int rc = mkpath(trash + QStringLiteral("/info"))) return rc;
    const QString abs = QFileInfo(path).absoluteFilePath();
    const QString name = nameOf(abs);
    // Both trash folders opened once; the entry's name there is reserved by its info file.
    const platform::Fd files{platform::openFolderAt(AT_FDCWD, trash + QStringLiteral("/files"))};
    if (files.fd < 0) return errno ? errno : EIO;
    const platform::Fd infos{platform::openFolderAt(AT_FDCWD, trash + QStringLiteral("/info"))};
    if (infos.fd < 0) return errno ? errno : EIO;
    QString slot;
    int fd = -1;
    for (int i = 1; fd < 0 && i < 10000; ++i) {
        slot = i == 1 ? name : QStringLiteral("%1.%2").arg(name).arg(i);
        struct stat st {};
        if (platform::entryStat(files.fd, slot, &st)) continue;
        fd = platform::openFileAt(infos.fd, slot + QStringLiteral(".trashinfo"), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return EEXIST;
    const QByteArray info = "[Trash Info]\nPath=" + QUrl::toPercentEncoding(abs, "/") + "\nDeletionDate=" +
                            QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toUtf8() + "\n";
    const bool written = platform::writeAll(fd, info.constData(), size_t(info.size()));
    ::close(fd);
    const QString infoName = slot + QStringLiteral(".trashinfo");
    if (!written) {
        (void)platform::removeNameAt(infos.fd, infoName);  // the write's failure is what counts
        return EIO;
    }
    const QString dst = trash + QStringLiteral("/files/") + slot;
    int rc = atName(abs, [&](int dir, const QString& entry) { return platform::renameAt(dir, entry, files.fd, slot); });
    if (rc == EXDEV) {
        CopyCtx copy;
        rc = copyEntry(abs, dst, false, copy);
        if (rc == 0) rc = syncWritten(copy);
        if (rc == 0) rc = removeEntry(abs, report);
    }
    if (rc != 0) (void)platform::removeNameAt(infos.fd, infoName);  // the move's failure is what counts
    return rc;
}

}  // namespace

CFileSystem::CFileSystem(Workstation& ws) : err_(ws.err), ui_(ws.ui) {}

std::int32_t CFileSystem::shellResult(int code, const char* message, const QStringList& left) {
    systemError_ = code;
    left_ = code != 0 ? left : QStringList();
    if (code != 0) err_.set(ShellError, QString::fromUtf8(message));
    return code;
}

QString CFileSystem::failureText() const {
    // what a removal left, by name; a long list is cut short
    constexpr qsizetype kNamed = 5;
    if (!left_.isEmpty()) {
        QString text = err_.description + QStringLiteral("，") + left_.mid(0, kNamed).join(QStringLiteral("；"));
        if (left_.size() > kNamed) text += QStringLiteral("；另有 %1 项未删除").arg(left_.size() - kNamed);
        return text;
    }
    if (systemError_ == 0) return err_.description;
    return err_.description + QStringLiteral("，") + platform::systemErrorText(systemError_);
}

// Runs op on every entry that the source (a path or "folder/*") names; the first
// failure ends the walk.
template <class Op>
int eachSource(const QString& source, Op op) {
    QStringList sources;
    bool pattern = false;
    int rc = expandSource(source, sources, pattern);
    for (const QString& s : sources) {
        if (rc) break;
        rc = op(s);
    }
    return rc;
}

std::int32_t CFileSystem::DelFolderOrFile(const QString& strFileOrFolderName) {
    err_.clear();
    const platform::WaitStep step(ui_, QStringLiteral("正在删除文件......"));
    platform::Removal report;
    const int rc = removeSource(strFileOrFolderName, report);
    return shellResult(rc, "文件删除API错", report.left);
}

std::int32_t CFileSystem::DelFolderOrFileToRecycled(const QString& strFileOrFolderName) {
    err_.clear();
    platform::Removal report;
    const int rc = eachSource(strFileOrFolderName, [&](const QString& s) { return trashOp(s, report); });
    return shellResult(rc, "文件删除到回收站API错", report.left);
}

std::int32_t CFileSystem::CopyFolderOrFile(const QString& strFileorFolderFrom, const QString& strFileorFolderto) {
    err_.clear();
    CopyCtx ctx;
    platform::WaitStep step(ui_, QStringLiteral("正在复制文件......"));
    showCopy(ctx, step, ui_, strFileorFolderFrom);
    return shellResult(transferDurably(strFileorFolderFrom, strFileorFolderto, copyOp, ctx, durable_), "文件复制API错");
}

std::int32_t CFileSystem::CopyTreeLinksInside(const QString& strFolderFrom, const QString& strFolderTo,
                                              QString* escapingLink) {
    err_.clear();
    CopyCtx ctx;
    ctx.treeRoot = QStringLiteral("/");  // set to the source's real path per source
    platform::WaitStep step(ui_, QStringLiteral("正在复制文件......"));
    showCopy(ctx, step, ui_, strFolderFrom);
    const int rc = transferDurably(strFolderFrom, strFolderTo, copyOp, ctx, durable_);
    if (escapingLink) *escapingLink = ctx.escapingLink;
    return shellResult(rc, "文件复制API错");
}

std::int32_t CFileSystem::SyncTree(const QString& path) {
    err_.clear();
    const platform::WaitStep step(ui_, QStringLiteral("正在写入磁盘......"));
    CopyCtx ctx;
    std::function<int(const QString&)> walk = [&](const QString& p) -> int {
        struct stat st {};
        if (!lstatOf(p, st)) return errno;
        if (S_ISREG(st.st_mode)) {
            ctx.files.push_back(enc(p));
        } else if (S_ISDIR(st.st_mode)) {
            ctx.folders.push_back(enc(p));
            QStringList names;
            if (const int rc = entriesOf(p, names)) return rc;
            for (const QString& e : names)
                if (const int rc = walk(join(p, e))) return rc;
        }
        return 0;
    };
    const QString p = stripTrailing(norm(path));
    int rc = walk(p);
    ctx.folders.push_back(enc(QFileInfo(p).absolutePath()));
    if (rc == 0) rc = syncWritten(ctx);
    return shellResult(rc, "文件同步API错");
}

std::int32_t CFileSystem::ReNameFolderOrFile(const QString& strFileorFolderFrom, const QString& strFileorFolderto) {
    err_.clear();
    const QString from = stripTrailing(norm(strFileorFolderFrom));
    const QString to = stripTrailing(norm(strFileorFolderto));
    int rc = 0;
    struct stat st {};
    if (from.isEmpty() || to.isEmpty()) rc = ENOENT;
    else if (!lstatOf(from, st)) rc = errno;
    else if (S_ISDIR(st.st_mode) && platform::isWithin(to, from)) rc = EINVAL;  // into itself
    else rc = platform::renamePath(from, to);
    return shellResult(rc, "文件改名API错");
}

std::int32_t CFileSystem::MoveFolderOrFile(const QString& strFileorFolderFrom, const QString& strFileorFolderto) {
    err_.clear();
    const platform::WaitStep step(ui_, QStringLiteral("正在移动文件......"));
    CopyCtx ctx;
    ctx.ui = ui_;
    const int rc = transferDurably(strFileorFolderFrom, strFileorFolderto, moveOp, ctx, durable_);
    return shellResult(rc, "文件移动API错", ctx.removal.left);
}

std::int32_t CFileSystem::CreateFolder(const QString& strfolder) {
    err_.clear();
    systemError_ = 0;
    left_.clear();
    const QString folder = norm(strfolder);
    const int made = folder.isEmpty() ? ENOENT : platform::makeFolder(folder, 0777);
    if (made != 0) {
        const int e = made;
        systemError_ = e;
        switch (e) {
        case ENOENT: case ENOTDIR:
            err_.set(platform::errnum::PathNotFound, QStringLiteral("路径未找到")); break;
        case EACCES: case EPERM: case EROFS:
            err_.set(platform::errnum::PermissionDenied, QStringLiteral("没有权限")); break;
        default:  // the folder exists already, among others
            err_.set(75, QStringLiteral("路径/文件访问错误")); break;
        }
    }
    return err_.number;
}

std::int32_t CFileSystem::ClearOrCreateFolder(const QString& pcFolderName) {
    err_.clear();
    systemError_ = 0;
    left_.clear();
    QString folder = norm(pcFolderName);
    // blanks at both ends, then one closing separator
    qsizetype b = 0, e = folder.size();
    while (b < e && folder[b] == ' ') ++b;
    while (e > b && folder[e - 1] == ' ') --e;
    folder = folder.mid(b, e - b);
    if (folder.endsWith('/')) folder.chop(1);

    // A blank name, the root or a whole mounted volume is no work folder: emptying it
    // would wipe a disk. Judged by the real path: a link to "/" is "/".
    const QString abs = folder.isEmpty() ? QString() : platform::resolvedPath(folder);
    if (abs.isEmpty() || abs == QLatin1String("/") || platform::mountPointOf(abs) == abs) {
        err_.set(5, QStringLiteral("无效的过程调用或参数"));
        return err_.number;
    }

    struct stat st {};
    std::int32_t result = lstatOf(folder, st) ? DelFolderOrFile(folder + QStringLiteral("/*"))
                                              : CreateFolder(folder);
    if (err_.isSet()) result = err_.number;
    return result;
}

}  // namespace ws
