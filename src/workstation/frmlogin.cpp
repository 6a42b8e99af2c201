#include "workstation/frmlogin.h"

#include "platform/errors.h"
#include "platform/settings.h"
#include "workstation/clienttrust.h"
#include "workstation/config.h"
#include "workstation/frmbfhf.h"
#include "workstation/logtable.h"
#include "workstation/workstation.h"

#include <QBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

namespace ws {

namespace {

// Whether a key press types a character (as opposed to editing keys and shortcuts).
bool typesCharacter(const QKeyEvent* e) {
    if (e->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
    const QString t = e->text();
    return !t.isEmpty() && t.at(0).isPrint();
}

// Whether the setting holds a password hash at all (as tools/hash-password.py writes it).
bool hasPasswordHash(const QString& value) {
    const QStringList parts = value.trimmed().split(u'$');
    return parts.size() == 4 && parts[0] == QLatin1String("pbkdf2-sha256") && !parts[3].isEmpty();
}

}  // namespace

frmLogin::frmLogin(Workstation& ws, QWidget* parent)
    : QWidget(parent, Qt::Window | kFixedBorderFlags),
      ws_(ws) {
    setObjectName(QStringLiteral("frmLogin"));
    setWindowTitle(QStringLiteral("程序登录"));

    Label1 = new QLabel(QStringLiteral("请输入登录密码："), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setFont(songtiFont(10.5));

    Text1 = new QLineEdit(this);
    Text1->setObjectName(QStringLiteral("Text1"));
    Text1->setEchoMode(QLineEdit::Password);
    Text1->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));  // "*"
    Text1->installEventFilter(this);

    Cmdok = new QPushButton(QStringLiteral("确定"), this);
    Cmdok->setObjectName(QStringLiteral("Cmdok"));
    Cmdcancel = new QPushButton(QStringLiteral("取消"), this);
    Cmdcancel->setObjectName(QStringLiteral("Cmdcancel"));
    // Not a dialog, so no button is the window's default: Enter in the password box
    // presses nothing, while a button that has the focus takes Enter like the space bar.
    Cmdok->setAutoDefault(true);
    Cmdcancel->setAutoDefault(true);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(Cmdok);
    buttons->addWidget(Cmdcancel);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 14);
    layout->addWidget(Label1);
    layout->addWidget(Text1);
    layout->addStretch();
    layout->addLayout(buttons);

    setTabOrder(Text1, Cmdok);
    setTabOrder(Cmdok, Cmdcancel);
    Text1->setFocus();

    connect(Cmdok, &QPushButton::clicked, this, &frmLogin::cmdokClick);
    connect(Cmdcancel, &QPushButton::clicked, this, &frmLogin::cmdcancelClick);

    fixWindowSize(this, QSize(278, 144));
}

void frmLogin::load() {
    runGuarded("frmLogin.Load", [this] {
        // Only the TEST2 layout keeps a log table; the TEST1 database is not touched here,
        // nor any database in a client folder that fails the trust rule (the start said why).
        if (!IsTest1Layout(ws_) && clientFolderProblem(ws_).isEmpty()) AddLogTableOrFields(Test2DbConnStr(ws_));
    });
}

bool frmLogin::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Text1 && event->type() == QEvent::KeyPress && typesCharacter(static_cast<QKeyEvent*>(event))) {
        // Past seven characters the focus goes to OK; the character still goes into the box.
        if (Text1->text().size() > 6) Cmdok->setFocus(Qt::OtherFocusReason);
    }
    return QWidget::eventFilter(watched, event);
}

bool frmLogin::reportUnreadSettings() {
    if (ws_.settings.problem().isEmpty()) return false;
    ws_.ui->messageBox(ws_.settings.problem() + QStringLiteral("\n改正之前无法登录，改正后请重新启动程序。"),
                       platform::MsgButtons::Ok, platform::MsgIcon::Critical);
    return true;
}

void frmLogin::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (reported_ || ws_.settings.problem().isEmpty()) return;
    reported_ = true;
    // once the window stands on the screen, over it: before anything is typed
    QTimer::singleShot(0, this, [this] { runGuarded("frmLogin.Show", [this] { reportUnreadSettings(); }); });
}

void frmLogin::cmdokClick() {
    runGuarded("frmLogin.Cmdok_Click", [this] {
        // A settings file that someone else could have written may carry their password.
        if (reportUnreadSettings()) return;
        // No password ships with the program: until one is configured nobody gets in.
        if (!hasPasswordHash(ws_.settings.value(QStringLiteral("login"), QStringLiteral("password_hash")))) {
            ws_.ui->messageBox(QStringLiteral("未设置登录密码，无法登录。\n请用 tools/hash-password.py 生成密码的散列值，"
                                              "在设置文件 %1 的 [login] 节写入 password_hash=散列值，"
                                              "然后重新启动程序。")
                                   .arg(platform::Settings::defaultFile()),
                               platform::MsgButtons::Ok, platform::MsgIcon::Critical);
            return;
        }
        if (!ws_.settings.verifyPassword(QStringLiteral("login"), QStringLiteral("password_hash"), Text1->text())) {
            ws_.ui->messageBox(QStringLiteral("密码错误！"));
            return;
        }
        ws_.ui->messageBox(QStringLiteral("请关闭所有答题文档后再进行相关的操作！"));
        hide();
        auto* main = new Frmbfhf(ws_);
        main->setAttribute(Qt::WA_DeleteOnClose);
        main->load();
        main->show();
        emit mainWindowOpened(main);
        close();
    });
}

void frmLogin::cmdcancelClick() { close(); }

}  // namespace ws
