#include "platform/settings.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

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

namespace {

bool ownedByUs(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

QString modeText(const struct stat& st) { return QString::number(st.st_mode & 07777, 8).rightJustified(4, u'0'); }

}  // namespace

QString Settings::trustProblem(const QString& file) {
    struct stat st {};
    if (::stat(QFile::encodeName(file).constData(), &st) != 0) return {};
    if (!S_ISREG(st.st_mode)) return QStringLiteral("它不是普通文件");
    if (!ownedByUs(st)) return QStringLiteral("它属于另一个用户（uid %1）").arg(st.st_uid);
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return QStringLiteral("其他用户可以写入它（权限 %1）").arg(modeText(st));
    // Whoever can write the folder can put another file in its place; a sticky folder
    // (such as /tmp) lets nobody replace a file of ours.
    const QString folder = QFileInfo(QFileInfo(file).canonicalFilePath()).absolutePath();
    struct stat dir {};
    if (::stat(QFile::encodeName(folder).constData(), &dir) != 0) return QStringLiteral("无法检查它所在的文件夹 %1").arg(folder);
    if (!ownedByUs(dir)) return QStringLiteral("它所在的文件夹 %1 属于另一个用户（uid %2）").arg(folder).arg(dir.st_uid);
    if ((dir.st_mode & (S_IWGRP | S_IWOTH)) && !(dir.st_mode & S_ISVTX))
        return QStringLiteral("其他用户可以写入它所在的文件夹 %1（权限 %2）").arg(folder, modeText(dir));
    return {};
}

Settings Settings::load(const QString& file) {
    Settings s;
    const QString why = trustProblem(file);
    if (!why.isEmpty()) {
        s.problem_ = QStringLiteral("设置文件 %1 未被使用：%2。设置文件必须属于运行程序的用户，且只有该用户可以写入"
                                    "（例如 chmod 600）。")
                         .arg(file, why);
        std::fprintf(stderr, "%s\n", s.problem_.toLocal8Bit().constData());
        return s;
    }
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
