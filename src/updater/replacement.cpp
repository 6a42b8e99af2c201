#include "updater/replacement.h"

#include "platform/durable.h"
#include "platform/errortexts.h"
#include "updater/updater.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace upd {

namespace {
QByteArray enc(const QString& p) { return QFile::encodeName(p); }

int copyBytes(const QString& src, const QString& tmp, mode_t mode) {
    const int in = ::open(enc(src).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    const int out = ::open(enc(tmp).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        return e;
    }
    int rc = 0;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) { rc = errno; break; }
        if (n == 0) break;
        if (::write(out, buf, size_t(n)) != n) { rc = errno ? errno : EIO; break; }
    }
    if (rc == 0 && ::fchmod(out, mode & 07777) != 0) rc = errno;
    if (::close(out) != 0 && rc == 0) rc = errno;
    ::close(in);
    if (rc) ::unlink(enc(tmp).constData());
    return rc;
}
}  // namespace

Replacement::~Replacement() {
    if (!finished_) undo();
}

QString Replacement::asideFolder(const QString& dst) {
    // Kept aside on the target's own file system, so that the way back is a rename.
    const QString folder = QFileInfo(dst).absolutePath();
    struct stat st {};
    const QString dev = ::stat(enc(folder).constData(), &st) == 0 ? QString::number(st.st_dev) : folder;
    auto it = asideFolders_.find(dev);
    if (it != asideFolders_.end()) return it->second;
    QByteArray tmpl = enc(folder + QStringLiteral("/.telquist-undo-XXXXXX"));
    if (!::mkdtemp(tmpl.data())) return {};
    return asideFolders_[dev] = QFile::decodeName(tmpl);
}

int Replacement::copyFile(const QString& src, const QString& dst) {
    const QByteArray srcPath = enc(src), dstPath = enc(dst);
    struct stat sst {}, dstSt {};
    if (::lstat(srcPath.constData(), &sst) != 0) return errno;
    if (!S_ISREG(sst.st_mode)) {
        error_ = QStringLiteral("%1 不是普通文件").arg(src);
        return EINVAL;
    }
    bool exists = ::lstat(dstPath.constData(), &dstSt) == 0;
    // A new name: the unpacked file itself when it lies on the same file system (the work
    // folder is scratch: it is emptied, never written into, before the next upgrade).
    if (!exists) {
        if (::link(srcPath.constData(), dstPath.constData()) == 0) {
            steps_.push_back({dst, {}, false});
            return 0;
        }
        exists = errno == EEXIST && ::lstat(dstPath.constData(), &dstSt) == 0;
    }
    if (exists && S_ISDIR(dstSt.st_mode)) {
        error_ = QStringLiteral("%1 是文件夹").arg(dst);
        return EISDIR;
    }
    if (exists && dstSt.st_dev == sst.st_dev && dstSt.st_ino == sst.st_ino) return 0;  // already that file
    const QString tmp = QFileInfo(dst).absolutePath() + QStringLiteral("/.") + QFileInfo(dst).fileName() +
                        QStringLiteral(".new-") + QString::number(::getpid());
    ::unlink(enc(tmp).constData());
    if (::link(srcPath.constData(), enc(tmp).constData()) != 0) {
        if (const int rc = copyBytes(src, tmp, sst.st_mode)) {
            error_ = QStringLiteral("无法写入 %1：%2").arg(dst, platform::systemErrorText(rc));
            return rc;
        }
    }
    Step step{dst, {}, false};
    if (exists) {
        const QString aside = asideFolder(dst);
        if (aside.isEmpty()) {
            ::unlink(enc(tmp).constData());
            error_ = QStringLiteral("无法保留原文件 %1").arg(dst);
            return EACCES;
        }
        step.aside = aside + u'/' + QString::number(steps_.size());
        // The old file stays under its name until the new one replaces it in one rename.
        if (::link(dstPath.constData(), enc(step.aside).constData()) != 0 &&
            ::rename(dstPath.constData(), enc(step.aside).constData()) != 0) {
            const int rc = errno;
            ::unlink(enc(tmp).constData());
            error_ = QStringLiteral("无法保留原文件 %1：%2").arg(dst, platform::systemErrorText(rc));
            return rc;
        }
    }
    if (::rename(enc(tmp).constData(), dstPath.constData()) != 0) {
        const int rc = errno;
        ::unlink(enc(tmp).constData());
        if (!step.aside.isEmpty()) ::rename(enc(step.aside).constData(), dstPath.constData());
        error_ = QStringLiteral("无法替换 %1：%2").arg(dst, platform::systemErrorText(rc));
        return rc;
    }
    steps_.push_back(step);
    return 0;
}

int Replacement::copyInto(const QString& src, const QString& dst, const QString& rel,
                          const std::function<bool(const QString&)>& skip) {
    // The folder's entries with their types as the directory gives them: no look at each.
    std::vector<std::pair<QString, unsigned char>> entries;
    if (DIR* d = ::opendir(enc(src).constData())) {
        while (const dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            unsigned char type = e->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            entries.emplace_back(QFile::decodeName(e->d_name), type);
        }
        ::closedir(d);
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, type] : entries) {
        const QString r = rel.isEmpty() ? name : rel + u'/' + name;
        if (skip && skip(r)) continue;
        const QString s = src + u'/' + name, d = dst + u'/' + name;
        if (type == DT_LNK) {
            log(QStringLiteral("link %1 of the package not installed").arg(r));
            continue;
        }
        if (type == DT_DIR) {
            struct stat st {};
            if (::lstat(enc(d).constData(), &st) == 0) {
                if (!S_ISDIR(st.st_mode)) {
                    error_ = QStringLiteral("%1 不是文件夹").arg(d);
                    return ENOTDIR;
                }
            } else {
                if (::mkdir(enc(d).constData(), 0755) != 0) {
                    const int rc = errno;
                    error_ = QStringLiteral("无法创建文件夹 %1：%2").arg(d, platform::systemErrorText(rc));
                    return rc;
                }
                steps_.push_back({d, {}, true});
            }
            if (const int rc = copyInto(s, d, r, skip)) return rc;
        } else if (type == DT_REG) {
            if (const int rc = copyFile(s, d)) return rc;
        }
    }
    return 0;
}

int Replacement::copyTree(const QString& srcDir, const QString& dstDir,
                          const std::function<bool(const QString&)>& skip) {
    if (!QFileInfo(dstDir).isDir()) {
        if (::mkdir(enc(dstDir).constData(), 0755) != 0) return errno;
        steps_.push_back({dstDir, {}, true});
    }
    return copyInto(srcDir, dstDir, {}, skip);
}

void Replacement::undo() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
        if (it->folder) ::rmdir(enc(it->target).constData());
        else if (it->aside.isEmpty()) ::unlink(enc(it->target).constData());
        else ::rename(enc(it->aside).constData(), enc(it->target).constData());
    }
    steps_.clear();
    commit();
}

int Replacement::sync() {
    // What this replacement put in place, made durable before the installation is recorded.
    std::vector<QByteArray> files, folders;
    for (const Step& s : steps_) {
        folders.push_back(enc(QFileInfo(s.target).absolutePath()));
        if (s.folder) folders.push_back(enc(s.target));
        else files.push_back(enc(s.target));
    }
    return platform::syncWrittenPaths(files, std::move(folders));
}

void Replacement::commit() {
    for (const auto& [dev, folder] : asideFolders_) QDir(folder).removeRecursively();
    asideFolders_.clear();
    steps_.clear();
    finished_ = true;
}

}  // namespace upd
