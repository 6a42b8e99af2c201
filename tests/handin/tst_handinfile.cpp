/*
 * Tests the packing of the encrypted hand-in archive and the two generate flows that build it.
 * packHandInFile is driven by a PackPlan that planOf points at the client folder, and each archive
 * it produces is unpacked with an outside reader, bsdtar or 7zz, so that its whole tree can be
 * compared. failedSteps breaks one field of the plan, or one folder, per row and checks the
 * returned message and that no archive is left behind. The generate tests run genHandInFileTest1
 * and genHandInFileTest2 with a scripted judge component, then check the messages, the wait-box
 * steps, state.txtUploadFile, the opened folder and the archive contents. The remaining tests
 * cover refusals: unscored answers, a failing judge call, a missing packer and a candidate with no
 * exam row.
 */
#include "handin/handinfile.h"
#include "handinfixture.h"
#include "support/judgecomponent.h"
#include "support/smalldisk.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

using namespace ws;

namespace {
// The password the outside readers are given; each archive packed here must open with it.
const QString kPassword = "morvenstal731946";

// Unpacks archive into a new folder with an outside reader; "" when it failed.
QString unpackWith(const QString& program, const QString& archive, QTemporaryDir& into) {
    QProcess p;
    p.setWorkingDirectory(into.path());
    if (program == "bsdtar")
        p.start("bsdtar", {"-x", "--passphrase", kPassword, "-f", archive});
    else
        p.start("7zz", {"x", "-p" + kPassword, "-y", archive});
    // A reader that runs past 60 seconds or exits non-zero counts as failure, and the folder path
    // is returned only on success.
    if (!p.waitForFinished(60000) || p.exitCode() != 0) return {};
    return into.path();
}

// Points the plan at the fixture's database, the TMP work folder, the packer and the databak
// backup folder; failedSteps then changes single fields to cause one fault at a time.
handin::PackPlan planOf(HandInClient& h) {
    handin::PackPlan s;
    s.dbFile = h.db();
    s.workFolder = h.c.path("VONK/test2/TMP");
    s.packer = h.c.path("VONK/rar.exe");
    s.backupFolder = h.c.path("databak");
    return s;
}
}  // namespace

class TestHandInFile : public QObject {
    Q_OBJECT
private slots:
    void content_data();
    void content();
    void secondRunReplacesCopy();
    void failedSteps_data();
    void failedSteps();
    void missingPacker();
    void usableNames_data();
    void usableNames();
    void generate_data();
    void generate();
    void unscoredRefused();
    void scoringFailsSilently();
    void missingLayoutPacker();
    void noExamRow();
};

void TestHandInFile::content_data() {
    QTest::addColumn<QString>("reader");
    QTest::newRow("bsdtar") << "bsdtar";
    QTest::newRow("7zz") << "7zz";
}

void TestHandInFile::content() {
    QFETCH(QString, reader);
    HandInClient h(ClientFolder::Test2);
    // An empty string means every step succeeded, and the finished copy is expected in databak.
    QCOMPARE(handin::packHandInFile(h.c.ws(), planOf(h), kCandidateNo, kCandidateExam), QString());
    const QString copy = h.c.path("databak/" + kHandInName);
    QVERIFY(QFileInfo(copy).isFile());
    QTemporaryDir out;
    QVERIFY(!unpackWith(reader, copy, out).isEmpty());
    QMap<QString, QByteArray> expected;
    // The expected layout puts the answer tree under "<candidate>_<exam>/" and the database at the
    // top as question.mdb. For 20260001 and E1001 the prefix is 20260001_E1001, and the folder
    // itself appears in fileTree as a "<dir>" entry.
    for (auto [k, v] : fileTree(h.c.czkt()).asKeyValueRange()) expected.insert("20260001_E1001/" + k, v);
    expected.insert("20260001_E1001", "<dir>");
    expected.insert("question.mdb", readFile(h.db()));
    QCOMPARE(fileTree(out.path()), expected);
}

void TestHandInFile::secondRunReplacesCopy() {
    HandInClient h(ClientFolder::Test2);
    QCOMPARE(handin::packHandInFile(h.c.ws(), planOf(h), kCandidateNo, kCandidateExam), QString());
    // One file is changed and another removed between the two runs, so a backup that was merged
    // with the old one would still hold the removed file.
    writeFile(h.c.czkt() + "/Q0101/答题.docx", "changed");
    QFile::remove(h.c.czkt() + "/Q0102/sub/book.xlsx");
    QCOMPARE(handin::packHandInFile(h.c.ws(), planOf(h), kCandidateNo, kCandidateExam), QString());
    QTemporaryDir out;
    QVERIFY(!unpackWith("bsdtar", h.c.path("databak/" + kHandInName), out).isEmpty());
    QCOMPARE(readFile(out.path() + "/20260001_E1001/Q0101/答题.docx"), QByteArray("changed"));
    // The removed file must not come back, which shows that the second archive replaced the first.
    QVERIFY(!QFile::exists(out.path() + "/20260001_E1001/Q0102/sub/book.xlsx"));
}

void TestHandInFile::failedSteps_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("message");  // "*": its start, the cause after the Part's words
    QTest::newRow("no answer folder") << "czkt" << "复制答题文件出错！";
    QTest::newRow("no database") << "db" << "*复制答题数据出错！\n文件复制API错，找不到指定的文件或文件夹";
    QTest::newRow("packer fails") << "packer" << "压缩交卷文件出错！";
    QTest::newRow("backup folder is a file") << "databak" << "*备份答题数据出错！\n文件复制API错，路径中的一项不是文件夹";
    // a full disk is named, with the folder on it
    QTest::newRow("the work folder's disk is full") << "work disk" << "*复制答题文件出错！\n磁盘空间不足：【%1】所在的磁盘已满";
    QTest::newRow("the backup folder's disk is full")
        << "backup disk" << "*备份答题数据出错！\n磁盘空间不足：【%1】所在的磁盘已满";
}

void TestHandInFile::failedSteps() {
    QFETCH(QString, fault);
    QFETCH(QString, message);
    HandInClient h(ClientFolder::Test2);
    handin::PackPlan plan = planOf(h);
    // Each fault below is applied only on its own row; the other rows keep the plan from planOf.
    if (fault == "czkt") QDir(h.c.czkt()).removeRecursively();
    if (fault == "db") plan.dbFile = h.c.path("nothing.mdb");
    // an archiver that leaves a partial archive and fails
    if (fault == "packer") plan.packer = writeFile(h.c.path("failing.sh"), "#!/bin/sh\necho partial > \"$4\"\nexit 1\n");
    QFile::setPermissions(h.c.path("failing.sh"), QFile::permissions(h.c.path("failing.sh")) | QFile::ExeOwner);
    // A plain file named databak makes the backup step fail, because a part of its path is not a
    // folder.
    if (fault == "databak") writeFile(h.c.path("databak"), "a file");
    std::optional<SmallDisk> disk;
    if (fault.endsWith(" disk")) {
        const QString at = h.c.path("full");
        disk.emplace(at);
        if (!disk->mounted()) QSKIP("a small file system needs root");
        disk->fill();
        // The work folder goes to a TMP subfolder on the full disk, and the backup folder goes to
        // the disk's root.
        if (fault == "work disk") plan.workFolder = at + "/TMP";
        else plan.backupFolder = at;
        // The %1 in the expected message is filled with the folder that was put on the full disk,
        // so the message must name that exact path.
        message = message.arg(fault == "work disk" ? plan.workFolder : plan.backupFolder);
    }
    const QString said = handin::packHandInFile(h.c.ws(), plan, kCandidateNo, kCandidateExam);
    // Rows marked with a leading star are matched on their start only, because the system's
    // wording follows it.
    if (message.startsWith('*')) QVERIFY2(said.startsWith(message.mid(1)), qPrintable(said));
    else QCOMPARE(said, message);
    // Whichever step fails, no archive may be left in the backup folder.
    QVERIFY(!QFileInfo(h.c.path("databak/" + kHandInName)).isFile());
    // The partial archive that the failing packer wrote into the work folder must be removed as
    // well.
    if (fault == "packer") QVERIFY(!QFile::exists(plan.workFolder + "/" + kHandInName));
}

void TestHandInFile::missingPacker() {
    HandInClient h(ClientFolder::Test2);
    handin::PackPlan plan = planOf(h);
    QFile::remove(plan.packer);
    // A missing packer is not returned as a step message: packHandInFile throws VbError, and still
    // leaves no copy in databak.
    QVERIFY_THROWS_EXCEPTION(platform::VbError,
                             (void)handin::packHandInFile(h.c.ws(), plan, kCandidateNo, kCandidateExam));
    QVERIFY(!QFile::exists(h.c.path("databak/" + kHandInName)));
}

void TestHandInFile::usableNames_data() {
    QTest::addColumn<QString>("stuNo");
    QTest::addColumn<QString>("exmNo");
    QTest::addColumn<bool>("usable");
    // Only the plain pair is usable. Empty parts, either slash, "..", control characters, a hyphen
    // in the candidate number and an exam number that starts with a hyphen are all refused.
    QTest::newRow("plain") << "20260001" << "E1001" << true;
    QTest::newRow("empty candidate") << "" << "E1001" << false;
    QTest::newRow("empty exam") << "20260001" << "" << false;
    QTest::newRow("slash") << "2026/0001" << "E1001" << false;
    QTest::newRow("backslash") << "20260001" << "E\\1" << false;
    QTest::newRow("dot dot") << ".." << "E1001" << false;
    QTest::newRow("control") << "2026\n" << "E1001" << false;
    QTest::newRow("hyphen in candidate") << "2026-1" << "E1001" << false;
    QTest::newRow("exam like a switch") << "20260001" << "-r" << false;
}

void TestHandInFile::usableNames() {
    QFETCH(QString, stuNo);
    QFETCH(QString, exmNo);
    QFETCH(bool, usable);
    QCOMPARE(handin::namesUsable(stuNo, exmNo), usable);
}

void TestHandInFile::generate_data() {
    QTest::addColumn<bool>("test1");
    QTest::addColumn<QStringList>("judged");
    // Each scripted line holds pipe-separated fields for one question; here both questions get a
    // non-zero score.
    const QStringList good{"Q0101|ok|12|字体正确", "Q0102|ok|20|公式正确"};
    QTest::newRow("TEST2") << false << good;
    QTest::newRow("TEST1") << true << good;
    // the TEST1 layout does not look for unscored operation questions
    QTest::newRow("TEST1, unscored") << true << QStringList{"Q0101|ok|0|解析失败", "Q0102|ok|0|文件无法打开"};
}

void TestHandInFile::generate() {
    QFETCH(bool, test1);
    QFETCH(QStringList, judged);
    HandInClient h(test1 ? ClientFolder::Test1 : ClientFolder::Test2);
    StandInComponent component(h.c);
    component.script(judged);
    // txtUploadFile is seeded with "before", so that the test can see it overwritten with the
    // backup path.
    h.c.ws().state.TextStuno = kCandidateNo;
    h.c.ws().state.txtUploadFile = "before";
    test1 ? genHandInFileTest1(h.c.ws()) : genHandInFileTest2(h.c.ws());
    // Exactly one message appears on success, and no other message is shown.
    QCOMPARE(h.c.ui.messages(), QStringList{"手动交卷文件生成成功,开始交卷！"});
    // each long step says what it does, and the wait box is gone before the message
    QStringList steps;
    const QList<UiCall>& calls = h.c.ui.calls;
    for (qsizetype i = 0; i < calls.size(); ++i) {
        // A wait text may carry more after "...", so only the part before it names the step, and
        // each step is counted once however often it updates.
        const QString step = calls[i].text.section("...", 0, 0);
        if (calls[i].kind == "wait" && !steps.contains(step)) steps << step;
        if (calls[i].kind == "msg") QCOMPARE(calls[i - 1].kind, QString("hideWait"));
    }
    for (const QString& step : QStringList{"正在评分，请稍候", "正在复制答题文件", "正在复制答题数据",
                                "正在打包交卷文件 " + kHandInName + "，请稍候", "正在把交卷文件复制到备份文件夹"})
        QVERIFY2(steps.contains(step), qPrintable(steps.join(" / ")));
    const QString copy = h.c.path("databak/" + kHandInName);
    QCOMPARE(h.c.ws().state.txtUploadFile, copy);
    // The backup folder is opened exactly once, and it is databak itself.
    QCOMPARE(h.c.ui.callsOf("openFolder").size(), 1);
    QCOMPARE(h.c.ui.callsOf("openFolder")[0].text, h.c.path("databak"));
    QTemporaryDir out;
    QVERIFY(!unpackWith("bsdtar", copy, out).isEmpty());
    // the database packed is the one that the scoring run has just written
    QCOMPARE(readFile(out.path() + "/question.mdb"), readFile(h.db()));
    QCOMPARE(fileTree(out.path() + "/20260001_E1001"), fileTree(h.c.czkt()));
}

void TestHandInFile::unscoredRefused() {
    HandInClient h(ClientFolder::Test2);
    StandInComponent component(h.c);
    // scored, but the component could not open the files: the paper must not go
    component.script({"Q0101|ok|0|文件无法打开", "Q0102|ok|0|解析失败"});
    h.c.ws().state.TextStuno = kCandidateNo;
    genHandInFileTest2(h.c.ws());
    // Both unscored question types are named together in a single critical message.
    QCOMPARE(h.c.ui.messages(),
             QStringList{"【Word操作题,Excel操作题】试题评分出错，请重新启动电脑后进入管理端手动交卷评分"});
    QCOMPARE(h.c.ui.callsOf("msg")[0].icon, platform::MsgIcon::Critical);
    // The refusal comes before any copying: no work folder and no backup folder exist, and
    // txtUploadFile stays empty.
    QVERIFY(!QFile::exists(h.c.path("VONK/test2/TMP")));
    QVERIFY(!QFile::exists(h.c.path("databak")));
    QVERIFY(h.c.ws().state.txtUploadFile.isEmpty());
}

void TestHandInFile::scoringFailsSilently() {
    HandInClient h(ClientFolder::Test2);
    StandInComponent component(h.c);
    // A judge call that fails, rather than scoring 0, must stop the hand-in without the success
    // message and without a backup folder.
    component.script({"Q0101|callfail|0|"});
    h.c.ws().state.TextStuno = kCandidateNo;
    // Clears the calls recorded so far, so that only this run's messages are checked.
    h.c.ui.reset();
    genHandInFileTest2(h.c.ws());
    QVERIFY(!h.c.ui.messages().contains("手动交卷文件生成成功,开始交卷！"));
    QVERIFY(!QFile::exists(h.c.path("databak")));
}

void TestHandInFile::missingLayoutPacker() {
    HandInClient h(ClientFolder::Test2);
    StandInComponent component(h.c);
    // With the packer gone, the generate flow shows exactly one failure message, where
    // packHandInFile alone throws as missingPacker shows.
    QFile::remove(h.c.path("VONK/rar.exe"));
    h.c.ws().state.TextStuno = kCandidateNo;
    genHandInFileTest2(h.c.ws());
    QCOMPARE(h.c.ui.messages().size(), 1);
    QVERIFY2(h.c.ui.messages()[0].startsWith("手动交卷文件生成失败！"), qPrintable(h.c.ui.messages()[0]));
    QVERIFY(!QFile::exists(h.c.path("databak/" + kHandInName)));
}

void TestHandInFile::noExamRow() {
    HandInClient h(ClientFolder::Test1);
    StandInComponent component(h.c);
    h.c.ws().state.TextStuno = "20269999";  // nobody: no stu_exm row, so no names
    genHandInFileTest1(h.c.ws());
    const QStringList m = h.c.ui.messages();
    // Earlier messages may come first; only the last one, which refuses the missing names, is
    // fixed.
    QCOMPARE(m.last(), QString("交卷文件生成失败，错误：考生号或考试号为空或含有不能用于文件名的字符！"));
    QVERIFY(!QFile::exists(h.c.path("databak")));
}

QTEST_MAIN(TestHandInFile)
#include "tst_handinfile.moc"
