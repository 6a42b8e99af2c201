// A program either program starts is the file that was judged: opened once, judged with
// every folder on its way and, for a script, every interpreter on its #! lines, and started
// from that descriptor. Another account that renames its program in and out of a folder
// it can write never gets it run as the user; a missing program is said as missing.
#include "platform/errors.h"
#include "platform/process.h"
#include "support/childsignals.h"
#include "support/clientfolder.h"
#include "support/files.h"
#include "workstation/shell.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kTries = 200;
constexpr uid_t kNobody = 65534;

QByteArray enc(const QString& path) { return QFile::encodeName(path); }

// A shell script that appends a line to marker when it runs.
QString writeMarkerScript(const QString& path, const QString& marker, const QByteArray& interpreter = "/bin/sh") {
    writeFile(path, "#!" + interpreter + "\necho ran >> '" + enc(marker) + "'\n");
    ::chmod(enc(path).constData(), 0755);
    return path;
}

// As root: becomes nobody, keeping only the right to look through every folder (as a
// station's user looks through the folders root installed), never to write them.
bool becomeNobodyWhoMaySearch() {
    if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
        ::setuid(kNobody) != 0)
        return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    data[0].effective = data[0].permitted = 1u << CAP_DAC_READ_SEARCH;
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Another account (nobody) renaming its program between `hidden` and `shown` without a
// pause, from the moment it is made until it is destroyed.
class Flipper {
public:
    Flipper(const QString& hidden, const QString& shown) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        const QByteArray a = enc(hidden), b = enc(shown);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            if (!becomeNobodyWhoMaySearch()) ::_exit(3);
            support::tieToTest();  // the change of user cleared the parent-death signal
            const char c = 1;
            if (::write(ready[1], &c, 1) != 1) ::_exit(4);
            ::close(ready[1]);
            for (;;) {
                ::rename(a.constData(), b.constData());
                ::rename(b.constData(), a.constData());
            }
        }
        ::close(ready[1]);
        char c = 0;
        running_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~Flipper() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    bool running() const { return running_; }

private:
    pid_t pid_ = -1;
    bool running_ = false;
};

}  // namespace

class TestProgramStart : public QObject {
    Q_OBJECT
private slots:
    void flippedProgramNeverRuns_data();
    void flippedProgramNeverRuns();
    void missingProgramIsSaidAsMissing();
    void interpreterIsJudged_data();
    void interpreterIsJudged();
    void judgedProgramsStart();
    void failedStartIsVisible();
};

void TestProgramStart::flippedProgramNeverRuns_data() {
    QTest::addColumn<QString>("folder");  // "2770": root's, group nobody's; "1777"; "path": nobody's 0770 on PATH
    QTest::addColumn<QString>("start");
    QTest::newRow("2770 folder, run and wait") << "2770" << "runAndWait";
    QTest::newRow("2770 folder, the shell's run") << "2770" << "RunAndWait";
    QTest::newRow("1777 folder, run and wait") << "1777" << "runAndWait";
    QTest::newRow("1777 folder, detached") << "1777" << "startDetached";
    QTest::newRow("1777 folder, with pipes") << "1777" << "startJudged";
    QTest::newRow("folder on PATH, the archiver's search") << "path" << "ShellAndWait";
}

void TestProgramStart::flippedProgramNeverRuns() {
    QFETCH(QString, folder);
    QFETCH(QString, start);
    if (::geteuid() != 0) QSKIP("another account that flips a program needs root to become it");
    ClientFolder cf(ClientFolder::Bare, {});
    QTemporaryDir dir;
    const QString shared = dir.filePath("shared"), marker = dir.filePath("ran");
    QVERIFY(QDir().mkpath(shared));
    const QByteArray s = enc(shared);
    if (folder == "2770") QCOMPARE(::chown(s.constData(), 0, kNobody), 0);
    if (folder == "path") QCOMPARE(::chown(s.constData(), kNobody, kNobody), 0);
    QCOMPARE(::chmod(s.constData(), folder == "2770" ? 02770 : folder == "1777" ? 01777 : 0770), 0);
    const QString hidden = shared + "/.flipprog", shown = shared + "/flipprog";
    writeMarkerScript(hidden, marker);
    QCOMPARE(::chown(enc(hidden).constData(), kNobody, kNobody), 0);

    const QByteArray oldPath = qgetenv("PATH");
    const auto restorePath = qScopeGuard([&] { qputenv("PATH", oldPath); });
    if (folder == "path") qputenv("PATH", s + ":/usr/bin:/bin");

    Flipper flipper(hidden, shown);
    QVERIFY(flipper.running());
    for (int i = 0; i < kTries; ++i) {
        QString said;  // why it did not run
        if (start == "runAndWait") {
            const platform::ChildResult r = platform::runAndWait(shown, {}, dir.path(), 60000);
            QCOMPARE(int(r.status), int(platform::ChildResult::Status::FailedToStart));
            QVERIFY(r.refused);
            said = r.error;
        } else if (start == "startDetached") {
            said = platform::startDetachedJudged(shown, {}, dir.path());
        } else if (start == "startJudged") {
            QProcess p;
            said = platform::startJudged(p, shown, {}, dir.path(), 60000);
            if (said.isEmpty()) platform::endChild(p);
        } else {
            try {
                if (start == "RunAndWait") ws::RunAndWait(cf.ws(), shown, {}, dir.path());
                else ws::ShellAndWait(cf.ws(), "flipprog", {}, dir.path());
            } catch (const platform::VbError& e) {
                QVERIFY2(e.number() == 53 || e.number() == 70, qPrintable(e.description()));
                said = e.description();
            }
        }
        QVERIFY2(said.contains(u"不可信") || said.contains(u"不存在") || said == u"文件未找到", qPrintable(said));
        QVERIFY2(!QFileInfo::exists(marker), qPrintable(QStringLiteral("ran at try %1").arg(i)));
    }
}

void TestProgramStart::missingProgramIsSaidAsMissing() {
    ClientFolder cf(ClientFolder::Bare, {});
    QTemporaryDir dir;
    const QString gone = dir.filePath("gone/prog");
    QString real;
    bool missing = false;
    QCOMPARE(platform::programProblem(gone, &real, &missing), QStringLiteral("程序【%1】不存在").arg(gone));
    QVERIFY(missing);
    const platform::ChildResult r = platform::runAndWait(gone, {}, {}, 60000);
    QVERIFY(r.refused && r.missing);
    QCOMPARE(r.error, QStringLiteral("程序【%1】不存在").arg(gone));
    QCOMPARE(platform::startDetachedJudged(gone, {}), QStringLiteral("程序【%1】不存在").arg(gone));
    QProcess p;
    QCOMPARE(platform::startJudged(p, gone, {}, {}), QStringLiteral("程序【%1】不存在").arg(gone));
    try {
        ws::RunAndWait(cf.ws(), gone, {}, dir.path());
        QFAIL("no error raised");
    } catch (const platform::VbError& e) {
        QCOMPARE(e.number(), 53);
        QCOMPARE(e.description(), QStringLiteral("程序【%1】不存在").arg(gone));
    }
}

void TestProgramStart::interpreterIsJudged_data() {
    // Folders below the test's own: "mine" (the user's, 0700), "open" (0777), "other"
    // (nobody's), "group" (root's, group nobody's, 2770). An interpreter is a copy of the
    // system's shell, or a script of the user's that runs the shell named after "via".
    QTest::addColumn<QString>("interpreter");  // what the helper's #! line names
    QTest::addColumn<QString>("refused");      // the interpreter the refusal names; "" runs
    QTest::newRow("system shell") << "/bin/sh" << "";
    QTest::newRow("own shell in own folder") << "mine/sh" << "";
    QTest::newRow("own script via own shell") << "mine/script-via-mine" << "";
    QTest::newRow("shell in a folder everyone may write") << "open/sh" << "open/sh";
    QTest::newRow("shell in another account's folder") << "other/sh" << "other/sh";
    QTest::newRow("shell in a 2770 folder of another's group") << "group/sh" << "group/sh";
    QTest::newRow("own script via a shell everyone may change") << "mine/script-via-open" << "open/sh";
    QTest::newRow("missing interpreter") << "mine/none" << "mine/none";
}

void TestProgramStart::interpreterIsJudged() {
    QFETCH(QString, interpreter);
    QFETCH(QString, refused);
    const bool root = ::geteuid() == 0;
    if (!root && (interpreter.startsWith("other") || interpreter.startsWith("group")))
        QSKIP("a folder of another account needs root to make");
    QTemporaryDir dir;
    const QString marker = dir.filePath("ran");
    const QByteArray shell = readFile("/bin/sh");
    QVERIFY(shell.startsWith("\x7f" "ELF"));
    for (const char* f : {"mine", "open", "other", "group"}) {
        const QString folder = dir.filePath(f);
        QVERIFY(QDir().mkpath(folder));
        writeFile(folder + "/sh", shell);
        QCOMPARE(::chmod(enc(folder + "/sh").constData(), 0755), 0);
    }
    for (const char* via : {"mine", "open"}) {
        const QString script = dir.filePath(QStringLiteral("mine/script-via-%1").arg(via));
        writeFile(script, "#!" + enc(dir.filePath(QString::fromLatin1(via) + "/sh")) + "\nexec /bin/sh \"$@\"\n");
        QCOMPARE(::chmod(enc(script).constData(), 0755), 0);
    }
    QCOMPARE(::chmod(enc(dir.filePath("mine")).constData(), 0700), 0);
    QCOMPARE(::chmod(enc(dir.filePath("open")).constData(), 0777), 0);
    if (root) {
        QCOMPARE(::chown(enc(dir.filePath("other")).constData(), kNobody, kNobody), 0);
        QCOMPARE(::chown(enc(dir.filePath("other/sh")).constData(), kNobody, kNobody), 0);
        QCOMPARE(::chown(enc(dir.filePath("group")).constData(), 0, kNobody), 0);
        QCOMPARE(::chmod(enc(dir.filePath("group")).constData(), 02770), 0);
    }
    const QString named = interpreter.startsWith('/') ? interpreter : dir.filePath(interpreter);
    const QString helper = writeMarkerScript(dir.filePath("mine/helper"), marker, enc(named));

    const platform::ChildResult r = platform::runAndWait(helper, {}, dir.path(), 60000);
    if (refused.isEmpty()) {
        QVERIFY2(r.status == platform::ChildResult::Status::Finished, qPrintable(r.error));
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(readFile(marker), QByteArray("ran\n"));
        return;
    }
    QCOMPARE(int(r.status), int(platform::ChildResult::Status::FailedToStart));
    QVERIFY(r.refused);
    const QString expected = QStringLiteral("程序【%1】的解释程序【%2】").arg(helper, dir.filePath(refused));
    QVERIFY2(r.error.startsWith(expected), qPrintable(r.error));
    // what to change: the folder's modes or another interpreter
    if (!interpreter.endsWith("none")) QVERIFY2(r.error.contains(u"#!") && r.error.contains(u"不可信"), qPrintable(r.error));
    else QCOMPARE(r.error, expected + QStringLiteral("不存在"));
    QString real;
    QCOMPARE(platform::programProblem(helper, &real), r.error);
    QVERIFY(!QFileInfo::exists(marker));
}

// Programs that pass start by every road: with pipes (the script reads its input and
// answers), detached, and a system program by its name on PATH.
void TestProgramStart::judgedProgramsStart() {
    QTemporaryDir dir;
    const QString echo = dir.filePath("echo.sh");
    writeFile(echo, "#!/bin/sh\nread line\nprintf '%s:%s:%s\\n' \"$line\" \"$1\" \"$PWD\"\n");
    QCOMPARE(::chmod(enc(echo).constData(), 0755), 0);
    QProcess p;
    QCOMPARE(platform::startJudged(p, echo, {"arg 1"}, dir.path(), 60000), QString());
    p.write("hello\n");
    p.closeWriteChannel();
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.readAllStandardOutput(), "hello:arg 1:" + enc(QDir(dir.path()).canonicalPath()) + "\n");

    const QString marker = dir.filePath("detached");
    const QString detached = writeMarkerScript(dir.filePath("detached.sh"), marker);
    qint64 pid = 0;
    QCOMPARE(platform::startDetachedJudged(detached, {}, dir.path(), &pid), QString());
    QVERIFY(pid > 0);
    QTRY_VERIFY_WITH_TIMEOUT(readFile(marker) == "ran\n", 60000);

    const QString system = platform::findProgram("true", {});
    QVERIFY(!system.isEmpty());
    const platform::ChildResult r = platform::runAndWait(system, {}, {}, 60000);
    QVERIFY2(r.status == platform::ChildResult::Status::Finished && r.exitCode == 0, qPrintable(r.error));
}

// A program that passes the rule but cannot be started says why, and nothing runs.
void TestProgramStart::failedStartIsVisible() {
    QTemporaryDir dir;
    const QString plain = writeFile(dir.filePath("plain"), "#!/bin/sh\nexit 0\n");
    QCOMPARE(::chmod(enc(plain).constData(), 0644), 0);
    QProcess p;
    const QString why = platform::startJudged(p, plain, {}, {}, 60000);
    QVERIFY2(why.startsWith(QStringLiteral("程序【%1】无法启动：").arg(plain)), qPrintable(why));
    QCOMPARE(p.state(), QProcess::NotRunning);
    const platform::ChildResult r = platform::runAndWait(plain, {}, {}, 60000);
    QCOMPARE(int(r.status), int(platform::ChildResult::Status::FailedToStart));
    QCOMPARE(r.startErrno, EACCES);
    QVERIFY(!r.refused);
    QVERIFY(!platform::startDetached(plain, {}));
}

QTEST_GUILESS_MAIN(TestProgramStart)
#include "tst_programstart.moc"
