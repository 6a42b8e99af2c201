#include "updater/replacement.h"

#include "platform/durable.h"
#include "platform/errortexts.h"
#include "platform/fd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace upd {

namespace {
QByteArray enc(const QString& p) { return QFile::encodeName(p); }

bool isFolderEntry(const QString& rel) { return rel.endsWith(u'/'); }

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

// lstat: 0 absent, else the file's type bits; -1 with errno on another failure.
int kindOf(const QString& path, struct stat* st) {
    if (::lstat(enc(path).constData(), st) == 0) return int(st->st_mode & S_IFMT);
    return errno == ENOENT ? 0 : -1;
}

QString chopped(const QString& rel) { return isFolderEntry(rel) ? rel.chopped(1) : rel; }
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
    const int in = ::open(enc(src).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    ::unlink(enc(dst).constData());
    const int out = ::open(enc(dst).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        return e;
    }
    int rc = 0;
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            rc = errno;
            break;
        }
        if (n == 0) break;
        if (!platform::writeAll(out, buf.data(), size_t(n))) {
            rc = errno ? errno : EIO;
            break;
        }
    }
    if (rc == 0 && ::fchmod(out, mode & 07777) != 0) rc = errno;
    if (rc == 0 && ::fdatasync(out) != 0) rc = errno;
    if (::close(out) != 0 && rc == 0) rc = errno;
    ::close(in);
    if (rc) ::unlink(enc(dst).constData());
    return rc;
}

int keepAside(const InstallTarget& t, QString* error) {
    std::vector<QByteArray> folders;
    for (const QString& rel : t.entries()) {
        const QString target = t.root + u'/' + chopped(rel);
        struct stat st {};
        const int kind = kindOf(target, &st);
        if (kind < 0) return fail(error, errno, target);
        if (isFolderEntry(rel)) {
            if (kind == 0) {
                const QString mark = t.made + u'/' + chopped(rel);
                if (!QDir().mkpath(mark)) return fail(error, EIO, QStringLiteral("无法创建 ") + mark);
            } else if (kind != S_IFDIR) {
                return fail(error, ENOTDIR, QStringLiteral("%1 不是文件夹").arg(target));
            }
            continue;
        }
        if (kind == 0) continue;
        if (kind == S_IFDIR) return fail(error, EISDIR, QStringLiteral("%1 是文件夹").arg(target));
        const QString aside = t.aside + u'/' + rel;
        const QString asideFolder = QFileInfo(aside).absolutePath();
        if (!QDir().mkpath(asideFolder)) return fail(error, EIO, QStringLiteral("无法创建 ") + asideFolder);
        // The old file stays under its name: the aside name is a second link to it.
        if (::link(enc(target).constData(), enc(aside).constData()) != 0 && errno != EEXIST) {
            const int rc = errno;
            if (kind != S_IFREG || (rc != EXDEV && rc != EPERM && rc != EMLINK)) return fail(error, rc, QStringLiteral("无法保留原文件 ") + target);
            if (const int c = copyFileDurably(target, aside, st.st_mode)) return fail(error, c, QStringLiteral("无法保留原文件 ") + target);
        }
    }
    // Every folder of the marks and of what is kept aside, and the folders holding them.
    for (const QString& top : {t.aside, t.made}) {
        if (!QFileInfo(top).isDir()) continue;
        folders.push_back(enc(QFileInfo(top).absolutePath()));
        folders.push_back(enc(top));
        QStringList below;
        walk(top, {}, false, below);
        for (const QString& rel : below)
            if (isFolderEntry(rel)) folders.push_back(enc(top + u'/' + chopped(rel)));
    }
    if (const int rc = platform::syncWrittenPaths({}, std::move(folders))) return fail(error, rc, QStringLiteral("无法写入磁盘"));
    return 0;
}

int replaceFiles(const InstallTarget& t, QString* error, const std::function<void()>& perFile) {
    const QByteArray swap = enc(t.swap);
    for (const QString& rel : t.entries()) {
        const QString target = t.root + u'/' + chopped(rel);
        if (isFolderEntry(rel)) {
            if (::mkdir(enc(target).constData(), 0755) != 0 && errno != EEXIST) return fail(error, errno, QStringLiteral("无法创建文件夹 ") + target);
            continue;
        }
        const QString src = t.source + u'/' + rel;
        struct stat sst {}, dst {};
        if (::lstat(enc(src).constData(), &sst) != 0) return fail(error, errno, src);
        if (::lstat(enc(target).constData(), &dst) == 0 && dst.st_dev == sst.st_dev && dst.st_ino == sst.st_ino) {
            if (perFile) perFile();
            continue;  // already in place (a run that goes on after a cut)
        }
        ::unlink(swap.constData());
        if (::link(enc(src).constData(), swap.constData()) != 0) {
            if (const int rc = copyFileDurably(src, t.swap, sst.st_mode)) return fail(error, rc, QStringLiteral("无法写入 ") + target);
        }
        if (::rename(swap.constData(), enc(target).constData()) != 0) {
            const int rc = errno;
            ::unlink(swap.constData());
            return fail(error, rc, QStringLiteral("无法替换 ") + target);
        }
        if (perFile) perFile();
    }
    return 0;
}

int flushTarget(const InstallTarget& t) {
    // The files share the tree's data, flushed before the run began (a copy to another
    // file system was flushed when written): the folders' new entries are what is left.
    std::vector<QByteArray> folders{enc(t.root)};
    for (const QString& rel : t.entries())
        folders.push_back(enc(QFileInfo(t.root + u'/' + chopped(rel)).absolutePath()));
    return platform::syncWrittenPaths({}, std::move(folders));
}

int rollBack(const InstallTarget& t, QString* error) {
    int failed = 0;
    const QStringList all = t.entries();
    std::vector<QByteArray> folders{enc(t.root)};
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (isFolderEntry(*it)) continue;
        const QString target = t.root + u'/' + *it, aside = t.aside + u'/' + *it;
        folders.push_back(enc(QFileInfo(target).absolutePath()));
        struct stat st {}, tst {};
        if (::lstat(enc(aside).constData(), &st) == 0) {
            // The kept file stays where it is kept until the run is discarded, so that a
            // way back cut short can be taken again from the start.
            if (::lstat(enc(target).constData(), &tst) == 0 && tst.st_dev == st.st_dev && tst.st_ino == st.st_ino)
                continue;
            ::unlink(enc(t.swap).constData());
            int rc = ::link(enc(aside).constData(), enc(t.swap).constData()) == 0 ? 0 : errno;
            if (rc && S_ISREG(st.st_mode)) rc = copyFileDurably(aside, t.swap, st.st_mode);
            if (rc == 0 && ::rename(enc(t.swap).constData(), enc(target).constData()) != 0) rc = errno;
            if (rc && !failed) failed = fail(error, rc, QStringLiteral("无法恢复 ") + target);
        } else if (::unlink(enc(target).constData()) != 0 && errno != ENOENT && !failed) {
            failed = fail(error, errno, QStringLiteral("无法删除 ") + target);
        }
    }
    // The folders the run made, deepest first; one that holds something else stays.
    QStringList made;
    walk(t.made, {}, false, made);
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        if (!isFolderEntry(*it)) continue;
        const QString target = t.root + u'/' + chopped(*it);
        if (::rmdir(enc(target).constData()) == 0) folders.push_back(enc(QFileInfo(target).absolutePath()));
    }
    if (const int rc = platform::syncWrittenPaths({}, std::move(folders)); rc && !failed)
        failed = fail(error, rc, QStringLiteral("无法写入磁盘"));
    return failed;
}

bool removeTree(const QString& path) {
    struct stat st {};
    if (::lstat(enc(path).constData(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlink(enc(path).constData()) == 0;
    // QDir::removeRecursively removes links without following them.
    return QDir(path).removeRecursively();
}

}  // namespace upd
