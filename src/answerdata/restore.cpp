#include "answerdata/restore.h"

#include "answerdata/journal.h"
#include "answerdata/transfer.h"
#include "answerdata/waitsteps.h"
#include "platform/database.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "workstation/answertree.h"
#include "workstation/cfilesystem.h"
#include "workstation/config.h"
#include "workstation/logtable.h"
#include "workstation/operatornotes.h"
#include "workstation/pathops.h"
#include "workstation/shell.h"
#include "workstation/workstation.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QSqlRecord>
#include <cstdio>
#include <optional>
#include <utility>

namespace ws {

using platform::MsgButtons;
using platform::MsgIcon;
using platform::MsgResult;

namespace {

const QString kTitle = QStringLiteral("考生数据恢复");
constexpr int kAnswerFolderError = 5556;

// Runs the archiver in the work folder and waits for it. True only when it ran to its
// end and said so: an archive that breaks off half-way still leaves the entries before
// the break on disk, which must not pass for a complete copy.
// A program that could not run (refused by the trust rule, say) leaves why in `failure`.
bool unpack(Workstation& ws, const QString& program, const QStringList& args, const QString& workFolder,
            platform::PendingError& failure) {
    int code = -1;
    platform::resumeNext(failure, [&] { code = ShellAndWait(ws, program, args, workFolder); });
    return code == 0;
}

// The entries of a folder, without the one called `except`.
QStringList entriesExcept(const QString& folder, const QString& except) {
    QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.removeAll(except);
    return names;
}

// Moves every entry of `from` (but `except`) into `to` by renaming; both lie on one
// volume. Returns the names moved; `ok` is false when one could not be moved.
QStringList renameEntries(const QString& from, const QString& to, const QString& except, bool& ok) {
    QStringList moved;
    ok = true;
    for (const QString& name : entriesExcept(from, except)) {
        if (renamePath(from + '/' + name, to + '/' + name) != 0) {
            ok = false;
            break;
        }
        moved << name;
    }
    return moved;
}

QString asidePath(const QString& czkt, const QString& asideName) { return czkt + '/' + asideName; }

// The hidden folder of the restore run `run` (its time stamp, "-<n>" added when taken).
QString asideNameOf(const QString& run) { return QStringLiteral(".restore-old-") + run; }

// Puts the old entries back from the hidden folder. removeNew: first remove what came in
// (every entry but the hidden folder). True when the hidden folder is gone again.
bool putOldBack(CFileSystem& fs, const QString& czkt, const QString& asideName, bool removeNew) {
    const QString aside = asidePath(czkt, asideName);
    if (!QFileInfo(aside).isDir()) return true;
    bool ok = true;
    if (removeNew)
        for (const QString& name : entriesExcept(czkt, asideName)) ok = fs.DelFolderOrFile(czkt + '/' + name) == 0 && ok;
    if (!ok) return false;
    renameEntries(aside, czkt, QString(), ok);
    return ok && removeEmptyFolder(aside) && syncFolder(czkt);
}

// The candidate's rows of the workstation database as one digest, and the log's last
// key: what tells at recovery whether the restore's transaction was committed.
QString rowsDigest(const QString& connStr, const QString& stuNo) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    platform::PendingError ignored;
    platform::resumeNext(ignored, [&] {
        platform::Database db(connStr, true);
        for (const char* table : {"result", "stu_exm", "student0"}) {
            if (!db.tableExists(QLatin1String(table))) continue;
            QSqlQuery q = db.exec(QStringLiteral("select * from %1 where stu_no = ? order by rowid").arg(QLatin1String(table)), {stuNo});
            while (q.next()) {
                const QSqlRecord r = q.record();
                for (int i = 0; i < r.count(); ++i) {
                    hash.addData(r.isNull(i) ? QByteArray("\\0N") : r.value(i).toString().toUtf8());
                    hash.addData(QByteArray(1, '\x1f'));
                }
                hash.addData(QByteArray(1, '\x1e'));
            }
        }
        if (db.tableExists(QStringLiteral("log")))
            hash.addData(db.scalar(QStringLiteral("select max(rowid) from log")).toString().toUtf8());
    });
    return QString::fromLatin1(hash.result().toHex());
}

// The layout's workstation database has an exam that has not ended; a database that
// cannot be read counts as one.
bool examRunning(const QString& connStr) {
    bool running = true;
    platform::PendingError ignored;
    platform::resumeNext(ignored, [&] {
        platform::Database db(connStr, true);
        running = !db.rows(QStringLiteral("select * from stu_exm where exm_endtime is null order by id desc limit 1")).empty();
    });
    return running;
}

// The archive's database holds an exam row of the candidate; an unreadable one does not.
bool archiveHasCandidate(const QString& connStr, const QString& stuNo) {
    bool found = false;
    platform::PendingError ignored;
    platform::resumeNext(ignored, [&] {
        platform::Database db(connStr, true);
        found = !db.rows(QStringLiteral("select * from stu_exm where stu_no = ? limit 1"), {stuNo}).empty();
    });
    return found;
}

// The answers now in the answer folder go once the restore is done: a line for the
// question that names the folder and what it holds ("" when it holds no file).
QString replacedAnswersNote(const QString& czkt) {
    qint64 files = 0, bytes = 0;
    QDirIterator it(czkt, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++files;
        bytes += it.fileInfo().size();
    }
    if (files == 0) return {};
    return QStringLiteral("\n答题文件夹【%1】中现有的%2个文件（共%3）将被替换。")
        .arg(czkt)
        .arg(files)
        .arg(answerSizeText(bytes));
}

void writeLogRow(Workstation& ws, const QString& stuNo, const QString& comment) {
    platform::PendingError atCall = ws.err;
    if (!ws.resume([&] { WriteLog(ws, stuNo, comment, {}, {}, {}, {}); })) ws.err = atCall;
}

void restore(Workstation& ws, const QString& archivePath, ClientLayout layout) {
    platform::UserInterface& ui = *ws.ui;
    const bool test2 = layout == ClientLayout::Test2;

    if (archivePath.isEmpty()) {
        ui.messageBox(QStringLiteral("请选择要恢复考生的备份文件"));
        return;
    }
    if (!recoverInterruptedWork(ws)) return;
    QString path = archivePath;
    path.replace('\\', '/');
    const QString fileName = path.mid(path.lastIndexOf('/') + 1);
    if (fileName.size() < 8) return;
    const QString stuNo = fileName.mid(4, fileName.size() - 8);
    // The number names a folder below the work folder and the files in it: one plain name.
    if (!isSafeCandidateNo(stuNo)) {
        ui.messageBox(QStringLiteral("备份文件名【%1】中没有有效的考号，不能恢复数据！").arg(fileName), MsgButtons::Ok,
                      MsgIcon::Exclamation, kTitle);
        return;
    }
    ws.state.gcstrStuNo = stuNo;

    ws.err.clear();
    bool ok = true;
    // The last recorded failure: appended to the failure message, the failure log row's error.
    platform::PendingError failure;
    ui.setBusy(true);

    const QString tmp = ClientPath(ws, QStringLiteral("tmp"));
    const QString rar = ClientPath(ws, QStringLiteral("rar.exe"));
    const QString archiveCopy = tmp + QStringLiteral("/move") + stuNo + QStringLiteral(".dat");
    const QString targetDb = test2 ? Test2DbPath(ws) : Test1DbPath(ws);
    auto connStr = [&](const QString& file) { return test2 ? Test2DbConnStr(ws, file) : Test1DbConnStr(ws, file); };
    CFileSystem fs(ws);
    // The wait box names the step that runs; it is closed before each message.
    std::optional<platform::WaitBox> wait;
    const auto show = [&](const QString& text) {
        if (wait) wait->setText(text);
        else wait.emplace(ui, text, false);  // the restore keeps its own pointer
    };

    if (!QFileInfo(rar).isFile()) {
        ui.setBusy(false);
        ui.messageBox(QStringLiteral("解压工具文件RAR.EXE不存在，不能解压！"), MsgButtons::Ok, MsgIcon::Exclamation,
                      QStringLiteral("错误"));
        ok = false;
    } else if (!QFileInfo(path).isFile()) {
        ui.messageBox(QStringLiteral("找不到考生备份数据文件，无法恢复！"), MsgButtons::Ok, MsgIcon::Information, kTitle);
        ui.setBusy(false);
        return;
    } else if (platform::isWithin(path, tmp)) {
        // The work folder is emptied first: the chosen file would go before it was copied.
        ui.setBusy(false);
        ui.messageBox(QStringLiteral("备份文件【%1】位于工作文件夹【%2】之内，恢复时会被清空，请先将它移到其他文件夹！")
                          .arg(path, tmp),
                      MsgButtons::Ok, MsgIcon::Exclamation, kTitle);
        return;
    }

    // Work folder, copies, unpacking and its check: a failure goes straight to the clearing.
    if (ok) {
        show(steps::kCopyingArchive);
        if (!QFileInfo(tmp).isDir() && fs.CreateFolder(tmp) != 0) ok = false;
        if (fs.ClearOrCreateFolder(tmp) != 0) ok = false;
        if (!ok) failure.set(ws.err.number, QStringLiteral("无法清空工作文件夹【%1】：%2").arg(tmp, fs.failureText()));
    }
    if (ok) {
        // Work copies: a failure starts over from the chosen file, so they need not wait for the disk.
        fs.setDurable(false);
        for (const auto& [from, to] : {std::pair{rar, tmp + QStringLiteral("/rar.exe")}, std::pair{path, archiveCopy}}) {
            if (fs.CopyFolderOrFile(from, to) == 0) continue;
            failure.set(ws.err.number, QStringLiteral("无法把【%1】复制到工作文件夹【%2】：%3").arg(from, tmp, fs.failureText()));
            ok = false;
            break;
        }
        fs.setDurable(true);
    }
    if (ok) {
        show(steps::kUnpacking);
        const bool unpacked =
            test2 ? unpack(ws, QStringLiteral("./rar.exe"), {QStringLiteral("x"), QStringLiteral("move") + stuNo + QStringLiteral(".dat")}, tmp, failure)
                  : unpack(ws, rar, {QStringLiteral("x"), archiveCopy, tmp}, tmp, failure);
        const QString folder = tmp + QLatin1Char('/') + stuNo;
        const QFileInfo db(platform::clientPath(folder, QStringLiteral("question.mdb")));
        const QFileInfo czkt(platform::clientPath(folder, QStringLiteral("CZKT")));
        if (!unpacked || !db.isFile() || !czkt.isDir() || czkt.isSymLink()) {
            ok = false;
            wait.reset();
            ui.setBusy(false);
            // why the archiver did not run, or the full disk it met, beside the Part's words
            ui.messageBox(withNotes(QStringLiteral("备份数据文件解压失败！"),
                                    {failure.isSet() ? failure.description : QString(), fullDiskCause(0, {tmp})}),
                          MsgButtons::Ok, MsgIcon::Exclamation, QStringLiteral("错误"));
        }
    }

    // The unpacked answers move into the answer folder as they are: a link among them would
    // lead out of it once there (the archiver only checked it against the work folder).
    if (ok) {
        show(steps::kChecking);
        const QString link = linkInAnswerTree(platform::clientPath(tmp + QLatin1Char('/') + stuNo, QStringLiteral("CZKT")));
        if (!link.isEmpty()) {
            ok = false;
            failure.set(kAnswerFolderError,
                        answerTreeLinkMessage(stuNo + QStringLiteral("/CZKT") + (link == u'.' ? QString() : u'/' + link)));
        }
    }

    if (ok) {
        const QString folder = tmp + QLatin1Char('/') + stuNo;
        const QString sourceDb = platform::clientPath(folder, QStringLiteral("question.mdb"));
        const QString sourceCzkt = platform::clientPath(folder, QStringLiteral("CZKT"));

        // Refusals: nothing changed, tmp keeps the unpacked archive.
        if (test2 && examRunning(connStr(targetDb))) {
            wait.reset();
            ui.messageBox(QStringLiteral("本机正在进行正式考试，不能进行数据恢复"), MsgButtons::Ok, MsgIcon::Critical,
                          QStringLiteral("数据恢复"));
            ui.setBusy(false);
            return;
        }
        if (!archiveHasCandidate(connStr(sourceDb), stuNo)) {
            wait.reset();
            ui.setBusy(false);
            ui.messageBox(QStringLiteral("考号与数据文件数据不一致，不能恢复数据"), MsgButtons::Ok, MsgIcon::Critical,
                          QStringLiteral("数据恢复"));
            return;
        }
        wait.reset();
        if (ui.messageBox(QStringLiteral("真的恢复考生") + stuNo + QStringLiteral("的答题数据到当前考试机吗？") +
                              replacedAnswersNote(CzktPath(ws, QStringLiteral("0"))),
                          MsgButtons::YesNo, MsgIcon::Question, kTitle, 0) != MsgResult::Yes) {
            ui.setBusy(false);
            return;
        }

        show(steps::kMovingIn);
        const QString czkt = CzktPath(ws, QStringLiteral("0"));
        QString folderFailure;
        if (!QFileInfo(czkt).isDir() && fs.CreateFolder(czkt) != 0)
            folderFailure = QStringLiteral("考生上机答题文件夹【%1】无法创建（%2），答题文件夹未改动").arg(czkt, ws.err.description);
        // The run's name names its hidden folder: the record holds the name, never the path.
        const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmss"));
        const QString first = asidePath(czkt, asideNameOf(stamp));
        const QString run = stamp + platform::unusedPath(first).mid(first.size());  // "-<n>" when taken
        const QString asideName = asideNameOf(run);
        const QString aside = asidePath(czkt, asideName);
        const QString journalFailure = QStringLiteral("操作记录无法写入【%1】，答题文件夹未改动").arg(journalFolder(ws));

        // Recorded before the first change: what the next start needs to finish or undo it.
        std::unique_ptr<platform::JournalRecord> journal;
        if (folderFailure.isEmpty()) {
            journal = beginJournal(ws, QStringLiteral("restore"),
                                   {{QStringLiteral("stuNo"), stuNo},
                                    {QStringLiteral("archiveName"), fileName},
                                    {QStringLiteral("layout"), test2 ? 2 : 1},
                                    {QStringLiteral("run"), run},
                                    {QStringLiteral("rowsBefore"), rowsDigest(connStr(targetDb), stuNo)}});
            if (!journal)
                folderFailure = journalFailure;
        }
        crashPoint("restore-begun");

        // The old entries move into a hidden folder inside the answer folder (a rename in one
        // folder: no right on the folder above is needed) and stay there until the rows are in.
        if (folderFailure.isEmpty()) {
            bool moved = !QFileInfo::exists(aside) && makeFolder(aside) == 0;
            if (moved) renameEntries(czkt, aside, asideName, moved);
            moved = moved && syncFolder(czkt) && syncFolder(aside);
            if (!moved) {
                putOldBack(fs, czkt, asideName, false);
                folderFailure = QStringLiteral("考生上机答题文件夹【%1】中的文件无法移开，答题文件夹未改动").arg(czkt);
            }
        }
        if (folderFailure.isEmpty() && !journal->setPhase(QStringLiteral("moving-in"))) {
            putOldBack(fs, czkt, asideName, false);
            folderFailure = journalFailure;
        }
        crashPoint("restore-aside");

        // The unpacked copy in tmp is ours and goes with tmp: its data is made durable, then
        // its entries are moved in (renames on one volume; across volumes a durable copy).
        if (folderFailure.isEmpty()) {
            const bool empty = entriesExcept(sourceCzkt, QString()).isEmpty();
            if (!empty && (fs.SyncTree(sourceCzkt) != 0 || fs.MoveFolderOrFile(sourceCzkt + QStringLiteral("/*"), czkt) != 0)) {
                const QString reason = ws.err.description;
                if (putOldBack(fs, czkt, asideName, true))
                    folderFailure = QStringLiteral("考生上机答题文件夹复制失败（%1），原答题文件夹已还原").arg(reason);
                else
                    folderFailure = QStringLiteral("考生上机答题文件夹复制失败（%1），原答题文件保存在【%2】，请手动移回【%3】")
                                        .arg(reason, aside, czkt);
            } else if (!journal->setPhase(QStringLiteral("swapped"))) {
                putOldBack(fs, czkt, asideName, true);
                folderFailure = journalFailure;
            }
        }
        crashPoint("restore-swapped");

        if (!folderFailure.isEmpty()) {
            failure.set(kAnswerFolderError, folderFailure);
            // The old answer folder is back: writing the rows now would mix two states.
            ok = false;
            if (journal) journal->finish();
        } else {
            show(steps::kWritingRows);
            TransferOptions options;
            options.completeLogTable = false;
            options.pendingErrorBlocksLog = true;
            // All of the candidate's rows arrive together, with the answer log rows, or none:
            // a failed restore leaves the workstation as it was, ready for another try.
            options.oneTransaction = true;
            options.rollbackOnFailure = true;
            if (test2) options.answerLogComment = QStringLiteral("Quillet 答题数据恢复：");
            TransferOutcome outcome = TransferCandidateRows(ws, sourceDb, targetDb, layout, stuNo,
                                                            test2 ? TableSet::Test2 : TableSet::Test1, options);
            outcome.source.reset();
            crashPoint("restore-rows");
            if (!outcome.complete) {
                ok = false;
                const bool back = putOldBack(fs, czkt, asideName, true);
                failure.set(platform::errnum::Database,
                            back ? QStringLiteral("考生答题记录未能写入本机数据库（%1），答题文件夹和答题记录均未改动").arg(outcome.failure)
                                 : QStringLiteral("考生答题记录未能写入本机数据库（%1），原答题文件保存在【%2】，请手动移回【%3】")
                                       .arg(outcome.failure, aside, czkt));
                if (back) journal->finish();
            } else {
                // Unwritten, the record stays at "swapped", from which a recovery finds the
                // commit by the rows' digest.
                (void)journal->setPhase(QStringLiteral("committed"));
                crashPoint("restore-committed");
                // The new answers and rows are in place; the old files go.
                if (fs.DelFolderOrFile(aside) != 0)
                    std::fprintf(stderr, "restore: old answer files left at %s\n", qPrintable(aside));
                else
                    syncFolder(czkt);
                journal->finish();
            }
        }
    }

    // Always: empty the work folder.
    show(steps::kClearing);
    if (fs.ClearOrCreateFolder(tmp) != 0) {
        ok = false;
        failure = ws.err;
        failure.description = withNotes(ws.err.description, {fileStepCause(fs, {tmp})});
    }
    wait.reset();
    ui.setBusy(false);
    if (ok) {
        ui.messageBox(QStringLiteral("答题数据恢复成功，可以继续考试！"));
        if (test2) writeLogRow(ws, stuNo, QStringLiteral("Quillet 答题数据恢复成功"));
        return;
    }
    failure.description =
        withNotes(failure.description,
                  {fullDiskCause(0, {tmp, CzktPath(ws, QStringLiteral("0")), QFileInfo(targetDb).absolutePath()})});
    ws.err = failure;
    ui.messageBox(QStringLiteral("答题数据恢复失败！") + failure.description, MsgButtons::Ok, MsgIcon::Exclamation, QStringLiteral("错误"));
    if (test2) writeLogRow(ws, stuNo, QStringLiteral("Quillet 答题数据恢复失败"));
}

}  // namespace

bool isSafeCandidateNo(const QString& stuNo) { return platform::isSafePathComponent(stuNo); }

platform::RecoveryOutcome recoverRestore(Workstation& ws, const QJsonObject& record, QString& note) {
    static const QRegularExpression runName(QStringLiteral("^[0-9]{14}(-[0-9]{1,4})?$"));
    static const QRegularExpression digest(QStringLiteral("^[0-9a-f]{64}$"));
    const QString stuNo = record.value(QStringLiteral("stuNo")).toString();
    const QString archiveName = record.value(QStringLiteral("archiveName")).toString();
    const QString run = record.value(QStringLiteral("run")).toString();
    const QString phase = record.value(QStringLiteral("phase")).toString();
    QString problem = recordProblem(record, {QStringLiteral("archiveName"), QStringLiteral("run"), QStringLiteral("rowsBefore")},
                                    {QStringLiteral("begun"), QStringLiteral("moving-in"), QStringLiteral("swapped"),
                                     QStringLiteral("committed")});
    if (problem.isEmpty() && !runName.match(run).hasMatch()) problem = QStringLiteral("其中的运行标记无效");
    if (problem.isEmpty() && !digest.match(record.value(QStringLiteral("rowsBefore")).toString()).hasMatch())
        problem = QStringLiteral("其中的答题记录摘要无效");
    if (problem.isEmpty() && !archiveName.isEmpty() && !platform::isSafePathComponent(archiveName))
        problem = QStringLiteral("其中的备份文件名无效");
    const QString czkt = CzktPath(ws, QStringLiteral("0"));
    // The restore makes its hidden folder itself: a link there was put by someone else.
    if (problem.isEmpty() && QFileInfo(asidePath(czkt, asideNameOf(run))).isSymLink())
        problem = QStringLiteral("答题文件夹中的【%1】是一个链接").arg(asideNameOf(run));
    if (!problem.isEmpty()) {
        note = QStringLiteral("发现一条答题数据恢复的操作记录，%1。").arg(problem);
        return platform::RecoveryOutcome::Refused;
    }
    // Every place is this workstation's own, as the restore itself computes it.
    const bool test2 = record.value(QStringLiteral("layout")).toInt() == 2;
    const QString tmp = ClientPath(ws, QStringLiteral("tmp"));
    const QString db = test2 ? Test2DbPath(ws) : Test1DbPath(ws);
    const QString asideName = asideNameOf(run);
    const QString what = QStringLiteral("考生%1的答题数据恢复（备份文件【%2】）被中断，").arg(stuNo, archiveName);
    CFileSystem fs(ws);
    const QString aside = asidePath(czkt, asideName);
    // After the commit the new state is complete; before it, the old one is kept whole.
    bool committed = phase == QLatin1String("committed");
    if (phase == QLatin1String("swapped")) {
        const QString connStr = test2 ? Test2DbConnStr(ws, db) : Test1DbConnStr(ws, db);
        committed = rowsDigest(connStr, stuNo) != record.value(QStringLiteral("rowsBefore")).toString();
    }
    bool done;
    if (committed) {
        done = !QFileInfo::exists(aside) || fs.DelFolderOrFile(aside) == 0;
        if (done) syncFolder(czkt);
        note = what + (done ? QStringLiteral("答题记录已写入，恢复已完成：答题文件夹为备份文件中的内容。")
                            : QStringLiteral("答题记录已写入，但原答题文件【%1】无法删除，请手动删除。").arg(aside));
    } else if (phase != QLatin1String("begun") && !QFileInfo(aside).isDir()) {
        // The old files should wait there (the answer root may have been changed since):
        // what is in the answer folder now is all there is, so it stays.
        done = true;
        note = what + QStringLiteral("未找到原答题文件的暂存文件夹【%1】，答题文件夹未作改动，请检查其内容。").arg(aside);
    } else {
        // "begun": nothing came in yet (old entries may be partly aside); "moving-in" and
        // later: what came in goes first.
        done = putOldBack(fs, czkt, asideName, phase != QLatin1String("begun"));
        note = what + (done ? QStringLiteral("已撤销：答题文件夹和答题记录保持恢复前的状态，可以重新恢复。")
                            : QStringLiteral("原答题文件保存在【%1】，无法自动移回，请手动移回【%2】。").arg(aside, czkt));
    }
    // what is left in tmp is cleared by the next run's first step
    if (done && QFileInfo(tmp).isDir() && fs.ClearOrCreateFolder(tmp) != 0)
        qWarning().noquote() << "restore: work folder not cleared:" << fs.failureText();
    ws.err.clear();
    return done ? platform::RecoveryOutcome::Done : platform::RecoveryOutcome::Failed;
}

void restoreStuDataTest1(Workstation& ws, const QString& archivePath) { restore(ws, archivePath, ClientLayout::Test1); }
void restoreStuDataTest2(Workstation& ws, const QString& archivePath) { restore(ws, archivePath, ClientLayout::Test2); }

}  // namespace ws
