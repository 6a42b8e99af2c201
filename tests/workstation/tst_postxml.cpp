/*
 * Checks how XmlEnvelope builds request text and how PostXml posts it to a local ExamServer and
 * returns the reply. The envelope rows compare bytes exactly: a header and opening root, one
 * CRLF-ended element per add call, and a closing root followed by CRLF only when text() is asked
 * for it. The request rows check that PostXml puts a proid element from client.ini before every
 * lowercase </root>, then sends the text raw as a POST body. PostXml returns the reply body
 * whatever the HTTP status, and sets error 555 only when the body is empty or no reply arrives.
 */
#include "support/clientfolder.h"
#include "support/examserver.h"
#include "workstation/postxml.h"

#include <QJsonArray>
#include <QTcpServer>
#include <QtTest>

using namespace ws;

namespace {

// Page that requestBytes and callerTextReceivesProid post to; requestBytes also checks that the
// recorded request path equals it.
const char kPage[] = "/InteractData/XmlGetAllWsNo.aspx";

}  // namespace

// Qt Test runs each slot once per row of the table filled by the _data slot of the same name.
class TestPostXml : public QObject {
    Q_OBJECT
private slots:
    void envelope_data();
    void envelope();
    void requestBytes_data();
    void requestBytes();
    void callerTextReceivesProid();
    void replies_data();
    void replies();
};

void TestPostXml::envelope_data() {
    QTest::addColumn<QList<QStringList>>("elements");  // name, value[, "prepared"]
    QTest::addColumn<bool>("finalBreak");
    QTest::addColumn<QByteArray>("expected");
    // The same header starts every envelope, with CRLF after the declaration and after the opening
    // root.
    const QByteArray head = "<?xml version='1.0' ?>\r\n<root>\r\n";
    QTest::newRow("hello message")
        << QList<QStringList>{{"msg", "hello"}} << true << head + "<msg>hello</msg>\r\n</root>\r\n";
    QTest::newRow("two empty elements")
        << QList<QStringList>{{"cardid", ""}, {"cardpwd", ""}} << true
        << head + "<cardid></cardid>\r\n<cardpwd></cardpwd>\r\n</root>\r\n";
    // text(false) drops only the CRLF after </root>; each element line still ends in CRLF.
    QTest::newRow("no final line break")
        << QList<QStringList>{{"testid", "7"}} << false << head + "<testid>7</testid>\r\n</root>";
    QTest::newRow("names keep their case")
        << QList<QStringList>{{"StuNo", "1"}, {"stuno", "2"}, {"Pgrade_no", "3"}} << true
        << head + "<StuNo>1</StuNo>\r\n<stuno>2</stuno>\r\n<Pgrade_no>3</Pgrade_no>\r\n</root>\r\n";
    // Only &, < and > become entities; apostrophes and double quotes pass through unchanged.
    QTest::newRow("values escaped")
        << QList<QStringList>{{"stu_name", "A&B <C> 'd' \"e\""}} << true
        << head + "<stu_name>A&amp;B &lt;C&gt; 'd' \"e\"</stu_name>\r\n</root>\r\n";
    QTest::newRow("chinese unchanged")
        << QList<QStringList>{{"stu_unit", QString::fromUtf8("第一考场")}} << true
        << head + QString::fromUtf8("<stu_unit>第一考场</stu_unit>\r\n</root>\r\n").toUtf8();
    // addPrepared takes the value as already escaped, so &lt; stays as it is instead of becoming
    // &amp;lt;.
    QTest::newRow("prepared value kept")
        << QList<QStringList>{{"QstAsw", "1&lt;2&apos;", "prepared"}} << true
        << head + "<QstAsw>1&lt;2&apos;</QstAsw>\r\n</root>\r\n";
}

void TestPostXml::envelope() {
    QFETCH(QList<QStringList>, elements);
    QFETCH(bool, finalBreak);
    QFETCH(QByteArray, expected);
    XmlEnvelope e;
    for (const QStringList& el : elements) {
        // A third list entry of any content selects addPrepared; a pair goes through add, which
        // escapes.
        if (el.size() > 2) e.addPrepared(el[0], el[1]);
        else e.add(el[0], el[1]);
    }
    // Compared as UTF-8 bytes so the Chinese row is checked byte for byte.
    QCOMPARE(e.text(finalBreak).toUtf8(), expected);
}

void TestPostXml::requestBytes_data() {
    QTest::addColumn<QString>("proid");
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QByteArray>("sent");
    const QByteArray head = "<?xml version='1.0' ?>\r\n<root>\r\n";
    // proid is placed directly before </root> with no CRLF between them, while the line break
    // after </root> is kept.
    QTest::newRow("five lines")
        << "P01" << XmlEnvelope().add("StuNo", "2024001").add("testid", "12").text()
        << head + "<StuNo>2024001</StuNo>\r\n<testid>12</testid>\r\n<proid>P01</proid></root>\r\n";
    QTest::newRow("no final break")
        << "P01" << XmlEnvelope().add("testid", "12").text(false)
        << head + "<testid>12</testid>\r\n<proid>P01</proid></root>";
    // A proid element the caller already wrote is left in place and another one is still inserted
    // before </root>.
    QTest::newRow("own proid kept, one added")
        << "P01" << XmlEnvelope().add("stuno", "9").add("proid", "P01").add("unitno", "U").text()
        << head + "<stuno>9</stuno>\r\n<proid>P01</proid>\r\n<unitno>U</unitno>\r\n<proid>P01</proid></root>\r\n";
    // Each lowercase </root> receives a proid, even in text not built by XmlEnvelope.
    QTest::newRow("two closing tags")
        << "P01" << "<root></root><root></root>"
        << QByteArray("<root><proid>P01</proid></root><root><proid>P01</proid></root>");
    // Without a proid key in client.ini an empty proid element is still inserted.
    QTest::newRow("no proid in client.ini")
        << "" << XmlEnvelope().add("testid", "1").text()
        << head + "<testid>1</testid>\r\n<proid></proid></root>\r\n";
    QTest::newRow("closing tag of other case untouched")
        << "P01" << "<ROOT>x</ROOT>" << QByteArray("<ROOT>x</ROOT>");
    // Content-Length must match the UTF-8 byte count, which for Chinese text is larger than the
    // character count.
    QTest::newRow("chinese counted in bytes")
        << QString::fromUtf8("项目") << XmlEnvelope().add("StuNo", QString::fromUtf8("考生一")).text()
        << head + QString::fromUtf8("<StuNo>考生一</StuNo>\r\n<proid>项目</proid></root>\r\n").toUtf8();
}

void TestPostXml::requestBytes() {
    QFETCH(QString, proid);
    QFETCH(QString, xml);
    QFETCH(QByteArray, sent);
    QMap<QString, QString> ini{{"item_id", "VONK"}, {"server", "http://x"}};
    // The proid key is left out of client.ini for the empty-proid row.
    if (!proid.isEmpty()) ini.insert("proid", proid);
    ClientFolder client(ClientFolder::Bare, ini);
    quickHttp(client.ws());
    ExamServer server(QJsonObject{{kPage, httpReply(200, "<root><error></error></root>")}});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));

    // std::as_const makes PostXml take the text as const, so xml is not changed here;
    // callerTextReceivesProid covers a caller's modifiable string.
    const QString reply = PostXml(client.ws(), server.baseUrl() + kPage, std::as_const(xml));
    QCOMPARE(reply, QString("<root><error></error></root>"));
    // A good reply leaves no error set.
    QVERIFY(!client.ws().err.isSet());

    const auto reqs = server.requests();
    QCOMPARE(reqs.size(), 1);
    const RecordedRequest& r = reqs[0];
    QCOMPARE(r.method, QString("POST"));
    QCOMPARE(r.path, QString(kPage));
    QCOMPARE(r.body, sent);
    // The body goes out with only a Content-Length header: no Content-Type, and no Expect header
    // that would make the client wait for a 100 Continue.
    QCOMPARE(r.header("Content-Length"), QByteArray::number(sent.size()));
    QVERIFY(!r.hasHeader("Content-Type"));
    QVERIFY(!r.hasHeader("Expect"));
}

void TestPostXml::callerTextReceivesProid() {
    ClientFolder client(ClientFolder::Bare, {{"proid", "P7"}});
    quickHttp(client.ws());
    ExamServer server(QJsonObject{{kPage, httpReply(200, "<root/>")}});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    QString xml = XmlEnvelope().add("testid", "1").text();
    PostXml(client.ws(), server.baseUrl() + kPage, xml);
    // PostXml writes the inserted proid back into the caller's string, so afterwards it holds what
    // was sent.
    QVERIFY(xml.endsWith("<testid>1</testid>\r\n<proid>P7</proid></root>\r\n"));
}

void TestPostXml::replies_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("error");
    QTest::newRow("xml reply") << "ok" << "<root><error></error></root>" << 0;
    // An empty 200 body counts as no reply: error 555 with the fixed description checked in
    // replies.
    QTest::newRow("empty body") << "empty" << "" << 555;
    QTest::newRow("server down") << "refused" << "" << 555;
    QTest::newRow("unresolvable host") << "dns" << "" << 555;
    QTest::newRow("never answers") << "hang" << "" << 555;
    QTest::newRow("closes without reply") << "drop" << "" << 555;
    // the status is not looked at: an error page's body is the reply
    QTest::newRow("page does not exist") << "missing" << "<html><body>404 Not Found</body></html>" << 0;
    QTest::newRow("server error page") << "error500" << "Server Error" << 0;
    QTest::newRow("error page carrying an answer") << "answer500" << QString::fromUtf8("<root><error>换机成功</error></root>") << 0;
    // The 302 is not followed to /ok; the redirect's own body is returned.
    QTest::newRow("redirect with a body") << "moved" << "<root/>" << 0;
    QTest::newRow("other success status") << "created" << "<root/>" << 0;
    QTest::newRow("500 without body") << "empty500" << "" << 555;
    QTest::newRow("not xml") << "text" << "hello there" << 0;
    // The /gbk page's script gives its body under body_gbk, and the reply must come back as the
    // same Chinese characters.
    QTest::newRow("gbk reply") << "gbk" << QString::fromUtf8("<root><error>考号不存在</error></root>") << 0;
}

void TestPostXml::replies() {
    QFETCH(QString, kind);
    QFETCH(QString, expected);
    QFETCH(int, error);
    ClientFolder client(ClientFolder::Bare, {{"proid", "P01"}});
    quickHttp(client.ws());
    // hang and drop have no entry here, so withFailingPages must supply those paths; otherwise
    // they would get a 404 page with error 0.
    ExamServer server(withFailingPages(QJsonObject{
        {"/ok", httpReply(200, "<root><error></error></root>")},
        {"/empty", httpReply(200, "")},
        {"/error500", httpReply(500, "Server Error")},
        {"/empty500", httpReply(500, "")},
        {"/answer500", httpReply(500, QString::fromUtf8("<root><error>换机成功</error></root>"))},
        {"/moved", httpReply(302, "<root/>", {{"Location", "/ok"}})},
        {"/created", httpReply(201, "<root/>")},
        {"/text", httpReply(200, "hello there")},
        {"/gbk", QJsonObject{{"body_gbk", QString::fromUtf8("<root><error>考号不存在</error></root>")}}}}));
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    QString url = server.baseUrl() + "/" + kind;
    // refused and dns need a URL away from the test server, and unreachableUrl gives one for each
    // kind.
    if (kind == "refused" || kind == "dns") url = unreachableUrl(kind);

    // An earlier error is set first so the check below shows PostXml clears it: a good reply
    // leaves number 0 and an empty description.
    client.ws().err.set(9, "earlier failure");
    const QString reply = PostXml(client.ws(), url, XmlEnvelope().add("testid", "1").text());
    QCOMPARE(reply, expected);
    QCOMPARE(client.ws().err.number, error);
    QCOMPARE(client.ws().err.description, error ? QString::fromUtf8("返回信息为空") : QString());
}

QTEST_GUILESS_MAIN(TestPostXml)
#include "tst_postxml.moc"
