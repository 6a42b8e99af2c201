#include "ftp/ftpconnection.h"
#include "handin/delivery.h"
#include "handin/handinfile.h"
#include "handin/handinfromfile.h"
#include "handinfixture.h"
#include "support/examserver.h"
#include "support/ftpservers.h"
#include "support/peerwait.h"
#include "handin/smbshare.h"
#include "support/smbserver.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

using namespace ws;

namespace {
// The password holds &, ', < and >. The FTP login in ftpRoad only succeeds if these characters
// come through the XML reply, where serverServerInfoReply escapes them, unchanged.
const QString kUser = "hand";
const QString kPassword = "pw&'<x>";

// Unlike serverInfoReply, whose user and password default to empty, this defaults to kUser and
// kPassword, so every road gets credentials unless a row overrides them.
QJsonObject infoReply(const QString& url, const QString& room = "R01", const QString& cls = "C02",
                      const QString& user = kUser, const QString& pw = kPassword) {
    return serverInfoReply(url, room, cls, user, pw);
}

// The hand-in file that the tests deliver: any bytes under the file name of the candidate.
QString makeHandInFile(HandInClient& h, const QByteArray& bytes = pattern(300000)) {
    // The default 300000 pattern bytes give progressReachedTheEnd a whole of 300000 to check. Rows
    // that need an empty or tiny file overwrite it after construction.
    return writeFile(h.c.path("databak/" + kHandInName), bytes);
}

// Whether the wait box's progress went up to a whole of at least that size.
bool progressReachedTheEnd(const ScriptedUi& ui, qint64 atLeast) {
    // Passes only if some recorded pair has its first value equal to its second, and the second is
    // at least atLeast. With the default file, (300000, 300000) passes, but a bar that stopped at
    // (299000, 300000) or reported a smaller whole does not.
    return std::any_of(ui.progress.begin(), ui.progress.end(),
                       [&](const auto& p) { return p.first == p.second && p.second >= atLeast; });
}
// Every road starts with the first wait text and shows the second while the bytes go out, so these
// two recur in the waitTexts checks.
const QString kAsking = QStringLiteral("正在向服务器查询交卷位置......");
const QString kUploading = QStringLiteral("正在上传答题文件......");

// The server member is declared before h, so it exists when h takes server.baseUrl() in the
// initializer list. Swapping the two members would read an unconstructed server.
struct Delivery {
    explicit Delivery(ClientFolder::Layout layout, const QJsonObject& info) : server(QJsonObject{{kInfoPage, info}}),
        h(layout, server.baseUrl()) {
        // the peers answer or refuse at once: no limit of the client is the subject here
        patientHttp(h.c.ws());
        // Sets the share timeout to the shared peer wait, so share cases do not fail on a limit of
        // the client before the SMB peer answers.
        h.c.ws().settings.set("handin", "share_timeout_seconds", QString::number(support::peerWaitSeconds()));
        // Delivery reads the candidate from tmp/question.mdb. missingUnpackedData removes that
        // file and sees that nothing is asked.
        h.unpackCopy();
        file = makeHandInFile(h);
    }
    // Returns the failure text, or an empty string when the file was delivered.
    QString run() { return copyFileFromNet(h.c.ws(), file); }
    ExamServer server;
    HandInClient h;
    QString file;
};
}  // namespace

class TestDelivery : public QObject {
    Q_OBJECT
private slots:
    void replies_data();
    void replies();
    void requestBytes_data();
    void requestBytes();
    void missingUnpackedData();
    void testIdRead_data();
    void testIdRead();
    void ftpRoad_data();
    void ftpRoad();
    void ftpFailures_data();
    void ftpFailures();
    void ftpServerRefusingFolders_data();
    void ftpServerRefusingFolders();
    void handInNotRecordedWhenFolderMissing();
    void ftpScriptedFailures_data();
    void ftpScriptedFailures();
    void httpRoad_data();
    void httpRoad();
    void httpRefused_data();
    void httpRefused();
    void shareRoad_data();
    void shareRoad();
    void shareFailures_data();
    void shareFailures();
    void shareWithoutLibrary();
    void shareAddressForms_data();
    void shareAddressForms();
};

// Each row pairs a reply of the info page with the single message the operator sees. That message
// is also the returned failure text.
void TestDelivery::replies_data() {
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QString>("message");
    QTest::newRow("not xml") << httpReply(200, "Server Error in '/' Application") << "服务器WEB地址不正确，请核实服务器地址！";
    QTest::newRow("no error element")
        << httpReply(200, "<root><serverUrl>ftp://127.0.0.1</serverUrl></root>") << "未设置交卷服务器，无法进行考试！";
    QTest::newRow("error text") << httpReply(200, "<root><error>考生不存在</error><serverUrl>x</serverUrl></root>")
                                << "提交信息时出错：考生不存在";
    // An empty error element with an empty serverUrl gets the same message as a reply with no
    // error element.
    QTest::newRow("empty address") << httpReply(200, "<root><error/><serverUrl></serverUrl></root>")
                                   << "未设置交卷服务器，无法进行考试！";
    QTest::newRow("empty reply") << httpReply(200, "") << "向服务器提交信息时出错，请检查网络连接和服务器地址设置!";
    // an error page's body is the reply: what the server says there is shown
    QTest::newRow("error page with the server's words")
        << httpReply(500, "<root><error>考生不存在</error></root>") << "提交信息时出错：考生不存在";
    // The root plus 32 nested a elements makes 33 levels. This is one past the limit, so the reply
    // is refused with the nesting note added to the wrong-address message.
    QTest::newRow("nested too deep")
        << httpReply(200, "<root><error/>" + QString("<a>").repeated(32) + QString("</a>").repeated(32) + "</root>")
        << "服务器WEB地址不正确，请核实服务器地址！服务器的回复嵌套超过32层，已拒绝";
    // drop stands for a server that gives no answer at all. It ends with the same network message
    // as an empty body.
    QTest::newRow("no answer") << QJsonObject{{"drop", true}}
                               << "向服务器提交信息时出错，请检查网络连接和服务器地址设置!";
}

void TestDelivery::replies() {
    QFETCH(QJsonObject, reply);
    QFETCH(QString, message);
    Delivery d(ClientFolder::Test2, reply);
    QCOMPARE(d.run(), message);
    // Only one message box is shown: the failure is not reported twice.
    QCOMPARE(d.h.c.ui.messages(), QStringList{message});
    // the wait box was shown and closed again
    QCOMPARE(d.h.c.ui.callsOf("wait").size(), 1);
    QCOMPARE(d.h.c.ui.callsOf("hideWait").size(), 1);
}

// The exact bytes of the info query, CRLF line ends included. stuno comes from the candidate and
// testid from the unpacked data. TEST1 adds unitno and then repeats proid before the closing root.
void TestDelivery::requestBytes_data() {
    QTest::addColumn<bool>("test1");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("TEST2") << false
                           << QByteArray("<?xml version='1.0' ?>\r\n<root>\r\n<stuno>20260001</stuno>\r\n"
                                         "<testid>1001</testid>\r\n<proid>P77</proid></root>\r\n");
    QTest::newRow("TEST1") << true
                           << QByteArray("<?xml version='1.0' ?>\r\n<root>\r\n<stuno>20260001</stuno>\r\n"
                                         "<testid>1001</testid>\r\n<proid>P77</proid>\r\n<unitno>U100</unitno>\r\n"
                                         "<proid>P77</proid></root>\r\n");
}

void TestDelivery::requestBytes() {
    QFETCH(bool, test1);
    QFETCH(QByteArray, body);
    Delivery d(test1 ? ClientFolder::Test1 : ClientFolder::Test2,
               httpReply(200, "<root><error>stop here</error></root>"));
    d.run();
    const auto reqs = d.server.requests();
    QCOMPARE(reqs.size(), 1);
    QCOMPARE(reqs[0].path, QString(kInfoPage));
    QCOMPARE(reqs[0].body, body);
}

void TestDelivery::missingUnpackedData() {
    Delivery d(ClientFolder::Test2, infoReply("ftp://127.0.0.1"));
    QFile::remove(d.h.tmpDb());
    const QString e = d.run();
    QVERIFY(!e.isEmpty());
    QVERIFY(d.server.requests().isEmpty());
    QCOMPARE(d.h.c.ui.messages(), QStringList{e});
}

void TestDelivery::testIdRead_data() {
    QTest::addColumn<bool>("test1");
    // Exactly one of the last two columns is set: sent for a row whose test_id is accepted,
    // failure for a row that stops the delivery.
    QTest::addColumn<QString>("sql");      // run on the unpacked data
    QTest::addColumn<QString>("sent");     // the testid asked about, or
    QTest::addColumn<QString>("failure");  // the delivery's failure
    const QString bad = "交卷数据中的试卷号(test_id)不是有效的整数：";
    QTest::newRow("TEST2 text") << false << "UPDATE student0 SET test_id = 'abc'" << "" << bad + "“abc”";
    QTest::newRow("TEST2 40000") << false << "UPDATE student0 SET test_id = 40000" << "" << bad + "“40000”";
    // 32767 and -32768 pass while 32768 and 40000 fail, which pins the accepted range to a signed
    // 16-bit integer.
    QTest::newRow("TEST2 32768") << false << "UPDATE student0 SET test_id = 32768" << "" << bad + "“32768”";
    QTest::newRow("TEST2 32767") << false << "UPDATE student0 SET test_id = 32767" << "32767" << "";
    QTest::newRow("TEST2 -32768") << false << "UPDATE student0 SET test_id = -32768" << "-32768" << "";
    QTest::newRow("TEST2 null") << false << "UPDATE student0 SET test_id = NULL" << "" << bad + "空值";
    QTest::newRow("TEST2 empty text") << false << "UPDATE student0 SET test_id = ''" << "" << bad + "“”";
    // With the row gone, 0 is sent rather than a failure.
    QTest::newRow("TEST2 no row") << false << "DELETE FROM student0" << "0" << "";
    QTest::newRow("TEST1 text") << true << "UPDATE exam SET test_id = 'abc'" << "" << bad + "“abc”";
    QTest::newRow("TEST1 40000") << true << "UPDATE exam SET test_id = 40000" << "" << bad + "“40000”";
    QTest::newRow("TEST1 no exam row") << true << "DELETE FROM exam" << "0" << "";
    // A set exm_endtime makes the TEST1 exam count as absent, so 0 is sent, as in the row where
    // the exam row is deleted.
    QTest::newRow("TEST1 exam ended") << true << "UPDATE stu_exm SET exm_endtime = '2026/03/07 10:00:00'" << "0" << "";
}

// 0 only when the unpacked data has no row; a row that holds no 16-bit integer ends the
// delivery before anything is asked.
void TestDelivery::testIdRead() {
    QFETCH(bool, test1);
    QFETCH(QString, sql);
    QFETCH(QString, sent);
    QFETCH(QString, failure);
    Delivery d(test1 ? ClientFolder::Test1 : ClientFolder::Test2,
               httpReply(200, "<root><error>stop here</error></root>"));
    // Only the unpacked copy is changed. The layout's database that the fixture built stays as it
    // was.
    createDatabase(d.h.tmpDb(), {}, sql);
    const QString e = d.run();
    if (failure.isEmpty()) {
        QCOMPARE(e, QString("提交信息时出错：stop here"));
        QCOMPARE(d.server.requests().size(), 1);
        const QByteArray body = d.server.requests()[0].body;
        // On failure the whole request body is printed, to show what testid was sent instead.
        QVERIFY2(body.contains("<testid>" + sent.toUtf8() + "</testid>"), body.constData());
    } else {
        QCOMPARE(e, failure);
        QVERIFY(d.server.requests().isEmpty());
    }
    QCOMPARE(d.h.c.ui.messages(), QStringList{e});
    QCOMPARE(d.h.c.ui.callsOf("hideWait").size(), 1);
}

// The folder under the FTP root where the file must land. In TEST1 the exam number E1001 stands
// between room and class.
void TestDelivery::ftpRoad_data() {
    QTest::addColumn<bool>("test1");
    QTest::addColumn<QString>("folder");
    QTest::newRow("TEST2 proid/room/class") << false << "P77/R01/C02";
    QTest::newRow("TEST1 room/exam/class") << true << "R01/E1001/C02";
}

void TestDelivery::ftpRoad() {
    QFETCH(bool, test1);
    QFETCH(QString, folder);
    QTemporaryDir root;
    PyFtpServer ftp;
    // pyftpdlib serves the temporary root and accepts only kUser with kPassword.
    QVERIFY2(ftp.start(root.path(), kUser, kPassword), qPrintable(ftp.error()));
    Delivery d(test1 ? ClientFolder::Test1 : ClientFolder::Test2,
               infoReply(QString("ftp://127.0.0.1:%1/").arg(ftp.port())));
    QCOMPARE(d.run(), QString());
    QCOMPARE(readFile(root.path() + "/" + folder + "/" + kHandInName), readFile(d.file));
    QVERIFY(d.h.c.ui.messages().isEmpty());
    // The five wait texts in order: asking, connecting, creating the folders, uploading, then
    // checking the size on the server.
    QCOMPARE(d.h.c.ui.waitTexts(), (QStringList{kAsking, "正在连接交卷服务器......", "正在创建交卷文件夹......", kUploading,
                                               "正在核对服务器上的答题文件......"}));
    QVERIFY(progressReachedTheEnd(d.h.c.ui, readFile(d.file).size()));
    // the bar goes with the upload: the size check that follows shows none
    QCOMPARE(d.h.c.ui.progress.last(), (std::pair<qint64, qint64>(0, -1)));
    QCOMPARE(d.h.c.ui.callsOf("hideWait").size(), 1);
    // The connection stays in the state after the delivery but is no longer busy.
    QVERIFY(d.h.c.ws().state.goFtpConnection);
    // the connection was closed with QUIT at the end
    QVERIFY(!d.h.c.ws().state.goFtpConnection->Busy());
    // Waits on the server's own log for the end of the session, which the server writes on its
    // side after the client's QUIT.
    WAIT_FOR_PEER(ftp.output().contains("FTP session closed"),
                  "pyftpdlib to log \"FTP session closed\"; it logged: " + ftp.output());
}

void TestDelivery::ftpFailures_data() {
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("room");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");
    // A wrong password fails at login with the connection message.
    QTest::newRow("login refused") << "wrong" << "R01" << pattern(10) << "无法建立与服务器的连接！";
    // An empty hand-in file is refused with a size message rather than uploaded.
    QTest::newRow("empty file") << kPassword << "R01" << QByteArray() << "交卷文件大小为0K，请重新上传！";
    // Room names that would climb out of the root or hold a backslash are refused with the name as
    // the server gave it.
    QTest::newRow("unsafe room") << kPassword << "../up" << pattern(10) << "服务器返回的交卷文件夹名称不正确：../up";
    QTest::newRow("room with backslash") << kPassword << "a\\b" << pattern(10)
                                         << "服务器返回的交卷文件夹名称不正确：a\\b";
}

void TestDelivery::ftpFailures() {
    QFETCH(QString, password);
    QFETCH(QString, room);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    QTemporaryDir root;
    PyFtpServer ftp;
    QVERIFY2(ftp.start(root.path(), kUser, kPassword), qPrintable(ftp.error()));
    Delivery d(ClientFolder::Test2, infoReply(QString("ftp://127.0.0.1:%1").arg(ftp.port()), room, "C02", kUser, password));
    // Overwrites the fixture's file with the row's bytes, which makes the empty-file row possible.
    writeFile(d.file, bytes);
    QCOMPARE(d.run(), message);
    QCOMPARE(d.h.c.ui.messages().last(), message);
    // For refused folder names the FTP root stays empty, so the name is checked before any folder
    // is created or any file is stored.
    if (message.startsWith("服务器返回")) QVERIFY(QDir(root.path()).isEmpty());
}

// A server that refuses MKD: with the folders there the file lands in the last one; with
// them missing nothing is stored (not in the login folder either) and the delivery fails.
void TestDelivery::ftpServerRefusingFolders_data() {
    QTest::addColumn<bool>("foldersThere");
    QTest::addColumn<QString>("message");
    QTest::newRow("folders there") << true << "";
    QTest::newRow("folders missing") << false << "上传答题结果失败！";
}

void TestDelivery::ftpServerRefusingFolders() {
    QFETCH(bool, foldersThere);
    QFETCH(QString, message);
    QTemporaryDir root;
    // Makes the whole P77/R01/C02 chain in advance, because this server cannot create it.
    if (foldersThere) QVERIFY(QDir().mkpath(root.path() + "/P77/R01/C02"));
    PyFtpServer ftp;
    QVERIFY2(ftp.start(root.path(), kUser, kPassword, "elradfwMT"), qPrintable(ftp.error()));  // all but MKD
    Delivery d(ClientFolder::Test2, infoReply(QString("ftp://127.0.0.1:%1").arg(ftp.port())));
    QCOMPARE(d.run(), message);
    QStringList stored;
    // Walks every file under the root, hidden ones and subfolders included, as paths relative to
    // the root. A stray upload anywhere, the login folder too, changes the list.
    QDirIterator it(root.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) stored << it.next().mid(root.path().size());
    QCOMPARE(stored, foldersThere ? QStringList{"/P77/R01/C02/" + kHandInName} : QStringList{});
    QCOMPARE(d.h.c.ui.messages(), message.isEmpty() ? QStringList{} : QStringList{message});
    QCOMPARE(d.h.c.ui.callsOf("hideWait").size(), 1);
}

// The whole hand-in against that server with the folders missing: the operator is told,
// no result message goes out and nothing of the candidate is marked as handed in.
void TestDelivery::handInNotRecordedWhenFolderMissing() {
    QTemporaryDir root;
    PyFtpServer ftp;
    QVERIFY2(ftp.start(root.path(), kUser, kPassword, "elradfwMT"), qPrintable(ftp.error()));
    ExamServer server(QJsonObject{{kInfoPage, infoReply(QString("ftp://127.0.0.1:%1").arg(ftp.port()))},
                                  {kByHand, httpReply(200, "<root><error></error></root>")}});
    HandInClient h(ClientFolder::Test2, server.baseUrl());
    patientHttp(h.c.ws());
    // The fields in order: database, packing folder, archiver and backup folder, the same plan
    // HandInRun::pack builds field by field.
    ws::handin::PackPlan plan{h.db(), h.c.path("packing"), h.c.path("rar.exe"), h.c.path("databak")};
    QCOMPARE(ws::handin::packHandInFile(h.c.ws(), plan, kCandidateNo, kCandidateExam), QString());
    // A snapshot of the candidate's rows in the three tables, taken before the hand-in, to compare
    // with afterwards.
    const QStringList before = dumpCandidate(h.db(), kCandidateNo, {"stu_exm", "student0", "result"});
    handInFromFile(h.c.ws(), h.c.path("databak/" + kHandInName));
    // The delivery's own message comes first, then the hand-in's message that wraps it.
    QCOMPARE(h.c.ui.messages(), (QStringList{"上传答题结果失败！", "手动交卷失败！错误:上传答题结果失败！"}));
    QStringList paths;
    for (const auto& r : server.requests()) paths << r.path;
    // Only the info page was asked, so no result message reached the server after the failed
    // upload.
    QCOMPARE(paths, QStringList{kInfoPage});
    QCOMPARE(dumpCandidate(h.db(), kCandidateNo, {"stu_exm", "student0", "result"}), before);
    // Neither a file nor a folder was left at the FTP root.
    QVERIFY(QDir(root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

// Replies that a real server does not give: a refused store, a listing with another size.
void TestDelivery::ftpScriptedFailures_data() {
    QTest::addColumn<QString>("storeReply");
    QTest::addColumn<QString>("listing");
    QTest::addColumn<QString>("message");
    QTest::newRow("upload refused") << "553 Not allowed.\r\n" << "" << "上传答题结果失败！";
    QTest::newRow("size differs") << "226 Done.\r\n"
                                  << "-rw-r--r-- 1 u g 12 Mar 07 10:30 20260001-E1001.dat\r\n"
                                  << "上传文件大小与本地文件不一致，请重新上传！";
}

void TestDelivery::ftpScriptedFailures() {
    QFETCH(QString, storeReply);
    QFETCH(QString, listing);
    QFETCH(QString, message);
    // Builds one expected command for the scripted peer: the command word, an optional reply and
    // any extra keys, such as a passive address, data to send or replies that follow the transfer.
    auto step = [](const QString& expect, const QString& reply, QJsonObject more = {}) {
        more["expect"] = expect;
        if (!reply.isEmpty()) more["reply"] = QJsonArray{reply};
        return more;
    };
    // The script the client must follow: login, PWD, one MKD per level of P77/R01/C02, CWD, binary
    // type, passive mode and REST 0, in this order.
    QJsonArray steps{step("USER", "331 Password required.\r\n"), step("PASS", "230 Logged in.\r\n"),
                     step("PWD", "257 \"/\" is the current directory.\r\n"),
                     step("MKD", "257 made.\r\n"), step("MKD", "257 made.\r\n"), step("MKD", "257 made.\r\n"),
                     step("CWD", "250 OK.\r\n"),
                     step("TYPE", "200 Type set.\r\n"), step("PASV", "", QJsonObject{{"pasv", "127.0.0.1"}}),
                     step("REST", "350 Restarting at 0.\r\n")};
    if (listing.isEmpty()) {
        // Refused upload: STOR is answered at once with the row's reply and no data transfer.
        steps.append(step("STOR", storeReply));
    } else {
        // Size check: the store succeeds, then a LIST reports 12 bytes for the name, while the
        // file written below has 10 bytes, so the sizes differ.
        steps.append(step("STOR", "150 Go ahead.\r\n", QJsonObject{{"after", QJsonArray{storeReply}}}));
        steps.append(step("PASV", "", QJsonObject{{"pasv", "127.0.0.1"}}));
        steps.append(step("LIST", "150 Listing.\r\n", QJsonObject{{"data", listing}, {"after", QJsonArray{"226 Done.\r\n"}}}));
    }
    ScriptedFtpPeer peer;
    QVERIFY2(peer.start(QJsonObject{{"greeting", QJsonArray{"220 ready.\r\n"}}, {"steps", steps}}), qPrintable(peer.error()));
    Delivery d(ClientFolder::Test2, infoReply(QString("ftp://127.0.0.1:%1").arg(peer.port())));
    writeFile(d.file, "0123456789");
    QCOMPARE(d.run(), message);
    // QUIT is sent even after a failure, so the session is closed on both failing paths.
    WAIT_FOR_PEER(peer.commands().contains("QUIT"), "QUIT at the scripted FTP peer; it got: " + peer.commands().join(" / "));
}

void TestDelivery::httpRoad_data() {
    QTest::addColumn<bool>("test1");
    QTest::addColumn<QString>("suffix");
    QTest::newRow("TEST2") << false << "";
    // The scheme is sent in mixed case and the address ends in a slash, and the upload must still
    // reach /recfile.ashx.
    QTest::newRow("TEST1, trailing slash, mixed case") << true << "/";
}

void TestDelivery::httpRoad() {
    QFETCH(bool, test1);
    QFETCH(QString, suffix);
    // Starts with an empty reply, because the address in the info reply needs the baseUrl of this
    // same server.
    Delivery d(test1 ? ClientFolder::Test1 : ClientFolder::Test2, QJsonObject());
    QString base = d.server.baseUrl();
    base.replace("http", "hTTp");
    // The room holds a space and an ampersand, so a query that was not encoded would split or
    // change it.
    d.server.setScript(QJsonObject{{kInfoPage, infoReply(base + suffix, "R 01&x")}});
    QCOMPARE(d.run(), QString());
    const auto reqs = d.server.requests();
    // Two requests: the info query, then the upload.
    QCOMPARE(reqs.size(), 2);
    const RecordedRequest& up = reqs[1];
    QCOMPARE(up.path, QString("/recfile.ashx"));
    const QByteArray bytes = readFile(d.file);
    QStringList keys;
    for (const QString& kv : up.query.split('&')) keys << kv.section('=', 0, 0);
    QStringList expectedKeys{"size", "hash", "room", "cls", "proid"};
    if (test1) expectedKeys << "examno";
    // The keys are compared in order. TEST1 adds examno at the end.
    QCOMPARE(keys, expectedKeys);
    QCOMPARE(up.param("size"), QString::number(bytes.size()));
    QCOMPARE(up.param("hash"), md5Hex(bytes));
    // In TEST1 the room parameter carries the unit number instead of the room from the reply.
    QCOMPARE(up.param("room"), test1 ? kUnitNo : QString("R 01&x"));
    QCOMPARE(up.param("cls"), QString("C02"));
    QCOMPARE(up.param("proid"), kProId);
    if (test1) QCOMPARE(up.param("examno"), QString("E1001"));
    // The server reports that both the declared size and the MD5 match what it received.
    QCOMPARE(up.upload.value("size_ok").toBool(), true);
    QCOMPARE(up.upload.value("hash_ok").toBool(), true);
    QCOMPARE(up.upload.value("file_name").toString(), kHandInName);
    QCOMPARE(readFile(up.upload.value("stored").toString()), bytes);
    QCOMPARE(d.h.c.ui.waitTexts(), (QStringList{kAsking, kUploading}));
    QVERIFY(progressReachedTheEnd(d.h.c.ui, bytes.size()));
}

void TestDelivery::httpRefused_data() {
    QTest::addColumn<QJsonObject>("uploadReply");
    QTest::addColumn<QString>("message");
    // Any reply body other than the one the server sends for success is returned as the failure
    // text. The plain text YES does not count as success.
    QTest::newRow("YES is not yes") << httpReply(200, "YES") << "YES";
    QTest::newRow("server words") << httpReply(200, "文件校验失败") << "文件校验失败";
    // An empty body is returned as the generic upload-failed text.
    QTest::newRow("empty") << httpReply(200, "") << "上传失败";
}

void TestDelivery::httpRefused() {
    QFETCH(QJsonObject, uploadReply);
    QFETCH(QString, message);
    Delivery d(ClientFolder::Test2, QJsonObject());
    d.server.setScript(QJsonObject{{kInfoPage, infoReply(d.server.baseUrl())}, {"/recfile.ashx", uploadReply}});
    QCOMPARE(d.run(), message);
    QCOMPARE(d.h.c.ui.messages(), QStringList{message});
}

void TestDelivery::shareRoad_data() {
    QTest::addColumn<bool>("test1");
    QTest::addColumn<QString>("folder");
    QTest::newRow("TEST2 proid/room/class") << false << "P77/R01/C02";
    // The TEST1 share layout has no exam level, unlike the FTP layout.
    QTest::newRow("TEST1 room/class") << true << "R01/C02";
}

void TestDelivery::shareRoad() {
    QFETCH(bool, test1);
    QFETCH(QString, folder);
    // Skipped when no smbd can be started on this machine.
    if (!SmbServer::available()) QSKIP("smbd is not installed");
    SmbServer smb;
    QVERIFY2(smb.start(kPassword), qPrintable(smb.error()));
    // The share address points at the in subfolder, which is created just below.
    Delivery d(test1 ? ClientFolder::Test1 : ClientFolder::Test2, infoReply(smb.url("/in"), "R01", "C02", smb.user()));
    QDir().mkpath(smb.shareDir() + "/in");
    // an older file of that name is replaced, an existing level is kept
    writeFile(smb.shareDir() + "/in/" + folder + "/" + kHandInName, "old");
    writeFile(smb.shareDir() + "/in/" + folder.section('/', 0, 0) + "/keep.txt", "kept");
    QCOMPARE(d.run(), QString());
    QCOMPARE(readFile(smb.shareDir() + "/in/" + folder + "/" + kHandInName), readFile(d.file));
    QCOMPARE(readFile(smb.shareDir() + "/in/" + folder.section('/', 0, 0) + "/keep.txt"), QByteArray("kept"));
    // Only the hand-in file is left in the final folder, with no temporary copy beside it.
    QCOMPARE(QDir(smb.shareDir() + "/in/" + folder).entryList(QDir::Files | QDir::Hidden), QStringList{kHandInName});
    // The share road has no size check step, so the list ends with the upload.
    QCOMPARE(d.h.c.ui.waitTexts(), (QStringList{kAsking, "正在连接交卷共享文件夹......", kUploading}));
    QVERIFY(progressReachedTheEnd(d.h.c.ui, readFile(d.file).size()));
}

void TestDelivery::shareFailures_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("wrong password") << "password" << "创建交卷文件夹失败！";
    QTest::newRow("missing share") << "share" << "创建交卷文件夹失败！";
    QTest::newRow("closed port") << "port" << "创建交卷文件夹失败！";
    QTest::newRow("level is a file") << "file" << "创建交卷文件夹失败！";
    QTest::newRow("unsafe class") << "unsafe" << "服务器返回的交卷文件夹名称不正确：..";
    QTest::newRow("hand-in file vanished") << "vanished" << "交卷到本地服务器出错！";
}

// Each kind spoils one thing: the password, the share name, the port, a folder level or the class
// name, or it removes the local file.
void TestDelivery::shareFailures() {
    QFETCH(QString, kind);
    QFETCH(QString, message);
    if (!SmbServer::available()) QSKIP("smbd is not installed");
    SmbServer smb;
    QVERIFY2(smb.start(kPassword), qPrintable(smb.error()));
    QString url = smb.url();
    QString pw = kPassword, cls = "C02";
    if (kind == "password") pw = "wrong";
    if (kind == "share") url = smb.url().replace("/share", "/nosuch");
    if (kind == "port") url = QString("smb://127.0.0.1:%1/share").arg(closedPort());
    // A file at P77/R01 stands where a folder level must be created.
    if (kind == "file") writeFile(smb.shareDir() + "/P77/R01", "a file");
    if (kind == "unsafe") cls = "..";
    Delivery d(ClientFolder::Test2, infoReply(url, "R01", cls, smb.user(), pw));
    // Removes the hand-in file after the fixture made it, so the delivery finds nothing to send.
    if (kind == "vanished") QFile::remove(d.file);
    QCOMPARE(d.run(), message);
    QCOMPARE(d.h.c.ui.messages(), QStringList{message});
    QCOMPARE(d.h.c.ui.callsOf("hideWait").size(), 1);
    // nothing under the final name, no half-written file
    QStringList files;
    QDirIterator it(smb.shareDir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) files << it.next().mid(smb.shareDir().size());
    // After any failure the only file on the share is the planted one, and only in the file row.
    QCOMPARE(files, kind == "file" ? QStringList{"/P77/R01"} : QStringList{});
}

// Run as a test of its own with the share client made unloadable (tests/platform/extra.cmake).
void TestDelivery::shareWithoutLibrary() {
    // Runs only in the separate test that sets this environment variable.
    if (!qEnvironmentVariableIsSet("WS_LIBRARIES_UNLOADABLE")) QSKIP("runs as a test of its own with the library hidden");
    // A backslash address, which leads to the share road and so to the share client library.
    Delivery d(ClientFolder::Test2, infoReply("\\\\127.0.0.1\\share\\in"));
    for (int attempt = 1; attempt <= 2; ++attempt) {  // a failed load is tried again
        const QString message = d.run();
        // The message names the library and carries the loader's own error text.
        QVERIFY2(message.startsWith("无法加载共享文件夹客户端库 libsmbclient.so.0，请确认已安装该库（") &&
                     message.contains("libws_absent.so: cannot open shared object file"),
                 qPrintable(message));
        // One more message box per attempt, so the second run loads again and reports again.
        QCOMPARE(d.h.c.ui.messages().size(), attempt);
        QCOMPARE(d.h.c.ui.messages().last(), message);
    }
}

void TestDelivery::shareAddressForms_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("url");
    QTest::newRow("backslashes") << "\\\\srv\\exam\\in" << "smb://srv/exam/in";
    QTest::newRow("slashes") << "//srv/exam" << "smb://srv/exam";
    // The port is kept, and a space and a percent sign are percent-encoded.
    QTest::newRow("smb with port") << "smb://srv:4455/exam/a b%" << "smb://srv:4455/exam/a%20b%25";
    // An address without a share name, with a .. level, with credentials or on a drive letter
    // gives an empty URL.
    QTest::newRow("no share") << "\\\\srv" << "";
    QTest::newRow("dot dot") << "//srv/exam/../x" << "";
    QTest::newRow("credentials in address") << "//u:p@srv/exam" << "";
    QTest::newRow("not a share") << "C:\\exam" << "";
}

void TestDelivery::shareAddressForms() {
    QFETCH(QString, address);
    QFETCH(QString, url);
    // Called as a static function, so no share connection is involved.
    QCOMPARE(::handin::SmbShare::baseUrl(address), url);
}

QTEST_MAIN(TestDelivery)
#include "tst_delivery.moc"
