#pragma once
// A walk over the headers of a RAR 4 or RAR 5 file, for what the RAR reader of libarchive
// 3.6 does not tell: whether entries are encrypted (it reads their data as plain), and
// the checksums of stored entries (it does not check them).
#include <cstdint>
#include <string>
#include <vector>

namespace archiver {

struct RarScan {
    bool isRar = false;
    bool encrypted = false;
    // A header or data area that reaches past the end of the file, or a walk that would not
    // move forward: the archive is broken and must not be read.
    bool broken = false;
    struct File {  // one per file header, in archive order, directories included
        bool dir = false;
        uint64_t size = 0;
        bool hasCrc = false;
        uint32_t crc = 0;
        std::string name;      // as stored, up to a NUL
        bool badName = false;  // the stored name holds a NUL byte (it would be cut there)
    };
    std::vector<File> files;
};

// Reads headers only; data areas are skipped by seeking. The walk only moves forward and
// stays inside the file, so it ends on every input; a damaged header ends it too.
RarScan scanRar(const std::string& path);

}  // namespace archiver
