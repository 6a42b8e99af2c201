/*
 * Exercises the answer-data restore of both workstation layouts, TEST1 and TEST2, from start to
 * finish. A Station is a client folder that holds another candidate's rows and old answer files.
 * An ArchiveSource builds the candidate's database and answer folder and packs them with the real
 * archiver, while writeZip writes hand-made ZIPs entry by entry. A ScriptedUi answers the
 * confirmation question and records every message, wait step and title. A successful run must
 * leave the archive's answers and copied rows in place. A refused or failed run must leave
 * answers, rows and the archive unchanged, with tmp in one of three states; FileSizeLimitUi and
 * WorkFolderUi hook UI callbacks to limit writes or look into tmp while unpacking runs.
 */
#include "answerdata/restore.h"
#include "platform/database.h"
#include "support/candidate.h"
#include "support/clientfolder.h"
#include "support/files.h"
#include "support/smalldisk.h"
#include "workstation/config.h"
#include "workstation/logtable.h"
#include "workstation/workstation.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <archive.h>
#include <archive_entry.h>
#include <csignal>
#include <functional>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace ws;
using platform::Database;
using platform::MsgResult;

namespace {

// ScriptedUi::answer is keyed on this text. The success checks expect it as a prefix, followed by
// a line that names the answer folder and its current file count and size.
const QString kQuestion = "真的恢复考生" + kCandidateNo + "的答题数据到当前考试机吗？";
const QString kSuccess = "答题数据恢复成功，可以继续考试！";
const QString kFailure = "答题数据恢复失败！";
const QString kUnpackFailed = "备份数据文件解压失败！";
// The path in brackets is the one the "link" case packs, the symlink at <stu_no>/CZKT/sub/escape.
const QString kLinkRefused = "压缩文件中的答题数据含有链接或无法读取的项目【" + kCandidateNo + "/CZKT/sub/escape】";
// Keys, and the columns that a transfer leaves to the target (scoring rounds, score key).
const QStringList kNotCopied{"id", "rst_id", "rst_pnt1", "rst_pnt2", "rst_pnt3", "rst_asw1", "rst_asw2", "rst_asw3",
                             "stu_pnt", "pnt_key", "judgeReport"};

// Compares only the columns a restore transfers, so the target's own keys, scoring rounds and
// score key may differ between station and archive.
QStringList copied(const QString& db, const QString& stuNo, const QStringList& tables) {
    return dumpCandidate(db, stuNo, tables, kNotCopied);
}

// The answers of the archive: Chinese names, a subfolder, an empty folder, a hidden file.
void fillAnswers(const QString& czkt) {
    writeFile(czkt + "/Q0101/答案.docx", "word \x00\x01 answer" + noise(3000, 1));
    // 70000 bytes is more than the 65536-byte limit FileSizeLimitUi sets, so copying this file is
    // what that limit breaks.
    writeFile(czkt + "/Q0102/工作表/表格 1.xlsx", noise(70000, 2));
    writeFile(czkt + "/说明.txt", "第一题已完成\r\n");
    writeFile(czkt + "/.hidden", "h");
    QDir().mkpath(czkt + "/空文件夹");
}

// One tab of a workstation: a client folder with the real rar.exe, the candidate 20260002
// whose exam has ended, a complete log table (TEST2), and an answer folder of someone else.
struct Station {
    explicit Station(bool test1) : c(test1 ? ClientFolder::Test1 : ClientFolder::Test2), test1(test1) {
        QVERIFY(installRar(c));
        db = test1 ? c.test1Db() : c.test2Db();
        loadCandidate(db);
        // The fixture's rows are first copied to the other candidate and then deleted for
        // kCandidateNo, so kCandidateNo's rows can only arrive from an archive.
        copyCandidate(db, kCandidateNo, kOtherCandidateNo);
        Database d(db);
        for (const QString& table : kCandidateRowTables)
            d.exec(QString("delete from %1 where stu_no = ?").arg(table), {kCandidateNo});
        // With its exam ended the other candidate does not block a restore; the "running" case
        // clears this end time to get the refusal.
        d.exec("update stu_exm set exm_endtime = '2026/03/06 11:00:00' where stu_no = ?", {kOtherCandidateNo});
        // Only TEST2 gets the log table; the TEST1 success path asserts that no log table exists.
        if (!test1) AddLogTableOrFields(Test2DbConnStr(c.ws(), db));
        writeFile(c.czkt() + "/Q0101/旧答案.docx", "old answer of " + kOtherCandidateNo.toUtf8());
        writeFile(c.czkt() + "/旧.txt", "old");
        // A browser process name that no running process has.
        c.ws().settings.set("processes", "browsers", "no-such-browser-restore-test");
    }
    void restore(const QString& path) {
        test1 ? restoreStuDataTest1(c.ws(), path) : restoreStuDataTest2(c.ws(), path);
    }
    // What a refused or failed restore must leave as it was.
    QStringList rows() const {
        // Both candidates' rows, and for TEST2 the candidate's log rows except failure rows. A
        // failed restore is expected to add exactly one failure row, which refusalsChangeNothing
        // counts on its own.
        QStringList out = dumpCandidate(db, kCandidateNo, kCandidateRowTables) + dumpCandidate(db, kOtherCandidateNo, kCandidateRowTables);
        if (!test1) {
            for (const QString& r : candidateRows(db, "log", kCandidateNo))
                if (!r.contains("'Quillet 答题数据恢复失败'")) out << r;
        }
        return out;
    }
    // Counts across all candidates, matching only on log_cmt.
    int logRows(const QString& cmt) const {
        return Database(db).scalar("select count(*) from log where log_cmt = ?", {cmt}).toInt();
    }
    ClientFolder c;
    bool test1;
    QString db;
};

// The folder that a backup packs: <stu_no>/question.mdb with the candidate's rows (and a log
// row in the TEST2 layout) and <stu_no>/CZKT.
struct ArchiveSource {
    // The folder is named after stuNo because the restore expects <stu_no>/question.mdb and
    // <stu_no>/CZKT inside the archive.
    ArchiveSource(bool test1, const QString& stuNo = kCandidateNo) : stuNo(stuNo) {
        folder = dir.filePath(stuNo);
        db = folder + "/question.mdb";
        createDatabase(db, "question.sql");
        loadCandidate(db);
        if (!test1) {
            AddLogTableOrFields(db);
            // The single backup-success row lets the success test check its place among the
            // restore's own rows, and lets failedRowTransferIsReported check that it stays out
            // when the transfer fails.
            Database(db).exec("insert into log (stu_no, log_time, log_cmt, log_err, qst_no, rst_asw, exm_no, test_id) "
                              "values (?, '2026/03/07 09:30:00', 'Quillet 考生答题数据备份成功', '', '', '', '', '')",
                              {kCandidateNo});
        }
        fillAnswers(folder + "/CZKT");
    }
    // Packed by the real archiver, as the backup does; the archive lies in the temporary folder.
    QString pack(const QString& name = {}) {
        // The default name is move<stu_no>.dat. candidateNumbers passes other names, e.g.
        // "move2026'0 1.dat", whose middle "2026'0 1" must equal stuNo.
        const QString archive = dir.filePath(name.isEmpty() ? "move" + stuNo + ".dat" : name);
        QProcess p;
        // Packing the relative folder name from its parent stores entries as <stu_no>/..., the
        // layout the restore unpacks.
        p.setWorkingDirectory(dir.path());
        p.start(kRarExe, {"a", archive, stuNo});
        // A failed pack only warns. In refusalsChangeNothing the QFile::exists check stops the run
        // for the kinds that need the file.
        if (!p.waitForFinished(60000) || p.exitCode() != 0) qWarning() << "rar.exe a failed" << p.readAllStandardError();
        return archive;
    }
    QTemporaryDir dir;
    QString stuNo, folder, db;
};

// A ZIP written entry by entry in the given order; name "x/" is a folder.
QString writeZip(const QString& archive, const QList<std::pair<QString, QByteArray>>& entries, int filePerm = 0644,
                 int folderPerm = 0755) {
    // libarchive writes names, order and modes that the archiver would not produce, such as
    // "../evil.txt" or mode 06777.
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open_filename(a, QFile::encodeName(archive).constData());
    for (const auto& [name, bytes] : entries) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname_utf8(e, name.toUtf8().constData());
        // A trailing slash marks a folder: it gets size 0 and no data is written for it.
        const bool dir = name.endsWith('/');
        archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
        // setIdBackupRunsAsNoOne passes 06777 and 03777 here so the entries carry set-ID, sticky
        // and write-for-all bits.
        archive_entry_set_perm(e, dir ? folderPerm : filePerm);
        archive_entry_set_size(e, dir ? 0 : bytes.size());
        archive_write_header(a, e);
        if (!dir) archive_write_data(a, bytes.constData(), bytes.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return archive;
}

// If the file cannot be opened, the result is an empty array. So for an archive that is missing
// both before and after, the before/after comparison is equal.
QByteArray readAll(const QString& path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// Entries whose database and answer folder come first: an unpacking that stops at the
// last entry still leaves question.mdb and CZKT on disk.
QList<std::pair<QString, QByteArray>> databaseFirst(const ArchiveSource& src) {
    // The 200000-byte file comes last. The "corrupted" case damages its data, so unpacking fails
    // only after question.mdb and CZKT are already on disk.
    const QString s = src.stuNo + "/";
    return {{s, {}},
            {s + "question.mdb", readAll(src.db)},
            {s + "CZKT/", {}},
            {s + "CZKT/说明.txt", "第一题已完成\r\n"},
            {s + "CZKT/Q0102/", {}},
            {s + "CZKT/Q0102/大文件.bin", noise(200000, 7)}};
}

// The user interface of a test in which the answer folder cannot be written: after the
// question, no file may grow beyond 64 KiB (the real archive's files are larger).
class FileSizeLimitUi : public ScriptedUi {
public:
    // The limit is set only after a Yes to the question and is lifted as soon as the failure
    // message arrives. The copy therefore runs under the limit, while the failure report and its
    // logging do not.
    platform::MsgResult messageBox(const QString& text, platform::MsgButtons buttons, platform::MsgIcon icon,
                                   const QString& title, int defaultButton) override {
        if (text.startsWith(kFailure)) setrlimit(RLIMIT_FSIZE, &saved);
        const auto r = ScriptedUi::messageBox(text, buttons, icon, title, defaultButton);
        if (text.startsWith("真的恢复考生") && r == MsgResult::Yes) {
            // Only the soft limit is lowered, to 65536 bytes. Because SIGXFSZ is ignored, a write
            // past it fails with an error instead of killing the process.
            getrlimit(RLIMIT_FSIZE, &saved);
            rlimit low = saved;
            low.rlim_cur = 64 * 1024;
            setrlimit(RLIMIT_FSIZE, &low);
        }
        return r;
    }
    // Undoes the limit if the failure message never came. saved starts out unlimited, so there is
    // always a value to restore.
    ~FileSizeLimitUi() override { setrlimit(RLIMIT_FSIZE, &saved); }
    rlimit saved{RLIM_INFINITY, RLIM_INFINITY};
};

// Every entry below `folder` that runs as the user for someone else or that others may
// write (set-ID or sticky bits, bits beyond the umask, another owner), with its mode.
QStringList openToOthers(const QString& folder, mode_t mask) {
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {};
        // lstat looks at the link itself and does not follow it. Links are skipped, so only real
        // files and folders are judged.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        // 07000 covers set-user-ID, set-group-ID and sticky bits; the umask covers write bits for
        // others. For example, mode 0666 under umask 022 gives 0666 & 022 = 022, which is not
        // zero, so the entry is listed as "<path> 0666 uid <n>".
        if ((st.st_mode & 07000) || (st.st_mode & 0777 & mask) || st.st_uid != ::geteuid())
            out << QStringLiteral("%1 %2 uid %3").arg(path).arg(st.st_mode & 07777, 4, 8).arg(st.st_uid);
    }
    return out;
}

// Looks into the work folder while the unpacking runs, when the copies lie there.
class WorkFolderUi : public ScriptedUi {
public:
    WorkFolderUi(QString tmp, mode_t mask) : tmp_(std::move(tmp)), mask_(mask) {}
    // Hooks both wait calls because either one may carry the unpacking text.
    void setWaitMessage(const QString& text) override {
        look(text);
        ScriptedUi::setWaitMessage(text);
    }
    void beginWaitStep(const QString& text) override {
        look(text);
        ScriptedUi::beginWaitStep(text);
    }
    QStringList seen, open;

private:
    void look(const QString& text) {
        // Only the unpacking step is inspected. seen holds the tmp listing of the last such step,
        // and open keeps every finding.
        if (!text.startsWith("正在解压")) return;
        seen = QDir(tmp_).entryList(QDir::Files);
        open << openToOthers(tmp_, mask_);
    }
    QString tmp_;
    mode_t mask_;
};

}  // namespace

class TestRestore : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void restoresRowsAndAnswers_data();
    void restoresRowsAndAnswers();
    void refusalsChangeNothing_data();
    void refusalsChangeNothing();
    void failedRowTransferIsReported();
    void candidateNumbers_data();
    void candidateNumbers();
    void setIdBackupRunsAsNoOne();
};

void TestRestore::initTestCase() {
    QVERIFY2(QFile::exists(kRarExe), "build the archiver_exe target first");
    // The file-size limit in FileSizeLimitUi relies on this. Without it, the first oversized write
    // would end the test process with SIGXFSZ.
    std::signal(SIGXFSZ, SIG_IGN);  // a write beyond the file size limit fails instead
}

void TestRestore::restoresRowsAndAnswers_data() {
    QTest::addColumn<bool>("test1");
    QTest::addColumn<bool>("tmpExists");
    QTest::newRow("TEST1 layout") << true << true;
    QTest::newRow("TEST2 layout") << false << true;
    // Without tmp the restore has to create the work folder itself.
    QTest::newRow("TEST2 layout, no tmp yet") << false << false;
}

void TestRestore::restoresRowsAndAnswers() {
    QFETCH(bool, test1);
    QFETCH(bool, tmpExists);
    Station st(test1);
    ArchiveSource src(test1);
    const QString archive = src.pack();
    const QByteArray archiveBytes = readAll(archive);
    // It must be gone afterwards, since tmp is checked to be empty.
    if (tmpExists) writeFile(st.c.path("tmp/leftover.txt"), "from an earlier run");
    const QStringList otherBefore = dumpCandidate(st.db, kOtherCandidateNo, kCandidateRowTables);
    // the answer folder itself stays (the exam client's rights and mount), only its content changes
    QVERIFY(QFile::setPermissions(st.c.czkt(), QFile::Permissions(0x7775)));
    struct stat folderBefore {};
    QCOMPARE(::stat(QFile::encodeName(st.c.czkt()).constData(), &folderBefore), 0);

    st.c.ui.answer(MsgResult::Yes, kQuestion);
    st.restore(archive);

    // the question names what the answer folder holds now and goes
    QCOMPARE(st.c.ui.messages(), QStringList({kQuestion + "\n答题文件夹【" + st.c.czkt() + "】中现有的2个文件（共1 KB）将被替换。",
                                              kSuccess}));
    QVERIFY(st.c.ui.unexpected.isEmpty());
    // The result message is the last UI call, so no wait box is left open after it.
    QCOMPARE(st.c.ui.calls.last().kind, QString("msg"));
    // each long step says what it does; no wait box stands over a question or the result
    QStringList steps;
    // Busy calls are dropped. Wait calls count by their text and other calls by their kind, so
    // each hideWait must come right before a message.
    for (const UiCall& call : st.c.ui.calls)
        if (call.kind != "busy") steps << (call.kind == "wait" ? call.text : call.kind);
    QCOMPARE(steps, QStringList({"正在复制备份文件…", "正在解压答题数据…", "正在检查答题数据…", "hideWait", "msg",
                                 "正在写入答题文件…", "正在写入答题记录…", "正在清理工作文件夹…", "hideWait", "msg"}));
    QCOMPARE(st.c.ws().state.gcstrStuNo, kCandidateNo);
    // the answer folder is the archive's, byte for byte; nothing is left beside it
    QCOMPARE(fileTree(st.c.czkt()), fileTree(src.folder + "/CZKT"));
    // No set-aside or swap folder may remain beside CZKT.
    QCOMPARE(QDir(st.c.root() + "/answers").entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"CZKT"});
    struct stat folderAfter {};
    QCOMPARE(::stat(QFile::encodeName(st.c.czkt()).constData(), &folderAfter), 0);
    QCOMPARE(folderAfter.st_ino, folderBefore.st_ino);
    QCOMPARE(folderAfter.st_mode, folderBefore.st_mode);
    QVERIFY(fileTree(st.c.path("tmp")).isEmpty());
    // The backup file itself stays byte-for-byte the same; the restore works on its copy in tmp.
    QCOMPARE(readAll(archive), archiveBytes);
    // the candidate's rows; the other candidate's rows untouched
    const QStringList tables = test1 ? QStringList{"result", "stu_exm"} : QStringList{"result", "stu_exm", "student0"};
    QCOMPARE(copied(st.db, kCandidateNo, tables), copied(src.db, kCandidateNo, tables));
    QCOMPARE(dumpCandidate(st.db, kOtherCandidateNo, kCandidateRowTables), otherBefore);
    if (test1) {
        QVERIFY(!Database(st.db).tableExists("log"));
    } else {
        // one row per answer before it is written, the archive's own rows, the final row
        const auto logs = Database(st.db).rows("select log_cmt, qst_no, rst_asw, exm_no, log_err from log "
                                               "where stu_no = ? order by id", {kCandidateNo});
        QStringList cmts;
        for (const auto& r : logs) cmts << r.value(0).toString();
        // Ordered by id: the rows for Q0001 to Q0102 are written per answer before each write,
        // then the archive's backup row, then the closing success row.
        QCOMPARE(cmts, QStringList({"Quillet 答题数据恢复：Q0001", "Quillet 答题数据恢复：Q0002", "Quillet 答题数据恢复：Q0003",
                                    "Quillet 答题数据恢复：Q0101", "Quillet 答题数据恢复：Q0102",
                                    "Quillet 考生答题数据备份成功", "Quillet 答题数据恢复成功"}));
        // logs[3] is the Q0101 row, whose answer text with quotes must survive the transfer
        // unchanged.
        QCOMPARE(logs[3].value(2).toString(), QString("标题已设为\"黑体\"；O'Neil's 表格已插入"));
        QCOMPARE(logs[3].value(3).toString(), kCandidateExam);
        for (const auto& r : logs) QCOMPARE(r.value(4).toString(), QString());
    }

    // Restoring the same archive again overwrites the rows in place. In the TEST2 layout
    // the restored exam, still running here, refuses it until it has ended.
    st.c.ui.reset();
    if (!test1) {
        // The rows just restored carry the candidate's own exam as running on this station, so the
        // TEST2 layout refuses until its end time is set.
        st.restore(archive);
        QCOMPARE(st.c.ui.messages(), QStringList{"本机正在进行正式考试，不能进行数据恢复"});
        Database(st.db).exec("update stu_exm set exm_endtime = '2026/03/07 10:00:00' where stu_no = ?", {kCandidateNo});
        st.c.ui.reset();
    }
    st.c.ui.answer(MsgResult::Yes, kQuestion);
    st.restore(archive);
    QCOMPARE(st.c.ui.messages().size(), 2);
    // After the first restore the folder holds the archive's four files, counting .hidden, hence
    // 4.
    QVERIFY(st.c.ui.messages()[0].startsWith(kQuestion + "\n答题文件夹【" + st.c.czkt() + "】中现有的4个文件"));
    QCOMPARE(st.c.ui.messages()[1], kSuccess);
    QCOMPARE(copied(st.db, kCandidateNo, tables), copied(src.db, kCandidateNo, tables));
    // Each restore adds one row per answer, so two restores leave two Q0101 rows.
    if (!test1) QCOMPARE(st.logRows("Quillet 答题数据恢复：Q0101"), 2);
    QCOMPARE(fileTree(st.c.czkt()), fileTree(src.folder + "/CZKT"));
}

void TestRestore::refusalsChangeNothing_data() {
    QTest::addColumn<bool>("test1");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("messages");  // each a prefix of the message shown
    QTest::addColumn<QString>("tmpAfter");      // "untouched", "empty", "unpacked"
    QTest::addColumn<QString>("failureLog");    // TEST2: log_err of the failure row; "-" none

    // Unpack failures show two messages: the unpack error, then the general failure.
    const QStringList unpackFailed{kUnpackFailed, kFailure};
    for (const bool test1 : {false, true}) {
        const QString l = test1 ? "TEST1: " : "TEST2: ";
        // TEST1 has no log table, so no failure row is expected. In TEST2 "" means one failure row
        // with an empty log_err.
        const QString fail = test1 ? "-" : "";
        QTest::newRow(qPrintable(l + "entry with ..")) << test1 << "dotdot" << unpackFailed << "empty" << fail;
        QTest::newRow(qPrintable(l + "truncated archive")) << test1 << "truncated" << unpackFailed << "empty" << fail;
        QTest::newRow(qPrintable(l + "corrupted last entry")) << test1 << "corrupted" << unpackFailed << "empty" << fail;
        QTest::newRow(qPrintable(l + "not an archive")) << test1 << "garbage" << unpackFailed << "empty" << fail;
        // In "abcd2081.dat" the four characters after the four-character prefix, before ".dat",
        // are "2081", which is not the folder packed inside, so unpacking is refused.
        QTest::newRow(qPrintable(l + "folder of another candidate")) << test1 << "othername" << unpackFailed << "empty" << fail;
        QTest::newRow(qPrintable(l + "no exam row of the candidate"))
            << test1 << "nocandidate" << QStringList{"考号与数据文件数据不一致，不能恢复数据"} << "unpacked" << "-";
        QTest::newRow(qPrintable(l + "archive database unreadable"))
            << test1 << "baddb" << QStringList{"考号与数据文件数据不一致，不能恢复数据"} << "unpacked" << "-";
        QTest::newRow(qPrintable(l + "answered No")) << test1 << "no" << QStringList{kQuestion} << "unpacked" << "-";
        QTest::newRow(qPrintable(l + "rar.exe missing"))
            << test1 << "norar" << QStringList{"解压工具文件RAR.EXE不存在，不能解压！", kFailure} << "empty" << fail;
        QTest::newRow(qPrintable(l + "archive missing"))
            << test1 << "missing" << QStringList{"找不到考生备份数据文件，无法恢复！"} << "untouched" << "-";
        QTest::newRow(qPrintable(l + "archive inside the work folder"))
            << test1 << "intmp" << QStringList{"备份文件【"} << "untouched" << "-";
        QTest::newRow(qPrintable(l + "empty path")) << test1 << "empty" << QStringList{"请选择要恢复考生的备份文件"}
                                                    << "untouched" << "-";
        // "a.dat" is under eight characters: no message is shown and nothing is touched.
        QTest::newRow(qPrintable(l + "name shorter than eight")) << test1 << "short" << QStringList{} << "untouched" << "-";
        QTest::newRow(qPrintable(l + "link that leads out once in place"))
            << test1 << "link" << QStringList{kFailure + kLinkRefused} << "empty" << (test1 ? "-" : kLinkRefused);
        QTest::newRow(qPrintable(l + "answer folder cannot be written"))
            << test1 << "copyfails" << QStringList{kQuestion, kFailure + "考生上机答题文件夹复制失败"} << "empty"
            << (test1 ? "-" : "考生上机答题文件夹复制失败");
        // the same on a full disk: the disk is named beside the Part's words, and in the log
        QTest::newRow(qPrintable(l + "answer folder's disk is full"))
            << test1 << "diskfull" << QStringList{kQuestion, kFailure + "考生上机答题文件夹复制失败"} << "empty"
            << (test1 ? "-" : "考生上机答题文件夹复制失败");
    }
    // Only the TEST2 layout checks for a running exam.
    QTest::newRow("TEST2: exam running here")
        << false << "running" << QStringList{"本机正在进行正式考试，不能进行数据恢复"} << "unpacked" << "-";
}

void TestRestore::refusalsChangeNothing() {
    QFETCH(bool, test1);
    QFETCH(QString, kind);
    QFETCH(QStringList, messages);
    QFETCH(QString, tmpAfter);
    QFETCH(QString, failureLog);

    Station st(test1);
    // Created for every row but used only by "copyfails"; its QTemporaryDir removes the folder
    // when the run ends.
    QTemporaryDir otherVolume("/dev/shm/restore-test-XXXXXX");
    std::optional<SmallDisk> disk;
    FileSizeLimitUi limitUi;
    if (kind == "copyfails") st.c.ws().ui = &limitUi;
    // ui follows whichever object the restore talks to, so the answers and the checks below reach
    // the same script.
    ScriptedUi& ui = kind == "copyfails" ? limitUi : st.c.ui;
    ArchiveSource src(test1);
    QString archive = src.pack();
    if (kind == "dotdot") {
        auto entries = databaseFirst(src);
        // Appended after the database-first entries, so unpacking has already written something
        // when it meets "..".
        entries.append(std::pair<QString, QByteArray>("../evil.txt", "escaped"));
        archive = writeZip(archive, entries);
    } else if (kind == "link") {
        // inside the unpacked folder, but beside CZKT once its entries are moved in
        QFile::remove(archive);
        writeFile(src.folder + "/victim", "v");
        QVERIFY(QDir().mkpath(src.folder + "/CZKT/sub"));
        // Relative to CZKT/sub, "../../victim" resolves to <stu_no>/victim inside the unpacked
        // folder. Once in place as answers/CZKT/sub/escape, it would resolve to answers/victim,
        // outside the answer folder.
        QVERIFY(QFile::link("../../victim", src.folder + "/CZKT/sub/escape"));
        archive = src.pack();
    } else if (kind == "truncated") {
        QByteArray b = readAll(archive);
        // Keeps the first 3/5 of the bytes.
        b.truncate(b.size() * 3 / 5);
        writeFile(archive, b);
    } else if (kind == "corrupted") {
        writeZip(archive, databaseFirst(src));
        QByteArray b = readAll(archive);
        const int at = b.indexOf(QString("大文件.bin").toUtf8());
        QVERIFY(at > 0);
        // 100000 bytes past the name falls within the 200000-byte data of the last entry.
        b[at + 100000] = char(b[at + 100000] ^ 0x5a);
        writeFile(archive, b);
    } else if (kind == "garbage") {
        writeFile(archive, "this is not an archive at all");
    } else if (kind == "othername") {
        QVERIFY(QFile::rename(archive, src.dir.filePath("abcd2081.dat")));
        archive = src.dir.filePath("abcd2081.dat");
    } else if (kind == "nocandidate") {
        QFile::remove(archive);
        // Without an exam row for the candidate, the archive does not match its own number.
        Database(src.db).exec("delete from stu_exm");
        archive = src.pack();
    } else if (kind == "baddb") {
        QFile::remove(archive);
        writeFile(src.db, "not a database");
        archive = src.pack();
    } else if (kind == "no") {
        ui.answer(MsgResult::No, kQuestion);
    } else if (kind == "norar") {
        QVERIFY(QFile::remove(st.c.path("rar.exe")));
    } else if (kind == "missing") {
        // The extra "0" names a file that was never created.
        archive = src.dir.filePath("move" + kCandidateNo + "0.dat");
    } else if (kind == "intmp") {
        // An archive inside tmp is refused before tmp is touched, so tmp stays "untouched".
        const QString inTmp = st.c.path("tmp/move" + kCandidateNo + ".dat");
        QVERIFY(QDir().mkpath(st.c.path("tmp")) && QFile::copy(archive, inTmp));
        archive = inTmp;
    } else if (kind == "empty") {
        archive.clear();
    } else if (kind == "short") {
        archive = src.dir.filePath("a.dat");
        writeFile(archive, "x");
    } else if (kind == "copyfails") {
        ui.answer(MsgResult::Yes, kQuestion);
        // The answer folder on another volume than tmp: the unpacked folder cannot simply
        // be renamed into place, and the copy is what the file-size limit breaks.
        struct stat shm {}, work {};
        if (::stat("/dev/shm", &shm) != 0 || ::stat(QFile::encodeName(st.c.root()).constData(), &work) != 0 ||
            shm.st_dev == work.st_dev)
            QSKIP("needs /dev/shm on a volume of its own");
        QVERIFY(otherVolume.isValid());
        QVERIFY(QDir().mkpath(otherVolume.path() + "/answers"));
        // cp -a keeps the old answers and their modes on the other volume; answer_root then points
        // the workstation there.
        QCOMPARE(QProcess::execute("cp", {"-a", st.c.czkt(), otherVolume.path() + "/answers/CZKT"}), 0);
        QVERIFY(QDir(st.c.czkt()).removeRecursively());
        st.c.ws().settings.set("paths", "answer_root", otherVolume.path() + "/answers");
    } else if (kind == "diskfull") {
        ui.answer(MsgResult::Yes, kQuestion);
        const QString volume = st.c.root() + "/answer volume";
        disk.emplace(volume);
        // SmallDisk mounts a file system, which needs root.
        if (!disk->mounted()) QSKIP("a small file system needs root");
        QVERIFY(QDir().mkpath(volume + "/answers"));
        QCOMPARE(QProcess::execute("cp", {"-a", st.c.czkt(), volume + "/answers/CZKT"}), 0);
        QVERIFY(QDir(st.c.czkt()).removeRecursively());
        st.c.ws().settings.set("paths", "answer_root", volume + "/answers");
        disk->fill();
    } else if (kind == "running") {
        // With no end time, the other candidate's exam counts as running on this station.
        Database(st.db).exec("update stu_exm set exm_endtime = null where stu_no = ?", {kOtherCandidateNo});
    }
    if (kind != "empty" && kind != "short" && kind != "missing") QVERIFY(QFile::exists(archive));
    // Written after setup: the "empty" and "unpacked" states require it to be gone.
    writeFile(st.c.path("tmp/leftover.txt"), "from an earlier run");
    const QStringList rowsBefore = st.rows();
    // The path comes from the configured answer root, so in "copyfails" and "diskfull" it is the
    // folder on the other volume.
    const QString answers = CzktPath(st.c.ws(), "0");
    const auto answersBefore = fileTree(answers);
    const auto programBefore = fileTree(st.c.program());
    const QByteArray archiveBytes = readAll(archive);

    st.restore(archive);

    const QStringList shown = ui.messages();
    QCOMPARE(shown.size(), messages.size());
    // Each shown message only has to start with its expected prefix, but the counts must be equal.
    for (int i = 0; i < shown.size(); ++i) QVERIFY2(shown[i].startsWith(messages[i]), qPrintable(shown[i]));
    const QString fullDisk = "磁盘空间不足：【" + CzktPath(st.c.ws(), "0");
    if (kind == "diskfull") QVERIFY2(shown.last().contains(fullDisk), qPrintable(shown.last()));
    QVERIFY2(ui.unexpected.isEmpty(), qPrintable(ui.unexpected.join('|')));
    // Every failure message must use the error title.
    for (const UiCall& call : ui.calls)
        if (call.kind == "msg" && call.text.startsWith(kFailure)) QCOMPARE(call.title, QString("错误"));

    QCOMPARE(fileTree(answers), answersBefore);
    // Nothing may be left beside CZKT in its parent folder.
    QCOMPARE(QDir(QFileInfo(answers).absolutePath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{"CZKT"});
    QCOMPARE(st.rows(), rowsBefore);
    if (!archive.isEmpty()) QCOMPARE(readAll(archive), archiveBytes);
    // "../evil.txt" must not have escaped into the client root or the archive's folder.
    QVERIFY(!QFile::exists(st.c.path("evil.txt")));
    QVERIFY(!QFile::exists(src.dir.filePath("evil.txt")));

    auto tmpNow = fileTree(st.c.path("tmp"));
    if (tmpAfter == "untouched") {
        QCOMPARE(fileTree(st.c.program()), programBefore);
    } else if (tmpAfter == "empty") {
        QVERIFY(QFileInfo(st.c.path("tmp")).isDir());
        // tmp must still exist but be empty, with the leftover file gone too.
        QVERIFY2(tmpNow.isEmpty(), qPrintable(QStringList(tmpNow.keys()).join('|')));
    } else {
        // Refused after unpacking: tmp holds the copied archiver and archive and the unpacked
        // candidate, but the earlier leftover was cleared first.
        QVERIFY(tmpNow.contains("rar.exe"));
        QVERIFY(tmpNow.contains("move" + kCandidateNo + ".dat"));
        QVERIFY(tmpNow.contains(kCandidateNo + "/question.mdb"));
        QVERIFY(tmpNow.contains(kCandidateNo + "/CZKT"));
        QVERIFY(!tmpNow.contains("leftover.txt"));
    }
    if (!test1) {
        const auto failRows = Database(st.db).rows("select log_err from log where log_cmt = 'Quillet 答题数据恢复失败'");
        if (failureLog == "-") {
            QCOMPARE(int(failRows.size()), 0);
        } else {
            QCOMPARE(int(failRows.size()), 1);
            const QString logErr = failRows[0].value(0).toString();
            if (failureLog.isEmpty()) QCOMPARE(logErr, QString());
            else QVERIFY2(logErr.startsWith(failureLog), qPrintable(logErr));
            // On a full disk the disk is named in log_err as well as in the message.
            if (kind == "diskfull") QVERIFY2(logErr.contains(fullDisk), qPrintable(logErr));
        }
        QCOMPARE(st.logRows("Quillet 答题数据恢复成功"), 0);
    }
}

void TestRestore::failedRowTransferIsReported() {
    // An archive database without student0: nothing arrives, neither rows nor files, the
    // operator is told, and the workstation is ready for another try.
    Station st(false);
    ArchiveSource src(false);
    // Without student0 the row transfer fails after the question has been answered.
    Database(src.db).exec("drop table student0");
    const QString archive = src.pack();
    const QStringList rowsBefore = st.rows();
    const auto filesBefore = fileTree(st.c.czkt());
    st.c.ui.answer(MsgResult::Yes, kQuestion);
    st.restore(archive);

    const QStringList shown = st.c.ui.messages();
    QCOMPARE(shown.size(), 2);
    QVERIFY2(shown[1].startsWith(kFailure + "考生答题记录未能写入本机数据库"), qPrintable(shown[1]));
    QVERIFY(!shown.contains(kSuccess));
    QCOMPARE(st.rows(), rowsBefore);
    QCOMPARE(fileTree(st.c.czkt()), filesBefore);
    // No journal record may remain, so the next start has nothing to recover.
    QVERIFY(QDir(st.c.path(".journal")).entryList({"*.json"}).isEmpty());
    QCOMPARE(st.logRows("Quillet 答题数据恢复成功"), 0);
    QCOMPARE(st.logRows("Quillet 答题数据恢复失败"), 1);
    QCOMPARE(st.logRows("Quillet 考生答题数据备份成功"), 0);  // the archive's log rows wait for a clean transfer
}

void TestRestore::candidateNumbers_data() {
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("stuNo");  // "" refused
    // The number is fileName.mid(4, size - 8): "move.dat" gives "", "move..dat" gives "." and
    // "move...dat" gives "..", all refused.
    QTest::newRow("eight characters: no number") << "move.dat" << "";
    QTest::newRow("dot") << "move..dat" << "";
    QTest::newRow("dot dot") << "move...dat" << "";
    QTest::newRow("NUL") << QString("move1") + QChar(0) + "2.dat" << "";
    QTest::newRow("quote and blank") << "move2026'0 1.dat" << "2026'0 1";
    QTest::newRow("Chinese") << "move考生一.dat" << "考生一";
}

void TestRestore::candidateNumbers() {
    QFETCH(QString, fileName);
    QFETCH(QString, stuNo);
    QCOMPARE(isSafeCandidateNo(fileName.mid(4, fileName.size() - 8)), !stuNo.isEmpty());
    if (!stuNo.isEmpty()) {
        // the number reaches folders, files and queries unchanged
        Station st(false);
        ArchiveSource src(false, stuNo);
        // Gives the archive rows under the odd number, so rows, folders and queries all have to
        // handle it.
        copyCandidate(src.db, kCandidateNo, stuNo);
        const QString archive = src.pack(fileName);
        st.c.ui.answer(MsgResult::Yes);
        st.restore(archive);
        QCOMPARE(st.c.ui.messages().last(), kSuccess);
        QCOMPARE(copied(st.db, stuNo, {"result", "stu_exm", "student0"}), copied(src.db, stuNo, {"result", "stu_exm", "student0"}));
        QCOMPARE(fileTree(st.c.czkt()), fileTree(src.folder + "/CZKT"));
        return;
    }
    Station st(false);
    writeFile(st.c.path("tmp/leftover.txt"), "x");
    QTemporaryDir dir;
    // A real file name cannot hold NUL. move12.dat exists, so a restore that cut the name at NUL
    // would find a file.
    const QString archive = dir.filePath(fileName.contains(QChar(0)) ? "move12.dat" : fileName);
    writeFile(archive, "x");
    const auto before = fileTree(st.c.root());
    // A refusal must leave the previously chosen candidate number as it was.
    st.c.ws().state.gcstrStuNo = "earlier";
    st.restore(fileName.contains(QChar(0)) ? dir.path() + "/" + fileName : archive);
    QCOMPARE(st.c.ui.messages().size(), 1);
    QVERIFY(st.c.ui.messages()[0].contains("没有有效的考号"));
    // The only message carries the restore's title.
    QCOMPARE(st.c.ui.calls[0].title, QString("考生数据恢复"));
    QCOMPARE(fileTree(st.c.root()), before);
    QCOMPARE(st.c.ws().state.gcstrStuNo, QString("earlier"));
}

// Another account's backup file of mode 04755, holding entries with set-ID, sticky and
// write-for-all bits: neither the work copies nor the restored answers are a program
// that runs as the user for anyone else, or a file that others may write.
void TestRestore::setIdBackupRunsAsNoOne() {
    // umask can only be read by setting it, so it is set and restored at once.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    Station st(false);
    ArchiveSource src(false);
    QTemporaryDir theirs;
    // Files get 06777 and folders 03777.
    const QString archive = writeZip(theirs.filePath("move" + kCandidateNo + ".dat"), databaseFirst(src), 06777, 03777);
    const QByteArray path = QFile::encodeName(archive);
    // Another owner can only be given when running as root.
    if (::geteuid() == 0) QCOMPARE(::chown(path.constData(), 65534, 65534), 0);
    QCOMPARE(::chmod(path.constData(), 04755), 0);
    WorkFolderUi ui(st.c.path("tmp"), mask);
    st.c.ws().ui = &ui;
    ui.answer(MsgResult::Yes, kQuestion);
    st.restore(archive);
    QCOMPARE(ui.messages().last(), kSuccess);
    // While unpacking, tmp holds only the copied archive and the archiver, sorted by name.
    QCOMPARE(ui.seen, (QStringList{"move" + kCandidateNo + ".dat", "rar.exe"}));
    QVERIFY2(ui.open.isEmpty(), qPrintable(ui.open.join('\n')));
    // The 200000-byte file arrives exact even though its entry carried extra mode bits.
    QCOMPARE(fileTree(st.c.czkt()).value("Q0102/大文件.bin"), noise(200000, 7));
    const QStringList restored = openToOthers(st.c.czkt(), mask);
    QVERIFY2(restored.isEmpty(), qPrintable(restored.join('\n')));
}

QTEST_GUILESS_MAIN(TestRestore)
#include "tst_restore.moc"
