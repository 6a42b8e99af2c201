// The bounds on the examination server's XML replies: what is refused and why, and that
// every reply within them reads exactly as the plain document parser reads it.
#include "support/clientfolder.h"
#include "support/examserver.h"
#include "workstation/postxml.h"
#include "workstation/xmlreply.h"

#include <QRegularExpression>
#include <QtTest>

using namespace ws;

namespace {

// Builds levels nested <a> elements around inner, so nested(2, "x") gives "<a><a>x</a></a>" at
// depth 2; each level adds 7 characters, so nested(60000) is 420000 characters long.
QString nested(int levels, const QString& inner = {}) {
    return QStringLiteral("<a>").repeated(levels) + inner + QStringLiteral("</a>").repeated(levels);
}

// The root counts as an element too, so flatChildren(4095) holds 4096 elements and sits exactly at
// the bound, while flatChildren(4096) holds 4097 and is refused.
QString flatChildren(qsizetype count) { return "<root>" + QStringLiteral("<a/>").repeated(count) + "</root>"; }

// One empty root carrying a0 to a(count-1); with the root's own element the tally is count plus
// one, so 4095 attributes stays at the bound.
QString attributes(int count) {
    QString s = "<root";
    for (int i = 0; i < count; ++i) s += QStringLiteral(" a%1=''").arg(i);
    return s + "/>";
}

// A declared default gives each <a/> count attributes it does not carry in the text.
QString declaredDefaults(int count, int elements) {
    // The ATTLIST sits in an internal document type part, so the reply is refused for the
    // declaration itself; 100 defaults on 50 elements would otherwise expand to 5000 attributes.
    QString s = "<!DOCTYPE root [<!ATTLIST a";
    for (int i = 0; i < count; ++i) s += QStringLiteral(" d%1 CDATA 'x'").arg(i);
    return s + ">]><root>" + QStringLiteral("<a/>").repeated(elements) + "</root>";
}

// These are compared whole against both xmlReplyRefusal and the reader's refusal field, so they
// must match the reader's wording exactly.
const QString kTooDeep = QStringLiteral("服务器的回复嵌套超过32层，已拒绝");
const QString kTooMany = QStringLiteral("服务器的回复超过4096个元素和属性，已拒绝");
const QString kEntities = QStringLiteral("服务器的回复声明了实体，已拒绝");
const QString kDeclarations = QStringLiteral("服务器的回复带有文档类型的内部声明，已拒绝");
// The number in the message is the limit passed in, not the reply's length; the "one character
// over" row passes version.size() - 1 and expects that same number back.
QString tooLong(qsizetype n) { return QStringLiteral("服务器的回复超过%1个字符，已拒绝").arg(n); }

// The reference reading: default setContent, serialised with indent -1 so no whitespace is added;
// a failed parse gives an empty string, which marks an unreadable reply.
QString plainParse(const QString& text) {
    QDomDocument doc;
    return doc.setContent(text) ? doc.toString(-1) : QString();
}

}  // namespace

// bounds checks the pure functions on literal text, while repliesFromServer sends bytes through an
// ExamServer and PostXml so that the encoding is decoded before the bounds apply.
class TestXmlReply : public QObject {
    Q_OBJECT
private slots:
    void bounds_data();
    void bounds();
    void repliesFromServer_data();
    void repliesFromServer();
};

void TestXmlReply::bounds_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<qsizetype>("maxChars");
    QTest::addColumn<QString>("refusal");  // "" = read as the plain parser reads it
    // 1048576 characters is well above the 420000 of nested(60000), so in the "60000 levels" row
    // only depth can cause the refusal.
    const qsizetype big = 1 << 20;
    const QString version = "<root><error></error><version_no>2.0</version_no><soft_cmt>修正</soft_cmt></root>";
    QTest::newRow("answer") << version << kTextXmlReply << "";
    QTest::newRow("declaration of another encoding")
        << "<?xml version=\"1.0\" encoding=\"GBK\"?><root><error>考号不存在</error></root>" << kShortXmlReply << "";
    QTest::newRow("undeclared prefix") << "<root><x:a y:b='1'>t</x:a></root>" << kShortXmlReply << "";
    QTest::newRow("document type without entities") << "<!DOCTYPE root><root/>" << kShortXmlReply << "";
    // Text the plain parser cannot read is not refused; it simply comes back unreadable with an
    // empty refusal.
    QTest::newRow("not xml") << "<html><body>404<br></body></html>" << kShortXmlReply << "";
    QTest::newRow("empty") << "" << kShortXmlReply << "";
    QTest::newRow("two roots") << "<root/><root/>" << kShortXmlReply << "";

    // A limit equal to the length passes; one character less refuses.
    QTest::newRow("length at the bound") << version << version.size() << "";
    QTest::newRow("one character over") << version << version.size() - 1 << tooLong(version.size() - 1);
    QTest::newRow("long comment") << "<root><soft_cmt>" + QString(kTextXmlReply, u'修') + "</soft_cmt></root>"
                                  << kTextXmlReply << tooLong(kTextXmlReply);

    QTest::newRow("depth at the bound") << nested(32, "x") << kShortXmlReply << "";
    QTest::newRow("one level deeper") << nested(33, "x") << kShortXmlReply << kTooDeep;
    QTest::newRow("60000 levels") << nested(60000) << big << kTooDeep;
    // Both the length and the depth bounds are broken here and the length refusal is the one
    // expected, so the length check must take precedence.
    QTest::newRow("60000 levels, page bound") << nested(60000) << kTextXmlReply << tooLong(kTextXmlReply);
    // Never-closed tags are still refused for depth, so depth is counted while reading rather than
    // after a successful parse.
    QTest::newRow("deep and never closed") << QStringLiteral("<a>").repeated(40) << kShortXmlReply << kTooDeep;

    QTest::newRow("elements at the bound") << flatChildren(4095) << kTextXmlReply << "";
    QTest::newRow("one element more") << flatChildren(4096) << kTextXmlReply << kTooMany;
    QTest::newRow("attributes at the bound") << attributes(4095) << kTextXmlReply << "";
    QTest::newRow("one attribute more") << attributes(4096) << kTextXmlReply << kTooMany;
    QTest::newRow("declared default attributes") << declaredDefaults(100, 50) << kTextXmlReply << kDeclarations;

    QTest::newRow("entity declared")
        << "<!DOCTYPE root [<!ENTITY e \"" + QString(4000, u'x') + "\">]><root>" + QStringLiteral("&e;").repeated(4000) +
               "</root>"
        << kTextXmlReply << kEntities;
    // An entity declaration is refused even when nothing uses it.
    QTest::newRow("entity declared, not used") << "<!DOCTYPE root [<!ENTITY e 'x'>]><root/>" << kShortXmlReply << kEntities;
    // a long default on a few elements would stay within every other bound
    QTest::newRow("long attribute default")
        << "<!DOCTYPE root [<!ATTLIST a x CDATA \"" + QString(2000, u'x') + "\">]><root>" + QStringLiteral("<a/>").repeated(1000) +
               "</root>"
        << kTextXmlReply << kDeclarations;
    QTest::newRow("element declared") << "<!DOCTYPE root [<!ELEMENT root EMPTY>]><root/>" << kShortXmlReply << kDeclarations;
    QTest::newRow("notation declared") << "<!DOCTYPE root [<!NOTATION n SYSTEM 'n'>]><root/>" << kShortXmlReply
                                       << kDeclarations;
    // Any internal part is refused, even an empty one, while an external identifier alone (next
    // row) is accepted.
    QTest::newRow("empty internal part") << "<!DOCTYPE root []><root/>" << kShortXmlReply << kDeclarations;
    QTest::newRow("external document type only") << "<!DOCTYPE root SYSTEM 'root.dtd'><root/>" << kShortXmlReply << "";
    // a bracket inside a quoted literal opens nothing; one after the external id does
    QTest::newRow("bracket in the system literal") << "<!DOCTYPE root SYSTEM 'v[2]/root.dtd'><root/>" << kShortXmlReply << "";
    QTest::newRow("bracket in the public form's system literal")
        << "<!DOCTYPE root PUBLIC \"-//x//DTD r//EN\" \"r[1].dtd\"\n><root/>" << kShortXmlReply << "";
    // The "]>[" inside the quoted literal must be skipped; only the bracket after it opens the
    // internal part.
    QTest::newRow("literal with brackets, then an internal part")
        << "<!DOCTYPE root SYSTEM \"]>[\" [<!ELEMENT root EMPTY>]><root/>" << kShortXmlReply << kDeclarations;
    QTest::newRow("empty internal part after the external id")
        << "<!DOCTYPE root PUBLIC '-//x//EN' 'r.dtd' [ ]><root/>" << kShortXmlReply << kDeclarations;
    QTest::newRow("notation after a bracketed literal")
        << "<!DOCTYPE root SYSTEM 'a[' [<!NOTATION n SYSTEM 'n'>]><root/>" << kShortXmlReply << kDeclarations;
}

void TestXmlReply::bounds() {
    QFETCH(QString, text);
    QFETCH(qsizetype, maxChars);
    QFETCH(QString, refusal);
    QCOMPARE(xmlReplyRefusal(text, maxChars), refusal);
    if (!refusal.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^reply of page\\.aspx refused: " + refusal + "$"));
    const XmlReply reply = readXmlReply(text, maxChars, "page.aspx");
    QCOMPARE(reply.refusal, refusal);
    if (refusal.isEmpty()) {
        QCOMPARE(reply.doc.toString(-1), plainParse(text));
        // Readability follows the plain parser, which covers the "not xml", "empty" and "two
        // roots" rows.
        QCOMPARE(reply.readable(), !plainParse(text).isEmpty());
    } else {
        QVERIFY(!reply.readable());
        // A refused reply keeps no document, even a partial one.
        QVERIFY(reply.doc.isNull());
    }
}

void TestXmlReply::repliesFromServer_data() {
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QString>("error");    // the error child's text
    QTest::addColumn<QString>("refusal");  // "" = not refused
    const QString answer = "<root><error>考号不存在</error></root>";
    const QString declared = "<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n" + answer;
    QTest::newRow("utf-8, no charset") << httpReply(200, answer) << "考号不存在" << "";
    QTest::newRow("utf-8, charset named") << httpReply(200, answer, {{"Content-Type", "text/xml; charset=utf-8"}})
                                          << "考号不存在" << "";
    // body_gbk rows send GBK bytes, with the charset given either nowhere, in the XML declaration,
    // or in the header; all must decode to the same error text.
    QTest::newRow("gbk, no charset") << QJsonObject{{"body_gbk", answer}} << "考号不存在" << "";
    QTest::newRow("gbk, declared in the text") << QJsonObject{{"body_gbk", declared}} << "考号不存在" << "";
    QTest::newRow("gbk, charset named")
        << QJsonObject{{"body_gbk", declared}, {"headers", QJsonObject{{"Content-Type", "text/xml; charset=GBK"}}}}
        << "考号不存在" << "";
    // Wrapping in root gives 420013 characters, beyond kShortXmlReply, so this row is refused for
    // length rather than depth.
    QTest::newRow("60000 levels") << httpReply(200, "<root>" + nested(60000) + "</root>") << ""
                                  << tooLong(kShortXmlReply);
    QTest::newRow("33 levels, gbk") << QJsonObject{{"body_gbk", nested(33, "考号")}} << "" << kTooDeep;
}

void TestXmlReply::repliesFromServer() {
    QFETCH(QJsonObject, reply);
    QFETCH(QString, error);
    QFETCH(QString, refusal);
    ClientFolder client(ClientFolder::Bare, {{"proid", "P01"}});
    quickHttp(client.ws());
    ExamServer server(QJsonObject{{"/page.aspx", reply}});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    const QString text = PostXml(client.ws(), server.baseUrl() + "/page.aspx", XmlEnvelope().add("testid", "1").text());
    // The transfer itself must not set an error even when the reply is later refused; refusal
    // happens only when the text is read.
    QVERIFY(!client.ws().err.isSet());
    // Anchored only at the end, because the start of the warning carries the page name.
    if (!refusal.isEmpty()) QTest::ignoreMessage(QtWarningMsg, QRegularExpression(" refused: " + refusal + "$"));
    const XmlReply xml = readXmlReply(text, kShortXmlReply, "page.aspx");
    QCOMPARE(xml.refusal, refusal);
    QCOMPARE(xml.readable(), refusal.isEmpty());
    // On a refused reply root() yields a null element, so the error text reads as empty, matching
    // the "" in those rows.
    QCOMPARE(xml.root().firstChildElement("error").text(), error);
}

QTEST_GUILESS_MAIN(TestXmlReply)
#include "tst_xmlreply.moc"
