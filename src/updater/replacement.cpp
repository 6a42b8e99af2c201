#include "updater/replacement.h"

#include "platform/dirwalk.h"
#include "platform/durable.h"
#include "platform/errortexts.h"
#include "platform/fd.h"
#include "platform/filecopy.h"
#include "updater/updater.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace upd {

namespace {
using platform::Fd;

QByteArray enc(const QString& p) { return QFile::encodeName(p); }
QString dec(const QByteArray& b) { return QFile::decodeName(b); }

bool isFolderEntry(const QString& rel) { return rel.endsWith(u'/'); }
QString chopped(const QString& rel) { return isFolderEntry(rel) ? rel.chopped(1) : rel; }
// The folder part of a relative path ("" at the top) and its last name.
QString parentOf(const QString& rel) {
    const qsizetype at = chopped(rel).lastIndexOf(u'/');
    return at < 0 ? QString() : rel.left(at);
}
QString leafOf(const QString& rel) { return chopped(rel).mid(chopped(rel).lastIndexOf(u'/') + 1); }

// The entries of one folder with their types as the directory gives them.
std::vector<std::pair<QString, unsigned char>> listFolder(const QString& folder) {
    std::vector<std::pair<QString, unsigned char>> out;
    DIR* d = ::opendir(enc(folder).constData());
    if (!d) return out;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        out.emplace_back(QFile::decodeName(e->d_name), type);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

void walk(const QString& folder, const QString& rel, bool flat, QStringList& out) {
    for (const auto& [name, type] : listFolder(folder)) {
        const QString r = rel + name;
        if (type == DT_REG) {
            out << r;
        } else if (type == DT_DIR && !flat) {
            out << r + u'/';
            walk(folder + u'/' + name, r + u'/', flat, out);
        }
    }
}

int fail(QString* error, int rc, const QString& what) {
    if (error) *error = QStringLiteral("%1：%2").arg(what, platform::systemErrorText(rc));
    return rc;
}

// Why the entry `name` of an open folder cannot be gone through: a link or not a folder.
QString inTheWay(int dir, const QByteArray& name, const QString& path, int* rc) {
    struct stat st {};
    if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        *rc = ELOOP;
        return QStringLiteral("【%1】是链接，升级不经由链接写入、改名或删除文件").arg(path);
    }
    *rc = ENOTDIR;
    return QStringLiteral("【%1】不是文件夹").arg(path);
}

// The folders below one root, opened one name at a time without following a link. The
// last one opened is kept: the tree's entries come folder by folder.
class Folders {
public:
    Folders(int root, QString rootPath) : root_(root), rootPath_(std::move(rootPath)) {}
    // The open folder rel ("" the root); -1 with errno and why() set. create: missing
    // folders are made.
    int open(const QString& rel, bool create) {
        if (rel == rel_ && fd_.fd >= 0) return fd_.fd;
        if (fd_.fd >= 0) ::close(fd_.fd);
        fd_.fd = -1;
        rel_.clear();
        int fd = ::fcntl(root_, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return fail(errno, rootPath_);
        QString at = rootPath_;
        for (const QString& name : rel.split(u'/', Qt::SkipEmptyParts)) {
            at += u'/' + name;
            const QByteArray n = enc(name);
            int next = ::openat(fd, n.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0 && errno == ENOENT && create) {
                next = platform::openOrMakeFolderAt(fd, name, 0755);
                if (next < 0 && errno != ELOOP && errno != ENOTDIR) {
                    const int e = errno;
                    ::close(fd);
                    return fail(e, QStringLiteral("无法创建文件夹 ") + at);
                }
            }
            if (next < 0) {
                const int e = errno;
                int rc = e;
                if (e == ELOOP || e == ENOTDIR) why_ = inTheWay(fd, n, at, &rc);
                else why_ = QStringLiteral("%1：%2").arg(at, platform::systemErrorText(e));
                ::close(fd);
                errno = rc;
                return -1;
            }
            ::close(fd);
            fd = next;
        }
        fd_.fd = fd;
        rel_ = rel;
        return fd;
    }
    const QString& why() const { return why_; }
    QString path(const QString& rel) const { return rootPath_ + u'/' + chopped(rel); }

private:
    int fail(int e, const QString& what) {
        why_ = QStringLiteral("%1：%2").arg(what, platform::systemErrorText(e));
        errno = e;
        return -1;
    }
    int root_;
    QString rootPath_, rel_, why_;
    Fd fd_;
};

// An open folder given by its path (the root of a target, or where kept files lie).
int openFolder(const QString& path, bool noFollow = false) {
    return ::open(enc(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
}

// The bytes of src (an open file) into the file name of folder dir, on disk, by the one
// copy of both programs (its permission bits at most those of mode).
int copyInto(int src, int dir, const char* name, unsigned mode) {
    platform::CopyOptions options;
    options.limit = mode & 0777;
    return platform::copyFileAt(src, dir, QFile::decodeName(name), options);
}

// A second name for the file `name` of folder `from` as `to` in folder `dir` (a link, or a
// copy across file systems).
int linkOrCopy(int from, const QByteArray& name, int dir, const QByteArray& to) {
    (void)platform::removeNameAt(dir, dec(to));  // a name left by a run cut short; the link says the rest
    const int rc = platform::hardLinkAt(from, dec(name), dir, dec(to));
    if (rc == 0) return 0;
    if (rc != EXDEV && rc != EPERM && rc != EMLINK) return rc;
    Fd src;
    src.fd = ::openat(from, name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (src.fd < 0 || ::fstat(src.fd, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    return copyInto(src.fd, dir, to.constData(), st.st_mode);
}

// The scratch name of a target: its folder, opened, and its name.
struct Swap {
    Fd dir;
    QByteArray name;
    explicit Swap(const QString& path) : name(enc(QFileInfo(path).fileName())) {
        dir.fd = openFolder(QFileInfo(path).absolutePath());
    }
};

// What keepAside wrote: the kept files and what the run creates, as relative paths.
struct Made {
    QStringList kept, created;
    bool read(const QString& file) {
        QFile f(file);
        if (QFileInfo(file).isSymLink() || !f.open(QIODevice::ReadOnly)) return false;
        QJsonParseError e{};
        const QJsonObject o = QJsonDocument::fromJson(f.read(64 << 20), &e).object();
        if (e.error != QJsonParseError::NoError) return false;
        for (const QJsonValue v : o.value(QStringLiteral("kept")).toArray()) kept << v.toString();
        for (const QJsonValue v : o.value(QStringLiteral("created")).toArray()) created << v.toString();
        // A relative path that leaves its folder is no one's.
        for (const QStringList* list : {&kept, &created})
            for (const QString& rel : *list)
                if (rel.isEmpty() || rel.startsWith(u'/') || chopped(rel).split(u'/').contains(QStringLiteral("..")) ||
                    chopped(rel).split(u'/').contains(QStringLiteral(".")) || chopped(rel).split(u'/').contains(QString()))
                    return false;
        return true;
    }
    QByteArray json() const {
        return QJsonDocument(QJsonObject{{"kept", QJsonArray::fromStringList(kept)},
                                         {"created", QJsonArray::fromStringList(created)}})
            .toJson(QJsonDocument::Compact);
    }
};

}  // namespace

bool neededToStart(const QString& rel) {
    const QString n = rel.toLower();
    return n == QLatin1String("telquist.exe") || n == QLatin1String("regcomponent") ||
           n == QLatin1String("regcomponent.exe");
}

namespace {
// The tree's entries in the order they are put in place: the files the start needs after
// every other, the launcher last of all.
QStringList installOrder(QStringList all) {
    auto rank = [](const QString& rel) {
        return rel.compare(QLatin1String("Telquist.exe"), Qt::CaseInsensitive) == 0 ? 2 : neededToStart(rel) ? 1 : 0;
    };
    std::stable_sort(all.begin(), all.end(), [&](const QString& a, const QString& b) { return rank(a) < rank(b); });
    return all;
}
}  // namespace

QStringList InstallTarget::entries() const {
    QStringList out;
    walk(source, {}, flat, out);
    return out;
}

int InstallTarget::fileCount() const {
    const QStringList all = entries();
    return int(std::count_if(all.begin(), all.end(), [](const QString& r) { return !isFolderEntry(r); }));
}

int copyFileDurably(const QString& src, const QString& dst, unsigned mode) {
    Fd in;
    in.fd = ::open(enc(src).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in.fd < 0) return errno;
    Fd dir;
    dir.fd = openFolder(QFileInfo(dst).absolutePath());
    if (dir.fd < 0) return errno;
    return copyInto(in.fd, dir.fd, enc(QFileInfo(dst).fileName()).constData(), mode);
}

int writeFileDurably(const QString& path, const QByteArray& bytes) {
    return platform::replaceFile(path, bytes, 0600, false);
}

int keepAside(const InstallTarget& t, QString* error) {
    Fd root;
    root.fd = openFolder(t.root);
    if (root.fd < 0) return fail(error, errno, t.root);
    Fd aside;
    aside.fd = platform::openOrMakeFolderAt(AT_FDCWD, t.aside, 0700);
    if (aside.fd < 0) return fail(error, errno, t.aside);
    Folders targets(root.fd, t.root), kept(aside.fd, t.aside);
    Made made;
    std::set<QString> createdFolders;
    std::vector<QByteArray> keptFolders{enc(QFileInfo(t.aside).absolutePath()), enc(t.aside)};
    for (const QString& rel : t.entries()) {
        const QString parent = parentOf(rel);
        if (createdFolders.count(parent)) {  // below a folder the run makes: all new
            made.created << rel;
            if (isFolderEntry(rel)) createdFolders.insert(chopped(rel));
            continue;
        }
        const int dir = targets.open(parent, false);
        if (dir < 0) {
            const int rc = errno;
            if (error) *error = targets.why();
            return rc;
        }
        const QByteArray leaf = enc(leafOf(rel));
        const QString target = targets.path(rel);
        struct stat st {};
        if (::fstatat(dir, leaf.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return fail(error, errno, target);
            made.created << rel;
            if (isFolderEntry(rel)) createdFolders.insert(chopped(rel));
            continue;
        }
        int rc = 0;
        if (S_ISLNK(st.st_mode) || (isFolderEntry(rel) && !S_ISDIR(st.st_mode))) {
            const QString why = inTheWay(dir, leaf, target, &rc);
            if (error) *error = why;
            return rc;
        }
        if (isFolderEntry(rel)) continue;
        if (S_ISDIR(st.st_mode)) return fail(error, EISDIR, QStringLiteral("%1 是文件夹").arg(target));
        if (!S_ISREG(st.st_mode)) return fail(error, EINVAL, QStringLiteral("%1 不是普通文件").arg(target));
        // The old file stays under its name: the kept name is a second link to it.
        const int keptDir = kept.open(parent, true);
        if (keptDir < 0) {
            rc = errno;
            if (error) *error = kept.why();
            return rc;
        }
        if (!parent.isEmpty()) keptFolders.push_back(enc(t.aside + u'/' + parent));
        if ((rc = linkOrCopy(dir, leaf, keptDir, leaf))) return fail(error, rc, QStringLiteral("无法保留原文件 ") + target);
        made.kept << rel;
    }
    if (const int rc = writeFileDurably(t.made, made.json())) return fail(error, rc, QStringLiteral("无法写入 ") + t.made);
    if (const int rc = platform::syncWrittenPaths({}, std::move(keptFolders))) return fail(error, rc, QStringLiteral("无法写入磁盘"));
    return 0;
}

int replaceFiles(const InstallTarget& t, QString* error, const std::function<void()>& perFile) {
    Fd root;
    root.fd = openFolder(t.root);
    if (root.fd < 0) return fail(error, errno, t.root);
    const Swap swap(t.swap);
    if (swap.dir.fd < 0) return fail(error, errno, t.swap);
    Folders targets(root.fd, t.root);
    for (const QString& rel : installOrder(t.entries())) {
        const int dir = targets.open(isFolderEntry(rel) ? chopped(rel) : parentOf(rel), true);
        if (dir < 0) {
            const int rc = errno;
            if (error) *error = targets.why();
            return rc;
        }
        if (isFolderEntry(rel)) continue;
        const QByteArray leaf = enc(leafOf(rel));
        const QString src = t.source + u'/' + rel, target = targets.path(rel);
        struct stat sst {}, dst {};
        if (::lstat(enc(src).constData(), &sst) != 0) return fail(error, errno, src);
        if (::fstatat(dir, leaf.constData(), &dst, AT_SYMLINK_NOFOLLOW) == 0 && dst.st_dev == sst.st_dev &&
            dst.st_ino == sst.st_ino) {
            if (perFile) perFile();
            continue;  // already in place (a run that goes on after a cut)
        }
        Fd from;
        from.fd = openFolder(QFileInfo(src).absolutePath());
        if (from.fd < 0) return fail(error, errno, src);
        if (const int rc = linkOrCopy(from.fd, enc(QFileInfo(src).fileName()), swap.dir.fd, swap.name))
            return fail(error, rc, QStringLiteral("无法写入 ") + target);
        if (const int rc = platform::renameAt(swap.dir.fd, QFile::decodeName(swap.name), dir, QFile::decodeName(leaf))) {
            if (!platform::removeEntryAt(swap.dir.fd, t.swap, QFile::decodeName(swap.name))) log(QStringLiteral("未能删除 ") + t.swap);
            return fail(error, rc, QStringLiteral("无法替换 ") + target);
        }
        if (perFile) perFile();
    }
    return 0;
}

int flushTarget(const InstallTarget& t) {
    // The files share the tree's data, flushed before the run began (a copy to another
    // file system was flushed when written): the folders' new entries are what is left.
    Fd root;
    root.fd = openFolder(t.root);
    if (root.fd < 0) return errno;
    Folders targets(root.fd, t.root);
    std::set<QString> done;
    QStringList all = t.entries();
    all << QString();
    for (const QString& rel : all) {
        const QString folder = rel.isEmpty() ? QString() : parentOf(rel);
        if (!done.insert(folder).second) continue;
        const int dir = targets.open(folder, false);
        if (dir < 0 || ::fsync(dir) != 0) return errno;
    }
    return 0;
}

namespace {
// Whether the file `leaf` of folder `dir` is the tree's file `src` (the same file, or the
// same bytes when it was copied across file systems).
bool isTreeFile(int dir, const QByteArray& leaf, const struct stat& at, const QString& src) {
    struct stat sst {};
    if (src.isEmpty() || ::lstat(enc(src).constData(), &sst) != 0 || !S_ISREG(sst.st_mode)) return false;
    if (sst.st_dev == at.st_dev && sst.st_ino == at.st_ino) return true;
    if (sst.st_size != at.st_size) return false;
    Fd a, b;
    a.fd = ::openat(dir, leaf.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    b.fd = ::open(enc(src).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (a.fd < 0 || b.fd < 0) return false;
    std::vector<char> x(1 << 16), y(1 << 16);
    for (off_t off = 0;;) {
        const ssize_t n = ::pread(a.fd, x.data(), x.size(), off), m = ::pread(b.fd, y.data(), y.size(), off);
        if (n < 0 || n != m) return false;
        if (n == 0) return true;
        if (std::memcmp(x.data(), y.data(), size_t(n)) != 0) return false;
        off += n;
    }
}

bool noRoom(int rc) { return rc == ENOSPC || rc == EDQUOT || rc == EMLINK; }
}  // namespace

int rollBack(const InstallTarget& t, QString* error, const std::function<bool(const QString& rel)>& mayRemove,
             QStringList* left) {
    Made made;
    if (!made.read(t.made)) return fail(error, ENOENT, QStringLiteral("本机保留的原文件清单【%1】已不在或无法读取").arg(t.made));
    Fd root;
    root.fd = openFolder(t.root);
    if (root.fd < 0) return fail(error, errno, t.root);
    const Swap swap(t.swap);
    if (swap.dir.fd < 0) return fail(error, errno, t.swap);
    Fd aside;
    aside.fd = openFolder(t.aside, true);
    Folders targets(root.fd, t.root), kept(aside.fd, t.aside);
    int failed = 0, blocked = 0, gone = 0;
    QString failedWhy, blockedWhy, goneWhy;
    auto note = [](int& slot, QString& why, int rc, const QString& text) {
        if (!slot) {
            slot = rc;
            why = text;
        }
    };
    auto missing = [&](int rc, const QString& why) {
        if (rc == ELOOP || rc == ENOTDIR) note(blocked, blockedWhy, rc, why);
        else note(failed, failedWhy, rc, why);
    };
    std::set<QString> touched{QString()};
    // What the run created goes first, files before folders, so that the room they took is
    // free again before anything is put back; only names the caller lets go (never the
    // client's data, whatever the list says), and a folder that holds something else stays.
    auto removeCreated = [&](bool folders) {
        for (auto it = made.created.crbegin(); it != made.created.crend(); ++it) {
            if (isFolderEntry(*it) != folders) continue;
            if (mayRemove && !mayRemove(*it)) {
                if (left && !left->contains(targets.path(*it))) *left << targets.path(*it);
                continue;
            }
            const int dir = targets.open(parentOf(*it), false);
            if (dir < 0) {
                if (errno != ENOENT) missing(errno, targets.why());
                continue;
            }
            const QByteArray leaf = enc(leafOf(*it));
            if (const int rc = platform::removeNameAt(dir, dec(leaf), folders); rc == 0) touched.insert(parentOf(*it));
            else if (!folders && rc != ENOENT)
                note(failed, failedWhy, rc, QStringLiteral("无法删除 %1：%2").arg(targets.path(*it), platform::systemErrorText(rc)));
        }
    };
    removeCreated(false);
    // The kept files go back. Each is linked back and the kept file stays kept until the run
    // is discarded, so that a way back cut short can be taken again from the start. With no
    // room left for a link, the kept file itself is renamed back, which needs none: a later
    // way back then finds it in place (not the tree's file) and takes it as put back.
    for (const QString& rel : made.kept) {
        const QString target = targets.path(rel);
        const QByteArray leaf = enc(leafOf(rel));
        const int from = aside.fd < 0 ? -1 : kept.open(parentOf(rel), false);
        struct stat st {}, tst {};
        if (from < 0 || ::fstatat(from, leaf.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            const int dir = targets.open(parentOf(rel), false);
            if (dir >= 0 && ::fstatat(dir, leaf.constData(), &tst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(tst.st_mode) &&
                !isTreeFile(dir, leaf, tst, t.source.isEmpty() ? QString() : t.source + u'/' + rel))
                continue;
            note(gone, goneWhy, ENOENT, QStringLiteral("本机保留的原文件 %1 已不在").arg(target));
            continue;
        }
        const int dir = targets.open(parentOf(rel), true);
        if (dir < 0) {
            missing(errno, targets.why());
            continue;
        }
        touched.insert(parentOf(rel));
        if (::fstatat(dir, leaf.constData(), &tst, AT_SYMLINK_NOFOLLOW) == 0 && tst.st_dev == st.st_dev && tst.st_ino == st.st_ino)
            continue;
        const QString name = dec(leaf), swapName = dec(swap.name);
        int rc = platform::hardLinkAt(from, name, swap.dir.fd, swapName);
        if (rc == EEXIST) {
            (void)platform::removeNameAt(swap.dir.fd, swapName);  // a swap name left by a way back cut short
            rc = platform::hardLinkAt(from, name, swap.dir.fd, swapName);
        }
        if (rc == 0) rc = platform::renameAt(swap.dir.fd, swapName, dir, name);
        if (rc) (void)platform::removeNameAt(swap.dir.fd, swapName);  // nothing of ours may stay at the swap name
        if (rc && (noRoom(rc) || rc == EXDEV || rc == EPERM) && platform::renameAt(from, name, dir, name) == 0) rc = 0;
        if (rc) note(failed, failedWhy, rc, QStringLiteral("无法恢复 %1：%2").arg(target, platform::systemErrorText(rc)));
    }
    removeCreated(true);
    for (const QString& folder : touched) {
        const int dir = targets.open(folder, false);
        if (dir >= 0 && ::fsync(dir) != 0) note(failed, failedWhy, errno, QStringLiteral("无法写入磁盘：") + platform::systemErrorText(errno));
    }
    if (failed || blocked || gone) {
        if (error) *error = failed ? failedWhy : blocked ? blockedWhy : goneWhy;
        return failed ? failed : blocked ? blocked : gone;
    }
    return 0;
}

bool diskFullAt(const QString& folder) {
    struct statvfs v {};
    return ::statvfs(enc(folder).constData(), &v) == 0 && (v.f_bavail == 0 || (v.f_files > 0 && v.f_favail == 0));
}

bool removeTree(const QString& path, QStringList* left) {
    platform::Removal report;
    const bool gone = platform::removeTree(path, &report);
    for (const QString& l : report.left) log(QStringLiteral("留在原处：") + l);
    if (left) *left << report.left;
    return gone;
}

}  // namespace upd
