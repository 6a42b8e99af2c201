/*
 * Checks getShowScore against a scripted local exam server and a bare client folder. Each row of
 * showScore_data pairs one reply for the settings page with the integer the call must return, and
 * showScore runs that row against a fresh server. The rows show that a score is rounded half to
 * even, and that a reply that is unparsable, out of range, oversized, not a 200 page or missing
 * gives 0. In every row the workstation error is left unset. requestBytes fixes the exact XML body
 * that is posted, and noServerAddress shows that an empty server address gives 0 and leaves no
 * error behind.
 */
#include "handin/examsettings.h"
#include "support/clientfolder.h"
#include "support/examserver.h"

#include <QJsonObject>
#include <QtTest>

using namespace ws;

namespace {
// The settings page path; the scripted server is keyed by it, and requestBytes checks that the
// request goes there.
const char* kPage = "/InteractData/XmlGetExamSeting.aspx";
// Wraps a body as a status-200 answer in the script form that ExamServer is built from.
QJsonObject reply(const QString& body) { return httpReply(200, body); }
}  // namespace

class TestExamSettings : public QObject {
    Q_OBJECT
private slots:
    void showScore_data();
    void showScore();
    void requestBytes();
    void noServerAddress();
};

void TestExamSettings::showScore_data() {
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<int>("expected");
    QTest::newRow("1") << reply("<root><showScore>1</showScore></root>") << 1;
    QTest::newRow("0") << reply("<root><showScore>0</showScore></root>") << 0;
    // Ties go to the even integer: 2.5 gives 2 here and 3.5 gives 4 on the next row, not 3 and 4.
    QTest::newRow("2.5 to even") << reply("<root><showScore>2.5</showScore></root>") << 2;
    QTest::newRow("3.5 to even") << reply("<root><showScore>3.5</showScore></root>") << 4;
    QTest::newRow("empty text") << reply("<root><showScore></showScore></root>") << 0;
    QTest::newRow("yes") << reply("<root><showScore>yes</showScore></root>") << 0;
    QTest::newRow("no element") << reply("<root><error></error></root>") << 0;
    // An error element with text does not hide a showScore value beside it, and the root element's
    // name is not checked.
    QTest::newRow("error text too") << reply("<x><error>busy</error><showScore>1</showScore></x>") << 1;
    // A number too large to keep gives 0 rather than a cut-down value.
    QTest::newRow("too large") << reply("<root><showScore>40000</showScore></root>") << 0;
    QTest::newRow("not xml") << reply("Server Error") << 0;
    // Padding the reply with 4095 empty elements makes it too long, so even a well-formed
    // showScore of 1 is ignored and 0 comes back.
    QTest::newRow("longer than its answers can be")
        << reply("<root><showScore>1</showScore>" + QString("<a/>").repeated(4095) + "</root>") << 0;
    QTest::newRow("empty reply") << reply("") << 0;
    // Any status other than 200 gives 0, whatever the body holds.
    QTest::newRow("500 page") << httpReply(500, "oops") << 0;
    // This script entry has no reply body at all, so the call must give up waiting and return 0.
    QTest::newRow("no answer") << QJsonObject{{"no_answer", true}} << 0;
}

void TestExamSettings::showScore() {
    QFETCH(QJsonObject, answer);
    QFETCH(int, expected);
    ExamServer server(QJsonObject{{kPage, answer}});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    ClientFolder c(ClientFolder::Bare, {{"server", server.baseUrl()}, {"proid", "P1"}});
    // A short stall timeout keeps the no-answer row from holding the test up.
    c.ws().settings.set("http", "stall_timeout", "2");
    QCOMPARE(int(getShowScore(c.ws(), "1001")), expected);
    // Failure is quiet: no row, however bad its reply, may set the workstation error.
    QVERIFY(!c.ws().err.isSet());
}

void TestExamSettings::requestBytes() {
    ExamServer server(QJsonObject{{kPage, reply("<root><showScore>1</showScore></root>")}});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    ClientFolder c(ClientFolder::Bare, {{"server", server.baseUrl()}, {"proid", "P1"}});
    // The & in the test id must be escaped as &amp; in the body, as the byte compare below shows.
    QCOMPARE(int(getShowScore(c.ws(), "10&01")), 1);
    const auto reqs = server.requests();
    QCOMPARE(reqs.size(), 1);
    QCOMPARE(reqs[0].path, QString(kPage));
    // Compared byte for byte, so the CRLF line ends and the order testid then proid are both part
    // of what is checked.
    QCOMPARE(reqs[0].body, QByteArray("<?xml version='1.0' ?>\r\n<root>\r\n<testid>10&amp;01</testid>\r\n"
                                      "<proid>P1</proid></root>"));
}

void TestExamSettings::noServerAddress() {
    ClientFolder c(ClientFolder::Bare, {{"server", ""}});
    // A stale error set before the call must be gone afterwards, even though no request can be
    // made without a server address.
    c.ws().err.set(9, "kept");
    QCOMPARE(int(getShowScore(c.ws(), "1")), 0);
    QVERIFY(!c.ws().err.isSet());
}

QTEST_MAIN(TestExamSettings)
#include "tst_examsettings.moc"
