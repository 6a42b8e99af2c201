#include "workstation/clienttrust.h"

#include "platform/accounts.h"
#include "platform/journal.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "workstation/config.h"
#include "workstation/workstation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>

namespace ws {
namespace {

QString configured(const Workstation& ws, const char* key) {
    return ws.settings.value(QStringLiteral("paths"), QLatin1String(key));
}

QString absolute(const QString& path) { return QDir::cleanPath(QDir(path).absolutePath()); }

// The folder the answer-folder rule covers: answer_root when it is set, else CZKT itself
// (the default root is a mount point that holds much more than the answers).
QString answerArea(const Workstation& ws) {
    const QString root = configured(ws, "answer_root");
    return root.isEmpty() ? CzktPath(ws, QStringLiteral("0")) : root;
}

// `path` lies in `folder`, by its name or where its links lead.
bool inside(const QString& path, const QString& folder) {
    const QString p = absolute(path), f = absolute(folder);
    return p == f || p.startsWith(f == QLatin1String("/") ? f : f + u'/') || platform::isWithin(path, folder);
}

// "<what> 不可信，<notDone>：<why>": one "不可信", the folder named once; `judged` (the
// folder inside it that the rule looked at) when it is another.
QString untrusted(const QString& what, const QString& notDone, const QString& why, const QString& judged = {}) {
    const QString inner = judged.isEmpty() ? QString() : QStringLiteral("（所查的是其中的文件夹 %1）").arg(judged);
    return what + QStringLiteral(" 不可信，") + notDone + inner + u'：' + why;
}

// Why a target chosen inside the folder `named` (of setting `key`) may not be written into:
// the setting's folder when it fails itself, else the target's folder.
QString insideRefusal(const char* key, const QString& named, const QString& target, const QString& notDone) {
    const QString setting = QStringLiteral("设置 paths/%1 指定的文件夹 %2").arg(QLatin1String(key), named);
    if (const QString why = platform::Settings::folderTrustReason(platform::nearestExisting(named)); !why.isEmpty())
        return untrusted(setting, notDone, why);
    const QString folder = platform::nearestExisting(target);
    if (const QString why = platform::Settings::folderTrustReason(folder); !why.isEmpty())
        return untrusted(setting + QStringLiteral(" 中的文件夹 ") + folder, notDone, why);
    return {};
}

// Why `target` may not be written into when it lies in a folder that settings name; a
// folder the operator chose elsewhere is the operator's choice.
QString targetRefusal(const Workstation& ws, const QString& target, const QString& notDone) {
    if (target.isEmpty()) return {};
    const QString named = configured(ws, "default_folder");
    if (!named.isEmpty() && inside(target, named)) return insideRefusal("default_folder", named, target, notDone);
    if (!inside(target, answerArea(ws))) return {};
    if (const QString root = configured(ws, "answer_root"); !root.isEmpty())
        return insideRefusal("answer_root", root, target, notDone);
    const QString folder = platform::nearestExisting(target);
    if (const QString why = platform::Settings::folderTrustReason(folder); !why.isEmpty())
        return untrusted(QStringLiteral("答题文件夹中的文件夹 ") + folder, notDone, why);
    return {};
}

QString modeText(const struct stat& st) { return QString::number(st.st_mode & 07777, 8).rightJustified(4, u'0'); }

// Why this user cannot make entries in `folder` (shown as `what`); "" when it can. The
// advice goes to whoever can change it: the user for the user's own folder, else the
// folder's owner or the administrator.
QString writeProblem(const QString& what, const QString& folder, const QString& notDone) {
    struct stat st {};
    if (::stat(QFile::encodeName(folder).constData(), &st) != 0) return {};  // made later, in a folder checked here
    // as the rule judges: for the effective user
    if (::faccessat(AT_FDCWD, QFile::encodeName(folder).constData(), W_OK | X_OK, AT_EACCESS) == 0) return {};
    const int error = errno;
    const QString me = platform::userName(::geteuid());
    const QString owner = platform::userName(st.st_uid);
    QString text = QStringLiteral("用户 %1 不能写入%2 %3（所有者 %4，权限 %5），%6。")
                       .arg(me, what, folder, owner, modeText(st), notDone);
    if (error == EROFS)
        return text + QStringLiteral("它所在的文件系统以只读方式挂载：须由 root 以可写方式重新挂载。");
    if (st.st_uid == ::geteuid()) return text + QStringLiteral("请用 chmod u+wx %1 给自己写入的权限。").arg(folder);
    return text + QStringLiteral("请以该文件夹的所有者 %1 运行本程序，或由管理员给用户 %2 写入它的权限"
                                 "（例如由 root 执行 chown -R %2 %3）。")
                      .arg(owner, me, folder);
}

// Why a folder of the client's own that the operation empties or writes its records in
// (`what` at `path`) is not the user's to use; "" when it is or is missing.
QString foreignEntryProblem(const QString& what, const QString& path, const QString& notDone) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("%1 %2 是链接，%3：请删除该链接，程序会重新建立这个文件夹。").arg(what, path, notDone);
    if (st.st_uid == ::geteuid()) return {};
    return QStringLiteral("%1 %2 %3，%4：须由 root 或它的所有者删除它，或由用户 %5 把它改名移开；程序会重新建立这个文件夹。")
        .arg(what, path, platform::otherOwnerText(st.st_uid), notDone, platform::userName(::geteuid()));
}

}  // namespace

QString clientFolderProblem(const Workstation& ws) {
    return platform::Settings::folderTrustProblem(ws.programFolder);
}

QString answerFolderProblem(const Workstation& ws) {
    const QString czkt = CzktPath(ws, QStringLiteral("0"));
    return platform::Settings::folderTrustProblem(platform::nearestExisting(czkt));
}

QString defaultFolderProblem(const Workstation& ws, const QString& folder) {
    return targetRefusal(ws, folder, QStringLiteral("本操作未执行"));
}

QString refusal(const Workstation& ws, Acts acts, const QString& target, const QString& notDone, QString* title) {
    if (title) *title = QStringLiteral("客户端文件夹不可信");
    if (const QString why = platform::Settings::folderTrustReason(ws.programFolder); !why.isEmpty())
        return untrusted(QStringLiteral("客户端文件夹 ") + ws.programFolder, notDone, why);
    if (title) *title = QStringLiteral("文件夹不可信");
    if (acts == Acts::WithAnswers) {
        const QString czkt = CzktPath(ws, QStringLiteral("0"));
        const QString judged = platform::nearestExisting(czkt);
        if (const QString why = platform::Settings::folderTrustReason(judged); !why.isEmpty()) {
            const QString root = configured(ws, "answer_root");
            const QString what = root.isEmpty() ? QStringLiteral("答题文件夹 ") + czkt
                                                : QStringLiteral("设置 paths/answer_root 指定的文件夹 ") + root;
            // the folder judged, when it is not the one named
            const bool same = absolute(judged) == absolute(root.isEmpty() ? czkt : root);
            return untrusted(what, notDone, why, same ? QString() : judged);
        }
    }
    return targetRefusal(ws, target, notDone);
}

QString writeRefusal(const Workstation& ws, Acts acts, const QString& notDone) {
    if (QString why = writeProblem(QStringLiteral("客户端文件夹"), ws.programFolder, notDone); !why.isEmpty()) return why;
    const std::pair<QString, QString> own[] = {{QStringLiteral("客户端的工作文件夹"), ClientPath(ws, QStringLiteral("tmp"))},
                                               {QStringLiteral("客户端的操作记录文件夹"), platform::journalFolder(ws.programFolder)}};
    for (const auto& [what, path] : own) {
        if (QString why = foreignEntryProblem(what, path, notDone); !why.isEmpty()) return why;
        if (QString why = writeProblem(what, path, notDone); !why.isEmpty()) return why;
    }
    if (acts == Acts::WithAnswers) {
        const QString czkt = CzktPath(ws, QStringLiteral("0"));
        if (QString why = writeProblem(QStringLiteral("答题文件夹"), czkt, notDone); !why.isEmpty()) return why;
    }
    return {};
}

bool mayAct(Workstation& ws, Acts acts, const QString& defaultTarget) {
    const QString notDone = QStringLiteral("本操作未执行");
    QString why = refusal(ws, acts, defaultTarget, notDone);
    if (why.isEmpty()) why = writeRefusal(ws, acts, notDone);
    if (why.isEmpty()) return true;
    ws.ui->messageBox(why, platform::MsgButtons::Ok, platform::MsgIcon::Critical, QStringLiteral("温馨提示"));
    return false;
}

void gateOperations(Operations& ops) {
    // Read only, not gated: refreshTab, loadCurrentStu, loadWsList, getShowScore.
    const auto gate0 = [](Operations::Op0& op, Acts acts) {
        if (op) op = [inner = op, acts](Workstation& ws) { if (mayAct(ws, acts)) inner(ws); };
    };
    const auto gate1 = [](Operations::Op1& op, Acts acts, bool argIsTarget = false) {
        if (op)
            op = [inner = op, acts, argIsTarget](Workstation& ws, const QString& a) {
                if (mayAct(ws, acts, argIsTarget ? a : QString())) inner(ws, a);
            };
    };
    const auto gate2 = [](Operations::Op2& op) {
        if (op)
            op = [inner = op](Workstation& ws, const QString& stuNo, const QString& target) {
                if (mayAct(ws, Acts::WithAnswers, target)) inner(ws, stuNo, target);
            };
    };
    gate0(ops.cloudChangeWs, Acts::WithAnswers);
    gate1(ops.backupStuDataTest1, Acts::WithAnswers, true);
    gate1(ops.backupStuDataTest2, Acts::WithAnswers, true);
    gate1(ops.restoreStuDataTest1, Acts::WithAnswers);
    gate1(ops.restoreStuDataTest2, Acts::WithAnswers);
    gate1(ops.handInFromFile, Acts::WithAnswers);
    gate1(ops.genTwiceHandInFile, Acts::WithAnswers);
    gate2(ops.genAnswerMaterialTest1);
    gate2(ops.genAnswerMaterialTest2);
    gate0(ops.genHandInFileTest1, Acts::WithAnswers);
    gate0(ops.genHandInFileTest2, Acts::WithAnswers);
    gate0(ops.restoreClient, Acts::ClientOnly);  // the client's databases and client.ini only
    gate0(ops.uploadProblemData, Acts::WithAnswers);
}

}  // namespace ws
