#pragma once
// The central directory of a ZIP file, read and extended without the reader or writer of
// libarchive: the reader cuts names at a NUL byte (so "a\0/../x" would read as "a"), and
// the writer cannot encrypt an entry without data.
#include <cstdint>
#include <string>
#include <vector>

namespace archiver {

struct ZipDirectory {
    bool found = false;       // an end-of-central-directory record was found
    bool broken = false;      // it points outside the file or its records do not parse
    uint64_t offset = 0;      // where the central directory starts
    uint64_t size = 0;        // its length in bytes
    uint64_t count = 0;       // its number of records
    bool nulInName = false;   // a central or local name holds a NUL byte
    std::string nulName;      // that name up to the NUL, for the message
    // An entry made on Unix whose mode is a pipe, device or socket (the reader of libarchive
    // turns a pipe into a plain file).
    bool special = false;
    std::string specialName;
};

// Reads the directory of the ZIP file at `path` (a regular file; anything else gives
// found == false) and checks every central and local name.
ZipDirectory scanZip(const std::string& path);

// An empty file for a password archive: a stored, AES-256 encrypted entry (WinZip AE-2).
struct EmptyEntry {
    std::string name;  // UTF-8, "/"-separated
    uint32_t mode = 0100644;
    int64_t mtime = 0;
};

// Appends `entries` to the complete ZIP archive open as `fd` (its directory moves behind
// them). Returns "" or what went wrong.
[[nodiscard]] std::string appendEncryptedEmpty(int fd, const std::vector<EmptyEntry>& entries, const std::string& password);

}  // namespace archiver
