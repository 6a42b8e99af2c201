#pragma once
// The launcher's context: the workstation context (program folder, settings, user
// interface, pending error), the state of the main window frmUpgrade, and the few
// services that tests replace (the end of the program, showing the address dialog).
#include "workstation/config.h"
#include "workstation/workstation.h"

#include <QString>
#include <QStringList>
#include <functional>

namespace upd {

// Thrown by Updater::end once the program-end path has run; every event handler's top
// catches it, so nothing after the end of the updater runs.
struct Ended {
    QString reason;
};

// The controls of frmUpgrade that operations read and write; the window shows them.
struct UpgradeState {
    QString Label2 = QStringLiteral("最新程序版本：2013_01_5682    ");
    QString Label9 = QStringLiteral("正在测试服务器......");
    bool Label7Visible = true;   // red mark
    bool Label8Visible = false;  // green mark
    float ProgressBar1 = 0;
    int ProgressBar2 = 0;
    QString Command1 = QStringLiteral("进入系统");
    QString Text1 = QStringLiteral("Text1"), Text2 = QStringLiteral("Text2"), Text3 = QStringLiteral("Text3");
    int checkStatus = 0;
    int CheckServerStatus = 1;
    QStringList List1{QStringLiteral("----------服务器列表--------------")};
    int List1Index = -1;
    QStringList laUrl;
    QString gcweb, item_id, strConnString;
    // What the start-up did not use, and why; the status line names it when the window shows.
    QStringList startNotes;
    // Why the last download failed ("" when it did not): the installation's refusal of
    // the missing package names it.
    QString downloadError;
};

class Updater {
public:
    explicit Updater(ws::Workstation& w);

    ws::Workstation& ws;
    UpgradeState form;

    QString programFolder() const { return ws.programFolder; }
    QString clientIni() const;
    // A path below the program folder, found in any letter case.
    QString path(const QString& rel) const;

    // The program-end path: records why, runs `exit` (the process ends there unless a
    // test replaced it) and throws Ended.
    [[noreturn]] void end(const QString& reason);
    std::function<void(const QString& reason)> exit;
    bool ended = false;
    QString endReason;

    // "Let pending window messages run": the window repaints from `form`.
    std::function<void()> doEvents = [] {};
    // Shows the address dialog modally (frmServerSet).
    std::function<void()> showServerSet;
    // Starts a program without waiting; false when it cannot be started.
    std::function<bool(const QString& program, const QStringList& args)> start;
    // Every program the launcher starts goes through here: it starts only when the trust
    // rule passes the client folder (the program's working folder), the file and every
    // folder on its way (platform::programProblem), and then by the path that was judged.
    // "" when it was started; else why not, naming the folder or the program.
    QString startTrusted(const QString& program, const QStringList& args);

    // Settings of the launcher.
    QString setting(const QString& key) const;

    // Why the single start's lock could not be had (InstanceLock::note()), "" when it was:
    // then the launcher acts in the client folder no more than in an untrusted one, and
    // the start-up starts the exam client without updating.
    QString lockProblem;

    // Why the client folder may not be acted in ("" when it may): the trust rule of the
    // settings file, for a folder, or else lockProblem. Then nothing is written in it or
    // through it (no client.ini, project.mdb, record or registration), nothing is copied,
    // downloaded, installed, recovered or removed there, and no desktop link is made for
    // it; the status line says why.
    QString folderProblem() const;
    // Why an entry of the client folder may not be read, run, copied, emptied or removed
    // ("" when it may, or is missing): as lstat sees it (never through a link) it must be
    // the user's own, and the trust rule must find no one else able to write it.
    QString entryProblem(const QString& path) const;
    // Why a file of the client folder may not be written ("" when it may, or is missing):
    // it must not be a link (a write would land wherever it points), and the trust rule
    // must pass it (the user's or root's, writable by no one else).
    QString writeTargetProblem(const QString& path) const;
};

// Why `folder` may not be acted in as a client folder ("" when it may).
QString clientFolderProblem(const QString& folder);

// Every change the client folder needs before a start can use it, each with its fix,
// so that one round of them is enough: the folder itself when it fails the trust rule,
// then each entry the start uses (Telquist.dll, start.exe, regcomponent, client.ini,
// project.mdb, tmp, DLL and noreg with their files) that fails. Empty when nothing is
// needed.
QStringList clientFolderFixes(const Updater& u);

// The status line over a client folder that may not be acted in: why, that nothing was
// written there, and every fix (clientFolderFixes); it also names the settings file when
// that was left unread.
QString refusedFolderText(const Updater& u, const QString& problem);

// The status line over a client folder that this user may only read (errno `error` of
// the write check): the owner named, the driver's words left to the log.
QString readOnlyFolderText(const Updater& u, int error);

// Writes keys of client.ini in one replacement, in a client folder that passes the rule
// only: the folder is opened and judged once, and the file is replaced through that
// descriptor, never through a link. "" when written; else why not (the full disk named),
// and the file is as it was.
[[nodiscard]] QString writeClientIni(const Updater& u, const QList<ws::IniKey>& keys);

// The launcher's log file, ws::stateFolder()/telquist.log.
QString logFile();

// The launcher's log line: on standard error and appended to logFile() (mode 0600 in a
// folder of mode 0700, never written through a link).
void log(const QString& text);

// Runs an event handler: the end of the updater and every other failure stop here (the
// latter written to stderr), so no exception ever crosses Qt's event loop.
void guard(Updater& u, const std::function<void()>& handler);

}  // namespace upd
