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
    struct File {  // one per file header, in archive order, directories included
        bool dir = false;
        uint64_t size = 0;
        bool hasCrc = false;
        uint32_t crc = 0;
    };
    std::vector<File> files;
};

// Reads headers only; data areas are skipped by seeking. A damaged header ends the walk
// (the reader then reports the damage).
RarScan scanRar(const std::string& path);

}  // namespace archiver
