#include "workstation/clienttrust.h"

#include "platform/accounts.h"
#include "platform/journal.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "workstation/config.h"
#include "workstation/workstation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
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

// Said with every refusal of the client folder over owners and modes: the folder is used by
// the tool and by the launcher, and a fix that suits one account sends the other's program
// in circles.
QString oneAccountNote() {
    return QStringLiteral("客户端文件夹只能属于一个用户：本工具和升级程序须由同一个用户（不能是 root）使用；"
                          "若还有其他用户的程序使用这个文件夹，须由管理员决定它归哪个用户。");
}

// A folder this user cannot make entries in.
struct WriteFailure {
    QString what, folder;
    struct stat st {};
    int error = 0;
};

// Whether this user cannot make entries in `folder` (shown as `what`); a missing folder is
// made later, in a folder checked here.
bool cannotWrite(const QString& what, const QString& folder, WriteFailure* failure) {
    struct stat st {};
    if (::stat(QFile::encodeName(folder).constData(), &st) != 0) return false;
    // as the rule judges: for the effective user
    if (::faccessat(AT_FDCWD, QFile::encodeName(folder).constData(), W_OK | X_OK, AT_EACCESS) == 0) return false;
    *failure = {what, folder, st, errno};
    return true;
}

// What to change so that this user can write `f.folder`, said to whoever can change it: the
// user for the user's own folder; else the administrator decides which account the folder
// belongs to (root's entries may be given by root, another account's folder only with what
// that account left in it staying its own). Never: run this program as another account.
QString writeFix(const WriteFailure& f) {
    const QString me = platform::userName(::geteuid());
    if (f.error == EROFS) return QStringLiteral("%1 所在的文件系统以只读方式挂载：须由 root 以可写方式重新挂载。").arg(f.folder);
    if (f.st.st_uid == ::geteuid()) return QStringLiteral("请用 chmod u+wx %1 给自己写入的权限。").arg(f.folder);
    const QString owner = platform::userName(f.st.st_uid);
    if (f.st.st_uid == 0)
        return QStringLiteral("%1 须属于使用它的那一个用户，由管理员决定归哪个用户：若归用户 %2，须由 root 执行 "
                              "find %1 -user root -exec chown -h %2 {} +（只改 root 安装的文件）；"
                              "若归其他用户，本工具也须由该用户使用。")
            .arg(f.folder, me);
    return QStringLiteral("%1 属于用户 %3，由管理员决定归哪个用户：若仍归 %3，本工具也须由 %3 使用；若改归用户 %2，"
                          "须由 root 执行 chown %2 %1（其中用户 %3 留下的文件不随之改归 %2：程序逐个重新判断它们，"
                          "换成可信的副本之前一律拒绝）。")
        .arg(f.folder, me, owner);
}

QString writeFailureText(const WriteFailure& f) {
    return QStringLiteral("%1 %2（所有者 %3，权限 %4）")
        .arg(f.what, f.folder, platform::userName(f.st.st_uid), modeText(f.st));
}

// Why a folder of the client's own that the operation empties or writes its records in
// (`what` at `path`) is not the user's to use, with what to change; "" when it is or is
// missing.
QString foreignEntryProblem(const QString& what, const QString& path, const QString& notDone) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode) && st.st_uid == ::geteuid())
        return QStringLiteral("%1 %2 是链接，%3：请删除该链接，程序会重新建立这个文件夹。").arg(what, path, notDone);
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("%1 %2 是%3的链接，%4：须由 root 或它的所有者删除该链接，程序会重新建立这个文件夹。")
            .arg(what, path, platform::otherOwnerText(st.st_uid), notDone);
    if (st.st_uid == ::geteuid()) return {};
    return QStringLiteral("%1 %2 %3，%4：须由 root 或它的所有者删除它，或由用户 %5 把它改名移开；程序会重新建立这个文件夹。")
        .arg(what, path, platform::otherOwnerText(st.st_uid), notDone, platform::userName(::geteuid()));
}

// The programs the operations may start from the client folder (the archiver, the scoring
// helper), when they are there: judged with the folder, so that a refusal lists their fixes
// too.
QStringList clientPrograms(const Workstation& ws) {
    QStringList found;
    for (const QString& name : {QStringLiteral("rar.exe"), QStringLiteral("judgehost")})
        if (const QString path = platform::findFileNoCase(ws.programFolder, name); !path.isEmpty()) found << path;
    return found;
}

// Why the client folder fails the rule, with the programs in it that would fail once it is
// mended and every fix at once; "" when the folder passes. `said` gets the entries said.
QString clientFolderReason(const Workstation& ws, QList<platform::Settings::Finding>* said) {
    const QString why = platform::Settings::folderTrustReason(ws.programFolder, clientPrograms(ws), said);
    const bool fixable = std::any_of(said->begin(), said->end(), [](const auto& f) { return !f.fix.isEmpty(); });
    return fixable ? why + QStringLiteral("。") + oneAccountNote() : why;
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
    // Every folder that fails is said in one message, each with its fixes: one round of them
    // lets the operation run.
    QStringList parts;
    QList<platform::Settings::Finding> said;
    if (title) *title = QStringLiteral("文件夹不可信");
    if (const QString why = clientFolderReason(ws, &said); !why.isEmpty()) {
        if (title) *title = QStringLiteral("客户端文件夹不可信");
        parts << untrusted(QStringLiteral("客户端文件夹 ") + ws.programFolder, notDone, why);
    }
    const QString next = parts.isEmpty() ? notDone : QStringLiteral("也须改正");
    if (acts == Acts::WithAnswers) {
        const QString czkt = CzktPath(ws, QStringLiteral("0"));
        const QString judged = platform::nearestExisting(czkt);
        // what the client folder's part said already is not said again
        QList<platform::Settings::Finding> found = platform::Settings::folderFindings(judged);
        found.removeIf([&](const auto& f) {
            return std::any_of(said.begin(), said.end(), [&](const auto& g) { return g.entry == f.entry; });
        });
        said += found;
        if (const QString why = platform::Settings::refusalText(found, true); !why.isEmpty()) {
            const QString root = configured(ws, "answer_root");
            const QString what = root.isEmpty() ? QStringLiteral("答题文件夹 ") + czkt
                                                : QStringLiteral("设置 paths/answer_root 指定的文件夹 ") + root;
            // the folder judged, when it is not the one named
            const bool same = absolute(judged) == absolute(root.isEmpty() ? czkt : root);
            parts << untrusted(what, next, why, same ? QString() : judged);
        }
    }
    // a target is said when its folder fails at an entry not said already
    const auto newEntry = [&] {
        const auto found = platform::Settings::folderFindings(platform::nearestExisting(target));
        return std::any_of(found.begin(), found.end(), [&](const auto& f) {
            return std::none_of(said.begin(), said.end(), [&](const auto& g) { return g.entry == f.entry; });
        });
    };
    if (const QString why = targetRefusal(ws, target, parts.isEmpty() ? notDone : QStringLiteral("也须改正"));
        !why.isEmpty() && (parts.isEmpty() || newEntry()))
        parts << why;
    return parts.join(QStringLiteral("\n"));
}

QString writeRefusal(const Workstation& ws, Acts acts, const QString& notDone) {
    QList<WriteFailure> failures;
    QList<std::pair<QString, QString>> foreign;  // what, path
    WriteFailure f;
    const bool client = cannotWrite(QStringLiteral("客户端文件夹"), ws.programFolder, &f);
    if (client) failures << f;
    const uid_t clientOwner = f.st.st_uid;
    // root's entries inside a client folder of root's go with the fix that gives it away
    const auto coveredByClientFix = [&](const QString& path) {
        struct stat st {};
        return client && clientOwner == 0 && inside(path, ws.programFolder) &&
               ::lstat(QFile::encodeName(path).constData(), &st) == 0 && st.st_uid == 0 && S_ISDIR(st.st_mode);
    };
    const std::pair<QString, QString> own[] = {{QStringLiteral("客户端的工作文件夹"), ClientPath(ws, QStringLiteral("tmp"))},
                                               {QStringLiteral("客户端的操作记录文件夹"), platform::journalFolder(ws.programFolder)}};
    for (const auto& [what, path] : own) {
        if (coveredByClientFix(path)) continue;
        if (!foreignEntryProblem(what, path, {}).isEmpty()) foreign.append({what, path});
        else if (cannotWrite(what, path, &f)) failures << f;
    }
    if (acts == Acts::WithAnswers) {
        const QString czkt = CzktPath(ws, QStringLiteral("0"));
        if (!coveredByClientFix(czkt) && cannotWrite(QStringLiteral("答题文件夹"), czkt, &f)) failures << f;
    }
    // every folder in one message, each with its fix
    QString text;
    if (!failures.isEmpty()) {
        QStringList named, fixes;
        for (const WriteFailure& w : failures) {
            named << writeFailureText(w);
            fixes << writeFix(w);
        }
        text = QStringLiteral("用户 %1 不能写入%2，%3。")
                   .arg(platform::userName(::geteuid()), named.join(QStringLiteral("、")), notDone) +
               fixes.join(QString());
        if (client && clientOwner != ::geteuid()) text += oneAccountNote();
    }
    for (const auto& [what, path] : foreign)
        text += foreignEntryProblem(what, path, text.isEmpty() ? notDone : QStringLiteral("也须改正"));
    return text;
}

bool mayAct(Workstation& ws, Acts acts, const QString& defaultTarget) {
    const QString notDone = QStringLiteral("本操作未执行");
    QString title;
    QString why = refusal(ws, acts, defaultTarget, notDone, &title);
    // the folders this user cannot write are said in the same box
    if (const QString write = writeRefusal(ws, acts, why.isEmpty() ? notDone : QStringLiteral("也须改正")); !write.isEmpty())
        why += (why.isEmpty() ? QString() : QStringLiteral("\n")) + write;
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
