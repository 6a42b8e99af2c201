#include "updater/upgrade.h"

#include "platform/database.h"
#include "platform/errortexts.h"
#include "updater/diskspace.h"
#include "updater/download.h"
#include "updater/filesystem.h"
#include "updater/replacement.h"
#include "updater/serverrequests.h"
#include "updater/serverset.h"
#include "updater/updater.h"
#include "workstation/config.h"
#include "workstation/operatornotes.h"
#include "workstation/xmlreply.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace upd {

using platform::MsgButtons;
using platform::MsgIcon;

namespace {
QString childText(const QDomElement& root, const char* name) {
    return root.isNull() ? QString() : root.firstChildElement(QLatin1String(name)).text();
}
}  // namespace

void upgradeLoad(Updater& u) {
    UpgradeState& f = u.form;
    f.strConnString = ws::ProjectDbConnStr(u.ws);
    QString url;
    bool haveRow = false;
    try {
        // The address from client.ini goes into the database first; when it cannot be
        // stored there (a folder this user may only read) it is used for this run alone.
        QString unstored;
        const QString why = SyncServerFromIni(u, &unstored);
        if (!unstored.isEmpty()) {
            url = unstored;
            haveRow = true;
            log(QStringLiteral("服务器地址 %1 未能存入项目数据库，本次使用 client.ini 中的地址。%2").arg(url, why));
        } else {
            platform::Database db(f.strConnString, true);
            const auto rows = db.rows(QStringLiteral("SELECT upserverurl FROM system ORDER BY rowid LIMIT 1"));
            haveRow = !rows.empty();
            if (haveRow) url = rows.front().value(0).toString();
            if (haveRow) log(QStringLiteral("服务器地址：%1（项目数据库 project.mdb）").arg(url));
        }
    } catch (const platform::VbError& e) {
        u.ws.ui->messageBox(projectDbFailure(u, false, e.description()), MsgButtons::Ok, MsgIcon::Critical);
        u.end(QStringLiteral("project database unreadable"));
    }
    if (!haveRow) {
        u.ws.ui->messageBox(QStringLiteral("服务器地址为空，请输入服务器地址！"), MsgButtons::Ok, MsgIcon::Exclamation,
                            QStringLiteral("服务器连接"));
        u.showServerSet();
        return;
    }
    f.gcweb = url;
    f.item_id = ws::GetIniValue(u.clientIni(), QStringLiteral("initInfo"), QStringLiteral("item_id"));
    if (!f.item_id.isEmpty()) f.gcweb += QLatin1Char('/') + f.item_id;
    // A slow server keeps the launcher waiting here: the wait box says on what.
    u.ws.ui->setWaitMessage(QStringLiteral("正在连接服务器......"));
    if (!upgradeCheckSStatus(u, f.gcweb)) {
        u.ws.ui->messageBox(QStringLiteral("服务器连接失败，请核对服务器地址是否正确！"), MsgButtons::Ok,
                            MsgIcon::Critical, QStringLiteral("系统登录"));
        u.showServerSet();
        return;
    }
    u.ws.ui->setWaitMessage(QStringLiteral("正在检查程序版本......"));
    // An upgrade left pending by an earlier click stays offered, whatever this check found.
    const bool pending = CheckVersion(u) || f.checkStatus == 1;
    f.Command1 = pending ? QStringLiteral("开始升级") : QStringLiteral("进入系统");
    command1Click(u);
}

bool CheckVersion(Updater& u) {
    UpgradeState& f = u.form;
    u.ws.err.clear();
    bool result = false;
    u.doEvents();
    if (f.gcweb.isEmpty()) return false;
    const QString reply = PostServerXml(u, f.gcweb + QStringLiteral("/xmlRequest/Xmlclientversion.aspx"), helloMessage());
    u.doEvents();
    if (u.ws.err.isSet() || reply.isEmpty()) {
        u.ws.err.clear();
        return false;
    }
    const ws::XmlReply xml = ws::readXmlReply(reply, ws::kTextXmlReply, QStringLiteral("Xmlclientversion.aspx"));
    const QDomElement root = xml.root();
    const QString versionNo = childText(root, "version_no");
    const QString updateTime = childText(root, "update_time");
    const QString softCmt = childText(root, "soft_cmt");
    result = true;
    f.Text1 = versionNo;
    f.Text2 = updateTime;
    f.Text3 = softCmt;
    try {
        platform::Database db(f.strConnString, true);
        const auto rows = db.rows(
            QStringLiteral("SELECT version, updatetime FROM versions WHERE versionT = ? ORDER BY rowid LIMIT 1"),
            {f.item_id.isEmpty() ? QStringLiteral("0") : QStringLiteral("1")});
        if (!rows.empty()) {
            const QVariant v = rows.front().value(0), t = rows.front().value(1);
            // a null column never matches
            if (!v.isNull() && !t.isNull() && v.toString() == versionNo && t.toString() == updateTime) {
                result = false;
                f.Label2 = QStringLiteral("系统是最新版本，无需升级！");
                f.ProgressBar1 = 100;
                f.ProgressBar2 = 100;
            }
        }
    } catch (const platform::VbError& e) {
        // Without the installed version the check cannot be made: no upgrade this time,
        // and the operator is told why.
        const QString why = projectDbFailure(u, false, e.description());
        const QString note = projectDbRoomNote(f.strConnString, e.description());
        f.Label2 = QStringLiteral("无法读取版本记录，本次不升级") +
                   (note.isEmpty() ? QString() : QStringLiteral("（%1）").arg(note));
        u.ws.ui->messageBox(QStringLiteral("无法读取版本记录，本次不升级：") + why, MsgButtons::Ok, MsgIcon::Exclamation);
        return false;
    }
    if (versionNo.isEmpty()) result = false;
    if (result) {
        f.Label2 = QStringLiteral("最新程序版本：") + versionNo;
        f.checkStatus = 1;
    }
    return result;
}

namespace {
void startStep(Updater& u) {
    if (u.form.CheckServerStatus == 1) {
        startExamClient(u);
        u.end(QStringLiteral("exam client started"));
    }
    u.ws.ui->messageBox(QStringLiteral("所选服务器无法连接，请稍后再试！"), MsgButtons::Ok, MsgIcon::Critical,
                        QStringLiteral("系统登录"));
}
}  // namespace

void command1Click(Updater& u) {
    UpgradeState& f = u.form;
    if (f.checkStatus == 1) {
        // A client folder that others can change, or one this user may only read (installed
        // by another account), gets no download, installation or clean-up: the upgrade stays
        // pending, as after a failed installation, and the status line says why.
        QString refusal;
        if (const QString problem = u.folderProblem(); !problem.isEmpty())
            refusal = refusedFolderText(u, problem);
        else if (::faccessat(AT_FDCWD, QFile::encodeName(u.programFolder()).constData(), W_OK, AT_EACCESS) != 0) {
            const int e = errno;
            refusal = readOnlyFolderText(u, e);
        }
        if (!refusal.isEmpty()) {
            // Logged once per start: the start-up may have said it already, and each
            // click would say it again.
            if (!f.Label2.contains(refusal) && !f.startNotes.contains(refusal)) log(refusal);
            f.Label2 = refusal;
            u.ws.ui->hideWait();
            f.Command1 = QStringLiteral("开始升级");
            return;
        }
        // A retry starts afresh: the status line no longer shows the earlier refusal.
        f.Label2 = QStringLiteral("正在下载升级包......");
        f.ProgressBar1 = 0;
        f.ProgressBar2 = 0;
        u.doEvents();
        // The signed manifest first: a release that is not newer than the installed one is
        // not fetched, and the upgrade is no longer offered for it. The station goes on as
        // when it is current, after the box has said which two releases they are.
        const Offer offer = checkOffer(u);
        if (offer.verdict == Offer::NotNewer) {
            downloadOffered(u, offer);  // nothing is fetched or written: the status line says why
            u.ws.ui->hideWait();
            f.checkStatus = 0;
            f.Command1 = QStringLiteral("进入系统");
            u.ws.ui->messageBox(offer.refusal, MsgButtons::Ok, MsgIcon::Exclamation, QStringLiteral("温馨提示"));
            u.doEvents();
            startStep(u);
            return;
        }
        platform::PendingError scratch;
        CFileSystem fs(scratch);
        // A tmp that is a link, another account's or writable by others is never emptied
        // or written through.
        const QString tmp = u.path(QStringLiteral("tmp"));
        QString why = u.entryProblem(tmp);
        if (!why.isEmpty() || fs.ClearOrCreateFolder(tmp + u'/') != 0) {
            if (why.isEmpty()) why = fs.left().join(QStringLiteral("；"));
            why = ws::withNotes(why, {ws::foreignEntriesFix(why)});
            if (!why.isEmpty()) f.Label2 = why;
            u.ws.ui->messageBox(QStringLiteral("升级失败，错误：清理文件失败！") +
                                (why.isEmpty() ? QString() : QStringLiteral("\n") + why));
            u.end(QStringLiteral("work folder not emptied"));
        }
        downloadOffered(u, offer);
        u.doEvents();
        const bool installed = InstallSetup(u, u.path(QStringLiteral("tmp")) + QStringLiteral("/setup.rar"));
        u.ws.ui->hideWait();
        if (installed) {
            f.Label2 = QStringLiteral("系统升级完成，请选择服务器！");
            f.checkStatus = 0;
            u.ws.ui->messageBox(QStringLiteral("系统升级完成！"));
            f.Command1 = QStringLiteral("进入系统");
            u.doEvents();
            startStep(u);
        } else {
            f.checkStatus = 1;
            f.Command1 = QStringLiteral("开始升级");
        }
        return;
    }
    startStep(u);
}

void GetServerList(Updater& u) {
    UpgradeState& f = u.form;
    const QString request = QStringLiteral("<?xml version='1.0' ?>\r\n<root>\r\n<cardid></cardid>\r\n"
                                           "<cardpwd></cardpwd>\r\n</root>\r\n");
    const QString reply = PostServerXml(u, f.gcweb + QStringLiteral("/xmlRequest/xmlGetServerName.aspx"), request);
    u.doEvents();
    if (u.ws.err.isSet()) {
        u.ws.ui->messageBox(QStringLiteral("向服务器提交信息时出错：") + u.ws.err.description +
                                QStringLiteral("请核实服务器地址!"),
                            MsgButtons::Ok, MsgIcon::Critical);
        u.ws.err.clear();
        return;
    }
    const ws::XmlReply xml = ws::readXmlReply(reply, ws::kTextXmlReply, QStringLiteral("xmlGetServerName.aspx"));
    if (!xml.readable()) {
        u.ws.ui->messageBox(QStringLiteral("服务器WEB地址不正确，请核实服务器地址！") + xml.refusal);
        u.ws.err.clear();
        return;
    }
    const QDomElement root = xml.root();
    const QDomElement error = root.firstChildElement(QStringLiteral("error"));
    if (error.isNull() || !error.text().isEmpty()) return;
    const QString list = childText(root, "lcserverurl");
    if (list.isEmpty()) return;
    // A second fill replaces the first, so List1's entry k keeps laUrl(k - 1).
    f.List1 = f.List1.mid(0, 1);
    f.laUrl.clear();
    for (const QString& entry : list.split(QStringLiteral("||"))) {
        const qsizetype at = entry.indexOf(QStringLiteral("^^"));
        if (at < 0) continue;  // an entry without its name
        f.List1 << entry.mid(at + 2).section(QStringLiteral("^^"), 0, 0);
        f.laUrl << entry.left(at);
    }
}

void list1Click(Updater& u, int index) {
    UpgradeState& f = u.form;
    f.List1Index = index;
    f.Label9 = QStringLiteral("正在测试服务器.....");
    if (index <= 0 || index - 1 >= f.laUrl.size()) return;
    u.doEvents();
    if (IfOnLine(u, f.laUrl[index - 1])) {
        f.Label8Visible = true;
        f.Label7Visible = false;
        f.Label9 = QStringLiteral("正常");
        f.CheckServerStatus = 1;
    } else {
        f.Label7Visible = true;
        f.Label8Visible = false;
        f.Label9 = QStringLiteral("无法连接");
        f.CheckServerStatus = 0;
    }
}

}  // namespace upd
