// Procedures that no operation calls, kept whole: the exam-setting check, the default
// client.dat, the FTP client's wait question and the window's Wait.
#include "answerdata/clientdat.h"
#include "ftp/askwait.h"
#include "ftp/timeout.h"
#include "handin/examsettings.h"
#include "platform/errors.h"
#include "platform/inifile.h"
#include "support/clientfolder.h"
#include "support/examserver.h"
#include "support/files.h"
#include "workstation/config.h"
#include "workstation/wait.h"

#include <QJsonObject>
#include <QtTest>

using namespace ws;

namespace {
// The page checkTestQx posts to; each test scripts its reply.
const char* kQxPage = "/InteractData/XmlCheckTestQx.aspx";
}

class TestUncalled : public QObject {
    Q_OBJECT
private slots:
    void checkTestQxRequest();
    void checkTestQxReplies_data();
    void checkTestQxReplies();
    void clientDat();
    void clientDatCannotBeWritten();
    void askToWait_data();
    void askToWait();
    void waitDoesNothing();
};

// The body is CRLF-separated XML. The candidate number is escaped, so "2026<1>" becomes
// "2026&lt;1&gt;", and proid comes from the value given to ClientFolder. An empty error element
// gives false.
void TestUncalled::checkTestQxRequest() {
    ExamServer server(QJsonObject{{kQxPage, httpReply(200, "<root><error></error></root>")}});
    ClientFolder c(ClientFolder::Bare, {{"proid", "P1"}});
    c.ws().state.gcWeb = server.baseUrl();
    QCOMPARE(checkTestQx(c.ws(), "2026<1>", "E1", "1001"), false);
    const auto reqs = server.requests();
    QCOMPARE(reqs.size(), 1);
    QCOMPARE(reqs[0].path, QString(kQxPage));
    QCOMPARE(reqs[0].body, QByteArray("<?xml version='1.0' ?>\r\n<root>\r\n<StuNo>2026&lt;1&gt;</StuNo>\r\n"
                                      "<ExamNo>E1</ExamNo>\r\n<lnTestId>1001</lnTestId>\r\n<proid>P1</proid></root>\r\n"));
}

// Of these three replies, only the one that is not XML makes checkTestQx throw VbError. An error
// text and an empty reply both give false.
void TestUncalled::checkTestQxReplies_data() {
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<bool>("raises");
    QTest::newRow("error text") << httpReply(200, "<root><error>no</error></root>") << false;
    QTest::newRow("empty reply") << httpReply(200, "") << false;
    QTest::newRow("not xml") << httpReply(200, "Server Error") << true;
}

void TestUncalled::checkTestQxReplies() {
    QFETCH(QJsonObject, reply);
    QFETCH(bool, raises);
    ExamServer server(QJsonObject{{kQxPage, reply}});
    ClientFolder c(ClientFolder::Bare, {{"proid", "P1"}});
    c.ws().state.gcWeb = server.baseUrl();
    if (raises)
        QVERIFY_THROWS_EXCEPTION(platform::VbError, checkTestQx(c.ws(), "1", "E1", "1"));
    else
        QCOMPARE(checkTestQx(c.ws(), "1", "E1", "1"), false);
}

// The web address comes from the clientdat setting and stu_no from txtStuNo. The three folders are
// the program's parent folder joined with exam, examsys and examsys.bak.
void TestUncalled::clientDat() {
    ClientFolder c(ClientFolder::Bare);
    c.ws().settings.set("clientdat", "web", "http://exam.example");
    c.ws().state.txtStuNo = "20260001";
    writeFile(c.path("client.dat"), "[old]\r\nkey=1\r\n");
    QVERIFY(writeClientDat(c.ws()));
    const QString parent = QFileInfo(c.program()).absolutePath();
    const QString dat = c.path("client.dat");
    const QList<QStringList> expected{
        {"client", "tester_no", ""}, {"client", "ws_no", "9999"}, {"client", "proxy", ""}, {"client", "ip", ""},
        {"client", "mac", ""}, {"client", "test_dir", parent + "/exam"}, {"client", "testsys_dir", parent + "/examsys"},
        {"client", "testsysbak_dir", parent + "/examsys.bak"}, {"student", "stu_no", "20260001"},
        {"student", "stu_status", "2"}, {"student", "left_minutes", "45"}, {"server", "web", "http://exam.example"},
        {"test", "exm_no", ""}, {"test", "exm_name", ""}, {"test", "exm_type", ""}, {"test", "exm_minutes", "60"},
        {"test", "test_id", "88"}};
    for (const QStringList& k : expected) QCOMPARE(GetIniValue(dat, k[0], k[1]), k[2]);
    // The file is rewritten whole, so the old section is gone.
    QVERIFY(!readFile(dat).contains("[old]"));
    // the keys in the order written
    const QString text = QString::fromUtf8(readFile(dat));
    // Keys of the client section come in written order, and the student, server and test sections
    // follow one another in that order.
    QVERIFY(text.indexOf("tester_no") < text.indexOf("testsysbak_dir") && text.indexOf("[student]") < text.indexOf("[server]") &&
            text.indexOf("[server]") < text.indexOf("[test]"));
}

void TestUncalled::clientDatCannotBeWritten() {
    ClientFolder c(ClientFolder::Bare);
    // A folder where client.dat should be makes the write fail. The failure must come as VbError,
    // not as a false return.
    QDir().mkpath(c.path("client.dat"));  // a folder in its place
    QVERIFY_THROWS_EXCEPTION(platform::VbError, [[maybe_unused]] const bool written = writeClientDat(c.ws()));
}

void TestUncalled::askToWait_data() {
    QTest::addColumn<bool>("yes");
    QTest::newRow("yes") << true;
    QTest::newRow("no") << false;
}

// A timer set to 5 and ticked twice has a count of 2. The question is asked once with Yes/No
// buttons. Yes resets the count to 0 and No leaves it at 2; in both cases the timer keeps running.
void TestUncalled::askToWait() {
    QFETCH(bool, yes);
    ScriptedUi ui;
    ui.answer(yes ? platform::MsgResult::Yes : platform::MsgResult::No);
    ftp::CTimeout timer;
    timer.setTimeoutValue(5);
    timer.StartTimer();
    timer.TimeoutTick();
    timer.TimeoutTick();
    QCOMPARE(ftp::AskToWaitForServer(ui, timer), yes);
    QCOMPARE(ui.calls.size(), 1);
    QCOMPARE(ui.calls[0].text, QString("A time-out occurred while communicating with the server.The server took too long "
                                       "to respond.\r\n\r\nWould you like to wait for server response?"));
    QCOMPARE(ui.calls[0].title, QString("Time out"));
    QCOMPARE(ui.calls[0].icon, platform::MsgIcon::Question);
    QCOMPARE(ui.calls[0].buttons, platform::MsgButtons::YesNo);
    QCOMPARE(timer.count(), short(yes ? 0 : 2));
    QVERIFY(timer.isRunning());
}

// Wait makes no ui call of any kind, whatever the delay and text.
void TestUncalled::waitDoesNothing() {
    ClientFolder c(ClientFolder::Bare);
    Wait(c.ws(), 5, "Upload To x");
    QVERIFY(c.ui.calls.isEmpty());
}

QTEST_MAIN(TestUncalled)
#include "tst_uncalled.moc"
