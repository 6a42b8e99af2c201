#pragma once
// CRC-32 (the one of zlib and of RAR entries), with the processor's carry-less multiply
// where it has one: several times faster than zlib's, which is most of an unpack's time.
#include <cstddef>
#include <cstdint>

namespace upd {

// Same results as zlib's crc32(crc, data, n): start from 0, feed pieces in order.
uint32_t crc32Update(uint32_t crc, const void* data, size_t n);

}  // namespace upd
