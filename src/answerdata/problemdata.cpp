#include "answerdata/problemdata.h"

#include "answerdata/movearchive.h"
#include "answerdata/waitsteps.h"
#include "platform/database.h"
#include "platform/errors.h"
#include "platform/http.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "workstation/cfilesystem.h"
#include "workstation/clienttrust.h"
#include "workstation/config.h"
#include "workstation/httpupload.h"
#include "workstation/shell.h"
#include "workstation/workstation.h"

#include <QDir>
#include <QFileInfo>

#include <optional>

namespace ws {

using platform::MsgButtons;
using platform::MsgIcon;

namespace {

const QString kTitle = QStringLiteral("温馨提示");
const QString kArchiveFailed = QStringLiteral("备份文件生成失败，请使用管理员权限运行程序后重试。");
// The archive's least size: anything shorter is taken as not made.
constexpr qint64 kMinArchiveSize = 1000;

struct Identity {
    QString room, wsNo;
    QString failure;  // "" when both were read
};

// testroomno and wsNo of the first computerInfo row.
Identity readIdentity(const Workstation& ws) {
    Identity id;
    try {
        platform::Database db(ProjectDbConnStr(ws));
        const auto rows = db.rows(QStringLiteral("select * from computerInfo order by rowid limit 1"));
        if (rows.empty()) {
            id.failure = QStringLiteral("表computerInfo中没有本机记录");
        } else {
            const QVariant room = rows.front().value(QStringLiteral("testroomno"));
            const QVariant wsNo = rows.front().value(QStringLiteral("wsNo"));
            if (room.isNull() || wsNo.isNull()) id.failure = QStringLiteral("考场号或机号为空");
            id.room = room.toString();
            id.wsNo = wsNo.toString();
        }
    } catch (const platform::VbError& e) {
        id.failure = e.description();
    }
    // Room and workstation numbers name the archive file: a separator or a dot name would
    // put it somewhere else. An empty one names no folder and is let through.
    const auto usable = [](const QString& v) { return v.isEmpty() || platform::isSafePathComponent(v); };
    if (id.failure.isEmpty() && !(usable(id.room) && usable(id.wsNo)))
        id.failure = QStringLiteral("考场号或机号不能用作文件名");
    return id;
}

// A settings file kept inside the program folder (by $EXAMWS_SETTINGS) holds the
// passwords: its copy must not leave the workstation. False when a copy stays.
bool dropSettingsCopy(Workstation& ws, const ProblemDataPaths& p) {
    bool dropped = true;
    // So do the scoring component's SQL Server settings (the sa password).
    const QString sqlJudge = platform::clientPath(p.clientCopy, QStringLiteral("SQLSERVERJUDGE.INI"));
    if (QFileInfo::exists(sqlJudge)) {
        dropped = CFileSystem(ws).DelFolderOrFile(sqlJudge) == 0;
        ws.err.clear();
    }
    const QString settings = platform::Settings::defaultFile();
    if (settings.isEmpty() || !QFileInfo::exists(settings) || !platform::isWithin(settings, p.programFolder)) return dropped;
    const QString rel = QDir(platform::resolvedPath(p.programFolder)).relativeFilePath(platform::resolvedPath(settings));
    dropped = CFileSystem(ws).DelFolderOrFile(p.clientCopy + '/' + rel) == 0 && dropped;
    ws.err.clear();
    return dropped;
}

}  // namespace

ProblemDataPaths problemDataPaths(const Workstation& ws, const QString& timeStamp) {
    ProblemDataPaths p;
    // Cleaned first: with a closing separator the "parent" would be the program folder
    // itself, and the copies would be made inside what they copy.
    p.programFolder = QDir::cleanPath(QFileInfo(ws.programFolder).absoluteFilePath());
    const QString parent = p.programFolder.left(p.programFolder.lastIndexOf(u'/'));
    p.answerFolder = CzktPath(ws, QStringLiteral("0"));
    p.problemFolder = parent + QStringLiteral("/BrenmoralT_bak");
    p.stampedFolder = p.problemFolder + '/' + timeStamp;
    p.clientCopy = p.stampedFolder + QStringLiteral("/BrenmoralT");
    p.answerCopy = p.stampedFolder + QStringLiteral("/CZKT");
    p.descriptionFile = p.stampedFolder + QStringLiteral("/问题描述.txt");
    return p;
}

ProblemDataEnding ProblemDataUpload(Workstation& ws, const QString& description,
                                    const std::function<void()>& starting) {
    platform::UserInterface& ui = *ws.ui;
    // The form runs beside the main window: the main window must know that work runs.
    const platform::OperationScope operation(ui);
    const ProblemDataPaths p =
        problemDataPaths(ws, ws.now().toString(QStringLiteral("yyyy-MM-dd HH-mm-ss")));

    if (trimBlanks(description).isEmpty()) {
        ui.messageBox(QStringLiteral("请输入问题描述"), MsgButtons::Ok, MsgIcon::Critical, kTitle);
        return ProblemDataEnding::FormOpen;
    }
    // judged again: the folders may have changed while the form was open
    if (!mayAct(ws, Acts::WithAnswers)) return ProblemDataEnding::FormOpen;
    if (starting) starting();

    // The wait box names the step that runs (copying the program folder alone can take a
    // minute); it is closed before any message.
    std::optional<platform::WaitBox> wait(std::in_place, ui, steps::kCopyingAnswers);
    const auto say = [&](const QString& text, MsgButtons buttons, MsgIcon icon, const QString& title) {
        wait.reset();
        return ui.messageBox(text, buttons, icon, title);
    };
    CFileSystem fs(ws);

    // The folders that receive the copies must lie outside what is copied.
    if (platform::isWithin(p.problemFolder, p.programFolder) || platform::isWithin(p.problemFolder, p.answerFolder)) {
        say(QStringLiteral("路径【") + p.problemFolder +
                          QStringLiteral("】位于要备份的文件夹内，无法备份。"),
                      MsgButtons::Ok, MsgIcon::Critical, kTitle);
        return ProblemDataEnding::FormOpen;
    }

    for (const QString& folder : {p.problemFolder, p.stampedFolder, p.clientCopy, p.answerCopy}) {
        if (QFileInfo(folder).isDir()) continue;  // an existing folder is used as it is
        if (fs.ClearOrCreateFolder(folder) != 0) {
            say(QStringLiteral("路径【") + folder +
                              QStringLiteral("】创建失败，请使用管理员权限运行程序后重试。"),
                          MsgButtons::Ok, MsgIcon::Critical, kTitle);
            return ProblemDataEnding::FormOpen;
        }
    }

    try {
        AppendTextLine(ws, description, p.descriptionFile);
    } catch (const platform::VbError& e) {
        say(QStringLiteral("问题描述文件【") + p.descriptionFile + QStringLiteral("】写入失败：") +
                          e.description(),
                      MsgButtons::Ok, MsgIcon::Critical, kTitle);
        return ProblemDataEnding::FormOpen;
    }

    if (QFileInfo(p.answerFolder).isDir() && fs.CopyFolderOrFile(p.answerFolder + QStringLiteral("/*"), p.answerCopy) != 0) {
        say(QStringLiteral("【") + p.answerFolder +
                          QStringLiteral("】文件复制失败，请使用管理员权限运行程序后重试。"),
                      MsgButtons::YesNo, MsgIcon::Critical, kTitle);
        return ProblemDataEnding::FormOpen;
    }

    wait->setText(steps::kCopyingProgram);
    if (fs.CopyFolderOrFile(p.programFolder + QStringLiteral("/*"), p.clientCopy) != 0) {
        say(QStringLiteral("【") + p.programFolder +
                          QStringLiteral("】文件复制失败，请使用管理员权限运行程序后重试。"),
                      MsgButtons::Ok, MsgIcon::Critical, kTitle);
        return ProblemDataEnding::FormOpen;
    }
    if (!dropSettingsCopy(ws, p)) {
        say(QStringLiteral("复制出的设置文件（其中含有密码）无法删除，本次没有打包备份。请确认客户端文件夹中的文件可以删除后重试。"),
            MsgButtons::Ok, MsgIcon::Critical, kTitle);
        return ProblemDataEnding::FormOpen;
    }

    const Identity id = readIdentity(ws);
    if (!id.failure.isEmpty()) {
        say(QStringLiteral("读取本机考场号和机号失败：") + id.failure, MsgButtons::Ok, MsgIcon::Critical,
                      kTitle);
        return ProblemDataEnding::FormClosed;
    }
    const QString archiveName = QStringLiteral("bak_%1_%2.dat").arg(id.room, id.wsNo);
    const QString archive = p.problemFolder + '/' + archiveName;

    // An archive left by an earlier run would take this run's entries and could pass the
    // checks below when packing fails: only a freshly made archive is sent. The earlier one
    // is kept aside, never deleted.
    bool movable = true;
    keepAside(archive, movable);
    if (!movable) {
        say(kArchiveFailed, MsgButtons::Ok, MsgIcon::Critical, kTitle);
        return ProblemDataEnding::FormClosed;
    }
    wait->setText(steps::kPackingProblem);
    try {
        ShellAndWait(ws, ClientPath(ws, QStringLiteral("rar.exe")),
                     {QStringLiteral("a"), QStringLiteral("-r"), QStringLiteral("-ep1"), archive,
                      p.stampedFolder + QStringLiteral("/*")},
                     p.problemFolder);
    } catch (const platform::VbError&) {
        // judged by what is on disk, like any packing
    }
    ws.err.clear();

    const QFileInfo made(archive);
    if (!made.isFile() || made.size() < kMinArchiveSize) {
        say(kArchiveFailed, MsgButtons::Ok, MsgIcon::Critical, kTitle);
        return ProblemDataEnding::FormClosed;
    }

    wait->setText(steps::kDigest);
    QString hash;
    try {
        hash = GetFileHash(archive, CALG_MD5);
    } catch (const platform::VbError& e) {
        say(QStringLiteral("备份文件校验值计算失败：") + e.description(), MsgButtons::Ok, MsgIcon::Critical,
                      kTitle);
        return ProblemDataEnding::FormClosed;
    }
    const QString server = GetIniValue(ClientIniPath(ws), QStringLiteral("initInfo"), QStringLiteral("server"));
    const QString url = server + QStringLiteral("/recfile2.ashx?size=") + QString::number(made.size()) +
                        QStringLiteral("&hash=") + platform::urlComponent(hash) + QStringLiteral("&room=") +
                        platform::urlComponent(id.room);
    QString reply;
    {
        const steps::ServerWait sending(ui, QStringLiteral("正在上传文件，请稍后..."));
        reply = HttpUploadFile(ws, url, archive, QStringLiteral("application/zip"));
    }

    if (reply.isEmpty())
        say(QStringLiteral("备份文件上传失败，请重试"), MsgButtons::Ok, MsgIcon::Critical, kTitle);
    else if (reply == QLatin1String("yes"))
        say(QStringLiteral("备份文件上传成功"), MsgButtons::Ok, MsgIcon::Information, kTitle);
    else
        say(reply, MsgButtons::Ok, MsgIcon::Critical, kTitle);
    return ProblemDataEnding::FormClosed;
}

}  // namespace ws
