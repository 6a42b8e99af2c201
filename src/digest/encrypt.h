#pragma once
// Score integrity codes and a small cipher, all driven by one seed that two shared
// 15-bit generators step. The codes are checked by the examination server, so the
// generator constants are settings that every party shares.
#include "platform/settings.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <array>

namespace digest {

class CEncrypt {
public:
    // Reads the generator constants and the default key; raises when one is missing or
    // out of range.
    explicit CEncrypt(const platform::Settings& settings);

    // Decimal digits, as many as the folded prompt has (1 to 7), from generator B.
    QString GetResponseCodeLcPnt(const QString& strPrompt, const QString& strKey);
    // Two bytes per character, high byte first; an empty key means the default key.
    QByteArray EncryptStr(const QString& strSource, const QString& strKey);
    QString DecryptToStr(const QByteArray& bytArr, const QString& strKey);
    // The same as GetResponseCodeLcPnt with generator A.
    QString GetResponseCode(const QString& strPrompt, const QString& strKey);
    // The decimal digits of the text, padded with leading zeros to at least 8.
    QString StrToNum(const QString& strValue);
    std::array<qint16, 2> PointEncrypt(const QString& strPassword, qint16 lngPoint);
    // The score, or -999 when the two numbers do not agree.
    qint16 PointDecrypt(const QString& strPassword, qint16 intPoint1, qint16 intPoint2);

private:
    struct Generator {
        qint32 multiplier;
        qint32 addend;
    };

    qint16 NextValueA() { return nextValue(a_); }
    qint16 NextValueB() { return nextValue(b_); }
    qint16 nextValue(const Generator& g);
    void SetSeed(qint16 seed) { seed_ = seed; }

    QString responseCode(const QString& prompt, const QString& key, const Generator& g);
    const QString& keyOrDefault(const QString& key) const { return key.isEmpty() ? defaultKey_ : key; }

    Generator a_{}, b_{};
    QString defaultKey_;
    qint32 seed_ = 0;
};

}  // namespace digest
