/*
 * Computes a keyed variant of MD5 over a text. MessageToWords maps each UTF-16 unit to its CP936
 * code through AnsiCode, packs the codes little-endian into 32-bit words and pads them as RFC 1321
 * does. Md5Rounds runs the four 16-step rounds over each 64-byte block. CMD5 then changes the
 * resulting state with four configured addends and an XOR mask before writing hexadecimal. MD5_32
 * keeps all four words; MD5_8 adds them into one.
 */
#include "digest/md5.h"

#include "digest/digestsettings.h"

#include <QStringDecoder>
#include <QStringEncoder>

namespace digest {

namespace {

// s is always 4..23 here, so neither shift is by 0 or 32, and both shifts stay defined for a
// 32-bit value.
constexpr quint32 rotl(quint32 x, int s) { return (x << s) | (x >> (32 - s)); }

constexpr quint32 F(quint32 x, quint32 y, quint32 z) { return (x & y) | (~x & z); }
constexpr quint32 G(quint32 x, quint32 y, quint32 z) { return (x & z) | (y & ~z); }
constexpr quint32 H(quint32 x, quint32 y, quint32 z) { return x ^ y ^ z; }
constexpr quint32 I(quint32 x, quint32 y, quint32 z) { return y ^ (x | ~z); }

template <quint32 (*f)(quint32, quint32, quint32)>
constexpr void step(quint32& a, quint32 b, quint32 c, quint32 d, quint32 x, int s, quint32 t) {
    // Each call replaces one state word. The callers rotate the roles of a, b, c and d from step
    // to step, as in the RFC rounds.
    a = b + rotl(a + f(b, c, d) + x + t, s);
}

// Bytes from the lowest to the highest, two upper-case digits each.
QString HexOfWord(quint32 w) {
    static const char digits[] = "0123456789ABCDEF";
    QString out(8, Qt::Uninitialized);
    for (int i = 0; i < 4; ++i) {
        // Bytes go from the lowest to the highest: 0x12345678 is written as "78563412".
        const quint32 byte = (w >> (8 * i)) & 0xFF;
        out[2 * i] = QLatin1Char(digits[byte >> 4]);
        out[2 * i + 1] = QLatin1Char(digits[byte & 0xF]);
    }
    return out;
}

}  // namespace

int AnsiCode(QChar ch) {
    const char16_t u = ch.unicode();
    if (u < 0x80) return u;  // ASCII is itself in CP936
    if (ch.isSurrogate()) return '?';
    // A new stateless encoder for each character, so no shift state carries over from one
    // character to the next.
    QStringEncoder enc("GBK", QStringEncoder::Flag::Stateless);
    const QByteArray bytes = enc.encode(QStringView(&ch, 1));
    if (enc.hasError()) return '?';
    // Only what decodes back to the same character is represented by the code page.
    QStringDecoder dec("GBK", QStringDecoder::Flag::Stateless);
    const QString back = dec.decode(bytes);
    // An encoder may map a character it lacks to a substitute byte; only a round trip back to the
    // same character counts as a real code.
    if (dec.hasError() || back.size() != 1 || back[0] != ch) return '?';
    if (bytes.size() == 1) return static_cast<quint8>(bytes[0]);
    if (bytes.size() == 2)
        return static_cast<qint16>((static_cast<quint8>(bytes[0]) << 8) | static_cast<quint8>(bytes[1]));
    return '?';
}

std::vector<quint32> MessageToWords(const QString& text) {
    const quint64 n = static_cast<quint64>(text.size());
    // One byte per unit, plus the 0x80 marker, plus 8 length bytes, rounded up to whole 16-word
    // blocks. n = 0 or 55 gives 16 words; n = 56 gives 32 words, because 56 + 1 + 8 = 65 bytes no
    // longer fit in one block.
    const quint64 count = ((n + 8) / 64 + 1) * 16;
    std::vector<quint32> words(count, 0);
    for (quint64 i = 0; i < n; ++i) {
        // A double-byte code is negative: its sign extension sets every bit above it.
        const auto code = static_cast<quint32>(static_cast<qint32>(AnsiCode(text[static_cast<qsizetype>(i)])));
        // Example: the code -20319 at byte position 0 ORs 0xFFFFB0A1 into the word, so the three
        // byte positions after it in that word are also filled with bits.
        words[i / 4] |= code << (8 * (i % 4));
    }
    // The marker goes at byte n, right after the last unit. count * 4 ≥ n + 9, so the index is
    // always inside the vector.
    words[n / 4] |= 0x80u << (8 * (n % 4));
    // The length in bits counts one byte per character unit.
    const quint64 bits = n << 3;
    // Low word first, which is RFC 1321's little-endian order for the 64-bit bit count.
    words[count - 2] = static_cast<quint32>(bits);
    words[count - 1] = static_cast<quint32>(bits >> 32);
    return words;
}

// RFC 1321's state after all blocks of the words.
static std::array<quint32, 4> Md5Rounds(const std::vector<quint32>& words) {
    quint32 a = 0x67452301, b = 0xEFCDAB89, c = 0x98BADCFE, d = 0x10325476;
    // words.size() is always a multiple of 16 coming from MessageToWords, so each pass takes
    // exactly one full block.
    for (std::size_t k = 0; k + 16 <= words.size(); k += 16) {
        const quint32* x = words.data() + k;
        // The values from before the block, added back at its end.
        const quint32 aa = a, bb = b, cc = c, dd = d;

        step<F>(a, b, c, d, x[0], 7, 0xD76AA478);
        step<F>(d, a, b, c, x[1], 12, 0xE8C7B756);
        step<F>(c, d, a, b, x[2], 17, 0x242070DB);
        step<F>(b, c, d, a, x[3], 22, 0xC1BDCEEE);
        step<F>(a, b, c, d, x[4], 7, 0xF57C0FAF);
        step<F>(d, a, b, c, x[5], 12, 0x4787C62A);
        step<F>(c, d, a, b, x[6], 17, 0xA8304613);
        step<F>(b, c, d, a, x[7], 22, 0xFD469501);
        step<F>(a, b, c, d, x[8], 7, 0x698098D8);
        step<F>(d, a, b, c, x[9], 12, 0x8B44F7AF);
        step<F>(c, d, a, b, x[10], 17, 0xFFFF5BB1);
        step<F>(b, c, d, a, x[11], 22, 0x895CD7BE);
        step<F>(a, b, c, d, x[12], 7, 0x6B901122);
        step<F>(d, a, b, c, x[13], 12, 0xFD987193);
        step<F>(c, d, a, b, x[14], 17, 0xA679438E);
        step<F>(b, c, d, a, x[15], 22, 0x49B40821);

        step<G>(a, b, c, d, x[1], 5, 0xF61E2562);
        step<G>(d, a, b, c, x[6], 9, 0xC040B340);
        step<G>(c, d, a, b, x[11], 14, 0x265E5A51);
        step<G>(b, c, d, a, x[0], 20, 0xE9B6C7AA);
        step<G>(a, b, c, d, x[5], 5, 0xD62F105D);
        step<G>(d, a, b, c, x[10], 9, 0x02441453);
        step<G>(c, d, a, b, x[15], 14, 0xD8A1E681);
        step<G>(b, c, d, a, x[4], 20, 0xE7D3FBC8);
        step<G>(a, b, c, d, x[9], 5, 0x21E1CDE6);
        step<G>(d, a, b, c, x[14], 9, 0xC33707D6);
        step<G>(c, d, a, b, x[3], 14, 0xF4D50D87);
        step<G>(b, c, d, a, x[8], 20, 0x455A14ED);
        step<G>(a, b, c, d, x[13], 5, 0xA9E3E905);
        step<G>(d, a, b, c, x[2], 9, 0xFCEFA3F8);
        step<G>(c, d, a, b, x[7], 14, 0x676F02D9);
        step<G>(b, c, d, a, x[12], 20, 0x8D2A4C8A);

        step<H>(a, b, c, d, x[5], 4, 0xFFFA3942);
        step<H>(d, a, b, c, x[8], 11, 0x8771F681);
        step<H>(c, d, a, b, x[11], 16, 0x6D9D6122);
        step<H>(b, c, d, a, x[14], 23, 0xFDE5380C);
        step<H>(a, b, c, d, x[1], 4, 0xA4BEEA44);
        step<H>(d, a, b, c, x[4], 11, 0x4BDECFA9);
        step<H>(c, d, a, b, x[7], 16, 0xF6BB4B60);
        step<H>(b, c, d, a, x[10], 23, 0xBEBFBC70);
        step<H>(a, b, c, d, x[13], 4, 0x289B7EC6);
        step<H>(d, a, b, c, x[0], 11, 0xEAA127FA);
        step<H>(c, d, a, b, x[3], 16, 0xD4EF3085);
        step<H>(b, c, d, a, x[6], 23, 0x04881D05);
        step<H>(a, b, c, d, x[9], 4, 0xD9D4D039);
        step<H>(d, a, b, c, x[12], 11, 0xE6DB99E5);
        step<H>(c, d, a, b, x[15], 16, 0x1FA27CF8);
        step<H>(b, c, d, a, x[2], 23, 0xC4AC5665);

        step<I>(a, b, c, d, x[0], 6, 0xF4292244);
        step<I>(d, a, b, c, x[7], 10, 0x432AFF97);
        step<I>(c, d, a, b, x[14], 15, 0xAB9423A7);
        step<I>(b, c, d, a, x[5], 21, 0xFC93A039);
        step<I>(a, b, c, d, x[12], 6, 0x655B59C3);
        step<I>(d, a, b, c, x[3], 10, 0x8F0CCC92);
        step<I>(c, d, a, b, x[10], 15, 0xFFEFF47D);
        step<I>(b, c, d, a, x[1], 21, 0x85845DD1);
        step<I>(a, b, c, d, x[8], 6, 0x6FA87E4F);
        step<I>(d, a, b, c, x[15], 10, 0xFE2CE6E0);
        step<I>(c, d, a, b, x[6], 15, 0xA3014314);
        step<I>(b, c, d, a, x[13], 21, 0x4E0811A1);
        step<I>(a, b, c, d, x[4], 6, 0xF7537E82);
        step<I>(d, a, b, c, x[11], 10, 0xBD3AF235);
        step<I>(c, d, a, b, x[2], 15, 0x2AD7D2BB);
        step<I>(b, c, d, a, x[9], 21, 0xEB86D391);

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    return {a, b, c, d};
}

// Members are filled in declaration order. The first setting that is missing or malformed raises,
// and no object is made.
CMD5::CMD5(const platform::Settings& settings)
    : addends_{wordSetting(settings, QStringLiteral("tweak_addend1")),
               wordSetting(settings, QStringLiteral("tweak_addend2")),
               wordSetting(settings, QStringLiteral("tweak_addend3")),
               wordSetting(settings, QStringLiteral("tweak_addend4"))},
      mask_(wordSetting(settings, QStringLiteral("tweak_mask"))) {}

QString CMD5::MD5_32(const QString& sMessage) const {
    auto [a, b, c, d] = Md5Rounds(MessageToWords(sMessage));
    // All additions wrap modulo 2^32. In total a and b each get addends_[0] + addends_[1], and c
    // and d each get addends_[2] + addends_[3].
    a += addends_[0];
    b += addends_[1];
    c += addends_[2];
    d += addends_[3];
    // The second pass swaps the addends within each pair.
    a += addends_[1];
    b += addends_[0];
    c += addends_[3];
    d += addends_[2];
    // The same mask is applied to each of the four words before it is written, giving 32
    // hexadecimal digits.
    return HexOfWord(a ^ mask_) + HexOfWord(b ^ mask_) + HexOfWord(c ^ mask_) + HexOfWord(d ^ mask_);
}

QString CMD5::MD5_8(const QString& sMessage) const {
    const auto [a, b, c, d] = Md5Rounds(MessageToWords(sMessage));
    // The sum wraps modulo 2^32 before the addends and the mask are applied.
    quint32 s = a + b + c + d;
    s += addends_[0];
    s += addends_[1];
    return HexOfWord(s ^ mask_);
}

}  // namespace digest
