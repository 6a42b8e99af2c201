// Tab 3 of the main window over the real operations: the link makes the hand-in file of
// the candidate in the exam, OK hands it in to the stand-in examination server.
#include "answerdata/candidatelists.h"
#include "handin/handinfile.h"
#include "handin/handinfromfile.h"
#include "handinfixture.h"
#include "support/examserver.h"
#include "support/judgecomponent.h"
#include "workstation/frmbfhf.h"
#include "workstation/tabrefresh.h"

#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest>

using namespace ws;
using platform::MsgResult;

namespace {
// The fixed clock time in the text form the rows are stored with; the end-time and log queries
// below only match when the hand-in wrote exactly this value.
const QString kNow = "2026/03/07 10:30:05";
}  // namespace

class TestHandInWindow : public QObject {
    Q_OBJECT
private slots:
    void generateAndHandIn();
};

// Drives the hand-in tab end to end. The Label7 link builds the hand-in file into databak,
// Command3 sends it once the confirmation is answered Yes, and the checks then read the server's
// recorded requests and the candidate's database rows.
void TestHandInWindow::generateAndHandIn() {
    ExamServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    HandInClient h(ClientFolder::Test2, server.baseUrl());
    // Scripts the two pages the hand-in asks. A by-hand reply with an empty error element counts
    // as acceptance.
    server.setScript(QJsonObject{
        {kInfoPage, serverInfoReply(server.baseUrl() + "/")},
        {kByHand, httpReply(200, "<root><error></error></root>")}});
    quickHttp(h.c.ws());
    // Pins the workstation clock so that every end time and log time written during the hand-in
    // equals kNow.
    h.c.ws().now = [] { return QDateTime(QDate(2026, 3, 7), QTime(10, 30, 5)); };
    StandInComponent component(h.c);
    // Scripted judge results for the two operation questions. The total sent to the server,
    // checked further down, is 34.
    component.script({"Q0101|ok|12|字体正确", "Q0102|ok|20|公式正确"});
    FakeBrowser browser;
    QVERIFY(browser.start(h.c));

    // Puts the real operations into the workstation's table, so the window's link, tab refresh and
    // button call these functions.
    Operations& ops = h.c.ws().ops;
    ops.refreshTab = RefreshTab;
    ops.loadCurrentStu = loadCurrentStu;
    ops.handInFromFile = handInFromFile;
    ops.genTwiceHandInFile = genTwiceHandInFile;
    ops.genHandInFileTest1 = genHandInFileTest1;
    ops.genHandInFileTest2 = genHandInFileTest2;
    Frmbfhf w(h.c.ws());
    w.load();
    w.show();
    // Selects the hand-in tab. The label text is checked with QTRY_COMPARE because it may only be
    // set once the event loop has run.
    w.SSTab1->setCurrentIndex(3);

    auto* label7 = w.findChild<QLabel*>("Label7");
    QVERIFY(label7);
    QTRY_COMPARE(label7->text(), QString("重新生成考生[20260001]手动交卷文件"));
    // Clicks near the label's left edge at mid-height, so the click falls on its text.
    QTest::mouseClick(label7, Qt::LeftButton, {}, QPoint(2, label7->height() / 2));
    const QString file = h.c.path("databak/" + kHandInName);
    // The generated file's path shows up in txtUploadFile. The same file is compared byte for byte
    // with what the server stored.
    QTRY_COMPARE(w.findChild<QLineEdit*>("txtUploadFile")->text(), file);
    QVERIFY(h.c.ui.messages().contains("手动交卷文件生成成功,开始交卷！"));

    h.c.ui.reset();
    const qsizetype earlier = server.requests().size();  // the window's own questions at load
    // Answers Yes to the confirmation whose text begins with this prefix.
    h.c.ui.answer(MsgResult::Yes, "真的要对考生[");
    QTest::mouseClick(w.findChild<QPushButton*>("Command3"), Qt::LeftButton);
    QVERIFY2(h.c.ui.messages().contains("手动交卷成功！"), qPrintable(h.c.ui.messages().join(" / ")));
    QVERIFY(h.c.ui.unexpected.isEmpty());

    // the server has the file, byte for byte, and both requests
    const auto reqs = server.requests().mid(earlier);
    QStringList paths;
    for (const auto& r : reqs) paths << r.path;
    // The order is fixed: info page, then the file upload to recfile.ashx, then the result
    // message. So reqs[1] is the upload and reqs[2] the message.
    QCOMPARE(paths, (QStringList{kInfoPage, "/recfile.ashx", kByHand}));
    QCOMPARE(readFile(reqs[1].upload.value("stored").toString()), readFile(file));
    QCOMPARE(reqs[1].param("room"), QString("R01"));
    QCOMPARE(reqs[1].param("cls"), QString("C02"));
    QCOMPARE(reqs[1].param("proid"), kProId);
    const QString body = QString::fromUtf8(reqs[2].body);
    QVERIFY2(body.contains("<stu_no>20260001</stu_no>") && body.contains("<exm_pnt>34</exm_pnt>"), qPrintable(body));

    // the candidate is finished here, and the window no longer offers them
    QCOMPARE(countRows(h.db(), "SELECT COUNT(*) FROM stu_exm WHERE stu_no = ? AND exm_endtime = ?", {kCandidateNo, kNow}), 1);
    QCOMPARE(countRows(h.db(), "SELECT COUNT(*) FROM student0 WHERE stu_no = ? AND stu_pnt = 34 AND exam_endtime = ?",
                       {kCandidateNo, kNow}),
             1);
    // All five of the candidate's result rows carry -1 in both the upload and judged flags.
    QCOMPARE(countRows(h.db(), "SELECT COUNT(*) FROM result WHERE stu_no = ? AND rst_upload = -1 AND rst_judged = -1",
                       {kCandidateNo}),
             5);
    QCOMPARE(logEntries(h.db(), kCandidateNo, kNow).filter("Quillet 手动交卷").join(""), QString("Quillet 手动交卷成功|"));
    // The browser process started for the candidate must end after the hand-in; the check polls
    // until it does.
    QTRY_VERIFY(browser.state() == QProcess::NotRunning);
}

QTEST_MAIN(TestHandInWindow)
#include "tst_handinwindow.moc"
