#include "archiver/readahead.h"

#include <cerrno>
#include <unistd.h>

namespace archiver {

ReadAhead::ReadAhead(int fd, Observer observe)
    : fd_(fd), observe_(std::move(observe)), blocks_(kBlocks, std::vector<char>(kBlockSize)), sizes_(kBlocks, 0) {
    thread_ = std::thread([this] { run(); });
}

ReadAhead::~ReadAhead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void ReadAhead::run() {
    off_t offset = 0;
    for (;;) {
        size_t slot;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return quit_ || filled_ - released_ < kBlocks; });
            if (quit_) return;
            slot = filled_ % kBlocks;
        }
        // The slot is ours until it is counted as filled.
        char* data = blocks_[slot].data();
        size_t got = 0;
        int error = 0;
        while (got < kBlockSize) {
            const ssize_t n = ::pread(fd_, data + got, kBlockSize - got, offset + off_t(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) error = errno;
            if (n <= 0) break;
            got += size_t(n);
        }
        const bool keepOn = error == 0 && (got == 0 || observe_(data, got));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (got > 0 && keepOn) {
                sizes_[slot] = got;
                ++filled_;
            }
            if (error || !keepOn || got < kBlockSize) {
                ended_ = true;
                error_ = error;
                stopped_ = !keepOn && error == 0;
            }
        }
        changed_.notify_all();
        if (error || !keepOn || got < kBlockSize) return;
        offset += off_t(got);
    }
}

long ReadAhead::next(const void** data) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (released_ < taken_) ++released_;  // the block handed out last time
    changed_.notify_all();
    changed_.wait(lock, [&] { return taken_ < filled_ || ended_; });
    if (taken_ < filled_) {
        const size_t slot = taken_++ % kBlocks;
        *data = blocks_[slot].data();
        return long(sizes_[slot]);
    }
    return error_ || stopped_ ? -1 : 0;
}

int ReadAhead::finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        released_ = taken_ = filled_;  // whatever was read is done with
        changed_.notify_all();
        if (ended_) return error_;
        changed_.wait(lock, [&] { return taken_ < filled_ || ended_; });
    }
}

}  // namespace archiver
