#pragma once
// The stand-in scoring component of tests/peers/judge_component, registered for a client
// folder through a real registry file and reached through the real judgement helper.
#include "support/clientfolder.h"

#include <QString>
#include <QStringList>

// The scoring loads no library from a folder that others can write, and a build tree made
// under umask 002 is such a folder: the tests use copies of the stand-in libraries in a
// temporary folder of the user's that only they can write (the built file when it cannot
// be copied).
QString trustedCopy(const QString& builtLibrary);

inline const QString kJudgeStandIn = trustedCopy(QStringLiteral(PROJECT_BINARY_DIR "/tests/peers/libjudge_standin.so"));
inline const QString kJudgeStandInPartial =
    trustedCopy(QStringLiteral(PROJECT_BINARY_DIR "/tests/peers/libjudge_standin_partial.so"));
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
