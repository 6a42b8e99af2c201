// Runs of the tool killed at chosen points of a restore or a backup (a real child process,
// SIGKILL), then the next start: one message, a consistent workstation (old state or
// new, every row and file accounted for), and the operation works again without help.
#include "answerdata/backup.h"
#include "answerdata/journal.h"
#include "answerdata/restore.h"
#include "platform/database.h"
#include "support/candidate.h"
#include "support/clientfolder.h"
#include "support/files.h"
#include "workstation/config.h"
#include "workstation/logtable.h"

#include <QDir>
#include <QProcess>
#include <QtTest>

#include <csignal>
#include <sys/wait.h>

using namespace ws;
using platform::Database;
using platform::MsgResult;

namespace {

const QString kChild = QStringLiteral(TESTS_BINARY_DIR "/recovery_child");

// Runs the child to the crash point; true when it was killed there.
bool runKilled(const QStringList& args, const QString& crashAt) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUILLET_TEST_CRASH_AT", crashAt);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p.setProcessEnvironment(env);
    p.start(kChild, args);
    if (!p.waitForFinished(300000)) return false;
    if (p.exitStatus() != QProcess::CrashExit) qWarning() << "child ended normally:" << p.readAllStandardError();
    return p.exitStatus() == QProcess::CrashExit;
}

// The journal's files: records, their lock files, records being replaced.
QStringList journalFiles(ClientFolder& c) { return QDir(journalFolder(c.ws())).entryList(QDir::Files | QDir::Hidden); }
int journalRecords(ClientFolder& c) { return QDir(journalFolder(c.ws())).entryList({"*.json"}, QDir::Files).size(); }

// A TEST2 workstation whose candidate has old rows and old answer files, and an archive
// of the same candidate with other rows and files.
struct Station {
    Station() {
        QVERIFY(installRar(c));
        QDir().mkpath(c.path("initdb"));
        createDatabase(c.path("initdb/question.mdb"), "question.sql");
        db = c.test2Db();
        loadCandidate(db);
        AddLogTableOrFields(Test2DbConnStr(c.ws(), db));
        Database d(db);
        d.exec("update stu_exm set exm_endtime = '2026/03/06 11:00:00'");
        d.exec("update result set rst_asw = 'old ' || rst_asw");
        writeFile(c.czkt() + "/Q0101/旧答案.docx", "old answer");
        writeFile(c.czkt() + "/旧.txt", "old");
        c.ws().settings.set("processes", "browsers", "no-such-browser-recovery-test");
    }
    QStringList rows() const { return dumpCandidate(db, kCandidateNo, kCandidateRowTables); }
    QString tmp() { return c.path("tmp"); }
    bool tmpEmpty() { return QDir(tmp()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot); }
    ClientFolder c;
    QString db;
};

// The archive: the candidate's rows (exam ended, so that it can be restored twice) and
// new answer files, packed by the real archiver.
struct Archive {
    Archive() {
        const QString folder = dir.filePath(kCandidateNo);
        adb = folder + "/question.mdb";
        createDatabase(adb, "question.sql");
        loadCandidate(adb);
        AddLogTableOrFields(adb);
        Database(adb).exec("update stu_exm set exm_endtime = '2026/03/07 12:00:00'");
        writeFile(folder + "/CZKT/Q0101/答案.docx", noise(20000, 3));
        writeFile(folder + "/CZKT/说明.txt", "new");
        QDir().mkpath(folder + "/CZKT/空文件夹");
        files = fileTree(folder + "/CZKT");
        path = dir.filePath("move" + kCandidateNo + ".dat");
        QProcess p;
        p.setWorkingDirectory(dir.path());
        p.start(kRarExe, {"a", path, kCandidateNo});
        p.waitForFinished(60000);
    }
    QTemporaryDir dir;
    QString adb, path;
    QMap<QString, QByteArray> files;
};

}  // namespace

class TestRecovery : public QObject {
    Q_OBJECT
private slots:
    void killedRestore_data();
    void killedRestore();
    void killedBackup_data();
    void killedBackup();
    void forgedRecords_data();
    void forgedRecords();
    void swapFolderMissing();
    void othersRecords();
    void childDiesWithTheTool();
};

void TestRecovery::killedRestore_data() {
    QTest::addColumn<QString>("point");
    QTest::addColumn<bool>("newState");
    QTest::newRow("record written") << "restore-begun" << false;
    QTest::newRow("old files moved aside") << "restore-aside" << false;
    QTest::newRow("new files in place") << "restore-swapped" << false;
    QTest::newRow("rows committed") << "restore-rows" << true;
    QTest::newRow("commit recorded") << "restore-committed" << true;
}

void TestRecovery::killedRestore() {
    QFETCH(QString, point);
    QFETCH(bool, newState);
    Station st;
    Archive a;
    const QStringList oldRows = st.rows();
    const auto oldFiles = fileTree(st.c.czkt());

    QVERIFY(runKilled({"restore", st.c.root(), a.path}, point));
    QCOMPARE(journalRecords(st.c), 1);

    // the next start
    QVERIFY(recoverInterruptedWork(st.c.ws()));
    QCOMPARE(st.c.ui.messages().size(), 1);
    QVERIFY2(st.c.ui.messages()[0].contains(newState ? "已完成" : "已撤销"), qPrintable(st.c.ui.messages()[0]));
    QCOMPARE(journalFiles(st.c), QStringList());
    QVERIFY(st.tmpEmpty());
    if (newState) {
        QCOMPARE(fileTree(st.c.czkt()), a.files);
        QCOMPARE(dumpCandidate(st.db, kCandidateNo, {"result", "stu_exm"}, {"id", "rst_id"}),
                 dumpCandidate(a.adb, kCandidateNo, {"result", "stu_exm"}, {"id", "rst_id"}));
    } else {
        QCOMPARE(fileTree(st.c.czkt()), oldFiles);
        QCOMPARE(st.rows(), oldRows);
    }
    // nothing more to do at a second start
    st.c.ui.reset();
    QVERIFY(recoverInterruptedWork(st.c.ws()));
    QVERIFY(st.c.ui.messages().isEmpty());

    // and the restore works again without any cleaning by hand
    st.c.ui.answer(MsgResult::Yes);
    restoreStuDataTest2(st.c.ws(), a.path);
    QVERIFY2(st.c.ui.messages().contains("答题数据恢复成功，可以继续考试！"), qPrintable(st.c.ui.messages().join('|')));
    QCOMPARE(fileTree(st.c.czkt()), a.files);
}

void TestRecovery::killedBackup_data() {
    QTest::addColumn<QString>("point");
    QTest::addColumn<bool>("rowsGone");
    QTest::newRow("packed") << "pack-done" << false;
    QTest::newRow("copying the archive") << "copy-archive" << false;
    QTest::newRow("archive delivered") << "archive-delivered" << false;
    QTest::newRow("rows deleted") << "rows-deleted" << true;
}

void TestRecovery::killedBackup() {
    QFETCH(QString, point);
    QFETCH(bool, rowsGone);
    Station st;
    const QStringList rows = st.rows();
    const QString out = st.c.root() + "/备份";
    QVERIFY(QDir().mkpath(out));
    // a swap folder that some earlier run left without a record: never packed
    writeFile(st.c.czkt() + "/.restore-old-20260101000000/stale.txt", "stale");

    QVERIFY(runKilled({"backup", st.c.root(), out}, point));
    // what a kill in the middle of the copy leaves beside the target
    if (point == "copy-archive") writeFile(out + "/move" + kCandidateNo + ".dat.~cpAbC123", "half");

    QVERIFY(recoverInterruptedWork(st.c.ws()));
    QCOMPARE(st.c.ui.messages().size(), 1);
    QCOMPARE(journalFiles(st.c), QStringList());
    QVERIFY(st.tmpEmpty());
    // the operator's folder is not named by the record: a half copy there is only pointed out
    QCOMPARE(QDir(out).entryList({"*.~cp*"}, QDir::Files | QDir::Hidden).size(), point == "copy-archive" ? 1 : 0);
    QCOMPARE(st.c.ui.messages()[0].contains(".~cp"), point == "copy-archive");
    if (rowsGone) {
        QVERIFY(st.rows().filter("result:").isEmpty());
        QVERIFY(QFileInfo::exists(out + "/move" + kCandidateNo + ".dat"));
        return;
    }
    QCOMPARE(st.rows(), rows);

    // a second backup without help, and its archive holds no swap folder
    st.c.ui.reset();
    st.c.ui.answer(MsgResult::Yes);
    st.c.ws().state.txtStuNo = kCandidateNo;
    backupStuDataTest2(st.c.ws(), out);
    QVERIFY2(!st.c.ui.messages().isEmpty() && st.c.ui.messages().last().startsWith("考生答题数据备份成功！"), qPrintable(st.c.ui.messages().join('|')));
    QTemporaryDir x;
    QProcess p;
    p.setWorkingDirectory(x.path());
    p.start(kRarExe, {"x", out + "/move" + kCandidateNo + ".dat"});
    QVERIFY(p.waitForFinished(60000) && p.exitCode() == 0);
    const auto packed = fileTree(x.path() + "/" + kCandidateNo + "/CZKT");
    QVERIFY(packed.contains("旧.txt"));
    for (const QString& name : packed.keys()) QVERIFY2(!name.contains(".restore-old-"), qPrintable(name));
}

void TestRecovery::forgedRecords_data() {
    // %1 stands for a folder outside the client that holds files of someone else
    QTest::addColumn<QString>("record");
    const QString digest = QString(64, 'a');
    QTest::newRow("restore naming folders") << QString(
        R"({"operation":"restore","phase":"moving-in","stuNo":"%2","layout":2,"run":"20260101000000","rowsBefore":"%3",)"
        R"("workFolder":"%1","answerFolder":"%1","aside":".restore-old-x","database":"%1/question.mdb"})").arg("%1", kCandidateNo, digest);
    QTest::newRow("backup naming its work folder") << QString(
        R"({"operation":"backup","phase":"begun","stuNo":"%2","layout":2,"workFolder":"%1"})").arg("%1", kCandidateNo);
    QTest::newRow("workstation change naming targets") << QString(
        R"({"operation":"cloudchange","phase":"copying","stuNo":"%2","layout":1,"targets":["%1/move%2.dat"]})").arg("%1", kCandidateNo);
    QTest::newRow("candidate as a path") << QString(
        R"({"operation":"backup","phase":"begun","stuNo":"../../%1","layout":2})");
    QTest::newRow("run as a path") << QString(
        R"({"operation":"restore","phase":"moving-in","stuNo":"%2","layout":2,"run":"../../../%1","rowsBefore":"%3"})").arg("%1", kCandidateNo, digest);
    QTest::newRow("unknown phase") << QString(
        R"({"operation":"restore","phase":"wiping","stuNo":"%2","layout":2,"run":"20260101000000","rowsBefore":"%3"})").arg(kCandidateNo, digest);
    QTest::newRow("unknown layout") << QString(R"({"operation":"backup","phase":"begun","stuNo":"%2","layout":"%1"})").arg("%1", kCandidateNo);
}

void TestRecovery::forgedRecords() {
    QFETCH(QString, record);
    Station st;
    QTemporaryDir outside;
    writeFile(outside.filePath("keep.txt"), "someone else's");
    writeFile(outside.filePath(".restore-old-x/old.txt"), "old");
    writeFile(outside.filePath("move" + kCandidateNo + ".dat.~cpAbC123"), "not ours");
    const auto outsideBefore = fileTree(outside.path());
    const auto answersBefore = fileTree(st.c.czkt());
    const QStringList rowsBefore = st.rows();
    writeFile(st.tmp() + "/work.txt", "work");
    const QString journal = journalFolder(st.c.ws());
    writeFile(journal + "/forged-1-1.json", QString(record).replace("%1", outside.path()).toUtf8());

    QVERIFY(recoverInterruptedWork(st.c.ws()));
    QCOMPARE(st.c.ui.messages().size(), 1);
    QVERIFY2(st.c.ui.messages()[0].contains("另存为"), qPrintable(st.c.ui.messages()[0]));
    QCOMPARE(fileTree(outside.path()), outsideBefore);
    QCOMPARE(fileTree(st.c.czkt()), answersBefore);
    QCOMPARE(st.rows(), rowsBefore);
    QVERIFY(!st.tmpEmpty());  // not even the client's own folders: the record is not acted on
    const QStringList left = journalFiles(st.c);
    QCOMPARE(left.size(), 1);
    QVERIFY(left[0].startsWith("forged-1-1.json.set-aside-"));
    QCOMPARE(readFile(journal + "/" + left[0]), QString(record).replace("%1", outside.path()).toUtf8());
}

void TestRecovery::swapFolderMissing() {
    // a well-formed record whose swap folder is not in this answer folder (the answer root
    // changed since): what the answer folder holds is all there is, and it stays
    Station st;
    const auto answers = fileTree(st.c.czkt());
    const QStringList rows = st.rows();
    QVERIFY(platform::JournalRecord::begin(journalFolder(st.c.ws()), "restore",
                                           {{"stuNo", kCandidateNo}, {"layout", 2}, {"archiveName", "move" + kCandidateNo + ".dat"},
                                            {"run", "20260101000000"}, {"rowsBefore", QString(64, 'a')}})
                ->setPhase("moving-in"));
    QVERIFY(recoverInterruptedWork(st.c.ws()));
    QCOMPARE(st.c.ui.messages().size(), 1);
    QVERIFY2(st.c.ui.messages()[0].contains("未找到"), qPrintable(st.c.ui.messages()[0]));
    QCOMPARE(fileTree(st.c.czkt()), answers);
    QCOMPARE(st.rows(), rows);
    QCOMPARE(journalFiles(st.c), QStringList());
}

void TestRecovery::othersRecords() {
    ClientFolder c;
    // the launcher's installation, cut short: its own recovery deals with it
    QVERIFY(platform::JournalRecord::begin(journalFolder(c.ws()), "install", {{"release", 3}}));
    const QStringList installFiles = journalFiles(c);
    QVERIFY(recoverInterruptedWork(c.ws()));
    QVERIFY(c.ui.messages().isEmpty());
    QCOMPARE(journalFiles(c), installFiles);

    // an operation that neither program knows: set aside, not acted on, and said so
    QVERIFY(platform::JournalRecord::begin(journalFolder(c.ws()), "format", {{"stuNo", kCandidateNo}}));
    QVERIFY(recoverInterruptedWork(c.ws()));
    QCOMPARE(c.ui.messages().size(), 1);
    QVERIFY2(c.ui.messages()[0].contains("format") && c.ui.messages()[0].contains(".set-aside-"),
             qPrintable(c.ui.messages()[0]));
    QCOMPARE(journalFiles(c).filter(".set-aside-").size(), 1);
    QCOMPARE(journalFiles(c).filter("install-").size(), installFiles.size());
}

void TestRecovery::childDiesWithTheTool() {
    // The tool killed while its child runs: the child must not go on.
    QTemporaryDir d;
    const QString script = d.filePath("long.sh");
    writeFile(script, "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 600\n");
    QFile::setPermissions(script, QFile::permissions(script) | QFileDevice::ExeOwner);
    QProcess tool;
    tool.start(kChild, {"run", script});
    QVERIFY(tool.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(readFile(script + ".pid").trimmed().toInt() > 1, 60000);
    const pid_t child = readFile(script + ".pid").trimmed().toInt();
    ::kill(static_cast<pid_t>(tool.processId()), SIGKILL);
    tool.waitForFinished(60000);
    // gone, or a zombie waiting to be collected
    QTRY_VERIFY_WITH_TIMEOUT(::kill(child, 0) != 0 || readFile(QString("/proc/%1/stat").arg(child)).contains(") Z"),
                             60000);
}

QTEST_GUILESS_MAIN(TestRecovery)
#include "tst_recovery.moc"
