#include "support/ftpservers.h"

#include "support/childsignals.h"
#include "support/examserver.h"
#include "support/files.h"
#include "support/peerwait.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

namespace {
// Debian's interpreter: it has python3-pyftpdlib.
const QString kPython = QStringLiteral("/usr/bin/python3");
}  // namespace

quint16 freeLoopbackPort() {
    // The probe closes when the function returns, so the port is free again but not reserved; 0
    // when no port can be had.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
    return probe.serverPort();
}

bool waitForLoopbackPort(quint16 port, int ms) { return waitForLoopbackPort(port, ms, nullptr); }

bool waitForLoopbackPort(quint16 port, int ms, QProcess* peer) {
    if (ms < 0) ms = support::peerWaitMs();
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        // Each try waits at most 500 ms and the deadline is checked only between tries, so the
        // whole wait can run somewhat past ms.
        if (s.waitForConnected(500)) {
            s.abort();
            return true;
        }
        // a peer that has ended will not listen any more
        if (peer && (peer->state() == QProcess::NotRunning || peer->waitForFinished(50))) return false;
        // Without a peer the pause between tries is a plain sleep; with one, the 50 ms
        // waitForFinished above is the pause.
        if (!peer) QThread::msleep(50);
    }
    return false;
}

void FtpServerProcess::stop() { stopPeer(process_); }

QString FtpServerProcess::output() {
    // readAll drains the process buffer, so the text is kept in output_ and each call returns
    // everything since the start.
    output_ += process_.readAll();
    return QString::fromUtf8(output_);
}

bool FtpServerProcess::startProcess(const QString& program, const QStringList& args, std::function<void()> first) {
    // Merged so that output() and the error messages also show what the server wrote to stderr.
    process_.setProcessChannelMode(QProcess::MergedChannels);
    support::endsWithTest(process_, std::move(first));
    support::peerEndsWithTest(process_);
    process_.start(program, args);
    if (process_.waitForStarted(support::peerWaitMs())) return true;
    error_ = QStringLiteral("%1 did not start: %2").arg(program, process_.errorString());
    return false;
}

bool FtpServerProcess::listening(const QString& what) {
    // The server must still run after the port answers: a port that accepts while the server has
    // ended is held by some other process.
    if (waitForLoopbackPort(port_, -1, &process_) && running()) return true;
    error_ = QStringLiteral("%1 did not listen on 127.0.0.1:%2 (%3): %4")
                 .arg(what)
                 .arg(port_)
                 .arg(running() ? QString::fromUtf8(support::waitedFor(QStringLiteral("it"))) : QStringLiteral("it ended"),
                      output());
    return false;
}

bool PyFtpServer::startOnFreePort(const std::function<QStringList(const QString& port)>& args) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freeLoopbackPort();
        // A program that cannot start will not start on another port either, so this gives up at
        // once.
        if (!startProcess(kPython, args(QString::number(port_)))) return false;
        if (listening(QStringLiteral("pyftpdlib"))) return true;
        stop();  // the port was taken meanwhile: another one
    }
    return false;
}

bool PyFtpServer::start(const QString& root, const QString& user, const QString& password) {
    return startOnFreePort([&](const QString& port) {
        return QStringList{"-m", "pyftpdlib", "-i", "127.0.0.1", "-p", port, "-w", "-d", root, "-u", user, "-P", password};
    });
}

bool PyFtpServer::start(const QString& root, const QString& user, const QString& password,
                        const QString& permissions) {
    // pyftpdlib's command line knows only full write access: the server is set up here
    static const QString code = QStringLiteral(
        "import logging, sys\n"
        "from pyftpdlib.authorizers import DummyAuthorizer\n"
        "from pyftpdlib.handlers import FTPHandler\n"
        "from pyftpdlib.servers import FTPServer\n"
        "port, root, user, password, perm = sys.argv[1:6]\n"
        "logging.basicConfig(level=logging.INFO)\n"
        "auth = DummyAuthorizer()\n"
        "auth.add_user(user, password, root, perm=perm)\n"
        "FTPHandler.authorizer = auth\n"
        "FTPServer(('127.0.0.1', int(port)), FTPHandler).serve_forever()\n");
    // With python -c, sys.argv[0] is "-c", so the five values after the code become sys.argv[1:6]
    // in the order the script unpacks them.
    return startOnFreePort(
        [&](const QString& port) { return QStringList{"-c", code, port, root, user, password, permissions}; });
}

bool VsftpdServer::available() { return QFile::exists(QStringLiteral("/usr/sbin/vsftpd")); }

bool VsftpdServer::start() {
    if (!dir_.isValid()) return false;
    if (geteuid() != 0) {
        error_ = QStringLiteral("vsftpd's anonymous mode needs root here");
        return false;
    }
    const QString base = dir_.path();
    const QString empty = base + "/empty", upload = uploadDir();
    QDir().mkpath(empty);
    QDir().mkpath(upload);
    // The server refuses a root that its anonymous user could write to.
    ::chmod(base.toLocal8Bit().constData(), 0755);
    ::chmod(root().toLocal8Bit().constData(), 0755);
    ::chmod(empty.toLocal8Bit().constData(), 0755);
    // The upload folder is owned by root and open to everyone, so the anonymous user can write
    // there while the folders above stay 0755.
    if (::chown(upload.toLocal8Bit().constData(), 0, 0) != 0) return false;
    ::chmod(upload.toLocal8Bit().constData(), 0777);
    QFile banner(base + "/banner");
    if (!banner.open(QIODevice::WriteOnly)) return false;
    banner.write("Examination file store\nAnonymous uploads go to /upload\n");
    banner.close();

    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freeLoopbackPort();
        QFile conf(base + "/vsftpd.conf");
        if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
        // background=NO keeps vsftpd in the foreground as the child that QProcess started, so
        // stop() ends the server itself.
        conf.write(QStringLiteral("listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=%1\n"
                                  "background=NO\nanonymous_enable=YES\nlocal_enable=NO\nwrite_enable=YES\n"
                                  "anon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
                                  "anon_other_write_enable=YES\nanon_umask=022\nno_anon_password=YES\n"
                                  "anon_root=%2\nsecure_chroot_dir=%3\nbanner_file=%4\n"
                                  "port_enable=YES\nconnect_from_port_20=NO\npasv_enable=YES\n"
                                  "seccomp_sandbox=NO\nxferlog_enable=NO\n")
                       .arg(port_)
                       .arg(root(), empty, base + "/banner")
                       .toUtf8());
        conf.close();
        if (!startProcess(QStringLiteral("/usr/sbin/vsftpd"), {conf.fileName()})) return false;
        if (listening(QStringLiteral("vsftpd"))) return true;
        // A server that did not listen is ended before the next try takes a new port.
        stop();
    }
    return false;
}

bool ScriptedFtpPeer::start(const QJsonObject& script) {
    if (!dir_.isValid()) return false;
    QFile f(dir_.filePath("script.json"));
    if (!f.open(QIODevice::WriteOnly)) return false;
    f.write(QJsonDocument(script).toJson());
    f.close();
    const QString portFile = dir_.filePath("port");
    if (!startProcess(kPython, {QStringLiteral(TESTS_SOURCE_DIR "/peers/ftp_peer.py"), "--script", f.fileName(),
                                "--port-file", portFile, "--log", dir_.filePath("log"), "--events",
                                dir_.filePath("events")}))
        return false;
    QDeadlineTimer deadline(support::peerWaitMs());
    // Polls until the peer has written a nonzero port, it ends, or the wait runs out.
    while (!deadline.hasExpired() && running()) {
        QFile pf(portFile);
        if (pf.open(QIODevice::ReadOnly)) {
            // A file opened before the peer finished writing can read as empty; toUInt then gives
            // 0 and the loop polls again.
            port_ = quint16(pf.readAll().trimmed().toUInt());
            if (port_) return true;
        }
        // The 20 ms wait is the poll interval and also stops polling once the peer has ended.
        if (process_.waitForFinished(20)) break;
    }
    error_ = QStringLiteral("the scripted FTP peer wrote no port (%1): %2")
                 .arg(running() ? QString::fromUtf8(support::waitedFor(QStringLiteral("it"))) : QStringLiteral("it ended"),
                      output());
    return false;
}

// Both read the peer's own record files, so each call gives everything recorded up to now.
QStringList ScriptedFtpPeer::commands() const { return readLines(dir_.filePath("log")); }

QStringList ScriptedFtpPeer::events() const { return readLines(dir_.filePath("events")); }
