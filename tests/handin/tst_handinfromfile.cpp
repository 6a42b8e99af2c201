/*
 * Tests handInFromFile, which hands a candidate in from a packed hand-in file, and
 * genTwiceHandInFile, which scores such a file a second time, against a scripted exam server. A
 * successful TEST2 hand-in makes three requests in a fixed order: the info page, the /recfile.ashx
 * upload, then the result page. Only after that are the candidate's local rows finished. Each
 * failure path checks its messages, the server requests, the candidate's rows and the log. Second
 * scoring needs the local exam to have ended and uses a "twice" work folder. It writes the new
 * file to databak/twice and moves any local answers that differ from the file into a timestamped
 * folder beside the answer folder. The workstation's own database is left untouched.
 */
#include "handin/handinfile.h"
#include "handin/handinfromfile.h"
#include "handinfixture.h"
#include "platform/database.h"
#include "support/examserver.h"
#include "support/judgecomponent.h"
#include "workstation/answertree.h"

#include <QJsonObject>
#include <QScopeGuard>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <unistd.h>

using namespace ws;
using platform::MsgResult;

namespace {
// A result reply with an empty error element, which the tests treat as the server accepting the
// hand-in.
const QJsonObject kAccepted = httpReply(200, "<root><error></error></root>");
// The fixed time that each run is expected to stamp. End times and log entries are matched against
// it, and second scoring names its kept-aside folder from it as 20260307103005.
const QString kNow = "2026/03/07 10:30:05";

using Fixture = HandInRun;
}  // namespace

class TestHandInFromFile : public QObject {
    Q_OBJECT
private slots:
    void test2HandIn();
    void test2NewRows();
    void test1HandIn();
    void badFileNames_data();
    void badFileNames();
    void badFiles_data();
    void badFiles();
    void noPacker();
    void refusedOrDeclined_data();
    void refusedOrDeclined();
    void localWriteFails();
    void secondScoringRefusedWhileExamRuns();
    void secondScoringChecksCandidate();
    void secondScoring_data();
    void secondScoring();
    void secondScoringWithoutDatabak();
    void secondScoringCannotPrepare_data();
    void secondScoringCannotPrepare();
    void unreadableTestIdHandsNothingIn_data();
    void unreadableTestIdHandsNothingIn();
    void secondScoringSameAnswersKeepsNothing();
    void secondScoringKeepsAnswersOfSameSize();
    void linkInHandInFileRefused_data();
    void linkInHandInFileRefused();
};

void TestHandInFromFile::test2HandIn() {
    Fixture f(ClientFolder::Test2);
    FakeBrowser browser;
    QVERIFY(browser.start(f.h.c));
    f.run(f.file);
    QCOMPARE(f.h.c.ui.messages(), (QStringList{"真的要对考生[20260001]进行手动交卷吗?", "手动交卷成功！"}));
    // The server sees the three requests in this order and no others.
    QCOMPARE(f.paths(), (QStringList{kInfoPage, "/recfile.ashx", kByHand}));
    // The upload carries the md5 of the hand-in file's bytes, as read from disk.
    QCOMPARE(f.server.requests()[1].upload.value("md5").toString(), md5Hex(readFile(f.file)));
    // the candidate is finished here, in one set of writes
    QCOMPARE(countRows(f.h.db(), "SELECT COUNT(*) FROM stu_exm WHERE stu_no = ? AND exm_endtime = ?", {kCandidateNo, kNow}), 1);
    // There is still one stu_exm row, so the existing row is updated rather than a second one
    // added.
    QCOMPARE(countRows(f.h.db(), "SELECT COUNT(*) FROM stu_exm"), 1);
    // Every result row of the candidate must end with both rst_upload and rst_judged at -1; the
    // count of rows that do not is 0.
    QCOMPARE(countRows(f.h.db(), "SELECT COUNT(*) FROM result WHERE stu_no = ? AND (rst_upload <> -1 OR rst_judged <> -1)",
                       {kCandidateNo}),
             0);
    const QString s0 = candidateRows(f.h.db(), "student0", kCandidateNo).join("");
    QVERIFY2(s0.contains("exam_endtime='" + kNow + "'") && s0.contains("stu_pnt=18.5"), qPrintable(s0));
    // The key field must not be written as an empty string.
    QVERIFY2(!s0.contains("pnt_key=''"), qPrintable(s0));
    QCOMPARE(logEntries(f.h.db(), kCandidateNo, kNow), QStringList{"Quillet 手动交卷成功|"});
    // The browser started before the hand-in must be closed by it; QTRY waits for that to happen.
    QTRY_VERIFY(browser.state() == QProcess::NotRunning);
}

void TestHandInFromFile::test2NewRows() {
    Fixture f(ClientFolder::Test2);
    // With the candidate's stu_exm and student0 rows deleted, the hand-in must create them from
    // the file's data.
    createDatabase(f.h.db(), {}, "DELETE FROM stu_exm; DELETE FROM student0");
    f.run(f.file);
    QCOMPARE(f.h.c.ui.messages().last(), QString("手动交卷成功！"));
    const QString exm = candidateRows(f.h.db(), "stu_exm", kCandidateNo).join("");
    // 09:00:00 to 10:30:05 is 90 minutes of an exam of 90
    QVERIFY2(exm.contains("exm_leftminutes=0") && exm.contains("exm_starttime='2026/03/07 09:00:00'") &&
                 exm.contains("exm_type=1") && exm.contains("exm_endtime='" + kNow + "'"),
             qPrintable(exm));
    const QString s0 = candidateRows(f.h.db(), "student0", kCandidateNo).join("");
    // The quote inside the name must survive the insert, and test_id and the score come from the
    // hand-in data.
    QVERIFY2(s0.contains("stu_name='林晓'雯'") && s0.contains("test_id=1001") && s0.contains("stu_pnt=18.5"),
             qPrintable(s0));
}

void TestHandInFromFile::test1HandIn() {
    Fixture f(ClientFolder::Test1);
    // The candidate is copied under another number, and TextStuno names that copy, so the TEST1
    // flags must land on it.
    copyCandidate(f.h.db(), kCandidateNo, kOtherCandidateNo);
    f.h.c.ws().state.TextStuno = kOtherCandidateNo;  // the one still in the exam here
    handInFromFile(f.h.c.ws(), f.file);
    QCOMPARE(f.h.c.ui.messages(), QStringList{"手动交卷成功！"});
    QCOMPARE(f.paths(), (QStringList{kInfoPage, "/recfile.ashx", kResult2}));
    // The upload names the exam E1001.
    QCOMPARE(f.server.requests()[1].param("examno"), QString("E1001"));
    QCOMPARE(countRows(f.h.db(), "SELECT COUNT(*) FROM result WHERE stu_no = ? AND rst_upload = -1 AND rst_judged = -1",
                       {kOtherCandidateNo}),
             5);
    // Five result rows of the named candidate are flagged, and none of the original candidate's
    // rows are.
    QCOMPARE(countRows(f.h.db(), "SELECT COUNT(*) FROM result WHERE stu_no = ? AND rst_upload = -1", {kCandidateNo}), 0);
}

void TestHandInFromFile::badFileNames_data() {
    QTest::addColumn<QString>("name");
    // A hand-in file name must read candidate-hyphen-exam; these rows lack the hyphen, start with
    // one, or use "..".
    QTest::newRow("no hyphen") << "20260001.dat";
    QTest::newRow("leading hyphen") << "-20260001-E1001.dat";
    QTest::newRow("dot dot") << "..-E1001.dat";
}

void TestHandInFromFile::badFileNames() {
    QFETCH(QString, name);
    Fixture f(ClientFolder::Test2);
    const QString path = f.h.c.path("databak/" + name);
    QFile::copy(f.file, path);
    const QStringList before = dumpCandidate(f.h.db(), kCandidateNo);
    f.h.c.ws().state.gcstrStuNo = "old";
    handInFromFile(f.h.c.ws(), path);
    QCOMPARE(f.h.c.ui.messages(), QStringList{"选择的考生手动交卷文件不正确,请重新选择！"});
    QVERIFY(f.server.requests().isEmpty());
    // The name is refused before anything is unpacked: no tmp folder exists, no request is made
    // and the rows are unchanged.
    QVERIFY(!QFile::exists(f.h.c.path("tmp")));
    QCOMPARE(dumpCandidate(f.h.db(), kCandidateNo), before);
}

void TestHandInFromFile::badFiles_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("not an archive") << "garbage";
    QTest::newRow("wrong password") << "password";
    QTest::newRow("no question.mdb") << "nodb";
    QTest::newRow("names another candidate") << "other";
}

void TestHandInFromFile::badFiles() {
    QFETCH(QString, kind);
    Fixture f(ClientFolder::Test2);
    QString path = f.file;
    if (kind == "garbage") writeFile(path, "not an archive at all");
    if (kind == "password") {
        // The file is re-packed under another password, and the setting is restored before the
        // hand-in, so unpacking uses the usual password and fails.
        f.h.c.ws().settings.set("handin", "archive_password", "another1password");
        path = Fixture::pack(f.h);
        f.h.c.ws().settings.set("handin", "archive_password", "morvenstal731946");
    }
    if (kind == "nodb") {
        QFile::remove(f.h.db());
        createDatabase(f.h.db(), {}, "CREATE TABLE x (a)");
        writeFile(f.h.c.path("packing/x"), "");
        // an archive with the answer folder only
        QProcess p;
        p.setWorkingDirectory(f.h.c.czkt() + "/..");
        // The archive holds only an empty answer folder and no question.mdb.
        QDir().mkpath(f.h.c.path("only/20260001_E1001"));
        path = f.h.c.path("databak/20260001-E1001.dat");
        QFile::remove(path);
        p.start("bsdtar", {"-c", "--format", "zip", "--options", "zip:encryption=aes256", "--passphrase",
                           "morvenstal731946", "-f", path, "-C", f.h.c.path("only"), "20260001_E1001"});
        QVERIFY(p.waitForFinished() && p.exitCode() == 0);
    }
    if (kind == "other") {
        // Renamed to another candidate's number, the file no longer matches its contents.
        const QString renamed = f.h.c.path("databak/20260002-E1001.dat");
        QFile::rename(path, renamed);
        path = renamed;
    }
    const QStringList before = dumpCandidate(f.h.db(), kCandidateNo);
    f.run(path);
    // Every kind gives the same two messages, makes no server contact and changes none of the
    // candidate's rows.
    QCOMPARE(f.h.c.ui.messages(), (QStringList{"交卷文件解压失败！", "手动交卷失败，请重新交卷。"}));
    QVERIFY(f.server.requests().isEmpty());
    QCOMPARE(dumpCandidate(f.h.db(), kCandidateNo), before);
}

void TestHandInFromFile::noPacker() {
    Fixture f(ClientFolder::Test2);
    QFile::remove(f.h.c.path("rar.exe"));
    // A question.mdb left in tmp by an earlier hand-in must be cleared away even when unpacking
    // cannot start.
    writeFile(f.h.c.path("tmp/question.mdb"), "an earlier hand-in");
    handInFromFile(f.h.c.ws(), f.file);
    QVERIFY(QDir(f.h.c.path("tmp")).isEmpty());
    QCOMPARE(f.h.c.ui.messages(), (QStringList{"解压工具文件RAR.EXE不存在，不能解压！", "手动交卷失败，请重新交卷。"}));
    QCOMPARE(f.h.c.ui.callsOf("msg")[0].title, QString("错误"));
    QVERIFY(f.server.requests().isEmpty());
}

void TestHandInFromFile::refusedOrDeclined_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("log");
    QTest::addColumn<QString>("box");
    QTest::newRow("declined") << "no" << "Quillet 手动交卷失败，成绩上传失败，错误：NoUp" << "手动交卷失败！错误:NoUp";
    QTest::newRow("result refused") << "refused" << "Quillet 手动交卷失败，成绩上传失败，错误：不接受"
                                    << "手动交卷失败！错误:不接受";
    QTest::newRow("delivery failed") << "delivery" << "Quillet 手动交卷失败，文件上传失败，错误：上传失败"
                                     << "手动交卷失败！错误:上传失败";
}

void TestHandInFromFile::refusedOrDeclined() {
    QFETCH(QString, kind);
    QFETCH(QString, log);
    QFETCH(QString, box);
    Fixture f(ClientFolder::Test2);
    // Only the info page and the result page are scripted. In the "refused" row the result reply
    // carries an error text, and every other row is accepted.
    QJsonObject script{{kInfoPage, serverInfoReply(f.server.baseUrl())},
                       {kByHand, kind == "refused" ? httpReply(200, "<root><error>不接受</error></root>") : kAccepted}};
    // An empty upload reply counts as a failed delivery.
    if (kind == "delivery") script.insert("/recfile.ashx", httpReply(200, ""));
    f.server.setScript(script);
    const QStringList before = dumpCandidate(f.h.db(), kCandidateNo, kCandidateRowTables);
    // The confirmation prompt is answered No in the "declined" row and Yes otherwise.
    f.h.c.ui.answer(kind == "no" ? MsgResult::No : MsgResult::Yes, "真的要对考生[");
    handInFromFile(f.h.c.ws(), f.file);
    QCOMPARE(f.h.c.ui.messages().last(), box);
    QCOMPARE(f.h.c.ui.calls.last().title, QString("手动交卷"));
    // Each run writes exactly one log entry with its failure wording, and the candidate's rows
    // stay as they were.
    QCOMPARE(logEntries(f.h.db(), kCandidateNo, kNow), QStringList{log + "|"});
    QCOMPARE(dumpCandidate(f.h.db(), kCandidateNo, kCandidateRowTables), before);
}

void TestHandInFromFile::localWriteFails() {
    Fixture f(ClientFolder::Test2);
    // The trigger aborts any update of the judged flag, so the local write fails after the server
    // has already accepted the hand-in.
    platform::Database(f.h.db()).exec("CREATE TRIGGER no_flags BEFORE UPDATE OF rst_judged ON result "
                                      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    const QStringList before = dumpCandidate(f.h.db(), kCandidateNo, kCandidateRowTables);
    f.run(f.file);
    // The server side still completes all three requests.
    QCOMPARE(f.paths(), (QStringList{kInfoPage, "/recfile.ashx", kByHand}));
    const QString last = f.h.c.ui.messages().last();
    QVERIFY2(last.startsWith("试卷已交到服务器，但本机未能记录交卷结果：") && last.contains("disk says no"), qPrintable(last));
    QVERIFY(!f.h.c.ui.messages().contains("手动交卷成功！"));
    // None of the candidate's rows change, even those that the hand-in writes besides the judged
    // flag.
    QCOMPARE(dumpCandidate(f.h.db(), kCandidateNo, kCandidateRowTables), before);
    const QStringList logs = logEntries(f.h.db(), kCandidateNo, kNow);
    QCOMPARE(logs.size(), 1);
    // The single log entry says the paper was uploaded but not recorded locally, and it carries
    // the database's error text.
    QVERIFY2(logs[0].startsWith("Quillet 手动交卷已上传，本机记录失败|") && logs[0].contains("disk says no"),
             qPrintable(logs[0]));
}

void TestHandInFromFile::secondScoringRefusedWhileExamRuns() {
    Fixture f(ClientFolder::Test2);  // the candidate's exam has not ended here
    const auto czkt = fileTree(f.h.c.czkt());
    const QStringList before = dumpCandidate(f.h.db(), kCandidateNo);
    genTwiceHandInFile(f.h.c.ws(), f.file);
    QCOMPARE(f.h.c.ui.messages(), QStringList{"本机有考生正在考试，不能进行二次评分！"});
    QCOMPARE(fileTree(f.h.c.czkt()), czkt);
    QCOMPARE(dumpCandidate(f.h.db(), kCandidateNo), before);
    // The refusal comes before the twice work folder is created.
    QVERIFY(!QFile::exists(f.h.c.path("twice")));
}

void TestHandInFromFile::secondScoringChecksCandidate() {
    Fixture f(ClientFolder::Test2);
    // Ending the exam lets second scoring start; the renamed file then fails to unpack.
    createDatabase(f.h.db(), {}, "UPDATE stu_exm SET exm_endtime = '2026/03/07 10:00:00'");
    writeFile(f.h.c.czkt() + "/other.txt", "left alone");
    const auto czkt = fileTree(f.h.c.czkt());
    const QString renamed = f.h.c.path("databak/20260002-E1001.dat");
    QFile::rename(f.file, renamed);
    genTwiceHandInFile(f.h.c.ws(), renamed);
    // Only the unpack failure is shown, without a second "hand in again" message, and the answer
    // folder, including other.txt, stays as it was.
    QCOMPARE(f.h.c.ui.messages(), QStringList{"交卷文件解压失败！"});
    QCOMPARE(fileTree(f.h.c.czkt()), czkt);
}

void TestHandInFromFile::secondScoring_data() {
    QTest::addColumn<bool>("linked");  // the answer folder is a link to a folder elsewhere
    QTest::newRow("answer folder") << false;
    QTest::newRow("answer folder is a link") << true;
}

void TestHandInFromFile::secondScoring() {
    QFETCH(bool, linked);
    Fixture f(ClientFolder::Test2);
    StandInComponent component(f.h.c);
    component.script({"Q0101|ok|19|再评：字体正确", "Q0102|ok|24|再评：公式正确"});
    // the exam has ended here; the answer folder now holds another candidate's work
    createDatabase(f.h.db(), {}, "UPDATE stu_exm SET exm_endtime = '2026/03/07 10:00:00'");
    const QMap<QString, QByteArray> handedIn = fileTree(f.h.c.czkt());
    QDir(f.h.c.czkt()).removeRecursively();
    // In the linked case the real folder lies under volume/CZKT and the answer folder is a link to
    // it. The link must survive, and the kept-aside folder is named after the real folder.
    const QString real = linked ? f.h.c.root() + "/volume/CZKT" : f.h.c.czkt();
    writeFile(real + "/next.txt", "next candidate");
    if (linked) QVERIFY(QFile::link(real, f.h.c.czkt()));
    const QByteArray liveDb = readFile(f.h.db());
    // A file from an earlier run in databak/twice must be gone afterwards, leaving only the new
    // hand-in file.
    writeFile(f.h.c.path("databak/twice/old-E1.dat"), "an earlier run");
    genTwiceHandInFile(f.h.c.ws(), f.file);
    QCOMPARE(QFileInfo(f.h.c.czkt()).isSymLink(), linked);
    // the answers that were here are kept beside the answer folder, and the operator is told where
    const QString aside = real + "_二次评分前_20260307103005";
    QCOMPARE(f.h.c.ui.messages(), QStringList{"二次评分交卷文件生成成功！\n本机答题文件夹原有的文件已移到：" + aside});
    QCOMPARE(readFile(aside + "/next.txt"), QByteArray("next candidate"));
    QCOMPARE(f.h.c.ui.callsOf("openFolder")[0].text, f.h.c.path("databak/twice"));
    QCOMPARE(QDir(f.h.c.path("databak/twice")).entryList(QDir::Files), QStringList{kHandInName});
    // The work folder is emptied again once the new file is written.
    QVERIFY(QDir(f.h.c.path("twice")).isEmpty());
    // The answer folder now holds exactly the tree from the hand-in file.
    QCOMPARE(fileTree(real), handedIn);
    QCOMPARE(readFile(f.h.db()), liveDb);  // the workstation's own data is not scored again
    // the new file holds the new scores
    QTemporaryDir out;
    QProcess p;
    p.setWorkingDirectory(out.path());
    p.start("bsdtar", {"-x", "--passphrase", "morvenstal731946", "-f", f.h.c.path("databak/twice/" + kHandInName)});
    QVERIFY(p.waitForFinished() && p.exitCode() == 0);
    // 19 for Q0101 plus 24 for Q0102 gives 43, the scores from the component's second run.
    QCOMPARE(countRows(out.path() + "/question.mdb", "SELECT SUM(rst_pnt) FROM result WHERE qst_no LIKE 'Q01%'"), 43);
    QCOMPARE(fileTree(out.path() + "/20260001_E1001"), handedIn);
}

void TestHandInFromFile::secondScoringWithoutDatabak() {
    Fixture f(ClientFolder::Test2);
    StandInComponent component(f.h.c);
    createDatabase(f.h.db(), {}, "UPDATE stu_exm SET exm_endtime = '2026/03/07 10:00:00'");
    // The hand-in file is moved out of databak before databak is removed, so only the output
    // folder databak/twice cannot be created.
    const QString file = f.h.c.path(kHandInName);
    QFile::rename(f.file, file);
    QDir(f.h.c.path("databak")).removeRecursively();
    genTwiceHandInFile(f.h.c.ws(), file);
    QCOMPARE(f.h.c.ui.messages().size(), 1);
    QVERIFY2(f.h.c.ui.messages()[0].startsWith("二次评分交卷文件生成失败，错误：创建文件夹出错！\n路径未找到"),
             qPrintable(f.h.c.ui.messages()[0]));
    // The failed run leaves the twice work folder empty.
    QVERIFY(QDir(f.h.c.path("twice")).isEmpty());
}

void TestHandInFromFile::secondScoringCannotPrepare_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("err");       // the system's error behind the failure
    QTest::addColumn<QString>("cause");  // %1 the program folder, %2 the answer folder, %3 the system's words
    QTest::newRow("a file where the work folder goes")
        << "file" << EEXIST << "无法创建工作文件夹 %1/twice：路径/文件访问错误，文件或文件夹已存在（%3）";
    QTest::newRow("program folder read-only") << "readonly" << EACCES << "无法创建工作文件夹 %1/twice：没有权限，拒绝访问（%3）";
    QTest::newRow("hand-in file cannot be copied")
        << "vanished" << ENOENT
        << "无法把交卷文件 %1/databak/20260001-E1001.dat 复制到工作文件夹：文件复制API错，找不到指定的文件或文件夹（%3）";
    QTest::newRow("a file where the answer folder goes")
        << "czkt" << ENOTDIR << "无法清空答题文件夹 %2：文件删除API错，路径中的一项不是文件夹（%3）";
}

// The second scoring that cannot set up its work says which step failed, the cause and the
// system's reason, and leaves the answer folder and the workstation's data alone.
void TestHandInFromFile::secondScoringCannotPrepare() {
    QFETCH(QString, kind);
    QFETCH(int, err);
    QFETCH(QString, cause);
    // Root can create folders despite the permission bits, so this row would not fail and is
    // skipped.
    if (kind == "readonly" && ::geteuid() == 0) QSKIP("root creates folders in a read-only folder");
    Fixture f(ClientFolder::Test2);
    StandInComponent component(f.h.c);
    createDatabase(f.h.db(), {}, "UPDATE stu_exm SET exm_endtime = '2026/03/07 10:00:00'");
    if (kind == "file") writeFile(f.h.c.path("twice"), "not a folder");
    if (kind == "vanished") QFile::remove(f.file);
    if (kind == "czkt") {
        QDir(f.h.c.czkt()).removeRecursively();
        writeFile(f.h.c.czkt(), "a file in the answer folder's place");
    }
    const QFileDevice::Permissions programMode = QFile::permissions(f.h.c.program());
    // Restores the program folder's mode even when a check fails, so that the test folder can
    // still be removed.
    const auto restoreMode = qScopeGuard([&] { QFile::setPermissions(f.h.c.program(), programMode); });
    if (kind == "readonly")
        QVERIFY(QFile::setPermissions(f.h.c.program(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    const auto czkt = fileTree(f.h.c.czkt());
    // In the czkt row the answer folder's place holds a file, whose bytes must come through
    // unchanged.
    const QByteArray czktFile = kind == "czkt" ? readFile(f.h.c.czkt()) : QByteArray();
    const QStringList before = dumpCandidate(f.h.db(), kCandidateNo);
    genTwiceHandInFile(f.h.c.ws(), f.file);
    // The placeholders are filled with the program folder, the answer folder and the system's text
    // for the expected errno.
    QCOMPARE(f.h.c.ui.messages(), QStringList{"二次评分交卷文件生成失败！" + QString(cause)
                                                                          .replace("%1", f.h.c.program())
                                                                          .replace("%2", f.h.c.czkt())
                                                                          .replace("%3", QString::fromLocal8Bit(std::strerror(err)))});
    QCOMPARE(fileTree(f.h.c.czkt()), czkt);
    if (kind == "czkt") QCOMPARE(readFile(f.h.c.czkt()), czktFile);
    QCOMPARE(dumpCandidate(f.h.db(), kCandidateNo), before);
    // No scoring was started and no output folder was made.
    QVERIFY(component.calls().isEmpty());
    QVERIFY(!QFile::exists(f.h.c.path("databak/twice")));
}

void TestHandInFromFile::unreadableTestIdHandsNothingIn_data() {
    QTest::addColumn<QString>("testId");
    QTest::newRow("text") << "'abc'";
    // 40000 does not fit in 16 bits, so it is rejected like text is.
    QTest::newRow("beyond 16 bits") << "40000";
}

// The hand-in data names no test the server could be asked about: nothing is sent and the
// candidate is not marked as handed in.
void TestHandInFromFile::unreadableTestIdHandsNothingIn() {
    QFETCH(QString, testId);
    Fixture f(ClientFolder::Test2);
    createDatabase(f.h.db(), {}, "UPDATE student0 SET test_id = " + testId);
    // The changed test_id is packed into a new hand-in file, so the bad value travels inside the
    // archive.
    f.file = Fixture::pack(f.h);
    const QStringList before = dumpCandidate(f.h.db(), kCandidateNo, kCandidateRowTables);
    f.run(f.file);
    QString shown = testId;
    // The SQL quotes are dropped from what is shown, so 'abc' appears as abc.
    shown.remove('\'');
    const QString e = "交卷数据中的试卷号(test_id)不是有效的整数：“" + shown + "”";
    // The error appears on its own first and then again inside the hand-in failure message.
    QCOMPARE(f.h.c.ui.messages(), (QStringList{e, "手动交卷失败！错误:" + e}));
    QVERIFY(f.server.requests().isEmpty());
    QCOMPARE(dumpCandidate(f.h.db(), kCandidateNo, kCandidateRowTables), before);
    // The log files it as a failed file upload, and no request was made.
    QCOMPARE(logEntries(f.h.db(), kCandidateNo, kNow), QStringList{"Quillet 手动交卷失败，文件上传失败，错误：" + e + "|"});
}

void TestHandInFromFile::secondScoringSameAnswersKeepsNothing() {
    Fixture f(ClientFolder::Test2);
    StandInComponent component(f.h.c);
    component.script({"Q0101|ok|19|再评", "Q0102|ok|24|再评"});
    createDatabase(f.h.db(), {}, "UPDATE stu_exm SET exm_endtime = '2026/03/07 10:00:00'");
    // the answer folder holds just what the file holds: nothing to keep
    genTwiceHandInFile(f.h.c.ws(), f.file);
    QCOMPARE(f.h.c.ui.messages(), QStringList{"二次评分交卷文件生成成功！"});
    // No kept-aside folder appears beside CZKT, and the success message names none.
    QCOMPARE(QDir(f.h.c.root() + "/answers").entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{"CZKT"});
}

// An answer file edited after the hand-in that kept its size is still the only copy of
// those answers: it is kept aside like any other difference.
void TestHandInFromFile::secondScoringKeepsAnswersOfSameSize() {
    Fixture f(ClientFolder::Test2);
    StandInComponent component(f.h.c);
    component.script({"Q0101|ok|19|再评", "Q0102|ok|24|再评"});
    createDatabase(f.h.db(), {}, "UPDATE stu_exm SET exm_endtime = '2026/03/07 10:00:00'");
    const QMap<QString, QByteArray> handedIn = fileTree(f.h.c.czkt());
    QString edited;
    // Picks the first regular file with content, so that the change below keeps its size.
    for (auto it = handedIn.cbegin(); it != handedIn.cend() && edited.isEmpty(); ++it)
        if (QFileInfo(f.h.c.czkt() + "/" + it.key()).isFile() && !it.value().isEmpty()) edited = it.key();
    QVERIFY(!edited.isEmpty());
    QByteArray bytes = handedIn.value(edited);
    // XOR with any non-zero value changes the first byte but leaves the length alone.
    bytes[0] = char(bytes[0] ^ 0x5a);
    writeFile(f.h.c.czkt() + "/" + edited, bytes);
    genTwiceHandInFile(f.h.c.ws(), f.file);
    const QString aside = f.h.c.czkt() + "_二次评分前_20260307103005";
    QCOMPARE(f.h.c.ui.messages(), QStringList{"二次评分交卷文件生成成功！\n本机答题文件夹原有的文件已移到：" + aside});
    QCOMPARE(readFile(aside + "/" + edited), bytes);
    // The kept copy holds the edited bytes, and the answer folder is back to the handed-in tree.
    QCOMPARE(fileTree(f.h.c.czkt()), handedIn);
}

void TestHandInFromFile::linkInHandInFileRefused_data() {
    QTest::addColumn<QString>("operation");
    QTest::newRow("hand-in TEST2") << "handin";
    QTest::newRow("hand-in TEST1") << "handin1";
    QTest::newRow("second scoring") << "twice";
}

// A hand-in file re-packed with the setting's password whose answer tree holds a link: the
// link stays inside the folder it is unpacked into, but would lead out of the answer folder.
void TestHandInFromFile::linkInHandInFileRefused() {
    QFETCH(QString, operation);
    Fixture f(operation == "handin1" ? ClientFolder::Test1 : ClientFolder::Test2);
    StandInComponent component(f.h.c);
    if (operation == "twice") createDatabase(f.h.db(), {}, "UPDATE stu_exm SET exm_endtime = '2026/03/07 10:00:00'");
    QTemporaryDir work;
    const QString tree = work.path() + "/20260001_E1001";
    writeFile(tree + "/Q0101/答题.docx", "word answer");
    QDir().mkpath(tree + "/sub");
    // The relative target climbs two levels out of sub, which leads outside the answer tree once
    // unpacked.
    QVERIFY(QFile::link("../../victim_target", tree + "/sub/escape"));
    // The real database is packed as question.mdb, so that the link is the only thing wrong with
    // the archive.
    QVERIFY(QFile::copy(f.h.db(), work.path() + "/question.mdb"));
    QFile::remove(f.file);
    QProcess p;
    p.start("bsdtar", {"-c", "--format", "zip", "--options", "zip:encryption=aes256", "--passphrase",
                       "morvenstal731946", "-f", f.file, "-C", work.path(), "20260001_E1001", "question.mdb"});
    QVERIFY(p.waitForFinished() && p.exitCode() == 0);

    // A file of this workstation's answers must survive the refusal.
    writeFile(f.h.c.czkt() + "/next.txt", "answers of this workstation");
    const auto czkt = fileTree(f.h.c.czkt());
    const QStringList before = dumpCandidate(f.h.db(), kCandidateNo);
    if (operation == "twice") genTwiceHandInFile(f.h.c.ws(), f.file);
    else f.run(f.file);

    const QString refusal = answerTreeLinkMessage("20260001_E1001/sub/escape");
    // Each operation prefixes the same link refusal with its own wording, and the TEST1 wording
    // differs from TEST2's.
    const QString expected = operation == "twice"   ? "二次评分交卷文件生成失败，错误：" + refusal
                             : operation == "handin" ? "手动交卷失败！错误:" + refusal
                                                     : "手动交卷失败，错误：" + refusal;
    QCOMPARE(f.h.c.ui.messages(), QStringList{expected});
    QVERIFY(f.server.requests().isEmpty());
    QVERIFY(component.calls().isEmpty());
    QCOMPARE(fileTree(f.h.c.czkt()), czkt);
    QCOMPARE(dumpCandidate(f.h.db(), kCandidateNo), before);
    // nothing of the file is left to be read: the work folder is empty again
    const QString workFolder = f.h.c.path(operation == "twice" ? "twice" : "tmp");
    QCOMPARE(QDir(workFolder).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
    // No kept-aside folder is left beside CZKT under answers.
    QCOMPARE(QDir(f.h.c.root() + "/answers").entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{"CZKT"});
}

QTEST_MAIN(TestHandInFromFile)
#include "tst_handinfromfile.moc"
