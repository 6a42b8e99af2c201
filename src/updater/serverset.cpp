#include "updater/serverset.h"

#include "platform/accounts.h"
#include "platform/database.h"
#include "updater/diskspace.h"
#include "updater/replacement.h"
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

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool accessible(const QString& path, int how) {
    return ::faccessat(AT_FDCWD, QFile::encodeName(path).constData(), how, AT_EACCESS) == 0;
}
}  // namespace

QString projectDbRoomNote(const QString& connStr, const QString& why) {
    const QString folder = QFileInfo(platform::connStrFile(connStr)).absolutePath();
    if (why.contains(QLatin1String("database or disk is full"))) return diskFullNote(folder);
    const bool couldNotMake = why.contains(QLatin1String("unable to open database file")) ||
                              why.contains(QLatin1String("disk I/O error"));
    return couldNotMake && diskFullAt(folder) ? diskFullNote(folder) : QString();
}

QString projectDbFailure(Updater& u, bool writing, const QString& description) {
    log(QStringLiteral("项目数据库出错：") + description);
    const QString connStr = ws::ProjectDbConnStr(u.ws);
    const QString file = QFileInfo(platform::connStrFile(connStr)).absoluteFilePath();
    const QString folder = QFileInfo(file).absolutePath();
    const QString text = (writing ? QStringLiteral("无法写入项目数据库【%1】：") : QStringLiteral("无法读取项目数据库【%1】："))
                             .arg(file);
    if (const QString room = projectDbRoomNote(connStr, description); !room.isEmpty()) return text + room;
    struct stat st {};
    if (::stat(QFile::encodeName(file).constData(), &st) != 0 && errno == ENOENT)
        return text + QStringLiteral("文件不存在");
    const QString user = platform::userName(::geteuid());
    if (writing && (!accessible(file, W_OK) || !accessible(folder, W_OK | X_OK)) && errno == EROFS)
        return text + QStringLiteral("它所在的文件系统是只读挂载的，请由管理员以可写方式挂载");
    if (writing && (!accessible(file, W_OK) || !accessible(folder, W_OK | X_OK))) {
        // SQLite writes its journal beside the file: the folder must be writable too.
        const QString owner = ::stat(QFile::encodeName(folder).constData(), &st) == 0 ? platform::userName(st.st_uid)
                                                                                      : QStringLiteral("？");
        return text + QStringLiteral("当前用户 %1 不能写入该文件或客户端文件夹【%2】（所有者 %3）。请以 %3 运行升级程序，"
                                     "或由管理员给 %1 写入该文件夹和 project.mdb 的权限")
                          .arg(user, folder, owner);
    }
    if (!writing && !accessible(file, R_OK))
        return text + QStringLiteral("当前用户 %1 不能读取该文件，请由管理员给 %1 读取它的权限").arg(user);
    return text + QStringLiteral("数据库出错，详情见日志【%1】").arg(logFile());
}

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
        u.ws.ui->messageBox(QStringLiteral("服务器地址保存失败。") + projectDbFailure(u, true, e.description()),
                            platform::MsgButtons::Ok, platform::MsgIcon::Critical);
        return;
    }
    ws::SetIniValue(u.clientIni(), QStringLiteral("initInfo"), QStringLiteral("server"), txtUrl);
    u.ws.ui->messageBox(QStringLiteral("服务器地址设置成功，请重新登录！"));
    startExamClient(u);
    u.end(QStringLiteral("address saved"));
}

QString SyncServerFromIni(Updater& u, QString* used) {
    const QString server = ws::GetIniValue(u.clientIni(), QStringLiteral("initInfo"), QStringLiteral("server"));
    if (server.isEmpty()) return {};
    {
        // Written only when it differs: a client folder this user may only read still starts.
        platform::Database db(ws::ProjectDbConnStr(u.ws), true);
        const auto rows = db.rows(QStringLiteral("SELECT upserverurl FROM system ORDER BY rowid LIMIT 1"));
        if (!rows.empty() && !rows.front().value(0).isNull() && rows.front().value(0).toString() == server) return {};
    }
    try {
        writeSystemRow(u, server, nullptr);
    } catch (const platform::VbError& e) {
        if (used) *used = server;
        return projectDbFailure(u, true, e.description());
    }
    return {};
}

void startExamClient(Updater& u) {
    const QString client = u.path(QStringLiteral("Telquist.dll"));
    const QString why = QFileInfo(client).isFile() ? u.startTrusted(client, {}) : QStringLiteral("文件不存在");
    if (why.isEmpty()) return;
    log(QStringLiteral("考试客户端未启动：") + why);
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
