/*
 * Tests TransferCandidateRows, which copies one candidate's rows in result, stu_exm, student0 and
 * log from a source database into a target database. It returns a TransferOutcome saying whether
 * everything was copied, the failure text, and the source connection, which is still open. Each
 * test builds the two databases with the support helpers, takes snapshots, runs the transfer, and
 * compares the target against the source or against a reference built by hand. A fresh
 * ClientFolder gives each test its workstation object, whose err must end as it was before the
 * call. TransferOptions hooks, used by the restore, are exercised separately in restoreHooks.
 */
#include "answerdata/transfer.h"
#include "platform/database.h"
#include "support/candidate.h"
#include "support/clientfolder.h"
#include "workstation/config.h"
#include "workstation/logtable.h"
#include "workstation/workstation.h"

#include <QFile>
#include <QSqlDatabase>
#include <QtTest>

using namespace ws;
using platform::Database;

namespace {

// result columns the transfer leaves alone on matched rows: the key and the scoring rounds keep
// the target's values, so comparisons leave them out.
const QStringList kResultKept{"rst_id", "rst_pnt1", "rst_pnt2", "rst_pnt3", "rst_asw1", "rst_asw2", "rst_asw3"};
// student0 columns the target keeps: its own key, score, score key and report.
const QStringList kStudent0Kept{"id", "stu_pnt", "pnt_key", "judgeReport"};
// The complete log table, in column order, as the transfer is expected to leave it in the target
// when it is allowed to complete the table.
const QStringList kLogColumns{"id", "stu_no", "log_time", "log_cmt", "log_err", "qst_no", "rst_asw", "exm_no", "test_id"};

// Two log rows of a candidate, with a quote and Chinese text, as earlier operations left them.
QString logRows(const QString& stuNo) {
    // Inserts two log rows for stuNo; inside the SQL literals each doubled quote becomes a single
    // quote, so the stored text reads O'Neil's.
    return QString("INSERT INTO log (stu_no, log_time, log_cmt, log_err, qst_no, rst_asw, exm_no, test_id) VALUES "
                   "('%1', '2026/03/07 09:10:00', 'Quillet 评分：Q0101', '', 'Q0101', 'O''Neil''s 答案', 'E1001', '1001');"
                   "INSERT INTO log (stu_no, log_time, log_cmt, log_err, qst_no, rst_asw, exm_no, test_id) VALUES "
                   "('%1', '2026/03/07 09:20:00', 'Quillet 考生答题数据备份失败', '文件复制失败', '', '', '', '');")
        .arg(stuNo);
}

// A workstation database with the fixture candidate and another one; with a complete log
// table holding rows of both when withLog.
QString workstationDb(ClientFolder& c, const QString& file, bool withLog, bool withCandidate = true) {
    // The schema is created only when the file is missing, so a database that already exists keeps
    // its tables and rows.
    if (!QFile::exists(file)) createDatabase(file, "question.sql");
    loadCandidate(file);
    // A second candidate in the same database lets each test check that the transfer touches only
    // the requested candidate's rows.
    copyCandidate(file, kCandidateNo, kOtherCandidateNo);
    if (withLog) {
        // The log table is first completed to its full column set, because logRows writes qst_no
        // through test_id; createDatabase with no script only runs the inserts.
        AddLogTableOrFields(Test2DbConnStr(c.ws(), file));
        createDatabase(file, {}, logRows(kCandidateNo) + logRows(kOtherCandidateNo));
    }
    // Without the candidate, the database holds only the other candidate, as on a workstation the
    // candidate has never used; its log rows go too when a log table exists.
    if (!withCandidate) {
        Database db(file);
        for (const QString table : {"result", "stu_exm", "student0", "student"})
            db.exec(QString("delete from %1 where stu_no = ?").arg(table), {kCandidateNo});
        if (withLog) db.exec("delete from log where stu_no = ?", {kCandidateNo});
    }
    return file;
}

}  // namespace

class TestTransfer : public QObject {
    Q_OBJECT
private slots:
    void copiesEveryField_data();
    void copiesEveryField();
    void overwritesMatchingRows();
    void candidateWithTwoExamsKeepsBothRows();
    void candidateNumberWithQuote();
    void bestEffort_data();
    void bestEffort();
    void missingDatabase();
    void restoreHooks();
    void manyCandidatesLandOnTheirRows_data();
    void manyCandidatesLandOnTheirRows();
};

// Each direction, backup and restore, is crossed with each table set; TEST1 carries no student0
// and no log.
void TestTransfer::copiesEveryField_data() {
    QTest::addColumn<bool>("restore");
    QTest::addColumn<bool>("test1");
    QTest::newRow("backup, TEST2 set") << false << false;
    QTest::newRow("backup, TEST1 set") << false << true;
    QTest::newRow("restore, TEST2 set") << true << false;
    QTest::newRow("restore, TEST1 set") << true << true;
}

void TestTransfer::copiesEveryField() {
    QFETCH(bool, restore);
    QFETCH(bool, test1);
    ClientFolder c;
    QString source, target;
    // Restore: the source is the database unpacked from the archive and holds only the candidate;
    // the target is the workstation database without the candidate.
    if (restore) {
        // the archive's database holds only the candidate; the workstation another one
        source = c.path("tmp/" + kCandidateNo + "/question.mdb");
        createDatabase(source, "question.sql");
        loadCandidate(source);
        if (!test1) {
            AddLogTableOrFields(Test2DbConnStr(c.ws(), source));
            createDatabase(source, {}, logRows(kCandidateNo));
        }
        target = workstationDb(c, c.test2Db(), !test1, false);
    } else {
        source = workstationDb(c, c.test2Db(), !test1);
        target = c.path("tmp/" + kCandidateNo + "/question.mdb");
        createDatabase(target, "question.sql");  // the empty template: no log table
    }
    // The source snapshot of both candidates is compared again after the returned connection is
    // released, to show the transfer wrote nothing to the source.
    const QStringList sourceBefore = dumpCandidate(source, kCandidateNo) + dumpCandidate(source, kOtherCandidateNo);
    const QStringList ownTables{"result", "stu_exm", "student0", "student"};
    const QStringList otherBefore = dumpCandidate(target, kOtherCandidateNo, restore ? kCandidateTables : ownTables);
    // Counted so that, after the call, exactly one extra connection is open: the source handed
    // back in out.source.
    const int connectionsBefore = QSqlDatabase::connectionNames().size();

    TransferOutcome out = TransferCandidateRows(c.ws(), source, target, test1 ? ClientLayout::Test1 : ClientLayout::Test2,
                                                kCandidateNo, test1 ? TableSet::Test1 : TableSet::Test2);
    QVERIFY2(out.complete, qPrintable(out.failure));
    QCOMPARE(out.failure, QString());
    QVERIFY(!c.ws().err.isSet());
    // the source stays open for the caller's deletions; the target is closed
    QVERIFY(out.source);
    QCOMPARE(QSqlDatabase::connectionNames().size(), connectionsBefore + 1);
    // The handed-back connection must still be usable for queries.
    out.source->exec("select count(*) from result");

    QCOMPARE(candidateRows(target, "result", kCandidateNo, kResultKept),
             candidateRows(source, "result", kCandidateNo, kResultKept));
    // The fixture candidate has five answers, Q0001, Q0002, Q0003, Q0101 and Q0102, so five target
    // rows.
    QCOMPARE(candidateRows(target, "result", kCandidateNo).size(), 5);
    QCOMPARE(candidateRows(target, "stu_exm", kCandidateNo), candidateRows(source, "stu_exm", kCandidateNo));
    // columns outside the copied lists get the target's defaults in new rows
    QCOMPARE(countRows(target, "select count(*) from result where stu_no = ? and (rst_pnt1 is not null or rst_asw1 is not null)",
                   {kCandidateNo}),
             0);
    // the registration details are not part of the transfer
    QCOMPARE(candidateRows(target, "student", kCandidateNo).size(), 0);
    // With the TEST1 set, no student0 rows are copied, and a backup target gets no log table.
    if (test1) {
        QCOMPARE(candidateRows(target, "student0", kCandidateNo), QStringList());
        if (!restore) QVERIFY(!Database(target).tableExists("log"));
    } else {
        // TEST2 copies student0 apart from the kept columns, which stay null in the new row.
        QCOMPARE(candidateRows(target, "student0", kCandidateNo, kStudent0Kept),
                 candidateRows(source, "student0", kCandidateNo, kStudent0Kept));
        QCOMPARE(countRows(target, "select count(*) from student0 where stu_no = ? and (stu_pnt is not null or pnt_key is not null)",
                       {kCandidateNo}),
                 0);
        // The log table is created or completed with every column, and gets exactly the two rows
        // logRows gave the candidate.
        QCOMPARE(Database(target).columns("log"), kLogColumns);
        QCOMPARE(candidateRows(target, "log", kCandidateNo), candidateRows(source, "log", kCandidateNo));
        QCOMPARE(candidateRows(target, "log", kCandidateNo).size(), 2);
    }
    // The other candidate's rows in the target are the same as before the transfer.
    QCOMPARE(dumpCandidate(target, kOtherCandidateNo, restore ? kCandidateTables : ownTables), otherBefore);
    // Releases the source connection before the source file is dumped once more.
    out.source.reset();
    QCOMPARE(dumpCandidate(source, kCandidateNo) + dumpCandidate(source, kOtherCandidateNo), sourceBefore);
}

void TestTransfer::overwritesMatchingRows() {
    ClientFolder c;
    // The source now has two Q0002 rows for the candidate; both fold onto one target row, so the
    // target still ends with five result rows, and the later answer 'C' is the one kept.
    const QString source = workstationDb(c, c.test2Db(), true);
    // a later answer to Q0002 of the same candidate: the later row wins
    createDatabase(source, {}, "INSERT INTO result (stu_no, exm_no, qst_no, rst_asw, exm_pnt, rst_judged, rst_upload) "
                               "VALUES ('20260001', 'E1001', 'Q0002', 'C', 2, 0, 0)");
    const QString target = c.path("ws2/question.mdb");
    // The target already has the candidate's Q0101 answer with first-round scores, an exam row and
    // a student0 row, all of which are matched rather than duplicated.
    createDatabase(target, "question.sql",
                   "INSERT INTO result (stu_no, exm_no, qst_no, rst_asw, rst_pnt1, rst_asw1) "
                   "VALUES ('20260001', 'E1001', 'Q0101', 'old', 3, '旧的第一轮');"
                   "INSERT INTO stu_exm (stu_no, exm_no, exm_type, exm_starttime) VALUES ('20260001', 'E1001', 2, 'old');"
                   "INSERT INTO student0 (stu_no, stu_name, stu_pnt, pnt_key, judgeReport) "
                   "VALUES ('20260001', 'old', 88, 'key', '报告');");

    // Running twice shows the matching is idempotent for result, stu_exm and student0: counts stay
    // 5, 1 and 1, while log rows are appended, so there are 2 after the first run and 4 after the
    // second.
    for (int run = 1; run <= 2; ++run) {
        const TransferOutcome out =
            TransferCandidateRows(c.ws(), source, target, ClientLayout::Test2, kCandidateNo, TableSet::Test2);
        QVERIFY2(out.complete, qPrintable(out.failure));
        QCOMPARE(countRows(target, "select count(*) from result"), 5);
        QCOMPARE(countRows(target, "select count(*) from stu_exm"), 1);
        QCOMPARE(countRows(target, "select count(*) from student0"), 1);
        QCOMPARE(countRows(target, "select count(*) from log"), 2 * run);  // appended every time
    }
    Database db(target);
    // the overwritten row keeps its key and the columns that are not copied
    const QSqlRecord q0101 = db.rows("select * from result where qst_no = 'Q0101'").front();
    // rst_id 1 is the key the target row got when it was inserted, so the row was updated in
    // place, not deleted and inserted again.
    QCOMPARE(q0101.value("rst_id").toInt(), 1);
    QCOMPARE(q0101.value("rst_asw").toString(), QString("标题已设为\"黑体\"；O'Neil's 表格已插入"));
    QCOMPARE(q0101.value("rst_pnt1").toDouble(), 3.0);
    QCOMPARE(q0101.value("rst_asw1").toString(), QString("旧的第一轮"));
    QCOMPARE(db.scalar("select rst_asw from result where qst_no = 'Q0002'").toString(), QString("C"));
    // The exam start time comes from the source fixture and replaces the target's 'old'.
    QCOMPARE(db.scalar("select exm_starttime from stu_exm").toString(), QString("2026/03/07 09:00:00"));
    const QSqlRecord s0 = db.rows("select * from student0").front();
    // The name comes from the source, with its quote, while the score and report keep the target's
    // values.
    QCOMPARE(s0.value("stu_name").toString(), QString("林晓'雯"));
    QCOMPARE(s0.value("stu_pnt").toInt(), 88);
    QCOMPARE(s0.value("judgeReport").toString(), QString("报告"));
}

void TestTransfer::candidateWithTwoExamsKeepsBothRows() {
    ClientFolder c;
    const QString source = workstationDb(c, c.test2Db(), true);
    // a second, finished exam; then a later, second row of the first exam
    createDatabase(source, {},
                   "INSERT INTO stu_exm (stu_no, exm_no, exm_type, exm_starttime, exm_endtime, exm_leftminutes) "
                   "VALUES ('20260001', 'E1002', 2, '2026/03/08 09:00:00', '2026/03/08 10:30:00', 0);"
                   "INSERT INTO stu_exm (stu_no, exm_no, exm_type, exm_starttime, exm_endtime, exm_leftminutes) "
                   "VALUES ('20260001', 'E1001', 2, '2026/03/07 09:00:00', NULL, 17);");
    const QString target = c.path("ws2/question.mdb");
    // The target knows only E1002, with 99 minutes left.
    createDatabase(target, "question.sql",
                   "INSERT INTO stu_exm (stu_no, exm_no, exm_type, exm_leftminutes) VALUES ('20260001', 'E1002', 2, 99);");
    const TransferOutcome out =
        TransferCandidateRows(c.ws(), source, target, ClientLayout::Test2, kCandidateNo, TableSet::Test2);
    QVERIFY2(out.complete, qPrintable(out.failure));
    // Rows are matched by exam number: E1002 is overwritten in place (end time set, 0 minutes
    // left), and E1001 ends as one new row holding the later source row (null end time, 17
    // minutes).
    const auto rows = Database(target).rows("select exm_no, exm_endtime, exm_leftminutes from stu_exm order by id");
    QCOMPARE(rows.size(), size_t(2));
    QCOMPARE(rows[0].value("exm_no").toString(), QString("E1002"));  // matched and overwritten
    QCOMPARE(rows[0].value("exm_endtime").toString(), QString("2026/03/08 10:30:00"));
    QCOMPARE(rows[0].value("exm_leftminutes").toInt(), 0);
    QCOMPARE(rows[1].value("exm_no").toString(), QString("E1001"));  // the later of its two rows
    QVERIFY(rows[1].value("exm_endtime").isNull());
    QCOMPARE(rows[1].value("exm_leftminutes").toInt(), 17);
}

void TestTransfer::candidateNumberWithQuote() {
    ClientFolder c;
    const QString quoted = "2026'01";
    const QString source = workstationDb(c, c.test2Db(), true);
    // Copies the fixture candidate, log rows included, under a number that contains a quote.
    copyCandidate(source, kCandidateNo, quoted);
    const QString target = c.path("ws2/question.mdb");
    createDatabase(target, "question.sql");
    // Two runs over a target without a log table: result stays at 5 rows because the quoted number
    // still matches, and the log gets 2 rows per run, 4 in all.
    for (int run = 0; run < 2; ++run) {
        const TransferOutcome out =
            TransferCandidateRows(c.ws(), source, target, ClientLayout::Test2, quoted, TableSet::Test2);
        QVERIFY2(out.complete, qPrintable(out.failure));
    }
    QCOMPARE(candidateRows(target, "result", quoted, kResultKept), candidateRows(source, "result", quoted, kResultKept));
    QCOMPARE(candidateRows(target, "stu_exm", quoted), candidateRows(source, "stu_exm", quoted));
    QCOMPARE(countRows(target, "select count(*) from result"), 5);
    QCOMPARE(countRows(target, "select count(*) from log where stu_no = ?", {quoted}), 4);
}

void TestTransfer::bestEffort_data() {
    // Each row is SQL that breaks one table on one side; the transfer carries on past the failing
    // statement.
    QTest::addColumn<QString>("sourceSql");  // run on the source after the candidate is loaded
    QTest::addColumn<QString>("targetSql");  // run on the target (question.sql) before the transfer
    QTest::addColumn<bool>("complete");
    QTest::addColumn<QString>("failureHas");
    // Expected counts in the target; a student0 count of -1 skips that check, because the table is
    // gone.
    QTest::addColumn<int>("resultRows");  // expected in the target
    QTest::addColumn<int>("student0Rows");
    QTest::addColumn<int>("logRows");

    // In every complete row the two log rows arrive; in every incomplete row the target ends with
    // none.
    QTest::newRow("target log table with five columns")
        << "" << "CREATE TABLE log (id integer primary key autoincrement, stu_no varchar(20) default '', "
                 "log_time varchar(20) NOT NULL default '', log_cmt text default '', log_err varchar(200) default '')"
        << true << "" << 5 << 1 << 2;
    // Without thr_name in the target's result table the failure names that column, yet all five
    // answers are present in the target.
    QTest::newRow("target result without thr_name")
        << "" << "ALTER TABLE result DROP COLUMN thr_name" << false << "thr_name" << 5 << 1 << 0;
    // The target has no student0 table; the failure names it and the student0 check is skipped.
    QTest::newRow("target without student0") << "" << "DROP TABLE student0" << false << "student0" << 5 << -1 << 0;
    // The source has no student0 table: the target's student0 stays empty while result and stu_exm
    // are still copied.
    QTest::newRow("source without student0") << "DROP TABLE student0" << "" << false << "student0" << 5 << 0 << 0;
    QTest::newRow("source without log table") << "DROP TABLE log" << "" << false << "log" << 5 << 1 << 0;
    // Another candidate already holds rst_key 'k-0002' under a unique index, so one of the
    // candidate's five answers is refused: 4 rows land, and the failure carries the UNIQUE
    // message.
    QTest::newRow("a result row that cannot be saved")
        << "" << "CREATE UNIQUE INDEX one_key ON result (rst_key);"
                 "INSERT INTO result (stu_no, qst_no, rst_key) VALUES ('20260009', 'Q0002', 'k-0002')"
        << false << "UNIQUE" << 4 << 1 << 0;
    // an archive of an older client: what it lacks keeps the target's default
    QTest::newRow("source result without rst_upload and exm_pnt")
        << "ALTER TABLE result DROP COLUMN rst_upload; ALTER TABLE result DROP COLUMN exm_pnt" << "" << true << "" << 5 << 1
        << 2;
    // A view named log can be neither created nor completed as a table; it has a single column, so
    // the log check in bestEffort is skipped.
    QTest::newRow("target log cannot be created")
        << "" << "CREATE VIEW log AS SELECT 1 AS id" << false << "log" << 5 << 1 << 0;
}

// A failing statement is skipped; the rest is still copied, and the outcome says so.
void TestTransfer::bestEffort() {
    QFETCH(QString, sourceSql);
    QFETCH(QString, targetSql);
    QFETCH(bool, complete);
    QFETCH(QString, failureHas);
    QFETCH(int, resultRows);
    QFETCH(int, student0Rows);
    QFETCH(int, logRows);
    ClientFolder c;
    const QString source = workstationDb(c, c.test2Db(), true);
    if (!sourceSql.isEmpty()) createDatabase(source, {}, sourceSql);
    const QString target = c.path("tmp/" + kCandidateNo + "/question.mdb");
    createDatabase(target, "question.sql", targetSql);
    // An error already pending from the caller must still be there, unchanged, after the transfer.
    c.ws().err.set(5556, "before");

    const TransferOutcome out =
        TransferCandidateRows(c.ws(), source, target, ClientLayout::Test2, kCandidateNo, TableSet::Test2);
    QCOMPARE(out.complete, complete);
    QVERIFY2(out.failure.contains(failureHas), qPrintable(out.failure));
    QCOMPARE(out.failure.isEmpty(), complete);
    // the transfer's failures are not left pending for the caller
    QCOMPARE(c.ws().err.number, 5556);
    QCOMPARE(c.ws().err.description, QString("before"));

    QCOMPARE(countRows(target, "select count(*) from result where stu_no = ?", {kCandidateNo}), resultRows);
    // The answer with a formula and quotes is written in every case, including the one where a
    // different row is refused.
    QCOMPARE(countRows(target, "select count(*) from result where rst_asw = ?", {"SUM(B2:B9) 公式'正确'"}), 1);
    QCOMPARE(candidateRows(target, "stu_exm", kCandidateNo), candidateRows(source, "stu_exm", kCandidateNo));
    if (student0Rows >= 0) QCOMPARE(countRows(target, "select count(*) from student0"), student0Rows);
    Database db(target);
    // Skipped when the log is missing or is the one-column view.
    if (db.columns("log").size() > 1) {
        QCOMPARE(db.columns("log"), kLogColumns);
        QCOMPARE(db.scalar("select count(*) from log").toInt(), logRows);
    }
}

void TestTransfer::missingDatabase() {
    ClientFolder c;
    const QString present = workstationDb(c, c.test2Db(), true);
    const QString missing = c.path("tmp/" + kCandidateNo + "/question.mdb");
    const QStringList before = dumpCandidate(present, kCandidateNo);

    // A missing source fails before anything happens: the failure names the file, no connection is
    // returned, the file is not created, and the target is untouched.
    TransferOutcome out = TransferCandidateRows(c.ws(), missing, present, ClientLayout::Test2, kCandidateNo, TableSet::Test2);
    QVERIFY(!out.complete);
    QVERIFY2(out.failure.contains("question.mdb"), qPrintable(out.failure));
    QVERIFY(!out.source);
    QVERIFY(!QFile::exists(missing));
    QCOMPARE(dumpCandidate(present, kCandidateNo), before);
    QVERIFY(!c.ws().err.isSet());

    // A missing target also fails, but the source is open by then and is still handed back, and
    // the target file is not created.
    out = TransferCandidateRows(c.ws(), present, missing, ClientLayout::Test1, kCandidateNo, TableSet::Test1);
    QVERIFY(!out.complete);
    QVERIFY(out.source);  // still handed back
    QVERIFY(!QFile::exists(missing));
}

// What the restore adds: a call per answer before it is written, no completion of the
// workstation's log table, and a pending error that keeps the archive's log rows out.
void TestTransfer::restoreHooks() {
    ClientFolder c;
    const QString source = c.path("tmp/" + kCandidateNo + "/question.mdb");
    createDatabase(source, "question.sql");
    loadCandidate(source);
    AddLogTableOrFields(Test2DbConnStr(c.ws(), source));
    createDatabase(source, {}, logRows(kCandidateNo));
    const QString target = c.test2Db();
    // The workstation's log table has only five columns, which this restore must not complete.
    createDatabase(target, {},
                   "CREATE TABLE log (id integer primary key autoincrement, stu_no varchar(20) default '', "
                   "log_time varchar(20) NOT NULL default '', log_cmt text default '', log_err varchar(200) default '')");

    QStringList seen;
    TransferOptions options;
    options.completeLogTable = false;
    options.pendingErrorBlocksLog = true;
    // The hook records each question number with the target's result count at that moment; the
    // counts 0 to 4 in source order show it runs before each row is written.
    options.beforeResultRow = [&](const QSqlRecord& row, platform::Database&) {
        const QString qst = row.value("qst_no").toString();
        seen << qst + "/" + QString::number(countRows(target, "select count(*) from result"));
        // Raising an error inside the hook for Q0003 fails the transfer with that text, while the
        // error is cleared again from the workstation.
        if (qst == "Q0003") platform::raise(5, "log row refused");
    };

    // the refused log row fails the transfer, yet its answer is written; nothing is pending
    TransferOutcome out = TransferCandidateRows(c.ws(), source, target, ClientLayout::Test2, kCandidateNo,
                                                TableSet::Test2, options);
    QCOMPARE(seen, QStringList({"Q0001/0", "Q0002/1", "Q0003/2", "Q0101/3", "Q0102/4"}));
    QVERIFY(!out.complete);
    QCOMPARE(out.failure, QString("log row refused"));
    QVERIFY(!c.ws().err.isSet());
    QCOMPARE(countRows(target, "select count(*) from result"), 5);
    // completeLogTable false leaves the five columns, and the failure keeps the archive's log rows
    // out.
    QCOMPARE(Database(target).columns("log").size(), 5);  // left as it was
    QCOMPARE(countRows(target, "select count(*) from log"), 0);

    // no failure, but an error pending from the caller's own step: no log rows either
    options.beforeResultRow = nullptr;
    // With pendingErrorBlocksLog, a caller's pending error keeps the log rows out even of a
    // complete transfer, and stays pending.
    c.ws().err.set(999, "复制到答题文件夹失败");
    out = TransferCandidateRows(c.ws(), source, target, ClientLayout::Test2, kCandidateNo, TableSet::Test2, options);
    QVERIFY2(out.complete, qPrintable(out.failure));
    QCOMPARE(c.ws().err.number, 999);
    QCOMPARE(countRows(target, "select count(*) from log"), 0);

    // and without it the archive's log rows arrive, in the columns the table has
    c.ws().err.clear();
    // Once the error is cleared, the log rows arrive in just the five columns the table has, which
    // is the source's rows without the columns the target lacks.
    out = TransferCandidateRows(c.ws(), source, target, ClientLayout::Test2, kCandidateNo, TableSet::Test2, options);
    QVERIFY2(out.complete, qPrintable(out.failure));
    QCOMPARE(Database(target).columns("log").size(), 5);
    QCOMPARE(candidateRows(target, "log", kCandidateNo),
             candidateRows(source, "log", kCandidateNo, {"id", "qst_no", "rst_asw", "exm_no", "test_id"}));
}

QTEST_MAIN(TestTransfer)
#include "tst_transfer.moc"

void TestTransfer::manyCandidatesLandOnTheirRows_data() {
    QTest::addColumn<QString>("qstNoType");
    QTest::addColumn<bool>("candidateInTarget");
    // When set, the source has Q070 twice and a row whose question number is NULL.
    QTest::addColumn<bool>("sourceRepeats");  // a question twice, a row without question number
    QTest::addColumn<QStringList>("sourceExtra");  // question numbers of further source rows
    QTest::newRow("text columns") << "TEXT" << true << true << QStringList();
    // compared without regard to case: the target itself answers each lookup
    QTest::newRow("column compared without case") << "TEXT COLLATE NOCASE" << true << true << QStringList();
    // nothing to match: all rows new, in source order
    QTest::newRow("candidate new to the target") << "TEXT" << false << false << QStringList();
    QTest::newRow("candidate new, source repeats itself") << "TEXT" << false << true << QStringList();
    QTest::newRow("candidate new, target compares without case") << "TEXT COLLATE NOCASE" << false << false << QStringList();
    // keys equal only by bytes: an empty one twice folds, case-only differences do not
    QTest::newRow("candidate new, empty question number twice") << "TEXT" << false << false << QStringList{"", "Q900", ""};
    QTest::newRow("candidate new, keys differ in case only") << "TEXT" << false << false << QStringList{"Q901", "q901"};
}

// A target holding many candidates, with the candidate's rows among them (a duplicate
// key, a null question number): the transfer must write each source row onto the row
// that the per-row lookup of the matching rule finds, as that lookup would.
void TestTransfer::manyCandidatesLandOnTheirRows() {
    QFETCH(QString, qstNoType);
    QFETCH(bool, candidateInTarget);
    QFETCH(bool, sourceRepeats);
    QFETCH(QStringList, sourceExtra);
    ClientFolder c;
    const QString source = c.path("src.mdb"), target = c.path("target.mdb"), expected = c.path("expected.mdb");
    createDatabase(source, "question.sql");
    // result is rebuilt without unique constraints, and qst_no gets the column type under test, so
    // only the target's comparison decides the matches.
    QString targetSql = "DROP TABLE result; CREATE TABLE result (rst_id INTEGER PRIMARY KEY AUTOINCREMENT, stu_no TEXT, "
                        "exm_no TEXT, qst_no " + qstNoType + ", rst_asw TEXT, rst_pnt REAL, exm_pnt REAL, thr_name TEXT, "
                        "rst_judged INTEGER DEFAULT 0, rst_key TEXT, rst_upload INTEGER DEFAULT 0, rst_pnt1 REAL, "
                        "rst_pnt2 REAL, rst_pnt3 REAL, rst_asw1 TEXT, rst_asw2 TEXT, rst_asw3 TEXT);";
    createDatabase(target, "question.sql", targetSql);
    {
        Database t(target);
        platform::inTransaction(t, [&] {
            // 40 candidates with 30 answers each; for example s=7, q=5 gives stu_no 20260007, Q005
            // and rst_pnt1 705. Candidate 7 is left out when it should be new to the target,
            // because the inner loop condition fails for s == 7.
            for (int s = 0; s < 40; ++s)
                for (int q = 0; q < 30 && (candidateInTarget || s != 7); ++q)
                    t.exec("insert into result (stu_no, exm_no, qst_no, rst_asw, rst_pnt1) values (?, 'E1', ?, ?, ?)",
                           {QString("2026%1").arg(s, 4, 10, QChar('0')), QString("Q%1").arg(q, 3, 10, QChar('0')),
                            QString("old %1/%2").arg(s).arg(q), s * 100 + q});
            // the candidate (2026%0007) again under a key it holds already, and without a key
            if (candidateInTarget) {
                // A second Q005 row of the candidate, after the first one, and a row with no
                // question number; the lookup takes the lower rowid, so the second row must stay
                // untouched.
                t.exec("insert into result (stu_no, qst_no, rst_asw, rst_pnt1) values ('20260007', 'Q005', 'second', -1)");
                t.exec("insert into result (stu_no, qst_no, rst_asw, rst_pnt1) values ('20260007', NULL, 'no key', -2)");
            }
            t.exec("insert into stu_exm (stu_no, exm_no) values ('20260007', 'E1')");
        });
        Database src(source);
        platform::inTransaction(src, [&] {
            // Even q from 0 to 58: a multiple of 4 gives an upper-case key ('Q004'), any other
            // gives lower case ('q002'). Keys up to 29 exist in the target, the rest are new.
            for (int q = 0; q < 60; q += 2)  // half of them known to the target, half new
                src.exec("insert into result (stu_no, exm_no, qst_no, rst_asw, rst_pnt) values ('20260007', 'E1', ?, ?, ?)",
                         {QString(q % 4 ? "q%1" : "Q%1").arg(q, 3, 10, QChar('0')), QString("new %1").arg(q), q});
            if (sourceRepeats) {
                src.exec("insert into result (stu_no, qst_no, rst_asw) values ('20260007', 'Q070', 'first of two')");
                src.exec("insert into result (stu_no, qst_no, rst_asw) values ('20260007', 'Q070', 'second of two')");
                src.exec("insert into result (stu_no, qst_no, rst_asw) values ('20260007', NULL, 'null key')");
            }
            for (qsizetype i = 0; i < sourceExtra.size(); ++i)
                src.exec("insert into result (stu_no, qst_no, rst_asw) values ('20260007', ?, ?)",
                         {sourceExtra[i], QString("extra %1").arg(i)});
            // Two exams for the candidate, where the target has only E1: E1 is matched and gets
            // exm_point 88, and E2 is added.
            src.exec("insert into stu_exm (stu_no, exm_no, exm_point) values ('20260007', 'E1', 88)");
            src.exec("insert into stu_exm (stu_no, exm_no, exm_point) values ('20260007', 'E2', 77)");
        });
    }
    // The reference starts as a byte copy of the target, so both files have the same rows and
    // rowids before either is changed.
    QVERIFY(QFile::copy(target, expected));
    // the matching rule, one lookup per row
    {
        Database src(source), e(expected);
        // Only these columns are written; rst_pnt1 to rst_asw3 and the key keep the target's
        // values.
        const QStringList fields{"stu_no", "qst_no", "rst_asw", "rst_pnt", "exm_no", "thr_name", "rst_judged", "rst_key",
                                 "rst_upload", "exm_pnt"};
        // In source order, each row updates the first target row with the same stu_no and qst_no,
        // or is inserted; rows inserted earlier become targets for later repeats. A NULL qst_no
        // never satisfies '=', so it is always inserted.
        for (const QSqlRecord& row : src.rows("select * from result where stu_no = '20260007' order by rst_id")) {
            QVariantList values;
            for (const QString& f : fields) values << row.value(f);
            const QVariant rowid = e.scalar("select rowid from result where stu_no = ? and qst_no = ? order by rowid limit 1",
                                            {row.value("stu_no"), row.value("qst_no")});
            if (rowid.isValid()) {
                e.exec("update result set stu_no=?, qst_no=?, rst_asw=?, rst_pnt=?, exm_no=?, thr_name=?, rst_judged=?, "
                       "rst_key=?, rst_upload=?, exm_pnt=? where rowid = ?",
                       values + QVariantList{rowid});
            } else {
                e.exec("insert into result (stu_no, qst_no, rst_asw, rst_pnt, exm_no, thr_name, rst_judged, rst_key, "
                       "rst_upload, exm_pnt) values (?,?,?,?,?,?,?,?,?,?)",
                       values);
            }
        }
    }

    // The TEST1 layout and table set, so only result and stu_exm take part.
    const TransferOutcome out =
        TransferCandidateRows(c.ws(), source, target, ClientLayout::Test1, "20260007", TableSet::Test1);
    QVERIFY2(out.complete, qPrintable(out.failure));
    // the whole table, keys too: each row on its own target row, no other row touched
    auto all = [](const QString& file) {
        QStringList out;
        for (const QSqlRecord& r : Database(file).rows("select * from result order by rowid")) {
            QStringList values;
            for (int i = 0; i < r.count(); ++i) values << (r.isNull(i) ? "NULL" : r.value(i).toString());
            out << values.join('|');
        }
        return out;
    };
    QCOMPARE(all(target), all(expected));
    QCOMPARE(countRows(target, "select count(*) from stu_exm where stu_no = '20260007'"), 2);
    // countRows returns the single exm_point value here, showing that the E1 row was overwritten
    // with 88.
    QCOMPARE(countRows(target, "select exm_point from stu_exm where stu_no = '20260007' and exm_no = 'E1'"), 88);
}
