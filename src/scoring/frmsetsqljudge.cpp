#include "scoring/frmsetsqljudge.h"

#include "platform/errortexts.h"
#include "platform/inifile.h"
#include "scoring/sqljudge.h"
#include "workstation/config.h"
#include "workstation/frmbfhf.h"
#include "workstation/frmpleasewait.h"
#include "workstation/qtui.h"
#include "workstation/workstation.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>

#include <cerrno>

namespace ws {

using platform::MsgButtons;
using platform::MsgIcon;
using platform::MsgResult;

namespace {

const QString kTitle = QStringLiteral("SQLSERVER评分");
const QString kSection = QStringLiteral("SQLSERVER");

// The file holds the sa password: owner only.
void makePrivate(const QString& file) {
    if (QFile::exists(file)) QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

}  // namespace

frmSetSQLJudge::frmSetSQLJudge(Workstation& ws, QWidget* parent) : QDialog(parent, kFixedBorderFlags), ws_(ws) {
    setObjectName(QStringLiteral("frmSetSQLJudge"));
    setWindowTitle(QStringLiteral("SQLSERVER评分环境"));
    setModal(true);
    const QFont font = songtiFont(10.5);

    Label1 = named(new QLabel(QStringLiteral("SQL服务器地址："), this), "Label1");
    Combo1 = named(new QComboBox(this), "Combo1");
    Combo1->setEditable(true);
    Combo1->setEditText(QStringLiteral("请填写SQL服务器地址"));
    Label2 = named(new QLabel(QStringLiteral("sa密码："), this), "Label2");
    Text2 = named(new QLineEdit(this), "Text2");
    Text2->setEchoMode(QLineEdit::Password);
    for (QWidget* w : {static_cast<QWidget*>(Label1), static_cast<QWidget*>(Combo1), static_cast<QWidget*>(Label2),
                       static_cast<QWidget*>(Text2)})
        w->setFont(font);
    Command1 = named(new QPushButton(QStringLiteral("确定(&O)"), this), "Command1");
    Command2 = named(new QPushButton(QStringLiteral("取消(&C)"), this), "Command2");
    // No default button: Enter in the boxes presses nothing. On a focused button Enter
    // presses it, as Space does (eventFilter).
    Command1->setAutoDefault(false);
    Command2->setAutoDefault(false);
    Command1->installEventFilter(this);
    Command2->installEventFilter(this);

    auto* grid = new QGridLayout(this);
    grid->addWidget(Label1, 0, 0);
    grid->addWidget(Combo1, 0, 1);
    grid->addWidget(Label2, 1, 0);
    grid->addWidget(Text2, 1, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(Command1);
    buttons->addWidget(Command2);
    grid->addLayout(buttons, 2, 0, 1, 2);
    Combo1->setMinimumWidth(220);

    connect(Command1, &QPushButton::clicked, this, &frmSetSQLJudge::Command1Click);
    connect(Command2, &QPushButton::clicked, this, &frmSetSQLJudge::Command2Click);
    fixWindowSize(this, QSize(380, 150));
}

// The scoring run that opens the form keeps its wait box up, and that box stays above other
// windows: it would cover the form's boxes. It steps aside while the form is shown.
void frmSetSQLJudge::showEvent(QShowEvent* e) {
    if (!waitBoxAside_) waitBoxAside_.emplace(dynamic_cast<QtUserInterface*>(ws_.ui));
    QDialog::showEvent(e);
}

void frmSetSQLJudge::hideEvent(QHideEvent* e) {
    QDialog::hideEvent(e);
    waitBoxAside_.reset();  // the run goes on
}

// The close box is no user input that the login's wait drops: the form closes at once, as
// it always does, and OK's login then ends without saving or saying anything. Until then
// the run waits for that login only: its box says so, not that a connection is being made.
void frmSetSQLJudge::closeEvent(QCloseEvent* e) {
    if (testing_ && !closedDuringTest_) {
        closedDuringTest_ = true;
        ws_.ui->setWaitMessage(kAbandonedLoginText);
    }
    QDialog::closeEvent(e);
}

bool frmSetSQLJudge::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && (watched == Command1 || watched == Command2)) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            static_cast<QPushButton*>(watched)->click();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// The login may wait up to its time-out: the wait box says so meanwhile. The form comes up
// during a scoring run, whose box stands aside while the form is shown: that box is lent
// for the login and then stands aside again, with the run's text, until the form closes.
bool frmSetSQLJudge::testLogin(QString* error) {
    auto* qt = dynamic_cast<QtUserInterface*>(ws_.ui);
    const QPointer<FrmPleaseWait> runBox = qt ? qt->waitBox() : nullptr;
    const QString runText = runBox ? runBox->label()->text() : QString();
    const auto done = qScopeGuard([&] {
        testing_ = false;
        if (runBox && !runText.isEmpty()) {
            if (waitBoxAside_) runBox->hide();  // the aside shows it again when the form closes
            runBox->SetWaitMessage(runText);
        } else {
            ws_.ui->hideWait();
        }
        ws_.ui->setBusy(false);
    });
    testing_ = true;
    closedDuringTest_ = false;
    ws_.ui->setBusy(true);
    ws_.ui->setWaitMessage(QStringLiteral("正在连接 SQL Server，请稍候..."));
    return sqlServerLogin(ws_, Combo1->currentText(), Text2->text(), error);
}

void frmSetSQLJudge::Command1Click() {
    ws_.err.clear();
    QString error;
    const bool loggedIn = testLogin(&error);
    if (closedDuringTest_) return;
    if (!loggedIn) {
        ws_.ui->messageBox(error);
        return;
    }
    const QString ini = SqlJudgeIniPath(ws_);
    makePrivate(ini);  // kept by the replacement
    // the four keys in one replacement: never half of them
    int cause = 0;
    const bool written = platform::ini::write(ini,
                                              {{kSection, QStringLiteral("SERVERNAME"), Combo1->currentText().left(256)},
                                               {kSection, QStringLiteral("SERVERUSER"), QStringLiteral("SA")},
                                               {kSection, QStringLiteral("SERVERPWD"), Text2->text().left(256)},
                                               {kSection, QStringLiteral("CHECKED"), QStringLiteral("1")}},
                                              &cause);
    if (!written || ws_.err.isSet()) {
        QString why = ws_.err.description;
        if (cause == ENOSPC || cause == EDQUOT)
            why = QStringLiteral("：%1 所在的磁盘已满（%2）").arg(ini, platform::systemErrorText(cause));
        else if (cause)
            why = QStringLiteral("：%1（%2）").arg(ini, platform::systemErrorText(cause));
        ws_.ui->messageBox(QStringLiteral("SQLSERVER评分环境信息保存出错") + why, MsgButtons::Ok,
                           MsgIcon::Information, kTitle);
        return;
    }
    ws_.ui->messageBox(QStringLiteral("SQLSERVER评分环境信息已保存"), MsgButtons::Ok, MsgIcon::Information, kTitle);
    accept();
}

void frmSetSQLJudge::Command2Click() {
    if (ws_.ui->messageBox(QStringLiteral("SQLSERVER环境信息必须正确设置否则无法评分，退出？"), MsgButtons::YesNo,
                           MsgIcon::Question, kTitle) == MsgResult::Yes)
        reject();
}

}  // namespace ws
