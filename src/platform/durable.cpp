#include "platform/durable.h"

#include "platform/filecopy.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

// A file we may only write is opened for writing; -1 with errno otherwise.
int openForSync(const QByteArray& path, int flags) {
    int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | flags);
    if (fd < 0 && errno == EACCES) fd = ::open(path.constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | flags);
    return fd;
}

int syncOne(const QByteArray& path, bool folder) {
    const int fd = openForSync(path, folder ? O_DIRECTORY : 0);
    if (fd < 0) return errno == ENOENT ? 0 : errno;
    const int rc = (folder ? ::fsync(fd) : ::fdatasync(fd)) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

int writeAll(int fd, const QByteArray& bytes) {
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return ENOSPC;  // no progress: the device took nothing more
        p += n;
        left -= n;
    }
    return 0;
}

// The new file's owner as the old one's, as far as this user may give it (then this user's
// own, as any file it makes). Its permission bits are the old file's only when that was
// the user's own, and never set-ID or sticky; else those of a new file: what another
// account chose for its file is not carried into the user's.
int takeOver(int fd, const struct stat& old, mode_t modeIfNew) {
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid())
        if (::fchown(fd, old.st_uid, old.st_gid) != 0 && old.st_gid != ::getegid())
            (void)::fchown(fd, uid_t(-1), old.st_gid);
    const mode_t mode = old.st_uid == ::geteuid() ? old.st_mode & 0777 : modeIfNew & 0777 & ~processUmask();
    return ::fchmod(fd, mode) == 0 ? 0 : errno;
}

}  // namespace

int replaceFile(const QString& file, const QByteArray& bytes, mode_t modeIfNew, bool keepMode) {
    QString target = file;
    struct stat old {};
    bool exists = ::lstat(QFile::encodeName(target).constData(), &old) == 0;
    if (exists && S_ISLNK(old.st_mode)) {
        target = QFileInfo(file).canonicalFilePath();
        if (target.isEmpty()) return ENOENT;  // a link to nothing: nothing to replace
        exists = ::lstat(QFile::encodeName(target).constData(), &old) == 0;
    }
    if (!exists && errno != ENOENT) return errno;
    if (exists && !S_ISREG(old.st_mode)) return S_ISDIR(old.st_mode) ? EISDIR : EINVAL;
    const QFileInfo info(target);
    const QString folder = info.absolutePath();
    const QByteArray path = QFile::encodeName(info.absoluteFilePath());

    // named after the file, within the longest name a folder takes
    const QByteArray prefix = QFile::encodeName(folder) + "/." + QFile::encodeName(info.fileName()).left(200) + ".new-";
    QByteArray temp;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 16; ++tries) {
        temp = prefix + QByteArray::number(QRandomGenerator::global()->generate(), 36);
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, exists || !keepMode ? 0600 : modeIfNew & 0777);
        if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return EEXIST;
    int rc = !keepMode ? (::fchmod(fd, modeIfNew & 0777) == 0 ? 0 : errno) : exists ? takeOver(fd, old, modeIfNew) : 0;
    if (!rc) rc = writeAll(fd, bytes);
    if (!rc && ::fsync(fd) != 0) rc = errno;
    if (::close(fd) != 0 && !rc) rc = errno;
    if (!rc && ::rename(temp.constData(), path.constData()) != 0) rc = errno;
    if (rc) {
        ::unlink(temp.constData());
        return rc;
    }
    const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return errno;
    rc = ::fsync(dir) == 0 ? 0 : errno;
    ::close(dir);
    return rc;
}

bool syncFolder(const QString& folder) {
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

int syncWrittenPaths(const std::vector<QByteArray>& files, std::vector<QByteArray> folders) {
    constexpr size_t kSyncThreads = 16;  // waits, not work: more than the cores helps
    if (files.size() > 1)
        for (const QByteArray& f : files) {
            const int fd = openForSync(f, 0);
            if (fd < 0) continue;
            ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            ::close(fd);
        }
    std::atomic<size_t> next{0};
    std::atomic<int> failed{0};
    auto waitForSome = [&] {
        for (size_t k; failed == 0 && (k = next++) < files.size();)
            if (const int rc = syncOne(files[k], false)) failed = rc;
    };
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < kSyncThreads && t < files.size(); ++t) {
        try {
            helpers.emplace_back(waitForSome);
        } catch (const std::system_error&) {
            break;  // fewer helpers: the same flush, slower
        }
    }
    waitForSome();
    for (std::thread& h : helpers) h.join();
    if (failed) return failed;
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (const QByteArray& d : folders)
        if (const int rc = syncOne(d, true)) return rc;
    return 0;
}

WritebackStarter::WritebackStarter() {
    thread_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return done_ || !fds_.empty(); });
            if (fds_.empty()) return;
            const int fd = fds_.front();
            fds_.pop_front();
            lock.unlock();
            ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            ::close(fd);
            lock.lock();
        }
    });
}

WritebackStarter::~WritebackStarter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void WritebackStarter::add(int fd) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return;  // only the head start is lost
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fds_.push_back(own);
    }
    changed_.notify_one();
}

}  // namespace platform
