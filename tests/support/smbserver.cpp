#include "support/smbserver.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <unistd.h>

bool SmbServer::available() {
    return QFile::exists(QStringLiteral("/usr/sbin/smbd")) && QFile::exists(QStringLiteral("/usr/bin/smbpasswd"));
}

QString SmbServer::url(const QString& rest) const {
    return QStringLiteral("smb://127.0.0.1:%1/share").arg(port_) + rest;
}

bool SmbServer::start(const QString& password) {
    if (!dir_.isValid()) return false;
    const QString t = dir_.path();
    // the share's user must reach the share through this folder
    QFile::setPermissions(t, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
    for (const char* d : {"private", "lock", "state", "cache", "pid", "ncalrpc", "log", "share"})
        QDir(t).mkpath(QLatin1String(d));
    QFile::setPermissions(shareDir(), QFileDevice::Permissions(0x7777));
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = freeLoopbackPort();
        const QString conf = t + QStringLiteral("/smb.conf");
        QFile f(conf);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
        f.write(QStringLiteral(
                    "[global]\n"
                    "server role = standalone server\n"
                    "interfaces = lo\n"
                    "bind interfaces only = yes\n"
                    "smb ports = %2\n"
                    "disable netbios = yes\n"
                    "server min protocol = SMB2_10\n"
                    "passdb backend = tdbsam:%1/private/passdb.tdb\n"
                    "private dir = %1/private\n"
                    "lock directory = %1/lock\n"
                    "state directory = %1/state\n"
                    "cache directory = %1/cache\n"
                    "pid directory = %1/pid\n"
                    "ncalrpc dir = %1/ncalrpc\n"
                    "log file = %1/log/log.%%m\n"
                    "load printers = no\n"
                    "printcap name = /dev/null\n"
                    "disable spoolss = yes\n"
                    "rpc start on demand helpers = no\n"
                    "[share]\n"
                    "path = %1/share\n"
                    "read only = no\n"
                    "valid users = nobody\n")
                    .arg(t)
                    .arg(port_)
                    .toUtf8());
        f.close();
        if (attempt == 0) {
            QProcess pw;
            pw.start(QStringLiteral("/usr/bin/smbpasswd"), {"-c", conf, "-a", "-s", user()});
            if (!pw.waitForStarted(10000)) {
                error_ = QStringLiteral("smbpasswd did not start");
                return false;
            }
            pw.write((password + "\n" + password + "\n").toUtf8());
            pw.closeWriteChannel();
            if (!pw.waitForFinished(30000) || pw.exitCode() != 0) {
                error_ = QStringLiteral("smbpasswd: ") + QString::fromUtf8(pw.readAll());
                return false;
            }
        }
        // a session of its own: smbd signals its whole process group when it ends
        process_.setChildProcessModifier([] { ::setsid(); });
        if (!startProcess(QStringLiteral("/usr/sbin/smbd"),
                          {"--foreground", "--no-process-group", "--debug-stdout", "-d", "1", "-s", conf}))
            return false;
        if (waitForLoopbackPort(port_, 30000) && running()) return true;
        error_ = output();
        stop();
    }
    return false;
}
