/*
 * Computes short response codes and a small XOR cipher from one shared seed. Two linear generators
 * step that seed: each multiplies by its multiplier and adds its addend, both modulo 32768. Their
 * constants come from the settings. Every public operation first sets the seed, from the key, the
 * password or the folded prompt, and only then steps it. The only state that carries between calls
 * is seed_, and each operation overwrites it before use, so the result of one call does not depend
 * on the calls made before it.
 */
#include "digest/encrypt.h"

#include "digest/digestsettings.h"
#include "platform/errors.h"

namespace digest {

namespace {

// The run-time's errors that these operations give, numbers and texts as the old
// runtime had them.
constexpr int kOverflow = 6;
constexpr int kSubscript = 9;
// 2^15; C++'s % truncates, so seed_ stays inside (-32768, 32768) after every step. It is also the
// exclusive upper bound of the four generator settings.
constexpr qint32 kModulus = 1 << 15;
constexpr qsizetype kMaxWalk = 32767;  // texts are walked with 16-bit counters

[[noreturn]] void overflow() { platform::raise(kOverflow, QStringLiteral("溢出"), QStringLiteral("CEncrypt")); }

// Reads the UTF-16 unit as signed, so units at 0x8000 and above become negative: U+FF01 gives
// 65281 - 65536 = -255.
qint16 charCode(QChar ch) { return static_cast<qint16>(ch.unicode()); }

void checkWalkable(const QString& text) {
    if (text.size() > kMaxWalk) overflow();
}

// XOR of the character codes, a signed 16-bit value.
qint16 xorOfCodes(const QString& text) {
    checkWalkable(text);
    qint16 x = 0;
    // Example: "AB" gives 0x41 ^ 0x42 = 3; an empty text gives 0.
    for (const QChar ch : text) x = static_cast<qint16>(x ^ charCode(ch));
    return x;
}

// Each character's code as an unsigned decimal, 6-digit pieces XORed together.
qint32 foldText(const QString& text) {
    checkWalkable(text);
    QString digits;
    for (const QChar ch : text) {
        const qint16 code = charCode(ch);
        if (code == -32768) overflow();  // its absolute value is no 16-bit number
        // Example: code -255 adds "255", and 'A' adds "65".
        digits += QString::number(code < 0 ? -code : code);
    }
    qint32 folded = 0;
    // Example: digits "1234567890" give the pieces 123456 and 7890, so the result is 123456 ^
    // 7890. Each piece is at most 999999, so the result is never negative and stays below 2^20. An
    // empty text gives 0.
    for (qsizetype at = 0; at < digits.size(); at += 6)
        folded ^= QStringView(digits).mid(at, 6).toInt();
    return folded;
}

}  // namespace

CEncrypt::CEncrypt(const platform::Settings& settings)
    : a_{numberSetting(settings, QStringLiteral("code_a_multiplier"), 1, kModulus - 1),
         numberSetting(settings, QStringLiteral("code_a_addend"), 1, kModulus - 1)},
      b_{numberSetting(settings, QStringLiteral("code_b_multiplier"), 1, kModulus - 1),
         numberSetting(settings, QStringLiteral("code_b_addend"), 1, kModulus - 1)},
      defaultKey_(textSetting(settings, QStringLiteral("cipher_default_key"))) {}

// |seed_| < 32768 and the multiplier is ≤ 32767, so the product stays below 2^30 and fits in
// qint32 before the %.
qint16 CEncrypt::nextValue(const Generator& g) {
    // C++'s % truncates like the old Mod: a negative seed keeps its sign.
    seed_ = (seed_ * g.multiplier) % kModulus;
    seed_ = (seed_ + g.addend) % kModulus;
    return static_cast<qint16>(seed_);
}

QString CEncrypt::responseCode(const QString& prompt, const QString& key, const Generator& g) {
    const qint32 p = foldText(prompt);
    const qint32 q = foldText(key);
    // p and q are both non-negative and below 2^20, so the seed lands in 0..32767 and the qint16
    // cast keeps it unchanged.
    SetSeed(static_cast<qint16>((p ^ q) % kModulus));
    // The code has as many characters as p has decimal digits, 1 to 7; an empty prompt folds to 0
    // and gives a single character.
    const qsizetype length = QString::number(p).size();
    QString code;
    code.reserve(length);
    // Each character is '0' plus that step's value % 10, with a fresh step of the generator for
    // every character.
    for (qsizetype i = 0; i < length; ++i) code += QChar(u'0' + nextValue(g) % 10);
    return code;
}

QString CEncrypt::GetResponseCodeLcPnt(const QString& strPrompt, const QString& strKey) {
    return responseCode(strPrompt, strKey, b_);
}

QString CEncrypt::GetResponseCode(const QString& strPrompt, const QString& strKey) {
    return responseCode(strPrompt, strKey, a_);
}

QByteArray CEncrypt::EncryptStr(const QString& strSource, const QString& strKey) {
    SetSeed(xorOfCodes(keyOrDefault(strKey)));
    // Two output bytes for each UTF-16 unit; an empty source gives an empty array.
    QByteArray out(2 * strSource.size(), Qt::Uninitialized);
    for (qsizetype j = 0; j < strSource.size(); ++j) {
        // Both sides of the XOR are 16-bit, so the result covers the whole range of the unit and
        // no bits are lost.
        const auto u = static_cast<quint16>(charCode(strSource[j]) ^ NextValueA());
        out[2 * j] = static_cast<char>(u >> 8);
        out[2 * j + 1] = static_cast<char>(u & 0xFF);
    }
    return out;
}

QString CEncrypt::DecryptToStr(const QByteArray& bytArr, const QString& strKey) {
    // The seed comes from the same key as in EncryptStr, so the same generator values come out in
    // the same order and the XOR undoes itself. The seed is set before the length check.
    SetSeed(xorOfCodes(keyOrDefault(strKey)));
    // The pair of the last byte is missing.
    if (bytArr.size() % 2 != 0)
        platform::raise(kSubscript, QStringLiteral("下标越界"), QStringLiteral("CEncrypt"));
    QString out;
    out.reserve(bytArr.size() / 2);
    for (qsizetype i = 0; i < bytArr.size(); i += 2) {
        // High byte first, matching EncryptStr.
        const auto w = static_cast<quint16>((static_cast<quint8>(bytArr[i]) << 8) | static_cast<quint8>(bytArr[i + 1]));
        out += QChar(static_cast<char16_t>(static_cast<quint16>(NextValueA()) ^ w));
    }
    return out;
}

QString CEncrypt::StrToNum(const QString& strValue) {
    checkWalkable(strValue);
    QString digits;
    for (const QChar ch : strValue)
        if (ch >= u'0' && ch <= u'9') digits += ch;
    // Example: "A1-2" keeps "12" and becomes "00000012"; nine or more digits are returned
    // unpadded.
    return digits.size() >= 8 ? digits : digits.rightJustified(8, u'0');
}

std::array<qint16, 2> CEncrypt::PointEncrypt(const QString& strPassword, qint16 lngPoint) {
    SetSeed(xorOfCodes(strPassword));
    const qint16 first = NextValueA();
    const qint16 second = NextValueA();
    // Both halves carry the same score under two successive generator values.
    return {static_cast<qint16>(lngPoint ^ first), static_cast<qint16>(lngPoint ^ second)};
}

qint16 CEncrypt::PointDecrypt(const QString& strPassword, qint16 intPoint1, qint16 intPoint2) {
    SetSeed(xorOfCodes(strPassword));
    const qint16 first = NextValueA();
    const qint16 second = NextValueA();
    const auto point = static_cast<qint16>(intPoint1 ^ first);
    // Both halves must decrypt to the same value. Any change to either number makes them disagree,
    // and the call then answers -999.
    return point == static_cast<qint16>(intPoint2 ^ second) ? point : static_cast<qint16>(-999);
}

}  // namespace digest
