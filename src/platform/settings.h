#pragma once
// The program's settings: passwords, keys, shared constants, process-name lists, folders.
// Defaults ship with the program (config/defaults/*.ini, built in); the settings file
// outside the program folder (kept with mode 0600) overrides them. It holds the login
// password's hash, the update key and the component registry's path, so a file that
// someone else could have written is not used at all: the defaults apply and problem()
// says why.
#include "platform/inifile.h"

#include <QString>

namespace platform {

class Settings {
public:
    Settings();  // the shipped defaults

    // $EXAMWS_SETTINGS, else $XDG_CONFIG_HOME (or ~/.config)/examws/settings.ini.
    static QString defaultFile();
    // The defaults overlaid by `file` when it exists and can be trusted.
    static Settings load(const QString& file);

    // Why the settings file was not used, naming it; "" when it was used or is missing.
    QString problem() const { return problem_; }

    // Why a file that configures the programs cannot be trusted: it belongs to another
    // user than the one running the program (root aside), someone else can write it, or
    // someone else can replace it in its folder. "" when it can be trusted or is missing.
    static QString trustProblem(const QString& file);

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
    QString problem_;
};

}  // namespace platform
