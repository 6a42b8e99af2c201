/*
 * Drives the Frmbfhf main window through Qt Test with every entry of the Workstation's callback
 * table replaced by a Recorder. Each test can then check which operations the window invokes, with
 * which arguments and in which order, and what the window shows afterwards. Window builds a
 * ClientFolder of the given layout, points the default folder at root/TMP, fills the recorder,
 * runs an optional hook, then constructs, loads and shows the window, moving Load's calls aside so
 * each test starts from an empty record. Effects let a test imitate an operation's change to
 * w.state, or make it throw. questionDefaults alone calls the real backup, restore and
 * workstation-change functions.
 */
#include "answerdata/backup.h"
#include "answerdata/cloudchange.h"
#include "answerdata/restore.h"
#include "platform/database.h"
#include "platform/errors.h"
#include "support/candidate.h"
#include "support/clientfolder.h"
#include "support/files.h"
#include "workstation/config.h"
#include "workstation/logtable.h"
#include "workstation/frmbfhf.h"
#include "platform/inputblock.h"

#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QtTest>
#include <memory>
#include <stdexcept>

using namespace ws;

namespace {

// Fills every entry of the callback table with a recorder: "name(arg,arg)" per call, and
// an optional effect per name (to act like the real operation, or to throw).
struct Recorder {
    // One entry per call, arguments joined by commas with nothing trimmed, so a path with blanks
    // is kept as is, e.g. "backupStuDataTest2( /b/folder )".
    QStringList calls;
    // Keyed by operation name; an effect runs after the call is recorded, so a throwing effect
    // still leaves its entry in calls.
    QMap<QString, std::function<void(Workstation&)>> effects;

    // Records first and only then runs the effect, so what an effect changes in w.state is seen by
    // the window after the callback returns.
    void hit(Workstation& w, const QString& name, const QStringList& args) {
        calls << name + "(" + args.join(",") + ")";
        if (effects.contains(name)) effects[name](w);
    }
    // Every lambda captures this, so the Recorder must stay alive for as long as the window can
    // call an operation.
    void fill(Operations& ops) {
        // op0, op1 and op2 build recorders for callbacks taking zero, one or two string arguments,
        // so a single name is enough for each slot.
        auto op0 = [this](const QString& n) { return [this, n](Workstation& w) { hit(w, n, {}); }; };
        auto op1 = [this](const QString& n) { return [this, n](Workstation& w, const QString& a) { hit(w, n, {a}); }; };
        auto op2 = [this](const QString& n) {
            return [this, n](Workstation& w, const QString& a, const QString& b) { hit(w, n, {a, b}); };
        };
        ops.cloudChangeWs = op0("cloudChangeWs");
        ops.backupStuDataTest1 = op1("backupStuDataTest1");
        ops.backupStuDataTest2 = op1("backupStuDataTest2");
        ops.restoreStuDataTest1 = op1("restoreStuDataTest1");
        ops.restoreStuDataTest2 = op1("restoreStuDataTest2");
        ops.handInFromFile = op1("handInFromFile");
        ops.genTwiceHandInFile = op1("genTwiceHandInFile");
        ops.genAnswerMaterialTest1 = op2("genAnswerMaterialTest1");
        ops.genAnswerMaterialTest2 = op2("genAnswerMaterialTest2");
        ops.genHandInFileTest1 = op0("genHandInFileTest1");
        ops.genHandInFileTest2 = op0("genHandInFileTest2");
        ops.loadWsList = op0("loadWsList");
        ops.restoreClient = op0("restoreClient");
        ops.uploadProblemData = op0("uploadProblemData");
        // Forcing selectedTab to 0 here is why OK in the TEST2 layout always ends on tab 0, unless
        // a later refreshTab call moves it.
        ops.loadCurrentStu = [this](Workstation& w, int quiet) {
            w.state.selectedTab = 0;  // as the real one does first
            hit(w, "loadCurrentStu", {QString::number(quiet)});
        };
        ops.refreshTab = [this](Workstation& w, int tab) { hit(w, "refreshTab", {QString::number(tab)}); };
        // Always answers 1, whatever id it is given.
        ops.getShowScore = [this](Workstation& w, const QString& id) {
            hit(w, "getShowScore", {id});
            return 1;
        };
    }
};

// A loaded main window over a client folder of the given layout.
struct Window {
    // The order matters: the default folder is set and the recorder filled before Load runs, and
    // beforeLoad can still change the client before the window exists.
    explicit Window(ClientFolder::Layout layout, const std::function<void(Window&)>& beforeLoad = {})
        : client(layout) {
        // Both Txtfile and txtGenPath show this path after Load, as design checks.
        client.ws().settings.set("paths", "default_folder", client.root() + "/TMP");
        rec.fill(client.ws().ops);
        if (beforeLoad) beforeLoad(*this);
        w = std::make_unique<Frmbfhf>(client.ws());
        w->load();
        w->show();
        // Load's own calls are kept apart, so rec.calls records only what the test itself
        // triggers.
        loadCalls = rec.calls;
        rec.calls.clear();
    }
    // qFatal stops the whole test run, not just the current test, when a named control is missing.
    template <class T> T* get(const char* name) const {
        T* c = w->findChild<T*>(QLatin1String(name));
        if (!c) qFatal("no control %s", name);
        return c;
    }
    QLineEdit* box(const char* name) const { return get<QLineEdit>(name); }
    void click(const char* button) const { QTest::mouseClick(get<QPushButton>(button), Qt::LeftButton); }
    int tab() const { return w->SSTab1->currentIndex(); }
    // The operator selects a tab; its refresh is not part of what the test looks at.
    void select(int t) {
        w->SSTab1->setCurrentIndex(t);
        rec.calls.clear();
    }

    // Declared before w, so the window is destroyed first while the Workstation it refers to still
    // exists.
    ClientFolder client;
    Recorder rec;
    QStringList loadCalls;  // what Load called
    std::unique_ptr<Frmbfhf> w;
};

// One flag per tab in index order, e.g. {false, true, true, true, false, true, false} for the
// TEST1 layout.
QList<bool> enabledTabs(const Frmbfhf& w) {
    QList<bool> out;
    for (int i = 0; i < w.SSTab1->count(); ++i) out << w.SSTab1->isTabEnabled(i);
    return out;
}

}  // namespace

class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    void design();
    void load_data();
    void load();
    void okDispatch_data();
    void okDispatch();
    void boxesAndStateFollowEachOther();
    void layoutChangedWhileRunning();
    void defaultFolder_data();
    void defaultFolder();
    void choosers_data();
    void choosers();
    void label7_data();
    void label7();
    void tabSelectionRefreshes();
    void failingOperationLeavesWindowUsable_data();
    void failingOperationLeavesWindowUsable();
    void questionDefaults();
    void closeRefusedDuringOperation_data();
    void closeRefusedDuringOperation();
};

// Checks the fixed window size, the seven tab captions, the button and label texts, the default
// folder boxes, the read-only and hidden controls and the five grid columns, then closes the
// window with Command5.
void TestMainWindow::design() {
    Window t(ClientFolder::Test2);
    Frmbfhf& w = *t.w;
    QCOMPARE(w.windowTitle(), QString("Quillet"));
    // Equal minimum and maximum sizes mean the window cannot be resized.
    QCOMPARE(w.minimumSize(), w.maximumSize());
    const QStringList captions{"云换机", "备份考试", "恢复考试", "手动交卷", "本机成绩", "原始素材", "二次评分"};
    QCOMPARE(w.SSTab1->count(), 7);
    for (int i = 0; i < 7; ++i) QCOMPARE(w.SSTab1->tabText(i), captions[i]);
    QCOMPARE(t.get<QPushButton>("Command3")->text(), QString("确定"));
    QCOMPARE(t.get<QPushButton>("Command5")->text(), QString("关闭"));
    QCOMPARE(t.get<QLabel>("Label1")->text(), QString("1、备份恢复文件是以\"move\"开头的文件"));
    QCOMPARE(t.box("Txtfile")->text(), t.client.root() + "/TMP");
    QCOMPARE(t.box("txtGenPath")->text(), t.client.root() + "/TMP");
    for (const char* locked : {"upStuBakNo", "txtStuNo", "stuGenNo"}) QVERIFY(t.box(locked)->isReadOnly());
    QVERIFY(!t.box("upWsNow")->isEnabled());
    QVERIFY(!t.get<QComboBox>("comWsNew")->isEditable());
    QVERIFY(!t.box("TextStuno")->isVisible());
    QVERIFY(t.get<QLabel>("Label7")->font().underline());
    QCOMPARE(t.get<QLabel>("Label7")->text(), QString());
    QCOMPARE(w.DataGrid1->columnCount(), 5);
    QCOMPARE(w.DataGrid1->horizontalHeaderItem(4)->text(), QString("成绩"));
    // Close ends the window
    t.click("Command5");
    QVERIFY(!w.isVisible());
}

// TEST1: Load also refreshes tab 3 and selects it, switches off tabs 0, 4 and 6, and the layout
// button runs restoreClient. TEST2: every tab stays enabled, tab 0 stays selected and the button
// uploads the problem data.
void TestMainWindow::load_data() {
    QTest::addColumn<int>("layout");
    QTest::addColumn<QStringList>("loadCalls");
    QTest::addColumn<int>("selected");
    QTest::addColumn<QList<bool>>("enabled");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("buttonOp");
    QTest::newRow("TEST1") << int(ClientFolder::Test1) << QStringList{"loadCurrentStu(0)", "refreshTab(3)"} << 3
                           << QList<bool>{false, true, true, true, false, true, false} << "重置客户端"
                           << "restoreClient()";
    QTest::newRow("TEST2") << int(ClientFolder::Test2) << QStringList{"loadCurrentStu(0)"} << 0
                           << QList<bool>{true, true, true, true, true, true, true} << "问题数据备份上传"
                           << "uploadProblemData()";
}

void TestMainWindow::load() {
    QFETCH(int, layout);
    QFETCH(QStringList, loadCalls);
    QFETCH(int, selected);
    QFETCH(QList<bool>, enabled);
    QFETCH(QString, caption);
    QFETCH(QString, buttonOp);
    Window t{ClientFolder::Layout(layout)};
    QCOMPARE(t.loadCalls, loadCalls);
    QCOMPARE(t.tab(), selected);
    QCOMPARE(enabledTabs(*t.w), enabled);
    auto* button = t.get<QPushButton>("btnRestoreClient");
    QVERIFY(button->isVisible());
    QCOMPARE(button->text(), caption);
    // Load shows no message and opens no dialog.
    QVERIFY(t.client.ui.calls.isEmpty());

    // a switched-off tab cannot be clicked
    for (int i = 0; i < 7; ++i) {
        if (enabled[i]) continue;
        QTabBar* bar = t.w->SSTab1->tabBar();
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(i).center());
        QCOMPARE(t.tab(), selected);
    }
    // Those clicks also trigger no refresh.
    QVERIFY(t.rec.calls.isEmpty());

    t.click("btnRestoreClient");
    QCOMPARE(t.rec.calls, QStringList{buttonOp});
}

// One row per tab and layout, giving the operation OK runs on that tab. The box texts are fixed in
// okDispatch; only txtFilePath varies from row to row.
void TestMainWindow::okDispatch_data() {
    QTest::addColumn<int>("layout");
    QTest::addColumn<int>("tab");
    QTest::addColumn<QString>("filePath");  // the text of txtFilePath
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<int>("selectedAfter");

    const QStringList test1After{"loadCurrentStu(1)", "refreshTab(3)"};
    const QStringList test2After{"loadCurrentStu(1)"};
    // The blanks show which paths are trimmed: only tab 6 trims txtFilePath, while Txtfile's "
    // /b/folder " reaches the backup untrimmed.
    const QString twice = "  /t/9-2.dat  ";
    QTest::newRow("TEST2 tab 0") << int(ClientFolder::Test2) << 0 << twice
                                 << QStringList{"cloudChangeWs()"} + test2After << QStringList{} << 0;
    QTest::newRow("TEST2 tab 1, folder untrimmed")
        << int(ClientFolder::Test2) << 1 << twice << QStringList{"backupStuDataTest2( /b/folder )"} + test2After
        << QStringList{} << 0;
    QTest::newRow("TEST2 tab 2") << int(ClientFolder::Test2) << 2 << twice
                                 << QStringList{"restoreStuDataTest2(/r/move9.dat)"} + test2After << QStringList{} << 0;
    QTest::newRow("TEST2 tab 3") << int(ClientFolder::Test2) << 3 << twice
                                 << QStringList{"handInFromFile(/u/9-2.dat)"} + test2After << QStringList{} << 0;
    // Tab 4 has no operation of its own, but OK still runs the quiet candidate refresh.
    QTest::newRow("TEST2 tab 4: no operation") << int(ClientFolder::Test2) << 4 << twice << test2After
                                               << QStringList{} << 0;
    QTest::newRow("TEST2 tab 5") << int(ClientFolder::Test2) << 5 << twice
                                 << QStringList{"genAnswerMaterialTest2(S9,/g)"} + test2After << QStringList{} << 0;
    QTest::newRow("TEST2 tab 6, path trimmed")
        << int(ClientFolder::Test2) << 6 << twice << QStringList{"genTwiceHandInFile(/t/9-2.dat)"} + test2After
        << QStringList{} << 0;
    // A path of blanks only runs no operation and shows one message, yet the candidate refresh
    // still follows.
    QTest::newRow("TEST2 tab 6, blanks only")
        << int(ClientFolder::Test2) << 6 << "   " << test2After << QStringList{"请选择需要评分的dat文件"} << 0;
    // In TEST1 every OK ends with refreshTab(3) and on tab 3; tabs 0 and 6 are switched off there,
    // so they have no rows.
    QTest::newRow("TEST1 tab 1") << int(ClientFolder::Test1) << 1 << twice
                                 << QStringList{"backupStuDataTest1( /b/folder )"} + test1After << QStringList{} << 3;
    QTest::newRow("TEST1 tab 2") << int(ClientFolder::Test1) << 2 << twice
                                 << QStringList{"restoreStuDataTest1(/r/move9.dat)"} + test1After << QStringList{} << 3;
    QTest::newRow("TEST1 tab 3") << int(ClientFolder::Test1) << 3 << twice
                                 << QStringList{"handInFromFile(/u/9-2.dat)"} + test1After << QStringList{} << 3;
    QTest::newRow("TEST1 tab 5") << int(ClientFolder::Test1) << 5 << twice
                                 << QStringList{"genAnswerMaterialTest1(S9,/g)"} + test1After << QStringList{} << 3;
}

void TestMainWindow::okDispatch() {
    QFETCH(int, layout);
    QFETCH(int, tab);
    QFETCH(QString, filePath);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, messages);
    QFETCH(int, selectedAfter);
    Window t{ClientFolder::Layout(layout)};
    t.box("Txtfile")->setText(" /b/folder ");
    t.box("txtBackupFile")->setText("/r/move9.dat");
    t.box("txtUploadFile")->setText("/u/9-2.dat");
    t.box("stuGenNo")->setText("S9");
    t.box("txtGenPath")->setText("/g");
    t.box("txtFilePath")->setText(filePath);
    // Selecting after the boxes are filled means the refresh from the tab change is dropped before
    // OK is clicked.
    t.select(tab);
    QCOMPARE(t.tab(), tab);

    t.click("Command3");
    QCOMPARE(t.rec.calls, calls);
    QCOMPARE(t.client.ui.messages(), messages);
    // Every message OK shows uses the Information icon and the same title.
    for (const UiCall& c : t.client.ui.calls) {
        QCOMPARE(c.icon, platform::MsgIcon::Information);
        QCOMPARE(c.title, QString("温馨提示"));
    }
    QCOMPARE(t.tab(), selectedAfter);
    // the path boxes keep their texts
    QCOMPARE(t.box("Txtfile")->text(), QString(" /b/folder "));
    QCOMPARE(t.box("txtFilePath")->text(), filePath);
}

// Before an operation the window copies its boxes and combo into w.state; after the candidate
// refresh it copies the state back into the boxes, combo and grid.
void TestMainWindow::boxesAndStateFollowEachOther() {
    Window t(ClientFolder::Test2);
    auto* combo = t.get<QComboBox>("comWsNew");
    QString seen;
    // Takes a snapshot of the state exactly as the operation sees it.
    t.rec.effects["cloudChangeWs"] = [&seen](Workstation& w) {
        seen = w.state.upStuBakNo + "|" + w.state.comWsNew.text() + "|" + w.state.upWsNow;
    };
    t.rec.effects["loadCurrentStu"] = [](Workstation& w) {
        w.state.txtStuNo = w.state.stuGenNo = w.state.upStuBakNo = "S7";
        w.state.comWsNew.items = QStringList{"请选择要换到的考试机号", "12", "15"};
        w.state.comWsNew.index = 0;
        w.state.comWsNew.enabled = true;
        w.state.gridRows = {GridRow{"S7", "张三", "2024/05/01 09:00:00", "", "未交卷"}};
    };
    t.box("upStuBakNo")->setText("S1");
    t.box("upWsNow")->setText("3");
    combo->addItems({"请选择要换到的考试机号", "12"});
    combo->setCurrentIndex(1);
    t.click("Command3");
    // Traced: upStuBakNo "S1", combo index 1 gives "12", and the disabled upWsNow still gives "3",
    // so the snapshot is "S1|12|3".
    QCOMPARE(seen, QString("S1|12|3"));
    for (const char* name : {"txtStuNo", "stuGenNo", "upStuBakNo"}) QCOMPARE(t.box(name)->text(), QString("S7"));
    // The combo's items are replaced by the state's three items, with index 0 selected and the
    // control enabled.
    QCOMPARE(combo->count(), 3);
    QCOMPARE(combo->currentText(), QString("请选择要换到的考试机号"));
    QVERIFY(combo->isEnabled());
    QCOMPARE(t.w->DataGrid1->rowCount(), 1);
    QCOMPARE(t.w->DataGrid1->item(0, 1)->text(), QString("张三"));
    QCOMPARE(t.w->DataGrid1->horizontalHeaderItem(0)->text(), QString("考号"));
    // the start time is shown whole: its column fits it
    const QFontMetrics grid(t.w->DataGrid1->font());
    QVERIFY(t.w->DataGrid1->columnWidth(2) > grid.horizontalAdvance("2024/05/01 09:00:00"));
    QVERIFY(t.w->DataGrid1->columnWidth(4) >= 45);

    // the quiet refresh that finds nobody leaves an empty, disabled list
    t.rec.effects["loadCurrentStu"] = [](Workstation& w) {
        w.state.txtStuNo = w.state.stuGenNo = w.state.upStuBakNo = "";
        w.state.comWsNew.clear();
        w.state.comWsNew.enabled = false;
    };
    t.click("Command3");
    QCOMPARE(combo->count(), 0);
    QVERIFY(!combo->isEnabled());
    QCOMPARE(t.box("txtStuNo")->text(), QString());
}

// A WEMB folder made after Load turns OK on tab 1 to the TEST1 backup and refresh, so the layout
// is read again at each OK. The backup gets the default Txtfile text.
void TestMainWindow::layoutChangedWhileRunning() {
    Window t(ClientFolder::Test2);
    QVERIFY(QDir().mkpath(t.client.path("WEMB")));
    t.select(1);
    t.click("Command3");
    QCOMPARE(t.rec.calls, (QStringList{"backupStuDataTest1(" + t.client.root() + "/TMP)", "loadCurrentStu(1)",
                                       "refreshTab(3)"}));
    QCOMPARE(t.tab(), 3);
    // what Load set stays
    QCOMPARE(enabledTabs(*t.w), QList<bool>(7, true));
    QCOMPARE(t.get<QPushButton>("btnRestoreClient")->text(), QString("问题数据备份上传"));
}

// Only the exact text root + "/TMP" is created; a change of letter case or a trailing blank is
// not.
void TestMainWindow::defaultFolder_data() {
    QTest::addColumn<QString>("text");  // relative to the client root
    QTest::addColumn<bool>("created");
    QTest::newRow("exactly the design text") << "/TMP" << true;
    QTest::newRow("other letter case") << "/tmp" << false;
    QTest::newRow("with a trailing blank") << "/TMP " << false;
}

// Tab 4 runs no operation, so any folder that appears comes from OK's handling of the default
// folder alone.
void TestMainWindow::defaultFolder() {
    QFETCH(QString, text);
    QFETCH(bool, created);
    Window t(ClientFolder::Test2);
    t.box("Txtfile")->setText(t.client.root() + text);
    t.select(4);  // whatever the tab
    t.click("Command3");
    QCOMPARE(QFileInfo(t.client.root() + "/TMP").isDir(), created);
    // The lower-case name is never created, not even in the row that types it.
    QVERIFY(!QFileInfo::exists(t.client.root() + "/tmp"));
    QCOMPARE(t.rec.calls, QStringList{"loadCurrentStu(1)"});
    // A second OK with the folder already present must neither fail nor change it.
    t.click("Command3");  // already there: nothing happens
    QCOMPARE(QFileInfo(t.client.root() + "/TMP").isDir(), created);
}

// Columns: the button pressed, the box it fills, the kind of dialog asked for, the text that
// dialog receives, the scripted answer and the box text expected. An empty answer means cancel:
// Command1, Command2 and cmdGenczkt then keep "old", while Command4 and btnChooseFile clear the
// box.
void TestMainWindow::choosers_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("expected");
    const QString bak = "考生备份文件(*.dat)|*.dat";
    const QString handIn = "交卷备份文件(*.dat)|*.dat";
    // A chosen file name is trimmed before it is shown.
    QTest::newRow("Command2 chosen, trimmed") << "Command2" << "txtBackupFile" << "openFile" << bak << "  /a/move1.dat "
                                              << "/a/move1.dat";
    QTest::newRow("Command2 cancelled keeps the path") << "Command2" << "txtBackupFile" << "openFile" << bak << ""
                                                       << "old";
    QTest::newRow("Command4 cancelled") << "Command4" << "txtUploadFile" << "openFile" << handIn << "" << "";
    QTest::newRow("btnChooseFile chosen") << "btnChooseFile" << "txtFilePath" << "openFile" << handIn << "/x/1-2.dat"
                                          << "/x/1-2.dat";
    QTest::newRow("btnChooseFile cancelled") << "btnChooseFile" << "txtFilePath" << "openFile" << handIn << "" << "";
    QTest::newRow("Command1 chosen") << "Command1" << "Txtfile" << "folder" << "stuBakFile" << "/mnt/备份" << "/mnt/备份";
    QTest::newRow("Command1 cancelled") << "Command1" << "Txtfile" << "folder" << "stuBakFile" << "" << "old";
    QTest::newRow("cmdGenczkt chosen") << "cmdGenczkt" << "txtGenPath" << "folder" << "stuGenFile" << "/mnt/g" << "/mnt/g";
    QTest::newRow("cmdGenczkt cancelled") << "cmdGenczkt" << "txtGenPath" << "folder" << "stuGenFile" << "" << "old";
}

void TestMainWindow::choosers() {
    QFETCH(QString, button);
    QFETCH(QString, box);
    QFETCH(QString, kind);
    QFETCH(QString, request);
    QFETCH(QString, answer);
    QFETCH(QString, expected);
    Window t(ClientFolder::Test2);
    // Selects the tab that holds the box, with txtFilePath on tab 6.
    t.select(box == "Txtfile" ? 1 : box == "txtBackupFile" ? 2 : box == "txtUploadFile" ? 3 : box == "txtGenPath" ? 5 : 6);
    t.box(qPrintable(box))->setText("old");
    // Scripts the answer the next dialog returns.
    t.client.ui.choose(answer);
    t.click(qPrintable(button));
    QCOMPARE(t.box(qPrintable(box))->text(), expected);
    // Exactly one dialog is asked for, and no operation runs.
    QCOMPARE(t.client.ui.calls.size(), 1);
    QCOMPARE(t.client.ui.calls[0].kind, kind);
    QCOMPARE(t.client.ui.calls[0].text, request);
    QVERIFY(t.rec.calls.isEmpty());
}

void TestMainWindow::label7_data() {
    QTest::addColumn<int>("layout");
    QTest::addColumn<QString>("op");
    QTest::newRow("TEST1") << int(ClientFolder::Test1) << "genHandInFileTest1";
    QTest::newRow("TEST2") << int(ClientFolder::Test2) << "genHandInFileTest2";
}

// Clicking Label7 while its caption is empty does nothing. Once a refresh of tab 3 sets the
// caption and TextStuno, a click runs the layout's hand-in generator with that candidate and shows
// the path it set.
void TestMainWindow::label7() {
    QFETCH(int, layout);
    QFETCH(QString, op);
    Window t{ClientFolder::Layout(layout)};
    t.select(3);
    auto* label = t.get<QLabel>("Label7");
    QVERIFY(label->isVisible());
    QVERIFY(!label->rect().isEmpty());
    QTest::mouseClick(label, Qt::LeftButton);  // empty caption: nothing
    QVERIFY(t.rec.calls.isEmpty());

    // a refresh of tab 3 that finds a candidate, then the click regenerates the file
    t.rec.effects["refreshTab"] = [](Workstation& w) {
        w.state.TextStuno = "S5";
        w.state.label7Caption = "重新生成考生[S5]手动交卷文件";
        w.state.label7Visible = true;
    };
    QString sawStudent;
    t.rec.effects[op] = [&sawStudent](Workstation& w) {
        sawStudent = w.state.TextStuno;
        w.state.txtUploadFile = "/p/databak/S5-E1.dat";
    };
    // select(3) already made tab 3 current and setting the same index again emits nothing, so the
    // test moves to tab 2 and back to get the refresh.
    t.w->SSTab1->setCurrentIndex(2);
    t.w->SSTab1->setCurrentIndex(3);
    QCOMPARE(label->text(), QString("重新生成考生[S5]手动交卷文件"));
    t.rec.calls.clear();
    QTest::mouseClick(label, Qt::LeftButton);
    QCOMPARE(t.rec.calls, QStringList{op + "()"});
    QCOMPARE(sawStudent, QString("S5"));
    QCOMPARE(t.box("txtUploadFile")->text(), QString("/p/databak/S5-E1.dat"));
    QCOMPARE(t.tab(), 3);  // nothing refreshed
}

// An operator's tab change calls refreshTab for that tab and fills the grid from state.gridRows;
// the change to tab 0 made by OK's candidate refresh calls nothing.
void TestMainWindow::tabSelectionRefreshes() {
    Window t(ClientFolder::Test2);
    t.rec.effects["refreshTab"] = [](Workstation& w) {
        // Matching on selectedTab proves the window updates the state's tab before it calls
        // refreshTab.
        if (w.state.selectedTab == 4) w.state.gridRows = {GridRow{"S1", "李四", "a", "b", "88"}};
    };
    t.w->SSTab1->setCurrentIndex(4);
    QCOMPARE(t.rec.calls, QStringList{"refreshTab(4)"});
    QCOMPARE(t.w->DataGrid1->rowCount(), 1);
    QCOMPARE(t.w->DataGrid1->item(0, 4)->text(), QString("88"));
    // the program's own selection (OK's candidate refresh goes to tab 0) refreshes nothing
    t.rec.calls.clear();
    t.click("Command3");
    QCOMPARE(t.rec.calls, QStringList{"loadCurrentStu(1)"});
    QCOMPARE(t.tab(), 0);
}

// A VbError in TEST1 or a std::runtime_error in TEST2, thrown from any step, still lets the later
// steps run: every row expects the full call sequence of its layout.
void TestMainWindow::failingOperationLeavesWindowUsable_data() {
    QTest::addColumn<int>("layout");
    QTest::addColumn<QString>("failing");
    QTest::addColumn<bool>("vbError");
    QTest::addColumn<QStringList>("calls");
    QTest::newRow("TEST1 backup raises") << int(ClientFolder::Test1) << "backupStuDataTest1" << true
                                         << QStringList{"backupStuDataTest1(x)", "loadCurrentStu(1)", "refreshTab(3)"};
    QTest::newRow("TEST2 backup throws") << int(ClientFolder::Test2) << "backupStuDataTest2" << false
                                         << QStringList{"backupStuDataTest2(x)", "loadCurrentStu(1)"};
    QTest::newRow("TEST1 candidate refresh raises")
        << int(ClientFolder::Test1) << "loadCurrentStu" << true
        << QStringList{"backupStuDataTest1(x)", "loadCurrentStu(1)", "refreshTab(3)"};
    QTest::newRow("TEST1 tab refresh raises") << int(ClientFolder::Test1) << "refreshTab" << true
                                              << QStringList{"backupStuDataTest1(x)", "loadCurrentStu(1)", "refreshTab(3)"};
}

void TestMainWindow::failingOperationLeavesWindowUsable() {
    QFETCH(int, layout);
    QFETCH(QString, failing);
    QFETCH(bool, vbError);
    QFETCH(QStringList, calls);
    Window t{ClientFolder::Layout(layout)};
    // The state is changed before the throw, so the test can check that the window still copies it
    // back into the boxes.
    t.rec.effects[failing] = [vbError](Workstation& w) {
        w.state.txtUploadFile = "set before the failure";
        if (vbError) throw platform::VbError(-2147467259, "database missing", "test");
        throw std::runtime_error("broken");
    };
    t.box("Txtfile")->setText("x");
    t.select(1);
    t.click("Command3");
    QCOMPARE(t.rec.calls, calls);
    // The window adds no message of its own for the caught error.
    QVERIFY(t.client.ui.calls.isEmpty());  // no message of the window's own
    QCOMPARE(t.box("txtUploadFile")->text(), QString("set before the failure"));
    // The tab after a failure matches the one after success: 3 in TEST1 and 0 in TEST2.
    QCOMPARE(t.tab(), layout == ClientFolder::Test1 ? 3 : 0);
    // and again: the window goes on working
    t.rec.calls.clear();
    t.select(1);
    t.click("Command3");
    QCOMPARE(t.rec.calls, calls);
    QVERIFY(t.w->isVisible());
}

// The default buttons of OK's questions: No for the backup and the workstation change,
// Yes for the restore. Each question is answered No, so nothing further runs.
void TestMainWindow::questionDefaults() {
    // Needs the archiver built beforehand, since the real backup runs it.
    QVERIFY2(QFile::exists(kRarExe), "build the archiver_exe target first");
    // Prepares a client with a candidate, the log table, the archiver, a question database, an
    // instruction file and a browser name that matches no process.
    auto station = [](ClientFolder& c) {
        loadCandidate(c.test2Db());
        AddLogTableOrFields(Test2DbConnStr(c.ws(), c.test2Db()));
        QVERIFY(installRar(c));
        createDatabase(c.path("initdb/question.mdb"), "question.sql");
        writeFile(c.czkt() + "/说明.txt", "答题说明");
        c.ws().settings.set("processes", "browsers", "no-such-browser-question-defaults.exe");
    };
    // Returns the first "msg" call whose text starts with the prefix; when there is none it warns
    // and returns an empty UiCall, so the comparison that follows fails instead of crashing.
    auto question = [](ClientFolder& c, const QString& text) {
        for (const UiCall& call : c.ui.callsOf("msg"))
            if (call.text.startsWith(text)) return call;
        qWarning("no question %s", qPrintable(text));
        return UiCall();
    };
    ClientFolder a;
    station(a);
    Workstation& w = a.ws();

    w.state.upStuBakNo = kCandidateNo;
    w.state.comWsNew = ComboState{{"请选择要换到的考试机号", "12"}, 1, true};
    // Answering No means the operation stops right after its question.
    a.ui.answer(platform::MsgResult::No, "真得要进行网络换机操作吗?");
    cloudChangeWs(w);
    QCOMPARE(question(a, "真得要进行网络换机操作吗?").defaultResult, platform::MsgResult::No);

    QTemporaryDir carrier;
    w.state.txtStuNo = kCandidateNo;
    a.ui.answer(platform::MsgResult::No, "真得要生成备份数据吗?");
    backupStuDataTest2(w, carrier.path());
    QCOMPARE(question(a, "真得要生成备份数据吗?").defaultResult, platform::MsgResult::No);
    // No dialog came up that had not been scripted.
    QVERIFY(a.ui.unexpected.isEmpty());

    // a real backup, restored on another workstation whose exam has ended
    a.ui.reset();
    a.ui.answer(platform::MsgResult::Yes, "真得要生成备份数据吗?");
    backupStuDataTest2(w, carrier.path());
    // The archive is named "move" + candidate number + ".dat" inside the carrier folder, which is
    // the prefix Label1 describes.
    const QString archive = carrier.filePath("move" + kCandidateNo + ".dat");
    QVERIFY2(QFile::exists(archive), qPrintable(a.ui.messages().join(" | ")));
    ClientFolder b;
    station(b);
    platform::Database(b.test2Db()).exec("update stu_exm set exm_endtime = '2026/03/06 11:00:00'");
    // The restore question starts with this text followed by the candidate number.
    const QString restoreQuestion = "真的恢复考生" + kCandidateNo;
    b.ui.answer(platform::MsgResult::No, restoreQuestion);
    restoreStuDataTest2(b.ws(), archive);
    const UiCall asked = question(b, restoreQuestion);
    QCOMPARE(asked.buttons, platform::MsgButtons::YesNo);
    QCOMPARE(asked.defaultResult, platform::MsgResult::Yes);
    QVERIFY(b.ui.unexpected.isEmpty());
}

// A close request (the title bar's close box, Alt+F4) that comes while an operation waits
// in its event loop is refused: the operation ends and its result message shows with the
// window still open; afterwards the window closes as usual.
void TestMainWindow::closeRefusedDuringOperation_data() {
    QTest::addColumn<int>("tab");
    QTest::addColumn<QString>("operation");
    QTest::newRow("backup (OK)") << 1 << "backupStuDataTest2";
    QTest::newRow("problem data (layout button)") << -1 << "uploadProblemData";
    QTest::newRow("hand-in file (link label)") << -2 << "genHandInFileTest2";
}

void TestMainWindow::closeRefusedDuringOperation() {
    QFETCH(int, tab);
    QFETCH(QString, operation);
    Window t(ClientFolder::Test2);
    // Starts true, so the check fails unless close() really returns false.
    bool closedDuringWork = true, visibleAtMessage = false;
    QString loadingShown;  // what an empty candidate box says while the work runs
    t.rec.effects[operation] = [&](Workstation& w) {
        // the request arrives while the operation waits (for a server, the archiver)
        QTimer::singleShot(0, t.w.get(), [&] { closedDuringWork = t.w->close(); });
        QElapsedTimer waited;
        waited.start();
        // The timer keeps events coming, so the loop goes on running for the full 200 ms.
        QTimer wake;  // a wait's loop wakes now and then
        wake.start(10);
        while (waited.elapsed() < 200) platform::processEventsDroppingInput(true);
        w.ui->messageBox("考生答题数据备份成功！");
        visibleAtMessage = t.w->isVisible();
        // Reads the candidate box's placeholder while the work is still running.
        loadingShown = t.box("txtStuNo")->placeholderText();
    };
    if (tab >= 0) {
        t.select(tab);
        t.click("Command3");
    } else if (tab == -1) {
        t.click("btnRestoreClient");
    } else {
        // A non-empty caption makes the label click run the operation.
        t.w->Label7->setText("重新生成考生[S1]手动交卷文件");
        QTest::mouseClick(t.w->Label7, Qt::LeftButton);
    }
    // The expected entry: with tab 1 the argument is the Txtfile text, otherwise there is none.
    QVERIFY(t.rec.calls.contains(operation + (tab == 1 ? "(" + t.box("Txtfile")->text() + ")" : "()")));
    QVERIFY(!closedDuringWork);
    QVERIFY(visibleAtMessage);
    QCOMPARE(t.client.ui.messages(), QStringList{"考生答题数据备份成功！"});
    QVERIFY(t.w->isVisible());
    // Once the operation ends, the window no longer counts as busy and the placeholder is cleared.
    QVERIFY(!t.w->operationRunning());
    QCOMPARE(loadingShown, QStringLiteral("正在读取......"));
    QVERIFY(t.box("txtStuNo")->placeholderText().isEmpty());
    // After the operation, a close request succeeds as usual.
    QVERIFY(t.w->close());
    QVERIFY(!t.w->isVisible());
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
