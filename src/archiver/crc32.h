#pragma once
// CRC-32 (the ZIP and RAR polynomial) of stored RAR entries, which libarchive does not check.
// Carry-less multiplication when the processor has it (about three times zlib's speed),
// zlib otherwise; the results are zlib's.
#include <cstddef>
#include <cstdint>

namespace archiver {

// As zlib's crc32(crc, data, size): start with 0, pass each result on.
uint32_t crc32Update(uint32_t crc, const unsigned char* data, size_t size);

}  // namespace archiver
