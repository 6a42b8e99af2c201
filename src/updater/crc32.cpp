#include "updater/crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace upd {

namespace {
uint32_t portable(uint32_t crc, const unsigned char* p, size_t n) {
    while (n > 0) {  // zlib takes the length as a 32-bit count on some builds
        const size_t piece = n > (size_t(1) << 30) ? (size_t(1) << 30) : n;
        crc = uint32_t(crc32_z(crc, p, piece));
        p += piece;
        n -= piece;
    }
    return crc;
}

#if defined(__x86_64__)
#define UPD_CLMUL __attribute__((target("pclmul,sse4.1")))

UPD_CLMUL inline __m128i load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// x folded forward over the distance the constant pair k stands for, added to next.
UPD_CLMUL inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// The bit-reflected CRC register (not inverted) over n bytes, n >= 64 and a multiple of
// 16: four lanes folded by 64 bytes, then into one, then reduced to 32 bits.
UPD_CLMUL uint32_t clmulRegister(uint32_t crc, const unsigned char* p, size_t n) {
    const __m128i by64 = _mm_set_epi64x(0x00000001c6e41596LL, 0x0000000154442bd4LL);
    const __m128i by16 = _mm_set_epi64x(0x00000000ccaa009eLL, 0x00000001751997d0LL);
    const __m128i to32 = _mm_set_epi64x(0, 0x0000000163cd6124LL);
    const __m128i barrett = _mm_set_epi64x(0x00000001f7011641LL, 0x00000001db710641LL);
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(crc)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    p += 64;
    n -= 64;
    for (; n >= 64; p += 64, n -= 64) {
        x1 = fold(x1, by64, load(p));
        x2 = fold(x2, by64, load(p + 16));
        x3 = fold(x3, by64, load(p + 32));
        x4 = fold(x4, by64, load(p + 48));
    }
    x1 = fold(fold(fold(x1, by16, x2), by16, x3), by16, x4);
    for (; n >= 16; p += 16, n -= 16) x1 = fold(x1, by16, load(p));
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(by16, x1, 0x01));  // 128 to 64 bits
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), to32, 0x00), x2);  // 64 to 32 bits
    x2 = x1;
    x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), barrett, 0x10);
    x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), barrett, 0x00);
    return uint32_t(_mm_extract_epi32(_mm_xor_si128(x1, x2), 1));
}

bool hasClmul() {
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return has;
}
#endif
}  // namespace

uint32_t crc32Update(uint32_t crc, const void* data, size_t n) {
    auto p = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
    if (n >= 64 && hasClmul()) {
        const size_t whole = n & ~size_t(15);
        crc = ~clmulRegister(~crc, p, whole);
        p += whole;
        n -= whole;
    }
#endif
    return portable(crc, p, n);
}

}  // namespace upd
