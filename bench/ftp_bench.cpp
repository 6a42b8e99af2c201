// One FTP transfer with the program's client, for bench/ftp_bench.sh.
// ftp_bench up|down HOST PORT USER PASSWORD LOCAL REMOTE [active]
#include "ftp/ftpconnection.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList a = app.arguments();
    if (a.size() < 8) {
        std::fprintf(stderr, "usage: ftp_bench up|down HOST PORT USER PASSWORD LOCAL REMOTE [active]\n");
        return 2;
    }
    ftp::CFtpConnection c(platform::Settings::load(platform::Settings::defaultFile()));
    c.setFtpServer(a[2]);
    c.setFtpPort(quint16(a[3].toUInt()));
    c.setUserName(a[4]);
    c.setPassword(a[5]);
    c.setTimeout(30);
    c.setPassiveMode(!(a.size() > 8 && a[8] == "active"));
    try {
        if (!c.Connect()) throw std::runtime_error("login failed");
        const bool ok = a[1] == "up" ? c.UploadFile(a[6], a[7], 1, 0) : c.DownloadFile(a[7], a[6], 1, 0);
        if (!ok) throw std::runtime_error("transfer failed");
        (void)c.CloseConnection();  // the transfer is measured, not the goodbye
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: #%d %s\n", e.what(), c.FtpGetLastError(), qPrintable(c.GetFtpErrorDescription()));
        return 1;
    }
    return 0;
}
