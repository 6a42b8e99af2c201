#pragma once
// The digest library's constants, read from the settings. A missing or malformed value
// raises an error naming the setting: a wrong constant would only show up as codes that
// the server rejects.
#include "platform/settings.h"

#include <QString>
#include <QtGlobal>

namespace digest {

inline const QString kSection = QStringLiteral("digest");

// A 32-bit word written in hexadecimal with "0x" or in decimal.
quint32 wordSetting(const platform::Settings& settings, const QString& key);
// A whole number from low to high.
int numberSetting(const platform::Settings& settings, const QString& key, int low, int high);
// A text that must not be empty.
QString textSetting(const platform::Settings& settings, const QString& key);

}  // namespace digest
