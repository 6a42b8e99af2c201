/*
 * Checks RefreshTab, which updates c.ws().state for the tab number given. Tab 4 rebuilds gridRows
 * from stu_exm and student0 in the test2 database: no end time shows 未交卷, a score of 999 or a
 * getShowScore answer of 0 shows 未公布, and other scores are shown according to exm_pointType and
 * exm_pointLen. Tests swap getShowScore and loadWsList through c.ws().ops to count calls or fake
 * answers. Tabs 0 and 3 pick a candidate still lacking an end time, one of tabs 1 and 2 reloads
 * the list, and a failed tab 4 refresh keeps the previous grid.
 */
#include "handin/examsettings.h"
#include "platform/database.h"
#include "support/clientfolder.h"
#include "support/examserver.h"
#include "workstation/config.h"
#include "workstation/tabrefresh.h"

#include <QJsonArray>
#include <QtTest>

using namespace ws;
using platform::Database;

// Each _data slot fills the rows that the slot of the same name runs once per row.
class TestTabRefresh : public QObject {
    Q_OBJECT
private slots:
    void scoreRules_data();
    void scoreRules();
    void oneServerQuestionPerScoredRow();
    void olderExamTableWithoutScale();
    void failureKeepsPreviousGrid();
    void candidateTabs();
    void test1LayoutFilters();
};

namespace {
// Inserts a candidate into student0 and a stu_exm row of exm_type 1 for exmNo; a Null endTime
// leaves the candidate not handed in.
void addFinished(Database& db, const QString& stuNo, const QString& exmNo, const QVariant& pnt, int testId,
                 const QVariant& endTime = QString("2025/03/07 11:00:00")) {
    db.exec("insert into student0 (stu_no, stu_name, stu_pnt, test_id) values (?, ?, ?, ?)",
            {stuNo, "N" + stuNo, pnt, testId});
    db.exec("insert into stu_exm (stu_no, exm_no, exm_type, exm_starttime, exm_endtime) values (?, ?, 1, ?, ?)",
            {stuNo, exmNo, "2025/03/07 09:00:00", endTime});
}
}  // namespace

void TestTabRefresh::scoreRules_data() {
    QTest::addColumn<QVariant>("points");
    QTest::addColumn<QVariant>("endTime");
    QTest::addColumn<QVariant>("pointType");
    QTest::addColumn<QVariant>("pointLen");
    QTest::addColumn<int>("showScore");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("serverCalls");
    // ended is any non-Null end time; null stands for a database Null in whichever column it
    // fills.
    const QVariant ended = QString("2025/03/07 11:00:00");
    const QVariant null;
    QTest::newRow("not handed in") << QVariant(80.0) << null << QVariant("100") << QVariant(0) << 1 << "未交卷" << 0;
    // 999 shows 未公布 without asking the server.
    QTest::newRow("999 not published, no question") << QVariant(999) << ended << QVariant("100") << QVariant(0) << 1 << "未公布" << 0;
    QTest::newRow("server says no") << QVariant(80.0) << ended << QVariant("100") << QVariant(0) << 0 << "未公布" << 1;
    QTest::newRow("scale 100 unchanged") << QVariant(84.6) << ended << QVariant("100") << QVariant(0) << 1 << "84.6" << 1;
    QTest::newRow("empty scale unchanged") << QVariant(84.6) << ended << QVariant("") << QVariant(0) << 1 << "84.6" << 1;
    QTest::newRow("null scale unchanged") << QVariant(84.6) << ended << null << null << 1 << "84.6" << 1;
    // 84.6 on a 150 scale with one place shows 127.5; 90 on a 120 scale with no places shows 108.
    QTest::newRow("150, one place") << QVariant(84.6) << ended << QVariant("150") << QVariant(1) << 1 << "127.5" << 1;
    QTest::newRow("120, no places") << QVariant(90) << ended << QVariant("120") << QVariant(0) << 1 << "108" << 1;
    // The scale is read as a number, so the text 150.0 behaves like 150.
    QTest::newRow("150.0 as text") << QVariant(84.6) << ended << QVariant("150.0") << QVariant(1) << 1 << "127.5" << 1;
    // A Null score gives an empty cell and no server question.
    QTest::newRow("null score copied") << null << ended << QVariant("100") << QVariant(0) << 1 << "" << 0;
}

void TestTabRefresh::scoreRules() {
    QFETCH(QVariant, points);
    QFETCH(QVariant, endTime);
    QFETCH(QVariant, pointType);
    QFETCH(QVariant, pointLen);
    QFETCH(int, showScore);
    QFETCH(QString, shown);
    QFETCH(int, serverCalls);
    ClientFolder c;
    {
        // The inner block ends db before RefreshTab opens the database.
        Database db(c.test2Db());
        db.exec("insert into exam (exm_no, test_id, exm_pointType, exm_pointLen) values ('E1', 7, ?, ?)", {pointType, pointLen});
        db.exec("insert into exam (exm_no, test_id) values ('E2', 8)");
        addFinished(db, "S1", "E1", points, 7, endTime);
    }
    QStringList asked;
    // The fake records each test id asked about and answers with the row's showScore.
    c.ws().ops.getShowScore = [&](Workstation&, const QString& testId) { asked << testId; return showScore; };
    RefreshTab(c.ws(), 4);
    QCOMPARE(c.ws().state.gridRows.size(), 1);
    const GridRow row = c.ws().state.gridRows[0];
    QCOMPARE(row[0], QString("S1"));
    QCOMPARE(row[1], QString("NS1"));
    // Column 4 holds the shown score; columns 0 and 1 hold stu_no and stu_name.
    QCOMPARE(row[4], shown);
    QCOMPARE(asked.size(), serverCalls);
    if (serverCalls) QCOMPARE(asked[0], QString("7"));
}

// Every row with a score asks the server, also for a test asked about before, and every
// refresh asks again: the server may publish a test's scores at any moment.
void TestTabRefresh::oneServerQuestionPerScoredRow() {
    const QString page = "/InteractData/XmlGetExamSeting.aspx";
    // Builds a reply whose showScore element carries show.
    auto answer = [](int show) { return httpReply(200, QString("<root><showScore>%1</showScore></root>").arg(show)); };
    ExamServer server(QJsonObject{{page, answer(1)}});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    // client.ini points server at the test server so the real getShowScore posts to it.
    ClientFolder c(ClientFolder::Test2, {{"item_id", "VONK"}, {"server", server.baseUrl()}, {"proid", "P1"}});
    {
        Database db(c.test2Db());
        db.exec("insert into exam (exm_no, test_id, exm_pointType) values ('E1', 7, '100'), ('E2', 9, '100')");
        addFinished(db, "S1", "E1", 70, 7);
        addFinished(db, "S2", "E1", 71, 7);
        addFinished(db, "S3", "E2", 72, 9);
        addFinished(db, "S4", "E1", 73, 7, QVariant());  // not handed in: no question
        addFinished(db, "S5", "E1", 999, 7);             // not to be published: no question
    }
    patientHttp(c.ws());
    // Routes the question through the real getShowScore, so each one becomes a post to page.
    c.ws().ops.getShowScore = [](Workstation& w, const QString& testId) { return int(getShowScore(w, testId)); };
    auto shown = [&] {
        QStringList list;
        for (const GridRow& r : c.ws().state.gridRows) list << r[0] + "=" + r[4];
        list.sort();
        return list;
    };
    // Collects the testid of each request from index from on; a request to any other page makes
    // the result a single message naming it.
    auto askedTests = [&](qsizetype from) {
        QStringList ids;
        const auto reqs = server.requests();
        for (qsizetype i = from; i < reqs.size(); ++i) {
            if (reqs[i].path != page) return QStringList{"other page " + reqs[i].path};
            const QByteArray body = reqs[i].body;
            // Adds 8, the length of <testid>, to start at the value.
            const qsizetype at = body.indexOf("<testid>") + 8;
            ids << QString::fromUtf8(body.mid(at, body.indexOf("</testid>") - at));
        }
        ids.sort();
        return ids;
    };

    RefreshTab(c.ws(), 4);
    // S1 and S2 share test 7 yet each asks; S4 and S5 ask nothing, giving three questions.
    QCOMPARE(askedTests(0), QStringList({"7", "7", "9"}));
    QCOMPARE(shown(), QStringList({"S1=70", "S2=71", "S3=72", "S4=未交卷", "S5=未公布"}));

    // the server withdraws the scores: the next refresh asks again and shows that
    server.setScript(QJsonObject{{page, answer(0)}});
    RefreshTab(c.ws(), 4);
    // The first three requests came from the first refresh, so counting starts after them.
    QCOMPARE(askedTests(3), QStringList({"7", "7", "9"}));
    QCOMPARE(shown(), QStringList({"S1=未公布", "S2=未公布", "S3=未公布", "S4=未交卷", "S5=未公布"}));
}

void TestTabRefresh::olderExamTableWithoutScale() {
    ClientFolder c;
    {
        Database db(c.test2Db());
        // With both scale columns gone the score is shown unchanged.
        db.exec("alter table exam drop column exm_pointLen");
        db.exec("alter table exam drop column exm_pointType");
        db.exec("insert into exam (exm_no, test_id) values ('E1', 7)");
        addFinished(db, "S1", "E1", 84.6, 7);
    }
    c.ws().ops.getShowScore = [](Workstation&, const QString&) { return 1; };
    RefreshTab(c.ws(), 4);
    // A second refresh without stu_exm rows must leave the grid empty.
    QCOMPARE(c.ws().state.gridRows.size(), 1);
    QCOMPARE(c.ws().state.gridRows[0][4], QString("84.6"));
    // no stu_exm rows at all: an empty grid
    {
        Database db(c.test2Db());
        db.exec("delete from stu_exm");
    }
    RefreshTab(c.ws(), 4);
    QVERIFY(c.ws().state.gridRows.isEmpty());
}

void TestTabRefresh::failureKeepsPreviousGrid() {
    ClientFolder c;
    {
        Database db(c.test2Db());
        // A scale of abc is not a number, and the refresh must keep the old row.
        db.exec("insert into exam (exm_no, test_id, exm_pointType, exm_pointLen) values ('E1', 7, 'abc', 1)");
        addFinished(db, "S1", "E1", 80, 7);
    }
    c.ws().ops.getShowScore = [](Workstation&, const QString&) { return 1; };
    // A marker row shows whether the grid was replaced.
    c.ws().state.gridRows = {GridRow{"old", "", "", "", ""}};
    RefreshTab(c.ws(), 4);
    QCOMPARE(c.ws().state.gridRows.size(), 1);
    QCOMPARE(c.ws().state.gridRows[0][0], QString("old"));
    // a missing database ends the refresh the same way
    QFile::remove(c.test2Db());
    RefreshTab(c.ws(), 4);
    QCOMPARE(c.ws().state.gridRows[0][0], QString("old"));
}

void TestTabRefresh::candidateTabs() {
    ClientFolder c;
    // With no stu_exm rows, tabs 0 and 3 leave both fields empty.
    RefreshTab(c.ws(), 0);
    RefreshTab(c.ws(), 3);
    QCOMPARE(c.ws().state.upStuBakNo, QString());
    QCOMPARE(c.ws().state.label7Caption, QString());
    {
        Database db(c.test2Db());
        db.exec("insert into stu_exm (stu_no, exm_no, exm_type) values ('A', 'E1', 1), ('B', 'E1', 1)");
        // A and B lack an end time and C has one; B is the one picked.
        db.exec("insert into stu_exm (stu_no, exm_no, exm_type, exm_endtime) values ('C', 'E1', 1, '2025/01/01 00:00:00')");
    }
    RefreshTab(c.ws(), 0);
    QCOMPARE(c.ws().state.upStuBakNo, QString("B"));
    RefreshTab(c.ws(), 3);
    QCOMPARE(c.ws().state.TextStuno, QString("B"));
    QCOMPARE(c.ws().state.label7Caption, QString("重新生成考生[B]手动交卷文件"));
    {
        Database db(c.test2Db());
        // Once every candidate has an end time, tabs 3 and 0 keep the candidate picked before.
        db.exec("update stu_exm set exm_endtime='2025/01/01 00:00:00'");
    }
    RefreshTab(c.ws(), 3);  // the candidate finished: the label keeps them
    RefreshTab(c.ws(), 0);
    QCOMPARE(c.ws().state.TextStuno, QString("B"));
    QCOMPARE(c.ws().state.upStuBakNo, QString("B"));
    int lists = 0;
    // Counts list loads; only one of tabs 1 and 2 triggers one.
    c.ws().ops.loadWsList = [&](Workstation&) { ++lists; };
    RefreshTab(c.ws(), 1);
    RefreshTab(c.ws(), 2);
    QCOMPARE(lists, 1);
}

void TestTabRefresh::test1LayoutFilters() {
    ClientFolder c(ClientFolder::Test1);
    {
        Database db(c.test1Db());
        // In the test1 layout tab 0 picks the exm_type 2 row and tab 3 the exm_type 1 row.
        db.exec("insert into stu_exm (stu_no, exm_no, exm_type) values ('T2', 'E1', 2), ('T1', 'E1', 1)");
    }
    RefreshTab(c.ws(), 0);
    RefreshTab(c.ws(), 3);
    QCOMPARE(c.ws().state.upStuBakNo, QString("T2"));
    QCOMPARE(c.ws().state.TextStuno, QString("T1"));
    c.ws().state.gridRows = {GridRow{"kept", "", "", "", ""}};
    // In the test1 layout tab 4 leaves the grid as it was.
    RefreshTab(c.ws(), 4);
    QCOMPARE(c.ws().state.gridRows[0][0], QString("kept"));
}

QTEST_MAIN(TestTabRefresh)
#include "tst_tabrefresh.moc"
