/*
 * Runs a Python exam server as a child process and lets tests script its replies and read back
 * what it received, all through files in a private temporary folder. script.json holds the
 * replies, requests.jsonl the record, release-<name> files act as markers, and server.log takes
 * its stderr. start launches the server on port 0, reads the chosen port from its first stdout
 * line, and stores an error text instead of throwing when a step fails. Free helpers build reply
 * objects, unreachable URLs and timeout settings for a Workstation.
 */
#include "support/examserver.h"
#include "support/childsignals.h"
#include "support/peerwait.h"

#include "workstation/workstation.h"

#include <QTcpServer>

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QUrlQuery>
#include <signal.h>

namespace {
const char kPython[] = "/usr/bin/python3";
}

// The last matching header wins. A present header always gives a non-null array, empty if it has
// no value. An absent header gives a null array, so tests can tell absent from empty.
QByteArray RecordedRequest::header(const QByteArray& name) const {
    QByteArray found;
    for (const auto& [n, v] : headers)
        if (n.compare(name, Qt::CaseInsensitive) == 0) found = v.isNull() ? QByteArray("") : v;
    return found;
}

QString RecordedRequest::param(const QString& key) const {
    const QUrlQuery q(query);
    // A missing key gives an empty string.
    return q.queryItemValue(key, QUrl::FullyDecoded);
}

ExamServer::ExamServer() { start({}); }
ExamServer::ExamServer(const Options& options) { start(options); }
ExamServer::ExamServer(const QJsonObject& script) {
    Options o;
    o.script = script;
    start(o);
}

void ExamServer::start(const Options& options) {
    // On failure, error_ is set and the port stays unset.
    if (!dir_.isValid()) {
        error_ = QStringLiteral("no temporary folder");
        return;
    }
    // The script is written before launch, so the file exists when the server reads it.
    setScript(options.script);
    // "-u" makes Python write stdout unbuffered, so the "listening on" line arrives at once. Port
    // 0 lets the system choose a free port.
    QStringList args{QStringLiteral("-u"), QStringLiteral(TESTS_SOURCE_DIR "/peers/exam_server.py"),
                     QStringLiteral("--port"), QStringLiteral("0"),
                     QStringLiteral("--script"), dir_.filePath("script.json"),
                     QStringLiteral("--record"), dir_.filePath("requests.jsonl"),
                     QStringLiteral("--store"), storeDir()};
    if (!options.filesDir.isEmpty()) args << QStringLiteral("--files") << options.filesDir;
    if (!options.tlsCert.isEmpty()) {
        args << QStringLiteral("--tls-cert") << options.tlsCert << QStringLiteral("--tls-key") << options.tlsKey;
        tls_ = true;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // This keeps Python from writing bytecode caches into the source tree.
    env.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
    process_.setProcessEnvironment(env);
    support::peerEndsWithTest(process_);
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    // a pipe that nobody reads would stop the server once it fills
    process_.setStandardErrorFile(dir_.filePath("server.log"));
    support::endsWithTest(process_);
    process_.start(QString::fromLatin1(kPython), args);
    if (!process_.waitForStarted(support::peerWaitMs())) {
        error_ = QStringLiteral("exam server did not start: ") + process_.errorString();
        return;
    }
    // the server prints its address once it listens
    QByteArray out;
    const quint16 port = readListeningPort(process_, &out);
    if (port == 0) {
        // The error text combines the stdout read so far with the stderr log.
        QFile log(dir_.filePath("server.log"));
        log.open(QIODevice::ReadOnly);
        error_ = QStringLiteral("exam server did not say \"listening on\" (%1): ")
                     .arg(process_.state() == QProcess::Running ? QString::fromUtf8(support::waitedFor("it"))
                                                                 : QStringLiteral("it ended")) +
                 QString::fromUtf8(out + log.readAll());
        return;
    }
    port_ = port;
}

quint16 readListeningPort(QProcess& peer, QByteArray* said) {
    QByteArray out;
    QDeadlineTimer deadline(support::peerWaitMs());
    while (!out.contains('\n') && !deadline.hasExpired()) {
        if (!peer.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) {
            if (peer.state() != QProcess::Running) break;
            continue;
        }
        out += peer.readAllStandardOutput();
    }
    if (said) *said = out;
    const qsizetype colon = out.lastIndexOf(':');
    const quint16 port = colon > 0 ? quint16(out.mid(colon + 1).trimmed().toUInt()) : 0;
    return out.startsWith("listening on") ? port : 0;
}

void stopPeer(QProcess& peer) {
    if (peer.state() == QProcess::NotRunning) return;
    const qint64 id = peer.processId();
    // SIGTERM lets the peer exit on its own. It is killed only if it is still running after 5 s.
    if (id > 0) ::kill(pid_t(id), SIGTERM);
    if (!peer.waitForFinished(5000)) {
        peer.kill();
        peer.waitForFinished(support::peerWaitMs());
    }
}

ExamServer::~ExamServer() { stopPeer(process_); }

qint64 ExamServer::pid() const { return process_.processId(); }

QString ExamServer::baseUrl() const {
    return QStringLiteral("%1://127.0.0.1:%2").arg(tls_ ? QStringLiteral("https") : QStringLiteral("http")).arg(port_);
}

void ExamServer::setScript(const QJsonObject& script) {
    // QSaveFile writes to a temporary file and renames it on commit, so the server never reads a
    // half-written script, even when this is called while it runs.
    QSaveFile f(dir_.filePath("script.json"));
    if (f.open(QIODevice::WriteOnly)) {
        f.write(QJsonDocument(script).toJson(QJsonDocument::Compact));
        f.commit();
    }
}

void ExamServer::release(const QString& name) {
    // This creates an empty release-<name> file in the folder shared with the server; the file has
    // no content.
    QFile f(dir_.filePath("release-" + name));
    f.open(QIODevice::WriteOnly);
}

QList<RecordedRequest> ExamServer::requests() const {
    QList<RecordedRequest> list;
    QFile f(dir_.filePath("requests.jsonl"));
    // The whole record is parsed again on each call. If nothing has been recorded yet, the list is
    // empty.
    if (!f.open(QIODevice::ReadOnly)) return list;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.trimmed().isEmpty()) continue;
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        RecordedRequest r;
        r.seq = o.value("seq").toInt();
        r.method = o.value("method").toString();
        r.path = o.value("path").toString();
        r.query = o.value("query").toString();
        for (const QJsonValue& h : o.value("headers").toArray()) {
            const QJsonArray pair = h.toArray();
            r.headers.append({pair.at(0).toString().toUtf8(), pair.at(1).toString().toUtf8()});
        }
        // JSON numbers arrive as doubles.
        r.bodySize = qint64(o.value("body_size").toDouble());
        // bodyRecorded is true only when body_base64 is a string, so an empty recorded body
        // differs from an unrecorded one.
        r.bodyRecorded = o.value("body_base64").isString();
        r.body = QByteArray::fromBase64(o.value("body_base64").toString().toLatin1());
        r.upload = o.value("upload").toObject();
        list.append(r);
    }
    return list;
}

QJsonObject httpReply(int status, const QString& body, const QJsonObject& headers) {
    QJsonObject r{{"status", status}, {"body", body}};
    // A "headers" entry is added only when there are headers.
    if (!headers.isEmpty()) r.insert("headers", headers);
    return r;
}

quint16 closedPort() {
    QTcpServer s;
    // The port is bound and released at once, so connecting to it is expected to be refused unless
    // something takes it meanwhile.
    s.listen(QHostAddress::LocalHost, 0);
    const quint16 port = s.serverPort();
    s.close();
    return port;
}

QJsonObject withFailingPages(QJsonObject script) {
    // Existing "/hang" or "/drop" entries are replaced.
    script.insert("/hang", QJsonObject{{"no_answer", true}});
    script.insert("/drop", QJsonObject{{"drop", true}});
    return script;
}

QString unreachableUrl(const QString& kind, const QString& path) {
    if (kind == QLatin1String("refused")) return QString("http://127.0.0.1:%1").arg(closedPort()) + path;
    // Any kind other than "refused" gives a host under the reserved .invalid name, which does not
    // resolve.
    return "http://no-such-host.invalid" + path;
}

void patientHttp(ws::Workstation& w) {
    // Each timeout is at least 60 s or 120 s, raised to the peer wait when that is longer.
    w.settings.set("http", "connect_timeout", QString::number(qMax(60, support::peerWaitSeconds())));
    w.settings.set("http", "stall_timeout", QString::number(qMax(120, support::peerWaitSeconds())));
}

void quickHttp(ws::Workstation& w, const QString& stallSeconds) {
    // Connecting times out after 3 s; the stall limit comes from the caller.
    w.settings.set("http", "connect_timeout", "3");
    w.settings.set("http", "stall_timeout", stallSeconds);
}
