// The backup tab on real client folders with the real rar.exe: archive content, rows left
// on the workstation, the work folder, log rows and the programs ended afterwards.
#include "answerdata/backup.h"
#include "archiver/archive.h"
#include "platform/database.h"
#include "support/candidate.h"
#include "support/clientfolder.h"
#include "support/files.h"
#include "support/smalldisk.h"
#include "workstation/config.h"
#include "workstation/logtable.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QtTest>

#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace ws;
using platform::Database;
using platform::MsgIcon;
using platform::MsgResult;

namespace {

// The question the backup asks before any work. Station answers Yes to exactly this text,
// refusals() replaces that answer with No, and happyPath expects it as the first message box.
const QString kConfirm = QStringLiteral("真得要生成备份数据吗?");

// Columns that the row transfer does not carry into the archive.
const QMap<QString, QStringList> kSkip{
    {"result", {"rst_id", "rst_pnt1", "rst_pnt2", "rst_pnt3", "rst_asw1", "rst_asw2", "rst_asw3"}},
    {"stu_exm", {"id"}},
    {"student0", {"id", "stu_pnt", "pnt_key", "judgeReport"}},
    {"log", {"id"}}};

// Each row is prefixed with its table's name, so equal texts from different tables stay apart. The
// columns kSkip lists for a table are left out, which lets the workstation's rows and the rows
// inside the archived question.mdb compare equal.
QStringList rowsOf(const QString& db, const QString& stuNo, const QStringList& tables) {
    QStringList out;
    for (const QString& t : tables)
        for (const QString& r : candidateRows(db, t, stuNo, kSkip.value(t))) out << t + ": " + r;
    return out;
}

// A client folder of one layout with the fixture candidate and another one, the empty
// template, an answer folder with Chinese names and subfolders, the program folder's
// rar.exe, and a browser of our own (a copy of sleep under a unique name).
struct Station {
    // Every test builds one of these first. A QVERIFY failing in here returns only from the
    // constructor, so each caller checks QTest::currentTestFailed() before going on.
    explicit Station(bool test2) : client(test2 ? ClientFolder::Test2 : ClientFolder::Test1), test2(test2) {
        // The candidate database of the chosen layout, where the fixture candidate is loaded.
        db = test2 ? client.test2Db() : client.test1Db();
        loadCandidate(db);
        // A second candidate with the same rows: the backup must delete only kCandidateNo and
        // leave this one unchanged, which happyPath checks with dumpCandidate.
        copyCandidate(db, kCandidateNo, kOtherCandidateNo);
        // TEST2 layout only: a log table and an earlier log row for the candidate. Its doubled
        // quotes are SQL escaping, and happyPath expects this row to survive the deletion.
        if (test2) {
            AddLogTableOrFields(Test2DbConnStr(client.ws(), db));
            createDatabase(db, {},
                           "INSERT INTO log (stu_no, log_time, log_cmt, log_err, qst_no, rst_asw, exm_no, test_id) "
                           "VALUES ('20260001', '2026/03/07 09:10:00', 'Quillet 评分：Q0101', '', 'Q0101', "
                           "'O''Neil''s 答案', 'E1001', '1001');");
        }
        // The empty template that the rows are copied into. TemplateMissing removes it, and
        // TransferFails drops a table from it.
        createDatabase(client.path("initdb/question.mdb"), "question.sql");
        // A 70000-byte file whose name has Chinese characters and a space. The extracted CZKT tree
        // must match the answer folder byte for byte.
        writeFile(client.czkt() + "/Q0101/第一题 答案.docx", QByteArray(70000, 'w'));
        writeFile(client.czkt() + "/Q0102/工作簿/表格.xlsx", "sheet");
        writeFile(client.czkt() + "/说明.txt", "答题说明");
        // An empty folder, so the tree comparison of the extracted CZKT also covers a folder with
        // nothing in it.
        QDir().mkpath(client.czkt() + "/空文件夹");
        QVERIFY(installRar(client));
        // The backup folder's name also holds Chinese characters and a space.
        folder = client.root() + "/备份 目录";
        client.ws().state.txtStuNo = kCandidateNo;
        // Only this question is answered; any other message box that asks is recorded in
        // ui.unexpected.
        client.ui.answer(MsgResult::Yes, kConfirm);
        // A fixed clock, so logComments() finds only the log rows this run writes and not the
        // fixture's earlier row.
        client.ws().now = [] { return QDateTime(QDate(2026, 3, 7), QTime(10, 30, 0)); };
        // After a successful backup this process must have ended. After a refusal or a failure it
        // must still be running.
        QVERIFY(browser.start(client));
    }
    // The TEST1 layout compares only result and stu_exm; the rows of the other two tables are not
    // expected in its archive.
    QStringList tables() const {
        return test2 ? QStringList{"result", "stu_exm", "student0", "log"} : QStringList{"result", "stu_exm"};
    }
    QString tmp() const { return client.path("tmp"); }
    // The archive path the backup writes: move, then the candidate number, then .dat, directly in
    // the backup folder.
    QString archive() const { return folder + "/move" + kCandidateNo + ".dat"; }
    void run() {
        if (test2) backupStuDataTest2(client.ws(), folder);
        else backupStuDataTest1(client.ws(), folder);
    }
    // TEST1 has no log table, so it yields no log rows and the comparisons expect none.
    QStringList logComments() const {
        return test2 ? logEntries(db, kCandidateNo, "2026/03/07 10:30:00") : QStringList();
    }

    // Declared first: the constructor body uses it for db, the database files and the program
    // folder.
    ClientFolder client;
    bool test2;
    QString db, folder;
    FakeBrowser browser;
};

}  // namespace

// The backup tab end to end: success, refusals before any work, failures at each step, and two
// candidate numbers or folders that must not reach tmp's contents.
class TestBackup : public QObject {
    Q_OBJECT
private slots:
    void happyPath_data();
    void happyPath();
    void refusals_data();
    void refusals();
    void failures_data();
    void failures();
    void unsafeCandidateNumberStaysInTmp();
    void folderInsideTmpIsRefused();
};

// There is no TEST1 row without an older archive: in TEST1 the keeping aside is covered only with
// one present.
void TestBackup::happyPath_data() {
    QTest::addColumn<bool>("test2");
    QTest::addColumn<bool>("older");  // an archive of the same name is already in the folder
    QTest::newRow("TEST2 layout") << true << true;
    QTest::newRow("TEST1 layout") << false << true;
    QTest::newRow("TEST2 layout, no older archive") << true << false;
}

void TestBackup::happyPath() {
    QFETCH(bool, test2);
    QFETCH(bool, older);
    Station s(test2);
    // Station's own checks failed, so the client folder is not usable.
    if (QTest::currentTestFailed()) return;
    // Taken before the run; the rows copied into the archive must equal these.
    const QStringList before = rowsOf(s.db, kCandidateNo, s.tables());
    const QStringList otherBefore = dumpCandidate(s.db, kOtherCandidateNo);
    // Without an older archive the backup folder is made empty, so that in every row the folder
    // exists before the run.
    if (older) writeFile(s.archive(), "an older archive of the same name");
    else QDir().mkpath(s.folder);
    // Left by an earlier operation: the run must clear it, and the last checks expect tmp empty.
    writeFile(s.tmp() + "/left over/x.txt", "from an earlier operation");
    // The run must leave the current folder as it found it, even though the archiver works
    // elsewhere.
    const QString cwd = QDir::currentPath();

    s.run();

    // Any box that the script did not expect fails the row, with the boxes listed.
    QVERIFY2(s.client.ui.unexpected.isEmpty(), qPrintable(s.client.ui.unexpected.join('\n')));
    const auto msgs = s.client.ui.callsOf("msg");
    // Exactly two message boxes: the confirmation question and the success message.
    QCOMPARE(msgs.size(), 2);
    QCOMPARE(msgs[0].text, kConfirm);
    QCOMPARE(msgs[0].icon, MsgIcon::Question);
    QCOMPARE(msgs[1].icon, MsgIcon::Information);
    QCOMPARE(msgs[1].title, QString("备份"));
    QCOMPARE(s.client.ui.callsOf("openFolder").size(), 1);
    QCOMPARE(s.client.ui.callsOf("openFolder")[0].text, s.folder);
    // The busy indicator's last call turns it off.
    QCOMPARE(s.client.ui.callsOf("busy").last().text, QString("0"));
    QCOMPARE(QDir::currentPath(), cwd);
    // each long step says what it does; the box is gone before the result shows
    QCOMPARE(s.client.ui.waitTexts(), QStringList({"正在清理工作文件夹…", "正在复制答题记录…", "正在复制答题文件…", "正在打包答题数据…",
                                 "正在复制备份文件…", "正在清理工作文件夹…"}));
    // The wait box is hidden once, and before the final message, so it never covers the result.
    QStringList kinds;
    for (const UiCall& call : s.client.ui.calls) kinds << call.kind;
    QCOMPARE(kinds.count("hideWait"), 1);
    QVERIFY(kinds.indexOf("hideWait") < kinds.lastIndexOf("msg"));
    // the older archive of the same name is kept aside under its own name, not replaced,
    // and the success message says where it went
    const QStringList kept = QDir(s.folder).entryList({"旧备份-*"}, QDir::Dirs);
    if (older) {
        QCOMPARE(kept.size(), 1);
        QCOMPARE(readFile(s.folder + "/" + kept[0] + "/" + QFileInfo(s.archive()).fileName()),
                 QByteArray("an older archive of the same name"));
        QCOMPARE(msgs[1].text, "考生答题数据备份成功！\n备份文件夹中原有的同名备份文件已移到：" +
                                   QDir::toNativeSeparators(s.folder + "/" + kept[0]));
    } else {
        QVERIFY(kept.isEmpty());
        QCOMPARE(msgs[1].text, QString("考生答题数据备份成功！"));
    }

    // the archive: <stu_no>/question.mdb with the rows, <stu_no>/CZKT with every file
    QTemporaryDir out;
    // An empty string from extract means it succeeded.
    QCOMPARE(archiver::extract(s.archive(), out.path()), QString());
    // The archive holds one top entry, the candidate's folder, and nothing beside it.
    QCOMPARE(QDir(out.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{kCandidateNo});
    const QString content = out.path() + '/' + kCandidateNo;
    QCOMPARE(QDir(content).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             (QStringList{"CZKT", "question.mdb"}));
    QCOMPARE(fileTree(content + "/CZKT"), fileTree(s.client.czkt()));
    const QString copy = content + "/question.mdb";
    // The copy holds exactly the candidate's rows, and the next line checks that none of the other
    // candidate's rows came along.
    QCOMPARE(rowsOf(copy, kCandidateNo, s.tables()), before);
    QCOMPARE(countRows(copy, "select count(*) from result where stu_no = ?", {kOtherCandidateNo}), 0);
    // In TEST2 the copy's log table has 9 columns; a TEST1 copy has no log table at all.
    if (test2) QCOMPARE(Database(copy).columns("log").size(), 9);
    else QVERIFY(!Database(copy).tableExists("log"));

    // the candidate is off this workstation; the other candidate and the log rows stay
    for (const QString t : {"result", "stu_exm", "student0"})
        QCOMPARE(countRows(s.db, QString("select count(*) from %1 where stu_no = ?").arg(t), {kCandidateNo}),
                 !test2 && t == QLatin1String("student0") ? 1 : 0);
    // The other candidate's rows are the same in every table.
    QCOMPARE(dumpCandidate(s.db, kOtherCandidateNo), otherBefore);
    if (test2) {
        // The fixture's log row is still there after the deletion.
        QCOMPARE(countRows(s.db, "select count(*) from log where stu_no = ? and log_cmt = 'Quillet 评分：Q0101'",
                       {kCandidateNo}),
                 1);
        // One new row at the fixed time: the comment, then "|", then an empty error text.
        QCOMPARE(s.logComments(), QStringList{"Quillet 考生答题数据备份成功|"});
    }

    // tmp still exists and is empty, hidden entries included.
    QVERIFY(QFileInfo(s.tmp()).isDir());
    QCOMPARE(QDir(s.tmp()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    // Waits up to 10 seconds for the fake browser that the run must have ended.
    QVERIFY(s.browser.waitForFinished(10000));
}

// Each row is one way of stopping before any work, with the only box that should be shown.
void TestBackup::refusals_data() {
    QTest::addColumn<QString>("stuNo");
    QTest::addColumn<QStringList>("messages");
    QTest::newRow("no candidate") << QString() << QStringList{"无考生正在参加考试！"};
    QTest::newRow("No at the question") << kCandidateNo << QStringList{kConfirm};
}

void TestBackup::refusals() {
    QFETCH(QString, stuNo);
    QFETCH(QStringList, messages);
    Station s(true);
    if (QTest::currentTestFailed()) return;
    // Clears the recorded calls and answers, so that No replaces Station's Yes.
    s.client.ui.reset();
    s.client.ui.answer(MsgResult::No, kConfirm);
    s.client.ws().state.txtStuNo = stuNo;
    // A refusal must not touch tmp, so this file must still exist afterwards.
    writeFile(s.tmp() + "/keep.txt", "untouched");
    const QStringList before = dumpCandidate(s.db, kCandidateNo);

    s.run();

    QCOMPARE(s.client.ui.messages(), messages);
    if (stuNo.isEmpty()) {
        // The no-candidate box is checked for its title and its exclamation icon.
        QCOMPARE(s.client.ui.callsOf("msg")[0].title, QString("数据恢复"));
        QCOMPARE(s.client.ui.callsOf("msg")[0].icon, MsgIcon::Exclamation);
    }
    // The busy indicator is never touched: nothing started.
    QVERIFY(s.client.ui.callsOf("busy").isEmpty());
    QVERIFY(QFile::exists(s.tmp() + "/keep.txt"));
    QCOMPARE(dumpCandidate(s.db, kCandidateNo), before);
    QVERIFY(!QFile::exists(s.archive()));
    // The fake browser is never ended on a refusal.
    QCOMPARE(s.browser.state(), QProcess::Running);
}

// Each fault is one broken precondition or step, set up in the switch of failures().
enum class Fault { TemplateMissing, AnswerFolderMissing, NoArchiver, BackupFolderIsFile, TransferFails,
                   DeletionFails, TmpIsFile, LinkLeavesAnswers, ArchiverFails, ClearingFailsAfterCopy,
                   ArchiverRefused, BackupDiskFull, ForeignFileInTmp };
Q_DECLARE_METATYPE(Fault)

void TestBackup::failures_data() {
    QTest::addColumn<bool>("test2");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QStringList>("boxes");   // the step boxes before the final one ("*": its start)
    QTest::addColumn<QString>("failure");     // the failure text after "考生答题数据备份失败！" ("*": any start)
    QTest::addColumn<bool>("archiveDelivered");  // then the message says where it stands
    // %1 becomes tmp's path in failures().
    const QString copyFailed = "文件复制失败，请清理【%1】文件夹后重试";
    const QString cleanFailed = "文件清理失败，请手动清理【%1】文件夹";
    // An empty failure means the final text is exactly the failure prefix and nothing more.
    QTest::newRow("template missing") << true << Fault::TemplateMissing
                                      << QStringList{"数据源文件不存在，无法复制！"} << QString() << false;
    QTest::newRow("template missing, TEST1") << false << Fault::TemplateMissing
                                             << QStringList{"数据源文件不存在，无法复制！"} << QString() << false;
    QTest::newRow("answer folder missing") << true << Fault::AnswerFolderMissing
                                           << QStringList{"考生上机答题文件夹不存在！"} << QString() << false;
    // the cause stands beside the Part's words, in the step box and the final one
    QTest::newRow("no rar.exe") << true << Fault::NoArchiver << QStringList{"*压缩文件失败！\n找不到压缩程序 rar.exe"}
                                << QString("*找不到压缩程序 rar.exe：程序文件夹【") << false;
    // an archiver that others may change is never started, and says so: not a broken one
    QTest::newRow("rar.exe others may write") << true << Fault::ArchiverRefused
                                              << QStringList{"*压缩文件失败！\n程序【"} << QString("*】不可信：") << false;
    // With a file where the backup folder should be, copying the archive fails and the text names
    // tmp.
    QTest::newRow("copy into the backup folder fails")
        << true << Fault::BackupFolderIsFile << QStringList() << "*" + copyFailed << false;
    // Only %2 is in this text, and QString::arg fills the lowest-numbered marker, so arg(s.folder)
    // fills %2 with the backup folder.
    QTest::newRow("the backup folder's disk is full")
        << true << Fault::BackupDiskFull << QStringList() << QString("*磁盘空间不足：【%2】所在的磁盘已满") << false;
    QTest::newRow("row transfer fails") << true << Fault::TransferFails << QStringList()
                                        << QString("*答题记录复制失败：") << false;
    QTest::newRow("row transfer fails, TEST1") << false << Fault::TransferFails << QStringList()
                                               << QString("*答题记录复制失败：") << false;
    // The trigger aborts the deletion after the archive was copied. The rows stay, the archive
    // stays, and the final message says both.
    QTest::newRow("a deletion fails: none happens") << true << Fault::DeletionFails << QStringList()
                                                    << QString("*refused by the test") << true;
    // only the final clearing of tmp fails, after the archive was copied
    QTest::newRow("tmp cannot be cleared after the copy") << true << Fault::ClearingFailsAfterCopy << QStringList()
                                                          << "*" + cleanFailed << true;
    QTest::newRow("tmp cannot be cleared after the copy, TEST1")
        << false << Fault::ClearingFailsAfterCopy << QStringList() << "*" + cleanFailed << true;
    QTest::newRow("tmp cannot be cleared") << true << Fault::TmpIsFile << QStringList() << "*" + cleanFailed << false;
    // another account's file is named with what to change, and never taken over
    QTest::newRow("tmp holds another account's file")
        << true << Fault::ForeignFileInTmp << QStringList()
        << QString("*属于其他用户 nobody（uid 65534），未删除\n其他用户的文件未被删除，也未被改动：请由这些文件的所有者或管理员删除它们") << false;
    QTest::newRow("a link out of the answer folder") << true << Fault::LinkLeavesAnswers << QStringList()
                                                      << QString("*指向答题文件夹之外") << false;
    // an archiver that says it failed, whatever file it left
    QTest::newRow("archiver fails") << true << Fault::ArchiverFails << QStringList{"压缩文件失败！"} << QString() << false;
    (void)cleanFailed;
}

// Sets up one fault on a fresh Station, runs the backup, and checks the boxes, the final text, the
// log row and that nothing was deleted, ended or opened.
void TestBackup::failures() {
    QFETCH(bool, test2);
    QFETCH(Fault, fault);
    QFETCH(QStringList, boxes);
    QFETCH(QString, failure);
    QFETCH(bool, archiveDelivered);
    Station s(test2);
    if (QTest::currentTestFailed()) return;
    // For "*文件复制失败，请清理【%1】…", the %1 becomes s.tmp().
    if (failure.contains("%1")) failure = failure.arg(s.tmp());
    if (failure.contains("%2")) failure = failure.arg(s.folder);
    // Only made for the disk-full row; it mounts a small file system at the backup folder.
    std::optional<SmallDisk> disk;
    if (fault == Fault::BackupDiskFull) {
        disk.emplace(s.folder);
        // The row is skipped when the small file system cannot be mounted.
        if (!disk->mounted()) QSKIP("a small file system needs root");
        disk->fill();
    }
    // a tree deeper than any path can name, left in tmp by the archiver
    const QString deep = QStringList(300, QString(16, 'd')).join('/');
    // The deep tree takes 300 × 16 + 299 = 5099 characters to name. The guard removes it with rm
    // -rf at its first component, so later tests start from a clean tmp.
    const auto removeDeep = qScopeGuard([&] {
        if (fault == Fault::ClearingFailsAfterCopy)
            QProcess::execute("rm", {"-rf", "--", s.tmp() + '/' + deep.left(16)});
    });
    // One preparation for each fault; BackupDiskFull was prepared above.
    switch (fault) {
    case Fault::TemplateMissing: QVERIFY(QFile::remove(s.client.path("initdb/question.mdb"))); break;
    case Fault::AnswerFolderMissing: QVERIFY(QDir(s.client.czkt()).removeRecursively()); break;
    case Fault::NoArchiver: QVERIFY(QFile::remove(s.client.path("rar.exe"))); break;
    // A file stands where the backup folder would be made.
    case Fault::BackupFolderIsFile: writeFile(s.folder, "a file where the folder should be"); break;
    // Without stu_exm in the template, the row transfer has nowhere to copy those rows.
    case Fault::TransferFails: createDatabase(s.client.path("initdb/question.mdb"), {}, "DROP TABLE stu_exm;"); break;
    case Fault::DeletionFails:
        // Every deletion from stu_exm aborts with this text, which the final message must contain.
        Database(s.db).exec("CREATE TRIGGER keep BEFORE DELETE ON stu_exm "
                            "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
        break;
    case Fault::TmpIsFile: writeFile(s.tmp(), "a file where the work folder should be"); break;
    case Fault::LinkLeavesAnswers:
        // A link inside the answer folder that points at initdb, outside it.
        QVERIFY(QFile::link(s.client.path("initdb"), s.client.czkt() + "/Q0101/more"));
        break;
    case Fault::ArchiverRefused:
        // Mode 0777 lets other accounts write the archiver, which is the ArchiverRefused case.
        QCOMPARE(::chmod(QFile::encodeName(s.client.path("rar.exe")).constData(), 0777), 0);
        break;
    case Fault::BackupDiskFull: break;
    case Fault::ForeignFileInTmp:
        // Changing a file's owner to another account needs root, so the row is skipped otherwise.
        if (::geteuid() != 0) QSKIP("a file of another account needs root to make");
        writeFile(s.tmp() + "/theirs.txt", "another account's");
        QCOMPARE(::chown(QFile::encodeName(s.tmp() + "/theirs.txt").constData(), 65534, 65534), 0);
        break;
    case Fault::ArchiverFails:
        QVERIFY(QFile::remove(s.client.path("rar.exe")));
        // The fake archiver empties or creates the file named by its third argument, then exits
        // with 3.
        writeFile(s.client.path("rar.exe"), "#!/bin/sh\n: > \"$3\"\nexit 3\n");
        QVERIFY(QFile::setPermissions(s.client.path("rar.exe"), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        break;
    case Fault::ClearingFailsAfterCopy:
        // The real archiver is kept under another name, and this wrapper runs it first, exiting
        // with its status if it fails.
        QVERIFY(QFile::rename(s.client.path("rar.exe"), s.client.path("realrar.exe")));
        writeFile(s.client.path("rar.exe"),
                  "#!/bin/sh\n\"$(dirname \"$0\")/realrar.exe\" \"$@\" || exit $?\nmkdir -p " + deep.toUtf8() + "\n");
        QVERIFY(QFile::setPermissions(s.client.path("rar.exe"), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        break;
    }
    // Snapshot of the candidate's rows in kCandidateRowTables, compared after the run.
    const QStringList before = dumpCandidate(s.db, kCandidateNo, kCandidateRowTables);

    s.run();

    QVERIFY2(s.client.ui.unexpected.isEmpty(), qPrintable(s.client.ui.unexpected.join('\n')));
    const auto msgs = s.client.ui.callsOf("msg");
    // The question, each step box, and the final failure box.
    QCOMPARE(msgs.size(), boxes.size() + 2);
    for (int i = 0; i < boxes.size(); ++i) {
        // Offset by one to skip the confirmation question.
        if (boxes[i].startsWith('*')) QVERIFY2(msgs[i + 1].text.startsWith(boxes[i].mid(1)), qPrintable(msgs[i + 1].text));
        else QCOMPARE(msgs[i + 1].text, boxes[i]);
        QCOMPARE(msgs[i + 1].icon, MsgIcon::Critical);
        QCOMPARE(msgs[i + 1].title, QString("错误"));
    }
    const UiCall last = msgs.last();
    QCOMPARE(last.icon, MsgIcon::Critical);
    QCOMPARE(last.title, QString("错误"));
    const QString prefix = "考生答题数据备份失败！";
    QVERIFY2(last.text.startsWith(prefix), qPrintable(last.text));
    // an archive that was copied is named, with the rows that stayed
    const QString facts = archiveDelivered ? "\n备份文件已复制到：" + QDir::toNativeSeparators(s.archive()) +
                                                 "\n考生的答题记录仍保留在本机，没有删除。"
                                           : QString();
    QVERIFY2(last.text.endsWith(facts), qPrintable(last.text));
    // The failure text between the prefix and those facts; for TemplateMissing it must be empty.
    const QString shown = last.text.mid(prefix.size()).chopped(facts.size());
    if (failure.startsWith('*')) QVERIFY2(shown.contains(failure.mid(1)), qPrintable(shown));
    else QCOMPARE(shown, failure);
    QCOMPARE(s.client.ui.callsOf("busy").last().text, QString("0"));

    // nothing deleted, no success, nothing ended or opened
    QCOMPARE(dumpCandidate(s.db, kCandidateNo, kCandidateRowTables), before);
    // the row's log_err is the failure text, whole
    if (test2) QCOMPARE(s.logComments(), QStringList{"Quillet 考生答题数据备份失败|" + shown});
    QVERIFY(s.client.ui.callsOf("openFolder").isEmpty());
    QCOMPARE(s.browser.state(), QProcess::Running);
    // The archive exists in the backup folder exactly when the row says it was delivered.
    QCOMPARE(QFileInfo(s.archive()).isFile(), archiveDelivered);
    if (archiveDelivered) {
        QTemporaryDir out;
        QCOMPARE(archiver::extract(s.archive(), out.path()), QString());
        QVERIFY(QFileInfo(out.path() + '/' + kCandidateNo + "/question.mdb").isFile());
    }
    // The other account's file still belongs to that account.
    if (fault == Fault::ForeignFileInTmp) QVERIFY(QFileInfo(s.tmp() + "/theirs.txt").ownerId() == 65534);
    // These three faults are the ones where tmp cannot be emptied; after every other fault it must
    // be empty.
    if (fault != Fault::TmpIsFile && fault != Fault::ClearingFailsAfterCopy && fault != Fault::ForeignFileInTmp)
        QCOMPARE(QDir(s.tmp()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

// "../initdb" as the candidate number would point the work copy at the template folder. The run
// must fail with the copy message naming tmp, and leave the template tree unchanged.
void TestBackup::unsafeCandidateNumberStaysInTmp() {
    Station s(true);
    if (QTest::currentTestFailed()) return;
    s.client.ws().state.txtStuNo = "../initdb";
    const auto templateBefore = fileTree(s.client.path("initdb"));

    s.run();

    QCOMPARE(s.client.ui.messages().last(),
             QString("考生答题数据备份失败！文件复制失败，请清理【%1】文件夹后重试").arg(s.tmp()));
    QCOMPARE(fileTree(s.client.path("initdb")), templateBefore);
    QCOMPARE(s.browser.state(), QProcess::Running);
}

void TestBackup::folderInsideTmpIsRefused() {
    // tmp is emptied twice by the run: the archive would be lost with it, and then the rows.
    Station s(true);
    if (QTest::currentTestFailed()) return;
    s.client.ui.reset();
    for (const QString& folder : {s.tmp(), s.tmp() + "/备份"}) {
        // Recorded calls are cleared each round, so messages() holds only this run's boxes.
        s.client.ui.calls.clear();
        s.folder = folder;
        writeFile(s.tmp() + "/keep.txt", "untouched");
        const QStringList before = dumpCandidate(s.db, kCandidateNo);
        s.run();
        // A single box: the refusal comes before the confirmation question, whose answer reset()
        // removed.
        QCOMPARE(s.client.ui.messages().size(), 1);
        QVERIFY2(s.client.ui.messages()[0].contains("请选择其他文件夹"), qPrintable(s.client.ui.messages()[0]));
        QVERIFY(QFile::exists(s.tmp() + "/keep.txt"));
        QCOMPARE(dumpCandidate(s.db, kCandidateNo), before);
    }
}

// Runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestBackup)
#include "tst_backup.moc"
