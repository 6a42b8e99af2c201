#include "updater/serverset.h"

#include "platform/database.h"
#include "updater/serverrequests.h"
#include "updater/updater.h"
#include "workstation/config.h"
#include "workstation/frmbfhf.h"
#include "workstation/frmpleasewait.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace upd {

namespace {
QString itemId(Updater& u) {
    return ws::GetIniValue(u.clientIni(), QStringLiteral("initInfo"), QStringLiteral("item_id"));
}

// The first row of system is the one read and written; one is added when there is none.
void writeSystemRow(Updater& u, const QString& url, const QString* indate) {
    platform::Database db(ws::ProjectDbConnStr(u.ws));
    const QVariant rowid = db.scalar(QStringLiteral("SELECT rowid FROM system ORDER BY rowid LIMIT 1"));
    if (!rowid.isValid()) {
        if (indate)
            db.exec(QStringLiteral("INSERT INTO system (upserverurl, indatetime) VALUES (?, ?)"), {url, *indate});
        else
            db.exec(QStringLiteral("INSERT INTO system (upserverurl) VALUES (?)"), {url});
    } else if (indate) {
        db.exec(QStringLiteral("UPDATE system SET upserverurl = ?, indatetime = ? WHERE rowid = ?"), {url, *indate, rowid});
    } else {
        db.exec(QStringLiteral("UPDATE system SET upserverUrl = ? WHERE rowid = ?"), {url, rowid});
    }
}
}  // namespace

QString serverSetLoadText(Updater& u) {
    QString text = QStringLiteral("http://");
    u.ws.resume([&] {
        platform::Database db(ws::ProjectDbConnStr(u.ws), true);
        const auto rows = db.rows(QStringLiteral("SELECT upserverurl FROM system ORDER BY rowid LIMIT 1"));
        if (!rows.empty()) text = rows.front().value(0).toString();  // a null address shows as ""
    });
    u.ws.err.clear();
    return text;
}

void serverSetOk(Updater& u, const QString& txtUrl) {
    QString url = txtUrl;
    const QString item = itemId(u);
    if (!item.isEmpty()) url += QLatin1Char('/') + item;
    if (!serverSetCheckSStatus(u, url)) {
        u.ws.ui->messageBox(QStringLiteral("服务器地址连接失败，请重新输入！"));
        return;
    }
    const QString today = u.ws.now().date().toString(QStringLiteral("yyyy/MM/dd"));
    try {
        writeSystemRow(u, txtUrl, &today);
    } catch (const platform::VbError& e) {
        // Never report a saved address that was not saved.
        u.ws.ui->messageBox(QStringLiteral("服务器地址保存失败：") + e.description(), platform::MsgButtons::Ok,
                            platform::MsgIcon::Critical);
        return;
    }
    ws::SetIniValue(u.clientIni(), QStringLiteral("initInfo"), QStringLiteral("server"), txtUrl);
    u.ws.ui->messageBox(QStringLiteral("服务器地址设置成功，请重新登录！"));
    startExamClient(u);
    u.end(QStringLiteral("address saved"));
}

void SyncServerFromIni(Updater& u) {
    const QString server = ws::GetIniValue(u.clientIni(), QStringLiteral("initInfo"), QStringLiteral("server"));
    if (server.isEmpty()) return;
    {
        // Written only when it differs: a client folder this user may only read still starts.
        platform::Database db(ws::ProjectDbConnStr(u.ws), true);
        const auto rows = db.rows(QStringLiteral("SELECT upserverurl FROM system ORDER BY rowid LIMIT 1"));
        if (!rows.empty() && !rows.front().value(0).isNull() && rows.front().value(0).toString() == server) return;
    }
    writeSystemRow(u, server, nullptr);
}

void startExamClient(Updater& u) {
    const QString client = u.path(QStringLiteral("Telquist.dll"));
    const QString why = QFileInfo(client).isFile() ? u.startTrusted(client, {}) : QStringLiteral("文件不存在");
    if (why.isEmpty()) return;
    log(QStringLiteral("exam client not started: ") + why);
    u.ws.ui->messageBox(QStringLiteral("无法启动考试客户端：%1\n%2").arg(client, why), platform::MsgButtons::Ok,
                        platform::MsgIcon::Critical);
}

FrmServerSet::FrmServerSet(Updater& u, QWidget* parent) : QDialog(parent, ws::kFixedBorderFlags), u_(u) {
    setObjectName(QStringLiteral("frmServerSet"));
    setWindowTitle(QStringLiteral("Telquist"));
    setFixedSize(ws::FrmPleaseWait::twipsToPixels(6510), ws::FrmPleaseWait::twipsToPixels(975));
    auto* row = new QHBoxLayout(this);
    Label1 = new QLabel(QStringLiteral("服务器地址："), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    txtUrl = new QLineEdit(this);
    txtUrl->setObjectName(QStringLiteral("txtUrl"));
    Command1 = new QPushButton(QStringLiteral("确定"), this);
    Command1->setObjectName(QStringLiteral("Command1"));
    Command1->setDefault(true);
    row->addWidget(Label1);
    row->addWidget(txtUrl, 1);
    row->addWidget(Command1);
    txtUrl->setText(serverSetLoadText(u_));
    connect(Command1, &QPushButton::clicked, this, [this] {
        Command1->setEnabled(false);  // one test at a time
        guard(u_, [this] { serverSetOk(u_, txtUrl->text()); });
        Command1->setEnabled(true);
        finishIfEnded();
    });
}

void FrmServerSet::finishIfEnded() {
    if (u_.ended) QDialog::done(QDialog::Rejected);
}

void FrmServerSet::unload() {
    if (!u_.ended) guard(u_, [this] { u_.end(QStringLiteral("address dialog closed")); });
    finishIfEnded();
}

void FrmServerSet::reject() { unload(); }

void FrmServerSet::closeEvent(QCloseEvent* e) {
    e->accept();
    unload();
}

}  // namespace upd
