#include "workstation/answertree.h"

#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ws {

namespace {

// Walks by descriptors relative to their parent, so a folder swapped for a link during
// the walk is not followed either.
QString walk(int dirFd, const QString& prefix) {
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return prefix.isEmpty() ? QStringLiteral(".") : prefix;
    }
    QString found;
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        const char* name = e->d_name;
        if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
        const QString rel = prefix.isEmpty() ? QFile::decodeName(name) : prefix + u'/' + QFile::decodeName(name);
        struct stat st {};
        if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            found = rel;
            break;
        }
        // Links, and pipes or devices (which would hang or misdirect whoever reads them):
        // an answer folder holds files and folders only.
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
            found = rel;
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            const int sub = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            found = sub < 0 ? rel : walk(sub, rel);
            if (!found.isEmpty()) break;
        }
        errno = 0;
    }
    // A listing that broke off is a tree that cannot be vouched for.
    if (found.isEmpty() && errno != 0) found = prefix.isEmpty() ? QStringLiteral(".") : prefix;
    ::closedir(dir);
    return found;
}

}  // namespace

QString linkInAnswerTree(const QString& folder) {
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? QString() : QStringLiteral(".");
    return walk(fd, {});
}

QString answerTreeLinkMessage(const QString& relativePath) {
    return QStringLiteral("压缩文件中的答题数据含有链接或无法读取的项目【%1】，已拒绝，答题文件夹未改动")
        .arg(relativePath);
}

QString answerSizeText(qint64 bytes) {
    if (bytes < 1024 * 1024) return QStringLiteral("%1 KB").arg((bytes + 1023) / 1024);
    return QStringLiteral("%1 MB").arg(QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1));
}

QString resolvedFolder(const QString& folder) {
    char* real = ::realpath(QFile::encodeName(folder).constData(), nullptr);
    if (!real) return {};
    const QString path = QFile::decodeName(real);
    std::free(real);
    return path;
}

}  // namespace ws
