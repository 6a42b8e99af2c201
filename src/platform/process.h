#pragma once
// Child processes: an argument list and never a shell, a working folder given to the
// child (the process's own current folder is never changed), no window or terminal,
// standard input closed (reads see end of file) and output discarded.
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

class QProcess;

namespace platform {

struct ChildResult {
    enum class Status { Finished, FailedToStart, TimedOut, Crashed };
    Status status = Status::FailedToStart;
    int exitCode = -1;
    QString error;  // why it could not be started, for messages
};

// Starts program (a path) in workingFolder ("" = the process's current folder) and waits
// for its end. timeoutMs < 0 waits without a limit; at the limit the child and everything
// it started are killed and TimedOut is returned. The child runs in a process group of its
// own and is killed when the calling thread ends (the tool died). `environment` replaces
// the inherited one when given (a secret for the child goes there, never on its command line).
ChildResult runAndWait(const QString& program, const QStringList& args, const QString& workingFolder,
                       int timeoutMs, const QProcessEnvironment* environment = nullptr);

// The child that p starts runs in a session (and process group) of its own and is killed
// when this process ends, so nothing it does goes on after the tool has died.
void tieChildToThisProcess(QProcess& p);

// Kills a child started with tieChildToThisProcess and everything it started (its process
// group), and waits for its end. Nothing when it is not running.
void endChild(QProcess& p);

// Starts program without waiting for it; the child outlives us.
bool startDetached(const QString& program, const QStringList& args, const QString& workingFolder = {},
                   qint64* pid = nullptr);

// Why a program may not be started ("" when it may): the file, every folder on its way up
// to the root and every link met are judged by the trust rule (Settings::trustProblem), so
// nothing another account could have put or changed there runs as the user. A missing
// program is refused as well. realPath gets the path that was judged, every link resolved:
// the one to start.
QString programProblem(const QString& program, QString* realPath);

// Finds an executable file. A name with a folder part is taken as it is when absolute,
// else below workingFolder. A bare name is looked for in each of `folders` in turn
// without regard to letter case ("rar" also finds "RAR.EXE": ".exe" is tried when the
// name has no extension), then along PATH. "" when nothing is found.
QString findProgram(const QString& name, const QStringList& folders, const QString& workingFolder = {});

// The file a name refers to in folder, any letter case, ".exe" added when the name has
// no extension; "" when there is none.
QString findFileNoCase(const QString& folder, const QString& name);

}  // namespace platform
