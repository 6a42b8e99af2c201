// The main window with the real operations behind its tabs: selecting each tab shows what
// the workstation database and the stand-in server hold.
#include "answerdata/candidatelists.h"
#include "handin/examsettings.h"
#include "platform/database.h"
#include "support/candidate.h"
#include "support/clientfolder.h"
#include "support/examserver.h"
#include "workstation/config.h"
#include "workstation/frmbfhf.h"
#include "workstation/logtable.h"
#include "workstation/tabrefresh.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QtTest>

using namespace ws;

class TestTabs : public QObject {
    Q_OBJECT
private slots:
    void eachTabRefreshes();
    void test1KeepsTheCandidateAfterOk();
};

void TestTabs::eachTabRefreshes() {
    ExamServer server(QJsonObject{
        {"/InteractData/XmlGetAllWsNo.aspx", httpReply(200, "<root><error></error><allwsno>12|15</allwsno></root>")},
        {"/InteractData/XmlGetExamSeting.aspx", httpReply(200, "<root><showScore>1</showScore></root>")}});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    ClientFolder c(ClientFolder::Test2, {{"item_id", "VONK"}, {"server", server.baseUrl()}, {"proid", "P1"}});
    loadCandidate(c.test2Db());
    {
        platform::Database db(c.test2Db());
        // a second candidate who finished with a published score on a 150-point paper
        db.exec("insert into exam (exm_no, test_id, exm_type, exm_pointType, exm_pointLen) values ('E2', 2002, 1, '150', 1)");
        db.exec("insert into student0 (stu_no, stu_name, stu_pnt, test_id) values ('20260002', '王五', 84.6, 2002)");
        db.exec("insert into stu_exm (stu_no, exm_no, exm_type, exm_starttime, exm_endtime) "
                "values ('20260002', 'E2', 1, '2026/03/07 09:00:00', '2026/03/07 10:30:00')");
        platform::Database project(c.path("project.mdb"));
        project.exec("insert into computerInfo (wsNo, testroomno) values ('07', '3')");
    }
    Operations& ops = c.ws().ops;
    ops.refreshTab = RefreshTab;
    ops.loadCurrentStu = loadCurrentStu;
    ops.loadWsList = loadWsList;
    ops.getShowScore = [](Workstation& w, const QString& id) { return int(getShowScore(w, id)); };

    Frmbfhf window(c.ws());
    window.load();
    window.show();
    auto* tabs = window.findChild<QTabWidget*>("SSTab1");
    QVERIFY(tabs);
    auto select = [&](int tab) {
        QTabBar* bar = tabs->tabBar();
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(tab).center());
        QCOMPARE(tabs->currentIndex(), tab);
    };
    auto text = [&](const char* name) { return window.findChild<QLineEdit*>(name)->text(); };

    // Load found the candidate and the free workstations
    QCOMPARE(tabs->currentIndex(), 0);
    QCOMPARE(text("upStuBakNo"), kCandidateNo);
    QCOMPARE(text("txtStuNo"), kCandidateNo);
    QCOMPARE(text("upWsNow"), QString("07"));
    auto* combo = window.findChild<QComboBox*>("comWsNew");
    QCOMPARE(combo->count(), 3);
    QCOMPARE(combo->itemText(2), QString("15"));

    // tab 1 asks the server again for the lists of tab 0
    const int before = server.requests().size();
    select(1);
    QCOMPARE(server.requests().size(), before + 1);
    QCOMPARE(server.requests().last().path, QString("/InteractData/XmlGetAllWsNo.aspx"));

    // tab 3: the candidate still in the exam and the hand-in link
    select(3);
    QCOMPARE(window.findChild<QLineEdit*>("TextStuno")->text(), kCandidateNo);
    auto* link = window.findChild<QLabel*>("Label7");
    QCOMPARE(link->text(), "重新生成考生[" + kCandidateNo + "]手动交卷文件");
    QVERIFY(link->isVisible());

    // tab 4: one row per exam, scaled scores, one server question per test
    select(4);
    auto* grid = window.findChild<QTableWidget*>("DataGrid1");
    QCOMPARE(grid->rowCount(), 2);
    QStringList shown;
    for (int r = 0; r < grid->rowCount(); ++r) shown << grid->item(r, 0)->text() + "=" + grid->item(r, 4)->text();
    shown.sort();
    QCOMPARE(shown, QStringList({"20260001=未交卷", "20260002=127.5"}));
    int settingQuestions = 0;
    for (const RecordedRequest& r : server.requests())
        if (r.path == "/InteractData/XmlGetExamSeting.aspx") ++settingQuestions;
    QCOMPARE(settingQuestions, 1);

    // tab 0 after the candidate finished keeps the number it showed
    {
        platform::Database db(c.test2Db());
        db.exec("update stu_exm set exm_endtime='2026/03/07 11:00:00'");
    }
    select(0);
    QCOMPARE(text("upStuBakNo"), kCandidateNo);
    QVERIFY(c.ui.unexpected.isEmpty());
}

// In the TEST1 layout tab 0 is switched off; after OK the candidate boxes still show the
// candidate and tab 3 is selected again.
void TestTabs::test1KeepsTheCandidateAfterOk() {
    ClientFolder c(ClientFolder::Test1, {{"item_id", "wemb"}});
    loadCandidate(c.test1Db());
    Operations& ops = c.ws().ops;
    ops.refreshTab = RefreshTab;
    ops.loadCurrentStu = loadCurrentStu;
    ops.loadWsList = loadWsList;
    Frmbfhf window(c.ws());
    window.load();
    window.show();
    auto* tabs = window.findChild<QTabWidget*>("SSTab1");
    QCOMPARE(tabs->currentIndex(), 3);
    QVERIFY(!tabs->isTabEnabled(0));
    QCOMPARE(window.findChild<QLineEdit*>("txtStuNo")->text(), kCandidateNo);
    QTest::mouseClick(window.findChild<QPushButton*>("Command3"), Qt::LeftButton);
    QCOMPARE(tabs->currentIndex(), 3);
    QCOMPARE(window.findChild<QLineEdit*>("txtStuNo")->text(), kCandidateNo);
    QCOMPARE(window.findChild<QLineEdit*>("stuGenNo")->text(), kCandidateNo);
    QCOMPARE(window.findChild<QLineEdit*>("TextStuno")->text(), kCandidateNo);
}

QTEST_MAIN(TestTabs)
#include "tst_tabs.moc"
