#include "answerdata/backup.h"

#include "answerdata/journal.h"
#include "answerdata/movearchive.h"
#include "platform/paths.h"
#include "workstation/config.h"
#include "workstation/closeproc.h"
#include "workstation/logtable.h"
#include "workstation/operatornotes.h"
#include "workstation/workstation.h"

#include <QDir>
#include <QFileInfo>

namespace ws {

using platform::MsgButtons;
using platform::MsgIcon;

namespace {

void backupStuData(Workstation& ws, const QString& folder, ClientLayout layout) {
    const QString stuNo = ws.state.txtStuNo;
    if (stuNo.isEmpty()) {
        ws.ui->messageBox(QStringLiteral("无考生正在参加考试！"), MsgButtons::Ok, MsgIcon::Exclamation,
                          QStringLiteral("数据恢复"));
        return;
    }
    // The run empties tmp twice: a backup folder inside it would lose the archive.
    const QString tmp = ClientPath(ws, QStringLiteral("tmp"));
    if (platform::isWithin(folder, tmp)) {
        ws.ui->messageBox(QStringLiteral("备份文件夹【%1】位于工作文件夹【%2】之内，备份时会被清空，请选择其他文件夹！")
                              .arg(folder, tmp),
                          MsgButtons::Ok, MsgIcon::Exclamation, QStringLiteral("备份"));
        return;
    }
    if (!recoverInterruptedWork(ws)) return;
    if (ws.ui->messageBox(QStringLiteral("真得要生成备份数据吗?"), MsgButtons::YesNo, MsgIcon::Question, {}, 1) !=
        platform::MsgResult::Yes)
        return;

    ws.ui->setBusy(true);
    MoveArchiveRun run(ws, stuNo, layout);
    run.setOperation(QStringLiteral("backup"));
    run.build();
    // a failed copy is recorded by the run and said below
    const bool copied = run.ok() && run.copyArchiveTo(folder + u'/' + run.archiveName());
    run.clearWorkFolder();
    // Only a complete backup takes the candidate off, and then all of its rows or none.
    if (copied && run.ok() && !run.deleteCandidateRows())
        run.fail(ws.err.number,
                 withNotes(ws.err.description, {fullDiskCause(0, {QFileInfo(layout == ClientLayout::Test2 ? Test2DbPath(ws) : Test1DbPath(ws)).absolutePath()})}));
    run.endWait();

    ws.ui->setBusy(false);
    const bool test2 = layout == ClientLayout::Test2;
    // an older archive of that name was moved, not replaced: the operator learns where
    const QString kept = run.keptAside().isEmpty()
                             ? QString()
                             : QStringLiteral("\n备份文件夹中原有的同名备份文件已移到：") +
                                   QDir::toNativeSeparators(run.keptAside());
    if (run.ok()) {
        ws.ui->messageBox(QStringLiteral("考生答题数据备份成功！") + kept, MsgButtons::Ok, MsgIcon::Information,
                          QStringLiteral("备份"));
        if (test2) {
            ws.err.clear();
            WriteLogQuietly(ws, stuNo, QStringLiteral("Quillet 考生答题数据备份成功"));
        }
        CloseBrowsers(ws);
        ws.ui->openFolder(folder);
        return;
    }
    // A step after the copy failed: the archive stands whole in the backup folder and the
    // rows were not deleted. The operator learns both before making a second archive.
    const QString delivered =
        run.delivered().isEmpty()
            ? QString()
            : QStringLiteral("\n备份文件已复制到：") + QDir::toNativeSeparators(run.delivered()) +
                  QStringLiteral("\n考生的答题记录仍保留在本机，没有删除。") + kept;
    ws.ui->messageBox(QStringLiteral("考生答题数据备份失败！") + run.failureText() + delivered, MsgButtons::Ok,
                      MsgIcon::Critical, QStringLiteral("错误"));
    if (test2) {
        // the row's log_err is the last failure record
        if (run.failureNumber() != 0) ws.err.set(run.failureNumber(), run.failureText());
        else ws.err.clear();
        WriteLogQuietly(ws, stuNo, QStringLiteral("Quillet 考生答题数据备份失败"));
    }
}

}  // namespace

void backupStuDataTest1(Workstation& ws, const QString& folder) { backupStuData(ws, folder, ClientLayout::Test1); }

void backupStuDataTest2(Workstation& ws, const QString& folder) { backupStuData(ws, folder, ClientLayout::Test2); }

}  // namespace ws
