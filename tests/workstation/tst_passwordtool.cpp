// tools/hash-password.py: what it accepts can be typed into the login window and logs in;
// what it refuses is said in one line on standard error.
#include "support/childsignals.h"
#include "support/clientfolder.h"
#include "workstation/frmbfhf.h"
#include "workstation/frmlogin.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QtTest>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

using namespace ws;

namespace {

const QString kTool = QStringLiteral(TESTS_SOURCE_DIR "/../tools/hash-password.py");

struct Run {
    int exitCode = -1;
    QByteArray out, err;
};

Run fromInput(const QByteArray& bytes) {
    QProcess tool;
    tool.start("/usr/bin/python3", {kTool});
    if (!tool.waitForStarted()) return {};
    tool.write(bytes);
    tool.closeWriteChannel();
    if (!tool.waitForFinished(120000) || tool.exitStatus() != QProcess::NormalExit) return {};
    return {tool.exitCode(), tool.readAllStandardOutput(), tool.readAllStandardError()};
}

// Starts the tool with a terminal of its own as standard input (and controlling terminal)
// and types `keys` once its first prompt shows; standard output and error stay pipes.
// `shownAfter` gets what the terminal showed after the keys, up to the tool's end or a
// second prompt (which nobody answers: the tool then ends as the terminal goes).
// False when no terminal could be made or the prompt did not come.
bool typeAtPrompt(QProcess& tool, const QByteArray& keys, QByteArray* shownAfter = nullptr) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {};
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
        if (master >= 0) ::close(master);
        return false;
    }
    const std::string terminal = name;
    tool.setChildProcessModifier([terminal] {
        // Ctrl-C works as in a terminal's shell
        support::defaultSignals();
        ::setsid();
        const int fd = ::open(terminal.c_str(), O_RDWR);
        ::ioctl(fd, TIOCSCTTY, 0);
        ::dup2(fd, STDIN_FILENO);
    });
    tool.start("/usr/bin/python3", {kTool});
    QByteArray shown;
    // the tool empties the terminal's input as it turns echo off: type after the prompt
    while (!shown.contains("Password: ")) {
        pollfd p{master, POLLIN, 0};
        char buf[256];
        const ssize_t n = ::poll(&p, 1, 60000) == 1 ? ::read(master, buf, sizeof buf) : -1;
        if (n <= 0) break;
        shown.append(buf, n);
    }
    const bool typed = shown.contains("Password: ") && ::write(master, keys.constData(), size_t(keys.size())) == keys.size();
    // A Ctrl-C that lands just before the tool's read begins is taken but acted on only when
    // the read returns (the interpreter checks signals between reads): as at a terminal, it
    // is pressed again while the tool has not ended.
    const bool interrupt = keys == QByteArray("\x03");
    for (int quiet = 0; typed && shownAfter && !shownAfter->contains("Again: ") && quiet < 60;) {
        pollfd p{master, POLLIN, 0};
        char buf[256];
        const int ready = ::poll(&p, 1, 1000);
        if (ready == 0) {
            ++quiet;
            if (interrupt && ::write(master, keys.constData(), 1) != 1) break;
            continue;
        }
        const ssize_t n = ready == 1 ? ::read(master, buf, sizeof buf) : -1;
        if (n <= 0) break;  // the tool has ended: its terminal is gone
        shownAfter->append(buf, n);
    }
    if (shownAfter && shownAfter->contains("Again: ")) ::close(std::exchange(master, -1));
    tool.waitForFinished(120000);
    if (master >= 0) ::close(master);
    return typed;
}

}  // namespace

class TestPasswordTool : public QObject {
    Q_OBJECT
private slots:
    void takesNoArgument();
    void refuses_data();
    void refuses();
    void endsAtThePromptWithOneLine_data();
    void endsAtThePromptWithOneLine();
    void acceptedPasswordLogsInWhenTyped_data();
    void acceptedPasswordLogsInWhenTyped();
};

// The password never stands on a command line.
void TestPasswordTool::takesNoArgument() {
    QProcess withArgument;
    withArgument.start("/usr/bin/python3", {kTool, "Qt2026ks"});
    QVERIFY(withArgument.waitForFinished(60000));
    QCOMPARE(withArgument.exitCode(), 2);
    QCOMPARE(withArgument.readAllStandardOutput(), QByteArray());
    QVERIFY(withArgument.readAllStandardError().contains("usage"));
}

// The programs compare the password's UTF-8 bytes and the login box takes eight
// characters: anything else is refused with one line and no hash.
void TestPasswordTool::refuses_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("reason");
    QTest::newRow("bytes no text has") << QByteArray("\xff\xfe\n") << QByteArray("not UTF-8");
    QTest::newRow("GBK text") << QByteArray("\xc4\xe3\xba\xc3\n") << QByteArray("not UTF-8");
    QTest::newRow("encoded surrogate") << QByteArray("ab\xed\xa0\x80\n") << QByteArray("not UTF-8");
    QTest::newRow("empty") << QByteArray("\n") << QByteArray("empty");
    QTest::newRow("only a byte-order mark") << QByteArray("\xef\xbb\xbf\n") << QByteArray("empty");
    QTest::newRow("NUL") << QByteArray("ab\0cd\n", 6) << QByteArray("control character");
    QTest::newRow("tab") << QByteArray("ab\tcd\n") << QByteArray("control character");
    QTest::newRow("DEL") << QByteArray("ab\x7f" "cd\n") << QByteArray("control character");
    QTest::newRow("nine characters") << QByteArray("Qt2026ksx\n") << QByteArray("9 characters");
    QTest::newRow("nine Chinese characters") << QString("考试工作站密码九个字\n").toUtf8() << QByteArray("characters");
}

void TestPasswordTool::refuses() {
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, reason);
    const Run r = fromInput(line);
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.out, QByteArray());
    QVERIFY2(r.err.contains(reason) && !r.err.contains("Traceback") && r.err.count('\n') == 1, r.err.constData());
}

// Ctrl-D and Ctrl-C at the prompt end the tool with one line, no traceback; a password
// that cannot be used is refused there, before the tool asks for it again.
void TestPasswordTool::endsAtThePromptWithOneLine_data() {
    QTest::addColumn<QByteArray>("keys");
    QTest::newRow("Ctrl-D") << QByteArray("\x04");
    QTest::newRow("Ctrl-C") << QByteArray("\x03");
    QTest::newRow("not UTF-8") << QByteArray("\xff\xfe\n");
    QTest::newRow("empty") << QByteArray("\n");
    QTest::newRow("nine characters") << QByteArray("Qt2026ksx\n");
}

void TestPasswordTool::endsAtThePromptWithOneLine() {
    QFETCH(QByteArray, keys);
    QProcess tool;
    QByteArray shown;
    if (!typeAtPrompt(tool, keys, &shown)) QSKIP("no terminal for the prompt");
    QVERIFY2(!shown.contains("Again"), shown.constData());
    QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
    QCOMPARE(tool.exitCode(), 1);
    QCOMPARE(tool.readAllStandardOutput(), QByteArray());
    const QByteArray err = tool.readAllStandardError();
    QVERIFY2(err.startsWith("hash-password.py: ") && !err.contains("Traceback"), err.constData());
}

// What the tool takes (a file saved with a byte-order mark included) logs in when typed key
// by key into the login window, however the focus moves.
void TestPasswordTool::acceptedPasswordLogsInWhenTyped_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("typed");
    QTest::newRow("eight characters") << QByteArray("Qt2026ks\n") << QString("Qt2026ks");
    QTest::newRow("byte-order mark") << QByteArray("\xef\xbb\xbfQt2026\r\n") << QString("Qt2026");
    QTest::newRow("eight Chinese characters") << QString("考试工作站的密码\n").toUtf8() << QString("考试工作站的密码");
}

void TestPasswordTool::acceptedPasswordLogsInWhenTyped() {
    QFETCH(QByteArray, input);
    QFETCH(QString, typed);
    const Run r = fromInput(input);
    QCOMPARE(r.exitCode, 0);
    ClientFolder c;
    c.ws().settings.set("login", "password_hash", QString::fromUtf8(r.out.trimmed()));
    frmLogin window(c.ws());
    std::unique_ptr<Frmbfhf> main;
    QObject::connect(&window, &frmLogin::mainWindowOpened, [&main](Frmbfhf* w) { main.reset(w); });
    window.load();
    window.show();
    QApplication::setActiveWindow(&window);
    QVERIFY(QTest::qWaitForWindowActive(&window));
    // one key press a character, as a keyboard sends them (QTest's own clicks take ASCII only)
    for (const QChar ch : typed) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(QApplication::focusWidget(), &press);
        QApplication::sendEvent(QApplication::focusWidget(), &release);
    }
    QTest::mouseClick(window.findChild<QPushButton*>("Cmdok"), Qt::LeftButton);
    QVERIFY2(main, qPrintable(c.ui.messages().join('|')));
}

QTEST_MAIN(TestPasswordTool)
#include "tst_passwordtool.moc"
