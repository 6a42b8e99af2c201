#pragma once
// The program's settings: passwords, keys, shared constants, process-name lists, folders.
// Defaults ship with the program (config/defaults/*.ini, built in); the settings file
// outside the program folder (kept with mode 0600) overrides them.
#include "platform/inifile.h"

#include <QString>

namespace platform {

class Settings {
public:
    Settings();  // the shipped defaults

    // $EXAMWS_SETTINGS, else $XDG_CONFIG_HOME (or ~/.config)/examws/settings.ini.
    static QString defaultFile();
    // The defaults overlaid by `file` when it exists.
    static Settings load(const QString& file);

    // "" when neither the file nor the defaults have the key.
    QString value(const QString& section, const QString& key) const;
    void set(const QString& section, const QString& key, const QString& value);

    // "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>"
    static QString hashPassword(const QString& password, int iterations = 200000);
    // Compares the typed text exactly with the password whose hash is stored in the key.
    bool verifyPassword(const QString& section, const QString& key, const QString& typed) const;

private:
    ini::Sections defaults_;
    ini::Sections values_;
};

}  // namespace platform
