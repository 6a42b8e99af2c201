/*
 * Maps paths in the client's form onto the disk by case-insensitive lookup, and answers path
 * questions: mount point, nearest existing ancestor, containment after links are resolved, a free
 * name, and whether a private state folder may be used. matchEntry is the lookup behind both
 * clientPath and clientEntryExists.
 */
#include "platform/paths.h"

#include "platform/dirwalk.h"

#include "platform/accounts.h"
#include "platform/errortexts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// An exact name wins without listing the folder. Otherwise the first case-insensitive match in
// listing order is returned, with hidden and system entries included; empty means none.
QString matchEntry(const QString& folder, const QString& name) {
    if (QFileInfo::exists(folder + '/' + name)) return name;
    const QStringList entries =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& e : entries)
        if (e.compare(name, Qt::CaseInsensitive) == 0) return e;
    return {};
}

}  // namespace

QString clientPath(const QString& base, const QString& rel) {
    QString path = base;
    while (path.size() > 1 && path.endsWith('/')) path.chop(1);
    QString r = rel;
    r.replace('\\', '/');
    const QStringList parts = r.split('/', Qt::SkipEmptyParts);
    // Once a component is missing, onDisk stays false and the remaining components are appended as
    // given. For example, base "/p" and rel "Tmp\a.TXT", with /p/tmp/a.txt on disk, give
    // "/p/tmp/a.txt".
    bool onDisk = QFileInfo(path).isDir();
    for (const QString& part : parts) {
        QString name = part;
        if (onDisk) {
            const QString found = matchEntry(path, part);
            if (found.isEmpty()) onDisk = false;
            else name = found;
        }
        path += (path.endsWith('/') ? QString() : QStringLiteral("/")) + name;
        if (onDisk) onDisk = QFileInfo(path).isDir();
    }
    if (r.endsWith('/') && !path.endsWith('/')) path += '/';
    return path;
}

bool clientEntryExists(const QString& folder, const QString& name) {
    return !matchEntry(folder, name).isEmpty();
}

QString mountPointOf(const QString& path) {
    // Climbs to the nearest existing ancestor, then keeps climbing while the parent is on the same
    // device. A failed stat answers "/".
    QString current = QFileInfo(path).absoluteFilePath();
    while (!QFileInfo::exists(current) && current != QLatin1String("/"))
        current = QFileInfo(current).absolutePath();
    struct stat st {};
    if (::stat(QFile::encodeName(current).constData(), &st) != 0) return QStringLiteral("/");
    const dev_t dev = st.st_dev;
    while (current != QLatin1String("/")) {
        const QString parent = QFileInfo(current).absolutePath();
        struct stat pst {};
        if (::stat(QFile::encodeName(parent).constData(), &pst) != 0 || pst.st_dev != dev) break;
        current = parent;
    }
    return current;
}

QString executableFolder() { return QCoreApplication::applicationDirPath(); }

QString resolvedPath(const QString& path) {
    QString p = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QString rest;
    // Only the existing head is canonicalized, and the missing tail is kept in rest: "/a/l/new",
    // where /a/l is a link to /b, gives "/b/new".
    while (!QFileInfo::exists(p) && p != QLatin1String("/")) {
        rest = '/' + QFileInfo(p).fileName() + rest;
        p = QFileInfo(p).absolutePath();
    }
    const QString c = QFileInfo(p).canonicalFilePath();
    return QDir::cleanPath((c.isEmpty() ? p : c) + rest);
}

QString nearestExisting(const QString& path) {
    // A dangling link stops the climb: it does not count as existing, but it is a link.
    QString p = QDir::cleanPath(QDir(path).absolutePath());
    while (p != QLatin1String("/") && !QFileInfo::exists(p) && !QFileInfo(p).isSymLink()) p = QFileInfo(p).path();
    return p;
}

bool isWithin(const QString& path, const QString& folder) {
    const QString p = resolvedPath(path), f = resolvedPath(folder);
    // The added "/" keeps "/a/bc" from counting as inside "/a/b". The root gets no second slash.
    return p == f || p.startsWith(f == QLatin1String("/") ? f : f + '/');
}

bool makeFolders(const QString& path, unsigned mode) { return makeFolderPath(path, mode_t(mode)) == 0; }

bool isSafePathComponent(const QString& name) {
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return false;
    for (const QChar c : name)
        if (c == u'/' || c == u'\\' || c.unicode() == 0) return false;
    return true;
}

QString unusedPath(const QString& base) {
    const auto taken = [](const QString& p) { return QFileInfo::exists(p) || QFileInfo(p).isSymLink(); };
    QString path = base;
    // Counts up from 2: when x and x-2 are taken, the result is x-3.
    for (int i = 2; taken(path); ++i) path = base + QStringLiteral("-%1").arg(i);
    return path;
}

int openPrivateFolder(int parent, const QString& parentPath, const QString& name, bool tighten, QString* why) {
    const QByteArray n = QFile::encodeName(name);
    const int fd = ::openat(parent, n.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    auto refuse = [&](const QString& what) {
        if (why) *why = QStringLiteral("【%1】%2").arg(parentPath.isEmpty() ? name : parentPath + u'/' + name, what);
        if (fd >= 0) ::close(fd);
        return -1;
    };
    // The link test comes before errno is read, so a link is reported as a link whatever error the
    // open gave. errno is restored after the message is built.
    if (fd < 0) {
        const int e = errno;
        struct stat st {};
        if (::fstatat(parent, n.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return refuse(QStringLiteral("是链接"));
        if (e == ENOTDIR) return refuse(QStringLiteral("不是文件夹"));
        const int r = refuse(QStringLiteral("无法打开：") + systemErrorText(e));
        errno = e;
        return r;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refuse(QStringLiteral("无法读取属性"));
    if (st.st_uid != ::geteuid()) return refuse(otherOwnerText(st.st_uid));
    // Group or other write bits refuse the folder unless tighten is set and fchmod to mode & 0755
    // succeeds, which also drops the setuid, setgid and sticky bits.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        if (!tighten || ::fchmod(fd, st.st_mode & 0755) != 0)
            return refuse(QStringLiteral("可被其他用户写入（模式 %1）").arg(st.st_mode & 07777, 4, 8, QLatin1Char('0')));
    }
    return fd;
}

}  // namespace platform
