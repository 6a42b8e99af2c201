#include "answerdata/movearchive.h"

#include "platform/database.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "workstation/cfilesystem.h"
#include "workstation/config.h"
#include "workstation/shell.h"
#include "workstation/workstation.h"

#include <QDebug>
#include <QFileInfo>

namespace ws {

MoveArchiveRun::MoveArchiveRun(Workstation& ws, QString stuNo, ClientLayout layout)
    : ws_(ws), stuNo_(std::move(stuNo)), layout_(layout), nameSafe_(platform::isSafePathComponent(stuNo_)),
      tmp_(ClientPath(ws, QStringLiteral("tmp"))), content_(tmp_ + u'/' + stuNo_) {}

QString MoveArchiveRun::archiveName() const { return QStringLiteral("move") + stuNo_ + QStringLiteral(".dat"); }

QString MoveArchiveRun::archivePath() const { return tmp_ + u'/' + archiveName(); }

QString MoveArchiveRun::cleanupText() const {
    return QStringLiteral("文件清理失败，请手动清理【") + tmp_ + QStringLiteral("】文件夹");
}

QString MoveArchiveRun::copyText() const {
    return QStringLiteral("文件复制失败，请清理【") + tmp_ + QStringLiteral("】文件夹后重试");
}

void MoveArchiveRun::fail(int number, const QString& text) {
    ok_ = false;
    failureNumber_ = number;
    failureText_ = text;
}

void MoveArchiveRun::stepBox(const QString& text) {
    ws_.ui->setBusy(false);
    ws_.ui->messageBox(text, platform::MsgButtons::Ok, platform::MsgIcon::Critical, QStringLiteral("错误"));
}

void MoveArchiveRun::build() {
    CFileSystem fs(ws_);
    if (fs.ClearOrCreateFolder(tmp_) != 0) fail(kCleanupFailed, cleanupText());
    // the candidate's folder also when tmp failed
    if (!nameSafe_ || fs.ClearOrCreateFolder(content_) != 0) fail(kCleanupFailed, cleanupText());

    const QString copyDb = content_ + QStringLiteral("/question.mdb");
    if (ok_) {
        const QString templateDb = ClientPath(ws_, QStringLiteral("initdb/question.mdb"));
        if (!QFileInfo(templateDb).isFile()) {
            stepBox(QStringLiteral("数据源文件不存在，无法复制！"));
            drop();
        } else if (fs.CopyFolderOrFile(templateDb, copyDb) != 0) {
            fail(kCopyFailed, copyText());
        }
    }

    if (ok_) {
        const bool test1 = layout_ == ClientLayout::Test1;
        TransferOptions options;
        options.oneTransaction = true;  // the archive's copy is ours alone until packed
        transfer_ = TransferCandidateRows(ws_, test1 ? Test1DbPath(ws_) : Test2DbPath(ws_), copyDb, layout_, stuNo_,
                                          test1 ? TableSet::Test1 : TableSet::Test2, options);
        // An archive without all of the candidate's rows is no backup of them.
        if (!transfer_.complete) fail(kRowsNotCopied, QStringLiteral("答题记录复制失败：") + transfer_.failure);
    }

    // the answer folder in every case
    const QString czkt = CzktPath(ws_, QStringLiteral("0"));
    if (!QFileInfo(czkt).isDir()) {
        stepBox(QStringLiteral("考生上机答题文件夹不存在！"));
        drop();
    } else if (!nameSafe_ || fs.CopyFolderOrFile(czkt, content_ + u'/') != 0) {
        fail(kCopyFailed, copyText());
    }

    if (ok_) {
        // "--": a candidate number that begins with "-" is a name, not a switch.
        try {
            ShellAndWait(ws_, QStringLiteral("rar"), {QStringLiteral("a"), QStringLiteral("--"), archiveName(), stuNo_},
                         tmp_);
        } catch (const platform::VbError& e) {
            // judged below by what is on disk
            qWarning().noquote() << "rar:" << e.description() << e.source();
        }
        if (!QFileInfo(archivePath()).isFile()) {
            stepBox(QStringLiteral("压缩文件失败！"));
            drop();
        }
    }
}

bool MoveArchiveRun::copyArchiveTo(const QString& target) {
    CFileSystem fs(ws_);
    if (fs.CopyFolderOrFile(archivePath(), target) == 0) return true;
    fail(kCopyFailed, copyText());
    return false;
}

void MoveArchiveRun::clearWorkFolder() {
    CFileSystem fs(ws_);
    if (fs.ClearOrCreateFolder(tmp_) != 0) fail(kCleanupFailed, cleanupText());
}

bool MoveArchiveRun::deleteCandidateRows() {
    platform::Database* db = transfer_.source.get();
    if (!db) {
        ws_.err.set(platform::errnum::Database, QStringLiteral("工作站数据库未打开"));
        return false;
    }
    const bool ok = ws_.resume([&] {
        platform::inTransaction(*db, [&] {
            db->exec(QStringLiteral("delete from result where stu_no = ?"), {stuNo_});
            if (layout_ == ClientLayout::Test2)
                db->exec(QStringLiteral("delete from student0 where stu_no = ?"), {stuNo_});
            db->exec(QStringLiteral("delete from stu_exm where stu_no = ?"), {stuNo_});
        });
    });
    transfer_.source.reset();
    return ok;
}

}  // namespace ws
