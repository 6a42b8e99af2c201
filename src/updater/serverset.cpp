/*
 * Lets the user set the update server address and keeps it in step between client.ini's server key
 * and the first row of project.mdb's system table. The dialog fills its box through
 * serverSetLoadText, and its button runs serverSetOk, which refuses an untrusted client folder,
 * tests the address, then writes the row in a transaction that commits only after client.ini holds
 * the new address. SyncServerFromIni copies client.ini's key into the row at start, and
 * projectDbFailure turns database errors into text naming the file, the cause and the change to
 * make. After a save the exam client starts and the updater ends, which closes the dialog through
 * finishIfEnded.
 */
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
// client.ini's initInfo/item_id; when not empty it is appended to the address that is tested, but
// never to the one stored.
QString itemId(Updater& u) {
    return ws::GetIniValue(u.clientIni(), QStringLiteral("initInfo"), QStringLiteral("item_id"));
}

// The first row of system is the one read and written; one is added when there is none.
void writeSystemRow(platform::Database& db, const QString& url, const QString* indate) {
    const QVariant rowid = db.scalar(QStringLiteral("SELECT rowid FROM system ORDER BY rowid LIMIT 1"));
    // An invalid value from the scalar query is taken as there being no row, so a row is inserted
    // instead of updated.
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

// Why project.mdb may not be written ("" when it may): the client folder must pass the
// rule and the file must be the user's own, no link, that no one else can write.
QString projectDbWriteProblem(Updater& u) {
    // The folder is judged first, so a file inside a folder that others can change is never judged
    // or written.
    if (const QString why = u.folderProblem(); !why.isEmpty()) return why;
    return u.writeTargetProblem(QFileInfo(platform::connStrFile(ws::ProjectDbConnStr(u.ws))).absoluteFilePath());
}

// AT_EACCESS checks with the effective user, the same one geteuid names in the messages; on
// failure errno is left set for the caller.
bool accessible(const QString& path, int how) {
    return ::faccessat(AT_FDCWD, QFile::encodeName(path).constData(), how, AT_EACCESS) == 0;
}
}  // namespace

QString projectDbRoomNote(const QString& connStr, const QString& why) {
    const QString folder = QFileInfo(platform::connStrFile(connStr)).absolutePath();
    // For example "database or disk is full" gets the full-disk note at once, while "unable to
    // open database file" gets it only when diskFullAt confirms the folder has no room.
    if (why.contains(QLatin1String("database or disk is full"))) return diskFullNote(folder);
    const bool couldNotMake = why.contains(QLatin1String("unable to open database file")) ||
                              why.contains(QLatin1String("disk I/O error"));
    return couldNotMake && diskFullAt(folder) ? diskFullNote(folder) : QString();
}

// Causes are tried in order: no room, missing file, read-only mount, no write access to the file
// or folder, no read access, and last a pointer to the log.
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
    // errno here is from whichever faccessat call failed last, since the other may have been
    // skipped by the short circuit.
    if (writing && (!accessible(file, W_OK) || !accessible(folder, W_OK | X_OK)) && errno == EROFS)
        return text + QStringLiteral("它所在的文件系统是只读挂载的，请由管理员以可写方式挂载");
    if (writing && (!accessible(file, W_OK) || !accessible(folder, W_OK | X_OK))) {
        // SQLite writes its journal beside the file: the folder must be writable too.
        const QString owner = ::stat(QFile::encodeName(folder).constData(), &st) == 0 ? platform::userName(st.st_uid)
                                                                                      : QStringLiteral("？");
        return text + QStringLiteral("当前用户 %1 不能写入该文件或客户端文件夹【%2】（所有者 %3），项目数据库未改动。"
                                     "请由管理员决定该客户端文件夹供哪个账户使用，并让该账户拥有该文件夹和 project.mdb")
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
    using platform::MsgButtons;
    using platform::MsgIcon;
    const QString failed = QStringLiteral("服务器地址保存失败。");
    const QString kept = QStringLiteral("\n服务器地址未保存，client.ini 和项目数据库中仍是原来的地址。");
    // In a client folder that others can change nothing is written, nor through it.
    if (const QString why = u.folderProblem(); !why.isEmpty()) {
        log(QStringLiteral("服务器地址未保存：") + why);
        u.ws.ui->messageBox(failed + refusedFolderText(u, why) + kept, MsgButtons::Ok, MsgIcon::Critical);
        return;
    }
    QString url = txtUrl;
    const QString item = itemId(u);
    if (!item.isEmpty()) url += QLatin1Char('/') + item;
    if (!serverSetCheckSStatus(u, url)) {
        u.ws.ui->messageBox(QStringLiteral("服务器地址连接失败，请重新输入！"));
        return;
    }
    if (const QString why = projectDbWriteProblem(u); !why.isEmpty()) {
        log(QStringLiteral("服务器地址未保存：") + why);
        u.ws.ui->messageBox(failed + why + kept, MsgButtons::Ok, MsgIcon::Critical);
        return;
    }
    const QString today = u.ws.now().date().toString(QStringLiteral("yyyy/MM/dd"));
    // The old address, written back into client.ini if the commit fails after client.ini was
    // changed.
    const QString before = ws::GetIniValue(u.clientIni(), QStringLiteral("initInfo"), QStringLiteral("server"));
    // The row and client.ini's key change together: the row's transaction commits only
    // once client.ini holds the new address, and a commit that fails puts the old one back.
    QString failure;
    bool iniWritten = false;
    try {
        platform::Database db(ws::ProjectDbConnStr(u.ws));
        db.begin();
        try {
            // Any exception from the row write rolls back first and is rethrown; a VbError reaches
            // the outer handler and any other type leaves this function.
            writeSystemRow(db, txtUrl, &today);
        } catch (...) {
            db.rollback();
            throw;
        }
        // client.ini is written before the commit, and a failure there rolls the row back, so
        // neither place keeps the new address alone.
        failure = writeClientIni(u, {{QStringLiteral("initInfo"), QStringLiteral("server"), txtUrl}});
        if (!failure.isEmpty()) {
            db.rollback();
        } else {
            iniWritten = true;
            db.commit();
        }
    } catch (const platform::VbError& e) {
        failure = projectDbFailure(u, true, e.description());
        // When client.ini still holds the old address, the rollback left both places unchanged and
        // only the failure is reported below.
        if (iniWritten) {
            if (const QString back = writeClientIni(u, {{QStringLiteral("initInfo"), QStringLiteral("server"), before}});
                !back.isEmpty()) {
                log(QStringLiteral("client.ini 中的服务器地址未能改回 %1：%2").arg(before, back));
                // Restoring client.ini failed, so the two places now disagree; the user is told
                // which holds what and nothing else is done.
                u.ws.ui->messageBox(QStringLiteral("服务器地址未能完整保存：client.ini 中已是新地址，项目数据库中仍是原来的地址，"
                                                   "下次启动时将以 client.ini 中的新地址为准。") +
                                        failure,
                                    MsgButtons::Ok, MsgIcon::Critical);
                return;
            }
        }
    }
    if (!failure.isEmpty()) {
        // Never report a saved address that was not saved.
        log(QStringLiteral("服务器地址未保存：") + failure);
        u.ws.ui->messageBox(failed + failure + kept + QStringLiteral("请改正后再次点击确定。"), MsgButtons::Ok,
                            MsgIcon::Critical);
        return;
    }
    u.ws.ui->messageBox(QStringLiteral("服务器地址设置成功，请重新登录！"));
    // The updater ends only after a save; every other path above returns with the dialog still
    // open.
    startExamClient(u);
    u.end(QStringLiteral("address saved"));
}

QString SyncServerFromIni(Updater& u, QString* used) {
    const QString server = ws::GetIniValue(u.clientIni(), QStringLiteral("initInfo"), QStringLiteral("server"));
    // An empty or missing key leaves the row untouched and reports nothing.
    if (server.isEmpty()) return {};
    {
        // Written only when it differs: a client folder this user may only read still starts.
        platform::Database db(ws::ProjectDbConnStr(u.ws), true);
        const auto rows = db.rows(QStringLiteral("SELECT upserverurl FROM system ORDER BY rowid LIMIT 1"));
        // A null address counts as different, so it gets overwritten with the key's value.
        if (!rows.empty() && !rows.front().value(0).isNull() && rows.front().value(0).toString() == server) return {};
    }
    // What an untrusted client folder says is used for this run and written nowhere: a
    // project.mdb there may be a link into another client folder's database.
    if (const QString why = projectDbWriteProblem(u); !why.isEmpty()) {
        // `used` is set only on the paths where the address could not be stored, so the caller
        // still uses it for this run.
        if (used) *used = server;
        return QStringLiteral("项目数据库未写入：") + why;
    }
    try {
        // A single statement, so no explicit transaction is opened here.
        platform::Database db(ws::ProjectDbConnStr(u.ws));
        writeSystemRow(db, server, nullptr);
    } catch (const platform::VbError& e) {
        if (used) *used = server;
        return projectDbFailure(u, true, e.description());
    }
    return {};
}

void startExamClient(Updater& u) {
    const QString client = u.path(QStringLiteral("Telquist.dll"));
    const bool present = QFileInfo(client).isFile();
    // startTrusted returns "" on success; the early return below then shows nothing.
    const QString why = present ? u.startTrusted(client, {}) : QStringLiteral("文件不存在");
    if (why.isEmpty()) return;
    log(QStringLiteral("考试客户端未启动：") + why);
    QString text = QStringLiteral("无法启动考试客户端【%1】").arg(client);
    // The folder fixes matter only when the file exists; a missing file gets its own advice.
    const QStringList fixes = present ? clientFolderFixes(u) : QStringList();
    if (!present) {
        text += QStringLiteral("：文件不存在。请从安装包或由管理员放回该文件，再启动升级程序。");
    } else if (fixes.isEmpty()) {
        text += QStringLiteral("：%1。客户端文件夹中未改动任何文件；详情见日志【%2】。").arg(why, logFile());
    } else {
        // Every change at once, so that one round of them lets the next start go through.
        text += QStringLiteral("，客户端文件夹中未改动任何文件。须做完以下全部改动，再启动升级程序：");
        // Numbered one per line, e.g. "\n1. first fix\n2. second fix".
        for (int i = 0; i < fixes.size(); ++i) text += u'\n' + QString::number(i + 1) + QStringLiteral(". ") + fixes[i];
    }
    u.ws.ui->messageBox(text, platform::MsgButtons::Ok, platform::MsgIcon::Critical);
}

FrmServerSet::FrmServerSet(Updater& u, QWidget* parent) : QDialog(parent, ws::kFixedBorderFlags), u_(u) {
    setObjectName(QStringLiteral("frmServerSet"));
    setWindowTitle(QStringLiteral("Telquist"));
    // Fixed size given in twips, 6510 by 975, converted to pixels.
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
    // The button stays disabled while guard runs serverSetOk, then finishIfEnded closes the dialog
    // if the save ended the updater.
    connect(Command1, &QPushButton::clicked, this, [this] {
        Command1->setEnabled(false);  // one test at a time
        guard(u_, [this] { serverSetOk(u_, txtUrl->text()); });
        Command1->setEnabled(true);
        finishIfEnded();
    });
}

void FrmServerSet::finishIfEnded() {
    // Closes only once the updater has ended; until then the dialog stays open.
    if (u_.ended) QDialog::done(QDialog::Rejected);
}

void FrmServerSet::unload() {
    // Ends the updater once; if it already ended, only the dialog is closed.
    if (!u_.ended) guard(u_, [this] { u_.end(QStringLiteral("address dialog closed")); });
    finishIfEnded();
}

// Esc goes through unload, so the updater ends instead of the dialog closing alone.
void FrmServerSet::reject() { unload(); }

void FrmServerSet::closeEvent(QCloseEvent* e) {
    // The event is accepted first; unload then ends the updater and closes the dialog.
    e->accept();
    unload();
}

}  // namespace upd
