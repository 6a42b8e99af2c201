#include "support/tdsserver.h"
#include "support/examserver.h"
#include "support/childsignals.h"
#include "support/peerwait.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>

TdsServer::TdsServer(const QString& password, const QString& mode) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // This keeps Python from writing bytecode caches beside the test's peer script.
    env.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
    process_.setProcessEnvironment(env);
    support::peerEndsWithTest(process_);
    process_.setStandardErrorFile(dir_.filePath("server.log"));
    support::endsWithTest(process_);
    process_.start(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral("-u"), QStringLiteral(TESTS_SOURCE_DIR "/peers/tds_server.py"), QStringLiteral("--port"),
                    QStringLiteral("0"), QStringLiteral("--password"), password, QStringLiteral("--mode"), mode,
                    QStringLiteral("--record"), dir_.filePath("logins.jsonl")});
    if (!process_.waitForStarted(support::peerWaitMs())) {
        error_ = QStringLiteral("TDS stand-in did not start: ") + process_.errorString();
        return;
    }
    QByteArray out;
    port_ = readListeningPort(process_, &out);
    // A port of 0 means failure. The message says whether the process is still running and adds
    // its stdout and server.log.
    if (!port_) {
        QFile log(dir_.filePath("server.log"));
        (void)log.open(QIODevice::ReadOnly);
        error_ = QStringLiteral("TDS stand-in did not say \"listening on\" (%1): ")
                     .arg(process_.state() == QProcess::Running ? QString::fromUtf8(support::waitedFor("it"))
                                                                 : QStringLiteral("it ended")) +
                 QString::fromUtf8(out + log.readAll());
    }
}

bool TdsServer::holding() {
    // Output accumulates in said_, so once "holding" has been printed, every later call returns
    // true.
    said_ += process_.readAllStandardOutput();
    return said_.contains("holding");
}

void TdsServer::release() {
    process_.write("release\n");
    process_.waitForBytesWritten(support::peerWaitMs());
}

TdsServer::~TdsServer() { stopPeer(process_); }

QList<QJsonObject> TdsServer::logins() const {
    QList<QJsonObject> out;
    QFile f(dir_.filePath("logins.jsonl"));
    // A missing file, such as when no login was ever recorded, gives an empty list.
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (!line.trimmed().isEmpty()) out << QJsonDocument::fromJson(line).object();
    return out;
}
