#pragma once
// File descriptors: one closed at the end of its scope, and a write that goes on across
// short writes. Header-only, without Qt, so the small helper programs take it too.
#include <cerrno>
#include <cstddef>
#include <unistd.h>

namespace platform {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// All n bytes to fd; false on an error.
inline bool writeAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace platform
