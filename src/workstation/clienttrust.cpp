#include "workstation/clienttrust.h"

#include "platform/paths.h"
#include "platform/settings.h"
#include "workstation/config.h"
#include "workstation/workstation.h"

#include <QDir>
#include <QFileInfo>

namespace ws {
namespace {

QString configured(const Workstation& ws, const char* key) {
    return ws.settings.value(QStringLiteral("paths"), QLatin1String(key));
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
    // The derived default (TMP in the user's home) lies in the user's own home.
    const QString named = configured(ws, "default_folder");
    if (named.isEmpty() || folder.isEmpty()) return {};
    if (QDir::cleanPath(QDir(folder).absolutePath()) != QDir::cleanPath(QDir(named).absolutePath())) return {};
    return platform::Settings::folderTrustProblem(platform::nearestExisting(named));
}

QString refusal(const Workstation& ws, Acts acts, const QString& defaultTarget, const QString& notDone) {
    const QString tail = u'，' + notDone + u'：';
    if (const QString why = clientFolderProblem(ws); !why.isEmpty())
        return QStringLiteral("客户端文件夹不可信") + tail + why;
    if (acts == Acts::WithAnswers) {
        if (const QString why = answerFolderProblem(ws); !why.isEmpty()) {
            const QString root = configured(ws, "answer_root");
            if (root.isEmpty())
                return QStringLiteral("答题文件夹 ") + CzktPath(ws, QStringLiteral("0")) + QStringLiteral(" 不可信") + tail + why;
            return QStringLiteral("设置 paths/answer_root 指定的文件夹 ") + root + QStringLiteral(" 不可信") + tail + why;
        }
    }
    if (const QString why = defaultFolderProblem(ws, defaultTarget); !why.isEmpty())
        return QStringLiteral("设置 paths/default_folder 指定的文件夹 ") + configured(ws, "default_folder") +
               QStringLiteral(" 不可信") + tail + why;
    return {};
}

bool mayAct(Workstation& ws, Acts acts, const QString& defaultTarget) {
    const QString why = refusal(ws, acts, defaultTarget, QStringLiteral("本操作未执行"));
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
