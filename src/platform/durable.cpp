#include "platform/durable.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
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

}  // namespace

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
