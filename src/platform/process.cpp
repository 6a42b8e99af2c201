#include "platform/process.h"

#include "platform/inputblock.h"
#include "platform/paths.h"
#include "platform/settings.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace platform {

namespace {

QStringList candidateNames(const QString& name) {
    QStringList names{name};
    if (QFileInfo(name).suffix().isEmpty()) names << name + QStringLiteral(".exe");
    return names;
}

void prepare(QProcess& p, const QString& program, const QStringList& args, const QString& workingFolder) {
    p.setProgram(program);
    p.setArguments(args);
    if (!workingFolder.isEmpty()) p.setWorkingDirectory(workingFolder);
    p.setStandardInputFile(QProcess::nullDevice());
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
}

// Waits up to timeoutMs (< 0: no limit) for the started child's end. On the window's
// thread the window keeps painting meanwhile and user input is dropped, as in every other
// wait; other threads just block.
bool waitForEnd(QProcess& p, int timeoutMs) {
    if (!onWindowThread()) return p.waitForFinished(timeoutMs);
    const QDeadlineTimer deadline = timeoutMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(timeoutMs);
    QEventLoop loop;
    QTimer limit;  // wakes the wait at the limit (a timer may fire a little early: set again)
    limit.setSingleShot(true);
    limit.setTimerType(Qt::PreciseTimer);
    while (p.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        if (timeoutMs >= 0 && !limit.isActive()) limit.start(int(std::max<qint64>(1, deadline.remainingTime())));
        processEventsDroppingInput(loop);
    }
    return p.state() == QProcess::NotRunning;
}

}  // namespace

QString findFileNoCase(const QString& folder, const QString& name) {
    if (folder.isEmpty() || name.isEmpty()) return {};
    for (const QString& n : candidateNames(name)) {
        if (QFileInfo(folder + '/' + n).isFile()) return QDir::cleanPath(folder + '/' + n);
    }
    const QStringList entries = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& n : candidateNames(name))
        for (const QString& e : entries)
            if (e.compare(n, Qt::CaseInsensitive) == 0) return QDir::cleanPath(folder + '/' + e);
    return {};
}

QString findProgram(const QString& name, const QStringList& folders, const QString& workingFolder) {
    QString n = name;
    n.replace('\\', '/');
    if (n.isEmpty()) return {};
    if (n.contains('/')) {
        const QString full = QDir::isAbsolutePath(n)
                                 ? n
                                 : QDir(workingFolder.isEmpty() ? QDir::currentPath() : workingFolder).filePath(n);
        const QFileInfo fi(full);
        const QString found = findFileNoCase(clientPath(QStringLiteral("/"), fi.absolutePath()), fi.fileName());
        return found;
    }
    for (const QString& folder : folders) {
        const QString found = findFileNoCase(folder, n);
        if (!found.isEmpty()) return found;
    }
    return QStandardPaths::findExecutable(n);
}

void tieChildToThisProcess(QProcess& p) {
    const pid_t parent = ::getpid();
    p.setChildProcessModifier([parent] {
        ::setsid();
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // the parent died before the line above
    });
}

ChildResult runAndWait(const QString& program, const QStringList& args, const QString& workingFolder,
                       int timeoutMs, const QProcessEnvironment* environment) {
    ChildResult r;
    if (!workingFolder.isEmpty() && !QFileInfo(workingFolder).isDir()) {
        r.error = QStringLiteral("working folder missing: ") + workingFolder;
        return r;
    }
    QProcess p;
    prepare(p, program, args, workingFolder);
    if (environment) p.setProcessEnvironment(*environment);
    // A session of its own: no controlling terminal, and one group to kill at the limit.
    tieChildToThisProcess(p);
    p.start();
    if (!p.waitForStarted(-1)) {
        r.error = p.errorString();
        return r;
    }
    if (!waitForEnd(p, timeoutMs) && p.state() != QProcess::NotRunning) {
        endChild(p);
        r.status = ChildResult::Status::TimedOut;
        return r;
    }
    r.exitCode = p.exitCode();
    r.status = p.exitStatus() == QProcess::NormalExit ? ChildResult::Status::Finished
                                                       : ChildResult::Status::Crashed;
    return r;
}

void endChild(QProcess& p) {
    if (p.state() == QProcess::NotRunning) return;
    const qint64 pid = p.processId();
    if (pid > 1) ::kill(-static_cast<pid_t>(pid), SIGKILL);
    p.kill();
    p.waitForFinished(-1);
}

QString programProblem(const QString& program, QString* realPath) {
    realPath->clear();
    if (const QString why = Settings::trustProblem(program, realPath); !why.isEmpty()) {
        realPath->clear();
        return QStringLiteral("程序【%1】不可信：%2").arg(program, why);
    }
    if (realPath->isEmpty()) return QStringLiteral("程序【%1】不存在或无法访问").arg(program);
    return {};
}

bool startDetached(const QString& program, const QStringList& args, const QString& workingFolder, qint64* pid) {
    QProcess p;
    prepare(p, program, args, workingFolder);
    return p.startDetached(pid);
}

}  // namespace platform
