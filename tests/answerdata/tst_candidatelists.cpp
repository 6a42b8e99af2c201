/*
 * Drives loadWsList and loadCurrentStu against a local ExamServer and a workstation folder built
 * by ClientFolder. It then checks the combo box state, workstation number and server URL left in
 * MainState, the requests the server received, and the UI calls recorded. Test2Station builds the
 * usual TEST2 fixture around one scripted reply for kPage. Each test sets the candidate fields in
 * MainState before the call under test, because loadWsList reads the candidate from upStuBakNo.
 * Data-driven slots pair a _data table with a test that fetches its columns by name.
 */
#include "answerdata/candidatelists.h"
#include "platform/database.h"
#include "support/candidate.h"
#include "support/clientfolder.h"
#include "support/examserver.h"
#include "workstation/workstation.h"

#include <QJsonObject>
#include <QtTest>

using namespace ws;
using platform::Database;

namespace {

// kPage is the only path the server is scripted for and the path every request is expected on. The
// three strings below are the single entries the combo can hold: the prompt heading a list, the
// entry for an empty list, and the entry for any unusable reply.
const QString kPage = "/InteractData/XmlGetAllWsNo.aspx";
const QString kPrompt = "请选择要换到的考试机号";
const QString kNoneFree = "无可用考试机";
const QString kServerPage = "请到服务器端网页进行换机操作";

// A TEST2 workstation whose candidate 20260001 is in an unfinished exam of test 1001,
// with workstation number 17 and the stand-in server as its server.
struct Test2Station {
    // server must be built before c, because c's settings take server.baseUrl(); members are
    // initialised in declaration order, so keep server declared above c. The proid "P<&>7" lets
    // requestBytes check that settings values are escaped in the request body.
    explicit Test2Station(const QJsonObject& reply)
        : server(QJsonObject{{kPage, reply}}),
          c(ClientFolder::Test2, {{"item_id", "VONK"}, {"proid", "P<&>7"}, {"server", server.baseUrl()}}) {
        // Loads the candidate with the unfinished exam of test 1001; the cases that expect no
        // request change this data afterwards.
        loadCandidate(c.test2Db());
        // Supplies workstation number 17, which every successful load copies into upWsNow.
        Database(c.path("project.mdb")).exec("insert into computerInfo (wsNo, testroomno) values ('17', '3')");
    }
    ExamServer server;
    ClientFolder c;
};

// Builds an expected ComboState in one expression, so each expectation fits in a single QCOMPARE.
ComboState combo(const QStringList& items, int index, bool enabled) {
    ComboState s;
    s.items = items;
    s.index = index;
    s.enabled = enabled;
    return s;
}

}  // namespace

namespace ws {
// Declared in namespace ws so QCOMPARE finds it by argument-dependent lookup; all three fields
// must match.
bool operator==(const ComboState& a, const ComboState& b) {
    return a.items == b.items && a.index == b.index && a.enabled == b.enabled;
}
}  // namespace ws

namespace QTest {
// Lets a failing QCOMPARE print both states, e.g. "[12, 15] index 0 enabled"; QTest frees the
// returned buffer with delete[], hence qstrdup.
template <>
char* toString(const ComboState& s) {
    return qstrdup(qPrintable(QString("[%1] index %2 %3").arg(s.items.join(", ")).arg(s.index).arg(s.enabled ? "enabled" : "disabled")));
}
}  // namespace QTest

class TestCandidateLists : public QObject {
    Q_OBJECT
private slots:
    void serverReplies_data();
    void serverReplies();
    void slowServerIsWaitedForInTheOpen();
    void requestBytes();
    void noRequestWithoutUnfinishedExam();
    void test1Layout_data();
    void test1Layout();
    void currentCandidate_data();
    void currentCandidate();
    void disabledTab0StillFindsTheCandidate();
};

void TestCandidateLists::serverReplies_data() {
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<bool>("enabled");
    // Wraps the given elements in an XML declaration and a root element, sent with HTTP status
    // 200.
    auto xml = [](const QString& inner) {
        return httpReply(200, "<?xml version=\"1.0\" encoding=\"utf-8\"?><root>" + inner + "</root>");
    };
    // The allwsno text is split on '|' and each piece is kept as received, so "12|" yields a
    // trailing empty item and " 3 " keeps its spaces; the prompt always comes first and index 0
    // selects it.
    QTest::newRow("three free") << xml("<allwsno>12|15|21</allwsno>") << QStringList{kPrompt, "12", "15", "21"} << true;
    QTest::newRow("one free") << xml("<allwsno>12</allwsno>") << QStringList{kPrompt, "12"} << true;
    QTest::newRow("closing bar") << xml("<allwsno>12|</allwsno>") << QStringList{kPrompt, "12", ""} << true;
    QTest::newRow("pieces as received") << xml("<allwsno> 3 ||A-04</allwsno>") << QStringList{kPrompt, " 3 ", "", "A-04"}
                                        << true;
    // An empty element, written either way, gives only kNoneFree with the box disabled.
    QTest::newRow("none free") << xml("<allwsno></allwsno>") << QStringList{kNoneFree} << false;
    QTest::newRow("none free, empty element") << xml("<allwsno/>") << QStringList{kNoneFree} << false;
    // An error element beside allwsno does not stop the list, and the root's name is not checked.
    QTest::newRow("error text ignored") << xml("<error>考生不存在</error><allwsno>9</allwsno>") << QStringList{kPrompt, "9"}
                                        << true;
    QTest::newRow("root of another name")
        << httpReply(200, "<reply><allwsno>5|6</allwsno></reply>") << QStringList{kPrompt, "5", "6"} << true;
    QTest::newRow("no allwsno") << xml("<error>考试未开始</error>") << QStringList{kServerPage} << false;
    // Only an allwsno that is a direct child of the root counts; one nested deeper is treated like
    // a missing list.
    QTest::newRow("nested allwsno is no child") << xml("<data><allwsno>5</allwsno></data>") << QStringList{kServerPage}
                                                << false;
    QTest::newRow("not XML") << httpReply(200, "Server busy, try later") << QStringList{kServerPage} << false;
    // refused as a reply that is not XML
    QTest::newRow("nested too deep") << xml("<allwsno>12</allwsno>" + QString("<a>").repeated(32) + QString("</a>").repeated(32))
                                     << QStringList{kServerPage} << false;
    // 22000 copies of "12|" make 66000 characters of element text; the whole reply is refused
    // rather than cut short.
    QTest::newRow("longer than a list can be") << xml("<allwsno>" + QString("12|").repeated(22000) + "</allwsno>")
                                               << QStringList{kServerPage} << false;
    QTest::newRow("empty reply") << httpReply(200, "") << QStringList{kServerPage} << false;
    // Even a dropped connection leaves err unset, since serverReplies checks err for every row.
    QTest::newRow("connection dropped") << QJsonObject{{"drop", true}} << QStringList{kServerPage} << false;
}

// Every row must replace the stale "old" combo outright, make exactly one request, leave err unset
// and show no dialogs other than the wait box.
void TestCandidateLists::serverReplies() {
    QFETCH(QJsonObject, reply);
    QFETCH(QStringList, items);
    QFETCH(bool, enabled);
    Test2Station st(reply);
    // Stops the row early with the server's own error if it failed to start, so later failures do
    // not mislead.
    QVERIFY2(st.server.isRunning(), qPrintable(st.server.error()));
    MainState& s = st.c.ws().state;
    s.upStuBakNo = kCandidateNo;
    // Prefilled so that a combo appended to instead of replaced would fail.
    s.comWsNew = combo({"old"}, 0, false);

    loadWsList(st.c.ws());

    QCOMPARE(s.comWsNew, combo(items, 0, enabled));
    QCOMPARE(s.upWsNow, QString("17"));
    QCOMPARE(s.gcWeb, st.server.baseUrl());
    QCOMPARE(st.server.requests().size(), 1);
    QVERIFY(!st.c.ws().err.isSet());
    for (const UiCall& call : st.c.ui.calls)  // at most a wait box, when the machine is slow
        QVERIFY2(call.kind == "wait" || call.kind == "hideWait", qPrintable(call.kind));
}

// The reply is held back by the delay given, so the wait box must appear once with its text and be
// closed by hideWait as the last UI call.
void TestCandidateLists::slowServerIsWaitedForInTheOpen() {
    Test2Station st(QJsonObject{{"status", 200}, {"body", "<root><allwsno>12</allwsno></root>"}, {"delay", 2}});
    QVERIFY2(st.server.isRunning(), qPrintable(st.server.error()));
    st.c.ws().state.upStuBakNo = kCandidateNo;

    loadWsList(st.c.ws());

    QCOMPARE(st.c.ws().state.comWsNew, combo({kPrompt, "12"}, 0, true));
    QCOMPARE(st.c.ui.callsOf("wait").size(), 1);
    QCOMPARE(st.c.ui.callsOf("wait")[0].text, QString("正在向服务器查询可换到的考试机…"));
    QCOMPARE(st.c.ui.calls.last().kind, QString("hideWait"));
}

void TestCandidateLists::requestBytes() {
    // A candidate number with XML's own characters, an empty computerInfo and a test
    // without number: the request is still made, every value escaped.
    Test2Station st(httpReply(200, "<root><allwsno>8</allwsno></root>"));
    // Contains <, & and >, which must reach the body as &lt;, &amp; and &gt;.
    const QString stuNo = "2026<&>01";
    copyCandidate(st.c.test2Db(), kCandidateNo, stuNo);
    // An exam whose test_id is NULL gives an empty testid element instead of suppressing the
    // request.
    Database(st.c.test2Db()).exec("insert into exam (exm_no, test_id) values ('E2002', NULL)");
    Database(st.c.test2Db()).exec("update stu_exm set exm_no = 'E2002' where stu_no = ?", {stuNo});
    // With computerInfo empty, upWsNow becomes an empty string and "old" is not kept.
    Database(st.c.path("project.mdb")).exec("delete from computerInfo");
    MainState& s = st.c.ws().state;
    s.upStuBakNo = stuNo;
    s.upWsNow = "old";

    loadWsList(st.c.ws());

    const auto requests = st.server.requests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests[0].method, QString("POST"));
    QCOMPARE(requests[0].path, kPage);
    // The exact bytes: a single-quoted declaration and CRLF line ends, with proid taken from the
    // fixture's settings.
    QCOMPARE(requests[0].body, QByteArray("<?xml version='1.0' ?>\r\n<root>\r\n<StuNo>2026&lt;&amp;&gt;01</StuNo>\r\n"
                                          "<testid></testid>\r\n<proid>P&lt;&amp;&gt;7</proid></root>\r\n"));
    QCOMPARE(s.upWsNow, QString());
    QCOMPARE(s.comWsNew, combo({kPrompt, "8"}, 0, true));

    // the candidate's test number as the database holds it
    s.upStuBakNo = kCandidateNo;
    // A second call with the fixture's own candidate sends test 1001, read from the database.
    loadWsList(st.c.ws());
    QVERIFY(st.server.requests().last().body.contains("<StuNo>20260001</StuNo>\r\n<testid>1001</testid>\r\n"));
}

// Three ways to have no unfinished exam: an end time set, an empty number, an unknown number. Each
// leaves kServerPage disabled, still reads 17 into upWsNow, leaves gcWeb as it was and sends
// nothing.
void TestCandidateLists::noRequestWithoutUnfinishedExam() {
    Test2Station st(httpReply(200, "<root><allwsno>8</allwsno></root>"));
    MainState& s = st.c.ws().state;
    for (const QString& stuNo : {QString(kCandidateNo), QString(), QString("19990000")}) {
        if (stuNo == kCandidateNo)
            Database(st.c.test2Db()).exec("update stu_exm set exm_endtime = '2026/03/07 11:00:00'");
        s.upStuBakNo = stuNo;
        s.comWsNew = combo({kPrompt, "3"}, 1, true);
        s.gcWeb = "unchanged";
        loadWsList(st.c.ws());
        QCOMPARE(s.comWsNew, combo({kServerPage}, 0, false));
        QCOMPARE(s.upWsNow, QString("17"));
        QCOMPARE(s.gcWeb, QString("unchanged"));
    }
    QCOMPARE(st.server.requests().size(), 0);
}

// An item_id of "wemb" in any case leaves the combo untouched. Every other value, including
// "wemb2" and empty, gives kServerPage disabled.
void TestCandidateLists::test1Layout_data() {
    QTest::addColumn<QString>("itemId");
    QTest::addColumn<bool>("unchanged");
    QTest::newRow("wemb") << "wemb" << true;
    QTest::newRow("WEMB") << "WEMB" << true;
    QTest::newRow("VONK") << "VONK" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("wemb2") << "wemb2" << false;
}

// In the TEST1 layout no request is ever sent, upWsNow keeps "old" and gcWeb stays empty whatever
// item_id is.
void TestCandidateLists::test1Layout() {
    QFETCH(QString, itemId);
    QFETCH(bool, unchanged);
    ExamServer server(QJsonObject{{kPage, httpReply(200, "<root><allwsno>8</allwsno></root>")}});
    ClientFolder c(ClientFolder::Test1, {{"item_id", itemId}, {"server", server.baseUrl()}});
    loadCandidate(c.test1Db());
    Database(c.path("project.mdb")).exec("insert into computerInfo (wsNo, testroomno) values ('17', '3')");
    MainState& s = c.ws().state;
    s.upStuBakNo = kCandidateNo;
    s.upWsNow = "old";
    const ComboState before = combo({"a", "b"}, 1, true);
    s.comWsNew = before;

    loadWsList(c.ws());

    QCOMPARE(s.comWsNew, unchanged ? before : combo({kServerPage}, 0, false));
    QCOMPARE(s.upWsNow, QString("old"));
    QCOMPARE(s.gcWeb, QString());
    QCOMPARE(server.requests().size(), 0);
}

// The rows show the candidate comes from the result table. No candidate is found when every row is
// judged and uploaded, one row not uploaded is enough, and the first row in table order decides,
// so a null stu_no there gives none.
void TestCandidateLists::currentCandidate_data() {
    QTest::addColumn<QString>("setup");  // SQL on the workstation database; "nodb" removes it
    QTest::addColumn<int>("quiet");
    QTest::addColumn<QString>("found");
    QTest::newRow("candidate, quiet 0") << "" << 0 << kCandidateNo;
    QTest::newRow("candidate, quiet 1") << "" << 1 << kCandidateNo;
    QTest::newRow("all judged and uploaded")
        << "update result set rst_judged = -1, rst_upload = -1" << 1 << "";
    QTest::newRow("one answer not uploaded")
        << "update result set rst_judged = -1, rst_upload = -1; update result set rst_upload = 0 where qst_no = 'Q0102'"
        << 0 << kCandidateNo;
    QTest::newRow("first row in table order wins")
        << "insert into result (stu_no, qst_no, rst_judged, rst_upload) values ('20259999', 'Q0001', 0, 0)"
        << 0 << kCandidateNo;
    QTest::newRow("first row without number")
        << "update result set stu_no = null where qst_no = 'Q0001'" << 1 << "";
    QTest::newRow("no candidate, quiet 0") << "delete from result" << 0 << "";
    QTest::newRow("no candidate, quiet 1") << "delete from result" << 1 << "";
    QTest::newRow("no candidate, quiet -1") << "delete from result" << -1 << "";
    QTest::newRow("database missing, quiet 0") << "nodb" << 0 << "";
}

// selectedTab and the three "old" fields are preset so the test proves they are overwritten: the
// tab becomes 0 and the fields get the number found, or an empty string.
void TestCandidateLists::currentCandidate() {
    QFETCH(QString, setup);
    QFETCH(int, quiet);
    QFETCH(QString, found);
    Test2Station st(httpReply(200, "<root><allwsno>12|15</allwsno></root>"));
    // Removing the database file must behave like having no candidate and must not set err.
    if (setup == "nodb") {
        QVERIFY(QFile::remove(st.c.test2Db()));
    } else {
        for (const QString& sql : setup.split(';', Qt::SkipEmptyParts)) Database(st.c.test2Db()).exec(sql);
    }
    MainState& s = st.c.ws().state;
    s.selectedTab = 2;
    s.txtStuNo = s.stuGenNo = s.upStuBakNo = "old";
    // An empty, enabled list with index -1 is the combo before any load.
    const ComboState design = combo({}, -1, true);
    s.comWsNew = design;

    loadCurrentStu(st.c.ws(), quiet);

    QCOMPARE(s.selectedTab, 0);
    QCOMPARE(s.txtStuNo, found);
    QCOMPARE(s.stuGenNo, found);
    QCOMPARE(s.upStuBakNo, found);
    QVERIFY(!st.c.ws().err.isSet());
    // A found candidate also loads the list. With quiet 0 and no candidate, a critical message is
    // shown and the combo is untouched; any other quiet value shows nothing and disables the empty
    // combo.
    if (!found.isEmpty()) {
        QVERIFY(st.c.ui.messages().isEmpty());
        QCOMPARE(s.comWsNew, combo({kPrompt, "12", "15"}, 0, true));  // the list for the candidate found
        QCOMPARE(s.upWsNow, QString("17"));
    } else if (quiet == 0) {
        QCOMPARE(st.c.ui.messages(), QStringList{"没有考生正在本机考试！"});
        QCOMPARE(st.c.ui.calls.last().title, QString("云换机"));
        QCOMPARE(st.c.ui.calls.last().icon, platform::MsgIcon::Critical);
        QCOMPARE(s.comWsNew, design);
        QCOMPARE(st.server.requests().size(), 0);
    } else {
        QVERIFY(st.c.ui.messages().isEmpty());
        QCOMPARE(s.comWsNew, combo({}, -1, false));
        QCOMPARE(s.comWsNew.text(), QString());
        QCOMPARE(st.server.requests().size(), 0);
    }
}

void TestCandidateLists::disabledTab0StillFindsTheCandidate() {
    // the TEST1 layout after start-up: tab 0 is off, but the candidate is still looked up
    // (the boxes of tabs 1 and 5 need it after every OK)
    ClientFolder c(ClientFolder::Test1, {{"item_id", "wemb"}});
    loadCandidate(c.test1Db());
    MainState& s = c.ws().state;
    s.selectedTab = 3;
    // Tab 0 is disabled, yet selectedTab still becomes 0.
    s.tabEnabled[0] = false;
    s.txtStuNo = "old";
    loadCurrentStu(c.ws(), 1);
    QCOMPARE(s.selectedTab, 0);
    QCOMPARE(s.txtStuNo, kCandidateNo);
    QCOMPARE(s.stuGenNo, kCandidateNo);
    // The candidate is found, but item_id "wemb" keeps the list as it was.
    QCOMPARE(s.comWsNew, combo({}, -1, true));  // "wemb": the list stays as it was
}

QTEST_GUILESS_MAIN(TestCandidateLists)
#include "tst_candidatelists.moc"
