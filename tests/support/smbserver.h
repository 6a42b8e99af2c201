#pragma once
// A private Samba server on loopback for tests of the share road: smbd in the foreground
// on a free port, one share "share" writable by the user running the tests, everything
// (configuration, password database, state, user list) in a temporary folder. smbd and
// smbpasswd run under the uid and nss wrappers, which let them believe they are root and
// read users from files of ours, so the server is the same for an ordinary user and for
// root. Stopped by its own pid.
#include "support/ftpservers.h"

#include <QTemporaryDir>

class SmbServer : public FtpServerProcess {
public:
    ~SmbServer() override { stop(); }  // before its folder goes
    static bool available();
    bool start(const QString& password);
    // The user running the tests, under the name the share knows them by.
    QString user() const;
    QString shareDir() const { return dir_.path() + QStringLiteral("/share"); }
    // "//127.0.0.1/share" style addresses are without the port: the tests use smb://.
    QString url(const QString& rest = {}) const;

private:
    // The server's sockets live below this folder, and a socket's path has room for 107
    // bytes only: under TMPDIR when that is short enough, else in the run's own folder.
    static QString folderTemplate();
    QTemporaryDir dir_{folderTemplate()};
};
