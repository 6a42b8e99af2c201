/*
 * Takes a candidate's hand-in file from disk, either to hand it in or to score it a second time.
 * Both paths start with unpackHandIn, which copies the file and the archiver into a work folder
 * (tmp or twice), extracts it with the archive password and refuses trees that hold links.
 * handInFromFile then delivers the file with copyFileFromNet, uploads the result and records the
 * hand-in locally; for TEST2 it records values read from the unpacked data, in one transaction.
 * genTwiceHandInFile refills the answer folder from the file through unpackTwiceFile, keeping
 * earlier answers aside, scores against twice/question.mdb and packs a new file into
 * databak/twice.
 */
#include "handin/handinfromfile.h"

#include "archiver/archiver_cli.h"
#include "digest/encrypt.h"
#include "handin/delivery.h"
#include "handin/handincommon.h"
#include "handin/handinfile.h"
#include "handin/resultmsg.h"
#include "platform/database.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/ui.h"
#include "scoring/judgerun.h"
#include "workstation/answertree.h"
#include "workstation/cfilesystem.h"
#include "workstation/closeproc.h"
#include "workstation/config.h"
#include "workstation/logtable.h"
#include "workstation/shell.h"
#include "workstation/workstation.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSqlRecord>

namespace ws {

using platform::MsgButtons;
using platform::MsgIcon;

namespace {

const QString kHandInTitle = QStringLiteral("手动交卷");

// The text is trimmed and tried against each format in order, and the first valid parse wins. Text
// that fits none gives an invalid QDateTime, which callers check before use.
QDateTime parseTime(const QString& s) {
    for (const char* f : {"yyyy/MM/dd HH:mm:ss", "yyyy-MM-dd HH:mm:ss", "yyyy/M/d H:mm:ss", "yyyy-M-d H:mm:ss",
                          "yyyy/MM/dd HH:mm", "yyyy/MM/dd"}) {
        const QDateTime t = QDateTime::fromString(s.trimmed(), QLatin1String(f));
        if (t.isValid()) return t;
    }
    return {};
}

// Minute boundaries passed from a to b (10:00:59 to 10:01:00 is one).
qint64 minutesBetween(const QDateTime& a, const QDateTime& b) {
    auto minutes = [](const QDateTime& t) {
        // Both times are rebuilt from their date and time of day, so they are compared as the same
        // kind of clock time.
        const qint64 s = QDateTime(t.date(), t.time()).toSecsSinceEpoch();
        // Floor division: -1 second gives (-1 - 59) / 60 = -1, the minute before the epoch, where
        // plain division would give 0.
        return s >= 0 ? s / 60 : (s - 59) / 60;
    };
    return minutes(b) - minutes(a);
}

// The values of the TEST2 hand-in read from the unpacked data.
struct HandInValues {
    QString exmNo, testId, stuName, examStart, stuSex, unitName, testType, testGrade, stuPnt, pntKey;
    // testTime stays a QVariant, so a missing version_t row stays null and no minutes left are
    // computed from it.
    QVariant testTime;
};

HandInValues readHandInValues(Workstation& ws, const QString& stuNo) {
    // The values come from the unpacked hand-in data, not from the workstation database.
    platform::Database tmp(TmpDbConnStr(ws), true);
    HandInValues v;
    // The exam is the candidate's first stu_exm row without an end time; with none, exmNo stays ""
    // and the later queries match on "".
    v.exmNo = fieldText(tmp.scalar(QStringLiteral("SELECT exm_no FROM stu_exm WHERE stu_no = ? AND (exm_endtime IS NULL OR "
                                             "exm_endtime = '') ORDER BY rowid LIMIT 1"),
                              {stuNo}));
    const auto s0 = tmp.rows(QStringLiteral("SELECT test_id, stu_name, exam_starttime, stu_sex, unit_name, test_type, "
                                            "test_grade FROM student0 WHERE stu_no = ? AND (exam_endtime IS NULL OR "
                                            "exam_endtime = '') ORDER BY rowid LIMIT 1"),
                             {stuNo});
    // Without an unfinished student0 row, every field stays "", testId included, which then finds
    // no version_t row.
    if (!s0.empty()) {
        const QSqlRecord& r = s0[0];
        v.testId = fieldText(r.value(0));
        v.stuName = fieldText(r.value(1));
        v.examStart = fieldText(r.value(2));
        v.stuSex = fieldText(r.value(3));
        v.unitName = fieldText(r.value(4));
        v.testType = fieldText(r.value(5));
        v.testGrade = fieldText(r.value(6));
    }
    // SUM gives null when no row matches, and fieldText turns that into "".
    v.stuPnt = fieldText(tmp.scalar(QStringLiteral("SELECT SUM(rst_pnt) FROM result WHERE stu_no = ? AND exm_no = ?"),
                               {stuNo, v.exmNo}));
    digest::CEncrypt enc(ws.settings);
    // The key binds the points to the candidate and the test: points, score word and candidate
    // number form one input, and test id and candidate number form the other.
    v.pntKey = enc.GetResponseCode(v.stuPnt + scoreWord(ws) + stuNo, v.testId + stuNo);
    v.testTime = tmp.scalar(QStringLiteral("SELECT test_time FROM version_t WHERE test_id = ? ORDER BY rowid LIMIT 1"),
                            {v.testId});
    return v;
}

// Every result row of the candidate counts as handed in: rst_upload, then rst_judged, -1.
void markResultsHandedIn(platform::Database& db, const QString& stuNo) {
    // Each update covers every result row of the candidate, whatever exam the row belongs to.
    db.exec(QStringLiteral("UPDATE result SET rst_upload = -1 WHERE stu_no = ?"), {stuNo});
    db.exec(QStringLiteral("UPDATE result SET rst_judged = -1 WHERE stu_no = ?"), {stuNo});
}

// The TEST2 writes after an accepted result, all or none.
void recordHandInTest2(Workstation& ws, platform::Database& db, const QString& stuNo, const HandInValues& v) {
    const QString now = NowText(ws);
    // All the writes below run in one transaction, so a failure in any of them leaves stu_exm,
    // student0 and result as they were.
    platform::inTransaction(db, [&] {
        // The end time is set on every stu_exm row of the candidate, not only on the handed-in
        // exam's row.
        db.exec(QStringLiteral("UPDATE stu_exm SET exm_endtime = ? WHERE stu_no = ?"), {now, stuNo});
        const int have = db.scalar(QStringLiteral("SELECT COUNT(*) FROM stu_exm WHERE stu_no = ? AND exm_no = ?"),
                                   {stuNo, v.exmNo})
                             .toInt();
        // A missing row for this exam is created from the file's values, with exam type 1.
        if (have == 0) {
            const QDateTime start = parseTime(v.examStart);
            QVariant left;
            if (start.isValid() && !v.testTime.isNull())
                left = v.testTime.toLongLong() - minutesBetween(start, ws.now());
            db.exec(QStringLiteral("INSERT INTO stu_exm (stu_no, exm_no, exm_type, exm_leftminutes, exm_starttime, "
                                   "exm_endtime) VALUES (?, ?, 1, ?, ?, ?)"),
                    {stuNo, v.exmNo, left,
                     start.isValid() ? start.toString(QStringLiteral("yyyy/MM/dd HH:mm:ss")) : v.examStart, now});
        }
        const QVariant row =
            db.scalar(QStringLiteral("SELECT rowid FROM student0 WHERE stu_no = ? ORDER BY rowid LIMIT 1"), {stuNo});
        // Only the candidate's first student0 row is updated; without one, a full row is inserted
        // from the file's values.
        if (row.isValid()) {
            db.exec(QStringLiteral("UPDATE student0 SET exam_endtime = ?, stu_pnt = ?, pnt_key = ? WHERE rowid = ?"),
                    {now, v.stuPnt, v.pntKey, row});
        } else {
            db.exec(QStringLiteral("INSERT INTO student0 (stu_no, stu_name, exam_starttime, test_id, stu_sex, unit_name, "
                                   "test_type, test_grade, exam_endtime, stu_pnt, pnt_key) "
                                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                    {stuNo, v.stuName, v.examStart, v.testId, v.stuSex, v.unitName, v.testType, v.testGrade, now,
                     v.stuPnt, v.pntKey});
        }
        markResultsHandedIn(db, stuNo);
        // The log is given this connection, so it is written inside the same transaction.
        WriteLog(ws, db, stuNo, QStringLiteral("Quillet 手动交卷成功"), {}, {}, v.exmNo, v.testId);
    });
}

QString notRecorded(const QString& cause) {
    return QStringLiteral("试卷已交到服务器，但本机未能记录交卷结果：") + cause;
}

void logQuietly(Workstation& ws, const QString& stuNo, const QString& comment, const QString& exmNo,
                const QString& testId) {
    try {
        // A failing log is only warned about, so it never replaces the message the operator is
        // shown next.
        WriteLog(ws, stuNo, comment, {}, {}, exmNo, testId);
    } catch (const platform::VbError& e) {
        qWarning().noquote() << "WriteLog:" << e.description();
    }
}

// A step that failed, the path it names, and the file system's cause with the system's reason.
QString stepFailure(const CFileSystem& fs, const QString& what, const QString& path) {
    // `what` holds %1 for the native form of the path; the file system's failureText follows the
    // colon.
    return what.arg(QDir::toNativeSeparators(path)) + QStringLiteral("：") + fs.failureText();
}

}  // namespace

namespace handin {

Unpacked unpackHandIn(Workstation& ws, const QString& filePath, const QString& workFolder, const QString& stuNo,
                      QString* link, QString* failure) {
    // The archiver is looked up in the program folder in any letter case. When it is absent, the
    // operator is told here and the work folder is left untouched.
    const QString rar = platform::findFileNoCase(ws.programFolder, QStringLiteral("rar.exe"));
    if (rar.isEmpty()) {
        ws.ui->setBusy(false);
        ws.ui->messageBox(QStringLiteral("解压工具文件RAR.EXE不存在，不能解压！"), MsgButtons::Ok, MsgIcon::Exclamation,
                          QStringLiteral("错误"));
        return Unpacked::NoPacker;
    }
    CFileSystem fs(ws);
    auto failed = [&](const QString& what, const QString& path) {
        if (failure) *failure = stepFailure(fs, what, path);
        return Unpacked::FolderFailed;
    };
    // A missing folder is created first and then cleared, so an earlier hand-in's data never mixes
    // with this one.
    if (!QFileInfo(workFolder).isDir() && fs.CreateFolder(workFolder) != 0)
        return failed(QStringLiteral("无法创建工作文件夹 %1"), workFolder);
    if (fs.ClearOrCreateFolder(workFolder) != 0) return failed(QStringLiteral("无法清空工作文件夹 %1"), workFolder);
    // The copy gets a fixed name built from the candidate number, so the archiver's arguments
    // never hold the chosen file's own name or folder.
    const QString archive = QStringLiteral("move") + stuNo + QStringLiteral(".dat");
    // The archiver runs from its copy inside the work folder, which is also its working folder.
    if (fs.CopyFolderOrFile(rar, workFolder + QStringLiteral("/rar.exe")) != 0)
        return failed(QStringLiteral("无法把解压工具复制到工作文件夹 %1"), workFolder);
    ws.ui->setWaitMessage(QStringLiteral("正在复制交卷文件..."));
    if (fs.CopyFolderOrFile(filePath, workFolder + '/' + archive) != 0)
        return failed(QStringLiteral("无法把交卷文件 %1 复制到工作文件夹"), filePath);
    ws.ui->setWaitMessage(QStringLiteral("正在解压交卷文件，请稍候..."));
    const int status = runArchiver(ws, workFolder + QStringLiteral("/rar.exe"),
                                   archiver::extractCommand(archive, {}, archivePassword(ws)), workFolder);
    // A non-zero status or a missing question.mdb counts as not unpacked.
    if (status != 0 || !QFileInfo(workFolder + QStringLiteral("/question.mdb")).isFile()) return Unpacked::NotUnpacked;
    // Answer folders never hold links: one in the tree could lead whatever reads the
    // answers later (the component, the exam client, the next backup) out of the folder.
    const QString found = linkInAnswerTree(workFolder);
    if (!found.isEmpty()) {
        if (link) *link = found;
        ws.ui->setWaitMessage(QStringLiteral("正在清理工作文件夹..."));
        // The tree is refused either way; the work folder is cleared again before its next use.
        (void)fs.ClearOrCreateFolder(workFolder);
        // Whatever the clearing step left in ws.err is dropped, because the link is what gets
        // reported.
        ws.err.clear();
        return Unpacked::HoldsLink;
    }
    const QStringList answerFolders =
        QDir(workFolder).entryList({stuNo + QStringLiteral("_*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    return answerFolders.isEmpty() ? Unpacked::NotUnpacked : Unpacked::Done;
}

bool examRunningHere(Workstation& ws) {
    try {
        platform::Database db(IsTest1Layout(ws) ? Test1DbConnStr(ws) : Test2DbConnStr(ws), true);
        // Any stu_exm row without an end time means an exam is still running at this workstation.
        return db.scalar(QStringLiteral("SELECT COUNT(*) FROM stu_exm WHERE exm_endtime IS NULL OR exm_endtime = ''"))
                   .toInt() > 0;
    } catch (const platform::VbError&) {
        return false;  // no workstation database: no exam here
    }
}

}  // namespace handin

void handInFromFile(Workstation& ws, const QString& filePath) {
    platform::UserInterface& ui = *ws.ui;
    // The server address is read anew from the client ini file on each hand-in and kept in
    // ws.state.gcWeb.
    ws.state.gcWeb = GetIniValue(ClientIniPath(ws), QStringLiteral("initInfo"), QStringLiteral("server"));
    QString stuNo = candidateOfFile(filePath);
    // A number that isSafeName refuses is treated like a missing one and refused below.
    if (!isSafeName(stuNo)) stuNo.clear();  // it names folders and files below
    ws.state.gcstrStuNo = stuNo;
    if (stuNo.isEmpty()) {
        ui.messageBox(QStringLiteral("选择的考生手动交卷文件不正确,请重新选择！"));
        return;
    }
    const bool test1 = IsTest1Layout(ws);
    QString path = filePath;
    path.replace('\\', '/');

    handin::Unpacked unpacked = handin::Unpacked::FolderFailed;
    const QString tmp = ClientPath(ws, QStringLiteral("tmp"));
    QString link;
    try {
        // A raised error leaves unpacked at FolderFailed, which ends in the general failure
        // message below; only a warning keeps its text.
        unpacked = handin::unpackHandIn(ws, path, tmp, stuNo, &link);
    } catch (const platform::VbError& e) {
        qWarning().noquote() << "unpack:" << e.description();
    }
    ui.hideWait();  // the delivery shows its own
    // TEST1 and TEST2 word the link failure differently; TEST2 adds the icon and the hand-in
    // title.
    if (unpacked == handin::Unpacked::HoldsLink) {
        const QString e = answerTreeLinkMessage(link);
        if (test1) ui.messageBox(QStringLiteral("手动交卷失败，错误：") + e);
        else ui.messageBox(QStringLiteral("手动交卷失败！错误:") + e, MsgButtons::Ok, MsgIcon::Exclamation, kHandInTitle);
        return;
    }
    // The NoPacker case has already been shown by unpackHandIn.
    if (unpacked == handin::Unpacked::NoPacker) {
        // the work folder is emptied all the same: no earlier hand-in data stays readable
        CFileSystem fs(ws);
        // Best effort: the hand-in has failed already and says so below.
        if (QFileInfo(tmp).isDir() || fs.CreateFolder(tmp) == 0) (void)fs.ClearOrCreateFolder(tmp);
    }
    // Not unpacked gets its own message before the general one, so the operator sees two.
    if (unpacked == handin::Unpacked::NotUnpacked)
        ui.messageBox(QStringLiteral("交卷文件解压失败！"), MsgButtons::Ok, MsgIcon::Exclamation, QStringLiteral("错误"));
    // FolderFailed and NoPacker show only the general message.
    if (unpacked != handin::Unpacked::Done) {
        ui.messageBox(QStringLiteral("手动交卷失败，请重新交卷。"));
        return;
    }

    std::int16_t uploadType = 1;
    if (test1) {
        // TEST1 stops at the first failing step: the file's delivery first, then the result
        // upload.
        QString e = copyFileFromNet(ws, path);
        if (e.isEmpty()) e = uploadResult2(ws, uploadType);
        if (!e.isEmpty()) {
            ui.messageBox(QStringLiteral("手动交卷失败，错误：") + e);
            return;
        }
        try {
            platform::Database db(Test1DbConnStr(ws));
            // The results are marked under ws.state.TextStuno, the workstation's candidate, not
            // under the number taken from the file name.
            platform::inTransaction(db, [&] { markResultsHandedIn(db, ws.state.TextStuno); });
        } catch (const platform::VbError& err) {
            // The file is already on the server at this point, so the message says only that the
            // local record failed.
            ui.messageBox(notRecorded(err.description()), MsgButtons::Ok, MsgIcon::Exclamation, kHandInTitle);
            return;
        }
        ui.messageBox(QStringLiteral("手动交卷成功！"), MsgButtons::Ok, MsgIcon::Information, kHandInTitle);
        CloseBrowsers(ws);
        return;
    }

    QString e = copyFileFromNet(ws, path);
    // stage names the failed step in the log: the file's delivery, or the result upload once the
    // delivery succeeded.
    const char* stage = "文件上传失败";
    if (e.isEmpty()) {
        e = uploadResultByHand(ws, uploadType);
        stage = "成绩上传失败";
    }
    if (!e.isEmpty()) {
        logQuietly(ws, stuNo, QStringLiteral("Quillet 手动交卷失败，") + QString::fromUtf8(stage) + QStringLiteral("，错误：") + e,
                   {}, {});
        ui.messageBox(QStringLiteral("手动交卷失败！错误:") + e, MsgButtons::Ok, MsgIcon::Exclamation, kHandInTitle);
        return;
    }

    HandInValues v;
    try {
        // The unpacked values are read before the workstation database is opened; a failure in
        // either ends in the catch with whatever v holds so far.
        v = readHandInValues(ws, stuNo);
        platform::Database db(Test2DbConnStr(ws));
        // Any error left pending by the reads is dropped before the record is written.
        ws.err.clear();
        recordHandInTest2(ws, db, stuNo, v);
    } catch (const platform::VbError& err) {
        // The error sits in ws.err while the log is written and is cleared afterwards, so nothing
        // stays pending once the message is shown.
        ws.err.set(err);
        logQuietly(ws, stuNo, QStringLiteral("Quillet 手动交卷已上传，本机记录失败"), v.exmNo, v.testId);
        ws.err.clear();
        ui.messageBox(notRecorded(err.description()), MsgButtons::Ok, MsgIcon::Exclamation, kHandInTitle);
        return;
    }
    ui.messageBox(QStringLiteral("手动交卷成功！"), MsgButtons::Ok, MsgIcon::Information, kHandInTitle);
    CloseBrowsers(ws);
}

namespace {

// Every entry below folder by its relative path, with the size of a file (-1 for a
// folder or anything else); links are listed, never followed.
QMap<QString, qint64> treeListing(const QString& folder) {
    QMap<QString, qint64> out;
    const QDir base(folder);
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo fi = it.fileInfo();
        // A size is kept only for regular files that are not links; folders and links get -1, so a
        // link never compares by its target's size.
        out.insert(base.relativeFilePath(fi.filePath()), fi.isFile() && !fi.isSymLink() ? fi.size() : -1);
    }
    return out;
}

// Whether every file of a listing holds the same bytes below a as below b: an answer file
// edited in place often keeps its size.
bool sameFileBytes(const QString& a, const QString& b, const QMap<QString, qint64>& listing) {
    for (auto it = listing.cbegin(); it != listing.cend(); ++it) {
        // Folders and links have no bytes to compare; their paths already matched in the listings.
        if (it.value() < 0) continue;
        QFile fa(a + u'/' + it.key()), fb(b + u'/' + it.key());
        // A file that cannot be opened on either side counts as different, so the answers are kept
        // aside.
        if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly)) return false;
        for (;;) {
            const QByteArray piece = fa.read(1 << 16);
            // Both sides read 64 KiB pieces; a shorter file shows as a piece mismatch, and two
            // empty pieces end the file.
            if (piece != fb.read(1 << 16)) return false;
            if (piece.isEmpty()) break;
        }
        // A read error on either side counts as different.
        if (fa.error() != QFileDevice::NoError || fb.error() != QFileDevice::NoError) return false;
    }
    return true;
}

// The second scoring puts a hand-in file's answers into this workstation's answer folder.
// What the folder holds may be the last candidate's answers, kept nowhere else: unless
// it is just what the file holds, it is moved beside the folder first. "" with ok set
// when nothing had to be kept; when it cannot be moved, the operator decides.
QString keepAnswersAside(Workstation& ws, const QString& czkt, const QString& answers, bool& ok) {
    ok = true;
    const QMap<QString, qint64> held = treeListing(czkt);
    // An empty folder, or one that matches the file's answer folder in paths, sizes and bytes,
    // needs no keeping.
    if (held.isEmpty() || (held == treeListing(answers) && sameFileBytes(czkt, answers, held))) return {};
    const QString aside =
        platform::unusedPath(czkt + QStringLiteral("_二次评分前_") + ws.now().toString(QStringLiteral("yyyyMMddHHmmss")));
    // A rename moves the whole tree in one step, without copying.
    if (QDir().rename(czkt, aside)) return aside;
    qint64 files = 0, bytes = 0;
    for (const qint64 size : held)
        if (size >= 0) ++files, bytes += size;
    ws.ui->setBusy(false);
    ws.ui->hideWait();
    ok = ws.ui->messageBox(QStringLiteral("答题文件夹 %1 中有 %2 个文件（共 %3），无法另行保存到 %4。\n"
                                          "二次评分将用交卷文件中的答题文件替换它们，原有文件将被删除。是否继续？")
                               .arg(QDir::toNativeSeparators(czkt))
                               .arg(files)
                               .arg(answerSizeText(bytes), QDir::toNativeSeparators(aside)),
                           MsgButtons::YesNo, MsgIcon::Exclamation, QStringLiteral("二次评分"), 1) == platform::MsgResult::Yes;
    // Busy is set again for the steps that follow the operator's answer.
    ws.ui->setBusy(true);
    return {};
}

QString keptAsideNote(const QString& aside) {
    // The note begins with a newline so that it can follow another message; tellAside drops that
    // newline with mid(1).
    return aside.isEmpty() ? QString()
                           : QStringLiteral("\n本机答题文件夹原有的文件已移到：") + QDir::toNativeSeparators(aside);
}

}  // namespace

bool unpackTwiceFile(Workstation& ws, const QString& filePath, QString* keptAside) {
    QString path = filePath;
    path.replace('\\', '/');
    const QString stuNo = candidateOfFile(path);
    ws.ui->setBusy(true);
    const QString twice = ClientPath(ws, QStringLiteral("twice"));
    auto say = [&](const QString& text, MsgIcon icon = MsgIcon::None, const QString& title = {}) {
        ws.ui->setBusy(false);
        ws.ui->hideWait();
        ws.ui->messageBox(text, MsgButtons::Ok, icon, title);
    };
    // The run's own failure text, for the steps that have none of their own.
    const QString runFailed = QStringLiteral("二次评分交卷文件生成失败！");
    bool ok = false;
    try {
        if (!isSafeName(stuNo)) {
            say(QStringLiteral("选择的考生手动交卷文件不正确,请重新选择！"));
            return false;
        }
        QString link, failure;
        // NoPacker has no case below because unpackHandIn has shown it already.
        const handin::Unpacked u = handin::unpackHandIn(ws, path, twice, stuNo, &link, &failure);
        if (u == handin::Unpacked::FolderFailed) say(runFailed + failure);
        if (u == handin::Unpacked::NotUnpacked)
            say(QStringLiteral("交卷文件解压失败！"), MsgIcon::Exclamation, QStringLiteral("错误"));
        if (u == handin::Unpacked::HoldsLink)
            say(QStringLiteral("二次评分交卷文件生成失败，错误：") + answerTreeLinkMessage(link));
        if (u == handin::Unpacked::Done) {
            // The unpacked twice/question.mdb is read for the candidate's exam number, which names
            // the answer folder inside the file.
            platform::Database db(Test2DbConnStr(ws, twice + QStringLiteral("/question.mdb")), true);
            const ExamRow row = newestExamRow(db, stuNo);
            const QString answers = twice + '/' + stuNo + '_' + row.exmNo;
            // a file named for another candidate than the one inside is refused before the
            // answer folder is touched
            if (row.stuNo.isEmpty() || !isSafeName(row.exmNo) || !QFileInfo(answers).isDir()) {
                say(QStringLiteral("交卷文件中没有考生[") + stuNo + QStringLiteral("]的答题数据！"), MsgIcon::Exclamation,
                    QStringLiteral("错误"));
            } else {
                CFileSystem fs(ws);
                // a linked answer folder stays a link: its real folder is kept aside and refilled
                const QString configured = CzktPath(ws, QStringLiteral("0"));
                // When the configured folder leads to another folder, that real folder is kept
                // aside and refilled, so the link itself stays.
                const QString real = resolvedFolder(configured);
                const QString czkt = real.isEmpty() ? configured : real;
                bool go = true;
                const QString aside = keepAnswersAside(ws, czkt, answers, go);
                if (keptAside) *keptAside = aside;
                // When the operator answers No, the answer folder stays as it was and ok stays
                // false.
                if (go) {
                    ws.ui->setWaitMessage(QStringLiteral("正在把交卷文件中的答题文件复制到答题文件夹..."));
                    // The folder is cleared, then refilled with the contents of the file's answer
                    // folder; the first failing step is reported with its cause.
                    if (fs.ClearOrCreateFolder(czkt) != 0)
                        say(runFailed + stepFailure(fs, QStringLiteral("无法清空答题文件夹 %1"), czkt));
                    else if (fs.CopyFolderOrFile(answers + QStringLiteral("/*"), czkt) != 0)
                        say(runFailed + stepFailure(fs, QStringLiteral("无法把答题文件复制到答题文件夹 %1"), czkt));
                    else
                        ok = true;
                }
            }
        }
    } catch (const platform::VbError& e) {
        say(runFailed + e.description());
        ok = false;
    }
    // Busy is cleared on every way out, including after the catch.
    ws.ui->setBusy(false);
    return ok;
}

void genTwiceHandInFile(Workstation& ws, const QString& filePath) {
    platform::UserInterface& ui = *ws.ui;
    // A second scoring replaces the answer folder, so it is refused while a candidate still has an
    // unfinished exam here.
    if (handin::examRunningHere(ws)) {
        ui.messageBox(QStringLiteral("本机有考生正在考试，不能进行二次评分！"), MsgButtons::Ok, MsgIcon::Exclamation,
                      QStringLiteral("错误"));
        return;
    }
    QString path = filePath;
    path.replace('\\', '/');
    const QString stuNo = candidateOfFile(path);
    QString aside;
    // Where the answers that were in the answer folder went is said however the run ends.
    auto report = [&](const QString& text, MsgIcon icon = MsgIcon::None) {
        ui.hideWait();
        ui.messageBox(text + keptAsideNote(aside), MsgButtons::Ok, icon);
        // Clearing aside keeps the guard from telling the same folder a second time.
        aside.clear();
    };
    // On early returns, which report nothing themselves, the guard still tells where the earlier
    // answers went.
    const auto tellAside = qScopeGuard([&] {
        ui.hideWait();
        if (!aside.isEmpty()) ui.messageBox(keptAsideNote(aside).mid(1), MsgButtons::Ok, MsgIcon::Information);
    });
    // unpackTwiceFile shows its own failure messages.
    if (!unpackTwiceFile(ws, path, &aside)) return;
    const QString twice = ClientPath(ws, QStringLiteral("twice"));
    const QString twiceDb = twice + QStringLiteral("/question.mdb");
    QString error;
    try {
        ExamRow row;
        {
            // judgeStudent scores against the twice database; the block ends db's life before that
            // same file is packed.
            if (!judgeStudent(ws, stuNo, twiceDb)) return;
            platform::Database db(Test2DbConnStr(ws, twiceDb));
            row = newestExamRow(db, stuNo);
            const QStringList unscored = unscoredOperationTypes(db, row.stuNo, row.exmNo);
            if (!unscored.isEmpty()) {
                report(unscoredMessage(unscored), MsgIcon::Critical);
                return;
            }
        }
        CFileSystem fs(ws);
        const QString backup = ClientPath(ws, QStringLiteral("databak/twice"));
        // databak/twice is cleared so that it holds only the new file.
        if (fs.ClearOrCreateFolder(backup) != 0) error = QStringLiteral("创建文件夹出错！");
        if (error.isEmpty() && !handin::namesUsable(row.stuNo, row.exmNo))
            error = QStringLiteral("考生号或考试号为空或含有不能用于文件名的字符！");
        if (error.isEmpty()) {
            handin::PackPlan plan;
            plan.dbFile = twiceDb;
            plan.workFolder = ClientPath(ws, GetItemId(ws) + QStringLiteral("/test2/TMP"));
            plan.packer = ClientPath(ws, GetItemId(ws) + QStringLiteral("/rar.exe"));
            plan.backupFolder = backup;
            try {
                error = handin::packHandInFile(ws, plan, row.stuNo, row.exmNo);
            } catch (const platform::VbError& e) {
                // the missing archive is reported by the copy step's text
                qWarning().noquote() << "pack:" << e.description();
                // The archive is missing after a raised error, so the copy step's text stands for
                // it.
                error = QStringLiteral("备份答题数据出错！");
            }
        }
        ui.setWaitMessage(QStringLiteral("正在清理二次评分的工作文件夹..."));
        // The twice folder is cleared even after a failure; a failed clear replaces any earlier
        // error text.
        if (fs.ClearOrCreateFolder(twice) != 0) error = QStringLiteral("清理文件出错！");
    } catch (const platform::VbError& e) {
        report(QStringLiteral("二次评分交卷文件生成失败！") + e.description());
        return;
    }
    if (!error.isEmpty()) {
        report(QStringLiteral("二次评分交卷文件生成失败，错误：") + error);
        return;
    }
    report(QStringLiteral("二次评分交卷文件生成成功！"));
    // The folder opened is the backup folder that the new file was copied into.
    ui.openFolder(ClientPath(ws, QStringLiteral("databak/twice")));
}

}  // namespace ws
