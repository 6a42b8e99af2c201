#include "answerdata/restore.h"

#include "answerdata/transfer.h"
#include "platform/database.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "workstation/cfilesystem.h"
#include "workstation/config.h"
#include "workstation/logtable.h"
#include "workstation/workstation.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlRecord>
#include <climits>
#include <cstdio>

namespace ws {

using platform::MsgButtons;
using platform::MsgIcon;
using platform::MsgResult;

namespace {

const QString kTitle = QStringLiteral("考生数据恢复");
constexpr int kDefaultWaitLimitSeconds = 3600;
constexpr int kAnswerFolderError = 5556;

// Runs the archiver in the work folder and waits for it, found and limited as
// ShellAndWait does, which does not hand back the exit status. True only when it ran to
// its end and said so: an archive that breaks off half-way still leaves the entries
// before the break on disk, which must not pass for a complete copy.
bool unpack(Workstation& ws, const QString& program, const QStringList& args, const QString& workFolder) {
    const QString path = platform::findProgram(program, {ws.programFolder, workFolder}, workFolder);
    if (path.isEmpty()) return false;
    bool ok = false;
    int limit = ws.settings.value(QStringLiteral("process"), QStringLiteral("wait_limit_seconds")).toInt(&ok);
    if (!ok || limit <= 0) limit = kDefaultWaitLimitSeconds;
    const platform::ChildResult r = platform::runAndWait(path, args, workFolder, limit > INT_MAX / 1000 ? -1 : limit * 1000);
    return r.status == platform::ChildResult::Status::Finished && r.exitCode == 0;
}

QString fieldText(const QSqlRecord& row, const char* name) {
    const int i = row.indexOf(QLatin1String(name));
    return i < 0 || row.isNull(i) ? QString() : row.value(i).toString();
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
        if (::rename(QFile::encodeName(from + '/' + name).constData(), QFile::encodeName(to + '/' + name).constData()) != 0) {
            ok = false;
            break;
        }
        moved << name;
    }
    return moved;
}

// Puts the archive's copy of the answer folder in place of the answer folder's content.
// The answer folder itself stays (its owner, rights and mount are the client's): its old
// entries are first moved into a hidden folder inside it (a rename in one folder, so it
// needs no right on the folder above), the new entries are moved in, and the old ones
// come back when that fails, so a failure loses nothing. Returns "" when done, otherwise
// the failure text (also left pending).
QString replaceAnswerFolder(Workstation& ws, CFileSystem& fs, const QString& source) {
    const QString czkt = CzktPath(ws, QStringLiteral("0"));
    auto failure = [&](const QString& text) {
        ws.err.set(kAnswerFolderError, text);
        return text;
    };
    if (!QFileInfo(czkt).isDir() && fs.CreateFolder(czkt) != 0)
        return failure(QStringLiteral("考生上机答题文件夹【%1】无法创建（%2），答题文件夹未改动").arg(czkt, ws.err.description));

    QString asideName = QStringLiteral(".restore-old-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmss"));
    for (int i = 2; QFileInfo::exists(czkt + '/' + asideName); ++i) asideName += QStringLiteral("-%1").arg(i);
    const QString aside = czkt + '/' + asideName;
    if (!QDir().mkdir(aside))
        return failure(QStringLiteral("考生上机答题文件夹【%1】无法写入，答题文件夹未改动").arg(czkt));
    bool ok = true;
    const QStringList old = renameEntries(czkt, aside, asideName, ok);
    if (!ok) {
        bool back = true;
        for (const QString& name : old)
            back = ::rename(QFile::encodeName(aside + '/' + name).constData(), QFile::encodeName(czkt + '/' + name).constData()) == 0 && back;
        if (back) QDir().rmdir(aside);
        return failure(QStringLiteral("考生上机答题文件夹【%1】中的文件无法移开，答题文件夹未改动").arg(czkt));
    }

    // The unpacked copy in tmp is ours and goes with tmp: its entries are moved in (a
    // rename on the same volume; across volumes a copy that is on disk before its source goes).
    const bool empty = entriesExcept(source, QString()).isEmpty();
    if (empty || fs.MoveFolderOrFile(source + QStringLiteral("/*"), czkt) == 0) {
        if (fs.DelFolderOrFile(aside) != 0)  // the new answers are in place; the old ones stay hidden beside them
            std::fprintf(stderr, "restore: old answer files left at %s\n", qPrintable(aside));
        ws.err.clear();
        return {};
    }
    const QString reason = ws.err.description;
    bool back = true;
    for (const QString& name : entriesExcept(czkt, asideName))  // what the failed move brought in
        back = fs.DelFolderOrFile(czkt + '/' + name) == 0 && back;
    bool restored = false;
    if (back) {
        renameEntries(aside, czkt, QString(), restored);
        if (restored) QDir().rmdir(aside);
    }
    if (restored)
        return failure(QStringLiteral("考生上机答题文件夹复制失败（%1），原答题文件夹已还原").arg(reason));
    return failure(QStringLiteral("考生上机答题文件夹复制失败（%1），原答题文件保存在【%2】，请手动移回【%3】")
                       .arg(reason, aside, czkt));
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

    if (!QFileInfo(rar).isFile()) {
        ui.setBusy(false);
        ui.messageBox(QStringLiteral("解压工具文件RAR.EXE不存在，不能解压！"), MsgButtons::Ok, MsgIcon::Exclamation,
                      QStringLiteral("错误"));
        ok = false;
    } else if (!QFileInfo(path).isFile()) {
        ui.messageBox(QStringLiteral("找不到考生备份数据文件，无法恢复！"), MsgButtons::Ok, MsgIcon::Information, kTitle);
        ui.setBusy(false);
        return;
    }

    // Work folder, copies, unpacking and its check: a failure goes straight to the clearing.
    if (ok) {
        if (!QFileInfo(tmp).isDir() && fs.CreateFolder(tmp) != 0) ok = false;
        if (fs.ClearOrCreateFolder(tmp) != 0) ok = false;
    }
    if (ok) {
        if (fs.CopyFolderOrFile(rar, tmp + QStringLiteral("/rar.exe")) != 0) ok = false;
        if (fs.CopyFolderOrFile(path, archiveCopy) != 0) ok = false;
    }
    if (ok) {
        const bool unpacked =
            test2 ? unpack(ws, QStringLiteral("./rar.exe"), {QStringLiteral("x"), QStringLiteral("move") + stuNo + QStringLiteral(".dat")}, tmp)
                  : unpack(ws, rar, {QStringLiteral("x"), archiveCopy, tmp}, tmp);
        const QString folder = tmp + QLatin1Char('/') + stuNo;
        const QFileInfo db(platform::clientPath(folder, QStringLiteral("question.mdb")));
        const QFileInfo czkt(platform::clientPath(folder, QStringLiteral("CZKT")));
        if (!unpacked || !db.isFile() || !czkt.isDir() || czkt.isSymLink()) {
            ok = false;
            ui.setBusy(false);
            ui.messageBox(QStringLiteral("备份数据文件解压失败！"), MsgButtons::Ok, MsgIcon::Exclamation, QStringLiteral("错误"));
        }
    }

    if (ok) {
        const QString folder = tmp + QLatin1Char('/') + stuNo;
        const QString sourceDb = platform::clientPath(folder, QStringLiteral("question.mdb"));
        const QString sourceCzkt = platform::clientPath(folder, QStringLiteral("CZKT"));

        // Refusals: nothing changed, tmp keeps the unpacked archive.
        if (test2 && examRunning(connStr(targetDb))) {
            ui.messageBox(QStringLiteral("本机正在进行正式考试，不能进行数据恢复"), MsgButtons::Ok, MsgIcon::Critical,
                          QStringLiteral("数据恢复"));
            ui.setBusy(false);
            return;
        }
        if (!archiveHasCandidate(connStr(sourceDb), stuNo)) {
            ui.setBusy(false);
            ui.messageBox(QStringLiteral("考号与数据文件数据不一致，不能恢复数据"), MsgButtons::Ok, MsgIcon::Critical,
                          QStringLiteral("数据恢复"));
            return;
        }
        if (ui.messageBox(QStringLiteral("真的恢复考生") + stuNo + QStringLiteral("的答题数据到当前考试机吗？"),
                          MsgButtons::YesNo, MsgIcon::Question, kTitle, 0) != MsgResult::Yes) {
            ui.setBusy(false);
            return;
        }

        const QString folderFailure = replaceAnswerFolder(ws, fs, sourceCzkt);
        if (!folderFailure.isEmpty()) {
            failure = ws.err;
            // The old answer folder is back: writing the rows now would mix two states.
            ok = false;
        } else {
            TransferOptions options;
            options.completeLogTable = false;
            options.pendingErrorBlocksLog = true;
            // One commit for the whole restore instead of one per row: all of the
            // candidate's rows arrive together, and the answer log rows with them.
            options.oneTransaction = true;
            if (test2) {
                options.beforeResultRow = [&](const QSqlRecord& row, platform::Database& target) {
                    const QString qstNo = fieldText(row, "qst_no");
                    WriteLog(ws, target, stuNo, QStringLiteral("Quillet 答题数据恢复：") + qstNo, qstNo,
                             fieldText(row, "rst_asw"), fieldText(row, "exm_no"), {});
                };
            }
            TransferOutcome outcome = TransferCandidateRows(ws, sourceDb, targetDb, layout, stuNo,
                                                            test2 ? TableSet::Test2 : TableSet::Test1, options);
            outcome.source.reset();
            if (!outcome.complete) {
                ok = false;
                failure.set(platform::errnum::Database,
                            QStringLiteral("考生答题记录未能全部写入本机数据库（%1）").arg(outcome.failure));
            }
        }
    }

    // Always: empty the work folder.
    if (fs.ClearOrCreateFolder(tmp) != 0) {
        ok = false;
        failure = ws.err;
    }
    ui.setBusy(false);
    if (ok) {
        ui.messageBox(QStringLiteral("答题数据恢复成功，可以继续考试！"));
        if (test2) writeLogRow(ws, stuNo, QStringLiteral("Quillet 答题数据恢复成功"));
        return;
    }
    ws.err = failure;
    ui.messageBox(QStringLiteral("答题数据恢复失败！") + failure.description, MsgButtons::Ok, MsgIcon::Exclamation, QStringLiteral("错误"));
    if (test2) writeLogRow(ws, stuNo, QStringLiteral("Quillet 答题数据恢复失败"));
}

}  // namespace

bool isSafeCandidateNo(const QString& stuNo) { return platform::isSafePathComponent(stuNo); }

void restoreStuDataTest1(Workstation& ws, const QString& archivePath) { restore(ws, archivePath, ClientLayout::Test1); }
void restoreStuDataTest2(Workstation& ws, const QString& archivePath) { restore(ws, archivePath, ClientLayout::Test2); }

}  // namespace ws
