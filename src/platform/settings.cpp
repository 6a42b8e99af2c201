#include "platform/settings.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QStandardPaths>

namespace platform {

Settings::Settings() {
    const QDir dir(QStringLiteral(":/defaults"));
    for (const QString& name : dir.entryList({QStringLiteral("*.ini")}, QDir::Files, QDir::Name)) {
        const ini::Sections part = ini::readAll(dir.filePath(name));
        for (auto s = part.begin(); s != part.end(); ++s)
            for (auto k = s->begin(); k != s->end(); ++k) defaults_[s.key()][k.key()] = k.value();
    }
}

QString Settings::defaultFile() {
    const QString env = qEnvironmentVariable("EXAMWS_SETTINGS");
    if (!env.isEmpty()) return env;
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/examws/settings.ini");
}

Settings Settings::load(const QString& file) {
    Settings s;
    s.values_ = ini::readAll(file);
    return s;
}

QString Settings::value(const QString& section, const QString& key) const {
    const QString sec = section.toLower(), k = key.toLower();
    if (values_.contains(sec) && values_[sec].contains(k)) return values_[sec][k];
    if (defaults_.contains(sec) && defaults_[sec].contains(k)) return defaults_[sec][k];
    return {};
}

void Settings::set(const QString& section, const QString& key, const QString& value) {
    values_[section.toLower()][key.toLower()] = value;
}

QString Settings::hashPassword(const QString& password, int iterations) {
    QByteArray salt(16, 0);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(salt.data()), 4);
    const QByteArray hash = QPasswordDigestor::deriveKeyPbkdf2(
        QCryptographicHash::Sha256, password.toUtf8(), salt, iterations, 32);
    return QStringLiteral("pbkdf2-sha256$%1$%2$%3")
        .arg(iterations).arg(QString::fromLatin1(salt.toHex()), QString::fromLatin1(hash.toHex()));
}

bool Settings::verifyPassword(const QString& section, const QString& key, const QString& typed) const {
    const QStringList parts = value(section, key).split('$');
    if (parts.size() != 4 || parts[0] != QLatin1String("pbkdf2-sha256")) return false;
    bool ok = false;
    const int iterations = parts[1].toInt(&ok);
    if (!ok || iterations <= 0) return false;
    const QByteArray salt = QByteArray::fromHex(parts[2].toLatin1());
    const QByteArray want = QByteArray::fromHex(parts[3].toLatin1());
    const QByteArray got = QPasswordDigestor::deriveKeyPbkdf2(
        QCryptographicHash::Sha256, typed.toUtf8(), salt, iterations, want.size());
    if (want.isEmpty() || got.size() != want.size()) return false;
    unsigned char diff = 0;  // same time whatever the first differing byte
    for (int i = 0; i < want.size(); ++i) diff |= static_cast<unsigned char>(got[i] ^ want[i]);
    return diff == 0;
}

}  // namespace platform
