/*
 * Drives the login window over a ClientFolder fixture: its layout and tab order, password checks,
 * focus on the eighth character, cancel, an absent or unusable password hash, a settings file
 * others can write, and which databases loading may touch. The Login helper writes a password hash
 * into the folder's settings, builds frmLogin, and keeps any main window it opens in a unique_ptr,
 * so the tests read from that pointer whether one opened. Widgets are found by object name. Every
 * message box the window raises is recorded in c.ui.calls, which the tests compare in order.
 */
#include "platform/database.h"
#include "support/clientfolder.h"
#include "workstation/frmbfhf.h"
#include "workstation/frmlogin.h"

#include <QApplication>
#include <QClipboard>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

using namespace ws;

namespace {

// Eight characters long, which the focus test depends on.
const QString kPassword = QStringLiteral("Qt2026ks");
// Both texts are compared verbatim: the first follows each rejected password, the second the right
// one.
const QString kWrong = QStringLiteral("密码错误！");
const QString kWelcome = QStringLiteral("请关闭所有答题文档后再进行相关的操作！");

// Every file under a folder with a digest of its bytes.
QMap<QString, QByteArray> snapshot(const QString& root) {
    QMap<QString, QByteArray> out;
    // Directories and hidden entries count too, so a new empty folder also changes the snapshot.
    QDirIterator it(root, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        QFile f(p);
        // Directories, and files that cannot be opened, record this marker instead of a digest.
        QByteArray digest = "dir";
        if (QFileInfo(p).isFile() && f.open(QIODevice::ReadOnly))
            digest = QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha1);
        out.insert(p, digest);
    }
    return out;
}

// The login window over a client folder, with a cheap hash of the demo password.
struct Login {
    // hash: the login setting; by default a cheap hash of the demo password
    explicit Login(ClientFolder& c, const QString* hash = nullptr) : client(c) {
        // The hash is stored before frmLogin is built. A passed hash is used as given, even a
        // blank one or one that is not a hash at all.
        c.ws().settings.set("login", "password_hash",
                            hash ? *hash : platform::Settings::hashPassword(kPassword, 1000));
        window = std::make_unique<frmLogin>(c.ws());
        // Takes ownership of the opened main window. main is declared after window, so it is
        // destroyed before the login window.
        QObject::connect(window.get(), &frmLogin::mainWindowOpened, [this](Frmbfhf* w) { main.reset(w); });
    }
    // Looked up by object name, so the names Text1, Cmdok and Cmdcancel are part of what these
    // tests rely on.
    QLineEdit* text1() const { return window->findChild<QLineEdit*>("Text1"); }
    QPushButton* ok() const { return window->findChild<QPushButton*>("Cmdok"); }
    QPushButton* cancel() const { return window->findChild<QPushButton*>("Cmdcancel"); }
    // Loads before showing, then waits until the window is active so key clicks reach the focused
    // box.
    void showActive() {
        window->load();
        window->show();
        QApplication::setActiveWindow(window.get());
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
    }

    ClientFolder& client;
    std::unique_ptr<frmLogin> window;
    std::unique_ptr<Frmbfhf> main;
};

}  // namespace

class TestLogin : public QObject {
    Q_OBJECT
private slots:
    void design();
    void password_data();
    void password();
    void focusMovesAsTheEighthCharacterIsTyped();
    void pasteMovesNoFocus();
    void enterAndEscapeInTheBoxPressNothing();
    void cancelClosesWithoutMainWindow();
    void noPasswordConfigured_data();
    void noPasswordConfigured();
    void untrustedSettingsFileLetsNobodyIn();
    void loadTouchesOnlyTheTest2Database_data();
    void loadTouchesOnlyTheTest2Database();
};

void TestLogin::design() {
    ClientFolder c;
    Login l(c);
    frmLogin& w = *l.window;
    QCOMPARE(w.objectName(), QString("frmLogin"));
    QCOMPARE(w.windowTitle(), QString("程序登录"));
    QCOMPARE(w.findChild<QLabel*>("Label1")->text(), QString("请输入登录密码："));
    QCOMPARE(l.ok()->text(), QString("确定"));
    QCOMPARE(l.cancel()->text(), QString("取消"));
    QCOMPARE(l.text1()->echoMode(), QLineEdit::Password);
    QVERIFY(!(w.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    // Equal minimum and maximum sizes keep the window at one fixed size.
    QCOMPARE(w.minimumSize(), w.maximumSize());

    l.showActive();
    // Focus starts in the box, and Tab moves to OK, then to Cancel.
    QCOMPARE(QApplication::focusWidget(), l.text1());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), l.ok());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), l.cancel());
}

void TestLogin::password_data() {
    // Each attempt is typed in and OK clicked, and the messages must appear in exactly this order.
    QTest::addColumn<QStringList>("attempts");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<bool>("opened");
    QTest::newRow("right") << QStringList{kPassword} << QStringList{kWelcome} << true;
    QTest::newRow("empty") << QStringList{""} << QStringList{kWrong} << false;
    QTest::newRow("wrong") << QStringList{"Qt2026kx"} << QStringList{kWrong} << false;
    // The match is exact: a blank on either side or a change of case is rejected.
    QTest::newRow("trailing blank") << QStringList{kPassword + " "} << QStringList{kWrong} << false;
    QTest::newRow("leading blank") << QStringList{" " + kPassword} << QStringList{kWrong} << false;
    QTest::newRow("other case") << QStringList{"qt2026KS"} << QStringList{kWrong} << false;
    // Each wrong attempt leaves the window open for another try, giving three messages in all.
    QTest::newRow("wrong twice, then right")
        << QStringList{"x", "Qt2026k", kPassword} << QStringList{kWrong, kWrong, kWelcome} << true;
}

void TestLogin::password() {
    QFETCH(QStringList, attempts);
    QFETCH(QStringList, messages);
    QFETCH(bool, opened);
    ClientFolder c;
    Login l(c);
    l.showActive();
    for (const QString& typed : attempts) {
        // Each attempt replaces the box's whole text before OK is clicked.
        l.text1()->setText(typed);
        QTest::mouseClick(l.ok(), Qt::LeftButton);
    }
    QCOMPARE(c.ui.messages(), messages);
    // Every message box, right or wrong, has no icon and only an OK button.
    for (const UiCall& call : c.ui.calls) {
        QCOMPARE(call.icon, platform::MsgIcon::None);
        QCOMPARE(call.buttons, platform::MsgButtons::Ok);
        QCOMPARE(call.title, QString());  // the program's title
    }
    // On success the login window hides and the main window shows. On failure the login stays and
    // no main window exists.
    QCOMPARE(l.window->isVisible(), !opened);
    QCOMPARE(bool(l.main), opened);
    if (opened) {
        QVERIFY(l.main->isVisible());
        QCOMPARE(l.main->objectName(), QString("Frmbfhf"));
    } else {
        QCOMPARE(l.text1()->text(), attempts.last());  // the box keeps what was typed
    }
}

void TestLogin::focusMovesAsTheEighthCharacterIsTyped() {
    ClientFolder c;
    Login l(c);
    l.showActive();
    // Seven characters leave focus in the box.
    QTest::keyClicks(l.text1(), kPassword.left(7));
    QCOMPARE(QApplication::focusWidget(), l.text1());
    QCOMPARE(l.text1()->text(), kPassword.left(7));
    // The eighth character moves focus to OK, with no message raised yet.
    QTest::keyClicks(l.text1(), kPassword.mid(7));
    QCOMPARE(QApplication::focusWidget(), l.ok());
    QCOMPARE(l.text1()->text(), kPassword);  // the eighth character still went into the box
    QVERIFY(c.ui.calls.isEmpty());
    // Enter on the focused OK button logs in
    QTest::keyClick(l.ok(), Qt::Key_Return);
    QCOMPARE(c.ui.messages(), QStringList{kWelcome});
    QVERIFY(l.main);
}

void TestLogin::pasteMovesNoFocus() {
    ClientFolder c;
    Login l(c);
    l.showActive();
    // Pasting all eight characters at once leaves focus in the box, unlike typing them.
    QGuiApplication::clipboard()->setText(kPassword);
    QTest::keyClick(l.text1(), Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(l.text1()->text(), kPassword);
    QCOMPARE(QApplication::focusWidget(), l.text1());
    // a second paste into a box that already holds eight characters moves nothing either
    QTest::keyClick(l.text1(), Qt::Key_V, Qt::ControlModifier);
    // Two pastes give sixteen characters, and focus still stays in the box.
    QCOMPARE(l.text1()->text(), kPassword + kPassword);
    QCOMPARE(QApplication::focusWidget(), l.text1());
}

void TestLogin::enterAndEscapeInTheBoxPressNothing() {
    ClientFolder c;
    Login l(c);
    l.showActive();
    l.text1()->setText(kPassword);
    // None of these keys accepts or cancels from the box: there is no message, no main window, and
    // the login is still shown.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape})
        QTest::keyClick(l.text1(), key);
    QVERIFY(c.ui.calls.isEmpty());
    QVERIFY(l.window->isVisible());
    QVERIFY(!l.main);
}

void TestLogin::cancelClosesWithoutMainWindow() {
    ClientFolder c;
    Login l(c);
    l.showActive();
    l.text1()->setText(kPassword);
    // Cancel hides the window even with the right password typed, and raises no message.
    QTest::mouseClick(l.cancel(), Qt::LeftButton);
    QVERIFY(!l.window->isVisible());
    QVERIFY(!l.main);
    QVERIFY(c.ui.calls.isEmpty());
}

// No password ships: the shipped defaults carry none, and without a usable one the login
// says how to set it and opens nothing, whatever is typed.
void TestLogin::noPasswordConfigured_data() {
    QTest::addColumn<QString>("hash");
    // A marker that the test replaces with the value the shipped defaults give.
    QTest::newRow("shipped defaults") << QString("(defaults)");
    QTest::newRow("blank") << QString("  ");
    // The password itself, rather than its hash, counts as unusable.
    QTest::newRow("not a hash") << QString("Qt2026ks");
}

void TestLogin::noPasswordConfigured() {
    QFETCH(QString, hash);
    // Precondition: the default settings hold no password hash.
    QVERIFY(platform::Settings().value("login", "password_hash").isEmpty());
    ClientFolder c;
    // Picks the hash to use, taking the shipped default for the marker row.
    const QString value = hash == "(defaults)" ? platform::Settings().value("login", "password_hash") : hash;
    Login l(c, &value);
    l.showActive();
    // Empty, right, and the same text again: each press gets the same message and nothing opens.
    for (const QString& typed : {QString(), kPassword, QString("Qt2026ks")}) {
        l.text1()->setText(typed);
        QTest::mouseClick(l.ok(), Qt::LeftButton);
    }
    // Exactly one message per press. Each names the setting, points at the hashing script, and has
    // the critical icon.
    QCOMPARE(c.ui.calls.size(), 3);
    for (const UiCall& call : c.ui.calls) {
        QVERIFY2(call.text.startsWith("未设置登录密码"), qPrintable(call.text));
        QVERIFY(call.text.contains("tools/hash-password.py"));
        QVERIFY(call.text.contains("password_hash"));
        QCOMPARE(call.icon, platform::MsgIcon::Critical);
    }
    QVERIFY(l.window->isVisible());
    QVERIFY(!l.main);
}

// A settings file that others can write may hold their password: it is not used, and the
// login window says which file and why as soon as it shows, and again to the right password.
void TestLogin::untrustedSettingsFileLetsNobodyIn() {
    ClientFolder c;
    QTemporaryDir dir;
    const QString file = dir.path() + "/settings.ini";
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The file holds a real hash of the right password, so only its permissions can keep the
        // user out.
        f.write(("[login]\npassword_hash=" + platform::Settings::hashPassword(kPassword, 1000) + "\n").toUtf8());
    }
    // Makes the file writable by every user.
    QVERIFY(::chmod(QFile::encodeName(file).constData(), 0666) == 0);
    c.ws().settings = platform::Settings::load(file);
    // A plain frmLogin rather than the Login helper, since Login would replace the loaded
    // settings' hash with its own.
    frmLogin window(c.ws());
    bool opened = false;
    // Records whether a main window opened, and schedules its deletion so it does not outlive the
    // test.
    QObject::connect(&window, &frmLogin::mainWindowOpened, [&](Frmbfhf* w) {
        opened = true;
        w->deleteLater();
    });
    window.load();
    // Loading alone raises nothing. The message comes once the window shows, so QTRY_COMPARE waits
    // for it.
    QVERIFY(c.ui.calls.isEmpty());
    window.show();
    QTRY_COMPARE(c.ui.calls.size(), 1);  // nothing typed, nothing pressed
    window.findChild<QLineEdit*>("Text1")->setText(kPassword);
    QTest::mouseClick(window.findChild<QPushButton*>("Cmdok"), Qt::LeftButton);
    // The right password brings the same message again instead of opening anything.
    QCOMPARE(c.ui.calls.size(), 2);
    for (const UiCall& call : c.ui.calls) {
        QVERIFY2(call.text.contains(file) && call.text.contains("其他用户可以写入它（权限 0666）") && call.text.contains("无法登录"),
                 qPrintable(call.text));
        QCOMPARE(call.icon, platform::MsgIcon::Critical);
    }
    // shown again later, the window does not say it once more
    window.hide();
    window.show();
    QCoreApplication::processEvents();
    QCOMPARE(c.ui.calls.size(), 2);
    QVERIFY(!opened);
    QVERIFY(window.isVisible());
}

void TestLogin::loadTouchesOnlyTheTest2Database_data() {
    // Whether a wemb folder exists, which the row names call TEST1.
    QTest::addColumn<bool>("wemb");
    QTest::addColumn<QString>("database");  // what lies at the TEST2 path: none, schema, partial log, garbage
    QTest::addColumn<bool>("withIni");
    QTest::addColumn<bool>("logCompleted");
    // In TEST1 nothing is touched, not even a TEST2 database lying beside it.
    QTest::newRow("TEST1, no database at all") << true << "none" << true << false;
    QTest::newRow("TEST1, a TEST2 database beside") << true << "schema" << true << false;
    // In TEST2 the log table is created or given its absent columns, while an absent or garbage
    // file is left alone.
    QTest::newRow("TEST2, table created") << false << "schema" << true << true;
    QTest::newRow("TEST2, partial log table completed") << false << "partial" << true << true;
    // Without client.ini the default item is used, and the same TEST2 path is still completed.
    QTest::newRow("TEST2, no client.ini: default item") << false << "schema" << false << true;
    QTest::newRow("TEST2, database missing") << false << "none" << true << false;
    QTest::newRow("TEST2, not a database") << false << "garbage" << true << false;
}

void TestLogin::loadTouchesOnlyTheTest2Database() {
    QFETCH(bool, wemb);
    QFETCH(QString, database);
    QFETCH(bool, withIni);
    QFETCH(bool, logCompleted);
    // A bare folder whose client.ini names item VONK, unless withIni is off.
    ClientFolder c(ClientFolder::Bare, withIni ? QMap<QString, QString>{{"item_id", "VONK"}} : QMap<QString, QString>{});
    if (wemb) QDir().mkpath(c.path("wemb"));
    if (database == "schema") createDatabase(c.test2Db(), "question.sql");
    if (database == "partial")
        createDatabase(c.test2Db(), "question.sql",
                       "CREATE TABLE log (id integer primary key autoincrement, stu_no varchar(20), log_time varchar(20), "
                       "log_cmt text, log_err varchar(200));"
                       "INSERT INTO log (stu_no, log_time) VALUES ('S0', '2024/01/01 08:00:00');");
    // Plain text at the TEST2 database path.
    if (database == "garbage") c.writeFile("VONK/test2/question.mdb", "no database here");
    // Taken before the login window loads, to compare against afterwards.
    const auto before = snapshot(c.root());

    Login l(c);
    l.showActive();
    QVERIFY(l.window->isVisible());
    if (logCompleted) {
        platform::Database db(c.test2Db());
        // The nine columns in this order, whatever the table held before.
        QCOMPARE(db.columns("log"), (QStringList{"id", "stu_no", "log_time", "log_cmt", "log_err", "qst_no", "rst_asw",
                                                 "exm_no", "test_id"}));
        // The existing row survives the added columns.
        if (database == "partial") QCOMPARE(db.scalar("select stu_no from log").toString(), QString("S0"));
    } else {
        // Otherwise every file and folder is unchanged, with nothing added.
        QCOMPARE(snapshot(c.root()), before);
    }
    // No case raises a message, not even an absent or broken database.
    QVERIFY(c.ui.calls.isEmpty());
}

QTEST_MAIN(TestLogin)
#include "tst_login.moc"
