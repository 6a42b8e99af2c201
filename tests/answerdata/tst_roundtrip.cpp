// A candidate moves by hand: backup on one workstation, restore on another, with the real
// rar.exe in between. Afterwards the second workstation holds the candidate's rows and
// answer files as the first one had them.
#include "answerdata/backup.h"
#include "answerdata/restore.h"
#include "platform/database.h"
#include "support/candidate.h"
#include "support/clientfolder.h"
#include "support/files.h"
#include "workstation/config.h"
#include "workstation/logtable.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using namespace ws;
using platform::Database;
using platform::MsgResult;

namespace {

// Keys, and the columns that the row transfer leaves to the target (scoring rounds, score key).
const QStringList kNotCopied{"id", "rst_id", "rst_pnt1", "rst_pnt2", "rst_pnt3", "rst_asw1", "rst_asw2", "rst_asw3",
                             "stu_pnt", "pnt_key", "judgeReport"};

// A workstation of one layout with its rar.exe and an answer folder; browsers that no
// running program is called.
struct Station {
    explicit Station(bool test1) : c(test1 ? ClientFolder::Test1 : ClientFolder::Test2), test1(test1) {
        db = test1 ? c.test1Db() : c.test2Db();
        loadCandidate(db);
        if (!test1) AddLogTableOrFields(Test2DbConnStr(c.ws(), db));
        QVERIFY(installRar(c));
        c.ws().settings.set("processes", "browsers", "no-such-browser-roundtrip-test.exe");
    }
    ClientFolder c;
    bool test1;
    QString db;
};

QStringList rows(const QString& db, const QString& stuNo, bool test1) {
    return dumpCandidate(db, stuNo, test1 ? QStringList{"result", "stu_exm"} : QStringList{"result", "stu_exm", "student0"},
                         kNotCopied);
}

}  // namespace

class TestRoundTrip : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY2(QFile::exists(kRarExe), "build the archiver_exe target first"); }
    void backupThenRestoreElsewhere_data();
    void backupThenRestoreElsewhere();
};

void TestRoundTrip::backupThenRestoreElsewhere_data() {
    QTest::addColumn<bool>("test1");
    QTest::addColumn<QString>("stuNo");
    QTest::newRow("TEST1 layout") << true << kCandidateNo;
    QTest::newRow("TEST2 layout") << false << kCandidateNo;
    QTest::newRow("TEST2 layout, number with quote and Chinese") << false << "2026'考01";
}

void TestRoundTrip::backupThenRestoreElsewhere() {
    QFETCH(bool, test1);
    QFETCH(QString, stuNo);

    // Workstation A: the candidate (with log rows of earlier steps) and someone else.
    Station a(test1);
    if (stuNo != kCandidateNo) copyCandidate(a.db, kCandidateNo, stuNo);
    copyCandidate(a.db, kCandidateNo, kOtherCandidateNo);
    if (!test1) {
        Database(a.db).exec("insert into log (stu_no, log_time, log_cmt, log_err, qst_no, rst_asw, exm_no, test_id) "
                            "values (?, '2026/03/07 09:10:00', 'Quillet 评分：Q0101', '', 'Q0101', 'O''Neil''s 答案', "
                            "'E1001', '1001')",
                            {stuNo});
    }
    createDatabase(a.c.path("initdb/question.mdb"), "question.sql");
    writeFile(a.c.czkt() + "/Q0101/第一题 答案.docx", noise(150000, 99));
    writeFile(a.c.czkt() + "/Q0102/工作簿/表格(1).xlsx", "sheet\r\n\x00\x01");
    writeFile(a.c.czkt() + "/说明.txt", "答题说明");
    writeFile(a.c.czkt() + "/.settings", "hidden");
    writeFile(a.c.czkt() + "/空.txt", "");
    QDir().mkpath(a.c.czkt() + "/空文件夹");
    const QStringList rowsOnA = rows(a.db, stuNo, test1);
    const QStringList logOnA = test1 ? QStringList() : candidateRows(a.db, "log", stuNo);
    const auto answersOnA = fileTree(a.c.czkt());

    QTemporaryDir carrier;  // the operator's stick
    a.c.ws().state.txtStuNo = stuNo;
    a.c.ui.answer(MsgResult::Yes, "真得要生成备份数据吗?");
    test1 ? backupStuDataTest1(a.c.ws(), carrier.path()) : backupStuDataTest2(a.c.ws(), carrier.path());
    QCOMPARE(a.c.ui.messages(), QStringList({"真得要生成备份数据吗?", "考生答题数据备份成功！"}));
    const QString archive = carrier.filePath("move" + stuNo + ".dat");
    QVERIFY(QFile::exists(archive));

    // Workstation B: another answer root, a candidate whose exam has ended, old answers.
    Station b(test1);
    copyCandidate(b.db, kCandidateNo, kOtherCandidateNo);
    Database(b.db).exec("update stu_exm set exm_endtime = '2026/03/06 11:00:00'");
    for (const QString t : {"result", "stu_exm", "student0", "student"})
        Database(b.db).exec(QString("delete from %1 where stu_no = ?").arg(t), {kCandidateNo});
    writeFile(b.c.czkt() + "/Q0101/别人的答案.docx", "not ours");
    QVERIFY(b.c.czkt() != a.c.czkt());
    const QStringList otherOnB = dumpCandidate(b.db, kOtherCandidateNo, {"result", "stu_exm", "student0", "student"});

    b.c.ui.answer(MsgResult::Yes, "真的恢复考生" + stuNo);
    test1 ? restoreStuDataTest1(b.c.ws(), archive) : restoreStuDataTest2(b.c.ws(), archive);
    QCOMPARE(b.c.ui.messages(), QStringList({"真的恢复考生" + stuNo + "的答题数据到当前考试机吗？\n答题文件夹【" +
                                                 b.c.czkt() + "】中现有的1个文件（共1 KB）将被替换。",
                                             "答题数据恢复成功，可以继续考试！"}));
    QVERIFY(b.c.ui.unexpected.isEmpty());

    QCOMPARE(rows(b.db, stuNo, test1), rowsOnA);
    QCOMPARE(fileTree(b.c.czkt()), answersOnA);
    QCOMPARE(dumpCandidate(b.db, kOtherCandidateNo, {"result", "stu_exm", "student0", "student"}), otherOnB);
    QVERIFY(fileTree(b.c.path("tmp")).isEmpty());
    if (!test1) {
        // A's log rows arrive whole and in order, after one row per restored answer
        const QStringList logOnB = candidateRows(b.db, "log", stuNo);
        QCOMPARE(logOnB.size(), 5 + logOnA.size() + 1);
        QCOMPARE(logOnB.mid(5, logOnA.size()), logOnA);
        QVERIFY(logOnB.first().contains("log_cmt='Quillet 答题数据恢复：Q0001'"));
        QVERIFY(logOnB.last().contains("log_cmt='Quillet 答题数据恢复成功'"));
    }
}

QTEST_GUILESS_MAIN(TestRoundTrip)
#include "tst_roundtrip.moc"
