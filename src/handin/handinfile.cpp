/*
 * Builds the hand-in file of the candidate at this workstation. genHandInFile scores the candidate
 * again, looks up the newest exam row, checks the names and hands a PackPlan to packHandInFile.
 * packHandInFile clears the work folder, copies the answer folder and the database into it, runs
 * the archiver there and copies the archive into the backup folder, returning the first failed
 * step's text. On success, the archive's databak path goes into ws.state.txtUploadFile for handing
 * in, and databak is opened for the operator.
 */
#include "handin/handinfile.h"

#include "archiver/archiver_cli.h"
#include "handin/handincommon.h"
#include "platform/database.h"
#include "platform/errors.h"
#include "platform/ui.h"
#include "scoring/judgerun.h"
#include "workstation/cfilesystem.h"
#include "workstation/config.h"
#include "workstation/operatornotes.h"
#include "workstation/pathops.h"
#include "workstation/workstation.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

namespace ws {

using platform::MsgButtons;
using platform::MsgIcon;

namespace handin {

bool namesUsable(const QString& stuNo, const QString& exmNo) {
    // A leading "-" would make the name read as a switch, and a "-" in the candidate
    // number would make readers take a shorter number from the file name.
    return isSafeName(stuNo) && isSafeName(exmNo) && !stuNo.contains('-') && !exmNo.startsWith('-');
}

QString packHandInFile(Workstation& ws, const PackPlan& plan, const QString& stuNo, const QString& exmNo) {
    CFileSystem fs(ws);
    // The folder name joins with "_" and the file name with "-", so candidateOfFile can later take
    // the candidate number from the file name up to the dash.
    const QString folderName = stuNo + '_' + exmNo;
    const QString fileName = stuNo + '-' + exmNo + QStringLiteral(".dat");
    const QString sub = plan.workFolder + '/' + folderName;

    platform::UserInterface& ui = *ws.ui;
    // Each step's text is the Part's; the cause the operator can act on stands beside it
    // (a full disk, another account's entries).
    auto failed = [&](const QString& text, const QStringList& folders) {
        return withNotes(text, {fileStepCause(fs, folders)});
    };
    ui.setWaitMessage(QStringLiteral("正在清理交卷文件的工作文件夹..."));
    // The work folder is cleared so that an earlier run's archive and database go; the subfolder
    // is then made afresh for this candidate's answers.
    if (fs.ClearOrCreateFolder(plan.workFolder) != 0) return failed(QStringLiteral("清理文件出错！"), {plan.workFolder});
    if (fs.ClearOrCreateFolder(sub) != 0) return failed(QStringLiteral("清理文件出错！"), {plan.workFolder});

    const QString czkt = CzktPath(ws, QStringLiteral("0"));
    ui.setWaitMessage(QStringLiteral("正在复制答题文件..."));
    // A missing answer folder has no file-system cause to add, so the bare step text is returned.
    if (!QFileInfo(czkt).isDir()) return QStringLiteral("复制答题文件出错！");
    if (fs.CopyFolderOrFile(czkt + QStringLiteral("/*"), sub) != 0)
        return failed(QStringLiteral("复制答题文件出错！"), {plan.workFolder});
    ui.setWaitMessage(QStringLiteral("正在复制答题数据..."));
    if (fs.CopyFolderOrFile(plan.dbFile, plan.workFolder + QStringLiteral("/question.mdb")) != 0)
        return failed(QStringLiteral("复制答题数据出错！"), {plan.workFolder});

    // Both entries are named relative to the work folder, where the archiver runs, so the archive
    // stores them without the full path.
    const archiver::Invocation call =
        archiver::addCommand(fileName, {folderName, QStringLiteral("question.mdb")}, archivePassword(ws));
    ui.setWaitMessage(QStringLiteral("正在打包交卷文件 %1，请稍候...").arg(fileName));
    const int status = runArchiver(ws, plan.packer, call, plan.workFolder);
    const QString archive = plan.workFolder + '/' + fileName;
    if (status != 0) {
        // the disk is judged before the partial archive goes and frees its room
        const QString disk = fullDiskCause(0, {plan.workFolder});
        // a partial archive is never handed in
        if (!removePath(archive)) qWarning().noquote() << "pack: partial archive left:" << archive;
        return withNotes(QStringLiteral("压缩交卷文件出错！"), {disk});
    }
    ui.setWaitMessage(QStringLiteral("正在把交卷文件复制到备份文件夹..."));
    // Even with exit status 0, the archive must exist before it is copied.
    if (!QFileInfo(archive).isFile()) return QStringLiteral("备份答题数据出错！");
    if (fs.CopyFolderOrFile(archive, plan.backupFolder + '/') != 0)
        return failed(QStringLiteral("备份答题数据出错！"), {plan.backupFolder});
    return {};
}

}  // namespace handin

namespace {

void genHandInFile(Workstation& ws, bool test1) {
    platform::UserInterface& ui = *ws.ui;
    // The guard hides the wait message on every way out, including the early returns and the
    // catch.
    const auto hide = qScopeGuard([&] { ui.hideWait(); });
    try {
        platform::Database db(test1 ? Test1DbConnStr(ws) : Test2DbConnStr(ws));
        const QString candidate = ws.state.TextStuno;

        // TEST1 scores with judgeStudentTest1; TEST2 uses judgeStudent with no other database. A
        // false result returns without a message here.
        const bool judged = test1 ? judgeStudentTest1(ws, candidate) : judgeStudent(ws, candidate, QString());
        if (!judged) return;

        const ExamRow row = newestExamRow(db, candidate);
        // Only TEST2 refuses to pack while an operation answer stays unscored; the message names
        // the types to score by hand.
        if (!test1) {
            const QStringList unscored = unscoredOperationTypes(db, row.stuNo, row.exmNo);
            if (!unscored.isEmpty()) {
                ui.messageBox(unscoredMessage(unscored), MsgButtons::Ok, MsgIcon::Critical);
                return;
            }
        }

        QString error;
        QString fileName;
        if (!handin::namesUsable(row.stuNo, row.exmNo)) {
            error = QStringLiteral("考生号或考试号为空或含有不能用于文件名的字符！");
        } else {
            handin::PackPlan plan;
            plan.dbFile = test1 ? Test1DbPath(ws) : Test2DbPath(ws);
            const QString layoutFolder = test1 ? QStringLiteral("wemb") : GetItemId(ws);
            plan.workFolder = ClientPath(ws, layoutFolder + (test1 ? QStringLiteral("/test1/TMP") : QStringLiteral("/test2/TMP")));
            plan.packer = ClientPath(ws, layoutFolder + QStringLiteral("/rar.exe"));
            plan.backupFolder = ClientPath(ws, QStringLiteral("databak"));
            // This is the same name that packHandInFile builds; it is needed for the path stored
            // below.
            fileName = row.stuNo + '-' + row.exmNo + QStringLiteral(".dat");
            error = handin::packHandInFile(ws, plan, row.stuNo, row.exmNo);
        }
        ui.hideWait();
        if (!error.isEmpty()) {
            ui.messageBox(QStringLiteral("交卷文件生成失败，错误：") + error);
            return;
        }
        ui.messageBox(QStringLiteral("手动交卷文件生成成功,开始交卷！"));
        const QString databak = ClientPath(ws, QStringLiteral("databak"));
        // The state keeps the backup copy's path, not the work folder's, because the next packing
        // run clears the work folder.
        ws.state.txtUploadFile = databak + '/' + fileName;
        ui.openFolder(databak);
    } catch (const platform::VbError& e) {
        ui.hideWait();
        // A raised error adds a full-disk cause, judged on databak and on the database's folder.
        ui.messageBox(withNotes(QStringLiteral("手动交卷文件生成失败！") + e.description(),
                                {fullDiskCause(0, {ClientPath(ws, QStringLiteral("databak")),
                                                   QFileInfo(test1 ? Test1DbPath(ws) : Test2DbPath(ws)).absolutePath()})}));
    }
}

}  // namespace

void genHandInFileTest1(Workstation& ws) { genHandInFile(ws, true); }
void genHandInFileTest2(Workstation& ws) { genHandInFile(ws, false); }

}  // namespace ws
