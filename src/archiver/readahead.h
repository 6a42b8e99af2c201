#pragma once
// A file read ahead in blocks on a thread of its own. Each block is shown to an observer
// on that thread (a digest, say) before the consumer gets it, so the consumer works on
// exactly the bytes that were observed while the next ones are being read.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace archiver {

class ReadAhead {
public:
    using Observer = std::function<bool(const char* data, size_t size)>;  // false: stop reading
    // Reads fd from offset 0 (pread: the fd's own offset is left alone).
    ReadAhead(int fd, Observer observe);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next block, valid until the next call; 0 at the end, -1 on a read error or when
    // the observer stopped the reading.
    long next(const void** data);
    // Lets the reading run on to the end of the file; returns its errno, 0 when it reached
    // the end or the observer stopped it.
    int finish();

private:
    void run();

    static constexpr size_t kBlocks = 4;
    static constexpr size_t kBlockSize = 1 << 20;
    int fd_;
    Observer observe_;
    std::vector<std::vector<char>> blocks_;
    std::vector<size_t> sizes_;
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t filled_ = 0;    // blocks read and observed
    size_t taken_ = 0;     // blocks given to the consumer
    size_t released_ = 0;  // blocks the consumer is done with
    bool ended_ = false;   // no more blocks: end of file, error or stopped
    bool stopped_ = false;
    bool quit_ = false;
    int error_ = 0;
    std::thread thread_;
};

}  // namespace archiver
