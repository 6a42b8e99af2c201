#pragma once
// Starts the stand-in examination server (tests/peers/exam_server.py) as a child
// process on a free loopback port, reads what it recorded, and stops it by its pid.
#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <utility>

namespace ws { class Workstation; }

struct RecordedRequest {
    int seq = 0;
    QString method, path, query;
    QList<std::pair<QByteArray, QByteArray>> headers;
    qint64 bodySize = 0;
    QByteArray body;        // empty when the body was too large to record
    bool bodyRecorded = false;
    QJsonObject upload;     // file_name, size, md5, stored, size_ok, hash_ok, error

    // The value of the (last) header of that name, any letter case; null when missing.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const { return !header(name).isNull(); }
    // A query value, percent-decoded.
    QString param(const QString& key) const;
};

class ExamServer {
public:
    struct Options {
        QJsonObject script;   // see exam_server.py
        QString filesDir;     // served to GET and HEAD with byte ranges
        QString tlsCert, tlsKey;
    };
    ExamServer();
    explicit ExamServer(const Options& options);
    explicit ExamServer(const QJsonObject& script);
    ~ExamServer();
    ExamServer(const ExamServer&) = delete;
    ExamServer& operator=(const ExamServer&) = delete;

    bool isRunning() const { return port_ != 0; }
    QString error() const { return error_; }
    quint16 port() const { return port_; }
    QString baseUrl() const;    // "http://127.0.0.1:PORT", no closing "/"
    qint64 pid() const;

    // Replaces the script; the server takes it on its next request.
    void setScript(const QJsonObject& script);
    // Lets the answers scripted with "hold": name go out (those held now and later ones).
    void release(const QString& name);
    // Every request recorded so far, in order.
    QList<RecordedRequest> requests() const;
    QString storeDir() const { return dir_.filePath("store"); }

private:
    void start(const Options& options);

    QTemporaryDir dir_;
    QProcess process_;
    quint16 port_ = 0;
    bool tls_ = false;
    QString error_;
};

// A loopback port that nobody listens on (for refused connections).
quint16 closedPort();

// Waits (up to support::peerWaitMs()) for a started peer's first line "listening on HOST:PORT" and returns
// the port; 0 when the peer ended or said something else (its words go into `said`).
quint16 readListeningPort(QProcess& peer, QByteArray* said = nullptr);
// Ends a peer the test started, by its own pid: SIGTERM, then SIGKILL when it does not end.
void stopPeer(QProcess& peer);

// A reply of the script: status, body and (optionally) headers.
QJsonObject httpReply(int status, const QString& body, const QJsonObject& headers = {});

// The script with two pages that fail: /hang never answers, /drop closes without a reply.
QJsonObject withFailingPages(QJsonObject script);

// An address that fails before any reply: "refused" on a loopback port that nobody
// listens on, "dns" on a host name that never resolves; path follows the host.
QString unreachableUrl(const QString& kind, const QString& path = QStringLiteral("/x"));

// Short HTTP time-outs for a workstation that talks to the stand-in server.
void quickHttp(ws::Workstation& w, const QString& stallSeconds = QStringLiteral("2"));
// HTTP limits far beyond any exchange with the stand-in server, also on a loaded machine
// (support::peerWaitSeconds(), at least 60 s to connect and 120 s without a byte): for
// tests whose subject is not a limit.
void patientHttp(ws::Workstation& w);
