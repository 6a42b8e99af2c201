#include "platform/filecopy.h"

#include "platform/fd.h"

#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr std::size_t kChunk = 1 << 20;

// "Umask:" of /proc/self/status; the mask otherwise can only be read by setting it.
mode_t readUmask() {
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f))
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(f);
        if (found) return mode_t(mask & 0777);
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask & 0777;
}

// A fresh name beside `name`, like mkstemp's: "<name>.~cpXXXXXX".
QByteArray tempName(const QByteArray& name) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray out = name + ".~cp";
    for (int i = 0; i < 6; ++i) out += kLetters[QRandomGenerator::global()->bounded(int(sizeof kLetters) - 1)];
    return out;
}

}  // namespace

mode_t processUmask() {
    static const mode_t mask = readUmask();
    return mask;
}

// Never writable by group or others, whatever the umask: a copy of another account's file
// that account could write would otherwise stay open to it.
mode_t copyMode(mode_t mode) { return mode & 0777 & ~(processUmask() | mode_t(022)); }

mode_t copyFolderMode(mode_t mode) { return copyMode(mode) | S_IRWXU; }

int copyFileAt(int src, int dir, const QString& name, const CopyOptions& options) {
    struct stat sst {};
    if (::fstat(src, &sst) != 0) return errno;
    if (!S_ISREG(sst.st_mode)) return EINVAL;
    const QByteArray target = QFile::encodeName(name);
    struct stat dst {};
    if (::fstatat(dir, target.constData(), &dst, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(dst.st_mode)) return EISDIR;
        if (dst.st_dev == sst.st_dev && dst.st_ino == sst.st_ino) return EINVAL;  // onto itself
    }
    QByteArray temp;
    Fd out;
    for (int attempt = 0; attempt < 100 && out.fd < 0; ++attempt) {
        temp = tempName(target);
        // 0600 until complete: nobody else reads a copy while it is written
        out.fd = ::openat(dir, temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out.fd < 0 && errno != EEXIST) return errno;
    }
    if (out.fd < 0) return EEXIST;
    auto abandon = [&](int rc) {
        ::unlinkat(dir, temp.constData(), 0);
        return rc;
    };
    QByteArray buf(qsizetype(kChunk), Qt::Uninitialized);
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(src, buf.data(), kChunk, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return abandon(errno);
        if (n == 0) break;
        if (!writeAll(out.fd, buf.constData(), std::size_t(n))) return abandon(errno ? errno : EIO);
        at += n;
        if (options.progress) options.progress(n);
    }
    if (options.flush == CopyOptions::Flush::Start) ::sync_file_range(out.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    // Mode and times go on the file itself before it takes the target's name: by path
    // afterwards they would reach whatever stands at that name by then.
    const struct timespec times[2] = {sst.st_atim, sst.st_mtim};
    if (::fchmod(out.fd, copyMode(sst.st_mode) & options.limit) != 0) return abandon(errno);
    ::futimens(out.fd, times);
    if (options.flush == CopyOptions::Flush::Now && ::fdatasync(out.fd) != 0) return abandon(errno);
    const int closed = ::close(out.fd);
    out.fd = -1;
    if (closed != 0) return abandon(errno);
    if (::renameat(dir, temp.constData(), dir, target.constData()) != 0) return abandon(errno);
    return 0;
}

}  // namespace platform
