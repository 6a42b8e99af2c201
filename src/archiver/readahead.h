#pragma once
// A file read ahead in blocks on a thread of its own. Each block is shown to an observer
// on another thread (a digest, say) before the consumer gets it, so the consumer works on
// exactly the bytes that were observed while the next ones are being read and observed.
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
    [[nodiscard]] int finish();

private:
    void readLoop();
    void observeLoop();

    static constexpr size_t kBlocks = 8;
    static constexpr size_t kBlockSize = 1 << 20;
    int fd_;
    Observer observe_;
    std::vector<std::vector<char>> blocks_;
    std::vector<size_t> sizes_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Blocks pass through these counts in order; a slot is block % kBlocks.
    size_t read_ = 0;      // read from the file
    size_t filled_ = 0;    // observed: ready for the consumer
    size_t taken_ = 0;     // given to the consumer
    size_t released_ = 0;  // the consumer is done with them
    bool readEnded_ = false;  // no more blocks will be read: end of file or error
    bool ended_ = false;      // no more blocks will be filled
    bool stopped_ = false;    // the observer stopped the reading
    bool quit_ = false;
    int error_ = 0;
    std::thread reader_, observer_;
};

}  // namespace archiver
