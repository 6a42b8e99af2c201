// The SQL Server settings: SQLSERVERJUDGE.INI, the test login over TDS against the
// stand-in server, CheckSqlJudge and the settings form.
#include "answerdata/problemdata.h"
#include "platform/inifile.h"
#include "scoring/frmsetsqljudge.h"
#include "scoring/scoringcomponent.h"
#include "scoring/sqljudge.h"
#include "support/clientfolder.h"
#include "support/examserver.h"
#include "support/files.h"
#include "support/judgecomponent.h"
#include "support/peerwait.h"
#include "support/tdsserver.h"
#include "workstation/frmpleasewait.h"
#include "workstation/qtui.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest>

#include <optional>

using platform::MsgResult;

namespace {

const QString kPassword = QStringLiteral("s3cret;Data Source=evil");
const QString kConnecting = QStringLiteral("正在连接 SQL Server，请稍候...");

QString iniOf(ClientFolder& c, const QString& key) { return platform::ini::read(c.path("SQLSERVERJUDGE.INI"), "SQLSERVER", key); }

void saveSettings(ClientFolder& c, const QString& server, const QString& password) {
    writeFile(c.path("SQLSERVERJUDGE.INI"),
              ("[SQLSERVER]\r\nSERVERNAME=" + server + "\r\nSERVERUSER=SA\r\nSERVERPWD=" + password + "\r\nCHECKED=1\r\n").toUtf8());
}

// A login time-out far beyond any exchange with the stand-in server on a busy machine, for
// tests whose subject is not the time-out (a held login waits for the test's own timer).
void patientLogin(ClientFolder& c) {
    c.ws().settings.set("scoring", "sql_login_timeout", QString::number(support::peerWaitSeconds()));
}

template <class T>
T* child(QWidget& w, const char* name) {
    T* c = w.findChild<T*>(QString::fromLatin1(name));
    if (!c) qFatal("no %s", name);
    return c;
}

}  // namespace

class TestSqlJudge : public QObject {
    Q_OBJECT
    std::function<void(ws::Workstation&)> realForm;

private slots:
    void initTestCase() { realForm = ws::showSetSqlJudgeForm; }
    void cleanup() { ws::showSetSqlJudgeForm = realForm; }
    void testSqlServer_data();
    void testSqlServer();
    void loginWithoutLibrary();
    void checkSqlJudgeOtherTypes();
    void checkSqlJudgeHandsOverSettings();
    void checkSqlJudgeThroughForm();
    void formControls();
    void formOk_data();
    void formOk();
    void formCancelAndClose();
    void formNotCoveredByWaitBox();
    void formLoginShowsWaitBox_data();
    void formLoginShowsWaitBox();
    void closeDuringLogin_data();
    void closeDuringLogin();
    void loginKeepsWindowRunning();
    void timeOutReadsInChinese();
    void enterPressesFocusedButton();
    void settingsStayOutOfProblemData();
};

void TestSqlJudge::testSqlServer_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("server");  // "%1" = the stand-in's port
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("error");  // how the pending error's text begins
    QTest::newRow("accepted, comma form") << "normal" << "127.0.0.1,%1" << kPassword << true << "";
    QTest::newRow("accepted, colon form") << "normal" << "127.0.0.1:%1" << kPassword << true << "";
    QTest::newRow("password refused") << "normal" << "127.0.0.1,%1" << "wrong" << false
                                      << "登录 SQL Server 失败，用户名或密码不正确（Login failed for user 'sa'.）";
    QTest::newRow("no server name") << "normal" << "" << kPassword << false << "";
    QTest::newRow("server stays silent") << "silent" << "127.0.0.1,%1" << kPassword << false
                                         << "连接 SQL Server 超时（";
    QTest::newRow("server closes mid-login") << "close" << "127.0.0.1,%1" << kPassword << false
                                             << "SQL Server 意外断开了连接（";
}

void TestSqlJudge::testSqlServer() {
    QFETCH(QString, mode);
    QFETCH(QString, server);
    QFETCH(QString, password);
    QFETCH(bool, ok);
    QFETCH(QString, error);
    TdsServer tds(kPassword, mode);
    QVERIFY2(tds.isRunning(), qPrintable(tds.error()));
    ClientFolder c;
    if (mode == "silent")
        c.ws().settings.set("scoring", "sql_login_timeout", "5");
    else
        patientLogin(c);
    saveSettings(c, server.contains("%1") ? server.arg(tds.port()) : server, password);
    QCOMPARE(ws::TestSqlServer(c.ws()), ok);
    if (mode == "normal" && !server.isEmpty()) {
        QCOMPARE(tds.logins().size(), 1);
        QCOMPARE(tds.logins()[0]["user"].toString(), QStringLiteral("sa"));
        QCOMPARE(tds.logins()[0]["database"].toString(), QStringLiteral("master"));
        QCOMPARE(tds.logins()[0]["tds_version"].toString(), QStringLiteral("74000004"));
    }
    if (!error.isEmpty()) QVERIFY2(c.ws().err.description.startsWith(error), qPrintable(c.ws().err.description));
}

// Run as a test of its own with DB-Library made unloadable (tests/platform/extra.cmake):
// the login fails with the library named, before any connection, and is tried again later.
void TestSqlJudge::loginWithoutLibrary() {
    if (!qEnvironmentVariableIsSet("WS_LIBRARIES_UNLOADABLE")) QSKIP("runs as a test of its own with the library hidden");
    TdsServer tds(kPassword, "normal");
    QVERIFY2(tds.isRunning(), qPrintable(tds.error()));
    ClientFolder c;
    saveSettings(c, QString("127.0.0.1,%1").arg(tds.port()), kPassword);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        QVERIFY(!ws::TestSqlServer(c.ws()));
        const QString message = c.ws().err.description;
        QVERIFY2(message.startsWith("无法加载 SQL Server 客户端库 libsybdb.so.5，请确认已安装该库（") &&
                     message.contains("libws_absent.so: cannot open shared object file"),
                 qPrintable(message));
    }
    QVERIFY(tds.logins().isEmpty());
}

void TestSqlJudge::checkSqlJudgeOtherTypes() {
    ClientFolder c;
    StandInComponent standIn(c);
    int shown = 0;
    ws::showSetSqlJudgeForm = [&](ws::Workstation&) { ++shown; };
    ws::ScoringComponent component(c.ws());
    for (int type : {40, 42, 21}) QVERIFY(ws::CheckSqlJudge(c.ws(), type, component));
    QCOMPARE(shown, 0);
    QVERIFY(standIn.callsOf("sql").isEmpty());
}

void TestSqlJudge::checkSqlJudgeHandsOverSettings() {
    TdsServer tds(kPassword);
    QVERIFY2(tds.isRunning(), qPrintable(tds.error()));
    ClientFolder c;
    patientLogin(c);
    StandInComponent standIn(c);
    saveSettings(c, tds.address(), kPassword);
    int shown = 0;
    ws::showSetSqlJudgeForm = [&](ws::Workstation&) { ++shown; };
    c.ws().err.set(7, "earlier failure");
    {
        ws::ScoringComponent component(c.ws());
        QVERIFY(ws::CheckSqlJudge(c.ws(), 41, component));
    }
    QCOMPARE(c.ws().err.description, QStringLiteral("earlier failure"));  // the run's pending error survives
    QCOMPARE(shown, 0);
    QCOMPARE(standIn.callsOf("sql"), QStringList{"sql|" + tds.address() + "|sa|" + kPassword});
}

void TestSqlJudge::checkSqlJudgeThroughForm() {
    TdsServer tds(kPassword);
    QVERIFY2(tds.isRunning(), qPrintable(tds.error()));
    ClientFolder c;
    patientLogin(c);
    StandInComponent standIn(c);
    saveSettings(c, "", "");  // the file comes with the installation, no server set
    QFile::setPermissions(c.path("SQLSERVERJUDGE.INI"), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    // the real form, filled and confirmed as an operator would
    bool filled = false;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        auto* form = qobject_cast<ws::frmSetSQLJudge*>(QApplication::activeModalWidget());
        if (!form || filled) return;
        filled = true;
        child<QComboBox>(*form, "Combo1")->setEditText(tds.address());
        child<QLineEdit>(*form, "Text2")->setText(kPassword);
        child<QPushButton>(*form, "Command1")->click();
    });
    driver.start(20);
    ws::ScoringComponent component(c.ws());
    c.ws().err.set(7, "earlier failure");
    QVERIFY(ws::CheckSqlJudge(c.ws(), 41, component));
    QVERIFY(filled);
    QCOMPARE(c.ws().err.description, QStringLiteral("earlier failure"));
    QCOMPARE(c.ui.messages(), QStringList{"SQLSERVER评分环境信息已保存"});
    QCOMPARE(iniOf(c, "SERVERNAME"), tds.address());
    QCOMPARE(iniOf(c, "SERVERUSER"), QStringLiteral("SA"));
    QCOMPARE(iniOf(c, "SERVERPWD"), kPassword);
    QCOMPARE(iniOf(c, "CHECKED"), QStringLiteral("1"));
    // read and write for the owner only (group and others: nothing)
    QCOMPARE(QFile::permissions(c.path("SQLSERVERJUDGE.INI")) & 0x0777, QFileDevice::ReadUser | QFileDevice::WriteUser);
    QCOMPARE(standIn.callsOf("sql").size(), 1);
}

void TestSqlJudge::formControls() {
    ClientFolder c;
    ws::frmSetSQLJudge form(c.ws());
    QCOMPARE(form.windowTitle(), QStringLiteral("SQLSERVER评分环境"));
    QCOMPARE(child<QLabel>(form, "Label1")->text(), QStringLiteral("SQL服务器地址："));
    QCOMPARE(child<QLabel>(form, "Label2")->text(), QStringLiteral("sa密码："));
    auto* combo = child<QComboBox>(form, "Combo1");
    QVERIFY(combo->isEditable());
    QCOMPARE(combo->count(), 0);
    QCOMPARE(combo->currentText(), QStringLiteral("请填写SQL服务器地址"));
    QCOMPARE(child<QLineEdit>(form, "Text2")->echoMode(), QLineEdit::Password);
    QCOMPARE(child<QPushButton>(form, "Command1")->text(), QStringLiteral("确定(&O)"));
    QCOMPARE(child<QPushButton>(form, "Command2")->text(), QStringLiteral("取消(&C)"));
    for (const char* name : {"Label1", "Label2", "Combo1", "Text2"}) {
        QWidget* w = child<QWidget>(form, name);
        QCOMPARE(w->font().pointSizeF(), 10.5);
        QVERIFY2(w->font().families().contains("宋体"), name);
    }
}

void TestSqlJudge::formOk_data() {
    QTest::addColumn<QString>("address");  // "%1" = a working address
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("iniExists");
    QTest::addColumn<QString>("message");  // "*" any; ending in "*" a prefix
    QTest::addColumn<bool>("saved");
    QTest::newRow("saved") << "%1" << kPassword << true << "SQLSERVER评分环境信息已保存" << true;
    QTest::newRow("password refused") << "%1" << "nope" << true
                                      << "登录 SQL Server 失败，用户名或密码不正确（Login failed for user 'sa'.）" << false;
    QTest::newRow("initial text left") << "请填写SQL服务器地址" << kPassword << true << "*" << false;
    QTest::newRow("nobody listens") << "127.0.0.1,1" << kPassword << true << "无法连接到 SQL Server，服务器不存在或不可用（*"
                                    << false;
    QTest::newRow("no settings file") << "%1" << kPassword << false << "SQLSERVER评分环境信息保存出错" << false;
}

void TestSqlJudge::formOk() {
    QFETCH(QString, address);
    QFETCH(QString, password);
    QFETCH(bool, iniExists);
    QFETCH(QString, message);
    QFETCH(bool, saved);
    TdsServer tds(kPassword);
    QVERIFY2(tds.isRunning(), qPrintable(tds.error()));
    ClientFolder c;
    patientLogin(c);
    if (iniExists) writeFile(c.path("SQLSERVERJUDGE.INI"), "[SQLSERVER]\r\n");
    ws::frmSetSQLJudge form(c.ws());
    form.show();
    child<QComboBox>(form, "Combo1")->setEditText(address.contains("%1") ? address.arg(tds.address()) : address);
    child<QLineEdit>(form, "Text2")->setText(password);
    child<QPushButton>(form, "Command1")->click();
    // the wait box says what the form waits for, and is gone before the result shows
    QCOMPARE(c.ui.waitTexts(), QStringList{kConnecting});
    QStringList kinds;
    for (const UiCall& call : c.ui.calls) kinds << call.kind;
    QCOMPARE(kinds.count("hideWait"), 1);
    QVERIFY(kinds.indexOf("wait") < kinds.indexOf("hideWait") && kinds.indexOf("hideWait") < kinds.indexOf("msg"));
    QCOMPARE(c.ui.callsOf("busy").last().text, QStringLiteral("0"));
    QCOMPARE(c.ui.messages().size(), 1);
    if (message.size() > 1 && message.endsWith('*'))
        QVERIFY2(c.ui.messages()[0].startsWith(message.chopped(1)), qPrintable(c.ui.messages()[0]));
    else if (message != "*")
        QCOMPARE(c.ui.messages()[0], message);
    QCOMPARE(form.isVisible(), !saved);
    QCOMPARE(iniOf(c, "SERVERNAME").isEmpty(), !saved);
    if (!iniExists) QVERIFY(!QFile::exists(c.path("SQLSERVERJUDGE.INI")));
}

void TestSqlJudge::formCancelAndClose() {
    ClientFolder c;
    ws::frmSetSQLJudge form(c.ws());
    form.show();
    c.ui.answer(MsgResult::No);
    child<QPushButton>(form, "Command2")->click();
    QVERIFY(form.isVisible());
    QCOMPARE(c.ui.callsOf("msg")[0].text, QStringLiteral("SQLSERVER环境信息必须正确设置否则无法评分，退出？"));
    QCOMPARE(c.ui.callsOf("msg")[0].buttons, platform::MsgButtons::YesNo);
    QCOMPARE(c.ui.callsOf("msg")[0].icon, platform::MsgIcon::Question);
    QCOMPARE(c.ui.callsOf("msg")[0].title, QStringLiteral("SQLSERVER评分"));
    c.ui.answer(MsgResult::Yes);
    child<QPushButton>(form, "Command2")->click();
    QVERIFY(!form.isVisible());
    // the close box closes without a question
    form.show();
    c.ui.reset();
    form.close();
    QVERIFY(!form.isVisible());
    QVERIFY(c.ui.calls.isEmpty());
    QVERIFY(c.ui.unexpected.isEmpty());
}

// The scoring run's wait box stays above other windows: while the form is up it steps
// aside, also across the form's own message boxes, and it is back once the form closes.
void TestSqlJudge::formNotCoveredByWaitBox() {
    ClientFolder c;
    ws::QtUserInterface ui(QStringLiteral("Quillet"));
    ws::Workstation w(c.ws().programFolder, c.ws().settings, ui);
    platform::WaitBox wait(ui, QStringLiteral("正在评分，请稍候...1"));
    QVERIFY(ui.waitBox() && ui.waitBox()->isVisible());
    ws::frmSetSQLJudge form(w);
    form.show();
    QVERIFY(!ui.waitBox()->isVisible());
    bool shownDuringBox = true;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shownDuringBox = ui.waitBox()->isVisible();
            box->reject();
        }
    });
    driver.start(20);
    w.ui->messageBox(QStringLiteral("x"));  // as the form reports a failed login
    QVERIFY(!shownDuringBox);
    QVERIFY(!ui.waitBox()->isVisible());
    form.reject();
    QVERIFY(ui.waitBox() && ui.waitBox()->isVisible());
}

void TestSqlJudge::formLoginShowsWaitBox_data() {
    QTest::addColumn<bool>("overRun");
    QTest::newRow("form alone") << false;
    QTest::newRow("form over a scoring run") << true;
}

// The real wait box stands on the screen while the server holds the form's login, and is
// out of the way of the result; the scoring run's own box, lent for the login, stands
// aside again with the run's text and is back once the form closes.
void TestSqlJudge::formLoginShowsWaitBox() {
    QFETCH(bool, overRun);
    TdsServer tds(kPassword, "hold");
    QVERIFY2(tds.isRunning(), qPrintable(tds.error()));
    ClientFolder c;
    patientLogin(c);
    ws::QtUserInterface ui(QStringLiteral("Quillet"));
    ws::Workstation w(c.ws().programFolder, c.ws().settings, ui);
    const QString runText = QStringLiteral("正在评分，请稍候...3");
    std::optional<platform::WaitBox> run;
    if (overRun) run.emplace(ui, runText);
    ws::frmSetSQLJudge form(w);
    form.show();
    child<QComboBox>(form, "Combo1")->setEditText(tds.address());
    child<QLineEdit>(form, "Text2")->setText("nope");
    QString seen = "(no box)";  // the box while the server held the login
    bool boxDuringMessage = true;
    QString message;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            boxDuringMessage = ui.waitBox() && ui.waitBox()->isVisible();
            message = box->text();
            box->reject();
        } else if (tds.holding() && seen == "(no box)") {
            if (ui.waitBox() && ui.waitBox()->isVisible()) seen = ui.waitBox()->label()->text();
            tds.release();
        }
    });
    driver.start(20);
    child<QPushButton>(form, "Command1")->click();
    driver.stop();
    QCOMPARE(seen, kConnecting);
    QCOMPARE(message, QStringLiteral("登录 SQL Server 失败，用户名或密码不正确（Login failed for user 'sa'.）"));
    QVERIFY(!boxDuringMessage);
    QVERIFY(form.isVisible());
    if (!overRun) {
        QVERIFY(!ui.waitBox());
        QVERIFY(!QApplication::overrideCursor());
        return;
    }
    QVERIFY(ui.waitBox() && !ui.waitBox()->isVisible());
    form.reject();
    QVERIFY(ui.waitBox() && ui.waitBox()->isVisible());
    QCOMPARE(ui.waitBox()->label()->text(), runText);
    run.reset();
    QVERIFY(!QApplication::overrideCursor());
}

void TestSqlJudge::closeDuringLogin_data() {
    QTest::addColumn<QString>("password");
    QTest::newRow("a login that would save") << kPassword;
    QTest::newRow("a login that would fail") << "nope";
}

// The close box while the server holds the form's login (during a scoring run): the form
// closes at once; when the server then answers, nothing is saved and nothing is said, the
// run's box is back with its text, and the retest of the saved settings decides.
void TestSqlJudge::closeDuringLogin() {
    QFETCH(QString, password);
    TdsServer tds(kPassword, "hold"), refusing(kPassword);
    QVERIFY2(tds.isRunning(), qPrintable(tds.error()));
    QVERIFY2(refusing.isRunning(), qPrintable(refusing.error()));
    ClientFolder c;
    patientLogin(c);
    StandInComponent standIn(c);
    saveSettings(c, refusing.address(), "wrong");
    ws::QtUserInterface ui(QStringLiteral("Quillet"));
    ws::Workstation w(c.ws().programFolder, c.ws().settings, ui);
    const QString runText = QStringLiteral("正在评分，请稍候...3");
    ui.setWaitMessage(runText);
    QStringList messages;
    QPointer<ws::frmSetSQLJudge> form;
    bool closedWhileHeld = false, formGoneAtAnswer = false;
    QString abandonedText;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            messages << box->text();
            box->reject();
        } else if (!form) {
            form = qobject_cast<ws::frmSetSQLJudge*>(QApplication::activeModalWidget());
            if (!form) return;
            child<QComboBox>(*form, "Combo1")->setEditText(tds.address());
            child<QLineEdit>(*form, "Text2")->setText(password);
            QTimer::singleShot(0, child<QPushButton>(*form, "Command1"), &QPushButton::click);
        } else if (!closedWhileHeld && tds.holding()) {
            closedWhileHeld = true;
            form->close();
            formGoneAtAnswer = !form->isVisible();
            // the run now waits for the abandoned login alone, and its box says so
            abandonedText = ui.waitBox() && ui.waitBox()->isVisible() ? ui.waitBox()->label()->text() : QString();
            tds.release();
        }
    });
    driver.start(20);
    bool passed = true;
    {
        ws::ScoringComponent component(w);
        passed = ws::CheckSqlJudge(w, 41, component);
    }
    driver.stop();
    QVERIFY(closedWhileHeld);
    QVERIFY(formGoneAtAnswer);
    QCOMPARE(abandonedText, ws::kAbandonedLoginText);
    QVERIFY(!passed);
    QCOMPARE(messages, QStringList());
    QCOMPARE(iniOf(c, "SERVERNAME"), refusing.address());
    QCOMPARE(iniOf(c, "SERVERPWD"), QStringLiteral("wrong"));
    QVERIFY(standIn.callsOf("sql").isEmpty());
    QCOMPARE(tds.logins().size(), 1);  // the form's login did run to its end
    QCOMPARE(refusing.logins().size(), 2);  // the saved settings, before and after the form
    QVERIFY(ui.waitBox() && ui.waitBox()->isVisible());
    QCOMPARE(ui.waitBox()->label()->text(), runText);
    ui.hideWait();
    QVERIFY(!QApplication::overrideCursor());
}

// While the server holds the test login, the window's thread goes on (timers fire, windows
// repaint): here a timer of that thread is what lets the server answer, both for the saved
// settings and in the form.
void TestSqlJudge::loginKeepsWindowRunning() {
    TdsServer saved(kPassword, "hold"), typed(kPassword, "hold");
    QVERIFY2(saved.isRunning(), qPrintable(saved.error()));
    QVERIFY2(typed.isRunning(), qPrintable(typed.error()));
    ClientFolder c;
    patientLogin(c);
    saveSettings(c, saved.address(), kPassword);
    // three turns of a timer while the server holds the login, then the answer
    TdsServer* server = &saved;
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (ticks < 3 && server->holding() && ++ticks == 3) server->release();
    });
    tick.start(20);
    QVERIFY2(ws::TestSqlServer(c.ws()), qPrintable(c.ws().err.description));
    QCOMPARE(ticks, 3);
    QCOMPARE(saved.logins().size(), 1);

    ws::frmSetSQLJudge form(c.ws());
    form.show();
    child<QComboBox>(form, "Combo1")->setEditText(typed.address());
    child<QLineEdit>(form, "Text2")->setText("nope");
    server = &typed;
    ticks = 0;
    child<QPushButton>(form, "Command1")->click();
    QCOMPARE(ticks, 3);
    QCOMPARE(c.ui.messages(), QStringList{"登录 SQL Server 失败，用户名或密码不正确（Login failed for user 'sa'.）"});
    QVERIFY(form.isVisible());
    QVERIFY(!QApplication::overrideCursor());
}

// A server that never answers fails the login at its time-out, however long that takes
// here: the failure reads in Chinese with the library's words in parentheses, both for the
// saved settings and in the form.
void TestSqlJudge::timeOutReadsInChinese() {
    TdsServer tds(kPassword, "silent");
    QVERIFY2(tds.isRunning(), qPrintable(tds.error()));
    ClientFolder c;
    c.ws().settings.set("scoring", "sql_login_timeout", "1");
    saveSettings(c, tds.address(), kPassword);
    auto chineseWithWords = [](const QString& text) {
        // a Chinese sentence (names such as SQL Server may stand in it), then the words
        static const QRegularExpression form(QStringLiteral("^[^（]*[\\x{4e00}-\\x{9fff}][^（A-Za-z]*（[^（）]+）$"));
        return form.match(text).hasMatch();
    };

    QVERIFY(!ws::TestSqlServer(c.ws()));
    const QString saved = c.ws().err.description;
    QVERIFY2(saved.startsWith(QStringLiteral("连接 SQL Server 超时（")), qPrintable(saved));
    QVERIFY2(chineseWithWords(saved), qPrintable(saved));

    ws::frmSetSQLJudge form(c.ws());
    form.show();
    child<QComboBox>(form, "Combo1")->setEditText(tds.address());
    child<QLineEdit>(form, "Text2")->setText(kPassword);
    child<QPushButton>(form, "Command1")->click();
    QCOMPARE(c.ui.messages().size(), 1);
    QVERIFY2(c.ui.messages()[0].startsWith(QStringLiteral("连接 SQL Server 超时（")), qPrintable(c.ui.messages()[0]));
    QVERIFY2(chineseWithWords(c.ui.messages()[0]), qPrintable(c.ui.messages()[0]));
    QVERIFY(form.isVisible());
    QVERIFY(!QApplication::overrideCursor());
}

// Enter on the focused OK or Cancel presses it, as Space does; Enter in a box presses
// nothing (the form has no default button).
void TestSqlJudge::enterPressesFocusedButton() {
    ClientFolder c;
    ws::frmSetSQLJudge form(c.ws());
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    auto* text = child<QLineEdit>(form, "Text2");
    text->setFocus();
    QTest::keyClick(text, Qt::Key_Return);
    QVERIFY(c.ui.calls.isEmpty());
    auto* cancel = child<QPushButton>(form, "Command2");
    cancel->setFocus();
    c.ui.answer(MsgResult::No);
    QTest::keyClick(cancel, Qt::Key_Return);
    QCOMPARE(c.ui.messages(), QStringList{"SQLSERVER环境信息必须正确设置否则无法评分，退出？"});
    auto* ok = child<QPushButton>(form, "Command1");
    ok->setFocus();
    c.ui.reset();
    QTest::keyClick(ok, Qt::Key_Enter);  // the initial text is no server: the login fails
    QCOMPARE(c.ui.callsOf("msg").size(), 1);
    QVERIFY(form.isVisible());
}

void TestSqlJudge::settingsStayOutOfProblemData() {
    // the problem-data upload copies the program folder to the server: never the sa password
    ExamServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    ClientFolder c;
    c.writeIni({{"item_id", "VONK"}, {"server", server.baseUrl()}, {"proid", "P01"}});
    QVERIFY(installRar(c));
    createDatabase(c.path("project.mdb"), {}, "INSERT INTO computerInfo (wsNo, testroomno) VALUES ('12', '3');");
    saveSettings(c, "127.0.0.1,1433", kPassword);
    QFile::rename(c.path("SQLSERVERJUDGE.INI"), c.path("SqlServerJudge.ini"));
    QCOMPARE(ws::ProblemDataUpload(c.ws(), "x"), ws::ProblemDataEnding::FormClosed);
    QCOMPARE(c.ui.messages(), QStringList{"备份文件上传成功"});
    const QList<RecordedRequest> requests = server.requests();
    QCOMPARE(requests.size(), 1);
    QVERIFY(!requests[0].body.isEmpty());
    QProcess list;
    const QString archive = c.root() + "/BrenmoralT_bak/bak_3_12.dat";
    list.start("bsdtar", {"-tf", archive});
    QVERIFY2(list.waitForFinished(support::peerWaitMs()), support::waitedFor("bsdtar to list " + archive).constData());
    const QString names = QString::fromUtf8(list.readAllStandardOutput());
    QVERIFY2(names.contains("BrenmoralT/client.ini"), qPrintable(names));
    QVERIFY2(!names.contains("SqlServerJudge.ini", Qt::CaseInsensitive), qPrintable(names));
    // the workstation keeps its own
    QCOMPARE(platform::ini::read(c.path("SqlServerJudge.ini"), "SQLSERVER", "SERVERPWD"), kPassword);
}

QTEST_MAIN(TestSqlJudge)
#include "tst_sqljudge.moc"
