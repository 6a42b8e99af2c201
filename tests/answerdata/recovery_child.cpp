// A tool run that tst_recovery kills on purpose: one backup or restore on a client folder
// made by the test (QUILLET_TEST_CRASH_AT names the point), or a child program run the
// way the tool runs its archiver.
//
//   recovery_child backup ROOT FOLDER      backup of the candidate into FOLDER
//   recovery_child restore ROOT ARCHIVE    restore of ARCHIVE
//   recovery_child run PROGRAM             runs PROGRAM and waits for it
#include "answerdata/backup.h"
#include "answerdata/restore.h"
#include "platform/process.h"
#include "support/candidate.h"
#include "support/scriptedui.h"
#include "workstation/workstation.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 3 && args[1] == "run") return platform::runAndWait(args[2], {}, {}, -1).exitCode;
    if (args.size() != 4) return 2;
    ScriptedUi ui;
    ui.answer(platform::MsgResult::Yes);
    platform::Settings settings;
    settings.set("paths", "answer_root", args[2] + "/answers");
    settings.set("processes", "browsers", "no-such-browser-recovery-test");
    ws::Workstation ws(args[2] + "/program", settings, ui);
    if (args[1] == "backup") {
        ws.state.txtStuNo = kCandidateNo;
        ws::backupStuDataTest2(ws, args[3]);
    } else if (args[1] == "restore") {
        ws::restoreStuDataTest2(ws, args[3]);
    } else {
        return 2;
    }
    // not killed: the messages tell the test why
    fprintf(stderr, "%s\n", qPrintable(ui.messages().join(" | ")));
    return 0;
}
