#include "answerdata/movearchive.h"

#include "answerdata/journal.h"
#include "answerdata/waitsteps.h"
#include "platform/database.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "workstation/cfilesystem.h"
#include "workstation/config.h"
#include "workstation/operatornotes.h"
#include "workstation/pathops.h"
#include "workstation/shell.h"
#include "workstation/workstation.h"

#include <QDebug>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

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

QString MoveArchiveRun::withCause(const QString& text, const CFileSystem& fs) const {
    return withNotes(text, {fileStepCause(fs, {tmp_})});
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

MoveArchiveRun::~MoveArchiveRun() {
    wait_.reset();
    if (journal_) journal_->finish();
}

void MoveArchiveRun::step(const QString& text) {
    if (wait_) wait_->setText(text);
}

void MoveArchiveRun::build() {
    if (!recoverInterruptedWork(ws_)) {
        drop();
        return;
    }
    // Recorded before tmp is touched: what the next start must clean if this run is cut short.
    journal_ = beginJournal(ws_, operation_,
                            {{QStringLiteral("stuNo"), stuNo_},
                             {QStringLiteral("layout"), layout_ == ClientLayout::Test2 ? 2 : 1}});
    if (!journal_) {
        fail(kCopyFailed, QStringLiteral("操作记录无法写入【%1】").arg(journalFolder(ws_)));
        return;
    }
    wait_.emplace(*ws_.ui, steps::kClearing, false);  // the callers keep their own pointer
    CFileSystem fs(ws_);
    // tmp is rebuilt after any failure: its copies need not wait for the disk.
    fs.setDurable(false);
    if (fs.ClearOrCreateFolder(tmp_) != 0) fail(kCleanupFailed, withCause(cleanupText(), fs));
    // the candidate's folder also when tmp failed
    if (!nameSafe_) fail(kCleanupFailed, cleanupText());
    else if (fs.ClearOrCreateFolder(content_) != 0) fail(kCleanupFailed, withCause(cleanupText(), fs));

    const QString copyDb = content_ + QStringLiteral("/question.mdb");
    if (ok_) {
        const QString templateDb = ClientPath(ws_, QStringLiteral("initdb/question.mdb"));
        if (!QFileInfo(templateDb).isFile()) {
            stepBox(QStringLiteral("数据源文件不存在，无法复制！"));
            drop();
        } else if (fs.CopyFolderOrFile(templateDb, copyDb) != 0) {
            fail(kCopyFailed, withCause(copyText(), fs));
        }
    }

    if (ok_) {
        step(steps::kCopyingRows);
        const bool test1 = layout_ == ClientLayout::Test1;
        TransferOptions options;
        options.oneTransaction = true;  // the archive's copy is ours alone until packed
        options.scratchTarget = true;
        transfer_ = TransferCandidateRows(ws_, test1 ? Test1DbPath(ws_) : Test2DbPath(ws_), copyDb, layout_, stuNo_,
                                          test1 ? TableSet::Test1 : TableSet::Test2, options);
        // An archive without all of the candidate's rows is no backup of them.
        if (!transfer_.complete)
            fail(kRowsNotCopied, withNotes(QStringLiteral("答题记录复制失败：") + transfer_.failure,
                                           {fullDiskCause(0, {tmp_})}));
    }

    // the answer folder in every case
    const QString czkt = CzktPath(ws_, QStringLiteral("0"));
    if (!QFileInfo(czkt).isDir()) {
        stepBox(QStringLiteral("考生上机答题文件夹不存在！"));
        drop();
    } else if (!nameSafe_) {
        fail(kCopyFailed, copyText());
    } else {
        // What goes into the archive stays inside the answer folder: a link out of it would
        // carry outside files along (or nothing, when it dangles).
        step(steps::kCopyingAnswers);
        QString escaping;
        if (fs.CopyTreeLinksInside(czkt, content_ + u'/', &escaping) != 0) {
            fail(kCopyFailed, escaping.isEmpty() ? withCause(copyText(), fs)
                                                 : QStringLiteral("考生上机答题文件夹中的链接【%1】指向答题文件夹之外，不能打包")
                                                       .arg(escaping));
        } else {
            // The hidden folder of a restore cut short is never packed.
            for (const QString& name : QDir(content_ + QStringLiteral("/CZKT"))
                                           .entryList({QStringLiteral(".restore-old-*")},
                                                      QDir::AllEntries | QDir::Hidden | QDir::System))
                if (fs.DelFolderOrFile(content_ + QStringLiteral("/CZKT/") + name) != 0)
                    fail(kCopyFailed, withCause(copyText(), fs));
            ws_.err.clear();
        }
    }

    int packed = -1;
    if (ok_) {
        step(steps::kPacking);
        // Why the archiver did not run (refused by the trust rule, missing, ended after the
        // wait limit): said beside the box, or the refusal would look like a broken archiver.
        QString cause;
        int number = 0;
        // "--": a candidate number that begins with "-" is a name, not a switch.
        try {
            packed = ShellAndWait(ws_, QStringLiteral("rar"),
                                  {QStringLiteral("a"), QStringLiteral("--"), archiveName(), stuNo_}, tmp_);
        } catch (const platform::VbError& e) {
            qWarning().noquote() << "rar:" << e.description() << e.source();
            number = e.number();
            cause = e.number() == platform::errnum::FileNotFound
                        ? QStringLiteral("找不到压缩程序 rar.exe：程序文件夹【%1】中没有它，请从安装包中放回一份")
                              .arg(QDir::toNativeSeparators(ws_.programFolder))
                        : e.description();
        }
        crashPoint("pack-done");
        // An archiver that failed may still have left a file: only both together count.
        if (packed != 0 || !QFileInfo(archivePath()).isFile()) {
            if (cause.isEmpty()) cause = fullDiskCause(0, {tmp_});
            stepBox(withNotes(QStringLiteral("压缩文件失败！"), {cause}));
            if (cause.isEmpty()) drop();
            else fail(number ? number : kCopyFailed, cause);
        }
    }
}

bool MoveArchiveRun::copyArchiveTo(const QString& target) {
    step(steps::kCopyingArchive);
    CFileSystem fs(ws_);
    // For the clean-up after a kill only: a half copy may lie beside the target.
    if (journal_) (void)journal_->setPhase(QStringLiteral("copying"), false);  // a note only: the copy does not depend on it
    // An archive of the same name may be the only copy of answers made earlier.
    bool movable = true;
    const QString kept = keepAside(target, movable);
    if (!movable) {
        fail(kCopyFailed, withNotes(QStringLiteral("文件夹中已有的【%1】无法移开，未复制").arg(target),
                                    {fullDiskCause(0, {QFileInfo(target).absolutePath()})}));
        return false;
    }
    crashPoint("copy-archive");
    if (fs.CopyFolderOrFile(archivePath(), target) == 0) {
        keptAside_ = kept;
        delivered_ = target;
        if (journal_) (void)journal_->setPhase(QStringLiteral("delivered"), false);  // told, not acted on
        crashPoint("archive-delivered");
        return true;
    }
    fail(kCopyFailed, withNotes(copyText(), {fileStepCause(fs, {QFileInfo(target).absolutePath(), tmp_})}));
    if (!kept.isEmpty()) {
        const QString name = QFileInfo(target).fileName();
        if (renamePath(kept + u'/' + name, target) == 0 && !removeEmptyFolder(kept))
            qWarning().noquote() << "backup: empty folder left:" << kept;
    }
    return false;
}

void MoveArchiveRun::clearWorkFolder() {
    step(steps::kClearing);
    CFileSystem fs(ws_);
    if (fs.ClearOrCreateFolder(tmp_) != 0) fail(kCleanupFailed, withCause(cleanupText(), fs));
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
    crashPoint("rows-deleted");
    return ok;
}

platform::RecoveryOutcome recoverMoveArchive(Workstation& ws, const QJsonObject& record, QString& note) {
    const bool backup = record.value(QStringLiteral("operation")).toString() == QLatin1String("backup");
    const QString problem =
        recordProblem(record, {}, {QStringLiteral("begun"), QStringLiteral("copying"), QStringLiteral("delivered")});
    if (!problem.isEmpty()) {
        note = (backup ? QStringLiteral("发现一条答题数据备份的操作记录，%1。") : QStringLiteral("发现一条云换机的操作记录，%1。"))
                   .arg(problem);
        return platform::RecoveryOutcome::Refused;
    }
    const QString stuNo = record.value(QStringLiteral("stuNo")).toString();
    const QString phase = record.value(QStringLiteral("phase")).toString();
    const bool test2 = record.value(QStringLiteral("layout")).toInt() == 2;
    const QString what = backup ? QStringLiteral("考生%1的答题数据备份被中断，").arg(stuNo)
                                : QStringLiteral("考生%1的云换机被中断，").arg(stuNo);
    CFileSystem fs(ws);
    QStringList done;
    // Half copies of the archive: the workstation change copies it into a folder of the
    // client; the backup's folder was the operator's choice, which the record does not name.
    const QString archive = QStringLiteral("move") + stuNo + QStringLiteral(".dat");
    const QString prefix = archive + QStringLiteral(".~cp");
    if (backup) {
        if (phase == QLatin1String("copying"))
            done << QStringLiteral("备份文件夹中可能留有复制了一半的文件【%1……】，可以删除").arg(prefix);
    } else {
        const QDir kept(ClientPath(ws, QStringLiteral("databak/upQuillet")));
        for (const QString& name : kept.entryList({prefix + QStringLiteral("*")}, QDir::Files | QDir::Hidden | QDir::System))
            if (name.size() == prefix.size() + 6 && fs.DelFolderOrFile(kept.filePath(name)) != 0)
                done << QStringLiteral("复制了一半的文件【%1】无法删除，可以手动删除").arg(kept.filePath(name));
    }
    const QString tmp = ClientPath(ws, QStringLiteral("tmp"));
    bool ok = true;
    if (QFileInfo(tmp).isDir()) ok = fs.ClearOrCreateFolder(tmp) == 0;
    done << (ok ? QStringLiteral("工作文件夹已清理")
                : withNotes(QStringLiteral("工作文件夹【%1】无法清理，请手动清理").arg(tmp), {foreignEntriesFix(fs.failureText())}));
    // The rows are deleted in one transaction: either all of them are still here or none.
    bool rowsHere = true;
    platform::PendingError ignored;
    platform::resumeNext(ignored, [&] {
        platform::Database db(test2 ? Test2DbConnStr(ws) : Test1DbConnStr(ws), true);
        rowsHere = db.scalar(QStringLiteral("select count(*) from stu_exm where stu_no = ?"), {stuNo}).toInt() > 0;
    });
    const bool delivered = phase == QLatin1String("delivered");
    if (rowsHere)
        done << (delivered ? QStringLiteral("考生的答题记录仍保留在本机，请重新操作")
                           : QStringLiteral("考生的答题数据仍全部保留在本机，请重新操作"));
    else
        done << QStringLiteral("考生的答题记录已保存在备份文件中并已从本机删除");
    note = what + done.join(QStringLiteral("，")) + QStringLiteral("。");
    ws.err.clear();
    return ok ? platform::RecoveryOutcome::Done : platform::RecoveryOutcome::Failed;
}

QString keepAside(const QString& target, bool& ok) {
    ok = true;
    const QFileInfo old(target);
    if (!old.exists() && !old.isSymLink()) return {};
    const QString folder = platform::unusedPath(old.absolutePath() + QStringLiteral("/旧备份-") +
                                                old.lastModified().toString(QStringLiteral("yyyyMMdd-HHmmss")));
    ok = !QFileInfo::exists(folder) && makeFolder(folder) == 0 && renamePath(target, folder + u'/' + old.fileName()) == 0;
    if (!ok) {
        if (!removeEmptyFolder(folder)) qWarning().noquote() << "backup: folder not removed:" << folder;
        return {};
    }
    syncFolder(folder);
    syncFolder(old.absolutePath());
    return folder;
}

}  // namespace ws
