#pragma once
// FTP servers on loopback for tests: each is started by the test on a free port and
// stopped by its own pid when the object ends.
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

// A port that was free on 127.0.0.1 a moment ago.
quint16 freeLoopbackPort();
// True once something accepts connections on 127.0.0.1:port (gives up after `ms`, by
// default support::peerWaitMs(); with `peer`, also as soon as that process has ended).
bool waitForLoopbackPort(quint16 port, int ms = -1);
bool waitForLoopbackPort(quint16 port, int ms, QProcess* peer);

class FtpServerProcess {
public:
    FtpServerProcess() = default;
    FtpServerProcess(const FtpServerProcess&) = delete;
    FtpServerProcess& operator=(const FtpServerProcess&) = delete;
    virtual ~FtpServerProcess() { stop(); }

    quint16 port() const { return port_; }
    qint64 pid() const { return process_.processId(); }
    bool running() const { return process_.state() == QProcess::Running; }
    // SIGTERM to our own child, SIGKILL when it does not end.
    void stop();
    // What the server wrote to stdout and stderr so far.
    QString output();
    // Why the last start failed: what was waited for, and what the server said.
    QString error() const { return error_; }

protected:
    // Started tied to the test (support::endsWithTest); `first` runs in the child before its program.
    bool startProcess(const QString& program, const QStringList& args, std::function<void()> first = {});
    // Waits until the server started listens on port_; on a failure, error() says why.
    bool listening(const QString& what);

    QProcess process_;
    quint16 port_ = 0;
    QByteArray output_;
    QString error_;
};

// pyftpdlib serving `root` for one user with write access (passive and active mode,
// REST on RETR and STOR, MKD, CWD, LIST).
class PyFtpServer : public FtpServerProcess {
public:
    bool start(const QString& root, const QString& user, const QString& password);
    // The same with the user's rights in pyftpdlib's letters ("elradfmwMT" is full write
    // access; leave out "m" for a server that refuses MKD).
    bool start(const QString& root, const QString& user, const QString& password, const QString& permissions);

private:
    // Runs python with the arguments for a port until it listens there (another free port
    // when one was taken meanwhile).
    bool startOnFreePort(const std::function<QStringList(const QString& port)>& args);
};

// vsftpd, anonymous, with a root of its own and the folder "upload" writable; its
// greeting is a multi-line reply.
class VsftpdServer : public FtpServerProcess {
public:
    static bool available();
    bool start();
    QString root() const { return dir_.path() + QStringLiteral("/root"); }
    QString uploadDir() const { return root() + QStringLiteral("/upload"); }

private:
    QTemporaryDir dir_;
};

// tests/peers/ftp_peer.py with a script (see that file for the script's keys).
class ScriptedFtpPeer : public FtpServerProcess {
public:
    bool start(const QJsonObject& script);
    // The command lines received so far, in order.
    QStringList commands() const;
    // How each flood of the script ended so far ("flood cut off", "flood sent").
    QStringList events() const;

private:
    QTemporaryDir dir_;
};
