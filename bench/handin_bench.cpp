// One delivery of a large hand-in file over one road (ftp, http or share) against the
// reference client doing the same transfer (curl, or smbclient put for the share).
//   handin_bench ROAD SIZE_MB
// Prints the delivery's seconds and peak memory, the reference's, and their ratio.
#include "handin/delivery.h"
#include "handinfixture.h"
#include "support/examserver.h"
#include "support/ftpservers.h"
#include "support/smbserver.h"
#include "workstation/httpupload.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <cstdio>

namespace {

// The account the FTP server is started with; the server-info reply hands it to the delivery, and
// the curl reference logs in with it too.
const QString kUser = "bench";
const QString kPassword = "bench-pw";

// Peak resident memory of this process in KiB, from the VmHWM line of /proc/self/status; for
// "VmHWM:   812340 kB" the text after the six-character key is trimmed and its first field,
// 812340, is returned. Gives 0 when the file cannot be read or has no such line.
long peakKiB() {
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

void makeFile(const QString& path, qint64 mib) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(path));
    // One 1 MiB block refilled with random words (1048576 / 4 = 262144 of them) for every MiB, so
    // the file does not compress and each road moves its full size.
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 i = 0; i < mib; ++i) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        f.write(block);
    }
}

// Wall seconds and peak KiB of a reference command, through /usr/bin/time.
std::pair<double, long> reference(const QString& program, const QStringList& args) {
    // GNU time writes "%e %M", wall seconds and maximum resident KiB, into the file t; the last
    // line is the one read, and missing fields read as 0.
    QTemporaryDir d;
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start("/usr/bin/time", QStringList{"-f", "%e %M", "-o", d.filePath("t"), program} + args);
    p.waitForFinished(-1);
    if (p.exitCode() != 0) qWarning() << program << "exit" << p.exitCode();
    const QList<QByteArray> t = readFile(d.filePath("t")).trimmed().split('\n').last().split(' ');
    return {t.value(0).toDouble(), t.value(1).toLong()};
}

// The reply the exam server gives to the delivery's server-info request: room, class and the
// destination with its user and password.
QJsonObject infoReply(const QString& url) {
    return httpReply(200, QString("<root><error></error><testroomno>R01</testroomno><testclsno>C02</testclsno>"
                                  "<serverUrl>%1</serverUrl><serverUser>%2</serverUser><serverPwd>%3</serverPwd></root>")
                              .arg(url, kUser, kPassword));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: handin_bench ftp|http|share SIZE_MB\n");
        return 2;
    }
    const QString road = QString::fromLatin1(argv[1]);
    const qint64 mib = QString::fromLatin1(argv[2]).toLongLong();

    ExamServer server;
    HandInClient h(ClientFolder::Test2, server.baseUrl());
    h.unpackCopy();
    const QString file = h.c.path("databak/" + kHandInName);
    QDir().mkpath(h.c.path("databak"));
    makeFile(file, mib);

    // All three servers are built but only the chosen road's is started; any road other than ftp
    // or http is taken as the share.
    QTemporaryDir ftpRoot;
    PyFtpServer ftp;
    SmbServer smb;
    QString url;
    if (road == "ftp") {
        if (!ftp.start(ftpRoot.path(), kUser, kPassword)) qFatal("pyftpdlib did not start");
        url = QString("ftp://127.0.0.1:%1").arg(ftp.port());
    } else if (road == "http") {
        url = server.baseUrl();
    } else {
        if (!smb.start(kPassword)) qFatal("smbd did not start: %s", qPrintable(smb.error()));
        url = smb.url();
    }
    QJsonObject info = infoReply(url);
    // The share is entered with the SMB server's own user name, not kUser, so its reply is built
    // again.
    if (road == "share") {
        QJsonObject i = httpReply(200, QString("<root><error></error><testroomno>R01</testroomno><testclsno>C02</testclsno>"
                                               "<serverUrl>%1</serverUrl><serverUser>%2</serverUser><serverPwd>%3</serverPwd></root>")
                                           .arg(url, smb.user(), kPassword));
        info = i;
    }
    server.setScript(QJsonObject{{"/InteractData/XmlGetLocalServerInfo.aspx", info}});

    // VmHWM only rises, so this is the peak reached by the setup; it is printed beside the
    // delivery's peak to tell the two apart.
    const long before = peakKiB();
    QElapsedTimer t;
    t.start();
    // Returns an error text, empty when the delivery succeeded.
    const QString e = ws::copyFileFromNet(h.c.ws(), file);
    const double ours = t.nsecsElapsed() / 1e9;
    const long ourPeak = peakKiB();
    if (!e.isEmpty()) qFatal("delivery failed: %s", qPrintable(e));

    std::pair<double, long> ref;
    if (road == "ftp") {
        // --ftp-create-dirs makes the ref/ folder, so the reference does not land on the
        // delivery's file.
        ref = reference("curl", {"-s", "-T", file, "--ftp-create-dirs",
                                 QString("ftp://%1:%2@127.0.0.1:%3/ref/").arg(kUser, kPassword).arg(ftp.port())});
    } else if (road == "http") {
        // The same upload by hand: the file's size and hash, room R01 and class C02 from the info
        // reply, and the project id.
        const QString q = QString("%1/recfile.ashx?size=%2&hash=%3&room=R01&cls=C02&proid=%4")
                              .arg(server.baseUrl()).arg(QFileInfo(file).size()).arg(ws::GetFileHash(file)).arg(kProId);
        ref = reference("curl", {"-s", "-F", "file=@" + file + ";type=application/zip", q});
    } else {
        // smbclient -A reads the user and password from this file, kept readable by the owner
        // only.
        QTemporaryDir d;
        const QString auth = d.filePath("auth");
        writeFile(auth, QString("username = %1\npassword = %2\n").arg(smb.user(), kPassword).toUtf8());
        QFile::setPermissions(auth, QFile::ReadOwner | QFile::WriteOwner);
        ref = reference("smbclient", {"-p", QString::number(smb.port()), "//127.0.0.1/share", "-A", auth, "-c",
                                      "put " + file + " ref.dat"});
    }
    // The ratio is delivery seconds over reference seconds, 8.4 s against 4.2 s giving 2.00; a
    // reference time of 0 prints 0 instead of dividing.
    std::printf("%-6s %lld MiB  delivery %7.2f s  peak %7.1f MiB (%.1f before)   reference %7.2f s  peak %7.1f MiB   ratio %.2f\n",
                qPrintable(road), mib, ours, ourPeak / 1024.0, before / 1024.0, ref.first, ref.second / 1024.0,
                ref.first > 0 ? ours / ref.first : 0.0);
    return 0;
}
