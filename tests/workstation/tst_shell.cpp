// Running outside programs with real child processes, the text-line append, and the
// number rules of RoundTo and SingleToText.
#include "platform/textcodec.h"
#include "support/clientfolder.h"
#include "workstation/shell.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cmath>

using namespace ws;

namespace {

// Writes a /bin/sh script at path, creating its folder first, and makes it executable by its owner
// so it can stand in for a .exe. QVERIFY returns only from this helper, so a failure here is
// recorded but the calling test goes on.
void writeScript(const QString& path, const QByteArray& body) {
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\n" + body + "\n");
    f.close();
    f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
}

// Returns an empty array when the file cannot be opened, so a missing out.txt shows up as a failed
// comparison.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

// Each _data slot fills the rows that the slot of the same name runs once per row.
class TestShell : public QObject {
    Q_OBJECT
private slots:
    void findsProgramLikeTheOldSystem_data();
    void findsProgramLikeTheOldSystem();
    void missingProgramRaises();
    void notExecutableRaises();
    void inputIsClosed();
    void endlessProgramIsKilled();
    void waitKeepsTheEventLoopRunning();
    void appendTextLine();
    void appendTextLineFailures();
    void roundTo_data();
    void roundTo();
    void roundToVariants();
    void singleToText_data();
    void singleToText();
    void doubleToText();
};

// Each script writes its name, the working folder and its arguments into out.txt there.
void TestShell::findsProgramLikeTheOldSystem_data() {
    QTest::addColumn<QStringList>("scripts");  // relative to the client folder's program/
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("expected");     // the script that ran
    // A bare name is looked for first in the program folder, matched ignoring case and with .exe
    // added, so RAR.EXE runs although the working folder holds rar.exe too.
    QTest::newRow("program folder first, any case, .exe added")
        << QStringList{"RAR.EXE", "tmp 临时/rar.exe"} << "rar" << "RAR.EXE";
    // With the program folder empty, the working folder's copy is found, again ignoring case.
    QTest::newRow("then the working folder")
        << QStringList{"tmp 临时/Rar.exe"} << "rar.exe" << "tmp 临时/Rar.exe";
    QTest::newRow("relative path in the working folder")
        << QStringList{"RAR.EXE", "tmp 临时/rar.exe"} << ".\\rar.exe" << "tmp 临时/rar.exe";
    // <program> is replaced by the client's program folder, and each part of the full path is
    // matched ignoring case.
    QTest::newRow("full path") << QStringList{"wemb/rar.exe"} << "<program>/WEMB/RAR.exe" << "wemb/rar.exe";
}

void TestShell::findsProgramLikeTheOldSystem() {
    QFETCH(QStringList, scripts);
    QFETCH(QString, program);
    QFETCH(QString, expected);
    ClientFolder cf(ClientFolder::Bare, {});
    const QString work = cf.path(QStringLiteral("tmp 临时"));
    QVERIFY(QDir().mkpath(work));
    for (const QString& s : scripts)
        writeScript(cf.path(s), "printf '%s\\n' '" + s.toUtf8() + "' \"$PWD\" \"$@\" > out.txt");
    const QString cwd = QDir::currentPath();
    // The arguments hold spaces and Chinese; each must reach the script whole, one per line of
    // out.txt.
    ShellAndWait(cf.ws(), QString(program).replace(QStringLiteral("<program>"), cf.program()),
                 {QStringLiteral("a"), QStringLiteral("-p密 码"), QStringLiteral("move 考生 1.dat")}, work);
    QCOMPARE(QDir::currentPath(), cwd);  // the process's own folder is left alone
    const QStringList lines = QString::fromUtf8(readAll(work + QStringLiteral("/out.txt"))).split('\n');
    QCOMPARE(lines.value(0), expected);
    // Canonical paths are compared because $PWD may name the same folder differently, for example
    // through symbolic links.
    QCOMPARE(QDir(lines.value(1)).canonicalPath(), QDir(work).canonicalPath());
    QCOMPARE(lines.mid(2, 3), (QStringList{"a", "-p密 码", "move 考生 1.dat"}));
}

void TestShell::missingProgramRaises() {
    ClientFolder cf(ClientFolder::Bare, {});
    try {
        // A name that matches nothing raises VbError 53 with the description checked below.
        ShellAndWait(cf.ws(), QStringLiteral("no-such-program-9f3a"), {}, cf.program());
        QFAIL("no error raised");
    } catch (const platform::VbError& e) {
        QCOMPARE(e.number(), 53);
        QCOMPARE(e.description(), QStringLiteral("文件未找到"));
    }
}

void TestShell::notExecutableRaises() {
    ClientFolder cf(ClientFolder::Bare, {});
    // The file exists but has no execute permission, and starting it must still raise VbError.
    cf.writeFile(QStringLiteral("rar.exe"), "not a program");
    QFile::setPermissions(cf.path(QStringLiteral("rar.exe")), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QVERIFY_THROWS_EXCEPTION(platform::VbError, ShellAndWait(cf.ws(), QStringLiteral("rar"), {}, cf.program()));
}

void TestShell::inputIsClosed() {
    // A program that reads its input ends at once instead of waiting for ever; its exit
    // code comes back.
    ClientFolder cf(ClientFolder::Bare, {});
    // read meets end of input at once, so $answer is empty, out.txt holds got: and a newline, and
    // exit 7 is returned.
    writeScript(cf.path(QStringLiteral("ask.exe")), "read answer; echo \"got:$answer\" > out.txt; exit 7");
    QCOMPARE(ShellAndWait(cf.ws(), QStringLiteral("ask"), {}, cf.program()), 7);
    QCOMPARE(readAll(cf.path(QStringLiteral("out.txt"))), QByteArray("got:\n"));
}

void TestShell::endlessProgramIsKilled() {
    ClientFolder cf(ClientFolder::Bare, {});
    // A three-second limit from the settings keeps the run short; past it ShellAndWait raises
    // ShellTimeoutError.
    cf.ws().settings.set(QStringLiteral("process"), QStringLiteral("wait_limit_seconds"), QStringLiteral("3"));
    // the program and what it started must both be gone afterwards
    writeScript(cf.path(QStringLiteral("hang.exe")), "sleep 600 & echo $! > child.pid; echo $$ > self.pid; wait");
    try {
        // The full name hang.exe is given, and the error text must contain it.
        ShellAndWait(cf.ws(), QStringLiteral("hang.exe"), {}, cf.program());
        QFAIL("no error raised");
    } catch (const platform::VbError& e) {
        QCOMPARE(e.number(), ShellTimeoutError);
        QVERIFY(e.description().contains(QStringLiteral("hang.exe")));
    }
    for (const char* f : {"self.pid", "child.pid"}) {
        // The script wrote its own pid and the pid of its background sleep.
        const pid_t pid = readAll(cf.path(QString::fromLatin1(f))).trimmed().toInt();
        // An empty or unreadable pid file gives 0, and kill with pid 0 would test the whole
        // process group, so only pids above 1 are checked. Signal 0 only checks that the pid
        // exists, and a zombie still exists but shows state Z in /proc.
        QVERIFY(pid > 1);
        // gone, or a zombie waiting for its parent to collect it
        QTRY_VERIFY_WITH_TIMEOUT(::kill(pid, 0) != 0 || readAll(QStringLiteral("/proc/%1/stat").arg(pid)).contains(") Z"),
                                 10000);
    }
}

// While a program runs the window's events run too (it repaints); the program's end is
// still waited for.
void TestShell::waitKeepsTheEventLoopRunning() {
    ClientFolder cf(ClientFolder::Bare, {});
    writeScript(cf.path(QStringLiteral("slow.exe")), "sleep 1; exit 3");
    // ticks counts timer firings while ShellAndWait waits; a count above zero means queued events
    // were handled during the one-second script.
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(50);
    // The script's exit code 3 is what ShellAndWait returns.
    QCOMPARE(ShellAndWait(cf.ws(), QStringLiteral("slow"), {}, cf.program()), 3);
    QVERIFY(ticks > 0);
}

void TestShell::appendTextLine() {
    ClientFolder cf(ClientFolder::Bare, {});
    const QString file = cf.path(QStringLiteral("问题 描述.txt"));
    AppendTextLine(cf.ws(), QStringLiteral("考场 1 的问题"), file);
    AppendTextLine(cf.ws(), QString(), file);
    AppendTextLine(cf.ws(), QStringLiteral("end"), file);
    // The text is stored in GBK and every call adds CRLF, so the empty middle call leaves a blank
    // line.
    QCOMPARE(readAll(file), platform::toGbk(QStringLiteral("考场 1 的问题")) + "\r\n\r\nend\r\n");
    // An empty file name writes to readme.txt, found here through cf.path.
    AppendTextLine(cf.ws(), QStringLiteral("x"), QString());
    QCOMPARE(readAll(cf.path(QStringLiteral("readme.txt"))), QByteArray("x\r\n"));
}

void TestShell::appendTextLineFailures() {
    ClientFolder cf(ClientFolder::Bare, {});
    cf.writeFile(QStringLiteral("file"), "f");
    struct Case { QString path; int number; };
    // A missing folder and a path through a plain file both raise 76; appending to a folder raises
    // 75.
    const Case cases[] = {{cf.path(QStringLiteral("无此目录/a.txt")), 76},
                          {cf.path(QStringLiteral("file/a.txt")), 76},
                          {cf.program(), 75}};  // a folder cannot be appended to
    for (const Case& c : cases) {
        try {
            AppendTextLine(cf.ws(), QStringLiteral("t"), c.path);
            QFAIL(qPrintable(c.path));
        } catch (const platform::VbError& e) {
            QCOMPARE(e.number(), c.number);
        }
    }
    // A failed append must not create the missing folder.
    QVERIFY(!QFileInfo::exists(cf.path(QStringLiteral("无此目录"))));
}

void TestShell::roundTo_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("digits");
    QTest::addColumn<double>("expected");
    QTest::newRow("85.456") << 85.456 << 2.0 << 85.46;
    QTest::newRow("85.455 half up") << 85.455 << 2.0 << 85.46;
    // 0.285 is stored as a double just below 0.285, so half-up rounding gives 0.28; 1.005 likewise
    // gives 1.0.
    QTest::newRow("0.285 lies below the half") << 0.285 << 2.0 << 0.28;
    QTest::newRow("1.005 lies below the half") << 1.005 << 2.0 << 1.0;
    QTest::newRow("2.5 up") << 2.5 << 0.0 << 3.0;
    // Halves go towards positive infinity, so -2.5 becomes -2 rather than -3.
    QTest::newRow("-2.5 towards the larger") << -2.5 << 0.0 << -2.0;
    QTest::newRow("whole") << 7.0 << 0.0 << 7.0;
    // Negative digits round left of the point: -1 to tens, so 1234 gives 1230, and -2 to hundreds,
    // so 1250 gives 1300.
    QTest::newRow("tens") << 1234.0 << -1.0 << 1230.0;
    QTest::newRow("hundreds half") << 1250.0 << -2.0 << 1300.0;
}

void TestShell::roundTo() {
    QFETCH(double, value);
    QFETCH(double, digits);
    QFETCH(double, expected);
    QCOMPARE(RoundTo(value, digits), expected);
}

void TestShell::roundToVariants() {
    // An empty or Null value gives back a Null variant instead of a number.
    QVERIFY(RoundTo(QVariant(), QVariant(2)).isNull());
    QVERIFY(RoundTo(QVariant(QMetaType(QMetaType::Double)), QVariant(2)).isNull());  // a database Null
    // Text is trimmed and read as a number, for both the value and the digits.
    QCOMPARE(RoundTo(QVariant(QStringLiteral(" 85.455 ")), QVariant(QStringLiteral("2"))).toDouble(), 85.46);
    // A float is widened to double first, so the expected result rounds the widened 85.455f rather
    // than 85.455.
    QCOMPARE(RoundTo(QVariant(85.455f), QVariant(2)).toDouble(), std::floor(double(85.455f) * 100 + 0.5) / 100);
    // Text that is not a number raises VbError.
    QVERIFY_THROWS_EXCEPTION(platform::VbError, RoundTo(QVariant(QStringLiteral("abc")), QVariant(2)));
}

void TestShell::singleToText_data() {
    QTest::addColumn<float>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("half") << 0.5f << "0.5";
    QTest::newRow("whole") << 85.0f << "85";
    QTest::newRow("quarter") << 85.25f << "85.25";
    QTest::newRow("one third") << 1.0f / 3.0f << "0.3333333";
    QTest::newRow("zero") << 0.0f << "0";
    QTest::newRow("negative") << -0.5f << "-0.5";
    // 0.1f holds a long binary tail, and at most seven significant digits are shown, so only 0.1
    // appears.
    QTest::newRow("tenth, not its binary tail") << 0.1f << "0.1";
    // Seven significant digits at most: 1234567.8 shows as 1234568.
    QTest::newRow("seven digits") << 1234567.8f << "1234568";
    QTest::newRow("largest fixed") << 9999999.0f << "9999999";
    // From ten million up the text switches to exponent form with a signed two-digit exponent.
    QTest::newRow("ten million") << 1.0e7f << "1E+07";
    QTest::newRow("large") << 12345678.0f << "1.234568E+07";
    QTest::newRow("smallest fixed") << 0.0001f << "0.0001";
    // Below 0.0001 exponent form is used as well.
    QTest::newRow("small") << 0.00001f << "1E-05";
    QTest::newRow("small with digits") << 0.000015f << "1.5E-05";
    QTest::newRow("rounds up to a new digit") << 99.999999f << "100";
}

void TestShell::singleToText() {
    QFETCH(float, value);
    QFETCH(QString, text);
    QCOMPARE(SingleToText(value), text);
}

void TestShell::doubleToText() {
    // Doubles get fifteen significant digits: 0.1 + 0.2 shows as 0.3, a fifteen-digit whole number
    // stays fixed, and 1e15, sixteen digits long, turns to exponent form.
    QCOMPARE(DoubleToText(0.1 + 0.2), QStringLiteral("0.3"));
    QCOMPARE(DoubleToText(1.0 / 3.0), QStringLiteral("0.333333333333333"));
    QCOMPARE(DoubleToText(1e15), QStringLiteral("1E+15"));
    QCOMPARE(DoubleToText(123456789012345.0), QStringLiteral("123456789012345"));
}

QTEST_GUILESS_MAIN(TestShell)
#include "tst_shell.moc"
