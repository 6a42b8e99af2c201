#pragma once
// The stand-in scoring component of tests/peers/judge_component, registered for a client
// folder through a real registry file and reached through the real judgement helper.
#include "support/clientfolder.h"

#include <QString>
#include <QStringList>

inline const QString kJudgeStandIn = QStringLiteral(PROJECT_BINARY_DIR "/tests/peers/libjudge_standin.so");
inline const QString kJudgeStandInPartial = QStringLiteral(PROJECT_BINARY_DIR "/tests/peers/libjudge_standin_partial.so");
inline const QString kJudgeHost = QStringLiteral(PROJECT_BINARY_DIR "/bin/judgehost");

class StandInComponent {
public:
    // Registers library as Tarrowin.judge in a registry file in the client's root, puts the
    // helper program into the program folder, and points the stand-in's script and call
    // record (environment, inherited by the helper) at files of the client's root.
    explicit StandInComponent(ClientFolder& client, const QString& library = kJudgeStandIn);
    ~StandInComponent();

    // Script lines "<qst_no>|<action>|<points>|<text>", "create-fail|<n>".
    void script(const QStringList& lines);
    // Every call recorded so far, one "name|arg|..." text each.
    QStringList calls() const;
    // The recorded calls whose name is `name`.
    QStringList callsOf(const QString& name) const;
    QString registryFile() const { return registry_; }

private:
    ClientFolder& client_;
    QString registry_, scriptFile_, callsFile_;
};
