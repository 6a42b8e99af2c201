/*
 * Tests how a candidate's result message is built and posted: uploadResultByHand for the Test2
 * layout and uploadResult2 for Test1. It also tests the helpers getTwoPassDiffPercent,
 * getJudgeErrorInfo and xmlEscape, whose values appear as elements of the posted XML. Each test
 * builds a Fixture, which starts an ExamServer that accepts both pages, fixes the clock, unpacks
 * the candidate's data and applies SQL to set the scores. The function under test then posts, and
 * the test reads the last request body, either whole against a golden file or element by element.
 * The client's scripted ui records prompts and wait boxes, so the tests also check which boxes
 * came up and in what order.
 */
#include "digest/md5.h"
#include "handin/resultmsg.h"
#include "handinfixture.h"
#include "platform/database.h"
#include "support/examserver.h"
#include "workstation/getmac.h"

#include <QJsonObject>
#include <QtTest>

using namespace ws;
using platform::MsgResult;

namespace {
// A 200 reply with an XML declaration and an empty error element; both upload functions return the
// empty string for it.
const QJsonObject kAccepted = httpReply(200, "<?xml version='1.0' ?><root><error></error></root>");

// Reads an expected body from handin/golden under the source tree. Machine-dependent parts stand
// there as placeholders, replaced before comparing.
QByteArray golden(const QString& name) { return readFile(QStringLiteral(TESTS_SOURCE_DIR "/handin/golden/") + name); }

// The candidate with scores of both passes and answers that need escaping.
const char* kScored =
    "UPDATE result SET rst_pnt = 2, rst_pnt1 = 2, rst_pnt2 = 2 WHERE qst_no = 'Q0001';"
    "UPDATE result SET rst_pnt = 0, rst_pnt1 = 0, rst_pnt2 = 0 WHERE qst_no IN ('Q0002', 'Q0003');"
    "UPDATE result SET rst_pnt = 12.5, rst_pnt1 = 12.5, rst_pnt2 = 12 WHERE qst_no = 'Q0101';"
    "UPDATE result SET rst_pnt = 20.5, rst_pnt1 = 20.5, rst_pnt2 = 20.5, "
    "  rst_asw = 'a&nbsp;b&nbspc & <d> \"q\"' WHERE qst_no = 'Q0102';"
    "UPDATE student SET stu_unit = 'R&D <1>' WHERE stu_no = '20260001';";

// The server is declared before h, so it is built first even in the initialiser list; h is given
// server.baseUrl(). extraSql replaces kScored rather than adding to it, which is why judgeErrors
// puts kScored in front of its own SQL.
struct Fixture {
    explicit Fixture(ClientFolder::Layout layout, const QString& extraSql = kScored)
        : server(QJsonObject{{kByHand, kAccepted}, {kResult2, kAccepted}}), h(layout, server.baseUrl()) {
        quickHttp(h.c.ws());
        h.c.ws().now = [] { return QDateTime(QDate(2026, 3, 7), QTime(10, 30, 5)); };
        // Unpacking comes first because the SQL runs against the unpacked copy at h.tmpDb().
        h.unpackCopy();
        exec(h.tmpDb(), extraSql);
    }
    static void exec(const QString& db, const QString& sql) { createDatabase(db, {}, sql); }
    // Body of the most recent request, or an empty array when nothing was posted.
    QByteArray lastBody() const {
        const auto r = server.requests();
        return r.isEmpty() ? QByteArray() : r.last().body;
    }
    QString element(const QString& name) const {
        const QString body = QString::fromUtf8(lastBody());
        const qsizetype a = body.indexOf("<" + name + ">");
        if (a < 0) return "<none>";
        const qsizetype b = body.indexOf("</" + name + ">", a);
        return body.mid(a + name.size() + 2, b - a - name.size() - 2);
    }
    // One confirmed by-hand upload with type 1, as most tests need.
    QString byHand() {
        std::int16_t type = 1;
        h.c.ui.answer(MsgResult::Yes, "真的要对考生[");
        return uploadResultByHand(h.c.ws(), type);
    }
    ExamServer server;
    HandInClient h;
};

const QString kSending = QStringLiteral("正在向服务器发送考生成绩，请稍候......");

// The value golden files hold at {macinfo}: MD5_8 over the MAC address followed by the disk info.
// When GetMacAddress throws, the MAC part is the empty string.
QByteArray machineDigest(Workstation& w) {
    QString mac;
    try {
        mac = GetMacAddress();
    } catch (...) {
    }
    return digest::CMD5(w.settings).MD5_8(mac + GetHardDiskInfo(w, 0, 2)).toUtf8();
}
}  // namespace

class TestResultMessages : public QObject {
    Q_OBJECT
private slots:
    void byHandGolden();
    void byHandOutcomes_data();
    void byHandOutcomes();
    void otherUploadType();
    void examScale_data();
    void examScale();
    void twoPasses_data();
    void twoPasses();
    void judgeErrors_data();
    void judgeErrors();
    void escape_data();
    void escape();
    void result2Golden();
    void result2Outcomes_data();
    void result2Outcomes();
    void result2Score_data();
    void result2Score();
};

// Compares the whole body with the golden file. It also checks that exactly one box came up, the
// confirmation, with the question icon and its title.
void TestResultMessages::byHandGolden() {
    Fixture f(ClientFolder::Test2);
    QCOMPARE(f.byHand(), QString());
    QByteArray expected = golden("resultbyhard.xml");
    expected.replace("{macinfo}", machineDigest(f.h.c.ws()));
    QCOMPARE(f.lastBody(), expected);
    QCOMPARE(f.h.c.ui.messages(), QStringList{"真的要对考生[20260001]进行手动交卷吗?"});
    QCOMPARE(f.h.c.ui.calls[0].icon, platform::MsgIcon::Question);
    QCOMPARE(f.h.c.ui.calls[0].title, QString("手动交卷"));
}

// Each row gives the return text, the number of posts and the number of message boxes. An error
// text in the reply is returned as it is, even with status 500. An empty error is only success on
// a 200; a 404 gives the error-page message.
void TestResultMessages::byHandOutcomes_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QString>("result");
    QTest::addColumn<int>("posts");
    QTest::addColumn<int>("prompts");
    QTest::newRow("accepted, empty error") << "" << kAccepted << "" << 1 << 1;
    QTest::newRow("accepted, no error element") << "" << httpReply(200, "<root/>") << "" << 1 << 1;
    QTest::newRow("server error") << "" << httpReply(200, "<root><error>成绩已存在</error></root>") << "成绩已存在" << 1 << 1;
    QTest::newRow("not xml") << "" << httpReply(200, "oops") << "服务器WEB地址不正确，请核实服务器地址！" << 1 << 1;
    QTest::newRow("entities declared")
        << "" << httpReply(200, "<!DOCTYPE root [<!ENTITY e ''>]><root><error>&e;</error></root>")
        << "服务器WEB地址不正确，请核实服务器地址！服务器的回复声明了实体，已拒绝" << 1 << 1;
    QTest::newRow("empty reply") << "" << httpReply(200, "") << "提交信息时出错：返回信息为空" << 1 << 1;
    // an error page is the reply, but never the server's acceptance
    QTest::newRow("error page, no error text") << "" << httpReply(404, "<root/>")
                                               << "提交信息时出错：服务器回复了错误页（HTTP 404）" << 1 << 1;
    QTest::newRow("error page with the server's error") << "" << httpReply(500, "<root><error>成绩已存在</error></root>")
                                                        << "成绩已存在" << 1 << 1;
    // Declining the confirmation returns "NoUp" without posting.
    QTest::newRow("declined") << "no" << kAccepted << "NoUp" << 0 << 1;
    QTest::newRow("no server address") << "noweb" << kAccepted << "Web地址错误" << 0 << 1;
    // Both missing-data cases return before any box, so the candidate's data is read before the
    // confirmation is asked.
    QTest::newRow("no stu_exm row") << "norow" << kAccepted << "备份文件中找不到该考生的数据" << 0 << 0;
    QTest::newRow("no unpacked data") << "nodb" << kAccepted << "备份文件中找不到该考生的数据" << 0 << 0;
}

void TestResultMessages::byHandOutcomes() {
    QFETCH(QString, setup);
    QFETCH(QJsonObject, reply);
    QFETCH(QString, result);
    QFETCH(int, posts);
    QFETCH(int, prompts);
    Fixture f(ClientFolder::Test2);
    f.server.setScript(QJsonObject{{kByHand, reply}});
    // Without a server address the function asks first, then returns "Web地址错误" without posting.
    if (setup == "noweb") f.h.c.ws().state.gcWeb.clear();
    if (setup == "norow") Fixture::exec(f.h.tmpDb(), "DELETE FROM stu_exm");
    if (setup == "nodb") QFile::remove(f.h.tmpDb());
    std::int16_t type = 1;
    f.h.c.ui.answer(setup == "no" ? MsgResult::No : MsgResult::Yes, "真的要对考生[");
    QCOMPARE(uploadResultByHand(f.h.c.ws(), type), result);
    QCOMPARE(f.server.requests().size(), posts);
    QCOMPARE(f.h.c.ui.callsOf("msg").size(), prompts);
    // No case leaves the workstation's error state set; each outcome comes back only as the
    // returned text.
    QVERIFY(!f.h.c.ws().err.isSet());
    // the wait box stands while the server is asked, and only then
    QCOMPARE(f.h.c.ui.waitTexts(), posts ? QStringList{kSending} : QStringList{});
    // Each post is followed by exactly one hideWait.
    QCOMPARE(f.h.c.ui.callsOf("hideWait").size(), posts);
}

// With type 2 the value stays 2 and the body carries uploadtype 2 and an empty lcpntmark. exm_pnt
// is 35, the kScored points 2 + 0 + 0 + 12.5 + 20.5.
void TestResultMessages::otherUploadType() {
    Fixture f(ClientFolder::Test2);
    std::int16_t type = 2;
    f.h.c.ui.answer(MsgResult::Yes, "真的要对考生[");
    QCOMPARE(uploadResultByHand(f.h.c.ws(), type), QString());
    QCOMPARE(type, std::int16_t(2));
    QCOMPARE(f.element("lcpntmark"), QString());
    QCOMPARE(f.element("uploadtype"), QString("2"));
    QCOMPARE(f.element("exm_pnt"), QString("35"));
}

// The points column is SQL for Q0101's rst_pnt, and exmPnt2 is the exm_pnt2 expected for that
// point type and length. The rows with type 100, empty and "abc" all send exm_pnt2 equal to
// exm_pnt.
void TestResultMessages::examScale_data() {
    QTest::addColumn<QString>("pointType");
    QTest::addColumn<int>("pointLen");
    QTest::addColumn<QString>("points");  // SQL of rst_pnt for the single scored row
    QTest::addColumn<QString>("exmPnt2");
    QTest::newRow("150, 1 place, 85.5") << "150" << 1 << "85.5" << "129";
    QTest::newRow("50, 2 places, 77") << "50" << 2 << "77" << "38.5";
    QTest::newRow("100") << "100" << 1 << "85.5" << "85.5";
    QTest::newRow("empty") << "" << 1 << "85.5" << "85.5";
    QTest::newRow("not a number") << "abc" << 1 << "85.5" << "85.5";
    QTest::newRow("0.5 rounds to 0") << "0.5" << 1 << "85.5" << "0";
}

void TestResultMessages::examScale() {
    QFETCH(QString, pointType);
    QFETCH(int, pointLen);
    QFETCH(QString, points);
    QFETCH(QString, exmPnt2);
    // Zeroes every rst_pnt and then gives Q0101 the points, so exm_pnt is that single value.
    // arg(points, pointType) fills %1 and %2, and the second arg fills %3.
    Fixture f(ClientFolder::Test2, QString("UPDATE result SET rst_pnt = 0; UPDATE result SET rst_pnt = %1 WHERE qst_no = 'Q0101';"
                                           "UPDATE exam SET exm_pointType = '%2', exm_pointLen = %3")
                                       .arg(points, pointType)
                                       .arg(pointLen));
    QCOMPARE(f.byHand(), QString());
    QCOMPARE(f.element("exm_pnt"), points);
    QCOMPARE(f.element("exm_pnt2"), exmPnt2);
}

void TestResultMessages::twoPasses_data() {
    QTest::addColumn<QString>("sql");
    QTest::addColumn<int>("percent");   // -1: raises
    QTest::addColumn<QString>("flag");
    // Percent is the gap between the two passes over full points, with halves going to the even
    // side: 85 - 75.5 = 9.5 of 100 gives 10, and 85 - 76.5 = 8.5 gives 8. Flag is the
    // scorepercentage element expected in the body.
    QTest::newRow("9.5 rounds to 10") << "UPDATE result SET rst_pnt1 = 0, rst_pnt2 = 0, exm_pnt = 0;"
                                         "UPDATE result SET rst_pnt1 = 85, rst_pnt2 = 75.5, exm_pnt = 100 WHERE qst_no = 'Q0101'"
                                      << 10 << "1";
    QTest::newRow("8.5 rounds to 8") << "UPDATE result SET rst_pnt1 = 0, rst_pnt2 = 0, exm_pnt = 0;"
                                        "UPDATE result SET rst_pnt1 = 76.5, rst_pnt2 = 85, exm_pnt = 100 WHERE qst_no = 'Q0101'"
                                     << 8 << "0";
    QTest::newRow("no second pass") << "UPDATE result SET rst_pnt2 = NULL" << 0 << "0";
    QTest::newRow("full points 0") << "UPDATE result SET rst_pnt1 = 1, rst_pnt2 = 0, exm_pnt = 0" << -1 << "1";
}

void TestResultMessages::twoPasses() {
    QFETCH(QString, sql);
    QFETCH(int, percent);
    QFETCH(QString, flag);
    Fixture f(ClientFolder::Test2, sql);
    // With full points 0 the direct call must throw VbError, yet the by-hand upload below still
    // succeeds and sends flag 1.
    if (percent < 0)
        QVERIFY_THROWS_EXCEPTION(platform::VbError, getTwoPassDiffPercent(f.h.c.ws(), kCandidateNo, kCandidateExam));
    else
        QCOMPARE(int(getTwoPassDiffPercent(f.h.c.ws(), kCandidateNo, kCandidateExam)), percent);
    QCOMPARE(f.byHand(), QString());
    QCOMPARE(f.element("scorepercentage"), flag);
}

// The summary has the form "<iszeor>||<errorContent>". iszeor is 1 when the objective Q000 rows
// score 0, 2 when the operation Q01 rows have no points, and 3 when both hold. The fourth row
// shows that deleted operation rows do not count as zero.
void TestResultMessages::judgeErrors_data() {
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("summary");
    QTest::newRow("all scored") << "" << "0||";
    QTest::newRow("objective zero") << "UPDATE result SET rst_pnt = 0 WHERE qst_no LIKE 'Q000%'" << "1||";
    QTest::newRow("operation zero") << "UPDATE result SET rst_pnt = NULL WHERE qst_no LIKE 'Q01%'" << "2||";
    QTest::newRow("no operation rows, objective zero")
        << "DELETE FROM result WHERE qst_no LIKE 'Q01%'; UPDATE result SET rst_pnt = 0" << "1||";
    QTest::newRow("both zero") << "UPDATE result SET rst_pnt = 0" << "3||";
    // Rows whose answer holds an error text are listed; rows of another candidate or another exam
    // are not.
    QTest::newRow("failures listed, other candidate and exam left out")
        << "UPDATE result SET rst_asw = 'Word 无法打开' WHERE qst_no = 'Q0101';"
           "UPDATE result SET rst_asw = 'x 本步分数：0.00 &nbsp;&nbsp;×  本题累计：0.00' WHERE qst_no = 'Q0102';"
           "INSERT INTO result (stu_no, exm_no, qst_no, rst_asw, rst_pnt) VALUES ('20260002', 'E1001', 'Q0101', '解析失败', 1);"
           "INSERT INTO result (stu_no, exm_no, qst_no, rst_asw, rst_pnt) VALUES ('20260001', 'E9', 'Q0101', '解析失败', 1)"
        << "0||评分过程报错2个：[Q0101],[Q0102],";
}

void TestResultMessages::judgeErrors() {
    QFETCH(QString, sql);
    QFETCH(QString, summary);
    Fixture f(ClientFolder::Test2, QString(kScored) + sql);
    QCOMPARE(getJudgeErrorInfo(f.h.c.ws(), kCandidateNo, kCandidateExam), summary);
    QCOMPARE(f.byHand(), QString());
    // Each half of the summary is sent as its own element, and errorContent arrives HTML-escaped.
    QCOMPARE(f.element("iszeor"), summary.section("||", 0, 0));
    QCOMPARE(f.element("errorContent"), summary.section("||", 1, 1).toHtmlEscaped());
}

// "&nbsp;" becomes a space, while a bare "&nbsp" becomes "&#160;". An ampersand is always escaped,
// so an existing "&amp;" becomes "&amp;amp;".
void TestResultMessages::escape_data() {
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::newRow("plain") << "ABC 中文" << "ABC 中文";
    QTest::newRow("nbsp;") << "a&nbsp;b" << "a b";
    QTest::newRow("nbsp") << "a&nbspb" << "a&#160;b";
    QTest::newRow("quotes and brackets") << "'<x>\"" << "&apos;&lt;x&gt;&quot;";
    QTest::newRow("ampersand") << "R&D &amp;" << "R&amp;D &amp;amp;";
}

void TestResultMessages::escape() {
    QFETCH(QString, in);
    QFETCH(QString, out);
    QCOMPARE(xmlEscape(in), out);
}

// Uses the Test1 layout. The inserted row has id 0, so it precedes the candidate's row, and it
// must come out unchanged.
void TestResultMessages::result2Golden() {
    Fixture f(ClientFolder::Test1);
    // a second candidate's row comes first in the live table: it is not the one stamped
    Fixture::exec(f.h.c.test1Db(),
                  "INSERT INTO stu_exm (id, stu_no, exm_no, exm_type, exm_uploaded) VALUES (0, '20260009', 'E1001', 2, 0)");
    std::int16_t type = 1;
    QCOMPARE(uploadResult2(f.h.c.ws(), type), QString());
    QByteArray expected = golden("result2.xml");
    QString mac;
    try {
        mac = GetMacAddress().trimmed();
    } catch (...) {
    }
    // The MAC is trimmed here, unlike in machineDigest.
    expected.replace("{mac}", mac.toUtf8()).replace("{ip}", GetLocalIP().toUtf8());
    QCOMPARE(f.lastBody(), expected);
    QCOMPARE(candidateRows(f.h.c.test1Db(), "stu_exm", "20260009").join(""), QString("exm_datetime=NULL; exm_endtime=NULL; "
             "exm_leftminutes=NULL; exm_no='E1001'; exm_point=NULL; exm_starttime=NULL; exm_type=2; exm_uploaded=0; stu_no='20260009'"));
    const auto stamped = candidateRows(f.h.c.test1Db(), "stu_exm", kCandidateNo).join("");
    QVERIFY2(stamped.contains("exm_datetime='2026/03/07 10:30:05'") && stamped.contains("exm_uploaded=1"),
             qPrintable(stamped));
}

// A failed attempt is stamped with its time too; the uploaded flag stays as it was.
void TestResultMessages::result2Outcomes_data() {
    // Boxes lists the message boxes expected. A reply that is not XML, or one that is too long,
    // shows its text in a box as well as returning it. Server errors, empty replies and error
    // pages only return their text.
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<bool>("noWeb");
    QTest::addColumn<bool>("acceptedBefore");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QStringList>("boxes");
    QTest::newRow("server error") << httpReply(200, "<root><error>X</error></root>") << false << false
                                  << "提交信息时出错：X" << QStringList();
    QTest::newRow("server error after an accepted attempt") << httpReply(200, "<root><error>X</error></root>") << false
                                                            << true << "提交信息时出错：X" << QStringList();
    QTest::newRow("not xml") << httpReply(200, "<html") << false << false << "服务器WEB地址不正确，请核实服务器地址！"
                             << QStringList{"服务器WEB地址不正确，请核实服务器地址！"};
    QTest::newRow("empty reply") << httpReply(200, "") << false << false << "提交信息时出错：返回信息为空" << QStringList();
    QTest::newRow("error page, empty error") << httpReply(500, "<root><error></error></root>") << false << false
                                             << "提交信息时出错：服务器回复了错误页（HTTP 500）" << QStringList();
    const QString tooLong = "服务器WEB地址不正确，请核实服务器地址！服务器的回复超过16384个字符，已拒绝";
    // The 16384 X characters alone reach the length, so the reply with its tags exceeds 16384
    // characters and is rejected.
    QTest::newRow("too long") << httpReply(200, "<root><error>" + QString(16384, u'X') + "</error></root>") << false
                              << false << tooLong << QStringList{tooLong};
    QTest::newRow("no address") << kAccepted << true << false << "Web地址错误" << QStringList();
}

void TestResultMessages::result2Outcomes() {
    QFETCH(QJsonObject, reply);
    QFETCH(bool, noWeb);
    QFETCH(bool, acceptedBefore);
    QFETCH(QString, result);
    QFETCH(QStringList, boxes);
    Fixture f(ClientFolder::Test1);
    f.server.setScript(QJsonObject{{kResult2, reply}});
    if (noWeb) f.h.c.ws().state.gcWeb.clear();
    if (acceptedBefore)
        Fixture::exec(f.h.c.test1Db(), "UPDATE stu_exm SET exm_uploaded = 1, exm_datetime = '2026/03/07 09:45:00'");
    // The expected row is the row before the call with only exm_datetime changed to the clock
    // time. Any other change, exm_uploaded included, fails the comparison.
    QStringList expected = candidateRows(f.h.c.test1Db(), "stu_exm", kCandidateNo);
    QCOMPARE(expected.size(), 1);
    expected[0].replace(QRegularExpression("exm_datetime=[^;]*;"), "exm_datetime='2026/03/07 10:30:05';");
    std::int16_t type = 1;
    QCOMPARE(uploadResult2(f.h.c.ws(), type), result);
    QCOMPARE(f.h.c.ui.messages(), boxes);
    QCOMPARE(candidateRows(f.h.c.test1Db(), "stu_exm", kCandidateNo), expected);
    QCOMPARE(f.h.c.ui.waitTexts(), noWeb ? QStringList{} : QStringList{kSending});
    // the box is gone before a message box comes up
    QStringList kinds;
    // Keeps only msg, wait and hideWait calls. The expected order is wait then hideWait when an
    // address exists, then msg when a box is expected.
    for (const UiCall& c : f.h.c.ui.calls)
        if (c.kind == "msg" || c.kind == "wait" || c.kind == "hideWait") kinds << c.kind;
    QStringList order;
    if (!noWeb) order << "wait" << "hideWait";
    if (!boxes.isEmpty()) order << "msg";
    QCOMPARE(kinds, order);
}

// stu_pnt is the points as a percentage of full points, to one decimal: 42.5/50 gives 85, 1/3
// gives 33.3 and 2/3 gives 66.7. With full points 0 the raw 7.5 is sent, and with no rows both are
// 0.
void TestResultMessages::result2Score_data() {
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("stuPnt");
    QTest::addColumn<QString>("exmPnt");
    // Zeroes rst_pnt and exm_pnt in every row, then sets Q0101, so both totals equal Q0101's
    // values.
    const QString one = "UPDATE result SET rst_pnt = 0, exm_pnt = 0; UPDATE result SET rst_pnt = %1, exm_pnt = %2 WHERE qst_no = 'Q0101'";
    QTest::newRow("42.5 of 50") << one.arg("42.5", "50") << "85" << "50";
    QTest::newRow("1 of 3") << one.arg("1", "3") << "33.3" << "3";
    QTest::newRow("2 of 3") << one.arg("2", "3") << "66.7" << "3";
    QTest::newRow("full points 0") << one.arg("7.5", "0") << "7.5" << "0";
    QTest::newRow("no rows") << QString("DELETE FROM result") << "0" << "0";
}

void TestResultMessages::result2Score() {
    QFETCH(QString, sql);
    QFETCH(QString, stuPnt);
    QFETCH(QString, exmPnt);
    Fixture f(ClientFolder::Test1, sql);
    std::int16_t type = 1;
    QCOMPARE(uploadResult2(f.h.c.ws(), type), QString());
    QCOMPARE(f.element("stu_pnt"), stuPnt);
    QCOMPARE(f.element("exm_pnt"), exmPnt);
}

QTEST_MAIN(TestResultMessages)
#include "tst_resultmsg.moc"
