#include "support/judgecomponent.h"

#include "support/files.h"

#include <QFile>
#include <QtTest>

StandInComponent::StandInComponent(ClientFolder& client, const QString& library) : client_(client) {
    registry_ = client.root() + "/components.ini";
    scriptFile_ = client.root() + "/judge-script.txt";
    callsFile_ = client.root() + "/judge-calls.txt";
    writeSettingsFile(registry_, ("Tarrowin.judge=" + library + "\n").toUtf8());
    writeFile(scriptFile_, "");
    QFile::remove(callsFile_);
    auto& settings = client.ws().settings;
    settings.set("components", "registry", registry_);
    QFile::remove(client.path("judgehost"));
    if (!QFile::copy(kJudgeHost, client.path("judgehost")) ||
        !QFile::setPermissions(client.path("judgehost"), QFile::permissions(kJudgeHost)))
        qFatal("cannot install the judgement helper");
    qputenv("EXAMWS_JUDGE_SCRIPT", scriptFile_.toUtf8());
    qputenv("EXAMWS_JUDGE_CALLS", callsFile_.toUtf8());
}

StandInComponent::~StandInComponent() {
    qunsetenv("EXAMWS_JUDGE_SCRIPT");
    qunsetenv("EXAMWS_JUDGE_CALLS");
}

void StandInComponent::script(const QStringList& lines) { writeFile(scriptFile_, (lines.join('\n') + '\n').toUtf8()); }

QStringList StandInComponent::calls() const { return readLines(callsFile_); }

QStringList StandInComponent::callsOf(const QString& name) const {
    QStringList out;
    for (const QString& c : calls())
        if (c == name || c.startsWith(name + '|')) out << c;
    return out;
}
