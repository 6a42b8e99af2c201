// The launcher's windows driven offscreen: the address dialog and the main window.
#include "updater/clientfixture.h"

#include "updater/frmupgrade.h"
#include "updater/serverset.h"
#include "updater/startup.h"
#include "platform/settings.h"
#include "workstation/config.h"
#include "workstation/frmpleasewait.h"
#include "workstation/qtui.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QtTest>

#include <sys/stat.h>

namespace {
// Whether the status line shows all of its text: tall enough for its wrapped lines, inside
// the window and over no other shown control; the hidden storage stays out of sight.
bool statusWhollyShown(const QWidget& window) {
    auto* status = window.findChild<QLabel*>("Label2");
    if (!status->wordWrap() || status->height() < status->heightForWidth(status->width()) ||
        !window.rect().contains(status->geometry()))
        return false;
    for (const char* name : {"Label6", "Label9", "Label3", "Label4", "ProgressBar1", "ProgressBar2", "Command1"})
        if (window.findChild<QWidget*>(name)->geometry().intersects(status->geometry())) return false;
    for (const char* name : {"Label7", "Label8", "Text1", "Text2", "Text3", "checkStatus", "CheckServerStatus", "List1"})
        if (window.findChild<QWidget*>(name)->geometry().intersects(window.rect())) return false;
    return true;
}

const QString kStatus = "/xmlRequest/XmlCheckServerStatus.aspx";
const QString kVersion = "/xmlRequest/Xmlclientversion.aspx";
QJsonObject ok(const QString& body) { return httpReply(200, body); }
}  // namespace

class TstUpdaterGui : public QObject {
    Q_OBJECT
private slots:
    void serverSetDialog();
    void serverSetClosed();
    void loadOpensDialogModally();
    void mainWindowNeverShownWhenCurrent();
    void mainWindowShownAfterFailedInstall();
    void waitBoxDuringUpgrade();
    void longReasonShownWhole();
    void startNotesStayInStatusLine();
    void addressNotSavedOnFullDisk();
};

void TstUpdaterGui::serverSetDialog() {
    ExamServer server(QJsonObject{{"POST " + kStatus, ok("<root/>")}});
    UpdaterClient c({{"item_id", ""}});
    c.installStandIn("Telquist.dll");
    upd::FrmServerSet dlg(*c.u);
    QCOMPARE(dlg.objectName(), QStringLiteral("frmServerSet"));
    auto* label = dlg.findChild<QLabel*>("Label1");
    auto* url = dlg.findChild<QLineEdit*>("txtUrl");
    auto* okButton = dlg.findChild<QPushButton*>("Command1");
    QVERIFY(label && url && okButton);
    QCOMPARE(label->text(), QStringLiteral("服务器地址："));
    QCOMPARE(okButton->text(), QStringLiteral("确定"));
    QCOMPARE(url->text(), QStringLiteral("http://"));
    dlg.show();
    // a wrong address first: the dialog stays
    url->setText("http://127.0.0.1:" + QString::number(closedPort()));
    QTest::mouseClick(okButton, Qt::LeftButton);
    QVERIFY(dlg.isVisible());
    QVERIFY(!c.u->ended);
    url->setText(server.baseUrl());
    QTest::mouseClick(okButton, Qt::LeftButton);
    QVERIFY(c.u->ended);
    QVERIFY(!dlg.isVisible());
    QCOMPARE(c.ui().messages(), (QStringList{"服务器地址连接失败，请重新输入！", "服务器地址设置成功，请重新登录！"}));
    QCOMPARE(c.projectRows("SELECT upserverurl FROM system"), QStringList{server.baseUrl()});
    QTRY_COMPARE_WITH_TIMEOUT(c.started().size(), 1, 20000);
}

void TstUpdaterGui::serverSetClosed() {
    UpdaterClient c;
    c.installStandIn("Telquist.dll");
    upd::FrmServerSet dlg(*c.u);
    dlg.show();
    dlg.close();
    QVERIFY(c.u->ended);
    QCOMPARE(c.u->endReason, QStringLiteral("address dialog closed"));
    QTest::qWait(200);
    QVERIFY(c.started().isEmpty());
}

void TstUpdaterGui::loadOpensDialogModally() {
    ExamServer server(QJsonObject{{"POST /VONK" + kStatus, ok("<root/>")}});
    UpdaterClient c;
    c.installStandIn("Telquist.dll");
    upd::FrmUpgrade window(*c.u);
    c.u->showServerSet = [&] {
        upd::FrmServerSet dlg(*c.u, &window);
        dlg.exec();
    };
    bool typed = false;
    QTimer::singleShot(0, [&] {
        auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dlg) return;
        dlg->findChild<QLineEdit*>("txtUrl")->setText(server.baseUrl());
        typed = true;
        // the hidden main window stands in the middle of the screen, and the dialog on it
        const QPoint middle = QGuiApplication::primaryScreen()->availableGeometry().center();
        QVERIFY((window.geometry().center() - middle).manhattanLength() <= 2);
        QVERIFY((dlg->geometry().center() - middle).manhattanLength() <= 40);
        QTest::mouseClick(dlg->findChild<QPushButton*>("Command1"), Qt::LeftButton);
    });
    window.load();
    QVERIFY(typed);
    QVERIFY(c.u->ended);
    QVERIFY(!window.isVisible());
    QCOMPARE(c.ui().messages(), (QStringList{"服务器地址为空，请输入服务器地址！", "服务器地址设置成功，请重新登录！"}));
    QCOMPARE(ws::GetIniValue(c.client.path("client.ini"), "initInfo", "server"), server.baseUrl());
    QCOMPARE(c.projectRows("SELECT upserverurl FROM system"), QStringList{server.baseUrl()});
    // the client was started: its stand-in has written its line before the folder goes
    QTRY_COMPARE_WITH_TIMEOUT(c.started().size(), 1, 20000);
}

void TstUpdaterGui::mainWindowNeverShownWhenCurrent() {
    ExamServer server(QJsonObject{{"POST /VONK" + kStatus, ok("<root/>")},
                                  {"POST /VONK" + kVersion, ok("<root><version_no></version_no></root>")}});
    UpdaterClient c({{"item_id", "VONK"}, {"server", server.baseUrl()}});
    c.installStandIn("Telquist.dll");
    upd::FrmUpgrade window(*c.u);
    window.load();
    QVERIFY(c.u->ended);
    QVERIFY(!window.isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(c.started().size(), 1, 20000);
}

void TstUpdaterGui::mainWindowShownAfterFailedInstall() {
    // An upgrade is pending, the package is missing: the installation refuses it and the
    // window shows "开始升级"; a click tries again.
    ExamServer server(QJsonObject{{"POST /VONK" + kStatus, ok("<root/>")},
                                  {"POST /VONK" + kVersion, ok("<root><version_no>3.1</version_no></root>")}});
    UpdaterClient c({{"item_id", "VONK"}, {"server", server.baseUrl()}});
    c.installStandIn("Telquist.dll");
    c.ui().answer(platform::MsgResult::Ok, "下载失败");
    c.ui().answer(platform::MsgResult::Ok, "下载失败");
    pkgtest::Keys keys;
    c.client.ws().settings.set("updater", "public_key", keys.pub.toBase64());
    upd::FrmUpgrade window(*c.u);
    window.load();
    QVERIFY(!c.u->ended);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* button = window.findChild<QPushButton*>("Command1");
    QCOMPARE(button->text(), QStringLiteral("开始升级"));
    QCOMPARE(window.findChild<QLabel*>("Label9")->text(), QStringLiteral("服务器连接正常"));
    auto* status = window.findChild<QLabel*>("Label2");
    // the missing package: the status line says why the download failed
    QCOMPARE(status->text(), QStringLiteral("升级包不存在（下载失败：服务器对升级包长度请求的回答为 HTTP 404）"));
    // the reason shows whole, clear of the other controls, and is the label's tip too
    QVERIFY(statusWhollyShown(window));
    QCOMPARE(status->toolTip(), status->text());
    QCOMPARE(window.findChild<QLabel*>("Label6")->text(), QStringLiteral("服务器状态："));
    QCOMPARE(window.findChild<QProgressBar*>("ProgressBar2")->value(), 0);
    const int before = server.requests().size();
    // a retry starts with a status line of its own, not the earlier refusal
    QStringList during;
    const auto repaint = c.u->doEvents;
    c.u->doEvents = [&] {
        repaint();
        during << status->text();
    };
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(!during.isEmpty());
    QCOMPARE(during.first(), QStringLiteral("正在下载升级包......"));
    QVERIFY(!c.u->ended);
    QCOMPARE(button->text(), QStringLiteral("开始升级"));
    QVERIFY(server.requests().size() > before);  // downloaded again
    QCOMPARE(c.ui().messages(), (QStringList{"下载失败", "下载失败"}));
    QVERIFY(c.started().isEmpty());
}

void TstUpdaterGui::waitBoxDuringUpgrade() {
    // A whole upgrade with the real wait box: up from the download to the installation,
    // saying what runs at that moment, with the download's progress.
    pkgtest::Keys keys;
    QTemporaryDir served, work;
    for (int i = 0; i < 30; ++i) writeFile(work.filePath(QStringLiteral("src/f%1.bin").arg(i)), noise(100000, quint32(i)));
    writeFile(work.filePath("src/start.exe"), readFile(TESTS_SOURCE_DIR "/peers/stand_in_program.sh"));
    const QString package = served.filePath("VONK/uploads/soft/setup.rar");
    QVERIFY(pkgtest::makePackage(package, "5", work.filePath("src")));
    QVERIFY(pkgtest::sign(keys, package));
    ExamServer server(ExamServer::Options{
        QJsonObject{{"POST /VONK" + kStatus, ok("<root/>")},
                    {"POST /VONK" + kVersion, ok("<root><version_no>" + pkgtest::kVersion + "</version_no><update_time>" +
                                                 pkgtest::kTime + "</update_time></root>")}},
        served.path(), {}, {}});
    UpdaterClient c({{"item_id", "VONK"}, {"server", server.baseUrl()}});
    c.installStandIn("Telquist.dll");
    c.client.ws().settings.set("updater", "public_key", keys.pub.toBase64());
    ws::QtUserInterface ui(QStringLiteral("Telquist"));
    ui.setWaitVariant(ws::QtUserInterface::WaitVariant::Telquist);
    c.client.ws().ui = &ui;
    upd::FrmUpgrade window(*c.u);
    ui.setParentWindow(&window);
    QStringList texts;  // the wait box's text at each repaint while it is up
    bool downloadProgress = false;
    const auto repaint = c.u->doEvents;
    c.u->doEvents = [&] {
        repaint();
        ws::FrmPleaseWait* box = ui.waitBox();
        if (!box || !box->isVisible()) return;
        if (texts.isEmpty() || texts.last() != box->label()->text()) texts << box->label()->text();
        const QProgressBar* bar = box->progressBar();
        if (texts.last() == QStringLiteral("正在下载升级包......") && bar->isVisible() && bar->value() > bar->minimum() &&
            bar->value() < bar->maximum())
            downloadProgress = true;
    };
    window.load();
    QCOMPARE(c.u->endReason, QStringLiteral("start.exe started"));
    const QStringList steps{"正在下载升级包......", "正在校验升级包......", "正在解压升级包......", "正在安装升级包......"};
    QStringList seen;
    for (const QString& t : texts)
        if (steps.contains(t) && !seen.contains(t)) seen << t;
    QCOMPARE(seen, steps);
    QVERIFY(downloadProgress);
    // start.exe's stand-in writes its line into the client folder: done before it goes
    QTRY_VERIFY_WITH_TIMEOUT(c.started().join('\n').startsWith(QStringLiteral("start.exe|")), 20000);
}


// A long reason (here: the settings file left unread, so no key) is all there to read:
// the window grows for it and is back to its size when the status line is short again.
void TstUpdaterGui::longReasonShownWhole() {
    UpdaterClient c;
    QTemporaryDir dir;
    const QString file = writeSettingsFile(dir.path() + "/settings.ini", "");
    QVERIFY(::chmod(QFile::encodeName(file).constData(), 0602) == 0);
    const QString problem = platform::Settings::load(file).problem();
    QVERIFY(!problem.isEmpty());
    upd::FrmUpgrade window(*c.u);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QSize design = window.size();
    auto* status = window.findChild<QLabel*>("Label2");
    const QRect row = status->geometry();
    const QString reason = "升级包未通过校验，已拒绝：未配置升级包验证公钥（" + problem + "），所有升级包都将被拒绝";
    c.u->form.Label2 = reason;
    window.refresh();
    QCOMPARE(status->text(), reason);
    QVERIFY(statusWhollyShown(window));
    QVERIFY(window.height() > design.height());
    QCOMPARE(window.width(), design.width());
    c.u->form.Label2 = "系统是最新版本，无需升级！";
    window.refresh();
    QCOMPARE(status->geometry(), row);
    QCOMPARE(window.size(), design);
    QVERIFY(statusWhollyShown(window));
}

// What the start-up left unused is still said in the status line when the window shows,
// and a folder writable by all above both the client folder and the settings file has
// both named there (and in the wait box).
void TstUpdaterGui::startNotesStayInStatusLine() {
    ExamServer server(QJsonObject{{"POST /VONK" + kStatus, ok("<root/>")},
                                  {"POST /VONK" + kVersion, ok("<root><version_no>3.1</version_no></root>")}});
    for (const bool clientTrusted : {true, false}) {
        UpdaterClient c({{"item_id", "VONK"}, {"server", server.baseUrl()}});
        c.installStandIn("Telquist.dll");
        c.ui().answer(platform::MsgResult::Ok, "下载失败");
        const QString settings = writeSettingsFile(c.client.root() + "/settings.ini", "");
        QString expected;
        if (clientTrusted) {
            // a system folder others can write, with a library to register
            QVERIFY(QDir().mkpath(c.system()));
            QVERIFY(::chmod(QFile::encodeName(c.system()).constData(), 0777) == 0);
            c.client.writeFile("DLL/lib.so", "x");
            expected = "updater/system_folder";
        } else {
            QVERIFY(::chmod(QFile::encodeName(c.client.root()).constData(), 0777) == 0);
            c.client.ws().settings = platform::Settings::load(settings);
            QVERIFY(!c.client.ws().settings.problem().isEmpty());
            expected = settings;
        }
        upd::FrmUpgrade window(*c.u);
        upd::Main(*c.u, [&] { window.load(); });
        ::chmod(QFile::encodeName(c.client.root()).constData(), 0700);
        QVERIFY(!c.u->ended);
        const QString status = window.findChild<QLabel*>("Label2")->text();
        QVERIFY2(status.contains(expected), qPrintable(status));
        QCOMPARE(status.count(expected), 1);
        if (!clientTrusted) {
            QVERIFY(status.contains(c.program()));
            QVERIFY(c.ui().waitTexts().join('\n').contains(expected));
        }
    }
}

// client.ini cannot be replaced for want of room: the box says the address was not saved,
// names the full disk, and both client.ini and project.mdb keep the old address.
void TstUpdaterGui::addressNotSavedOnFullDisk() {
    if (::geteuid() != 0) QSKIP("needs root to mount a small file system");
    ExamServer server(QJsonObject{{"POST " + kStatus, ok("<root/>")}});
    UpdaterClient c({{"item_id", ""}, {"server", "http://old"}});
    c.installStandIn("Telquist.dll");
    c.projectExec("INSERT INTO system (upserverurl, indatetime) VALUES ('http://old', '2020/01/02')");
    const QByteArray ini = readFile(c.client.path("client.ini")), db = readFile(c.client.path("project.mdb"));
    // The client folder on a file system with inodes for itself, its two files and SQLite's
    // journal: the new client.ini beside the old one finds none.
    pkgtest::Tmpfs small(c.program(), "size=1m,nr_inodes=4");
    if (!small.mounted()) QSKIP("no tmpfs can be mounted here");
    writeFile(c.client.path("client.ini"), ini);
    writeFile(c.client.path("project.mdb"), db);
    QVERIFY(!endsUpdater(*c.u, [&] { upd::serverSetOk(*c.u, server.baseUrl()); }));
    QCOMPARE(c.ui().messages().size(), 1);
    const QString box = c.ui().messages()[0];
    QVERIFY2(box.startsWith("服务器地址保存失败。【" + c.client.path("client.ini") + "】无法写入") && box.contains("磁盘空间不足") &&
                 box.contains("仍是原来的地址") && !box.contains("成功"),
             qPrintable(box));
    QCOMPARE(ws::GetIniValue(c.client.path("client.ini"), "initInfo", "server"), QStringLiteral("http://old"));
    QCOMPARE(c.projectRows("SELECT upserverurl, indatetime FROM system"), QStringList{"http://old|2020/01/02"});
    QVERIFY(c.started().isEmpty());
}

QTEST_MAIN(TstUpdaterGui)
#include "tst_updatergui.moc"
