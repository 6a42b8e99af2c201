#include "support/tdsserver.h"
#include "support/examserver.h"
#include "support/childsignals.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>

TdsServer::TdsServer(const QString& password, const QString& mode) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
    process_.setProcessEnvironment(env);
    process_.setStandardErrorFile(dir_.filePath("server.log"));
    support::endsWithTest(process_);
    process_.start(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral("-u"), QStringLiteral(TESTS_SOURCE_DIR "/peers/tds_server.py"), QStringLiteral("--port"),
                    QStringLiteral("0"), QStringLiteral("--password"), password, QStringLiteral("--mode"), mode,
                    QStringLiteral("--record"), dir_.filePath("logins.jsonl")});
    if (!process_.waitForStarted(10000)) {
        error_ = process_.errorString();
        return;
    }
    QByteArray out;
    port_ = readListeningPort(process_, &out);
    if (!port_) error_ = QStringLiteral("TDS stand-in did not start: ") + QString::fromUtf8(out);
}

bool TdsServer::holding() {
    said_ += process_.readAllStandardOutput();
    return said_.contains("holding");
}

void TdsServer::release() {
    process_.write("release\n");
    process_.waitForBytesWritten(10000);
}

TdsServer::~TdsServer() { stopPeer(process_); }

QList<QJsonObject> TdsServer::logins() const {
    QList<QJsonObject> out;
    QFile f(dir_.filePath("logins.jsonl"));
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (!line.trimmed().isEmpty()) out << QJsonDocument::fromJson(line).object();
    return out;
}
