#include "platform/process.h"

#include "platform/inputblock.h"
#include "platform/paths.h"
#include "platform/settings.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace platform {

namespace {

// Levels of #! lines that the system follows from a program to the binary that runs it.
constexpr int kMaxInterpreters = 5;
// What the system reads of a program to find its #! line.
constexpr qsizetype kHeadSize = 256;

QStringList candidateNames(const QString& name) {
    QStringList names{name};
    if (QFileInfo(name).suffix().isEmpty()) names << name + QStringLiteral(".exe");
    return names;
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

QString errnoText(int e) { return QString::fromLocal8Bit(std::strerror(e)); }

// Opens, without following a link, the file that the trust rule judged at `real` (found
// as `judged`): -1 with errno when it cannot be opened or is no longer that file. An
// unreadable program is opened for its descriptor alone (readable false).
int openAsJudged(const QString& real, const struct stat& judged, bool* readable) {
    const QByteArray path = QFile::encodeName(real);
    int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    *readable = fd >= 0;
    if (fd < 0 && (errno == EACCES || errno == EPERM)) fd = ::open(path.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != judged.st_dev || st.st_ino != judged.st_ino) {
        ::close(fd);
        errno = ESTALE;
        return -1;
    }
    return fd;
}

// The #! line of the open program, read as the system reads it: the interpreter and its
// one optional argument (the rest of the line, trimmed). False when the program is no script.
bool shebangOf(int fd, QString* interpreter, QByteArray* option) {
    char head[kHeadSize];
    ssize_t n;
    do n = ::pread(fd, head, sizeof head, 0);
    while (n < 0 && errno == EINTR);
    if (n < 2 || head[0] != '#' || head[1] != '!') return false;
    qsizetype end = n;
    for (qsizetype k = 2; k < n; ++k)
        if (head[k] == '\n') {
            end = k;
            break;
        }
    const auto blank = [&](qsizetype k) { return head[k] == ' ' || head[k] == '\t'; };
    qsizetype from = 2;
    while (from < end && blank(from)) ++from;
    qsizetype to = from;
    while (to < end && !blank(to) && head[to] != '\0') ++to;
    if (to == from) return false;
    *interpreter = QFile::decodeName(QByteArray(head + from, to - from));
    qsizetype o = to;
    while (o < end && blank(o)) ++o;
    qsizetype oe = end;
    while (oe > o && blank(oe - 1)) --oe;
    *option = QByteArray(head + o, oe - o);
    return true;
}

// A program opened once and judged: what starts is `fd`.
struct Judged {
    int fd = -1;
    QString real;         // the path judged, every link resolved
    // A script: its first interpreter, opened and judged, is what starts, with the #! line's
    // argument and the script's judged path, as the system would start it. The script is
    // read by that path: every folder on its way and the script itself passed the rule, so
    // only the user or root can change what it names, and the script sees its own path.
    int interpreterFd = -1;
    bool interpreterIsScript = false;  // read by the system through /dev/fd/N
    QByteArray shebang, option;        // the interpreter as its #! line names it; its argument
    QString problem;      // "" when it may start
    bool missing = false;

    Judged() = default;
    Judged(const Judged&) = delete;
    Judged& operator=(const Judged&) = delete;
    ~Judged() {
        closeFd(fd);
        closeFd(interpreterFd);
    }
};

// Why what the trust rule found nothing at: missing, or out of reach.
QString absentText(const QString& path, bool* missing) {
    struct stat st {};
    const int e = ::stat(QFile::encodeName(path).constData(), &st) == 0 ? ENOENT : errno;
    *missing = e == ENOENT || e == ENOTDIR;
    return *missing ? QStringLiteral("不存在") : QStringLiteral("无法访问（%1）").arg(errnoText(e));
}

// Opens and judges program, and for a script each interpreter on the way; a relative
// interpreter is found from workingFolder, as the child will look for it there.
void judge(const QString& program, const QString& workingFolder, Judged* j) {
    const QString base = workingFolder.isEmpty() ? QDir::currentPath() : workingFolder;
    const QString name = QStringLiteral("程序【%1】").arg(program);
    QString path = program;
    QString by;  // the program whose #! line names `path`, past the first level
    for (int level = 0;; ++level) {
        const QString what = level == 0 ? name
                             : by.isEmpty()
                                 ? QStringLiteral("%1的解释程序【%2】").arg(name, path)
                                 : QStringLiteral("%1的解释程序【%2】（解释程序【%3】的 #! 行所指）").arg(name, path, by);
        const QString fix = level == 0 ? QString()
                                       : QStringLiteral("。或把它第一行 #! 所指的解释程序换成只有当前用户（或 root）"
                                                        "可以写入的文件夹中的程序");
        QString real;
        struct stat st {};
        if (const QString why = Settings::trustProblem(path, &real, &st); !why.isEmpty()) {
            j->problem = QStringLiteral("%1不可信：%2%3").arg(what, why, fix);
            return;
        }
        if (real.isEmpty()) {
            j->problem = what + absentText(path, &j->missing);
            return;
        }
        bool readable = false;
        int fd = openAsJudged(real, st, &readable);
        if (fd < 0) {
            const int e = errno;
            j->problem = e == ENOENT ? what + QStringLiteral("不存在") : QStringLiteral("%1无法打开（%2）").arg(what, errnoText(e));
            j->missing = e == ENOENT;
            return;
        }
        // a program that cannot be read cannot be read by an interpreter either: a binary
        QString interpreter;
        QByteArray option;
        const bool script = readable && shebangOf(fd, &interpreter, &option);
        if (level == 0) {
            j->fd = fd;
            j->real = real;
            if (script) {
                j->shebang = QFile::encodeName(interpreter);
                j->option = option;
            }
        } else {
            if (level == 1) {
                j->interpreterFd = fd;
                j->interpreterIsScript = script;
            } else {
                ::close(fd);
            }
            by = path;
        }
        if (!script) return;
        if (level == kMaxInterpreters) {
            j->problem = QStringLiteral("%1的解释程序嵌套超过 %2 层").arg(name).arg(kMaxInterpreters);
            return;
        }
        path = QDir::isAbsolutePath(interpreter) ? interpreter : QDir(base).absoluteFilePath(interpreter);
    }
}

// Everything the child needs to start the judged program, made before it is forked: the
// child allocates nothing.
struct Launch {
    int program = -1;  // the judged program
    int folder = -1;   // the working folder, -1 to stay
    std::vector<QByteArray> strings;
    std::vector<char*> argv, envp;
    bool ownEnvironment = false;
    int report = -1;  // the write end of the pipe that gets errno when the start fails
    // A script whose judged path this user can read and execute starts through its judged
    // interpreter with that path, so it sees its own path as $0. One it can reach only by
    // its descriptor (a folder on its way not searchable by the user himself) starts from
    // that descriptor: the system hands it to the interpreter as /dev/fd/N.
    int interpreter = -1;
    bool interpreterIsScript = false;  // read by the system through /dev/fd/N: stays open
    const char* script = nullptr;      // the script's judged path
    std::vector<char*> interpreterArgv;

    Launch() = default;
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;
    ~Launch() {
        closeFd(folder);
        closeFd(report);
    }
};

// "" when made; else why not.
QString prepareLaunch(Launch* l, const Judged& j, const QString& program, const QStringList& args,
                      const QString& workingFolder, const QProcessEnvironment* environment) {
    if (!workingFolder.isEmpty()) {
        l->folder = ::open(QFile::encodeName(workingFolder).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (l->folder < 0) return QStringLiteral("working folder missing: ") + workingFolder;
    }
    l->program = j.fd;
    const bool script = j.interpreterFd >= 0;
    l->interpreter = j.interpreterFd;
    l->interpreterIsScript = j.interpreterIsScript;
    QStringList env;
    if (environment) env = environment->toStringList();
    l->ownEnvironment = environment != nullptr;
    // every string in place before any pointer to it is taken: the program, its arguments,
    // the environment, then the interpreter's own head
    l->strings.reserve(std::size_t(1 + args.size() + env.size() + 3));
    l->strings.push_back(QFile::encodeName(program));
    for (const QString& a : args) l->strings.push_back(a.toLocal8Bit());
    for (const QString& v : env) l->strings.push_back(v.toLocal8Bit());
    const std::size_t argc = std::size_t(1 + args.size());
    const std::size_t head = l->strings.size();
    if (script) {
        l->strings.push_back(j.shebang);
        if (!j.option.isEmpty()) l->strings.push_back(j.option);
        l->strings.push_back(QFile::encodeName(j.real));
    }
    for (std::size_t k = 0; k < argc; ++k) l->argv.push_back(l->strings[k].data());
    l->argv.push_back(nullptr);
    for (std::size_t k = argc; k < head; ++k) l->envp.push_back(l->strings[k].data());
    l->envp.push_back(nullptr);
    if (script) {
        for (std::size_t k = head; k < l->strings.size(); ++k) l->interpreterArgv.push_back(l->strings[k].data());
        for (std::size_t k = 1; k < argc; ++k) l->interpreterArgv.push_back(l->strings[k].data());
        l->interpreterArgv.push_back(nullptr);
        l->script = l->strings.back().constData();
    }
    return {};
}

// In the child: goes to the working folder and becomes the judged program. On failure the
// errno goes to the parent and the child ends.
[[noreturn]] void becomeProgram(const Launch& l) {
    int e = 0;
    if (l.folder >= 0 && ::fchdir(l.folder) != 0) e = errno;
    int fd = l.program;
    char* const* argv = l.argv.data();
    bool keepOpen = l.script != nullptr;  // a script from its descriptor is read as /dev/fd/N
    if (!e && l.script && ::faccessat(AT_FDCWD, l.script, R_OK | X_OK, AT_EACCESS) == 0) {
        fd = l.interpreter;
        argv = l.interpreterArgv.data();
        keepOpen = l.interpreterIsScript;
    }
    if (!e && keepOpen && ::fcntl(fd, F_SETFD, 0) != 0) e = errno;
    if (!e) {
        char empty[] = "";
        ::syscall(SYS_execveat, fd, empty, argv, l.ownEnvironment ? l.envp.data() : environ, AT_EMPTY_PATH);
        e = errno;
    }
    if (::write(l.report, &e, sizeof e) < 0) {
        // nothing more to tell: the child's end of 127 says it
    }
    ::_exit(127);
}

// The errno that a failed start sent, 0 when the program was started. Waits until every
// copy of the pipe's write end is gone (the child's goes at its exec).
int readReport(int fd) {
    int e = 0;
    ssize_t n;
    do n = ::read(fd, &e, sizeof e);
    while (n < 0 && errno == EINTR);
    return n == ssize_t(sizeof e) ? (e ? e : EIO) : 0;
}

bool makeReportPipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

void prepareQuiet(QProcess& p) {
    p.setStandardInputFile(QProcess::nullDevice());
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
}

// Starts p on the judged program; fills r's start fields. True when it runs.
bool startOnDescriptor(QProcess& p, const QString& program, const QStringList& args, const QString& workingFolder,
                       const QProcessEnvironment* environment, int startTimeoutMs, ChildResult* r) {
    Judged j;
    judge(program, workingFolder, &j);
    if (!j.problem.isEmpty()) {
        r->status = ChildResult::Status::FailedToStart;
        r->error = j.problem;
        r->refused = true;
        r->missing = j.missing;
        return false;
    }
    Launch l;
    if (QString why = prepareLaunch(&l, j, program, args, workingFolder, environment); !why.isEmpty()) {
        r->error = why;
        return false;
    }
    int report[2];
    if (!makeReportPipe(report)) {
        r->startErrno = errno;
        r->error = errnoText(errno);
        return false;
    }
    l.report = report[1];
    // The program is set for QProcess's own bookkeeping: the child never gets to its exec.
    p.setProgram(j.real);
    p.setArguments(args);
    const pid_t parent = ::getpid();
    const Launch* launch = &l;
    p.setChildProcessModifier([parent, launch] {
        // A session of its own: no controlling terminal, and one group to kill.
        ::setsid();
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // the parent died before the line above
        becomeProgram(*launch);
    });
    p.start();
    closeFd(l.report);
    const bool started = p.waitForStarted(startTimeoutMs);
    if (!started && p.state() != QProcess::NotRunning) endChild(p);
    const int e = readReport(report[0]);
    ::close(report[0]);
    p.setChildProcessModifier({});
    if (started && e == 0) return true;
    if (p.state() != QProcess::NotRunning) p.waitForFinished(-1);  // it ends at once
    r->status = ChildResult::Status::FailedToStart;
    r->startErrno = e;
    r->missing = e == ENOENT;
    r->error = e ? QStringLiteral("%1无法启动：%2").arg(QStringLiteral("程序【%1】").arg(program), errnoText(e))
                 : p.errorString();
    return false;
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

// What the middle child of a detached start tells: the pid of the program's process, or
// the errno of a failed start (from that process).
struct DetachedReport {
    int kind;  // 1: pid, 2: errno
    qint64 value;
};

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
    // A relative entry of PATH would mean whatever folder the process is in: never taken.
    const QStringList path = QString::fromLocal8Bit(qgetenv("PATH")).split(u':', Qt::SkipEmptyParts);
    for (const QString& folder : path) {
        if (!QDir::isAbsolutePath(folder)) continue;
        const QString candidate = QDir::cleanPath(folder + u'/' + n);
        const QFileInfo fi(candidate);
        if (fi.isFile() && fi.isExecutable()) return candidate;
    }
    return {};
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
    prepareQuiet(p);
    if (!startOnDescriptor(p, program, args, workingFolder, environment, -1, &r)) return r;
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

QString startJudged(QProcess& p, const QString& program, const QStringList& args, const QString& workingFolder,
                    int startTimeoutMs) {
    ChildResult r;
    const QProcessEnvironment env = p.processEnvironment();
    if (startOnDescriptor(p, program, args, workingFolder, env.isEmpty() ? nullptr : &env, startTimeoutMs, &r)) return {};
    return r.error.isEmpty() ? QStringLiteral("程序【%1】无法启动").arg(program) : r.error;
}

void endChild(QProcess& p) {
    if (p.state() == QProcess::NotRunning) return;
    const qint64 pid = p.processId();
    if (pid > 1) ::kill(-static_cast<pid_t>(pid), SIGKILL);
    p.kill();
    p.waitForFinished(-1);
}

QString programProblem(const QString& program, QString* realPath, bool* missing) {
    realPath->clear();
    Judged j;
    judge(program, {}, &j);
    if (missing) *missing = j.missing;
    if (!j.problem.isEmpty()) return j.problem;
    *realPath = j.real;
    return {};
}

QString startDetachedJudged(const QString& program, const QStringList& args, const QString& workingFolder, qint64* pid) {
    Judged j;
    judge(program, workingFolder, &j);
    if (!j.problem.isEmpty()) return j.problem;
    Launch l;
    if (QString why = prepareLaunch(&l, j, program, args, workingFolder, nullptr); !why.isEmpty()) return why;
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return QStringLiteral("程序【%1】无法启动：%2").arg(program, errnoText(errno));
    int report[2];
    if (!makeReportPipe(report)) {
        const int e = errno;
        ::close(null);
        return QStringLiteral("程序【%1】无法启动：%2").arg(program, errnoText(e));
    }
    // The program's own errno goes through a pipe of its own; the middle child's report
    // through this one.
    int programReport[2];
    if (!makeReportPipe(programReport)) {
        const int e = errno;
        ::close(null);
        ::close(report[0]);
        ::close(report[1]);
        return QStringLiteral("程序【%1】无法启动：%2").arg(program, errnoText(e));
    }
    l.report = programReport[1];
    // Two forks: the program is no child of ours and outlives us, in a session of its own.
    const pid_t middle = ::fork();
    if (middle == 0) {
        ::setsid();
        const pid_t child = ::_Fork();
        if (child == 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::signal(SIGPIPE, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            becomeProgram(l);
        }
        const DetachedReport said{child > 0 ? 1 : 2, child > 0 ? qint64(child) : qint64(errno)};
        const bool told = ::write(report[1], &said, sizeof said) == ssize_t(sizeof said);
        ::_exit(told ? 0 : 1);
    }
    const int forkError = middle < 0 ? errno : 0;
    ::close(null);
    ::close(report[1]);
    closeFd(l.report);
    DetachedReport said{0, 0};
    ssize_t n = 0;
    if (middle > 0) {
        do n = ::read(report[0], &said, sizeof said);
        while (n < 0 && errno == EINTR);
        int status = 0;
        while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(report[0]);
    const int e = said.kind == 1 ? readReport(programReport[0]) : 0;
    ::close(programReport[0]);
    if (forkError) return QStringLiteral("程序【%1】无法启动：%2").arg(program, errnoText(forkError));
    if (n != ssize_t(sizeof said) || said.kind != 1)
        return QStringLiteral("程序【%1】无法启动：%2").arg(program, errnoText(said.kind == 2 ? int(said.value) : EIO));
    if (e) return QStringLiteral("程序【%1】无法启动：%2").arg(program, errnoText(e));
    if (pid) *pid = said.value;
    return {};
}

bool startDetached(const QString& program, const QStringList& args, const QString& workingFolder, qint64* pid) {
    return startDetachedJudged(program, args, workingFolder, pid).isEmpty();
}

}  // namespace platform
