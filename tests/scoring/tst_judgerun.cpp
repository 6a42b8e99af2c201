// The scoring runs of both layouts over real databases, the stand-in component reached
// through the registry and the judgement helper.
#include "platform/database.h"
#include "platform/inifile.h"
#include "scoring/frmsetsqljudge.h"
#include "scoring/judgerun.h"
#include "scoring/sqljudge.h"
#include "support/candidate.h"
#include "support/clientfolder.h"
#include "support/files.h"
#include "support/judgecomponent.h"
#include "support/tdsserver.h"
#include "workstation/frmpleasewait.h"
#include "workstation/logtable.h"
#include "workstation/qtui.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <sys/stat.h>

using platform::Database;

namespace {

const QString kTime = QStringLiteral("2026/03/07 10:30:00");

// An exam E1 of test 1 with six questions of every rule for candidate S1.
const char* const kExam = R"SQL(
INSERT INTO exam (exm_no, test_id, exm_type, exm_name, jdg_date) VALUES ('E1', 1, 1, '考试', 'old');
INSERT INTO version_t (test_id, test_time, version, multipleType) VALUES (1, 90, 'v', 0);
INSERT INTO stu_exm (stu_no, exm_no, exm_type) VALUES ('S1', 'E1', 2);
INSERT INTO student0 (stu_no, judgeReport) VALUES ('S1', 'old');
INSERT INTO question (qst_no, qst_type, qst_asw, qst_pnt, qst_itemnum) VALUES
  ('Q1', 1, 'B', 2, 4), ('Q2', 1, 'D', 2, 4), ('Q3', 3, 'ABC', 3, 4), ('Q4', 6, '北京||Beijing//1949', 4, 0),
  ('Q5', 21, 'W1', 10, 0), ('Q6', 22, 'W2\a.doc', 10, 0);
INSERT INTO result (stu_no, exm_no, qst_no, rst_asw, exm_pnt, rst_key) VALUES
  ('S1', 'E1', 'Q1', 'b', 2, 'k1'), ('S1', 'E1', 'Q2', 'A', 2, 'k2'), ('S1', 'E1', 'Q3', 'AB', 3, 'k3'),
  ('S1', 'E1', 'Q4', 'Beijing//1950', 4, 'k4'), ('S1', 'E1', 'Q5', NULL, 5, 'k5'), ('S1', 'E1', 'Q6', NULL, 20, 'k6');
)SQL";

QStringList column(const QString& db, const QString& col, const QString& stuNo = "S1", const QString& exmNo = "E1") {
    QStringList out;
    for (const QSqlRecord& r : Database(db).rows("SELECT " + col + " FROM result WHERE stu_no = ? AND exm_no = ? ORDER BY rst_id",
                                                 {stuNo, exmNo}))
        out << (r.value(0).isNull() ? QStringLiteral("null") : r.value(0).toString());
    return out;
}

QString scalarText(const QString& db, const QString& sql) {
    const QVariant v = Database(db).scalar(sql);
    return v.isNull() ? QStringLiteral("null") : v.toString();
}

QStringList logComments(const QString& db) {
    QStringList out;
    for (const QString& e : logEntries(db, "S1", kTime)) out << e.section('|', 0, 0);
    return out;
}

struct Test2Run {
    ClientFolder client{ClientFolder::Test2};
    StandInComponent component{client};
    QString db = client.test2Db();
    explicit Test2Run(const QString& extraSql = {}) {
        Database(db).exec("DELETE FROM result");
        for (const QString& stmt : (QString(kExam) + extraSql).split(";\n", Qt::SkipEmptyParts))
            if (!stmt.trimmed().isEmpty()) Database(db).exec(stmt);
        ws::AddLogTableOrFields(db);
        client.ws().now = [] { return QDateTime(QDate(2026, 3, 7), QTime(10, 30, 0)); };
        writeFile(client.czkt() + "/W1/x.txt", "x");
        writeFile(client.czkt() + "/W2/deep/Report.DOCX", "x");
        component.script({"Q5|ok|7|W1好", "Q6|ok|3|W2好"});
        ws::showSetSqlJudgeForm = [this](ws::Workstation&) { ++formsShown; };
    }
    bool run() { return ws::judgeStudent(client.ws(), "S1", ""); }
    int formsShown = 0;
};

}  // namespace

class TestJudgeRun : public QObject {
    Q_OBJECT
private slots:
    void judgeStudentScoresAllPasses();
    void linkedAnswerFolderIsNotMissing();
    void judgeStudentFailsOnOneQuestion_data();
    void judgeStudentFailsOnOneQuestion();
    void passTwoFailureKeepsPassOne();
    void longResultTextIsCutInLogRows();
    void failureTextTriggersPassThree();
    void sqlCheckFailureKeepsPoints();
    void sqlServerLoginShownInPass();
    void formClosedDuringLoginInRun();
    void rescaleRoundsHalvesToEven();
    void emptyAndMissingExam();
    void otherExamIsLeftAlone();
    void secondScoringCopy();
    void bestOfPasses_data();
    void bestOfPasses();
    void judgeStudentTest1TemplatePoints();
    void judgeStudentTest1Failures();
};

void TestJudgeRun::judgeStudentScoresAllPasses() {
    Test2Run t;
    QVERIFY(t.run());
    QCOMPARE(column(t.db, "rst_pnt"), QStringList({"2", "0", "1.5", "2", "3.5", "6"}));
    QCOMPARE(column(t.db, "rst_judged"), QStringList({"-1", "-1", "-1", "-1", "1", "1"}));
    QCOMPARE(column(t.db, "rst_pnt1"), column(t.db, "rst_pnt"));
    QCOMPARE(column(t.db, "rst_pnt2"), column(t.db, "rst_pnt"));
    QCOMPARE(column(t.db, "rst_asw2"), QStringList({"b", "A", "AB", "Beijing//1950", "W1好", "W2好"}));
    QCOMPARE(column(t.db, "rst_pnt3"), QStringList(6, "null"));  // the passes agreed: no pass 3
    QCOMPARE(scalarText(t.db, "SELECT jdg_date FROM exam"), QStringLiteral("2026/03/07"));
    QCOMPARE(scalarText(t.db, "SELECT judgeReport FROM student0"), QStringLiteral("【S1】评分报告\r\n"));

    const QStringList logs = logComments(t.db);
    QCOMPARE(logs.size(), 18);
    QVERIFY(logs[0].startsWith("Quillet 一评前：Q1◢◣B◢◣b◢◣2◢◣◢◣k1◆■◆Q2◢◣D◢◣A◢◣2◢◣◢◣k2◆■◆"));
    QCOMPARE(logs.mid(1, 6), QStringList({"Quillet 评分，试题：Q1,答案：b,,得分：2", "Quillet 评分，试题：Q2,答案：A,得分：0",
                                          "Quillet 评分，试题：Q3,答案：AB,得分：1.5",
                                          "Quillet 评分，答题指纹错误，试题：Q4,答案：Beijing//1950",
                                          "Quillet 评分，试题：Q5,答案：W1好,得分：7", "Quillet 评分，试题：Q6,答案：W2好,得分：3"}));
    QVERIFY(logs[7].startsWith("Quillet 一评后：Q1◢◣B◢◣b◢◣2◢◣2◢◣k1◆■◆"));
    // a fraction and a text beyond ASCII as the snapshot writes them
    QVERIFY2(logs[7].contains("Q2◢◣D◢◣A◢◣2◢◣0◢◣k2◆■◆Q3◢◣ABC◢◣AB◢◣3◢◣1.5◢◣k3◆■◆Q4◢◣北京"), qPrintable(logs[7]));
    QVERIFY(logs[8].startsWith("Quillet 二评前："));
    QCOMPARE(logs[9], QStringLiteral("Quillet 二次评分，试题：Q1,答案：b,指纹：k1,得分：2"));
    QCOMPARE(logs[10], QStringLiteral("Quillet 二次评分，试题：Q2,答案：A,指纹：k2,得分：0"));
    QCOMPARE(logs[12], QStringLiteral("Quillet 二次评分，试题：Q4,答案：Beijing//1950,指纹：k4,得分：2"));
    QCOMPARE(logs[13], QStringLiteral("Quillet 二次评分，试题：Q5,答案：W1好,指纹：k5,得分：7"));
    QVERIFY(logs[15].startsWith("Quillet 二评后："));
    QCOMPARE(logs.mid(16), QStringList({"【S1】评分报告\r\n", "Quillet 评分，评分完成"}));
    for (const QString& e : logEntries(t.db, "S1", kTime)) QVERIFY2(e.endsWith('|'), qPrintable(e));  // no error pending

    // one object per question and pass, each released; the database and answer folder handed over
    const QStringList judged = t.component.callsOf("judge");
    QCOMPARE(judged.size(), 4);
    QVERIFY(judged[0].contains(t.db));
    QVERIFY(judged[0].endsWith("|" + t.client.czkt() + "|S1|Q5|1|1|E1"));
    QCOMPARE(t.component.callsOf("create").size(), 4);
    QCOMPARE(t.component.callsOf("release").size(), 4);
    QCOMPARE(t.client.ui.calls.last().kind, QStringLiteral("hideWait"));
    QVERIFY(t.client.ui.messages().isEmpty());
}

// The station's answer folder is a link to the real one on another volume: the report
// finds the operation answers there.
void TestJudgeRun::linkedAnswerFolderIsNotMissing() {
    Test2Run t;
    const QString real = t.client.root() + "/volume/answers";
    QVERIFY(QDir().mkpath(t.client.root() + "/volume"));
    QVERIFY(QDir().rename(t.client.czkt(), real));
    QVERIFY(QFile::link(real, t.client.czkt()));
    QVERIFY(t.run());
    QCOMPARE(scalarText(t.db, "SELECT judgeReport FROM student0"), QStringLiteral("【S1】评分报告\r\n"));
}

void TestJudgeRun::judgeStudentFailsOnOneQuestion_data() {
    QTest::addColumn<QString>("rule");
    QTest::addColumn<QString>("cause");  // what the question's log row and the last one keep
    QTest::addColumn<QString>("shown");  // beside the box's words: why no object could be made
    QTest::newRow("crash") << "Q5|crash" << "（JudgeQst）：组件异常终止" << QString();
    QTest::newRow("hang") << "Q5|hang" << "（JudgeQst）：5 秒内没有应答" << QString();
    QTest::newRow("early exit") << "Q5|exit" << "（JudgeQst）：组件提前退出" << QString();
    QTest::newRow("failed call") << "Q5|callfail" << "judgement refused" << QString();
    QTest::newRow("cannot create") << "create-fail|1" << "object refused"
                                   << "无法创建评分组件 Tarrowin.judge：评分组件调用失败（create）：stand-in: object refused";
    // a helper in a folder that everyone may write: refused, the refusal and its fix shown whole
    QTest::newRow("refused helper") << "refused helper" << "评分辅助程序未启动"
                                    << "*无法创建评分组件 Tarrowin.judge：设置 scoring/host_program 指定的评分辅助程序未启动：程序【";
}

void TestJudgeRun::judgeStudentFailsOnOneQuestion() {
    QFETCH(QString, rule);
    QFETCH(QString, cause);
    QFETCH(QString, shown);
    Test2Run t;
    t.client.ws().settings.set("scoring", "component_timeout", "5");
    QTemporaryDir helpers;
    if (rule == "refused helper") {
        const QString program = helpers.path() + "/judgehost";
        QVERIFY(QFile::copy(QStringLiteral(PROJECT_BINARY_DIR "/bin/judgehost"), program));
        QCOMPARE(::chmod(QFile::encodeName(helpers.path()).constData(), 0777), 0);
        t.client.ws().settings.set("scoring", "host_program", program);
        t.component.script({"Q6|ok|3|W2好"});
    } else {
        t.component.script({rule, "Q6|ok|3|W2好"});
    }
    QVERIFY(!t.run());
    const QString box = "评分过程出错，请重新生成！";
    QCOMPARE(t.client.ui.messages().size(), 1);
    const QString message = t.client.ui.messages().first();
    if (shown.isEmpty()) QCOMPARE(message, box);
    else if (shown.startsWith('*')) QVERIFY2(message.startsWith(box + "\n" + shown.mid(1)), qPrintable(message));
    else QCOMPARE(message, box + "\n" + shown);
    // the whole cause (a refusal runs past the column's old 200 characters to its fix), on
    // screen and in the last log row
    if (!shown.isEmpty()) {
        QVERIFY2(message.contains(cause), qPrintable(message));
        QCOMPARE(logEntries(t.db, "S1", kTime).last(), "Quillet 评分，评分过程出错|" + message.mid(box.size() + 1));
    }
    if (rule == "refused helper") QVERIFY2(message.size() - box.size() > 200, qPrintable(message));
    QCOMPARE(logComments(t.db).last(), QStringLiteral("Quillet 评分，评分过程出错"));
    // the first cause is kept: the calls made on the component after it had gone do not replace it
    const QStringList entries = logEntries(t.db, "S1", kTime);
    for (const QString& e : entries)
        if (e.contains("试题：Q5,") || e.startsWith("Quillet 评分，评分过程出错|")) {
            QVERIFY2(e.section('|', 1).contains(cause), qPrintable(e));
            QVERIFY2(!e.contains("已不在运行"), qPrintable(e));
        }
    // the next question was judged all the same, the objective ones written, nothing after pass 1
    // (a refused helper judges none)
    QCOMPARE(column(t.db, "rst_pnt"),
             QStringList({"2", "0", "1.5", "2", "null", rule == "refused helper" ? "null" : "3"}));
    QCOMPARE(column(t.db, "rst_pnt1"), QStringList(6, "null"));
    QCOMPARE(scalarText(t.db, "SELECT jdg_date FROM exam"), QStringLiteral("old"));
    QCOMPARE(scalarText(t.db, "SELECT judgeReport FROM student0"), QStringLiteral("old"));
    QCOMPARE(t.client.ui.calls.last().kind, QStringLiteral("hideWait"));
}

// A component that writes a 10 MiB result text: the data keeps it, the log rows of every
// pass and snapshot take a cut copy.
void TestJudgeRun::longResultTextIsCutInLogRows() {
    Test2Run t;
    t.client.ws().settings.set("scoring", "log_value_limit", "1000");
    t.component.script({"Q5|big|10", "Q6|ok|3|W2好"});
    QVERIFY(t.run());
    QCOMPARE(Database(t.db).scalar("SELECT length(rst_asw) FROM result WHERE qst_no = 'Q5'").toLongLong(), 10LL * 1024 * 1024);
    const auto longest = Database(t.db).rows("SELECT max(length(log_cmt)), max(length(rst_asw)), count(*) FROM log")[0];
    QVERIFY2(longest.value(0).toLongLong() < 20000, qPrintable(longest.value(0).toString()));
    QVERIFY2(longest.value(1).toLongLong() <= 1000 + 30, qPrintable(longest.value(1).toString()));
    const QString q5 = logEntries(t.db, "S1", kTime).filter("试题：Q5,").first();
    QVERIFY2(q5.contains("…（共 65535 字符，已截断）"), qPrintable(q5.right(80)));  // what the helper passed on
    const QString snapshot =
        Database(t.db).scalar("SELECT log_cmt FROM log WHERE log_cmt LIKE 'Quillet 一评后：%'").toString();
    QVERIFY2(snapshot.contains(QString("…（共 %1 字符，已截断）").arg(10 * 1024 * 1024)), qPrintable(snapshot.mid(snapshot.indexOf("Q5"), 120)));
}

void TestJudgeRun::passTwoFailureKeepsPassOne() {
    Test2Run t;
    t.component.script({"Q5|ok|7|W1好", "Q6|ok|3|W2好", "create-fail|3"});  // the first object of pass 2
    QVERIFY(!t.run());
    QCOMPARE(t.client.ui.messages().size(), 1);
    QVERIFY(t.client.ui.messages()[0].startsWith("评分过程出错[Q5]，请关闭所有答题窗口或重启电脑后重新登录、再次交卷\r\n"));
    QCOMPARE(column(t.db, "rst_pnt"), QStringList({"2", "0", "1.5", "2", "3.5", "6"}));
    QCOMPARE(column(t.db, "rst_pnt2"), QStringList(6, "null"));
    QCOMPARE(scalarText(t.db, "SELECT judgeReport FROM student0"), QStringLiteral("old"));
    QCOMPARE(t.client.ui.calls.last().kind, QStringLiteral("hideWait"));
    QVERIFY(logComments(t.db).last().startsWith("Quillet 二次评分，试题：Q5"));
}

void TestJudgeRun::failureTextTriggersPassThree() {
    Test2Run t("INSERT INTO question (qst_no, qst_type, qst_asw, qst_pnt) VALUES ('Q7', 23, 'W3', 10);\n"
               "INSERT INTO result (stu_no, exm_no, qst_no, exm_pnt) VALUES ('S1', 'E1', 'Q7', 10);\n");
    t.component.script({"Q5|ok|7|W1好", "Q6|ok|3|无法打开文件", "Q7|ok|0|解析失败"});
    QVERIFY(t.run());
    QVERIFY(logComments(t.db).contains(QStringLiteral("Quillet 三次评分，试题：Q6,答案：无法打开文件,指纹：k6,得分：3")));
    QCOMPARE(column(t.db, "rst_pnt3"), QStringList({"2", "0", "1.5", "2", "3.5", "6", "0"}));
    const QString report = scalarText(t.db, "SELECT judgeReport FROM student0");
    QCOMPARE(report, QStringLiteral("【S1】评分报告\r\n丢失操作题文件夹：是\r\n评分过程报错2个：Q6,Q7"));
}

void TestJudgeRun::sqlCheckFailureKeepsPoints() {
    // no SQLSERVERJUDGE.INI: the form comes up once per pass, the row stays unjudged
    Test2Run t("INSERT INTO question (qst_no, qst_type, qst_asw, qst_pnt) VALUES ('Q7', 41, 'x', 10);\n"
               "INSERT INTO result (stu_no, exm_no, qst_no, exm_pnt, rst_pnt) VALUES ('S1', 'E1', 'Q7', 5, 4);\n");
    QVERIFY(t.run());
    QCOMPARE(t.formsShown, 2);
    QCOMPARE(t.client.ui.messages(), QStringList(2, "SQSLSERVER设置错误，无法评分!"));
    QCOMPARE(t.client.ui.callsOf("msg")[0].icon, platform::MsgIcon::Critical);
    QCOMPARE(t.client.ui.callsOf("msg")[0].title, QStringLiteral("评分"));
    QCOMPARE(column(t.db, "rst_pnt").last(), QStringLiteral("4"));  // not rescaled again
    QCOMPARE(column(t.db, "rst_pnt2").last(), QStringLiteral("4"));
    QCOMPARE(t.component.callsOf("judge").size(), 4);  // Q5 and Q6 only
    QVERIFY(t.component.callsOf("sql").isEmpty());
}

// While a pass logs in to SQL Server, the second line of the run's wait box says so, and it
// is gone once the login has ended.
void TestJudgeRun::sqlServerLoginShownInPass() {
    TdsServer tds("pw");
    QVERIFY2(tds.isRunning(), qPrintable(tds.error()));
    Test2Run t("INSERT INTO question (qst_no, qst_type, qst_asw, qst_pnt) VALUES ('Q7', 41, 'x', 10);\n"
               "INSERT INTO result (stu_no, exm_no, qst_no, exm_pnt) VALUES ('S1', 'E1', 'Q7', 10);\n");
    writeFile(t.client.path("SQLSERVERJUDGE.INI"),
              ("[SQLSERVER]\r\nSERVERNAME=" + tds.address() + "\r\nSERVERUSER=SA\r\nSERVERPWD=pw\r\nCHECKED=1\r\n").toUtf8());
    t.component.script({"Q5|ok|7|W1好", "Q6|ok|3|W2好", "Q7|ok|5|查询正确"});
    QVERIFY(t.run());
    QCOMPARE(t.formsShown, 0);
    QCOMPARE(tds.logins().size(), 2);  // passes 1 and 2
    QCOMPARE(t.client.ui.steps, QStringList(2, "正在连接 SQL Server......"));
    QCOMPARE(t.client.ui.openSteps, 0);
    QVERIFY(!t.client.ui.waitTexts().isEmpty());  // under the run's own text
    QCOMPARE(column(t.db, "rst_pnt").last(), QStringLiteral("5"));
}

// The settings form comes up in each pass over the real wait box; in pass 1 its close box
// is pressed while the server holds the form's login, in pass 2 before any login. Either
// way nothing is saved or said by the form, and when the run then says it cannot judge the
// question, its box (standing aside for the message) has its progress bar again.
void TestJudgeRun::formClosedDuringLoginInRun() {
    TdsServer refusing("pw"), held("pw", "hold");
    QVERIFY2(refusing.isRunning(), qPrintable(refusing.error()));
    QVERIFY2(held.isRunning(), qPrintable(held.error()));
    Test2Run t("INSERT INTO question (qst_no, qst_type, qst_asw, qst_pnt) VALUES ('Q7', 41, 'x', 10);\n"
               "INSERT INTO result (stu_no, exm_no, qst_no, exm_pnt, rst_pnt) VALUES ('S1', 'E1', 'Q7', 5, 4);\n");
    writeFile(t.client.path("SQLSERVERJUDGE.INI"),
              ("[SQLSERVER]\r\nSERVERNAME=" + refusing.address() + "\r\nSERVERUSER=SA\r\nSERVERPWD=wrong\r\nCHECKED=1\r\n").toUtf8());
    ws::QtUserInterface ui(QStringLiteral("Quillet"));
    ws::Workstation w(t.client.ws().programFolder, t.client.ws().settings, ui);
    ws::showSetSqlJudgeForm = [](ws::Workstation& ws) {
        ws::frmSetSQLJudge form(ws);
        form.exec();
    };
    QStringList messages, bars;  // each message, and the run's bar behind it ("hidden" or its value)
    QPointer<ws::frmSetSQLJudge> form;
    int forms = 0;
    bool closedWhileHeld = false;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            messages << box->text();
            const QProgressBar* bar = ui.waitBox() ? ui.waitBox()->progressBar() : nullptr;
            bars << (bar && !bar->isHidden() ? QString::number(bar->value()) : QStringLiteral("hidden"));
            box->reject();
        } else if (auto* f = qobject_cast<ws::frmSetSQLJudge*>(modal); f && f != form) {
            form = f;
            if (++forms == 2) {
                f->close();
                return;
            }
            f->findChild<QComboBox*>("Combo1")->setEditText(held.address());
            f->findChild<QLineEdit*>("Text2")->setText("pw");
            QTimer::singleShot(0, f->findChild<QPushButton*>("Command1"), &QPushButton::click);
        } else if (form && forms == 1 && !closedWhileHeld && held.holding()) {
            closedWhileHeld = true;
            form->close();
            held.release();
        }
    });
    driver.start(20);
    QVERIFY(ws::judgeStudent(w, "S1", ""));
    driver.stop();
    QVERIFY(closedWhileHeld);
    QCOMPARE(forms, 2);
    QCOMPARE(messages, QStringList(2, "SQSLSERVER设置错误，无法评分!"));
    QCOMPARE(bars, QStringList(2, QString::number(6 * 1000 / 7)));  // row 7 of 7
    QCOMPARE(held.logins().size(), 1);
    QCOMPARE(platform::ini::read(t.client.path("SQLSERVERJUDGE.INI"), "SQLSERVER", "SERVERNAME"), refusing.address());
    QCOMPARE(column(t.db, "rst_pnt").last(), QStringLiteral("4"));
    QVERIFY(!ui.waitBox());
}

void TestJudgeRun::rescaleRoundsHalvesToEven() {
    Test2Run t("INSERT INTO question (qst_no, qst_type, qst_asw, qst_pnt) VALUES ('Q7', 23, 'x', 8), ('Q8', 23, 'x', 8), ('Q9', 23, 'x', 0);\n"
               "INSERT INTO result (stu_no, exm_no, qst_no, exm_pnt) VALUES ('S1', 'E1', 'Q7', 1), ('S1', 'E1', 'Q8', 1), ('S1', 'E1', 'Q9', 3);\n");
    t.component.script({"Q5|ok|7|a", "Q6|ok|3|b", "Q7|ok|1|c", "Q8|ok|3|d", "Q9|ok|9|e"});
    QVERIFY(t.run());
    // 0.125 and 0.375 go to the even digit; a question worth 0 keeps the component's points
    QCOMPARE(column(t.db, "rst_pnt").mid(6), QStringList({"0.12", "0.38", "9"}));
    QCOMPARE(column(t.db, "rst_judged").mid(6), QStringList({"1", "1", "0"}));
}

void TestJudgeRun::emptyAndMissingExam() {
    {  // no rows at all: both "all 0" lines, True
        Test2Run t;
        Database(t.db).exec("DELETE FROM result");
        QVERIFY(t.run());
        QCOMPARE(scalarText(t.db, "SELECT judgeReport FROM student0"),
                 QStringLiteral("【S1】评分报告\r\n客观题全0分：是\r\n操作题全0分：是\r\n"));
    }
    {  // no stu_exm row: the mode cannot be read, the run fails
        Test2Run t;
        Database(t.db).exec("DELETE FROM stu_exm");
        QVERIFY(!t.run());
        QCOMPARE(t.client.ui.messages(), QStringList{"评分过程出错，请重新生成！"});
    }
    {  // a null answer of a fill-in row and a null item count in mode 0 fail their rows only
        Test2Run t;
        Database(t.db).exec("UPDATE result SET rst_asw = NULL WHERE qst_no = 'Q4'");
        Database(t.db).exec("UPDATE question SET qst_itemnum = NULL WHERE qst_no = 'Q3'");
        QVERIFY(!t.run());
        QCOMPARE(column(t.db, "rst_pnt"), QStringList({"2", "0", "null", "null", "7", "3"}));
    }
}

void TestJudgeRun::otherExamIsLeftAlone() {
    Test2Run t("INSERT INTO stu_exm (stu_no, exm_no, exm_type) VALUES ('S1', 'E2', 2);\n"
               "INSERT INTO result (stu_no, exm_no, qst_no, rst_asw, exm_pnt, rst_pnt) VALUES ('S1', 'E2', 'Q1', 'B', 9, 1);\n");
    QVERIFY(t.run());
    QCOMPARE(column(t.db, "rst_pnt", "S1", "E2"), QStringList{"1"});
    QCOMPARE(column(t.db, "rst_pnt1", "S1", "E2"), QStringList{"null"});
}

void TestJudgeRun::secondScoringCopy() {
    Test2Run t;
    const QString twice = t.client.path("twice/question.mdb");
    QDir().mkpath(t.client.path("twice"));
    QVERIFY(QFile::copy(t.db, twice));
    QVERIFY(ws::judgeStudent(t.client.ws(), "S1", twice));
    QCOMPARE(column(twice, "rst_pnt"), QStringList({"2", "0", "1.5", "2", "3.5", "6"}));
    QCOMPARE(logComments(twice).size(), 18);
    QCOMPARE(countRows(t.db, "SELECT count(*) FROM log"), 0);
    QCOMPARE(column(t.db, "rst_pnt"), QStringList(6, "null"));
}

void TestJudgeRun::bestOfPasses_data() {
    QTest::addColumn<int>("pass");
    QTest::addColumn<QVariantList>("points");  // rst_pnt1, rst_pnt2 (and rst_pnt3 as rst_pnt)
    QTest::addColumn<QString>("kept");
    const QVariant null{QMetaType(QMetaType::Double)};
    QTest::newRow("2: 5 5") << 2 << QVariantList{5, 5} << "5 a1";
    QTest::newRow("2: 4 5") << 2 << QVariantList{4, 5} << "5 a2";
    QTest::newRow("2: 5 null") << 2 << QVariantList{5, null} << "null a2";
    QTest::newRow("2: null 5") << 2 << QVariantList{null, 5} << "5 a2";
    QTest::newRow("3: 3 5 5") << 3 << QVariantList{3, 5, 5} << "5 a2";
    QTest::newRow("3: 5 3 5") << 3 << QVariantList{5, 3, 5} << "5 a1";
    QTest::newRow("3: 6 5 7") << 3 << QVariantList{6, 5, 7} << "7 a3";
    QTest::newRow("3: 5 6 4") << 3 << QVariantList{5, 6, 4} << "6 a2";
    QTest::newRow("3: 5 5 5") << 3 << QVariantList{5, 5, 5} << "5 a1";
    QTest::newRow("3: 9 null 1") << 3 << QVariantList{9, null, 1} << "1 a3";
}

void TestJudgeRun::bestOfPasses() {
    QFETCH(int, pass);
    QFETCH(QVariantList, points);
    QFETCH(QString, kept);
    ClientFolder client(ClientFolder::Test2);
    Database db(client.test2Db());
    // the pass's fresh points stand in rst_pnt, its text in rst_asw
    db.exec("INSERT INTO result (stu_no, exm_no, qst_no, rst_pnt1, rst_asw1, rst_pnt2, rst_asw2, rst_pnt, rst_asw) "
            "VALUES ('S1', 'E1', 'Q1', ?, 'a1', ?, 'a2', ?, ?)",
            {points[0], points[1], pass == 2 ? points[1] : points[2], pass == 2 ? "a2" : "a3"});
    ws::saveAndChoosePass(db, "S1", "E1", pass);
    const QSqlRecord r = db.rows("SELECT rst_pnt, rst_asw FROM result")[0];
    QCOMPARE((r.value(0).isNull() ? QStringLiteral("null") : r.value(0).toString()) + ' ' + r.value(1).toString(), kept);
}

void TestJudgeRun::judgeStudentTest1TemplatePoints() {
    ClientFolder client(ClientFolder::Test1);
    StandInComponent component(client);
    component.script({"Q5|ok|7|W1好"});
    client.ws().now = [] { return QDateTime(QDate(2026, 3, 7), QTime(10, 30, 0)); };
    Database db(client.test1Db());
    for (const char* stmt : {
             "INSERT INTO exam (exm_no, jdg_date) VALUES ('E1', 'old')",
             "INSERT INTO stu_exm (stu_no, exm_no, exm_type) VALUES ('S1', 'E1', 2)",
             "INSERT INTO template (exm_no, tpl_type, tpl_point) VALUES ('E1', 1, 3), ('E1', 3, 3), ('E1', 6, 4)",
             "INSERT INTO question (qst_no, qst_type, qst_asw, qst_pnt, qst_itemnum) VALUES ('Q1', 1, 'B', 2, 4), "
             "('Q2', 5, 'C', 2, 4), ('Q3', 3, 'ABC', 3, 4), ('Q4', 6, 'a//b', 4, 0), ('Q5', 41, 'x', 10, 0), ('Q6', 5, 'A', 0, 0)",
             "INSERT INTO result (stu_no, exm_no, qst_no, rst_asw, exm_pnt) VALUES ('S1', 'E1', 'Q1', 'b', 4), "
             "('S1', 'E1', 'Q2', 'D', 2), ('S1', 'E1', 'Q3', 'AB', 6), ('S1', 'E1', 'Q4', 'a//x', 8), ('S1', 'E1', 'Q5', NULL, 5), "
             "('S1', 'E1', 'Q6', 'A', 1)"})
        db.exec(stmt);
    QVERIFY(ws::judgeStudentTest1(client.ws(), "S1"));
    // Q1: template 3 on a question of 2, rescaled 3*4/2; Q3: 1.5*6/3; Q4: 2*8/4; Q5: 7*5/10; Q6 (worth 0): as written
    QCOMPARE(column(client.test1Db(), "rst_pnt"), QStringList({"6", "0", "3", "4", "3.5", "0"}));
    QCOMPARE(column(client.test1Db(), "rst_judged"), QStringList({"1", "1", "1", "1", "1", "-1"}));
    QCOMPARE(scalarText(client.test1Db(), "SELECT jdg_date FROM exam"), QStringLiteral("2026/03/07"));
    QVERIFY(component.callsOf("sql").isEmpty());
    QCOMPARE(component.callsOf("judge").size(), 1);
    QCOMPARE(countRows(client.test1Db(), "SELECT count(*) FROM sqlite_master WHERE name = 'log'"), 0);
    QCOMPARE(client.ui.calls.last().kind, QStringLiteral("hideWait"));
}

void TestJudgeRun::judgeStudentTest1Failures() {
    ClientFolder client(ClientFolder::Test1);
    StandInComponent component(client);
    component.script({"Q5|crash"});
    Database db(client.test1Db());
    for (const char* stmt : {
             "INSERT INTO exam (exm_no, jdg_date) VALUES ('E1', 'old')",
             "INSERT INTO stu_exm (stu_no, exm_no, exm_type) VALUES ('S1', 'E1', 2)",
             "INSERT INTO question (qst_no, qst_type, qst_asw, qst_pnt) VALUES ('Q1', 1, 'B', 2), ('Q4', 6, 'a', 4), ('Q5', 30, 'x', 10)",
             "INSERT INTO result (stu_no, exm_no, qst_no, rst_asw, exm_pnt, rst_pnt) VALUES ('S1', 'E1', 'Q1', 'B', 4, NULL), "
             "('S1', 'E1', 'Q4', 'a', 8, 1), ('S1', 'E1', 'Q5', NULL, 5, NULL)"})
        db.exec(stmt);
    // no type-6 template and a component that crashes: both rows fail, the run says so
    QVERIFY(!ws::judgeStudentTest1(client.ws(), "S1"));
    // a component's call failure stays in its words in the log: the box is the Part's
    QCOMPARE(client.ui.messages(), QStringList{"评分过程出错，请重新生成！"});
    QCOMPARE(column(client.test1Db(), "rst_pnt"), QStringList({"2", "1", "null"}));
    QCOMPARE(scalarText(client.test1Db(), "SELECT jdg_date FROM exam"), QStringLiteral("old"));
    QCOMPARE(client.ui.calls.last().kind, QStringLiteral("hideWait"));
}

QTEST_MAIN(TestJudgeRun)
#include "tst_judgerun.moc"
