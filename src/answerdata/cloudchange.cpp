/*
 * Carries out the cloud workstation change. cloudChangeWs checks the candidate and the chosen
 * target and asks for confirmation. It then builds the archive with MoveArchiveRun, copies it into
 * databak/upQuillet and uploads it through uploadMoveFile. After that requestChangeWsNo asks the
 * server to move the candidate. run.ok() gates each stage: any earlier failure goes to one failure
 * box and one log row. The candidate's rows are deleted only when the server confirms.
 */
#include "answerdata/cloudchange.h"

#include "answerdata/movearchive.h"
#include "answerdata/waitsteps.h"
#include "platform/database.h"
#include "platform/http.h"
#include "workstation/cfilesystem.h"
#include "workstation/closeproc.h"
#include "workstation/config.h"
#include "workstation/httpupload.h"
#include "workstation/logtable.h"
#include "workstation/postxml.h"
#include "workstation/workstation.h"
#include "workstation/xmlreply.h"

#include <QDebug>
#include <QFileInfo>

namespace ws {

using platform::MsgButtons;
using platform::MsgIcon;

namespace {

const QString kTitle = QStringLiteral("云换机");
// The text of a MoveUpload whose upload was stored.
const QString kStoredMark = QStringLiteral("Vorlanupbakok");

void box(Workstation& ws, const QString& text, MsgIcon icon) {
    ws.ui->messageBox(text, MsgButtons::Ok, icon, kTitle);
}

QString serverAddress(const Workstation& ws) {
    return GetIniValue(ClientIniPath(ws), QStringLiteral("initInfo"), QStringLiteral("server"));
}

// The list's prompt, its notices and an empty item name no workstation.
bool isTarget(const QString& item) {
    // For example the prompt "请选择要换到的考试机号" holds "请选择", the notice "请到服务器端网页进行换机操作" holds "请到",
    // and "  " trims to empty, so none counts as a target.
    return !item.trimmed().isEmpty() && !item.contains(QStringLiteral("请到")) &&
           !item.contains(QStringLiteral("请选择"));
}

}  // namespace

MoveUpload uploadMoveFile(Workstation& ws, const QString& filePath, const QString& url) {
    ws.ui->setWaitMessage(steps::kDigest);
    QString size, hash;
    // Size and hash are computed inside ws.resume: if the file cannot be read the result is an
    // empty, unstored MoveUpload and the error stays pending.
    if (!ws.resume([&] {
            hash = GetFileHash(filePath, CALG_MD5);
            size = QString::number(QFileInfo(filePath).size());
        }))
        return {};
    // The wait object lives until the function returns, so it covers the whole upload.
    const steps::ServerWait sending(*ws.ui, QStringLiteral("正在上传考生数据文件......"));
    // The query gets "&size=1234&hash=…&uptype=1" appended, each value URL-encoded, after the
    // stuno and proid the caller put in url.
    const QString reply =
        HttpUploadFile(ws,
                       url + QStringLiteral("&size=") + platform::urlComponent(size) + QStringLiteral("&hash=") +
                           platform::urlComponent(hash) + QStringLiteral("&uptype=1"),
                       filePath, QStringLiteral("application/zip"));
    // Only the server's own word counts; HttpUploadFile never reads "yes" from an error status.
    if (reply == QLatin1String("yes")) return {kStoredMark, true};
    if (reply.isEmpty()) return {QStringLiteral("云换机失败"), false};
    // Any other reply is handed back as it is, unstored, so its text can be shown or logged.
    return {reply, false};
}

bool requestChangeWsNo(Workstation& ws) {
    ws.err.clear();
    const QString stuNo = ws.state.upStuBakNo;
    QString testId;
    // A database error is logged, cleared and reported as false, which the caller treats like a
    // refusal.
    try {
        platform::Database db(Test2DbConnStr(ws), true);
        const auto rows = db.rows(QStringLiteral("select exam.test_id from stu_exm inner join exam "
                                                 "on exam.exm_no = stu_exm.exm_no "
                                                 "where stu_exm.stu_no = ? and stu_exm.exm_endtime is null "
                                                 "order by stu_exm.rowid"),
                                  {stuNo});
        // No unfinished exam for the candidate: nothing is sent.
        if (rows.empty()) return false;
        testId = rows.front().value(0).toString();
    } catch (const platform::VbError& e) {
        qWarning().noquote() << "requestChangeWsNo:" << e.description();
        ws.err.clear();
        return false;
    }

    ws.state.gcWeb = serverAddress(ws);
    XmlEnvelope request;
    request.add(QStringLiteral("StuNo"), stuNo)
        .add(QStringLiteral("wsNoOld"), ws.state.upWsNow)
        .add(QStringLiteral("wsNoNew"), ws.state.comWsNew.text())
        .add(QStringLiteral("testid"), testId);
    int status = 0;
    // status receives the HTTP status, which is checked together with the reply text at the end.
    const QString reply =
        PostXml(ws, ws.state.gcWeb + QStringLiteral("/InteractData/XmlChangeWsNo.aspx"), request.text(true), &status);
    if (reply.isEmpty()) return false;  // "返回信息为空" stays pending

    const XmlReply xml = readXmlReply(reply, kShortXmlReply, QStringLiteral("XmlChangeWsNo.aspx"));
    // A reply the bounded reader refuses counts as no change and leaves no error pending.
    if (!xml.readable()) {
        ws.err.clear();
        return false;
    }
    const QDomElement error = xml.root().firstChildElement(QStringLiteral("error"));
    // an error page is never the server's consent, whatever it says
    return !error.isNull() && error.text() == QStringLiteral("换机成功") && platform::HttpReply::successStatus(status);
}

void cloudChangeWs(Workstation& ws) {
    const QString stuNo = ws.state.upStuBakNo;
    if (stuNo.isEmpty()) {
        box(ws, QStringLiteral("无考生正在参加考试！"), MsgIcon::Exclamation);
        return;
    }
    const QString target = ws.state.comWsNew.text();
    // Checked before isTarget so that the no-free notice gets its own message instead of the
    // generic prompt.
    if (target.contains(QStringLiteral("无可用"))) {
        box(ws, QStringLiteral("无可用考试机！"), MsgIcon::Exclamation);
        return;
    }
    if (!isTarget(target)) {
        box(ws, QStringLiteral("请选择要换到的考试机号！"), MsgIcon::Exclamation);
        return;
    }
    if (ws.ui->messageBox(QStringLiteral("真得要进行网络换机操作吗?"), MsgButtons::YesNo, MsgIcon::Question, {}, 1) !=
        platform::MsgResult::Yes)
        return;

    ws.ui->setBusy(true);
    MoveArchiveRun run(ws, stuNo, ClientLayout::Test2);
    run.build();

    if (run.ok()) {
        // the copy kept on this workstation, never deleted by the tool
        const QString kept = ClientPath(ws, QStringLiteral("databak/upQuillet"));
        // An existing folder is used as it is; only a missing one goes through
        // ClearOrCreateFolder, which returns 0 on success.
        const bool folderReady = QFileInfo(kept).isDir() || CFileSystem(ws).ClearOrCreateFolder(kept) == 0;
        if (!folderReady || !run.copyArchiveTo(kept + u'/' + run.archiveName())) {
            ws.ui->messageBox(QStringLiteral("备份换机文件失败！"), MsgButtons::Ok, MsgIcon::Critical,
                              QStringLiteral("错误"));
        }
    }

    // Only a complete archive of this run goes to the server.
    if (run.ok()) {
        const QString url = serverAddress(ws) + QStringLiteral("/InteractData/upfile.aspx?stuno=") +
                            platform::urlComponent(stuNo) + QStringLiteral("&proid=") +
                            platform::urlComponent(GetProId(ws));
        // Any reply other than a stored upload calls run.drop() before run.ok() is checked again
        // below.
        if (!uploadMoveFile(ws, run.archivePath(), url).stored) run.drop();
    }

    // The pending error from here on is the clean-up's own, shown and logged on failure.
    run.clearWorkFolder();
    // The failure box adds the description of the pending error, which at this point is the one
    // left by clearWorkFolder or by an earlier step.
    if (!run.ok()) {
        run.endWait();
        ws.ui->setBusy(false);
        ws.ui->messageBox(QStringLiteral("客户端换机失败，请重新操作！") +
                              (ws.err.isSet() ? ws.err.description : QString()),
                          MsgButtons::Ok, MsgIcon::Critical, kTitle);
        WriteLogQuietly(ws, stuNo, QStringLiteral("Quillet 云换机失败"));
        return;
    }

    run.step(steps::kServer);
    const bool changed = requestChangeWsNo(ws);
    // The server has moved the candidate: take all of its rows off here, or none.
    if (changed) run.deleteCandidateRows();
    run.endWait();
    if (changed) {
        box(ws, QStringLiteral("考生答题数据网络换机完成！"), MsgIcon::Information);
        WriteLogQuietly(ws, stuNo, QStringLiteral("Quillet 云换机完成"));
    } else {
        box(ws, QStringLiteral("客户端换机失败，请重新操作！"), MsgIcon::Information);
        WriteLogQuietly(ws, stuNo, QStringLiteral("Quillet 云换机失败"));
    }
    ws.ui->setBusy(false);
    // The browsers are closed after both outcomes of the server request, but not after the early
    // failure return above.
    CloseBrowsers(ws);
}

}  // namespace ws
