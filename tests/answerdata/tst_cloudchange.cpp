// The cloud workstation change on a real TEST2 client folder with the real rar.exe and
// the stand-in examination server: the bytes of the upload and of the change request,
// the replies that count as a confirmation, and what is left on this workstation.
#include "answerdata/cloudchange.h"
#include "archiver/archive.h"
#include "platform/database.h"
#include "support/candidate.h"
#include "support/clientfolder.h"
#include "support/examserver.h"
#include "support/files.h"
#include "workstation/config.h"
#include "workstation/httpupload.h"
#include "workstation/logtable.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QtTest>

using namespace ws;
using platform::Database;
using platform::MsgIcon;
using platform::MsgResult;

namespace {

// The confirmation question asked before any work starts. Station scripts a Yes for it, refusals
// scripts a No, and the last refusal row expects it to be the only message shown.
const QString kConfirm = QStringLiteral("真得要进行网络换机操作吗?");
// The start of every failure result box. stepFailures builds the expected final text as kFailed
// followed by the step's error, and slices the error back off at kFailed.size().
const QString kFailed = QStringLiteral("客户端换机失败，请重新操作！");
// The upload page is always requested before the change page, so requestPaths comparisons depend
// on this order.
const QString kUploadPage = QStringLiteral("/InteractData/upfile.aspx");
const QString kChangePage = QStringLiteral("/InteractData/XmlChangeWsNo.aspx");
// The placeholder at index 0 of the workstation list. Leaving it selected is refused in the same
// way as an empty or blank item.
const QString kPrompt = QStringLiteral("请选择要换到的考试机号");

// Builds a 200 reply whose XML root holds a single error element. Only the success text in exactly
// this shape confirms a change; changeNotConfirmed tries near variants of it.
QJsonObject changeReply(const QString& error) {
    return httpReply(200, "<?xml version='1.0' ?>\r\n<root><error>" + error + "</error></root>");
}

// Lists every entry, hidden ones included, but not . and .., so an emptied folder compares equal
// to an empty list.
QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

// A TEST2 client folder with the fixture candidate and another one, the template, an
// answer folder, rar.exe, client.ini naming the stand-in server, tab 0 filled in, and a
// browser of our own (a copy of sleep under a unique name).
struct Station {
    // A failing QVERIFY returns from the constructor early, so each test checks
    // QTest::currentTestFailed() right after building a Station. The default stuNo is the fixture
    // candidate; any other value gets a copy of the fixture rows.
    explicit Station(const QJsonObject& script, const QString& stuNo = kCandidateNo) : server(script), stuNo(stuNo) {
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        client.writeIni({{"item_id", "VONK"}, {"proid", "P01"}, {"server", server.baseUrl()}});
        // The slow-server test calls quickHttp again with a larger argument before it runs.
        quickHttp(client.ws(), "3");
        db = client.test2Db();
        loadCandidate(db);
        // A second candidate whose rows the run must leave alone; confirmedChange compares its
        // dump before and after.
        copyCandidate(db, kCandidateNo, kOtherCandidateNo);
        // For an unusual number such as the one in requestBytes, the run targets this copy. The
        // fixture candidate keeps its own 5 result rows.
        if (stuNo != kCandidateNo) copyCandidate(db, kCandidateNo, stuNo);
        AddLogTableOrFields(Test2DbConnStr(client.ws(), db));
        // This row has an earlier time than the frozen clock, so runLog leaves it out.
        // confirmedChange checks that it survives the candidate's data being removed.
        Database(db).exec("INSERT INTO log (stu_no, log_time, log_cmt, log_err) "
                          "VALUES (?, '2026/03/07 09:10:00', 'Quillet 评分：Q0101', '')",
                          {stuNo});
        // The question.mdb template the run packs. stepFailures removes it, or rebuilds it without
        // stu_exm.
        createDatabase(client.path("initdb/question.mdb"), "question.sql");
        // A 70000-byte answer with a space in its name, beside a nested file that confirmedChange
        // reads back from the unpacked archive.
        writeFile(client.czkt() + "/Q0101/第一题 答案.docx", QByteArray(70000, 'w'));
        writeFile(client.czkt() + "/Q0102/工作簿/表格.xlsx", "sheet");
        // The real archiver. The NoArchiver fault removes it again.
        QVERIFY(installRar(client));
        // Only databak is created here, not databak/upQuillet, which confirmedChange expects the
        // run itself to make.
        QDir().mkpath(client.path("databak"));

        MainState& st = client.ws().state;
        // The candidate being moved. An empty value is the "no candidate" refusal.
        st.upStuBakNo = stuNo;
        // The current workstation, sent as wsNoOld in the change request.
        st.upWsNow = "07";
        // Index 1 picks "12". requestBytes switches to index 2 and then expects wsNoNew 15.
        st.comWsNew.items = QStringList{kPrompt, "12", "15"};
        st.comWsNew.index = 1;
        client.ui.answer(MsgResult::Yes, kConfirm);
        // Frozen clock: rows the run writes carry 2026/03/07 10:30:00, which is the time runLog
        // asks for.
        client.ws().now = [] { return QDateTime(QDate(2026, 3, 7), QTime(10, 30, 0)); };
        // Tests expect this process to be ended once a run got past a stored upload, and still
        // running when a run stops earlier.
        QVERIFY(browser.start(client));
    }
    QString tmp() const { return client.path("tmp"); }
    // The archive the run keeps under databak/upQuillet; it is compared byte for byte with what
    // the server stored.
    QString kept() const { return client.path("databak/upQuillet/move" + stuNo + ".dat"); }
    // Request paths in the order the server received them.
    QStringList requestPaths() const {
        QStringList out;
        for (const RecordedRequest& r : server.requests()) out << r.path;
        return out;
    }
    // log_cmt|log_err of the rows this run wrote.
    QStringList runLog() const { return logEntries(db, stuNo, "2026/03/07 10:30:00"); }

    // Declared first, so it is built from the script before the constructor body writes its URL
    // into client.ini.
    ExamServer server;
    ClientFolder client;
    // db is the TEST2 database path returned by client.test2Db().
    QString stuNo, db;
    FakeBrowser browser;
};

}  // namespace

class TestCloudChange : public QObject {
    Q_OBJECT
private slots:
    void confirmedChange();
    void slowServerIsWaitedForInTheOpen();
    void requestBytes();
    void refusals_data();
    void refusals();
    void uploadNotStored_data();
    void uploadNotStored();
    void changeNotConfirmed_data();
    void changeNotConfirmed();
    void stepFailures_data();
    void stepFailures();
    void failedDeletionKeepsAllRows();
};

void TestCloudChange::confirmedChange() {
    Station s({{kChangePage, changeReply("换机成功")}});
    if (QTest::currentTestFailed()) return;
    // Checked before the run, so the later kept() file proves that the run created this folder.
    QVERIFY(!QFileInfo::exists(s.client.path("databak/upQuillet")));  // made by the run
    // A stale file in tmp; cleaning the work folder is the first step, and tmp must end up empty.
    writeFile(s.tmp() + "/left over.txt", "from an earlier operation");
    // Recorded to check that the run leaves the working directory as it found it.
    const QString cwd = QDir::currentPath();
    const QStringList otherBefore = dumpCandidate(s.db, kOtherCandidateNo);

    cloudChangeWs(s.client.ws());

    QVERIFY2(s.client.ui.unexpected.isEmpty(), qPrintable(s.client.ui.unexpected.join('\n')));
    const auto msgs = s.client.ui.callsOf("msg");
    // Exactly two boxes: the question and the result.
    QCOMPARE(msgs.size(), 2);
    QCOMPARE(msgs[0].text, kConfirm);
    QCOMPARE(msgs[0].icon, MsgIcon::Question);
    QCOMPARE(msgs[1].text, QString("考生答题数据网络换机完成！"));
    QCOMPARE(msgs[1].icon, MsgIcon::Information);
    QCOMPARE(msgs[1].title, QString("云换机"));
    // what each long step does, in order, in one wait box closed before the result shows
    QStringList waits = s.client.ui.waitTexts();
    const int sent = waits.indexOf("正在上传考生数据文件......");
    // The wait text after the upload shows only when the server is slow, so it is dropped here.
    // The last server-wait text, after the second cleanup, stays in the comparison.
    if (sent >= 0 && waits.value(sent + 1) == "正在等待服务器回复…") waits.removeAt(sent + 1);  // a server slow enough to be waited for
    QCOMPARE(waits, QStringList({"正在清理工作文件夹…", "正在复制答题记录…", "正在复制答题文件…", "正在打包答题数据…",
                                 "正在复制备份文件…", "正在计算校验值…", "正在上传考生数据文件......",
                                 "正在清理工作文件夹…", "正在等待服务器回复…"}));
    QCOMPARE(s.client.ui.callsOf("hideWait").size(), 1);
    // hideWait is the third call from the end, so exactly two calls follow the closing of the wait
    // box.
    QCOMPARE(s.client.ui.calls[s.client.ui.calls.size() - 3].kind, QString("hideWait"));
    // the upload's progress went to the box, up to the whole body
    bool wholeBody = false;
    for (const auto& [done, total] : s.client.ui.progress)
        wholeBody = wholeBody || (done == total && total > QFileInfo(s.kept()).size());
    QVERIFY(wholeBody);
    // The busy state must end at "0" after the run.
    QCOMPARE(s.client.ui.callsOf("busy").last().text, QString("0"));
    // After the run, gcWeb holds the server URL taken from client.ini.
    QCOMPARE(s.client.ws().state.gcWeb, s.server.baseUrl());
    QCOMPARE(QDir::currentPath(), cwd);

    QCOMPARE(s.requestPaths(), (QStringList{kUploadPage, kChangePage}));
    const RecordedRequest up = s.server.requests()[0];
    QVERIFY(up.upload.value("size_ok").toBool());
    QVERIFY(up.upload.value("hash_ok").toBool());
    // the kept copy is the uploaded archive, and it holds the candidate's data
    QCOMPARE(readFile(up.upload.value("stored").toString()), readFile(s.kept()));
    QTemporaryDir out;
    // extract returns an empty string on success.
    QCOMPARE(archiver::extract(s.kept(), out.path()), QString());
    QCOMPARE(entries(out.path() + '/' + kCandidateNo), (QStringList{"CZKT", "question.mdb"}));
    QCOMPARE(readFile(out.path() + '/' + kCandidateNo + "/CZKT/Q0102/工作簿/表格.xlsx"), QByteArray("sheet"));
    // The packed database holds the candidate's 5 result rows, the same count the fixture gives.
    QCOMPARE(countRows(out.path() + '/' + kCandidateNo + "/question.mdb", "select count(*) from result where stu_no = ?",
                   {kCandidateNo}),
             5);

    // After a confirmed change, the candidate has no rows left in these three tables.
    for (const QString t : {"result", "student0", "stu_exm"})
        QCOMPARE(countRows(s.db, QString("select count(*) from %1 where stu_no = ?").arg(t), {kCandidateNo}), 0);
    QCOMPARE(countRows(s.db, "select count(*) from log where log_cmt = 'Quillet 评分：Q0101'"), 1);
    QCOMPARE(dumpCandidate(s.db, kOtherCandidateNo), otherBefore);
    // runLog rows read log_cmt|log_err, and the error part is empty on success.
    QCOMPARE(s.runLog(), QStringList{"Quillet 云换机完成|"});
    QCOMPARE(entries(s.tmp()), QStringList());
    QVERIFY(s.browser.waitForFinished(10000));
}

void TestCloudChange::slowServerIsWaitedForInTheOpen() {
    // a server that takes its time after the whole archive has arrived
    Station s({{kUploadPage, QJsonObject{{"upload", true}, {"body", "yes"}, {"delay", 2}}},
               {kChangePage, changeReply("换机成功")}});
    if (QTest::currentTestFailed()) return;
    // A larger argument than the Station's, so the 2-second delay is waited out rather than
    // abandoned.
    quickHttp(s.client.ws(), "60");

    cloudChangeWs(s.client.ws());

    QCOMPARE(s.client.ui.messages().last(), QString("考生答题数据网络换机完成！"));
    const QStringList waits = s.client.ui.waitTexts();
    const int sent = waits.indexOf("正在上传考生数据文件......");
    // Here the server-wait text must directly follow the upload text.
    QVERIFY2(sent >= 0 && waits.value(sent + 1) == "正在等待服务器回复…", qPrintable(waits.join('|')));
}

void TestCloudChange::requestBytes() {
    // a candidate number with characters that mean something in a URL and in XML
    const QString stuNo = "A&B=1 #7<x>";
    Station s({{kChangePage, changeReply("换机成功")}}, stuNo);
    if (QTest::currentTestFailed()) return;
    // Index 2 selects "15", the wsNoNew checked below.
    s.client.ws().state.comWsNew.index = 2;
    // An older kept file; the later comparison of the upload with kept() shows it was replaced.
    writeFile(s.kept(), "an older copy, replaced");

    cloudChangeWs(s.client.ws());

    QCOMPARE(s.client.ui.messages().last(), QString("考生答题数据网络换机完成！"));
    const auto reqs = s.server.requests();
    QCOMPARE(reqs.size(), 2);
    const RecordedRequest& up = reqs[0];
    QCOMPARE(up.method, QString("POST"));
    const QByteArray archive = readFile(s.kept());
    const QString hash = md5Hex(archive);
    // stuno is percent-encoded in the query, size is the archive's byte count, and hash is the MD5
    // of the archive.
    QCOMPARE(up.query, "stuno=" + QString::fromLatin1(QUrl::toPercentEncoding(stuNo)) + "&proid=P01&size=" +
                           QString::number(archive.size()) + "&hash=" + hash + "&uptype=1");
    // Decoding the parameter gives back the raw candidate number.
    QCOMPARE(up.param("stuno"), stuNo);
    QCOMPARE(up.header("Content-Type"), QByteArray("multipart/form-data; boundary=") + kUploadBoundary);
    QCOMPARE(up.body, UploadBodyHead("move" + stuNo + ".dat", "application/zip") + archive + UploadBodyTail());

    const RecordedRequest& change = reqs[1];
    QCOMPARE(change.method, QString("POST"));
    // The change request carries everything in its body and has no query.
    QCOMPARE(change.query, QString());
    // &, < and > are escaped while =, # and the space stay as they are; lines end in CRLF, and the
    // last one follows </root>.
    QCOMPARE(QString::fromUtf8(change.body), QString("<?xml version='1.0' ?>\r\n"
                                                     "<root>\r\n"
                                                     "<StuNo>A&amp;B=1 #7&lt;x&gt;</StuNo>\r\n"
                                                     "<wsNoOld>07</wsNoOld>\r\n"
                                                     "<wsNoNew>15</wsNoNew>\r\n"
                                                     "<testid>1001</testid>\r\n"
                                                     "<proid>P01</proid></root>\r\n"));
    // Rows are removed for the exact number only; the fixture candidate keeps its 5.
    QCOMPARE(countRows(s.db, "select count(*) from result where stu_no = ?", {stuNo}), 0);
    QCOMPARE(countRows(s.db, "select count(*) from result where stu_no = ?", {kCandidateNo}), 5);
}

void TestCloudChange::refusals_data() {
    QTest::addColumn<QString>("stuNo");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("message");
    const QStringList list{kPrompt, "12", ""};
    // An empty candidate is refused even though index 1 picks a real item.
    QTest::newRow("no candidate") << QString() << list << 1 << "无考生正在参加考试！";
    QTest::newRow("no free workstation") << kCandidateNo << QStringList{"无可用考试机"} << 0 << "无可用考试机！";
    QTest::newRow("server-page notice") << kCandidateNo << QStringList{"请到服务器端网页进行换机操作"} << 0
                                        << "请选择要换到的考试机号！";
    QTest::newRow("prompt still selected") << kCandidateNo << list << 0 << "请选择要换到的考试机号！";
    QTest::newRow("empty item") << kCandidateNo << list << 2 << "请选择要换到的考试机号！";
    QTest::newRow("blank item") << kCandidateNo << QStringList{kPrompt, " "} << 1 << "请选择要换到的考试机号！";
    // An empty list with index -1 counts as no choice.
    QTest::newRow("empty list") << kCandidateNo << QStringList() << -1 << "请选择要换到的考试机号！";
    // A valid choice, but No is the answer, so only the question shows.
    QTest::newRow("No at the question") << kCandidateNo << list << 1 << kConfirm;
}

void TestCloudChange::refusals() {
    QFETCH(QString, stuNo);
    QFETCH(QStringList, items);
    QFETCH(int, index);
    QFETCH(QString, message);
    Station s({});
    if (QTest::currentTestFailed()) return;
    // Clears the Yes scripted by Station, so that No can be scripted instead.
    s.client.ui.reset();
    s.client.ui.answer(MsgResult::No, kConfirm);
    MainState& st = s.client.ws().state;
    st.upStuBakNo = stuNo;
    st.comWsNew.items = items;
    st.comWsNew.index = index;
    writeFile(s.tmp() + "/keep.txt", "untouched");

    cloudChangeWs(s.client.ws());

    QCOMPARE(s.client.ui.messages(), QStringList{message});
    // Every refusal except the declined question shows an exclamation box under the same title as
    // the success box.
    if (message != kConfirm) {
        QCOMPARE(s.client.ui.callsOf("msg")[0].icon, MsgIcon::Exclamation);
        QCOMPARE(s.client.ui.callsOf("msg")[0].title, QString("云换机"));
    }
    // No busy call: refusals happen before the run marks itself busy.
    QVERIFY(s.client.ui.callsOf("busy").isEmpty());
    QVERIFY(s.server.requests().isEmpty());
    QCOMPARE(entries(s.tmp()), QStringList{"keep.txt"});
    QVERIFY(!QFile::exists(s.kept()));
    QCOMPARE(s.browser.state(), QProcess::Running);
}

void TestCloudChange::uploadNotStored_data() {
    QTest::addColumn<QJsonObject>("reply");
    // upload:true makes the server still store the file; only the reply decides. Across these
    // rows, nothing but an exact "yes" on status 200 counts.
    auto upload = [](int status, const QString& body) {
        QJsonObject r = httpReply(status, body);
        r.insert("upload", true);
        return r;
    };
    QTest::newRow("Yes") << upload(200, "Yes");
    QTest::newRow("yes and a line break") << upload(200, "yes\r\n");
    QTest::newRow("empty") << upload(200, "");
    QTest::newRow("yes on an error status") << upload(500, "yes");
    // A page containing yes and a success-looking mark is still not an acceptance.
    QTest::newRow("page holding the success mark") << upload(200, "<html><body>yes Vorlanupbakok</body></html>");
    QTest::newRow("no answer") << QJsonObject{{"drop", true}};
}

void TestCloudChange::uploadNotStored() {
    QFETCH(QJsonObject, reply);
    Station s({{kUploadPage, reply}, {kChangePage, changeReply("换机成功")}});
    if (QTest::currentTestFailed()) return;
    const QStringList before = dumpCandidate(s.db, kCandidateNo, kCandidateRowTables);

    cloudChangeWs(s.client.ws());

    QVERIFY2(s.client.ui.unexpected.isEmpty(), qPrintable(s.client.ui.unexpected.join('\n')));
    // A rejected upload never reaches the change page.
    QCOMPARE(s.requestPaths(), QStringList{kUploadPage});  // the server is not asked to move
    const UiCall last = s.client.ui.callsOf("msg").last();
    QCOMPARE(last.text, kFailed);
    // Critical here, unlike the Information box used when only the change fails.
    QCOMPARE(last.icon, MsgIcon::Critical);
    QCOMPARE(last.title, QString("云换机"));
    QCOMPARE(s.client.ui.callsOf("hideWait").size(), 1);
    QCOMPARE(dumpCandidate(s.db, kCandidateNo, kCandidateRowTables), before);
    QCOMPARE(s.runLog(), QStringList{"Quillet 云换机失败|"});
    // The kept archive stays even when the upload fails.
    QVERIFY(QFile::exists(s.kept()));
    QCOMPARE(entries(s.tmp()), QStringList());
    QCOMPARE(s.browser.state(), QProcess::Running);
}

void TestCloudChange::changeNotConfirmed_data() {
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<bool>("examOpen");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QString>("logErr");
    // examOpen false ends the exam before the run; sent says whether the change page is requested;
    // logErr is the error half of the log row.
    QTest::newRow("refused") << changeReply("目标考试机已被占用") << true << true << QString();
    // The success text must match exactly; trailing punctuation is enough to fail.
    QTest::newRow("success text with more") << changeReply("换机成功。") << true << true << QString();
    QTest::newRow("no error element") << httpReply(200, "<root><result>换机成功</result></root>") << true << true
                                      << QString();
    QTest::newRow("not XML") << httpReply(200, "换机成功") << true << true << QString();
    // 32 nested levels are rejected, even with the success error element present.
    QTest::newRow("nested too deep")
        << httpReply(200, "<root><error>换机成功</error>" + QString("<a>").repeated(32) + QString("</a>").repeated(32) + "</root>")
        << true << true << QString();
    QTest::newRow("error page saying success") << httpReply(500, "<root><error>换机成功</error></root>") << true << true
                                               << QString();
    // An empty reply and a dropped connection both write this specific log error.
    QTest::newRow("empty reply") << httpReply(200, "") << true << true << QString("返回信息为空");
    QTest::newRow("no answer") << QJsonObject{{"drop", true}} << true << true << QString("返回信息为空");
    // With no unfinished exam, the upload still happens but the change is not requested.
    QTest::newRow("no unfinished exam") << changeReply("换机成功") << false << false << QString();
}

void TestCloudChange::changeNotConfirmed() {
    QFETCH(QJsonObject, reply);
    QFETCH(bool, examOpen);
    QFETCH(bool, sent);
    QFETCH(QString, logErr);
    Station s({{kChangePage, reply}});
    if (QTest::currentTestFailed()) return;
    if (!examOpen) Database(s.db).exec("update stu_exm set exm_endtime = '2026/03/07 10:00:00' where stu_no = ?", {kCandidateNo});
    const QStringList before = dumpCandidate(s.db, kCandidateNo, kCandidateRowTables);

    cloudChangeWs(s.client.ws());

    QVERIFY2(s.client.ui.unexpected.isEmpty(), qPrintable(s.client.ui.unexpected.join('\n')));
    const QStringList expected = sent ? QStringList{kUploadPage, kChangePage} : QStringList{kUploadPage};
    QCOMPARE(s.requestPaths(), expected);
    const UiCall last = s.client.ui.callsOf("msg").last();
    QCOMPARE(last.text, kFailed);
    // Information, not Critical, because the upload itself was stored.
    QCOMPARE(last.icon, MsgIcon::Information);
    QCOMPARE(last.title, QString("云换机"));
    QCOMPARE(dumpCandidate(s.db, kCandidateNo, kCandidateRowTables), before);
    QCOMPARE(s.runLog(), QStringList{"Quillet 云换机失败|" + logErr});
    QVERIFY(QFile::exists(s.kept()));
    QCOMPARE(entries(s.tmp()), QStringList());
    QCOMPARE(s.client.ui.callsOf("busy").last().text, QString("0"));
    // The browser is ended here too, since the upload got through.
    QVERIFY(s.browser.waitForFinished(10000));
}

// Each value breaks one step that comes before the upload.
enum class Fault { TemplateMissing, AnswerFolderMissing, NoArchiver, KeptCopyFails, TransferFails, TmpIsFile };
// Registered so that Fault can serve as a QTest data column.
Q_DECLARE_METATYPE(Fault)

void TestCloudChange::stepFailures_data() {
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QStringList>("boxes");  // the step boxes before the final one ("*": its start)
    QTest::addColumn<QString>("error");      // what follows the final text, and the log row's error ("*": its start)
    QTest::newRow("template missing") << Fault::TemplateMissing << QStringList{"数据源文件不存在，无法复制！"}
                                      << QString();
    QTest::newRow("answer folder missing") << Fault::AnswerFolderMissing
                                           << QStringList{"考生上机答题文件夹不存在！"} << QString();
    QTest::newRow("no rar.exe") << Fault::NoArchiver << QStringList{"*压缩文件失败！\n找不到压缩程序 rar.exe"}
                                << QString("*找不到压缩程序 rar.exe");
    QTest::newRow("kept copy fails") << Fault::KeptCopyFails << QStringList{"*备份换机文件失败！\n文件复制失败"}
                                     << QString("*文件复制失败");
    // A transfer failure shows no step box, only the final text.
    QTest::newRow("row transfer fails") << Fault::TransferFails << QStringList() << QString("*答题记录复制失败：");
    QTest::newRow("tmp cannot be emptied") << Fault::TmpIsFile << QStringList()
                                           << QString("*文件删除API错\n文件清理失败，请手动清理【");
}

void TestCloudChange::stepFailures() {
    QFETCH(Fault, fault);
    QFETCH(QStringList, boxes);
    QFETCH(QString, error);
    Station s({{kChangePage, changeReply("换机成功")}});
    if (QTest::currentTestFailed()) return;
    switch (fault) {
    case Fault::TemplateMissing: QVERIFY(QFile::remove(s.client.path("initdb/question.mdb"))); break;
    case Fault::AnswerFolderMissing: QVERIFY(QDir(s.client.czkt()).removeRecursively()); break;
    case Fault::NoArchiver: QVERIFY(QFile::remove(s.client.path("rar.exe"))); break;
    // A file where the kept-copy folder belongs makes the copy fail.
    case Fault::KeptCopyFails: writeFile(s.client.path("databak/upQuillet"), "a file where the folder should be"); break;
    // The template is rebuilt without stu_exm, so copying the answer rows into it fails.
    case Fault::TransferFails: createDatabase(s.client.path("initdb/question.mdb"), {}, "DROP TABLE stu_exm;"); break;
    case Fault::TmpIsFile: writeFile(s.tmp(), "a file where the work folder should be"); break;
    }
    const QStringList before = dumpCandidate(s.db, kCandidateNo, kCandidateRowTables);

    cloudChangeWs(s.client.ws());

    QVERIFY2(s.client.ui.unexpected.isEmpty(), qPrintable(s.client.ui.unexpected.join('\n')));
    const auto msgs = s.client.ui.callsOf("msg");
    // msgs holds the question first, then the step boxes, then the final box; hence the +2 and the
    // i+1 offset.
    QCOMPARE(msgs.size(), boxes.size() + 2);
    for (int i = 0; i < boxes.size(); ++i) {
        if (boxes[i].startsWith('*')) QVERIFY2(msgs[i + 1].text.startsWith(boxes[i].mid(1)), qPrintable(msgs[i + 1].text));
        else QCOMPARE(msgs[i + 1].text, boxes[i]);
        QCOMPARE(msgs[i + 1].icon, MsgIcon::Critical);
        QCOMPARE(msgs[i + 1].title, QString("错误"));
    }
    if (error.startsWith('*')) {
        QVERIFY2(msgs.last().text.startsWith(kFailed + error.mid(1)), qPrintable(msgs.last().text));
        // The actual tail replaces the prefix, so the log comparison below uses the full error
        // text.
        error = msgs.last().text.mid(kFailed.size());
    }
    QCOMPARE(msgs.last().text, kFailed + error);
    QCOMPARE(msgs.last().icon, MsgIcon::Critical);
    // nothing uploaded from a failed run, nothing asked, nothing deleted or ended
    QVERIFY(s.server.requests().isEmpty());
    QCOMPARE(dumpCandidate(s.db, kCandidateNo, kCandidateRowTables), before);
    QCOMPARE(s.runLog(), QStringList{"Quillet 云换机失败|" + error});
    QCOMPARE(s.client.ui.callsOf("busy").last().text, QString("0"));
    QCOMPARE(s.browser.state(), QProcess::Running);
    // In the TmpIsFile row tmp is a file, so its emptiness is not checked.
    if (fault != Fault::TmpIsFile) QCOMPARE(entries(s.tmp()), QStringList());
}

void TestCloudChange::failedDeletionKeepsAllRows() {
    Station s({{kChangePage, changeReply("换机成功")}});
    if (QTest::currentTestFailed()) return;
    // Any delete on stu_exm aborts, so the local removal fails after the server has confirmed.
    Database(s.db).exec("CREATE TRIGGER keep BEFORE DELETE ON stu_exm "
                        "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    const QStringList before = dumpCandidate(s.db, kCandidateNo, kCandidateRowTables);

    cloudChangeWs(s.client.ws());

    // the server has made the change; here all rows stay rather than half of them
    QCOMPARE(s.client.ui.messages().last(),
             QString("考生答题数据网络换机完成！\n注意：考生的答题记录未能从本机删除，仍全部保留在本机。"));
    // The dump covers every candidate table, so no table lost rows.
    QCOMPARE(dumpCandidate(s.db, kCandidateNo, kCandidateRowTables), before);
    const QStringList log = s.runLog();
    QCOMPARE(log.size(), 1);
    // A single row marked as completed, carrying the trigger's message as its error.
    QVERIFY2(log[0].startsWith("Quillet 云换机完成|") && log[0].contains("refused by the test"), qPrintable(log[0]));
    QVERIFY(s.browser.waitForFinished(10000));
}

QTEST_GUILESS_MAIN(TestCloudChange)
#include "tst_cloudchange.moc"
