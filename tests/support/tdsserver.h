#pragma once
// The stand-in SQL Server (tests/peers/tds_server.py) on a free loopback port, started by
// the test and stopped by its pid.
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

class TdsServer {
public:
    // mode: "normal", "silent" (never answers), "close" (drops the connection at LOGIN7) or
    // "hold" (answers nothing until release(), then as normal).
    explicit TdsServer(const QString& password, const QString& mode = QStringLiteral("normal"));
    ~TdsServer();
    TdsServer(const TdsServer&) = delete;
    TdsServer& operator=(const TdsServer&) = delete;

    bool isRunning() const { return port_ != 0; }
    QString error() const { return error_; }
    quint16 port() const { return port_; }
    // The server's address in the form the settings hold: "127.0.0.1,PORT".
    QString address() const { return QStringLiteral("127.0.0.1,%1").arg(port_); }
    // Whether a "hold" server holds a login now (read from its output as the event loop runs).
    bool holding();
    // A "hold" server answers from now on, the logins it holds first.
    void release();
    // Every login recorded: user, database, password_ok, tds_version.
    QList<QJsonObject> logins() const;

private:
    QTemporaryDir dir_;
    QProcess process_;
    quint16 port_ = 0;
    QString error_;
    QByteArray said_;
};
