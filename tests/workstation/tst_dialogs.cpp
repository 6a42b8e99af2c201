// The Qt user interface service, the wait box and the folder-choice dialog, offscreen.
#include "answerdata/frmbakdes.h"
#include "answerdata/problemdata.h"
#include "platform/http.h"
#include "support/clientfolder.h"
#include "support/examserver.h"
#include "support/files.h"
#include "support/heldserver.h"
#include "support/scriptedui.h"
#include "workstation/frmbfhf.h"
#include "workstation/frmpleasewait.h"
#include "workstation/frmxz.h"
#include "workstation/qtui.h"
#include "workstation/shell.h"
#include "workstation/translations.h"

#include <QApplication>
#include <QBoxLayout>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>
#include <QHeaderView>
#include <QRegularExpression>
#include <QWindow>
#include <QtTest>
#include <functional>

using namespace ws;
using platform::MsgButtons;
using platform::MsgIcon;
using platform::MsgResult;

namespace {
// Runs `act` on the modal dialog once it is up (the dialog's own loop runs meanwhile).
void whenModal(std::function<void(QWidget*)> act) {
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        if (QWidget* w = QApplication::activeModalWidget()) {
            timer->stop();
            timer->deleteLater();
            act(w);
        }
    });
    timer->start();
}

// A workstation of the TEST2 layout whose problem data can be packed and sent to server.
void setUpProblemDataClient(ClientFolder& c, const QString& server) {
    c.writeIni({{"item_id", "VONK"}, {"server", server}});
    QVERIFY(installRar(c));
    createDatabase(c.path("project.mdb"), {}, "INSERT INTO computerInfo (wsNo, testroomno) VALUES ('12', '3');");
}

// A main window's problem-data button opens the form with the real dialogs, and the
// form's upload goes to `server`.
void wireProblemDataForm(ClientFolder& c, QtUserInterface& ui, const QString& server) {
    setUpProblemDataClient(c, server);
    c.ws().ui = &ui;
    c.ws().ops.uploadProblemData = openProblemDataForm;
}

// The problem-data forms on the screen.
QList<frmBakDes*> problemForms() {
    QList<frmBakDes*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* f = qobject_cast<frmBakDes*>(w); f && f->isVisible()) out << f;
    return out;
}

// What the screen holds of a window: the offscreen platform gives the pixels painted into
// its backing store, so a box that was never painted comes back blank.
QImage onScreen(QWidget* w) {
    return w->screen()->grabWindow(w->winId()).toImage().convertToFormat(QImage::Format_RGB32);
}

// Whether the wait box's pixels show it painted: mostly its background, with blue text.
bool showsWaitBox(const QImage& img) {
    if (img.isNull()) return false;
    int background = 0, blue = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            if (c == QColor(0xF4, 0xF7, 0xFC)) ++background;
            else if (c.blue() > 150 && c.red() < 120 && c.green() < 120) ++blue;
        }
    return background > img.width() * img.height() / 2 && blue > 20;
}

// Whether a caption is Chinese: at least one CJK character.
bool chinese(const QString& text) {
    for (const QChar c : text)
        if (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF) return true;
    return false;
}

// A picture of the whole screen in $SCREENSHOT_DIR when that is set (run under Xvfb with
// QT_QPA_PLATFORM=xcb to look at the dialogs).
void shoot(QWidget* w, const QString& name) {
    const QString dir = qEnvironmentVariable("SCREENSHOT_DIR");
    if (!dir.isEmpty()) w->screen()->grabWindow(0).save(QDir(dir).filePath(name));
}

// The visible buttons' captions of a dialog, with a screenshot.
QStringList buttonsOf(QWidget* dialog, const QString& shot) {
    (void)QTest::qWaitForWindowExposed(dialog);  // the picture is for the eye; the checks read the widgets
    QTest::qWait(300);  // let it paint fully before the picture
    shoot(dialog, shot);
    QStringList out;
    for (const QAbstractButton* b : dialog->findChildren<QAbstractButton*>())
        if (b->isVisible() && !b->text().isEmpty()) out << b->text();
    return out;
}

// A window part that counts how often it is painted.
class PaintCounter : public QWidget {
public:
    int paints = 0;
protected:
    void paintEvent(QPaintEvent*) override {
        ++paints;
        QPainter(this).fillRect(rect(), Qt::white);
    }
};

QListWidgetItem* itemFor(QListWidget* list, const QString& path) {
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->data(Qt::UserRole).toString() == path) return list->item(i);
    return nullptr;
}
}  // namespace

class TestDialogs : public QObject {
    Q_OBJECT
private slots:
    void messageBoxButtons_data();
    void messageBoxButtons();
    void qtFilter_data();
    void qtFilter();
    void openFileAcceptsNewName();
    void waitMessageText();
    void waitBoxWidthFollowsActivation();
    void waitBoxCounterKeepsNewestText();
    void stepEndGivesBackTheOperationsProgress();
    void folderDialogChoice_data();
    void folderDialogChoice();
    void folderDialogCancel();
    void folderDialogRemovedFolder();
    void chooseFolderThroughService();
    void unreadableDriveKeepsFolder();
    void telquistWaitBox();
    void busyPointer();
    void waitBoxPaintedWhileSlowRequestRuns();
    void qtDialogsSpeakChinese();
    void messageBoxNotCoveredByWaitBox();
    void problemDataUploadShowsItsWaitBox();
    void problemDataFormBesideMainWindow();
    void problemDataFormOutlivesMainWindow();
    void boxesBelongToTheFormThatAsks();
    void serviceStepsInTheWaitBox();
    void narrowBoxKeepsItsTitle();
    void fileDialogDatesInChinese();
};

void TestDialogs::messageBoxButtons_data() {
    QTest::addColumn<int>("buttons");
    QTest::addColumn<int>("icon");
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("defaultButton");
    QTest::addColumn<int>("click");  // index of the button pressed, -1 = Escape
    QTest::addColumn<QString>("expectTitle");
    QTest::addColumn<QString>("expectDefault");
    QTest::addColumn<int>("expected");
    QTest::newRow("ok, program title") << int(MsgButtons::Ok) << int(MsgIcon::None) << "" << 0 << 0
                                       << "维护工具" << "确定" << int(MsgResult::Ok);
    QTest::newRow("yes/no, default no") << int(MsgButtons::YesNo) << int(MsgIcon::Question) << "确认" << 1 << 0
                                        << "确认" << "否(&N)" << int(MsgResult::Yes);
    QTest::newRow("yes/no/cancel escape") << int(MsgButtons::YesNoCancel) << int(MsgIcon::Exclamation) << "备份"
                                          << 0 << -1 << "备份" << "是(&Y)" << int(MsgResult::Cancel);
    QTest::newRow("ok/cancel second") << int(MsgButtons::OkCancel) << int(MsgIcon::Critical) << "错误" << 0 << 1
                                      << "错误" << "确定" << int(MsgResult::Cancel);
}

void TestDialogs::messageBoxButtons() {
    QFETCH(int, buttons);
    QFETCH(int, icon);
    QFETCH(QString, title);
    QFETCH(int, defaultButton);
    QFETCH(int, click);
    QFETCH(QString, expectTitle);
    QFETCH(QString, expectDefault);
    QFETCH(int, expected);
    QtUserInterface ui(QStringLiteral("维护工具"));
    QString seenTitle, seenDefault, seenText;
    QMessageBox::Icon seenIcon = QMessageBox::NoIcon;
    whenModal([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        QVERIFY(box);
        seenTitle = box->windowTitle();
        seenText = box->text();
        seenIcon = box->icon();
        seenDefault = box->defaultButton() ? box->defaultButton()->text() : QString();
        if (click < 0) {
            QTest::keyClick(box, Qt::Key_Escape);
        } else {
            // the buttons in the order of the old box
            QList<QAbstractButton*> bs = box->buttons();
            const QStringList order{"确定", "是(&Y)", "否(&N)", "取消"};
            std::sort(bs.begin(), bs.end(), [&](QAbstractButton* a, QAbstractButton* b) {
                return order.indexOf(a->text()) < order.indexOf(b->text());
            });
            bs[click]->click();
        }
    });
    const MsgResult r = ui.messageBox(QStringLiteral("正文"), MsgButtons(buttons), MsgIcon(icon), title, defaultButton);
    QCOMPARE(int(r), expected);
    QCOMPARE(seenTitle, expectTitle);
    QCOMPARE(seenText, QStringLiteral("正文"));
    QCOMPARE(seenDefault, expectDefault);
    const QMessageBox::Icon icons[] = {QMessageBox::NoIcon, QMessageBox::Critical, QMessageBox::Question,
                                       QMessageBox::Warning, QMessageBox::Information};
    QCOMPARE(seenIcon, icons[icon]);
}

void TestDialogs::qtFilter_data() {
    QTest::addColumn<QString>("old");
    QTest::addColumn<QString>("qt");
    QTest::newRow("one pair") << "考生答题数据备份文件(*.dat)|*.dat" << "考生答题数据备份文件 (*.dat)";
    QTest::newRow("two pairs") << "dat(*.dat)|*.dat|全部文件(*.*)|*.*" << "dat (*.dat);;全部文件 (*)";
    QTest::newRow("several patterns") << "数据|*.dat;*.rar" << "数据 (*.dat *.rar)";
}

void TestDialogs::qtFilter() {
    QFETCH(QString, old);
    QFETCH(QString, qt);
    QCOMPARE(QtUserInterface::toQtFilter(old), qt);
}

void TestDialogs::openFileAcceptsNewName() {
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/选择 文件XXXXXX"));
    QtUserInterface ui(QStringLiteral("t"));
    QString filters;
    whenModal([&](QWidget* w) {
        auto* dlg = qobject_cast<QFileDialog*>(w);
        QVERIFY(dlg);
        filters = dlg->nameFilters().join(";;");
        dlg->setDirectory(dir.path());
        auto* edit = dlg->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(edit);
        edit->setText(QStringLiteral("不存在的.dat"));
        QMetaObject::invokeMethod(dlg, "accept");
    });
    const QString chosen = ui.chooseOpenFile(QStringLiteral("考生交卷文件(*.dat)|*.dat"));
    QCOMPARE(chosen, dir.path() + QStringLiteral("/不存在的.dat"));
    QCOMPARE(filters, QStringLiteral("考生交卷文件 (*.dat)"));
}

void TestDialogs::waitMessageText() {
    QtUserInterface ui(QStringLiteral("t"));
    ui.setWaitMessage(QStringLiteral("   "));
    FrmPleaseWait* box = ui.waitBox();
    QVERIFY(box);
    QVERIFY(box->isVisible());
    QCOMPARE(box->objectName(), QStringLiteral("frmPleaseWait"));
    auto* label = box->findChild<QLabel*>(QStringLiteral("Label1"));
    QVERIFY(label);
    QCOMPARE(label->text(), QStringLiteral("正在生成，请等待......"));
    ui.setWaitMessage(QStringLiteral("  abc  "));
    QCOMPARE(label->text(), QStringLiteral("abc"));
    ui.setWaitMessage(QStringLiteral(" \t "));
    QCOMPARE(label->text(), QStringLiteral("abc"));
    QCOMPARE(box->cursor().shape(), Qt::WaitCursor);
    ui.hideWait();
    QVERIFY(!ui.waitBox());
    // shown again: the design text is back
    ui.setWaitMessage(QString());
    QCOMPARE(ui.waitBox()->findChild<QLabel*>(QStringLiteral("Label1"))->text(),
             QStringLiteral("正在生成，请等待......"));
    ui.hideWait();
}

void TestDialogs::waitBoxWidthFollowsActivation() {
    FrmPleaseWait box;
    QLabel* label = box.label();
    const int designLeft = FrmPleaseWait::twipsToPixels(1020);
    QCOMPARE(label->x(), designLeft);
    box.show();
    QVERIFY(QTest::qWaitForWindowActive(&box));
    QCOMPARE(box.width(), 2 * designLeft + label->width());
    QCOMPARE(label->x(), FrmPleaseWait::twipsToPixels(600));
    const int width = box.width();
    box.SetWaitMessage(QStringLiteral("正在上传考生答题数据，请稍候，这可能需要几分钟......"));
    QCOMPARE(box.width(), width);  // unchanged until the next activation
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(&box, &activate);
    QCOMPARE(box.width(), 2 * FrmPleaseWait::twipsToPixels(600) + label->width());
}

// A run sets a counting text per row: every text is set at once, the painting of quick
// counter steps waits for the next paint, any other text is painted at once.
void TestDialogs::waitBoxCounterKeepsNewestText() {
    QtUserInterface ui(QStringLiteral("t"));
    const QString counting = QStringLiteral("正在评分，请稍候...");
    ui.setWaitMessage(counting + "1");
    QLabel* label = ui.waitBox()->label();
    for (int i = 2; i <= 300; ++i) ui.setWaitMessage(counting + QString::number(i));
    QCOMPARE(label->text(), counting + "300");
    QTRY_VERIFY(label->updatesEnabled());
    QCOMPARE(label->size(), label->sizeHint());
    ui.setWaitMessage(counting + "301");
    ui.setWaitMessage(QStringLiteral("正在进行成绩复核...1"));
    QVERIFY(label->updatesEnabled());
    QCOMPARE(label->text(), QStringLiteral("正在进行成绩复核...1"));
    QCOMPARE(label->size(), label->sizeHint());
    ui.hideWait();
}

void TestDialogs::folderDialogChoice_data() {
    QTest::addColumn<QString>("highlight");  // relative to the shown folder; "-" none, "/" the root
    QTest::addColumn<QString>("expected");
    QTest::newRow("subfolder highlighted") << "子 目录" << "子 目录";
    QTest::newRow("nothing highlighted") << "-" << "";
    QTest::newRow("root") << "/" << "/";
}

void TestDialogs::folderDialogChoice() {
    QFETCH(QString, highlight);
    QFETCH(QString, expected);
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/目录 选择XXXXXX"));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("子 目录")));
    ScriptedUi sui;
    Frmxz dlg(sui);
    QVERIFY(dlg.findChild<QComboBox*>(QStringLiteral("Drive1")));
    auto* dir1 = dlg.findChild<QListWidget*>(QStringLiteral("Dir1"));
    QVERIFY(dir1);
    QCOMPARE(dlg.path(), QDir::currentPath());
    if (highlight == QLatin1String("/")) {
        QVERIFY(dlg.setPath(QStringLiteral("/")));
    } else {
        QVERIFY(dlg.setPath(dir.path()));
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral(".journal")) && dlg.setPath(dir.path()));
        QVERIFY(!itemFor(dir1, dir.path() + QStringLiteral("/.journal")));  // hidden folders are not listed
        if (highlight == QLatin1String("-")) dir1->setCurrentItem(nullptr);
        else dir1->setCurrentItem(itemFor(dir1, dir.path() + '/' + highlight));
    }
    QVERIFY(highlight == QLatin1String("-") || dir1->currentItem());
    dlg.findChild<QPushButton*>(QStringLiteral("Command1"))->click();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    const QString want = expected == QLatin1String("/") ? QStringLiteral("/")
                         : expected.isEmpty()           ? dir.path()
                                                        : dir.path() + '/' + expected;
    QCOMPARE(dlg.chosenFolder(), want);
    QVERIFY(sui.calls.isEmpty());
}

void TestDialogs::folderDialogCancel() {
    ScriptedUi sui;
    Frmxz dlg(sui);
    dlg.pstrbz = QStringLiteral("stuBakFile");
    whenModal([](QWidget* w) { w->findChild<QPushButton*>(QStringLiteral("Command2"))->click(); });
    QCOMPARE(dlg.exec(), int(QDialog::Rejected));
    QCOMPARE(dlg.chosenFolder(), QString());
}

void TestDialogs::folderDialogRemovedFolder() {
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("gone")));
    ScriptedUi sui;
    Frmxz dlg(sui);
    QVERIFY(dlg.setPath(dir.path()));
    auto* dir1 = dlg.findChild<QListWidget*>(QStringLiteral("Dir1"));
    dir1->setCurrentItem(itemFor(dir1, dir.path() + QStringLiteral("/gone")));
    QVERIFY(QDir(dir.path()).rmdir(QStringLiteral("gone")));
    dlg.findChild<QPushButton*>(QStringLiteral("Command1"))->click();
    QCOMPARE(sui.messages().size(), 1);
    QVERIFY(dlg.chosenFolder().isEmpty());
    QCOMPARE(dlg.path(), dir.path());
    QVERIFY(!itemFor(dir1, dir.path() + QStringLiteral("/gone")));
    // the dialog stays usable
    dlg.findChild<QPushButton*>(QStringLiteral("Command1"))->click();
    QCOMPARE(dlg.chosenFolder(), dir.path());
}

void TestDialogs::chooseFolderThroughService() {
    QTemporaryDir dir;
    QtUserInterface ui(QStringLiteral("t"));
    whenModal([&](QWidget* w) {
        auto* dlg = qobject_cast<Frmxz*>(w);
        QVERIFY(dlg);
        QCOMPARE(dlg->pstrbz, QStringLiteral("stuGenFile"));
        QVERIFY(dlg->setPath(dir.path()));
        w->findChild<QPushButton*>(QStringLiteral("Command1"))->click();
    });
    QCOMPARE(ui.chooseFolder(QStringLiteral("stuGenFile")), dir.path());
}

void TestDialogs::unreadableDriveKeepsFolder() {
    QTemporaryDir dir;
    ScriptedUi sui;
    Frmxz dlg(sui);
    QVERIFY(dlg.setPath(dir.path()));
    auto* drive1 = dlg.findChild<QComboBox*>(QStringLiteral("Drive1"));
    drive1->addItem(dir.path() + QStringLiteral("/no disc"));
    drive1->setCurrentIndex(drive1->count() - 1);
    QCOMPARE(sui.messages().size(), 1);
    QCOMPARE(sui.calls.first().buttons, MsgButtons::Ok);
    QCOMPARE(sui.calls.first().icon, MsgIcon::None);
    QCOMPARE(sui.calls.first().title, QString());
    QCOMPARE(dlg.path(), dir.path());                       // the folder list stays
    QCOMPARE(drive1->currentText(), dir.path() + QStringLiteral("/no disc"));
    // another drive still works
    drive1->setCurrentIndex(drive1->findText(QStringLiteral("/")));
    QCOMPARE(sui.messages().size(), 1);
}

void TestDialogs::telquistWaitBox() {
    FrmPleaseWait box(FrmPleaseWait::Variant::Telquist);
    QCOMPARE(box.label()->x(), FrmPleaseWait::twipsToPixels(780));
    QCOMPARE(box.label()->font().pointSize(), 12);
    QCOMPARE(box.label()->font().family(), QStringLiteral("宋体"));
}

void TestDialogs::busyPointer() {
    QtUserInterface ui(QStringLiteral("t"));
    ui.setBusy(true);
    QVERIFY(QApplication::overrideCursor());
    QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    ui.setBusy(false);
    ui.setBusy(false);  // one more "off" than "on" changes nothing
    QVERIFY(!QApplication::overrideCursor());
}

// A long operation over a slow server: the wait box is on the screen, painted, before the
// work starts and while it runs, shows the upload's progress, and the window behind it
// keeps repainting; afterwards the box is gone. The server holds its answer until the
// test has seen all that.
void TestDialogs::waitBoxPaintedWhileSlowRequestRuns() {
    HeldServer server;

    QWidget window;
    auto* part = new PaintCounter;
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(part);
    window.resize(400, 300);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QtUserInterface ui(QStringLiteral("t"));
    ui.setParentWindow(&window);

    bool answered = false;
    int paintsWhileWaiting = 0, ticks = 0;
    bool paintedWhileWaiting = true, progressShown = false;
    QImage before;
    platform::HttpReply reply;
    {
        platform::WaitBox wait(ui, QStringLiteral("正在上传文件，请稍后..."));
        FrmPleaseWait* box = ui.waitBox();
        QVERIFY(box && box->isVisible());
        before = onScreen(box);  // nothing has run since the box was shown

        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [&] {
            if (answered) return;
            ++ticks;
            part->update();
            paintsWhileWaiting = part->paints;
            paintedWhileWaiting = paintedWhileWaiting && showsWaitBox(onScreen(box));
            const QProgressBar* bar = box->progressBar();
            if (bar->isVisible() && bar->value() == bar->maximum()) progressShown = true;
            if (server.holding() && ticks >= 3 && progressShown) server.release("yes");
        });
        const int paintsBefore = part->paints;
        tick.start(100);
        platform::HttpOptions patient;
        patient.stallTimeoutMs = 60000;
        reply = platform::HttpClient(patient).post(server.baseUrl() + "/slow", pattern(1 << 20));
        answered = true;
        paintsWhileWaiting -= paintsBefore;
    }
    QVERIFY2(reply.success(), qPrintable(reply.error));
    QVERIFY(showsWaitBox(before));
    QVERIFY(ticks > 0);
    QVERIFY(paintsWhileWaiting > 0);
    QVERIFY(paintedWhileWaiting);
    QVERIFY(progressShown);
    QVERIFY(!ui.waitBox());
    QVERIFY(!QApplication::overrideCursor());
}

// A service step that shows its own progress (an upload) hands the bar back to the
// operation's own progress when it ends.
void TestDialogs::stepEndGivesBackTheOperationsProgress() {
    QtUserInterface ui(QStringLiteral("Quillet"));
    platform::UserInterface& service = ui;
    platform::WaitBox wait(service, QStringLiteral("正在评分，请稍候..."));
    service.setWaitProgress(3, 10);
    {
        const platform::WaitStep step(&service, QStringLiteral("正在上传文件..."));
        service.setWaitProgress(50, 100);
        QCOMPARE(ui.waitBox()->progressBar()->value(), 500);
    }
    const QProgressBar* bar = ui.waitBox()->progressBar();
    QVERIFY(bar->isVisible());
    QCOMPARE(bar->value(), 300);
}

// With Qt's Chinese texts loaded, Qt's own dialogs speak Chinese: the open-file dialog and
// a message box with Qt's standard buttons; the service's boxes keep their own captions.
void TestDialogs::qtDialogsSpeakChinese() {
    ws::loadQtTranslations(*qApp);
    QVERIFY(chinese(QCoreApplication::translate("QFileDialog", "Look in:")));
    QVERIFY(chinese(QCoreApplication::translate("QAbstractFileIconProvider", "Folder")));
    QtUserInterface ui(QStringLiteral("Quillet"));

    QStringList fileButtons, labels;
    whenModal([&](QWidget* w) {
        fileButtons = buttonsOf(w, QStringLiteral("file-dialog.png"));
        for (const QLabel* l : w->findChildren<QLabel*>())
            if (l->isVisible() && !l->text().isEmpty()) labels << l->text();
        static_cast<QDialog*>(w)->reject();
    });
    QCOMPARE(ui.chooseOpenFile(QStringLiteral("考生备份文件(*.dat)|*.dat")), QString());
    QVERIFY(!fileButtons.isEmpty());
    for (const QString& text : fileButtons + labels) QVERIFY2(chinese(text), qPrintable(text));

    QStringList standard;
    whenModal([&](QWidget* w) {
        standard = buttonsOf(w, QStringLiteral("standard-buttons.png"));
        static_cast<QDialog*>(w)->reject();
    });
    QMessageBox::question(nullptr, QStringLiteral("Quillet"), QStringLiteral("文件已存在，要替换它吗？"),
                          QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    QCOMPARE(standard.size(), 3);
    for (const QString& text : standard) QVERIFY2(chinese(text), qPrintable(text));

    QStringList reset;
    whenModal([&](QWidget* w) {
        reset = buttonsOf(w, QStringLiteral("reset-question.png"));
        static_cast<QDialog*>(w)->reject();
    });
    ui.messageBox(QStringLiteral("确定要重置客户端吗？"), MsgButtons::YesNo, MsgIcon::Question,
                  QStringLiteral("重置客户端"), 1);
    QCOMPARE(reset, QStringList({QStringLiteral("是(&Y)"), QStringLiteral("否(&N)")}));
}

// The wait box stays above other windows: while a message box is up it steps aside, and
// it is back once the box is answered, the work going on.
void TestDialogs::messageBoxNotCoveredByWaitBox() {
    QtUserInterface ui(QStringLiteral("t"));
    platform::WaitBox wait(ui, QStringLiteral("正在上传文件，请稍后..."));
    bool waitBoxShown = true;
    whenModal([&](QWidget* w) {
        waitBoxShown = ui.waitBox() && ui.waitBox()->isVisible();
        static_cast<QMessageBox*>(w)->buttons().first()->click();
    });
    QCOMPARE(ui.messageBox(QStringLiteral("备份文件上传成功"), MsgButtons::Ok, MsgIcon::Information, {}, 0), MsgResult::Ok);
    QVERIFY(!waitBoxShown);
    QVERIFY(ui.waitBox() && ui.waitBox()->isVisible());
}

// The problem-data upload with the real dialogs over a slow server: the wait box with the
// upload's text is on the screen while the server takes its time (it holds its answer
// until the box has shown the upload's progress), and the result's box is not covered by it.
void TestDialogs::problemDataUploadShowsItsWaitBox() {
    QVERIFY2(QFileInfo(kRarExe).isExecutable(), "build the target archiver_exe first");
    HeldServer server;
    ClientFolder c(ClientFolder::Test2);
    setUpProblemDataClient(c, server.baseUrl());
    c.writeFile("Telquist.dll", noise(4000, 7));
    quickHttp(c.ws(), "60");
    QtUserInterface ui(QStringLiteral("Quillet"));
    c.ws().ui = &ui;

    const QString text = QString::fromUtf8("正在上传文件，请稍后...");
    int ticksShown = 0;
    bool answered = false, progressShot = false;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        FrmPleaseWait* box = ui.waitBox();
        if (answered || !box || !box->isVisible()) return;
        const bool uploading = box->label()->text() == text;
        if (uploading && showsWaitBox(onScreen(box))) {
            if (++ticksShown == 1) shoot(box, QStringLiteral("wait-box.png"));  // before the work
            if (box->progressBar()->isVisible() && !progressShot) {
                progressShot = true;
                shoot(box, QStringLiteral("wait-box-progress.png"));
            }
        }
        // the box now says that the answer is awaited: no later look can see the progress
        if (server.holding() && (progressShot || !uploading)) server.release("yes");
    });
    tick.start(50);
    QString result;
    bool waitBoxOverResult = true;
    whenModal([&](QWidget* w) {
        answered = true;
        result = static_cast<QMessageBox*>(w)->text();
        waitBoxOverResult = ui.waitBox() && ui.waitBox()->isVisible();
        static_cast<QMessageBox*>(w)->buttons().first()->click();
    });
    QCOMPARE(ProblemDataUpload(c.ws(), QString::fromUtf8("考试中死机")), ProblemDataEnding::FormClosed);
    QCOMPARE(result, QString::fromUtf8("备份文件上传成功"));
    QVERIFY(ticksShown > 0);
    QVERIFY(progressShot);  // the upload's progress showed in the box while the server waited
    QVERIFY(!waitBoxOverResult);
    QVERIFY(!ui.waitBox());
    QVERIFY(server.requestLine().startsWith("POST /recfile2.ashx?size="));
}

// The problem-data window opened from the main window with the real dialogs: it does not
// block; while its upload waits for the server (held until the test has looked) the wait
// box is up, and the result's box stands over the window that asked, though the operator
// clicked the main window meanwhile.
void TestDialogs::problemDataFormBesideMainWindow() {
    QVERIFY2(QFileInfo(kRarExe).isExecutable(), "build the target archiver_exe first");
    HeldServer server;
    ClientFolder c(ClientFolder::Test2);
    QtUserInterface ui(QStringLiteral("Quillet"));
    wireProblemDataForm(c, ui, server.baseUrl());
    Frmbfhf main(c.ws());
    main.load();
    main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&main));
    ui.setParentWindow(&main);

    QTest::mouseClick(main.btnRestoreClient, Qt::LeftButton);
    QCOMPARE(problemForms().size(), 1);
    frmBakDes* form = problemForms().first();
    QVERIFY(!QApplication::activeModalWidget());
    QVERIFY(QTest::qWaitForWindowExposed(form));
    form->findChild<QPlainTextEdit*>("txtDes")->setPlainText(QString::fromUtf8("20260001 死机"));
    form->activateWindow();  // the operator's click into it
    QVERIFY(QTest::qWaitForWindowActive(form));
    shoot(form, QStringLiteral("problem-form.png"));

    bool waitShown = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!server.holding()) return;
        // the operator clicks the main window while the upload runs
        if (QApplication::activeWindow() != &main) {
            main.activateWindow();
            return;
        }
        FrmPleaseWait* box = ui.waitBox();
        waitShown = box && box->isVisible() && showsWaitBox(onScreen(box));
        shoot(form, QStringLiteral("problem-form-uploading.png"));
        server.release("yes");
    });
    poll.start(20);
    QString result;
    QWidget* resultParent = nullptr;
    whenModal([&](QWidget* w) {
        result = static_cast<QMessageBox*>(w)->text();
        resultParent = w->parentWidget();
        (void)QTest::qWaitForWindowExposed(w);  // the picture is for the eye; the checks read the widgets
        shoot(w, QStringLiteral("problem-form-result.png"));
        static_cast<QMessageBox*>(w)->buttons().first()->click();
    });
    QTest::mouseClick(form->findChild<QPushButton*>("btnOK"), Qt::LeftButton);
    QVERIFY(waitShown);
    QCOMPARE(result, QString::fromUtf8("备份文件上传成功"));
    QCOMPARE(resultParent, form);
    QVERIFY(!ui.waitBox());
    QVERIFY(!QApplication::overrideCursor());
}

// The problem-data window is a window of its own: centred on the screen wherever the main
// window stands, owned by no other window, brought forward by a second opening. Closing the
// main window while it is idle leaves it working, and the program (a real application loop
// that ends with its last window) runs on until the window's upload has ended and closed it.
void TestDialogs::problemDataFormOutlivesMainWindow() {
    QVERIFY2(QFileInfo(kRarExe).isExecutable(), "build the target archiver_exe first");
    HeldServer server;
    ClientFolder c(ClientFolder::Test2);
    QtUserInterface ui(QStringLiteral("Quillet"));
    wireProblemDataForm(c, ui, server.baseUrl());
    Frmbfhf main(c.ws());
    main.load();
    const QRect screen = main.screen()->availableGeometry();
    main.move(screen.topLeft());
    main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&main));
    ui.setParentWindow(&main);

    QTest::mouseClick(main.btnRestoreClient, Qt::LeftButton);
    QCOMPARE(problemForms().size(), 1);
    const QPointer<frmBakDes> form = problemForms().first();
    QWidget* const formWindow = form;
    QVERIFY(QTest::qWaitForWindowExposed(form));
    QVERIFY(!form->parentWidget());
    QCOMPARE(form->windowType(), Qt::Window);
    QVERIFY(form->windowHandle() && !form->windowHandle()->transientParent());
    QVERIFY2((form->frameGeometry().center() - screen.center()).manhattanLength() <= 40,
             qPrintable(QStringLiteral("%1,%2").arg(form->frameGeometry().center().x()).arg(form->frameGeometry().center().y())));

    main.activateWindow();  // the operator clicks the main window, then opens the form again
    QVERIFY(QTest::qWaitForWindowActive(&main));
    QTest::mouseClick(main.btnRestoreClient, Qt::LeftButton);
    QCOMPARE(problemForms(), QList<frmBakDes*>{form.data()});
    QVERIFY(QTest::qWaitForWindowActive(form));

    int lastWindowClosed = 0;
    const QMetaObject::Connection counting = QObject::connect(
        qApp, &QGuiApplication::lastWindowClosed, [&] { ++lastWindowClosed; });
    bool formLivesOn = false;
    QTimer::singleShot(0, &main, [&] {
        QVERIFY(main.close());
        formLivesOn = !main.isVisible() && form && form->isVisible() && form->isEnabled();
        form->findChild<QPlainTextEdit*>("txtDes")->setPlainText(QString::fromUtf8("20260001 死机"));
        QTimer::singleShot(0, form->findChild<QPushButton*>("btnOK"), &QPushButton::click);
    });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (server.holding()) server.release("yes");
    });
    poll.start(20);
    QString result;
    QWidget* resultParent = nullptr;
    whenModal([&](QWidget* w) {
        result = static_cast<QMessageBox*>(w)->text();
        resultParent = w->parentWidget();
        static_cast<QMessageBox*>(w)->buttons().first()->click();
    });
    QTimer guard;  // a program that never ends fails here, not by the test's time-out
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(2); });
    guard.start(120000);
    const bool quitOnLast = QApplication::quitOnLastWindowClosed();
    QApplication::setQuitOnLastWindowClosed(true);
    const int code = QApplication::exec();
    QApplication::setQuitOnLastWindowClosed(quitOnLast);
    guard.stop();
    poll.stop();
    QObject::disconnect(counting);
    QCOMPARE(code, 0);
    QVERIFY(formLivesOn);
    QCOMPARE(result, QString::fromUtf8("备份文件上传成功"));
    QCOMPARE(resultParent, formWindow);
    QCOMPARE(lastWindowClosed, 1);  // once: when the form closed, not with the main window
    QTRY_VERIFY(!form);
}

// A service's step (here the archiver run by ShellAndWait) shows under the operation's
// own text without replacing it; without an operation's box, a step that lasts puts up a
// box of its own, painted, gone when the step ends; a quick step shows no box at all.
void TestDialogs::serviceStepsInTheWaitBox() {
    ClientFolder c(ClientFolder::Bare, {});
    QtUserInterface ui(QStringLiteral("Quillet"));
    c.ws().ui = &ui;
    QVERIFY(QDir().mkpath(c.program()));
    // an archiver that works until the test has seen its step ("go" in its folder)
    writeFile(c.path("rar.exe"), "#!/bin/sh\ni=0\nwhile [ ! -e go ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n");
    QFile::setPermissions(c.path("rar.exe"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString go = c.path("go");
    QString label, step, awaitedLabel, awaitedStep;
    bool painted = false;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (FrmPleaseWait* box = ui.waitBox(); box && box->isVisible() && !QFileInfo::exists(go)) {
            label = box->label()->text();
            step = box->stepLabel()->text();
            painted = painted || showsWaitBox(onScreen(box));
            if (label == awaitedLabel && step == awaitedStep && painted) writeFile(go, "");
        }
    });
    tick.start(50);
    {
        platform::WaitBox wait(ui, QStringLiteral("正在备份考生数据......"));
        awaitedLabel = QStringLiteral("正在备份考生数据......");
        awaitedStep = QStringLiteral("正在打包......");
        ShellAndWait(c.ws(), QStringLiteral("rar"), {QStringLiteral("a"), QStringLiteral("move1.dat")}, c.program());
        QCOMPARE(label, awaitedLabel);
        QCOMPARE(step, awaitedStep);
        QVERIFY(ui.waitBox() && ui.waitBox()->stepLabel()->text().isEmpty());  // the step ended, the work goes on
    }
    label.clear();
    painted = false;
    QVERIFY(QFile::remove(go));
    awaitedLabel = QStringLiteral("正在解包......");
    awaitedStep.clear();
    ShellAndWait(c.ws(), QStringLiteral("rar"), {QStringLiteral("x"), QStringLiteral("move1.dat")}, c.program());
    QCOMPARE(label, awaitedLabel);
    QVERIFY(painted);
    QVERIFY(!ui.waitBox());
    label.clear();
    QVERIFY(QFile::remove(go));
    { const platform::WaitStep quick(&ui, QStringLiteral("正在等待服务器回复......")); }
    QTest::qWait(600);
    QVERIFY(label.isEmpty());
    QVERIFY(!ui.waitBox());
}

// A message box raised while a form is up (the problem description, the SQL Server
// settings) stands over that form, not over the main window.
void TestDialogs::boxesBelongToTheFormThatAsks() {
    QWidget mainWindow;
    mainWindow.show();
    QtUserInterface ui(QStringLiteral("Quillet"));
    ui.setParentWindow(&mainWindow);
    QWidget* boxParent = nullptr;
    whenModal([&](QWidget* w) {
        boxParent = w->parentWidget();
        static_cast<QMessageBox*>(w)->buttons().first()->click();
    });
    static_cast<platform::UserInterface&>(ui).messageBox(QStringLiteral("no form"));
    QCOMPARE(boxParent, &mainWindow);

    QDialog form(&mainWindow);
    QWidget* parentInForm = nullptr;
    QTimer::singleShot(0, &form, [&] {
        // the form itself is modal too: wait for the box, however long it takes to come up
        auto* timer = new QTimer(&form);
        timer->setInterval(10);
        QObject::connect(timer, &QTimer::timeout, [&parentInForm, timer] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                timer->stop();
                parentInForm = box->parentWidget();
                box->buttons().first()->click();
            }
        });
        timer->start();
        static_cast<platform::UserInterface&>(ui).messageBox(QStringLiteral("请输入问题描述"));
        form.accept();
    });
    form.exec();
    QCOMPARE(parentInForm, &form);
}

// A short text gives a narrow box; it is still wide enough for its whole title.
void TestDialogs::narrowBoxKeepsItsTitle() {
    QtUserInterface ui(QStringLiteral("Quillet"));
    int width = 0, titleWidth = 0;
    whenModal([&](QWidget* w) {
        QVERIFY(QTest::qWaitForWindowExposed(w));
        width = w->width();
        titleWidth = QFontMetrics(QApplication::font("QMdiSubWindowTitleBar")).horizontalAdvance(w->windowTitle());
        static_cast<QMessageBox*>(w)->buttons().first()->click();
    });
    ui.messageBox(QStringLiteral("好"), MsgButtons::Ok, MsgIcon::Information, QStringLiteral("SQLSERVER评分环境信息保存"), 0);
    QVERIFY2(width >= titleWidth + 120, qPrintable(QStringLiteral("%1 %2").arg(width).arg(titleWidth)));
}

// The open-file dialog's date column shows the whole date, written the Chinese way.
void TestDialogs::fileDialogDatesInChinese() {
    QTemporaryDir dir;
    writeFile(dir.filePath(QStringLiteral("move1.dat")), "x");
    QtUserInterface ui(QStringLiteral("Quillet"));
    QString date;
    int columnWidth = 0, dateWidth = 0;
    whenModal([&](QWidget* w) {
        auto* dlg = static_cast<QFileDialog*>(w);
        dlg->setDirectory(dir.path());
        auto* view = dlg->findChild<QTreeView*>(QStringLiteral("treeView"));
        QVERIFY(view);
        QTRY_VERIFY(view->model()->rowCount(view->rootIndex()) > 0);
        date = view->model()->index(0, 3, view->rootIndex()).data().toString();
        columnWidth = view->header()->sectionSize(3);
        dateWidth = view->fontMetrics().horizontalAdvance(date);
        dlg->reject();
    });
    ui.chooseOpenFile(QStringLiteral("考生备份文件(*.dat)|*.dat"));
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}/\\d{1,2}/\\d{1,2} \\d{1,2}:\\d{2}$")).match(date).hasMatch(),
             qPrintable(date));
    QVERIFY2(columnWidth > dateWidth, qPrintable(QStringLiteral("%1 %2").arg(columnWidth).arg(dateWidth)));
}

QTEST_MAIN(TestDialogs)
#include "tst_dialogs.moc"
