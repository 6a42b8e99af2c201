/*
 * Reads values from one section of platform::Settings. A missing or malformed value becomes a
 * raised platform error that names the section and key, never the value.
 */
#include "digest/digestsettings.h"

#include "platform/errors.h"

namespace digest {

namespace {

constexpr int kInvalidCall = 5;

// The value stays out of the message: these are the system's shared constants.
[[noreturn]] void badSetting(const QString& key) {
    // badSetting is declared [[noreturn]], so each function below returns only values that passed
    // its check.
    platform::raise(kInvalidCall, QStringLiteral("设置 [%1] %2 缺少或无效").arg(kSection, key),
                    QStringLiteral("digest"));
}

}  // namespace

// Accepts decimal, or hex after "0x" in either case, once trimmed; e.g. "0x1F" gives 31, and
// "4294967296" raises because it exceeds 0xFFFFFFFF.
quint32 wordSetting(const platform::Settings& settings, const QString& key) {
    const QString text = settings.value(kSection, key).trimmed();
    bool ok = false;
    qulonglong v = 0;
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        v = text.mid(2).toULongLong(&ok, 16);
    else
        v = text.toULongLong(&ok, 10);
    if (!ok || v > 0xFFFFFFFFull) badSetting(key);
    return static_cast<quint32>(v);
}

// Decimal only, from low to high inclusive.
int numberSetting(const platform::Settings& settings, const QString& key, int low, int high) {
    const QString text = settings.value(kSection, key).trimmed();
    bool ok = false;
    const int v = text.toInt(&ok, 10);
    if (!ok || v < low || v > high) badSetting(key);
    return v;
}

// The value is returned untrimmed; only an empty value raises, so whitespace alone passes.
QString textSetting(const platform::Settings& settings, const QString& key) {
    const QString text = settings.value(kSection, key);
    if (text.isEmpty()) badSetting(key);
    return text;
}

}  // namespace digest
