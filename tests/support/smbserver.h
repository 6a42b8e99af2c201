#pragma once
// A private Samba server on loopback for tests of the share road: smbd in the foreground
// on a free port, one share "share" writable by one user, everything (configuration,
// password database, state) in a temporary folder. Stopped by its own pid.
#include "support/ftpservers.h"

#include <QTemporaryDir>

class SmbServer : public FtpServerProcess {
public:
    static bool available();
    bool start(const QString& password);
    QString user() const { return QStringLiteral("nobody"); }
    QString shareDir() const { return dir_.path() + QStringLiteral("/share"); }
    // "//127.0.0.1/share" style addresses are without the port: the tests use smb://.
    QString url(const QString& rest = {}) const;
    QString error() const { return error_; }

private:
    QTemporaryDir dir_;
    QString error_;
};
