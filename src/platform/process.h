#pragma once
// Child processes: an argument list and never a shell, a working folder given to the
// child (the process's own current folder is never changed), no window or terminal,
// standard input closed (reads see end of file) and output discarded.
//
// Every program is opened once and judged by the trust rule (Settings::trustProblem: the
// file, every folder on its way and every link met), and the file that was opened is the
// one started, by its descriptor: nothing renamed between the judgement and the start can
// change what runs. A script's interpreter (its #! line) is judged the same way, at every
// level the system follows. A program missing at the judgement is refused, never started
// by its path later.
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

class QProcess;

namespace platform {

struct ChildResult {
    enum class Status { Finished, FailedToStart, TimedOut, Crashed };
    Status status = Status::FailedToStart;
    int exitCode = -1;
    QString error;         // why it could not be started, for messages
    bool refused = false;  // FailedToStart: the trust rule refused it, or it was missing
    bool missing = false;  // FailedToStart: the program (or its interpreter) was not there
    int startErrno = 0;    // FailedToStart: the system's error of the start itself
};

// Starts program (a path) in workingFolder ("" = the process's current folder) and waits
// for its end. timeoutMs < 0 waits without a limit; at the limit the child and everything
// it started are killed and TimedOut is returned. The child runs in a process group of its
// own and is killed when the calling thread ends (the tool died). `environment` replaces
// the inherited one when given (a secret for the child goes there, never on its command line).
// A program that the trust rule refuses, or that is missing, is FailedToStart with the
// reason in `error`.
ChildResult runAndWait(const QString& program, const QStringList& args, const QString& workingFolder,
                       int timeoutMs, const QProcessEnvironment* environment = nullptr);

// For a child that talks through pipes: starts p (its channels, read channel and
// environment as the caller set them; its program, arguments, working folder and
// child-process modifier are set here) on program, judged and started by descriptor as
// above, in a session of its own and killed when the calling thread ends (as
// tieChildToThisProcess). "" when it runs; else why not, naming the program: the trust
// rule's refusal, "不存在" for a missing program, or why the start failed (nothing runs
// then). startTimeoutMs < 0 waits for the start without a limit.
[[nodiscard]] QString startJudged(QProcess& p, const QString& program, const QStringList& args,
                                  const QString& workingFolder, int startTimeoutMs = -1);

// The child that p starts runs in a session (and process group) of its own and is killed
// when this process ends, so nothing it does goes on after the tool has died.
void tieChildToThisProcess(QProcess& p);

// Kills a child started with tieChildToThisProcess and everything it started (its process
// group), and waits for its end. Nothing when it is not running.
void endChild(QProcess& p);

// Starts program without waiting for it; the child outlives us. False when the trust
// rule refuses it, it is missing, or it cannot be started (nothing runs then).
[[nodiscard]] bool startDetached(const QString& program, const QStringList& args, const QString& workingFolder = {},
                                 qint64* pid = nullptr);
// The same, with why it did not start ("" when it did).
[[nodiscard]] QString startDetachedJudged(const QString& program, const QStringList& args,
                                          const QString& workingFolder = {}, qint64* pid = nullptr);

// Why a program may not be started ("" when it may): the file, every folder on its way up
// to the root and every link met are judged by the trust rule (Settings::trustProblem), so
// nothing another account could have put or changed there runs as the user; for a script,
// its interpreter the same way, at every level. A missing program is refused as well, and
// said as missing ("不存在"). realPath gets the path that was judged, every link resolved.
// runAndWait, startJudged and startDetached judge again themselves and start the file
// they judged: this is for messages given before a start. missing (when given) tells
// whether it was refused for not being there.
QString programProblem(const QString& program, QString* realPath, bool* missing = nullptr);

// Finds an executable file. A name with a folder part is taken as it is when absolute,
// else below workingFolder. A bare name is looked for in each of `folders` in turn
// without regard to letter case ("rar" also finds "RAR.EXE": ".exe" is tried when the
// name has no extension), then along PATH (absolute entries only). "" when nothing is
// found. What is found is still to be judged when it is started.
QString findProgram(const QString& name, const QStringList& folders, const QString& workingFolder = {});

// The file a name refers to in folder, any letter case, ".exe" added when the name has
// no extension; "" when there is none.
QString findFileNoCase(const QString& folder, const QString& name);

}  // namespace platform
