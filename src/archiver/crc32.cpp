#include "archiver/crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#define ARCHIVER_CLMUL 1
#endif

namespace archiver {

#ifdef ARCHIVER_CLMUL
namespace {

// Folding constants of the reflected polynomial 0xEDB88320 (x^n mod P for the fold distances),
// then P and its Barrett quotient.
alignas(16) const uint64_t kFold512[2] = {0x0154442bd4, 0x01c6e41596};
alignas(16) const uint64_t kFold128[2] = {0x01751997d0, 0x00ccaa009e};
alignas(16) const uint64_t kFold64[2] = {0x0163cd6124, 0};
alignas(16) const uint64_t kBarrett[2] = {0x01db710641, 0x01f7011641};

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// Folds 64 bytes at a time into four lanes, then into one, then reduces to 32 bits.
// len >= 64 and a multiple of 16; crc is the inverted running value.
__attribute__((target("pclmul,sse4.1"))) uint32_t clmulCrc(uint32_t crc, const unsigned char* p, size_t len) {
    auto load = [](const unsigned char* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(crc)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    p += 64;
    len -= 64;
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold512));
    for (; len >= 64; p += 64, len -= 64) {
        x1 = fold(x1, k, load(p));
        x2 = fold(x2, k, load(p + 16));
        x3 = fold(x3, k, load(p + 32));
        x4 = fold(x4, k, load(p + 48));
    }
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold128));
    x1 = fold(x1, k, x2);
    x1 = fold(x1, k, x3);
    x1 = fold(x1, k, x4);
    for (; len >= 16; p += 16, len -= 16) x1 = fold(x1, k, load(p));

    // 128 bits to 64, then Barrett reduction to 32.
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    __m128i x2b = _mm_clmulepi64_si128(x1, k, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2b);
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kFold64));
    x2b = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x00), x2b);
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(kBarrett));
    x2b = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10), low32);
    x2b = _mm_clmulepi64_si128(x2b, k, 0x00);
    return uint32_t(_mm_extract_epi32(_mm_xor_si128(x1, x2b), 1));
}

}  // namespace
#endif

uint32_t crc32Update(uint32_t crc, const unsigned char* p, size_t len) {
#ifdef ARCHIVER_CLMUL
    static const bool clmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    if (clmul && len >= 64) {
        const size_t bulk = len & ~size_t(15);
        crc = ~clmulCrc(~crc, p, bulk);
        p += bulk;
        len -= bulk;
    }
#endif
    return uint32_t(crc32_z(crc, p, len));
}

}  // namespace archiver
