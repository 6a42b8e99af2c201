/*
 * Converts between QString and GBK bytes, and decodes bytes as UTF-8 when they are valid UTF-8,
 * falling back to GBK otherwise.
 */
#include "platform/textcodec.h"

#include <QStringDecoder>
#include <QStringEncoder>

namespace platform {

QByteArray toGbk(const QString& text) {
    QStringEncoder enc("GBK");
    return enc.encode(text);
}

QString fromGbk(const QByteArray& bytes) {
    QStringDecoder dec("GBK");
    return dec.decode(bytes);
}

QString decodeText(const QByteArray& bytes, bool* wasUtf8) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    const bool ok = !utf8.hasError();
    if (wasUtf8) *wasUtf8 = ok;
    if (ok) {
        // A leading byte order mark is stripped only here on the UTF-8 path; the GBK fallback
        // returns whatever the decoder gives.
        if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
        return text;
    }
    return fromGbk(bytes);
}

}  // namespace platform
