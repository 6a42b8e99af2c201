// Tab 5 of the main window over the real material operations.
#include "platform/database.h"
#include "scoring/material.h"
#include "support/clientfolder.h"
#include "support/files.h"
#include "workstation/frmbfhf.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest>

using platform::Database;
using platform::MsgResult;

class TestScoringWindow : public QObject {
    Q_OBJECT
private slots:
    void okOnTab5_data();
    void okOnTab5();
};

void TestScoringWindow::okOnTab5_data() {
    QTest::addColumn<bool>("test1");
    QTest::newRow("TEST2 layout") << false;
    QTest::newRow("TEST1 layout") << true;
}

void TestScoringWindow::okOnTab5() {
    QFETCH(bool, test1);
    ClientFolder client(test1 ? ClientFolder::Test1 : ClientFolder::Test2);
    // Points the workstation's operations at the real material functions so that the tab's button
    // reaches them.
    client.ws().ops.genAnswerMaterialTest1 = ws::genAnswerMaterialTest1;
    client.ws().ops.genAnswerMaterialTest2 = ws::genAnswerMaterialTest2;
    const QString target = client.root() + "/material";
    QMap<QString, QByteArray> expected;
    if (test1) {
        Database db(client.test1Db());
        // exm_endtime is left out, so the exam counts as unfinished.
        db.exec("INSERT INTO stu_exm (stu_no, exm_no, exm_type) VALUES ('S1', 'E1', 2)");
        db.exec("INSERT INTO question (qst_no, qst_type, qst_dir) VALUES ('Q21', 21, 'd1')");
        db.exec("INSERT INTO result (stu_no, exm_no, qst_no) VALUES ('S1', 'E1', 'Q21')");
        client.writeFile("wemb/test1/data/exam/d1/x.doc", "doc");
        expected = {{"x.doc", "doc"}};
    } else {
        const QString filedata = client.path("VONK/test2/Filedata.dat");
        createDatabase(filedata, "filedata.sql");
        Database(filedata).exec("INSERT INTO FileConTentS VALUES ('Q21', 'w/a.doc', 1, X'010203')");
        Database db(client.test2Db());
        // No qst_dir is given: TEST2 material comes from Filedata.dat, not from a folder.
        db.exec("INSERT INTO question (qst_no, qst_type) VALUES ('Q21', 21)");
        db.exec("INSERT INTO result (stu_no, exm_no, qst_no) VALUES ('S1', 'E1', 'Q21')");
        // TEST2 writes under a folder named after the candidate; TEST1 copies straight into the
        // target.
        expected = {{"S1", "<dir>"}, {"S1/w", "<dir>"}, {"S1/w/a.doc", QByteArray("\x01\x02\x03")}};
    }
    ws::Frmbfhf window(client.ws());
    window.load();
    window.show();
    // Tab 5 holds the material controls looked up by name below.
    window.SSTab1->setCurrentIndex(5);
    window.findChild<QLineEdit*>("stuGenNo")->setText("S1");
    window.findChild<QLineEdit*>("txtGenPath")->setText(target);
    // Clears what load() and show() recorded, so only the click's calls are checked.
    client.ui.reset();
    // Only TEST2 asks before regenerating; the answer applies to the question containing this
    // text.
    if (!test1) client.ui.answer(MsgResult::Yes, "重新生成原始素材");
    QTest::mouseClick(window.findChild<QPushButton*>("Command3"), Qt::LeftButton);
    QCOMPARE(fileTree(target), expected);
    QCOMPARE(client.ui.messages().last(), test1 ? QStringLiteral("生成成功！") : QStringLiteral("答题文件夹生成成功！"));
    QCOMPARE(client.ui.callsOf("openFolder").size(), 1);
    // Any box without a queued answer would be recorded here, so an empty list means no unplanned
    // question.
    QVERIFY(client.ui.unexpected.isEmpty());
}

QTEST_MAIN(TestScoringWindow)
#include "tst_scoringwindow.moc"
