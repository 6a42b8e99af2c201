/*
 * Runs a reader thread that fills a ring of eight 1 MiB slots with pread, and an observer thread
 * that passes each read block to the callback before next hands it to the consumer. Four counters,
 * all guarded by mutex_ and signalled on changed_, follow each block through read, observed, taken
 * and released. The reader waits while kBlocks blocks are still unreleased, so it never refills a
 * slot the consumer holds.
 */
#include "archiver/readahead.h"

#include <cerrno>
#include <unistd.h>

namespace archiver {

ReadAhead::ReadAhead(int fd, Observer observe)
    : fd_(fd), observe_(std::move(observe)), blocks_(kBlocks, std::vector<char>(kBlockSize)), sizes_(kBlocks, 0) {
    // The threads start last, once the buffers they share exist.
    reader_ = std::thread([this] { readLoop(); });
    observer_ = std::thread([this] { observeLoop(); });
}

// Setting quit_ makes both loops return at their next wait. A callback that is running finishes
// before the join returns.
ReadAhead::~ReadAhead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    reader_.join();
    observer_.join();
}

void ReadAhead::readLoop() {
    off_t offset = 0;
    for (;;) {
        size_t slot;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return quit_ || stopped_ || read_ - released_ < kBlocks; });
            if (quit_ || stopped_) return;
            slot = read_ % kBlocks;
        }
        // The slot is this thread's until it is counted as read.
        char* data = blocks_[slot].data();
        size_t got = 0;
        int error = 0;
        // Short reads are retried until the block is full. EINTR is retried too; an error or a
        // zero-byte read at the end of the file stops the loop.
        while (got < kBlockSize) {
            const ssize_t n = ::pread(fd_, data + got, kBlockSize - got, offset + off_t(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) error = errno;
            if (n <= 0) break;
            got += size_t(n);
        }
        // A short block is the last one; e.g. a 2.5 MiB file gives two full blocks and then one of
        // 0.5 MiB. An empty final read, or one with an error, is not counted as a block.
        const bool last = error != 0 || got < kBlockSize;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sizes_[slot] = error ? 0 : got;
            if (got > 0 && !error) ++read_;
            if (last) {
                readEnded_ = true;
                error_ = error;
            }
        }
        changed_.notify_all();
        if (last) return;
        offset += off_t(got);
    }
}

void ReadAhead::observeLoop() {
    for (;;) {
        size_t slot;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return quit_ || filled_ < read_ || readEnded_; });
            if (quit_) return;
            if (filled_ == read_) {  // all read blocks observed, and no more come
                ended_ = true;
                changed_.notify_all();
                return;
            }
            slot = filled_ % kBlocks;
        }
        // The callback runs without the lock, so reading and consuming go on in the meantime.
        const bool keepOn = observe_(blocks_[slot].data(), sizes_[slot]);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (keepOn) {
                ++filled_;
            } else {
                stopped_ = ended_ = true;
            }
        }
        changed_.notify_all();
        if (!keepOn) return;
    }
}

long ReadAhead::next(const void** data) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The previous block is released only on the next call, which is what keeps its pointer valid
    // until then.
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
        // Marks every observed block taken and released, so the ring never holds back the reader,
        // and loops until the observer reports the end.
        released_ = taken_ = filled_;  // whatever was read is done with
        changed_.notify_all();
        if (ended_) return stopped_ ? 0 : error_;
        changed_.wait(lock, [&] { return taken_ < filled_ || ended_; });
    }
}

}  // namespace archiver
