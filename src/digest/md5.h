#pragma once
// The system's own digest of a text: RFC 1321's rounds over a byte image built from the
// CP936 codes of the text's characters (one byte position per 16-bit character unit),
// then a fixed final change of the state so that only parties sharing the constants
// can compute it. Not a file digest: uploads use the plain MD5 of the file's bytes.
#include "platform/settings.h"

#include <QString>
#include <QtGlobal>
#include <array>
#include <vector>

namespace digest {

class CMD5 {
public:
    // Reads the tweak addends and the tweak mask; raises when one is missing or malformed.
    explicit CMD5(const platform::Settings& settings);

    // 32 upper-case hexadecimal digits from the four state words.
    QString MD5_32(const QString& sMessage) const;
    // 8 upper-case hexadecimal digits from the four words folded into one.
    QString MD5_8(const QString& sMessage) const;

private:
    std::array<quint32, 4> addends_{};
    quint32 mask_ = 0;
};

// The code of one character unit in CP936, as the old ANSI code function gave it: a
// single-byte character its byte (0 to 255), a double-byte one lead × 256 + trail read
// as a signed 16-bit number (negative), a character the code page lacks (a lone
// surrogate too) 63, the question mark.
int AnsiCode(QChar ch);

// The message words of a text: the byte image padded to whole 512-bit blocks, with the
// length in the last two words. Used by the digest; open for tests.
std::vector<quint32> MessageToWords(const QString& text);

}  // namespace digest
