/*
 * Checks the log table helpers over a database in a ClientFolder. AddLogTableOrFields builds or
 * completes the log table, WriteLog appends rows and records the pending error, NowText formats
 * the clock, and FieldExists looks up a column name. Tests that write rows first run
 * AddLogTableOrFields on that database. WriteLog is checked for how it cuts or keeps long values,
 * and for throwing when its database file does not exist.
 */
#include "platform/database.h"
#include "support/clientfolder.h"
#include "workstation/config.h"
#include "workstation/logtable.h"

#include <QFile>
#include <QtTest>

using namespace ws;
using platform::Database;

namespace {
// The nine columns, in order, that AddLogTableOrFields must leave.
const QStringList kColumns{"id", "stu_no", "log_time", "log_cmt", "log_err", "qst_no", "rst_asw", "exm_no", "test_id"};
}

class TestLogTable : public QObject {
    Q_OBJECT
private slots:
    void addLogTable_data();
    void addLogTable();
    void unopenableDatabaseIsLeftAlone();
    void writeLogKeepsPendingError();
    void writeLogKeepsTheWholeError();
    void writeLogMissingDatabaseRaises();
    void nowTextAndFieldExists();
};

void TestLogTable::addLogTable_data() {
    QTest::addColumn<QString>("existing");
    // Nothing is added to question.sql, so the table has to be created from scratch.
    QTest::newRow("no table") << "";
    // The five-column table with one row, which has to survive the four added columns.
    QTest::newRow("first five columns") << "CREATE TABLE log (id integer primary key autoincrement, stu_no varchar(20) default '', "
                                           "log_time varchar(20) NOT NULL default '', log_cmt text default '', log_err varchar(200) default '');"
                                           "INSERT INTO log (stu_no, log_time) VALUES ('old', '2020/01/01 00:00:00');";
    QTest::newRow("complete") << "CREATE TABLE log (id integer primary key autoincrement, stu_no varchar(20) default '', "
                                 "log_time varchar(20) NOT NULL default '', log_cmt text default '', log_err varchar(200) default '', "
                                 "qst_no varchar(20) default '', rst_asw text default '', exm_no varchar(20) default '', "
                                 "test_id varchar(20) default '');"
                                 "INSERT INTO log (stu_no, log_time) VALUES ('old', '2020/01/01 00:00:00');";
}

void TestLogTable::addLogTable() {
    QFETCH(QString, existing);
    ClientFolder c(ClientFolder::Bare);
    createDatabase(c.test2Db(), "question.sql", existing);
    AddLogTableOrFields(Test2DbConnStr(c.ws()));
    AddLogTableOrFields(Test2DbConnStr(c.ws()));  // a second run changes nothing
    {
        Database db(c.test2Db());
        QCOMPARE(db.columns("log"), kColumns);
        // A created table is empty, while an existing one keeps its single row.
        QCOMPARE(db.scalar("select count(*) from log").toInt(), existing.isEmpty() ? 0 : 1);
    }
    // Apostrophes in the comment and in rst_asw check that values are stored exactly as given.
    WriteLog(c.ws(), "S1", "Quillet it's done", "", "", "", "");
    WriteLog(c.ws(), "S2", "Quillet second", "Q1", "a'b", "E1", "T1");
    Database db(c.test2Db());
    const auto rows = db.rows("select id, stu_no, log_cmt, rst_asw, test_id from log where stu_no like 'S%' order by id");
    QCOMPARE(rows.size(), size_t(2));
    // Rows get consecutive ids from the autoincrement key.
    QCOMPARE(rows[1].value("id").toInt(), rows[0].value("id").toInt() + 1);
    QCOMPARE(rows[0].value("log_cmt").toString(), QString("Quillet it's done"));
    QCOMPARE(rows[1].value("rst_asw").toString(), QString("a'b"));
    QCOMPARE(rows[1].value("test_id").toString(), QString("T1"));
}

void TestLogTable::unopenableDatabaseIsLeftAlone() {
    ClientFolder c(ClientFolder::Bare);
    // A database file that does not exist is not created.
    AddLogTableOrFields(Test2DbConnStr(c.ws()));  // missing: nothing is created
    QVERIFY(!QFile::exists(c.test2Db()));
    c.writeFile("VONK/test2/question.mdb", "this is not a database at all, just some text bytes");
    // A file that is not a database is left byte for byte as it was, and the call does not throw.
    AddLogTableOrFields(Test2DbConnStr(c.ws()));
    QFile f(c.test2Db());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("this is not a database at all, just some text bytes"));
}

void TestLogTable::writeLogKeepsPendingError() {
    ClientFolder c;
    AddLogTableOrFields(Test2DbConnStr(c.ws()));
    // The error still pending when WriteLog runs goes into log_err and stays set afterwards.
    c.ws().err.set(5556, QString::fromUtf8("复制失败"));
    WriteLog(c.ws(), "S1", "Quillet x", "", "", "", "");
    QCOMPARE(c.ws().err.number, 5556);
    QCOMPARE(c.ws().err.description, QString::fromUtf8("复制失败"));
    c.ws().err.clear();
    WriteLog(c.ws(), "S1", "Quillet y", "", "", "", "");
    Database db(c.test2Db());
    const auto rows = db.rows("select log_err from log order by id");
    QCOMPARE(rows[0].value(0).toString(), QString::fromUtf8("复制失败"));
    // After clear() the next row has an empty log_err.
    QCOMPARE(rows[1].value(0).toString(), QString());
}

void TestLogTable::writeLogKeepsTheWholeError() {
    ClientFolder c;
    AddLogTableOrFields(Test2DbConnStr(c.ws()));
    c.ws().err.set(1, QString(300, 'e'));
    // Over-long values: a 25-character student number, a 5000-character comment, a 21-character
    // question number and a 300-character error.
    WriteLog(c.ws(), QString(25, 's'), QString(5000, 'c'), QString(21, 'q'), "", "", "");
    Database db(c.test2Db());
    const auto rows = db.rows("select stu_no, log_cmt, log_err, qst_no from log");
    QCOMPARE(rows.size(), size_t(1));
    // stu_no and qst_no are cut to 20 characters, while log_cmt and log_err are kept whole, the
    // error at 300 characters even though its column says 200.
    QCOMPARE(rows[0].value(0).toString(), QString(20, 's'));
    QCOMPARE(rows[0].value(1).toString().size(), 5000);
    QCOMPARE(rows[0].value(2).toString(), QString(300, 'e'));  // the whole cause, fix included
    QCOMPARE(rows[0].value(3).toString(), QString(20, 'q'));
}

void TestLogTable::writeLogMissingDatabaseRaises() {
    ClientFolder c(ClientFolder::Test1);  // dbFile "" names the TEST2 path, which is missing
    c.ws().err.set(7, "before");
    // With the database absent, WriteLog throws and does not create the file.
    QVERIFY_THROWS_EXCEPTION(platform::VbError, WriteLog(c.ws(), "S", "Quillet", "", "", "", ""));
    QVERIFY(!QFile::exists(c.test2Db()));
    // an explicit file is used as given
    AddLogTableOrFields(Test1DbConnStr(c.ws()));
    // The error set before the throw is still pending and is written into this row.
    WriteLog(c.ws(), "S", "Quillet", "", "", "", "", c.test1Db());
    Database db(c.test1Db());
    QCOMPARE(db.scalar("select log_err from log").toString(), QString("before"));
}

void TestLogTable::nowTextAndFieldExists() {
    ClientFolder c;
    // The clock is replaced, and the text pads every part to two digits, with slashes in the date
    // and colons in the time.
    c.ws().now = [] { return QDateTime(QDate(2025, 3, 7), QTime(9, 5, 0)); };
    QCOMPARE(NowText(c.ws()), QString("2025/03/07 09:05:00"));
    Database db(c.test2Db());
    db.exec("ALTER TABLE exam ADD COLUMN EXM_POINTTYPE2 TEXT");
    const QSqlRecord rec = db.exec("select * from exam").record();
    // Names match regardless of case, and only as whole names: exm_point is a prefix of
    // exm_pointtype2 yet is not found.
    QVERIFY(FieldExists("exm_pointtype2", rec));
    QVERIFY(FieldExists("EXM_NAME", rec));
    QVERIFY(!FieldExists("exm_point", rec));
}

QTEST_MAIN(TestLogTable)
#include "tst_logtable.moc"
