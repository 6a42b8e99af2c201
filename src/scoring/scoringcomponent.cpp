#include "scoring/scoringcomponent.h"

#include "platform/fd.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "scoring/hostprotocol.h"
#include "workstation/componentregistry.h"

#include <QDeadlineTimer>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>
#include <vector>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace ws {

namespace {

constexpr int kCreateError = 429;  // the old "cannot create object"
constexpr int kCallError = 440;    // the old automation error of a failed call
constexpr qint64 kDefaultOutputLimit = 256 * 1024;
const QString kSource = QStringLiteral("Tarrowin.judge");

// The helper of the last released object, kept for the next question: starting a
// process and loading the library for every question would cost more than the calls.
struct IdleHost {
    std::unique_ptr<QProcess> proc;
    QString key;
    QByteArray buffer;
};

IdleHost& idleHost() {
    static IdleHost host;
    return host;
}

void endIdleHost() {
    IdleHost& h = idleHost();
    if (h.proc) platform::endChild(*h.proc);
    h.proc.reset();
    h.key.clear();
    h.buffer.clear();
}

// Which helper may serve an object: the same program, library file (as checked) and folder.
QString hostKey(const QString& host, const QString& library, const struct stat& st, const QString& folder) {
    return host + '\n' + library + '\n' + QString::number(quint64(st.st_dev)) + ':' + QString::number(quint64(st.st_ino)) +
           '\n' + QString::number(qint64(st.st_size)) + '\n' + QString::number(qint64(st.st_mtim.tv_sec)) + '.' +
           QString::number(qint64(st.st_mtim.tv_nsec)) + '\n' + folder;
}

// The library registered for the component. A run creates an object per question: the
// registry file is read again only when it has changed (it is replaced as a whole, so a
// change shows in its inode, size or time).
QString registeredLibrary(const QString& registry) {
    struct Cached {
        QString file, library;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = -1;
        timespec mtime{};
    };
    static Cached cache;
    // trust is looked at afresh each time: a change of the folder shows in nothing below
    if (!components::untrusted(registry).isEmpty()) {
        cache = {};
        return {};
    }
    struct stat st {};
    if (::stat(QFile::encodeName(registry).constData(), &st) != 0) {
        cache = {};
        return components::lookup(registry, kJudgeProgId);
    }
    if (cache.file == registry && cache.dev == st.st_dev && cache.ino == st.st_ino && cache.size == st.st_size &&
        cache.mtime.tv_sec == st.st_mtim.tv_sec && cache.mtime.tv_nsec == st.st_mtim.tv_nsec)
        return cache.library;
    const QString library = components::lookup(registry, kJudgeProgId);
    cache = {registry, library, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    return library;
}

// What helpers print (the component's own output) reaches the tool's standard error
// through a pipe that a thread of ours drains, so a component can neither flood the
// tool's output nor block on a full pipe: up to a limit per helper is passed on, the rest
// is dropped and counted in one line once the helper has gone.
class OutputForwarders {
public:
    // The write end of a new pipe, for the helper's standard error; -1 when none can be made.
    int open(qint64 limit) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++running_;
        }
        std::thread([this, fd = fds[0], limit] { forward(fd, limit); }).detach();
        return fds[1];
    }
    // Waits at most ms for every forwarder whose helper has gone to write its last line.
    void waitAll(int ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return running_ == 0; });
    }

private:
    void forward(int fd, qint64 limit) {
        std::vector<char> buf(65536);
        qint64 passed = 0, dropped = 0;
        for (;;) {
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            const qint64 take = std::clamp<qint64>(limit - passed, 0, n);
            if (take > 0) platform::writeAll(STDERR_FILENO, buf.data(), static_cast<std::size_t>(take));
            passed += take;
            dropped += n - take;
        }
        ::close(fd);
        if (dropped > 0) {
            const QByteArray line = QStringLiteral("\n[评分组件的输出超过 %1 字节，其余 %2 字节未显示]\n")
                                        .arg(limit)
                                        .arg(dropped)
                                        .toLocal8Bit();
            platform::writeAll(STDERR_FILENO, line.constData(), static_cast<std::size_t>(line.size()));
        }
        std::lock_guard<std::mutex> lock(mutex_);
        --running_;
        done_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable done_;
    int running_ = 0;
};

OutputForwarders& outputForwarders() {
    static OutputForwarders* forwarders = new OutputForwarders;  // its threads may outlive statics
    return *forwarders;
}

// The failure of a call made when the helper has gone.
QString goneText(const QString& what) { return QStringLiteral("评分组件调用失败（%1）：组件已不在运行").arg(what); }

// The JudgeQst call as the helper takes it.
QStringList judgeMessage(const QString& connStr, const QString& answerFolder, const QString& stuNo, const QString& qstNo,
                         bool flag1, bool flag2, const QString& exmNo) {
    return {QStringLiteral("judge"), connStr, answerFolder, stuNo, qstNo, flag1 ? QStringLiteral("1") : QStringLiteral("0"),
            flag2 ? QStringLiteral("1") : QStringLiteral("0"), exmNo};
}

judgehost::Message toMessage(const QStringList& list) {
    judgehost::Message m;
    for (const QString& s : list) m.push_back(s.toStdString());
    return m;
}

// Why the helper program was not started and what to change. The setting is named as a
// setting only when it is set (to other than the shipped default); else the helper is the
// one found under its default name.
QString hostRefusal(const Workstation& ws, const QString& why) {
    const QString key = QStringLiteral("host_program"), section = QStringLiteral("scoring");
    const QString value = ws.settings.value(section, key);
    const bool set = !value.isEmpty() && value != platform::Settings().value(section, key);
    const QString place = QStringLiteral("请把评分辅助程序放在只有当前用户（或 root）可以写入的文件夹中：另一个账户放下或"
                                         "可以改动的程序不要改为自己的，删除它，换上安装包或管理员提供的副本");
    if (set)
        return QStringLiteral("设置 scoring/host_program 指定的评分辅助程序未启动：%1。%2，并让该设置指向它").arg(why, place);
    return QStringLiteral("评分辅助程序未启动：%1。%2").arg(why, place);
}

}  // namespace

qint64 ScoringComponent::spentNs_ = 0;

qint64 ScoringComponent::timeSpentNs() { return spentNs_; }

namespace {
// Adds the time of its scope to a counter.
struct Timed {
    qint64& total;
    QElapsedTimer t;
    explicit Timed(qint64& counter) : total(counter) { t.start(); }
    ~Timed() { total += t.nsecsElapsed(); }
};
}  // namespace

QString ScoringComponent::hostProgram(const Workstation& ws) {
    QString name = ws.settings.value(QStringLiteral("scoring"), QStringLiteral("host_program"));
    if (name.isEmpty()) name = QStringLiteral("judgehost");
    return platform::findProgram(name, {ws.programFolder, platform::executableFolder()});
}

ScoringComponent::ScoringComponent(Workstation& ws) : ws_(ws) {
    bool ok = false;
    const int seconds = ws.settings.value(QStringLiteral("scoring"), QStringLiteral("component_timeout")).toInt(&ok);
    timeoutMs_ = ok && seconds > 0 ? seconds * 1000 : 120000;

    // Settings or a registry that someone else could have written name no library to load.
    if (!ws.settings.problem().isEmpty())
        fail(kCreateError, QStringLiteral("无法创建评分组件 %1：%2").arg(kJudgeProgId, ws.settings.problem()));
    const QString registry = components::registryFile(ws.settings);
    const QString registered = registeredLibrary(registry);
    if (registered.isEmpty()) {
        const QString why = components::untrusted(registry);
        if (!why.isEmpty()) fail(kCreateError, QStringLiteral("无法创建评分组件 %1：%2").arg(kJudgeProgId, why));
    }
    if (registered.isEmpty())
        fail(kCreateError, QStringLiteral("无法创建评分组件 %1：组件未注册（%2）").arg(kJudgeProgId, registry));
    // The library gets the trust of the files that name it, and the helper loads the file
    // the check found, by its device and inode. A name for the loader's search cannot be
    // checked, nor can a file that is not there yet.
    QString library;
    struct stat checked {};
    const QString why = QFileInfo(registered).isAbsolute()
                            ? platform::Settings::trustProblem(registered, &library, &checked)
                            : QStringLiteral("它不是绝对路径");
    if (!why.isEmpty())
        fail(kCreateError, QStringLiteral("无法创建评分组件 %1：组件库 %2 未被使用：%3").arg(kJudgeProgId, registered, why));
    if (library.isEmpty())
        fail(kCreateError, QStringLiteral("无法创建评分组件 %1：组件库 %2 不存在或无法访问").arg(kJudgeProgId, registered));
    // found again only when the folder or setting changes or the program went: the search lists folders, and a run creates an object per question
    static QString hostFor, hostFound;
    const QString wanted = ws.programFolder + '\n' + ws.settings.value(QStringLiteral("scoring"), QStringLiteral("host_program"));
    if (hostFound.isEmpty() || hostFor != wanted || ::access(QFile::encodeName(hostFound).constData(), X_OK) != 0) {
        hostFound = hostProgram(ws);
        hostFor = wanted;
    }
    if (hostFound.isEmpty()) fail(kCreateError, QStringLiteral("无法创建评分组件 %1：找不到评分辅助程序").arg(kJudgeProgId));
    // The helper runs as the user: it and every folder on its way must pass the trust rule,
    // and the file that was judged is the one started.
    QString host;
    if (const QString why = platform::programProblem(hostFound, &host); !why.isEmpty())
        fail(kCreateError, QStringLiteral("无法创建评分组件 %1：%2").arg(kJudgeProgId, hostRefusal(ws, why)));

    key_ = hostKey(host, library, checked, ws.programFolder);
    IdleHost& idle = idleHost();
    const bool reused = idle.proc && idle.key == key_ && idle.proc->state() == QProcess::Running;
    if (reused) {
        proc_ = std::move(idle.proc);
        buffer_ = idle.buffer;
        idle.key.clear();
        idle.buffer.clear();
    } else {
        startHost(host);
    }
    auto create = [&] {
        call({QStringLiteral("create"), library, kJudgeProgId, QString::number(quint64(checked.st_dev)),
              QString::number(quint64(checked.st_ino))},
             QStringLiteral("create"));
    };
    try {
        try {
            create();
        } catch (const platform::VbError&) {
            // a kept helper may have gone while it waited: one fresh start
            if (!reused || proc_->state() == QProcess::Running) throw;
            startHost(host);
            create();
        }
    } catch (const platform::VbError& e) {
        stop();
        throw platform::VbError(kCreateError, QStringLiteral("无法创建评分组件 %1：%2").arg(kJudgeProgId, e.description()),
                                kSource);
    }
}

void ScoringComponent::startHost(const QString& host) {
    endIdleHost();
    static std::once_flag cleanup;
    std::call_once(cleanup, [] {
        qAddPostRoutine([] {
            endIdleHost();
            outputForwarders().waitAll(2000);  // their last line still reaches the tool's output
        });
    });
    buffer_.clear();
    death_.reset();
    proc_ = std::make_unique<QProcess>();
    proc_->setReadChannel(QProcess::StandardOutput);
    bool ok = false;
    qint64 limit = ws_.settings.value(QStringLiteral("scoring"), QStringLiteral("component_output_limit")).toLongLong(&ok);
    if (!ok || limit < 0) limit = kDefaultOutputLimit;
    const int errorFd = outputForwarders().open(limit);
    // the child gets its own descriptor of the pipe, opened through this process's table
    if (errorFd >= 0) proc_->setStandardErrorFile(QStringLiteral("/proc/self/fd/%1").arg(errorFd));
    else proc_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Judged again and started by its descriptor: what runs is the file judged. A session
    // of its own (one group to end at the limit), and it dies with the tool.
    QString why;
    {
        Timed timed(spentNs_);
        why = platform::startJudged(*proc_, host, {}, ws_.programFolder, timeoutMs_);
    }
    if (errorFd >= 0) ::close(errorFd);  // the helper holds the only write end now
    if (!why.isEmpty()) fail(kCreateError, QStringLiteral("无法创建评分组件 %1：%2").arg(kJudgeProgId, hostRefusal(ws_, why)));
    if (proc_->state() != QProcess::Running)
        fail(kCreateError, QStringLiteral("无法创建评分组件 %1：%2").arg(kJudgeProgId, proc_->errorString()));
}

ScoringComponent::~ScoringComponent() {
    if (proc_ && proc_->state() == QProcess::Running) {
        try {
            call({QStringLiteral("release")}, QStringLiteral("release"));
            // released cleanly: the helper waits for the next question's object
            endIdleHost();
            IdleHost& idle = idleHost();
            idle.proc = std::move(proc_);
            idle.key = key_;
            idle.buffer = buffer_;
            return;
        } catch (const platform::VbError&) {
            // a release that fails ends the helper below; nothing more to tell
        }
    }
    stop();
}

void ScoringComponent::stop() {
    if (proc_) platform::endChild(*proc_);
}

void ScoringComponent::fail(int number, const QString& text) { platform::raise(number, text, kSource); }

void ScoringComponent::died(const QString& text) {
    if (!death_) death_ = platform::VbError(kCallError, text, kSource);
    throw *death_;
}

void ScoringComponent::gone(const QString& what) {
    if (death_) throw *death_;
    fail(kCallError, goneText(what));
}

QStringList ScoringComponent::call(const QStringList& message, const QString& what) {
    Timed timed(spentNs_);
    if (!proc_ || proc_->state() != QProcess::Running) gone(what);
    send(message);
    return receive(what);
}

void ScoringComponent::send(const QStringList& message) {
    const std::string frame = judgehost::encode(toMessage(message));
    proc_->write(frame.data(), static_cast<qint64>(frame.size()));
}

// The reply to the oldest message not yet answered.
QStringList ScoringComponent::receive(const QString& what) {
    if (!proc_) gone(what);
    QDeadlineTimer deadline(timeoutMs_);
    for (;;) {
        judgehost::Message reply;
        std::size_t used = 0;
        const std::string have = buffer_.toStdString();
        const auto state = judgehost::decode(have, reply, used);
        if (state == judgehost::Decoded::Complete) {
            buffer_.remove(0, static_cast<qsizetype>(used));
            QStringList out;
            for (const std::string& s : reply) out << QString::fromStdString(s);
            if (out.isEmpty() || out[0] != QLatin1String("ok"))
                fail(kCallError, QStringLiteral("评分组件调用失败（%1）：%2").arg(what, out.value(1)));
            return out;
        }
        if (state == judgehost::Decoded::Broken) {
            stop();
            died(QStringLiteral("评分组件调用失败（%1）：应答无法识别").arg(what));
        }
        if (proc_->bytesToWrite() > 0) proc_->waitForBytesWritten(int(std::max<qint64>(1, deadline.remainingTime())));
        if (proc_->waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())))) {
            buffer_ += proc_->readAllStandardOutput();
            continue;
        }
        if (proc_->state() != QProcess::Running) {
            buffer_ += proc_->readAllStandardOutput();
            if (judgehost::decode(buffer_.toStdString(), reply, used) == judgehost::Decoded::Complete) continue;
            const bool crashed = proc_->exitStatus() == QProcess::CrashExit;
            died(crashed ? QStringLiteral("评分组件调用失败（%1）：组件异常终止").arg(what)
                         : QStringLiteral("评分组件调用失败（%1）：组件提前退出").arg(what));
        }
        if (deadline.hasExpired()) {
            stop();
            died(QStringLiteral("评分组件调用失败（%1）：%2 秒内没有应答，已终止").arg(what).arg(timeoutMs_ / 1000.0));
        }
    }
}

void ScoringComponent::SetSqlServer_ServerInfo(const QString& server, const QString& user, const QString& password) {
    call({QStringLiteral("sql"), server, user, password}, QStringLiteral("SetSqlServer_ServerInfo"));
}

void ScoringComponent::JudgeQst(const QString& connStr, const QString& answerFolder, const QString& stuNo,
                                const QString& qstNo, bool flag1, bool flag2, const QString& exmNo) {
    call(judgeMessage(connStr, answerFolder, stuNo, qstNo, flag1, flag2, exmNo), QStringLiteral("JudgeQst"));
}

QString ScoringComponent::GetResultStr() {
    return call({QStringLiteral("str")}, QStringLiteral("GetResultStr")).value(1);
}

namespace {
double pointOf(const QStringList& reply) {
    bool ok = false;
    const double v = reply.value(1).toDouble(&ok);
    if (!ok) platform::raise(kCallError, QStringLiteral("评分组件调用失败（GetResultPoint）：得分无法识别"), kSource);
    return v;
}
}  // namespace

double ScoringComponent::GetResultPoint() {
    return pointOf(call({QStringLiteral("point")}, QStringLiteral("GetResultPoint")));
}

ScoringComponent::Results ScoringComponent::JudgeQstAndResults(bool judge, const QString& connStr,
                                                               const QString& answerFolder, const QString& stuNo,
                                                               const QString& qstNo, bool flag1, bool flag2,
                                                               const QString& exmNo) {
    Timed timed(spentNs_);
    const QStringList str{QStringLiteral("str")};
    struct Step {
        QStringList message;
        QString what;
        std::function<void(const QStringList&)> take;
        std::function<void(const platform::VbError&)> failed;
    };
    Results r;
    std::vector<Step> steps;
    if (judge)
        steps.push_back({judgeMessage(connStr, answerFolder, stuNo, qstNo, flag1, flag2, exmNo), QStringLiteral("JudgeQst"),
                         [&](const QStringList&) { r.judged.value = true; },
                         [&](const platform::VbError& e) { r.judged.error = e; }});
    steps.push_back({str, QStringLiteral("GetResultStr"), [&](const QStringList& a) { r.resultStr.value = a.value(1); },
                     [&](const platform::VbError& e) { r.resultStr.error = e; }});
    steps.push_back({{QStringLiteral("point")}, QStringLiteral("GetResultPoint"),
                     [&](const QStringList& a) { r.resultPoint.value = pointOf(a); },
                     [&](const platform::VbError& e) { r.resultPoint.error = e; }});
    steps.push_back({str, QStringLiteral("GetResultStr"), [&](const QStringList& a) { r.secondResultStr.value = a.value(1); },
                     [&](const platform::VbError& e) { r.secondResultStr.error = e; }});

    // Once the helper has gone and a call has said so, the calls after it fail as they
    // would have one by one.
    bool down = !proc_ || proc_->state() != QProcess::Running;
    if (!down)
        for (const Step& s : steps) send(s.message);
    for (const Step& s : steps) {
        try {
            if (down) gone(s.what);
            s.take(receive(s.what));
        } catch (const platform::VbError& e) {
            s.failed(e);
            if (!proc_ || proc_->state() != QProcess::Running) down = true;
        }
    }
    return r;
}

}  // namespace ws
