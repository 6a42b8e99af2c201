// The log rows that the operations write: a value that a row does not concern is the empty
// text, never NULL, whichever writer wrote it.
#include "answerdata/transfer.h"
#include "handinfixture.h"
#include "platform/database.h"
#include "scoring/judgerun.h"
#include "support/judgecomponent.h"
#include "workstation/config.h"
#include "workstation/logtable.h"

#include <QtTest>

using namespace ws;
using platform::Database;

namespace {
// Columns that every writer fills. In rows newer than the starting id, none of them may hold NULL.
const QStringList kWritten{"stu_no", "log_time", "log_cmt", "log_err", "qst_no", "rst_asw", "exm_no", "test_id"};

// Highest log id before the writer runs, or 0 for an empty table. Only rows with a larger id are
// checked.
qint64 lastLogId(const QString& db) { return Database(db).scalar("SELECT coalesce(max(id), 0) FROM log").toLongLong(); }

// The restore's transfer of the candidate's answers into target, with a log row per answer;
// one answer without a text.
void transferAnswers(HandInClient& h, const QString& target) {
    // Builds a source database under tmp/<candidate> in which Q0003 has a NULL answer. It then
    // adds the log table or fields and moves the candidate's Test2 rows into target with a
    // per-answer log comment.
    const QString source = h.c.path("tmp/" + kCandidateNo + "/question.mdb");
    createDatabase(source, "question.sql");
    loadCandidate(source, "UPDATE result SET rst_asw = NULL WHERE qst_no = 'Q0003'");
    AddLogTableOrFields(Test2DbConnStr(h.c.ws(), source));
    TransferOptions options;
    options.completeLogTable = false;
    options.answerLogComment = "Quillet 恢复答题数据，试题：";
    const TransferOutcome out =
        TransferCandidateRows(h.c.ws(), source, target, ClientLayout::Test2, kCandidateNo, TableSet::Test2, options);
    // QVERIFY here returns from this helper only. The caller has to check QTest::currentTestFailed
    // before reading the log.
    QVERIFY2(out.complete, qPrintable(out.failure));
}
}  // namespace

class TestLogRows : public QObject {
    Q_OBJECT
private slots:
    void emptyValuesAreEmptyText_data();
    void emptyValuesAreEmptyText();
};

// The delivery and result rows script a failed hand-in. Their rows also leave exm_no and test_id
// empty, on top of the question columns a hand-in row has no value for.
void TestLogRows::emptyValuesAreEmptyText_data() {
    QTest::addColumn<QString>("writer");
    QTest::addColumn<QStringList>("empty");  // columns empty in every row the writer wrote
    const QStringList notConcerned{"log_err", "qst_no", "rst_asw"};
    QTest::newRow("scoring run") << "scoring" << QStringList{"test_id"};
    QTest::newRow("hand-in") << "handin" << notConcerned;
    QTest::newRow("hand-in, delivery failed") << "delivery" << notConcerned + QStringList{"exm_no", "test_id"};
    QTest::newRow("hand-in, result message refused") << "result" << notConcerned + QStringList{"exm_no", "test_id"};
    QTest::newRow("restore's answers, all at once") << "bulk" << QStringList{"log_err", "test_id"};
    QTest::newRow("restore's answers, row by row") << "rows" << QStringList{"log_err", "test_id"};
    QTest::newRow("backup and workstation change") << "quiet"
                                                   << notConcerned + QStringList{"exm_no", "test_id"};
}

// Runs one writer against a fresh HandInRun fixture, then checks only the log rows written after
// the starting id.
void TestLogRows::emptyValuesAreEmptyText() {
    QFETCH(QString, writer);
    QFETCH(QStringList, empty);
    HandInRun f(ClientFolder::Test2);
    QString db = f.h.db();
    const qint64 before = lastLogId(db);
    // Scoring judges the candidate with two scripted results after Q0003's answer is set to NULL,
    // so one scored question has no answer text.
    if (writer == "scoring") {
        StandInComponent component(f.h.c);
        component.script({"Q0101|ok|19|字体正确", "Q0102|ok|24|公式正确"});
        createDatabase(db, {}, "UPDATE result SET rst_asw = NULL WHERE qst_no = 'Q0003'");
        QVERIFY(judgeStudent(f.h.c.ws(), kCandidateNo, ""));
    }
    if (writer == "handin" || writer == "delivery" || writer == "result") {
        // An empty reply from recfile.ashx makes the delivery fail. The refused result message
        // below instead gets a non-empty error element. Both must end with the failure message.
        if (writer == "delivery") f.server.setScript(QJsonObject{{kInfoPage, serverInfoReply(f.server.baseUrl())},
                                                                 {"/recfile.ashx", httpReply(200, "")}});
        if (writer == "result")
            f.server.setScript(QJsonObject{{kInfoPage, serverInfoReply(f.server.baseUrl())},
                                           {kByHand, httpReply(200, "<root><error>不接受</error></root>")}});
        f.run(f.file);
        QVERIFY(f.h.c.ui.messages().last().startsWith(writer == "handin" ? "手动交卷成功！" : "手动交卷失败！错误:"));
    }
    if (writer == "bulk") {
        // The bulk restore writes into a new database made from question.sql with the log table
        // added, not into the fixture's own database.
        db = f.h.c.path("restored.mdb");
        createDatabase(db, "question.sql");
        AddLogTableOrFields(Test2DbConnStr(f.h.c.ws(), db));
        transferAnswers(f.h, db);
    }
    if (writer == "rows") transferAnswers(f.h, db);  // the candidate is there already
    if (writer == "quiet") WriteLogQuietly(f.h.c.ws(), kCandidateNo, "Quillet 考生答题数据备份成功");
    // Stops here when a check inside transferAnswers failed, since that failure returned only from
    // the helper.
    if (QTest::currentTestFailed()) return;

    Database d(db);
    // At least one new row is required; without it, the NULL checks below would pass on nothing.
    QVERIFY(d.scalar("SELECT count(*) FROM log WHERE id > ?", {before}).toInt() > 0);
    for (const QString& c : kWritten)
        QVERIFY2(d.scalar("SELECT count(*) FROM log WHERE id > ? AND " + c + " IS NULL", {before}).toInt() == 0,
                 qPrintable(c + " holds NULL"));
    for (const QString& c : empty) {
        // The condition c <> '' skips both empty text and NULL. So group_concat yields NULL only
        // when every new value is the empty text; otherwise the message lists them, e.g. "qst_no
        // holds Q0101 / Q0102".
        const QVariant held = d.scalar("SELECT group_concat(" + c + ", ' / ') FROM log WHERE id > ? AND " + c + " <> ''",
                                       {before});
        QVERIFY2(held.isNull(), qPrintable(c + " holds " + held.toString()));
    }
    // the empty text of a row that concerns no question, also where it stands beside one
    if (writer == "scoring" || writer == "bulk" || writer == "rows")
        QVERIFY(d.scalar("SELECT count(*) FROM log WHERE id > ? AND rst_asw = ''", {before}).toInt() > 0);
}

QTEST_MAIN(TestLogRows)
#include "tst_logrows.moc"
