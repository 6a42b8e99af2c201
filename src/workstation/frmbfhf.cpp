/*
 * Builds the seven-tab backup, restore and hand-in window and routes its buttons to the operations
 * held in the workstation. Each action follows the same path: it copies the widgets into the
 * shared MainState (boxesToState), runs the operation through runGuarded, then writes the state
 * back into the widgets (stateToBoxes). This lets an operation read what the user typed and change
 * what the window shows. A Running guard counts nested actions, shows a loading hint and blocks
 * closing. The layout test (IsTest1Layout) picks the TEST1 or TEST2 variant of each operation and
 * decides which tabs are enabled.
 */
#include "workstation/frmbfhf.h"

#include "platform/inputblock.h"

#include "platform/errors.h"
#include "workstation/clienttrust.h"
#include "workstation/config.h"
#include "workstation/pathops.h"
#include "workstation/shell.h"
#include "workstation/workstation.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <cstdio>
#include <cstring>

namespace ws {

using platform::MsgButtons;
using platform::MsgIcon;

namespace {

// fixWindowSize never makes the window smaller than this; a larger size hint wins.
const QSize kDesignSize(489, 207);  // 7335 x 3105 twips
// The score grid's design column widths, the least each column gets.
const int kGridWidths[] = {95, 56, 112, 105, 45};
// btnRestoreClientClick compares the button's caption with these two constants to choose its
// action, so the caption text itself is the switch.
const QString kResetCaption = QStringLiteral("重置客户端");
const QString kProblemUploadCaption = QStringLiteral("问题数据备份上传");

// Read-only to the user only: stateToBoxes still writes the student number into these boxes.
QLineEdit* lockedBox(QWidget* parent, const char* name) {
    auto* box = named(new QLineEdit(parent), name);
    box->setReadOnly(true);
    return box;
}

// QLineEdit::setText clears the selection and the undo history and moves the cursor even when the
// text is unchanged. Skipping equal text keeps a box the user is working in as it was.
void setBoxText(QLineEdit* box, const QString& text) {
    if (box->text() != text) box->setText(text);
}

}  // namespace

QFont songtiFont(double pointSize) {
    QFont f;
    // The second family is the fallback where the first font is not installed.
    f.setFamilies({QStringLiteral("宋体"), QStringLiteral("WenQuanYi Micro Hei")});
    f.setPointSizeF(pointSize);
    return f;
}

// The window gets the larger of its size hint and designSize in each dimension, fixed from then
// on. For example, a hint of 450x230 with the design size 489x207 gives 489x230. It is then
// centred on the available area of its own screen, or on the primary screen before it has one.
void fixWindowSize(QWidget* window, QSize designSize) {
    window->ensurePolished();  // the style's fonts and margins decide the size
    if (window->layout()) window->layout()->activate();
    window->adjustSize();
    const QSize size = window->sizeHint().expandedTo(designSize);
    window->setFixedSize(size);
    if (QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        window->move(area.center() - QPoint(size.width() / 2, size.height() / 2));
    }
}

// Every exception is caught and reported on stderr under the `where` label, so one failing step
// never stops the steps an event handler runs after it. A VbError prints its number, its
// description and, when it has one, its source.
void runGuarded(const char* where, const std::function<void()>& step) {
    try {
        step();
    } catch (const platform::VbError& e) {
        std::fprintf(stderr, "Quillet: %s: error %d: %s%s%s\n", where, e.number(), qPrintable(e.description()),
                     e.source().isEmpty() ? "" : " in ", qPrintable(e.source()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Quillet: %s: %s\n", where, e.what());
    } catch (...) {
        std::fprintf(stderr, "Quillet: %s: unknown failure\n", where);
    }
}

void LinkLabel::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    // Emits clicked only for a left-button release inside the label, so a press dragged off the
    // label before release does nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}

Frmbfhf::Frmbfhf(Workstation& ws, QWidget* parent)
    : QWidget(parent, Qt::Window | kFixedBorderFlags),
      ws_(ws) {
    setObjectName(QStringLiteral("Frmbfhf"));
    setWindowTitle(QStringLiteral("Quillet"));
    // Read once and used as the initial text of both the backup box and the material box.
    const QString defaultFolder = DefaultFolder(ws_);

    SSTab1 = named(new QTabWidget(this), "SSTab1");
    // Without scroll buttons the tab bar must fit every tab, which widens the window through its
    // size hint.
    SSTab1->setUsesScrollButtons(false);  // all seven tabs in one row
    SSTab1->tabBar()->setElideMode(Qt::ElideNone);

    // tab 0: cloud workstation change
    auto* tab0 = new QWidget;
    auto* form0 = new QFormLayout(tab0);
    Label10 = named(new QLabel(QStringLiteral("考号："), tab0), "Label10");
    upStuBakNo = lockedBox(tab0, "upStuBakNo");
    lab1 = named(new QLabel(QStringLiteral("当前机号："), tab0), "lab1");
    upWsNow = named(new QLineEdit(tab0), "upWsNow");
    upWsNow->setEnabled(false);
    lab2 = named(new QLabel(QStringLiteral("选择机号："), tab0), "lab2");
    comWsNew = named(new QComboBox(tab0), "comWsNew");
    comWsNew->setEditable(false);
    form0->addRow(Label10, upStuBakNo);
    form0->addRow(lab1, upWsNow);
    form0->addRow(lab2, comWsNew);

    // tab 1: backup
    auto* tab1 = new QWidget;
    auto* form1 = new QFormLayout(tab1);
    Label3 = named(new QLabel(QStringLiteral("考号："), tab1), "Label3");
    txtStuNo = lockedBox(tab1, "txtStuNo");
    Label4 = named(new QLabel(QStringLiteral("指定备份路径："), tab1), "Label4");
    Txtfile = named(new QLineEdit(defaultFolder, tab1), "Txtfile");
    Command1 = named(new QPushButton(QStringLiteral("选择"), tab1), "Command1");
    auto* row1 = new QHBoxLayout;
    row1->addWidget(Txtfile);
    row1->addWidget(Command1);
    form1->addRow(Label3, txtStuNo);
    form1->addRow(Label4, row1);

    // tab 2: restore
    auto* tab2 = new QWidget;
    auto* form2 = new QVBoxLayout(tab2);
    Label5 = named(new QLabel(QStringLiteral("选择考生备份文件："), tab2), "Label5");
    txtBackupFile = named(new QLineEdit(tab2), "txtBackupFile");
    Command2 = named(new QPushButton(QStringLiteral("浏览"), tab2), "Command2");
    auto* row2 = new QHBoxLayout;
    row2->addWidget(txtBackupFile);
    row2->addWidget(Command2);
    form2->addWidget(Label5);
    form2->addLayout(row2);
    form2->addStretch();

    // tab 3: manual hand-in
    auto* tab3 = new QWidget;
    auto* form3 = new QVBoxLayout(tab3);
    Label6 = named(new QLabel(QStringLiteral("选择手动交卷文件："), tab3), "Label6");
    txtUploadFile = named(new QLineEdit(tab3), "txtUploadFile");
    Command4 = named(new QPushButton(QStringLiteral("浏览"), tab3), "Command4");
    Label7 = named(new LinkLabel(tab3), "Label7");
    QFont linkFont = songtiFont(9);
    linkFont.setUnderline(true);
    Label7->setFont(linkFont);
    Label7->setCursor(Qt::PointingHandCursor);
    auto* row3 = new QHBoxLayout;
    row3->addWidget(txtUploadFile);
    row3->addWidget(Command4);
    form3->addWidget(Label6);
    form3->addLayout(row3);
    form3->addWidget(Label7);
    form3->addStretch();

    // tab 4: scores on this machine
    auto* tab4 = new QWidget;
    auto* form4 = new QVBoxLayout(tab4);
    form4->setContentsMargins(2, 2, 2, 2);
    DataGrid1 = named(new QTableWidget(0, 5, tab4), "DataGrid1");
    DataGrid1->setHorizontalHeaderLabels({QStringLiteral("考号"), QStringLiteral("姓名"), QStringLiteral("开考时间"),
                                          QStringLiteral("结束时间"), QStringLiteral("成绩")});
    DataGrid1->setFont(songtiFont(9));
    DataGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    DataGrid1->verticalHeader()->setDefaultSectionSize(18);
    for (int i = 0; i < 5; ++i) DataGrid1->setColumnWidth(i, kGridWidths[i]);
    form4->addWidget(DataGrid1);

    // tab 5: original answer material
    auto* tab5 = new QWidget;
    auto* form5 = new QFormLayout(tab5);
    Label9 = named(new QLabel(QStringLiteral("考号："), tab5), "Label9");
    stuGenNo = lockedBox(tab5, "stuGenNo");
    Label8 = named(new QLabel(QStringLiteral("指定生成路径："), tab5), "Label8");
    txtGenPath = named(new QLineEdit(defaultFolder, tab5), "txtGenPath");
    cmdGenczkt = named(new QPushButton(QStringLiteral("选择"), tab5), "cmdGenczkt");
    auto* row5 = new QHBoxLayout;
    row5->addWidget(txtGenPath);
    row5->addWidget(cmdGenczkt);
    form5->addRow(Label9, stuGenNo);
    form5->addRow(Label8, row5);

    // tab 6: second scoring
    auto* tab6 = new QWidget;
    auto* form6 = new QVBoxLayout(tab6);
    lbl7 = named(new QLabel(QStringLiteral("选择手动交卷文件："), tab6), "lbl7");
    txtFilePath = named(new QLineEdit(tab6), "txtFilePath");
    btnChooseFile = named(new QPushButton(QStringLiteral("浏览"), tab6), "btnChooseFile");
    auto* row6 = new QHBoxLayout;
    row6->addWidget(txtFilePath);
    row6->addWidget(btnChooseFile);
    form6->addWidget(lbl7);
    form6->addLayout(row6);
    form6->addStretch();

    SSTab1->addTab(tab0, QStringLiteral("云换机"));
    SSTab1->addTab(tab1, QStringLiteral("备份考试"));
    SSTab1->addTab(tab2, QStringLiteral("恢复考试"));
    SSTab1->addTab(tab3, QStringLiteral("手动交卷"));
    SSTab1->addTab(tab4, QStringLiteral("本机成绩"));
    SSTab1->addTab(tab5, QStringLiteral("原始素材"));
    SSTab1->addTab(tab6, QStringLiteral("二次评分"));
    SSTab1->setCurrentIndex(0);

    // outside the tabs
    Label1 = named(new QLabel(QStringLiteral("1、备份恢复文件是以\"move\"开头的文件"), this), "Label1");
    Label2 = named(new QLabel(QStringLiteral("2、手动交卷文件是以考生考号开头的文件"), this), "Label2");
    TextStuno = named(new QLineEdit(this), "TextStuno");
    // Not shown, but boxesToState and stateToBoxes carry its text to and from the state like any
    // other box.
    TextStuno->hide();  // holds state only, never shown
    Command3 = named(new QPushButton(QStringLiteral("确定"), this), "Command3");
    Command5 = named(new QPushButton(QStringLiteral("关闭"), this), "Command5");
    btnRestoreClient = named(new QPushButton(kResetCaption, this), "btnRestoreClient");
    // Stays hidden until load() makes it visible and gives it the caption for the layout.
    btnRestoreClient->hide();

    auto* hints = new QVBoxLayout;
    hints->addWidget(Label1);
    hints->addWidget(Label2);
    auto* bottom = new QHBoxLayout;
    bottom->addLayout(hints);
    bottom->addStretch();
    bottom->addWidget(btnRestoreClient);
    bottom->addWidget(Command3);
    bottom->addWidget(Command5);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->addWidget(SSTab1);
    layout->addLayout(bottom);

    connect(Command3, &QPushButton::clicked, this, &Frmbfhf::command3Click);
    connect(Command5, &QPushButton::clicked, this, &Frmbfhf::command5Click);
    connect(Command1, &QPushButton::clicked, this, &Frmbfhf::command1Click);
    connect(cmdGenczkt, &QPushButton::clicked, this, &Frmbfhf::cmdGenczktClick);
    connect(Command2, &QPushButton::clicked, this,
            [this] { openFileChooser(txtBackupFile, QStringLiteral("考生备份文件(*.dat)|*.dat")); });
    connect(Command4, &QPushButton::clicked, this,
            [this] { openFileChooser(txtUploadFile, QStringLiteral("交卷备份文件(*.dat)|*.dat")); });
    connect(btnChooseFile, &QPushButton::clicked, this,
            [this] { openFileChooser(txtFilePath, QStringLiteral("交卷备份文件(*.dat)|*.dat")); });
    connect(Label7, &LinkLabel::clicked, this, &Frmbfhf::label7Click);
    // stateToBoxes sets the current tab itself, and showingState_ keeps those changes from
    // reaching ssTab1Click.
    connect(SSTab1, &QTabWidget::currentChanged, this, &Frmbfhf::ssTab1Click);
    connect(btnRestoreClient, &QPushButton::clicked, this, &Frmbfhf::btnRestoreClientClick);

    // Runs last, when every widget and caption exists, because the size hint depends on them.
    fixWindowSize(this, kDesignSize);
}

// --- state ------------------------------------------------------------------------

void Frmbfhf::boxesToState() {
    // Copies every widget into ws_.state before an operation runs, so the operation works on what
    // the user currently sees and typed.
    MainState& s = ws_.state;
    s.selectedTab = SSTab1->currentIndex();
    // Only as many tab flags are copied as the state holds.
    for (int i = 0; i < int(s.tabEnabled.size()); ++i) s.tabEnabled[i] = SSTab1->isTabEnabled(i);

    s.upStuBakNo = upStuBakNo->text();
    s.upWsNow = upWsNow->text();
    s.comWsNew.items.clear();
    for (int i = 0; i < comWsNew->count(); ++i) s.comWsNew.items << comWsNew->itemText(i);
    s.comWsNew.index = comWsNew->currentIndex();
    s.comWsNew.enabled = comWsNew->isEnabled();

    s.txtStuNo = txtStuNo->text();
    s.Txtfile = Txtfile->text();
    s.txtBackupFile = txtBackupFile->text();
    s.txtUploadFile = txtUploadFile->text();
    s.label7Caption = Label7->text();
    // isHidden reflects the label's own flag; isVisible would read false for a visible label while
    // the window itself is not yet shown.
    s.label7Visible = !Label7->isHidden();

    s.gridHeaders.clear();
    for (int c = 0; c < DataGrid1->columnCount(); ++c) {
        const QTableWidgetItem* h = DataGrid1->horizontalHeaderItem(c);
        s.gridHeaders << (h ? h->text() : QString());
    }
    s.gridRows.clear();
    for (int r = 0; r < DataGrid1->rowCount(); ++r) {
        GridRow row;
        for (int c = 0; c < DataGrid1->columnCount(); ++c) {
            const QTableWidgetItem* it = DataGrid1->item(r, c);
            row << (it ? it->text() : QString());
        }
        s.gridRows << row;
    }

    s.stuGenNo = stuGenNo->text();
    s.txtGenPath = txtGenPath->text();
    s.txtFilePath = txtFilePath->text();
    s.TextStuno = TextStuno->text();
    s.btnRestoreClientCaption = btnRestoreClient->text();
    s.btnRestoreClientVisible = !btnRestoreClient->isHidden();
}

void Frmbfhf::stateToBoxes() {
    const MainState& s = ws_.state;
    // The previous value is restored at the end rather than cleared, so a call nested inside
    // another keeps the outer suppression in force.
    const bool wasShowing = showingState_;
    showingState_ = true;  // the program's own tab selection runs no refresh

    // Tabs the state enables are enabled before the stored tab is selected, and tabs it disables
    // are disabled only after, so the selection is made while its tab is already enabled. Both
    // loops stop at the smaller of the tab count and the flag count.
    const int tabs = std::min(SSTab1->count(), int(s.tabEnabled.size()));
    for (int i = 0; i < tabs; ++i)
        if (s.tabEnabled[i]) SSTab1->setTabEnabled(i, true);
    if (s.selectedTab >= 0 && s.selectedTab < SSTab1->count()) SSTab1->setCurrentIndex(s.selectedTab);
    for (int i = 0; i < tabs; ++i)
        if (!s.tabEnabled[i]) SSTab1->setTabEnabled(i, false);

    setBoxText(upStuBakNo, s.upStuBakNo);
    setBoxText(upWsNow, s.upWsNow);
    QStringList items;
    for (int i = 0; i < comWsNew->count(); ++i) items << comWsNew->itemText(i);
    // Rebuilding the list only when it differs keeps an unchanged combo box as it was.
    if (items != s.comWsNew.items) {
        comWsNew->clear();
        comWsNew->addItems(s.comWsNew.items);
    }
    // An index past the end of the stored items becomes -1, meaning no selection. For example,
    // index 3 with two items gives -1.
    comWsNew->setCurrentIndex(s.comWsNew.index < s.comWsNew.items.size() ? s.comWsNew.index : -1);
    comWsNew->setEnabled(s.comWsNew.enabled);

    setBoxText(txtStuNo, s.txtStuNo);
    setBoxText(Txtfile, s.Txtfile);
    setBoxText(txtBackupFile, s.txtBackupFile);
    setBoxText(txtUploadFile, s.txtUploadFile);
    Label7->setText(s.label7Caption);
    Label7->setVisible(s.label7Visible);

    // No stored headers leaves the current columns and their labels alone.
    if (!s.gridHeaders.isEmpty()) {
        DataGrid1->setColumnCount(int(s.gridHeaders.size()));
        DataGrid1->setHorizontalHeaderLabels(s.gridHeaders);
    }
    DataGrid1->setRowCount(int(s.gridRows.size()));
    for (int r = 0; r < int(s.gridRows.size()); ++r)
        for (int c = 0; c < DataGrid1->columnCount(); ++c) {
            // A stored row shorter than the column count is padded with empty cells. Existing
            // items are reused, and only missing ones are created.
            const QString text = c < s.gridRows[r].size() ? s.gridRows[r][c] : QString();
            if (QTableWidgetItem* it = DataGrid1->item(r, c)) it->setText(text);
            else DataGrid1->setItem(r, c, new QTableWidgetItem(text));
        }
    // Columns widen to what they show (a full start time, a long name), never below design.
    DataGrid1->resizeColumnsToContents();
    // Each design column keeps the larger of its fitted width and its design width. For example, a
    // fitted width of 80 for column 0 gives 95, and 130 stays 130.
    for (int c = 0; c < DataGrid1->columnCount() && c < int(std::size(kGridWidths)); ++c)
        DataGrid1->setColumnWidth(c, std::max(DataGrid1->columnWidth(c), kGridWidths[c]));

    setBoxText(stuGenNo, s.stuGenNo);
    setBoxText(txtGenPath, s.txtGenPath);
    setBoxText(txtFilePath, s.txtFilePath);
    setBoxText(TextStuno, s.TextStuno);
    btnRestoreClient->setText(s.btnRestoreClientCaption);
    btnRestoreClient->setVisible(s.btnRestoreClientVisible);

    showingState_ = wasShowing;
}

// --- events -----------------------------------------------------------------------

void Frmbfhf::load() {
    // The guard lasts for the whole handler, so the loading hint shows and closing is refused
    // until stateToBoxes has run.
    const Running running(*this);
    boxesToState();
    MainState& s = ws_.state;
    runGuarded("Frmbfhf.Load loadCurrentStu", [this] {
        // The argument here is 0; command3Click passes 1 after its operation.
        if (ws_.ops.loadCurrentStu) ws_.ops.loadCurrentStu(ws_, 0);
    });
    bool test1 = false;
    runGuarded("Frmbfhf.Load layout", [&] { test1 = IsTest1Layout(ws_); });
    // The button is shown in both layouts, and the caption set below decides what a click on it
    // does.
    s.btnRestoreClientVisible = true;
    if (test1) {
        s.btnRestoreClientCaption = kResetCaption;
        s.selectedTab = 3;
        // In the TEST1 layout tabs 0 and 4 are disabled, tab 3 is selected and refreshed, and tab
        // 6 is disabled.
        s.tabEnabled[0] = false;
        s.tabEnabled[4] = false;
        runGuarded("Frmbfhf.Load refresh of tab 3", [this] {
            if (ws_.ops.refreshTab) ws_.ops.refreshTab(ws_, 3);
        });
        // Set after the refresh, so a refresh that touches tabEnabled cannot leave tab 6 enabled.
        s.tabEnabled[6] = false;
    } else {
        s.btnRestoreClientCaption = kProblemUploadCaption;
        s.selectedTab = 0;
    }
    stateToBoxes();
    // The size is fixed again only before the window is first shown, because the button's caption
    // changes its width.
    if (!isVisible()) fixWindowSize(this, kDesignSize);  // the layout button now has its caption
}

void Frmbfhf::command3Click() {
    const Running running(*this);
    boxesToState();
    MainState& s = ws_.state;
    Operations& ops = ws_.ops;

    // The design folder of the backup box is made when it is missing (one level only).
    runGuarded("Frmbfhf.Command3_Click default folder", [&] {
        const QString folder = DefaultFolder(ws_);
        // The folder is made only when the backup box still holds the default folder unchanged,
        // that folder does not exist and defaultFolderProblem raises nothing. A path the user
        // typed is never created here.
        if (!folder.isEmpty() && s.Txtfile == folder && !QFileInfo::exists(folder) &&
            defaultFolderProblem(ws_, folder).isEmpty()) {
            // a folder that cannot be made fails the backup's copy, which says so
            if (const int err = makeFolder(folder); err != 0)
                std::fprintf(stderr, "default folder %s not made: %s\n", qPrintable(folder), std::strerror(err));
        }
    });

    // The tab is captured before the operation, which may change s.selectedTab.
    const int tab = s.selectedTab;
    runGuarded("Frmbfhf.Command3_Click operation", [&] {
        switch (tab) {
        case 0:
            if (ops.cloudChangeWs) ops.cloudChangeWs(ws_);
            break;
        case 1:
            backupStuData(QString(s.Txtfile));  // a copy: the operation may change the state
            break;
        case 2:
            restoreStuData(QString(s.txtBackupFile));
            break;
        case 3:
            if (ops.handInFromFile) ops.handInFromFile(ws_, QString(s.txtUploadFile));
            break;
        case 5:
            genAnswerMaterial(QString(s.stuGenNo), QString(s.txtGenPath));
            break;
        case 6: {
            // Blanks are trimmed first, so a box holding only spaces counts as empty and gets the
            // prompt instead of the operation.
            const QString file = trimBlanks(s.txtFilePath);
            if (file.isEmpty())
                ws_.ui->messageBox(QStringLiteral("请选择需要评分的dat文件"), MsgButtons::Ok, MsgIcon::Information,
                                   QStringLiteral("温馨提示"));
            else if (ops.genTwiceHandInFile)
                ops.genTwiceHandInFile(ws_, file);
            break;
        }
        // Tab 4 and any other index run nothing, but the reload and the return to tab 3 below
        // still follow.
        default:  // tab 4 has no operation
            break;
        }
    });

    // Runs after the operation whether it succeeded or failed, because each step is guarded
    // separately.
    runGuarded("Frmbfhf.Command3_Click loadCurrentStu", [&] {
        if (ops.loadCurrentStu) ops.loadCurrentStu(ws_, 1);
    });
    runGuarded("Frmbfhf.Command3_Click back to tab 3", [&] {
        // In the TEST1 layout the window always returns to tab 3 refreshed, whatever tab the
        // operation ran from.
        if (!IsTest1Layout(ws_)) return;
        s.selectedTab = 3;
        if (ops.refreshTab) ops.refreshTab(ws_, 3);
    });
    // Writes the state back before pending input is dropped, so clicks made during the operation
    // are discarded while the window already shows the outcome.
    stateToBoxes();
    // clicks made while the work ran must not start it again
    platform::dropPendingInput();
}

void Frmbfhf::command5Click() { close(); }

void Frmbfhf::showLoading(bool loading) {
    // The same hint is shown in each of the three student-number boxes.
    for (QLineEdit* box : {upStuBakNo, txtStuNo, stuGenNo})
        box->setPlaceholderText(loading ? QStringLiteral("正在读取......") : QString());
}

Frmbfhf::Running::Running(Frmbfhf& w) : w_(w), operation_(*w.ws_.ui) {
    // Only the outermost guard turns the hint on, and only the last one to end turns it off, so
    // nested handlers do not clear it early.
    if (w_.running_++ == 0) w_.showLoading(true);
}

Frmbfhf::Running::~Running() {
    if (--w_.running_ == 0) w_.showLoading(false);
}

// Asks the ui, not the local counter, so work started from elsewhere through the ui also blocks
// closing.
bool Frmbfhf::operationRunning() const { return ws_.ui->operationRunning(); }

void Frmbfhf::closeEvent(QCloseEvent* event) {
    if (operationRunning()) {
        // The work goes on and its message will follow; the wait box says what it does.
        event->ignore();
        // The beep tells the user the close was refused, since the window stays open without a
        // message.
        QApplication::beep();
        return;
    }
    QWidget::closeEvent(event);
}

void Frmbfhf::command1Click() {
    runGuarded("Frmbfhf.Command1_Click", [this] {
        const QString folder = ws_.ui->chooseFolder(QStringLiteral("stuBakFile"));
        // A cancelled chooser returns "" and leaves the box as it was.
        if (!folder.isEmpty()) Txtfile->setText(folder);
    });
}

void Frmbfhf::cmdGenczktClick() {
    runGuarded("Frmbfhf.cmdGenczkt_Click", [this] {
        const QString folder = ws_.ui->chooseFolder(QStringLiteral("stuGenFile"));
        if (!folder.isEmpty()) txtGenPath->setText(folder);
    });
}

void Frmbfhf::openFileChooser(QLineEdit* box, const QString& filter) {
    runGuarded("Frmbfhf.chooser", [&] {
        // A cancelled dialog gives "" and so empties the box; the restore's box keeps the
        // archive it names, so that a cancelled look elsewhere does not lose it.
        const QString chosen = trimBlanks(ws_.ui->chooseOpenFile(filter));
        // Only the restore box keeps its text on cancel; the other two boxes are emptied.
        if (chosen.isEmpty() && box == txtBackupFile) return;
        box->setText(chosen);
    });
}

void Frmbfhf::label7Click() {
    // An empty caption means there is nothing to generate, and the click is ignored without the
    // state round-trip.
    if (Label7->text().isEmpty()) return;
    const Running running(*this);
    boxesToState();
    runGuarded("Frmbfhf.Label7_Click", [this] {
        if (IsTest1Layout(ws_)) {
            if (ws_.ops.genHandInFileTest1) ws_.ops.genHandInFileTest1(ws_);
        } else if (ws_.ops.genHandInFileTest2) {
            ws_.ops.genHandInFileTest2(ws_);
        }
    });
    stateToBoxes();
    platform::dropPendingInput();
}

void Frmbfhf::ssTab1Click(int tab) {
    // The signal carries -1 when there is no current tab, so only real user selections reach
    // refreshTab.
    if (showingState_ || tab < 0) return;
    const Running running(*this);
    boxesToState();
    runGuarded("Frmbfhf.SSTab1_Click", [this, tab] {
        if (ws_.ops.refreshTab) ws_.ops.refreshTab(ws_, tab);
    });
    stateToBoxes();
}

void Frmbfhf::btnRestoreClientClick() {
    // The caption is read before the state round-trip and decides the action. A caption matching
    // neither constant runs nothing, but the state is still copied out and back.
    const QString caption = btnRestoreClient->text();
    const Running running(*this);
    boxesToState();
    runGuarded("Frmbfhf.btnRestoreClient_Click", [&] {
        if (caption == kResetCaption) {
            if (ws_.ops.restoreClient) ws_.ops.restoreClient(ws_);
        } else if (caption == kProblemUploadCaption) {
            if (ws_.ops.uploadProblemData) ws_.ops.uploadProblemData(ws_);
        }
    });
    stateToBoxes();
    platform::dropPendingInput();
}

// --- dispatchers --------------------------------------------------------------------

void Frmbfhf::backupStuData(const QString& folder) {
    // Binds a reference to whichever operation matches the layout at this moment. An empty
    // operation is skipped silently, as in each dispatcher below.
    auto& op = IsTest1Layout(ws_) ? ws_.ops.backupStuDataTest1 : ws_.ops.backupStuDataTest2;
    if (op) op(ws_, folder);
}

void Frmbfhf::restoreStuData(const QString& archivePath) {
    auto& op = IsTest1Layout(ws_) ? ws_.ops.restoreStuDataTest1 : ws_.ops.restoreStuDataTest2;
    if (op) op(ws_, archivePath);
}

void Frmbfhf::genAnswerMaterial(const QString& stuNo, const QString& targetFolder) {
    auto& op = IsTest1Layout(ws_) ? ws_.ops.genAnswerMaterialTest1 : ws_.ops.genAnswerMaterialTest2;
    if (op) op(ws_, stuNo, targetFolder);
}

}  // namespace ws
