#pragma once
// Text in the old "ANSI" code page (CP936/GBK) where a byte format needs it.
#include <QByteArray>
#include <QString>

namespace platform {

QByteArray toGbk(const QString& text);
QString fromGbk(const QByteArray& bytes);
// UTF-8 when the bytes are valid UTF-8, otherwise GBK.
QString decodeText(const QByteArray& bytes, bool* wasUtf8 = nullptr);

}  // namespace platform
