/*
 * Turns uids and devices into the texts that messages show. User names come from the password
 * database, the owner phrase names another user's entry, and a device's file system type comes
 * from this process's mount table.
 */
#include "platform/accounts.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <pwd.h>
#include <sys/sysmacros.h>

namespace platform {

QString userName(uid_t uid) {
    struct passwd pw {};
    QByteArray buf(4096, '\0');
    for (;;) {
        struct passwd* found = nullptr;
        const int rc = ::getpwuid_r(uid, &pw, buf.data(), std::size_t(buf.size()), &found);
        // The buffer doubles on ERANGE, 4096 to 8192 and on, until it reaches 1 << 24 bytes. Past
        // that, on any other failure, or when there is no entry, the uid itself is returned as
        // text.
        if (rc == ERANGE && buf.size() < (1 << 24)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        return rc == 0 && found ? QFile::decodeName(pw.pw_name) : QString::number(uid);
    }
}

QString otherOwnerText(uid_t uid) {
    const QString name = userName(uid);
    const QString id = QStringLiteral("（uid %1）").arg(uid);
    // A name equal to the uid's digits means no account was found, so only the uid part follows.
    return QStringLiteral("属于其他用户") + (name == QString::number(uid) ? id : u' ' + name + id);
}

QString fileSystemType(dev_t dev) {
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly)) return {};
    const QByteArray device = QByteArray::number(::major(dev)) + ':' + QByteArray::number(::minor(dev));
    // "id parent major:minor root mountpoint options [optional...] - type source options"
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        // The third field is major:minor. The type is the field right after the lone "-"
        // separator.
        if (f.size() < 3 || f[2] != device) continue;
        const qsizetype dash = f.indexOf("-");
        if (dash >= 0 && dash + 1 < f.size()) return QString::fromUtf8(f[dash + 1]);
    }
    return {};
}

bool showsMountModes(const QString& type) {
    static const QStringList types{QStringLiteral("vfat"),  QStringLiteral("msdos"), QStringLiteral("exfat"),
                                   QStringLiteral("ntfs"),  QStringLiteral("ntfs3"), QStringLiteral("fuseblk")};
    return types.contains(type);
}

}  // namespace platform
