// The launcher's server requests, the address dialog's operations, the version check,
// the main window's Load and button, and the server list, against the stand-in server.
#include "updater/clientfixture.h"

#include "updater/serverrequests.h"
#include "updater/serverset.h"
#include "updater/upgrade.h"
#include "workstation/config.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QtTest>

namespace {
// Route keys for ExamServer are "METHOD path". Tests with an item id put "/VONK" in front of these
// paths, both in the route and in the URL the client is given.
const QString kStatus = "/xmlRequest/XmlCheckServerStatus.aspx";
const QString kVersion = "/xmlRequest/Xmlclientversion.aspx";
const QString kList = "/xmlRequest/xmlGetServerName.aspx";
const QString kOnline = "/InteractData/Xmlsendservername.aspx";

// Wraps a body in a 200 reply object for ExamServer's route table.
QJsonObject ok(const QString& body) { return httpReply(200, body); }

// Builds a version-check answer with an empty error child. The comment text has a default so
// callers give only version and time; the hostile-reply case passes a 65,536-character comment
// instead.
QString versionReply(const QString& version, const QString& time, const QString& cmt = "修正") {
    return "<root><error></error><version_no>" + version + "</version_no><update_time>" + time +
           "</update_time><soft_cmt>" + cmt + "</soft_cmt></root>";
}

// Gives levels nested elements, e.g. nested(2) is "<a><a></a></a>". The reply reader refuses 33
// levels, whether that is nested(33) alone or root plus nested(32), and so accepts at most 32.
QString nested(int levels) { return QStringLiteral("<a>").repeated(levels) + QStringLiteral("</a>").repeated(levels); }

// The version check's answer that kept the launcher's start waiting: 60,000 levels, 420 KB.
QString deepVersionReply() { return "<root><version_no>2.0</version_no>" + nested(60000) + "</root>"; }

// Flattens the server's recorded requests into "METHOD path" strings in arrival order, so a test
// can check which endpoints were hit and in what sequence.
QStringList paths(const ExamServer& s) {
    QStringList out;
    for (const auto& r : s.requests()) out << r.method + " " + r.path;
    return out;
}
}  // namespace

// Each private slot is one Qt Test case; a slot ending in _data supplies the rows for the slot of
// the same name.
class TstUpdaterServer : public QObject {
    Q_OBJECT
private slots:
    void requestBytes();
    void statusTest_data();
    void statusTest();
    void statusTestEmptyAddress();
    void serverSetOk();
    void serverSetRefusesUnreachable();
    void serverSetLoadText();
    void syncServerFromIni_data();
    void syncServerFromIni();
    void readOnlyServerRow_data();
    void readOnlyServerRow();
    void serverSetOkCannotWrite();
    void checkVersion_data();
    void checkVersion();
    void checkVersionUnreadableTable();
    void checkVersionRefusesHostileReplies_data();
    void checkVersionRefusesHostileReplies();
    void loadWithoutAddress();
    void loadWithUnreachableServer();
    void loadStartsClientWhenCurrent();
    void loadGoesOnAfterHostileVersionReply();
    void startStepRefusesUnusableServer();
    void serverList();
    void serverListFailures_data();
    void serverListFailures();
};

// Checks the exact bytes sent: the hello body with CRLF line ends is 24 + 8 + 18 + 9 = 59 bytes,
// which must match Content-Length.
void TstUpdaterServer::requestBytes() {
    ExamServer server(QJsonObject{{"POST /p", ok("<root/>")}});
    QVERIFY(server.isRunning());
    UpdaterClient c;
    QCOMPARE(upd::PostServerXml(*c.u, server.baseUrl() + "/p", upd::helloMessage()), QStringLiteral("<root/>"));
    const auto reqs = server.requests();
    QCOMPARE(reqs.size(), 1);
    QCOMPARE(reqs[0].body, QByteArray("<?xml version='1.0' ?>\r\n<root>\r\n<msg>hello</msg>\r\n</root>\r\n"));
    QCOMPARE(reqs[0].header("Content-Length"), QByteArray("59"));
    QStringList names;
    // Names are lowercased and sorted so the comparison ignores header case and the order they
    // were sent in.
    for (const auto& [n, v] : reqs[0].headers) names << QString::fromLatin1(n).toLower();
    names.sort();
    QCOMPARE(names, (QStringList{"content-length", "host"}));  // no proid, no type
    QVERIFY(!c.u->ws.err.isSet());
}

// Each row pairs a server reply with the expected result and Label9 text; a null reply sends the
// request to a closed port instead.
void TstUpdaterServer::statusTest_data() {
    QTest::addColumn<QJsonValue>("reply");  // null: refused connection
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("label9");
    QTest::newRow("empty root") << QJsonValue(ok("<root/>")) << true << "服务器连接正常";
    QTest::newRow("root with error") << QJsonValue(ok("<root><error>x</error></root>")) << true << "服务器连接正常";
    // A 500 with a parsable XML body still gives true, so the result follows whether the body
    // parses, not the HTTP status.
    QTest::newRow("xml error page") << QJsonValue(httpReply(500, "<html/>")) << true << "服务器连接正常";
    // came through but is no XML: the marks say success, the result is false
    QTest::newRow("html page") << QJsonValue(httpReply(404, "<html><body>404<br></body></html>")) << false
                               << "服务器连接正常";
    // An empty body or 33 levels of nesting still reach the server, so the label says connected,
    // but the result is false because the body is not accepted as XML.
    QTest::newRow("empty body") << QJsonValue(ok("")) << false << "服务器连接正常";
    QTest::newRow("nested too deep") << QJsonValue(ok(nested(33))) << false << "服务器连接正常";
    // drop and no_answer are ExamServer reply options; both end with the failure text, like a
    // refused connection.
    QTest::newRow("dropped") << QJsonValue(QJsonObject{{"drop", true}}) << false << "服务器连接失败";
    QTest::newRow("never answers") << QJsonValue(QJsonObject{{"no_answer", true}}) << false << "服务器连接失败";
    QTest::newRow("refused") << QJsonValue() << false << "服务器连接失败";
}

void TstUpdaterServer::statusTest() {
    QFETCH(QJsonValue, reply);
    QFETCH(bool, result);
    QFETCH(QString, label9);
    // For the refused row the server still gets a route, but the base URL below points at a closed
    // port, so nothing reaches it.
    ExamServer server(QJsonObject{{"POST " + kStatus, reply.isNull() ? QJsonValue(ok("")) : reply}});
    UpdaterClient c;
    const QString base = reply.isNull() ? "http://127.0.0.1:" + QString::number(closedPort()) : server.baseUrl();
    QCOMPARE(upd::upgradeCheckSStatus(*c.u, base), result);
    QCOMPARE(c.u->form.Label9, label9);
    // Label8 and Label7 are opposites: Label8 shows only with the connected text, Label7
    // otherwise.
    const bool success = label9 == "服务器连接正常";
    QCOMPARE(c.u->form.Label8Visible, success);
    QCOMPARE(c.u->form.Label7Visible, !success);
    QVERIFY(!c.u->ws.err.isSet());
    // the dialog's test and the list's test give the same result, on their pages
    QCOMPARE(upd::serverSetCheckSStatus(*c.u, base), result);
    // Checked only when the server was used, since the refused row sends it nothing.
    if (!reply.isNull()) QCOMPARE(paths(server).last(), "POST " + kStatus);
}

// An empty address gives false without a request, leaving Label9 at the testing text with Label7
// shown.
void TstUpdaterServer::statusTestEmptyAddress() {
    UpdaterClient c;
    QVERIFY(!upd::upgradeCheckSStatus(*c.u, ""));
    QCOMPARE(c.u->form.Label9, QStringLiteral("正在测试服务器......"));
    QVERIFY(c.u->form.Label7Visible);
}

void TstUpdaterServer::serverSetOk() {
    ExamServer server(QJsonObject{{"POST /VONK" + kStatus, ok("<root/>")}});
    UpdaterClient c({{"item_id", "VONK"}, {"server", "http://old"}});
    c.installStandIn("Telquist.dll");
    QVERIFY(endsUpdater(*c.u, [&] { upd::serverSetOk(*c.u, server.baseUrl()); }));
    QCOMPARE(paths(server), QStringList{"POST /VONK" + kStatus});
    const QString today = QDate::currentDate().toString("yyyy/MM/dd");
    QCOMPARE(c.projectRows("SELECT upserverurl, indatetime FROM system"), QStringList{server.baseUrl() + "|" + today});
    QCOMPARE(ws::GetIniValue(c.client.path("client.ini"), "initInfo", "server"), server.baseUrl());
    QCOMPARE(c.ui().messages(), QStringList{"服务器地址设置成功，请重新登录！"});
    // The start happens asynchronously, so the check polls for up to 20 s; the expected entry
    // joins the module name, an empty field and the program folder with "|".
    QTRY_COMPARE_WITH_TIMEOUT(c.started(), QStringList{"Telquist.dll||" + c.program()}, 20000);
}

// An address on a closed port: the updater does not end, the failure box appears, and neither
// project.mdb nor client.ini is written.
void TstUpdaterServer::serverSetRefusesUnreachable() {
    UpdaterClient c({{"item_id", ""}});
    c.installStandIn("Telquist.dll");
    const QString url = "http://127.0.0.1:" + QString::number(closedPort());
    QVERIFY(!endsUpdater(*c.u, [&] { upd::serverSetOk(*c.u, url); }));
    QCOMPARE(c.ui().messages(), QStringList{"服务器地址连接失败，请重新输入！"});
    QVERIFY(c.projectRows("SELECT * FROM system").isEmpty());
    QVERIFY(ws::GetIniValue(c.client.path("client.ini"), "initInfo", "server").isEmpty());
    // Waits 200 ms so that a late start would be seen before asserting that none happened.
    QTest::qWait(200);
    QVERIFY(c.started().isEmpty());
}

void TstUpdaterServer::serverSetLoadText() {
    UpdaterClient c;
    QCOMPARE(upd::serverSetLoadText(*c.u), QStringLiteral("http://"));
    c.projectExec("INSERT INTO system (upserverurl) VALUES (NULL)");
    QCOMPARE(upd::serverSetLoadText(*c.u), QString(""));
    c.projectExec("UPDATE system SET upserverurl = 'http://a'");
    QCOMPARE(upd::serverSetLoadText(*c.u), QStringLiteral("http://a"));
}

void TstUpdaterServer::syncServerFromIni_data() {
    QTest::addColumn<QString>("server");     // client.ini's key; "<none>" = no key
    QTest::addColumn<QString>("rowBefore");  // "" = no row
    QTest::addColumn<QStringList>("rowsAfter");
    // The ini address replaces the row's address and keeps its date. With no row, one is inserted
    // without a date. An empty key leaves the row alone, and no key with no row inserts nothing.
    QTest::newRow("replaces the address, keeps the date") << "http://ini" << "http://db" << QStringList{"http://ini|2020/01/02"};
    QTest::newRow("adds a row") << "http://ini" << "" << QStringList{"http://ini|<null>"};
    QTest::newRow("empty key") << "" << "http://db" << QStringList{"http://db|2020/01/02"};
    QTest::newRow("no key, no row") << "<none>" << "" << QStringList{};
}

void TstUpdaterServer::syncServerFromIni() {
    QFETCH(QString, server);
    QFETCH(QString, rowBefore);
    QFETCH(QStringList, rowsAfter);
    QMap<QString, QString> ini{{"item_id", "VONK"}};
    if (server != "<none>") ini["server"] = server;
    UpdaterClient c(ini);
    if (!rowBefore.isEmpty())
        c.projectExec("INSERT INTO system (upserverurl, indatetime) VALUES (?, '2020/01/02')", {rowBefore});
    // An empty return means success in every row.
    QVERIFY(upd::SyncServerFromIni(*c.u).isEmpty());
    QCOMPARE(c.projectRows("SELECT upserverurl, indatetime FROM system"), rowsAfter);
}

void TstUpdaterServer::readOnlyServerRow_data() {
    QTest::addColumn<QString>("row");  // project.mdb's address; "" = no row
    QTest::newRow("no row") << "";
    QTest::newRow("another address") << "http://127.0.0.1:9/old";
    // "<server>" is replaced in the test by the server's own address, so project.mdb already holds
    // what client.ini says.
    QTest::newRow("the same address") << "<server>";
}

// A client folder this user may only read, nothing pending: the exam client starts with
// the address from client.ini, which the log names; project.mdb stays as it was.
void TstUpdaterServer::readOnlyServerRow() {
    QFETCH(QString, row);
    ExamServer server(QJsonObject{{"POST /VONK" + kStatus, ok("<root/>")},
                                  {"POST /VONK" + kVersion, ok("<root><version_no></version_no></root>")}});
    UpdaterClient c({{"item_id", "VONK"}, {"server", server.baseUrl()}});
    if (!row.isEmpty())
        c.projectExec("INSERT INTO system (upserverurl) VALUES (?)", {row == "<server>" ? server.baseUrl() : row});
    const QStringList before = c.projectRows("SELECT upserverurl FROM system");
    // run.p is a QProcess running the launcher with the client folder readable only; it is given
    // up to 120 s to finish.
    ReadOnlyLauncher run(c, false);
    run.p.start();
    QVERIFY(run.p.waitForFinished(120000));
    // Exit code 126 means the other account cannot be used here, so the case is skipped rather
    // than failed.
    if (run.p.exitCode() == 126) QSKIP("cannot run as another account with the right to read here");
    const QByteArray err = run.p.readAllStandardError();
    QVERIFY2(run.p.exitStatus() == QProcess::NormalExit && run.p.exitCode() == 0, err.constData());
    // The exam client must start exactly once, whatever project.mdb held.
    QTRY_COMPARE_WITH_TIMEOUT(c.started().size(), 1, 20000);
    QVERIFY(c.started().first().startsWith("Telquist.dll|"));
    // The rows read before the run must come back unchanged in every case.
    QCOMPARE(c.projectRows("SELECT upserverurl FROM system"), before);
    const QString log = QString::fromUtf8(readFile(run.logFile()));
    QVERIFY2(log.contains("服务器地址") && log.contains(server.baseUrl()), qPrintable(log));
    // a row that could not be stored is said as a write that failed, why, and what to change
    const bool written = log.contains("本次使用 client.ini 中的地址") &&
                         log.contains("无法写入项目数据库【" + c.program() + "/project.mdb】：当前用户");
    // The failed-write notes appear only when the stored row differs from the ini address; when
    // they match nothing needs writing.
    QVERIFY2(written == (row != "<server>"), qPrintable(log));
    // The run's temporary folder must end empty, hidden entries included.
    QCOMPARE(QDir(run.tmp()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

// A typed address that cannot be stored: the box says that project.mdb could not be
// written, where, and what to change, without the database's words; the dialog stays.
void TstUpdaterServer::serverSetOkCannotWrite() {
    ExamServer server(QJsonObject{{"POST /VONK" + kStatus, ok("<root/>")}});
    UpdaterClient c({{"item_id", "VONK"}});
    c.installStandIn("Telquist.dll");
    // Read-only for this user: as root (who writes any file) a read-only mount of the
    // folder over itself, else the modes.
    struct ReadOnly {
        QString folder;
        bool mounted = false;
        // Runs on every way out of the test, including QSKIP and failed checks: it unmounts a bind
        // mount if one was made, then restores mode 0755.
        ~ReadOnly() {
            if (mounted) QProcess::execute("umount", {folder});
            ::chmod(QFile::encodeName(folder).constData(), 0755);
        }
    } ro{c.program()};
    // Root ignores file modes, so the folder is bind-mounted onto itself and then remounted
    // read-only; if either step fails the case is skipped.
    if (::geteuid() == 0) {
        ro.mounted = QProcess::execute("mount", {"--bind", c.program(), c.program()}) == 0;
        if (!ro.mounted || QProcess::execute("mount", {"-o", "remount,bind,ro", c.program()}) != 0)
            QSKIP("no read-only mount can be made here");
    } else {
        // Otherwise the database is set to 0444 and the folder to 0555, so neither the file nor a
        // new file beside it can be written.
        QVERIFY(::chmod(QFile::encodeName(c.client.path("project.mdb")).constData(), 0444) == 0);
        QVERIFY(::chmod(QFile::encodeName(c.program()).constData(), 0555) == 0);
    }
    QVERIFY(!endsUpdater(*c.u, [&] { upd::serverSetOk(*c.u, server.baseUrl()); }));
    QCOMPARE(c.ui().messages().size(), 1);
    const QString box = c.ui().messages()[0];
    // The box must name the database path and use different wording for a read-only mount and a
    // permission failure. It must not echo the SQL statement or the driver's "readonly" text.
    QVERIFY2(box.startsWith("服务器地址保存失败。无法写入项目数据库【" + c.program() + "/project.mdb】") &&
                 box.contains(::geteuid() == 0 ? "只读" : "不能写入") && !box.contains("INSERT") && !box.contains("readonly"),
             qPrintable(box));
    // Nothing starts when the save failed.
    QVERIFY(c.started().isEmpty());
}

void TstUpdaterServer::checkVersion_data() {
    QTest::addColumn<QString>("itemId");
    QTest::addColumn<QString>("stored");  // "version|time|versionT", several split by ";"
    QTest::addColumn<QJsonValue>("reply");
    QTest::addColumn<bool>("pending");
    QTest::addColumn<QString>("label2");
    // Label2's initial text, which stays whenever no version could be read from the reply.
    const QString design = "最新程序版本：2013_01_5682    ";
    const QJsonValue v2 = ok(versionReply("2.0", "2026-01-02"));
    // With an item id, only a row with versionT 1 matching both version and time counts as
    // current. The first such row decides, and case matters, so 2.0A against 2.0a is pending.
    QTest::newRow("current") << "VONK" << "2.0|2026-01-02|1" << v2 << false << "系统是最新版本，无需升级！";
    QTest::newRow("time differs") << "VONK" << "2.0|2026-01-01|1" << v2 << true << "最新程序版本：2.0";
    QTest::newRow("other versionT only") << "VONK" << "2.0|2026-01-02|0" << v2 << true << "最新程序版本：2.0";
    QTest::newRow("no item: row 0") << "" << "2.0|2026-01-02|0;1.0|x|1" << v2 << false << "系统是最新版本，无需升级！";
    QTest::newRow("no row") << "VONK" << "" << v2 << true << "最新程序版本：2.0";
    QTest::newRow("null version") << "VONK" << "<null>|2026-01-02|1" << v2 << true << "最新程序版本：2.0";
    QTest::newRow("case differs") << "VONK" << "2.0A|2026-01-02|1" << QJsonValue(ok(versionReply("2.0a", "2026-01-02")))
                                  << true << "最新程序版本：2.0a";
    QTest::newRow("first row counts") << "VONK" << "2.0|2026-01-02|1;9|9|1" << v2 << false << "系统是最新版本，无需升级！";
    // An empty version_no, no children, non-XML, an empty body or a dropped connection all give
    // false and leave the initial text.
    QTest::newRow("empty version_no") << "VONK" << "" << QJsonValue(ok(versionReply("", "t"))) << false << design;
    QTest::newRow("no children") << "VONK" << "" << QJsonValue(ok("<root/>")) << false << design;
    QTest::newRow("not xml") << "VONK" << "" << QJsonValue(ok("<html>")) << false << design;
    QTest::newRow("empty reply") << "VONK" << "" << QJsonValue(ok("")) << false << design;
    QTest::newRow("dropped") << "VONK" << "" << QJsonValue(QJsonObject{{"drop", true}}) << false << design;
}

void TstUpdaterServer::checkVersion() {
    QFETCH(QString, itemId);
    QFETCH(QString, stored);
    QFETCH(QJsonValue, reply);
    QFETCH(bool, pending);
    QFETCH(QString, label2);
    // With an item id the route and gcweb carry "/VONK" before the endpoint; without one, the bare
    // endpoint.
    const QString prefix = itemId.isEmpty() ? "" : "/" + itemId;
    ExamServer server(QJsonObject{{"POST " + prefix + kVersion, reply}});
    UpdaterClient c({{"item_id", itemId}});
    // Each "version|time|versionT" entry becomes one versions row in order; "<null>" inserts a
    // NULL version.
    for (const QString& row : stored.split(';', Qt::SkipEmptyParts)) {
        const QStringList v = row.split('|');
        c.projectExec("INSERT INTO versions (version, updatetime, versionT) VALUES (?, ?, ?)",
                      {v[0] == "<null>" ? QVariant() : QVariant(v[0]), v[1], v[2]});
    }
    // CheckVersion reads gcweb, item_id and the connection string from form, so they are set
    // directly here.
    c.u->form.gcweb = server.baseUrl() + prefix;
    c.u->form.item_id = itemId;
    c.u->form.strConnString = ws::ProjectDbConnStr(c.client.ws());
    QCOMPARE(upd::CheckVersion(*c.u), pending);
    QCOMPARE(c.u->form.checkStatus, pending ? 1 : 0);
    QCOMPARE(c.u->form.Label2, label2);
    const bool current = label2 == "系统是最新版本，无需升级！";
    // ProgressBar2 is 100 only with the current text, and 0 both when an update is pending and
    // when nothing could be read.
    QCOMPARE(c.u->form.ProgressBar2, current ? 100 : 0);
    QCOMPARE(paths(server), QStringList{"POST " + prefix + kVersion});
    // Text1 holds the offered version, which is label2 without its 7-character prefix, e.g. "2.0".
    if (pending) QCOMPARE(c.u->form.Text1, label2.mid(7));
    QVERIFY(c.ui().messages().isEmpty());
}

// With the versions table gone, CheckVersion returns false with one box, even though the server
// offers 2.0.
void TstUpdaterServer::checkVersionUnreadableTable() {
    ExamServer server(QJsonObject{{"POST " + kVersion, ok(versionReply("2.0", "t"))}});
    UpdaterClient c({{"item_id", ""}});
    c.projectExec("DROP TABLE versions");
    c.u->form.gcweb = server.baseUrl();
    c.u->form.strConnString = ws::ProjectDbConnStr(c.client.ws());
    QVERIFY(!upd::CheckVersion(*c.u));
    QCOMPARE(c.u->form.checkStatus, 0);
    QCOMPARE(c.ui().messages().size(), 1);
    QVERIFY(c.ui().messages()[0].startsWith("无法读取版本记录，本次不升级"));
}

// Each reply breaks one limit of the reply reader: 65,536 characters, 32 nesting levels, 4,096
// elements and attributes, or any entity declaration. refusal is the reason expected in the log.
void TstUpdaterServer::checkVersionRefusesHostileReplies_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("60000 levels") << deepVersionReply() << "服务器的回复超过65536个字符，已拒绝";
    QTest::newRow("33 levels") << "<root><version_no>2.0</version_no>" + nested(32) + "</root>"
                               << "服务器的回复嵌套超过32层，已拒绝";
    // root, version_no and 4,095 empty a elements make 4,097 elements, one over the limit.
    QTest::newRow("many elements") << "<root><version_no>2.0</version_no>" + QStringLiteral("<a/>").repeated(4095) + "</root>"
                                   << "服务器的回复超过4096个元素和属性，已拒绝";
    QTest::newRow("entities") << "<!DOCTYPE root [<!ENTITY v '2.0'>]><root><version_no>&v;</version_no></root>"
                              << "服务器的回复声明了实体，已拒绝";
    // The comment alone pushes a shallow reply past 65,536 characters.
    QTest::newRow("long comment") << versionReply("2.0", "t", QString(65536, u'修')) << "服务器的回复超过65536个字符，已拒绝";
}

// Refused as a reply that is not XML: no version offered, nothing shown, the reason logged.
void TstUpdaterServer::checkVersionRefusesHostileReplies() {
    QFETCH(QString, reply);
    QFETCH(QString, refusal);
    ExamServer server(QJsonObject{{"POST /VONK" + kVersion, ok(reply)}});
    UpdaterClient c;
    c.u->form.gcweb = server.baseUrl() + "/VONK";
    c.u->form.item_id = "VONK";
    c.u->form.strConnString = ws::ProjectDbConnStr(c.client.ws());
    // The refusal must be logged as a warning with exactly this reason; the test also fails if the
    // warning never comes.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^reply of Xmlclientversion\\.aspx refused: " + refusal + "$"));
    QVERIFY(!upd::CheckVersion(*c.u));
    QCOMPARE(c.u->form.checkStatus, 0);
    // Text1 stays empty and Label2 keeps its initial text, so no version is offered.
    QCOMPARE(c.u->form.Text1, QString());
    QCOMPARE(c.u->form.Label2, QStringLiteral("最新程序版本：2013_01_5682    "));
    QVERIFY(c.ui().messages().isEmpty());
}

// The server has no routes and must receive nothing. With no address in client.ini, upgradeLoad
// shows an exclamation box and opens the address dialog once.
void TstUpdaterServer::loadWithoutAddress() {
    ExamServer server;
    UpdaterClient c;
    QVERIFY(!endsUpdater(*c.u, [&] { upd::upgradeLoad(*c.u); }));
    QCOMPARE(c.ui().messages(), QStringList{"服务器地址为空，请输入服务器地址！"});
    QCOMPARE(c.ui().callsOf("msg")[0].icon, platform::MsgIcon::Exclamation);
    QCOMPARE(c.ui().callsOf("msg")[0].title, QStringLiteral("服务器连接"));
    QCOMPARE(c.serverSetShown, 1);
    QVERIFY(server.requests().isEmpty());
}

// A closed-port address ends in the failure box under the login title, and the address dialog is
// opened once.
void TstUpdaterServer::loadWithUnreachableServer() {
    UpdaterClient c({{"item_id", "VONK"}, {"server", "http://127.0.0.1:" + QString::number(closedPort())}});
    QVERIFY(!endsUpdater(*c.u, [&] { upd::upgradeLoad(*c.u); }));
    QCOMPARE(c.ui().messages(), QStringList{"服务器连接失败，请核对服务器地址是否正确！"});
    QCOMPARE(c.ui().calls.last().title, QStringLiteral("系统登录"));
    QCOMPARE(c.serverSetShown, 1);
}

// The stored version equals the offered one, so upgradeLoad tests status, then the version, in
// that order. It sets the button text and starts the exam client with no box.
void TstUpdaterServer::loadStartsClientWhenCurrent() {
    ExamServer server(QJsonObject{{"POST /VONK" + kStatus, ok("<root/>")},
                                  {"POST /VONK" + kVersion, ok(versionReply("2.0", "t"))}});
    UpdaterClient c({{"item_id", "VONK"}, {"server", server.baseUrl()}});
    c.installStandIn("Telquist.dll");
    c.projectExec("INSERT INTO versions (version, updatetime, versionT) VALUES ('2.0', 't', '1')");
    QVERIFY(endsUpdater(*c.u, [&] { upd::upgradeLoad(*c.u); }));
    QCOMPARE(paths(server), (QStringList{"POST /VONK" + kStatus, "POST /VONK" + kVersion}));
    QCOMPARE(c.u->form.Command1, QStringLiteral("进入系统"));
    QVERIFY(c.ui().messages().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(c.started(), QStringList{"Telquist.dll||" + c.program()}, 20000);
}

// The start no longer stays at the version check: the answer is refused and the exam client starts.
void TstUpdaterServer::loadGoesOnAfterHostileVersionReply() {
    // 60,000 nested levels are refused by the reader, so checkStatus stays 0 and the start goes on
    // as if current.
    ExamServer server(QJsonObject{{"POST /VONK" + kStatus, ok("<root/>")},
                                  {"POST /VONK" + kVersion, ok(deepVersionReply())}});
    UpdaterClient c({{"item_id", "VONK"}, {"server", server.baseUrl()}});
    c.installStandIn("Telquist.dll");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^reply of Xmlclientversion\\.aspx refused: "));
    QVERIFY(endsUpdater(*c.u, [&] { upd::upgradeLoad(*c.u); }));
    QCOMPARE(paths(server), (QStringList{"POST /VONK" + kStatus, "POST /VONK" + kVersion}));
    QCOMPARE(c.u->form.checkStatus, 0);
    QCOMPARE(c.u->form.Command1, QStringLiteral("进入系统"));
    QVERIFY(c.ui().messages().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(c.started(), QStringList{"Telquist.dll||" + c.program()}, 20000);
}

void TstUpdaterServer::startStepRefusesUnusableServer() {
    UpdaterClient c;
    c.installStandIn("Telquist.dll");
    // With CheckServerStatus 0 the button click refuses to go on and shows a critical box.
    c.u->form.CheckServerStatus = 0;
    QVERIFY(!endsUpdater(*c.u, [&] { upd::command1Click(*c.u); }));
    QCOMPARE(c.ui().messages(), QStringList{"所选服务器无法连接，请稍后再试！"});
    QCOMPARE(c.ui().callsOf("msg")[0].icon, platform::MsgIcon::Critical);
}

void TstUpdaterServer::serverList() {
    ExamServer other(QJsonObject{{"POST " + kOnline, ok("<root/>")}});
    const QString dead = "http://127.0.0.1:" + QString::number(closedPort());
    // Entries are separated by "||" and name from address by "^^". "noname" has no "^^" and is
    // dropped, so three of the four entries remain.
    const QString list = other.baseUrl() + "^^B考点||" + dead + "^^C考点||noname||" + other.baseUrl() + "^^D";
    // The list is HTML-escaped so its characters survive inside the XML element.
    ExamServer server(QJsonObject{{"POST " + kList, ok("<root><error></error><lcserverurl>" + list.toHtmlEscaped() +
                                                       "</lcserverurl><res>1</res></root>")}});
    UpdaterClient c;
    c.u->form.gcweb = server.baseUrl();
    upd::GetServerList(*c.u);
    // Two calls make two requests; the lists below show the second fill did not append to the
    // first.
    upd::GetServerList(*c.u);  // a second fill replaces the first
    QCOMPARE(server.requests().size(), 2);
    // The body carries empty cardid and cardpwd children: 24 + 8 + 19 + 21 + 9 = 81 bytes.
    QCOMPARE(server.requests()[0].body,
             QByteArray("<?xml version='1.0' ?>\r\n<root>\r\n<cardid></cardid>\r\n<cardpwd></cardpwd>\r\n</root>\r\n"));
    QCOMPARE(server.requests()[0].body.size(), 81);
    const QString heading = "----------服务器列表--------------";
    // List1 starts with a heading row, so List1 entry i maps to laUrl entry i-1; index 2 is C's
    // dead address.
    QCOMPARE(c.u->form.List1, (QStringList{heading, "B考点", "C考点", "D"}));
    QCOMPARE(c.u->form.laUrl, (QStringList{other.baseUrl(), dead, other.baseUrl()}));

    upd::list1Click(*c.u, 2);  // C: nobody listens
    QCOMPARE(c.u->form.Label9, QStringLiteral("无法连接"));
    QCOMPARE(c.u->form.CheckServerStatus, 0);
    QVERIFY(c.u->form.Label7Visible && !c.u->form.Label8Visible);
    // B's address is other, which answers the online path with XML, so the status becomes 1 and
    // Label8 shows.
    upd::list1Click(*c.u, 1);  // B answers with XML
    QCOMPARE(c.u->form.Label9, QStringLiteral("正常"));
    QCOMPARE(c.u->form.CheckServerStatus, 1);
    QVERIFY(!c.u->form.Label7Visible && c.u->form.Label8Visible);
    QCOMPARE(paths(other), QStringList{"POST " + kOnline});
    // Index 0 is the heading: Label9 is reset and CheckServerStatus keeps its last value, 1.
    upd::list1Click(*c.u, 0);  // the heading only resets the text
    QCOMPARE(c.u->form.Label9, QStringLiteral("正在测试服务器....."));
    QCOMPARE(c.u->form.CheckServerStatus, 1);
    QCOMPARE(c.u->form.gcweb, server.baseUrl());  // only tested, never taken
}

void TstUpdaterServer::serverListFailures_data() {
    QTest::addColumn<QJsonValue>("reply");  // null: refused
    // message is a prefix expected at the start of the single box; "" means no box.
    QTest::addColumn<QString>("message");   // "" = none; a prefix
    // the library's reason in the operator's language, its own words after it
    QTest::newRow("refused") << QJsonValue() << "向服务器提交信息时出错：无法连接到服务器（";
    QTest::newRow("not xml") << QJsonValue(ok("oops")) << "服务器WEB地址不正确，请核实服务器地址！";
    QTest::newRow("nested too deep") << QJsonValue(ok("<root><error/>" + nested(32) + "</root>"))
                                     << "服务器WEB地址不正确，请核实服务器地址！服务器的回复嵌套超过32层，已拒绝";
    // Replies that parse but have no error child, a non-empty error, or an empty list fail
    // quietly, with no box.
    QTest::newRow("no error child") << QJsonValue(ok("<root><lcserverurl>a^^A</lcserverurl></root>")) << "";
    QTest::newRow("refusal") << QJsonValue(ok("<root><error>no</error><lcserverurl>a^^A</lcserverurl></root>")) << "";
    QTest::newRow("empty list") << QJsonValue(ok("<root><error/><lcserverurl/></root>")) << "";
}

void TstUpdaterServer::serverListFailures() {
    QFETCH(QJsonValue, reply);
    QFETCH(QString, message);
    ExamServer server(QJsonObject{{"POST " + kList, reply.isNull() ? QJsonValue(ok("")) : reply}});
    UpdaterClient c;
    c.u->form.gcweb = reply.isNull() ? "http://127.0.0.1:" + QString::number(closedPort()) : server.baseUrl();
    upd::GetServerList(*c.u);
    // On every failure List1 holds only the heading row.
    QCOMPARE(c.u->form.List1.size(), 1);
    if (message.isEmpty()) {
        QVERIFY(c.ui().messages().isEmpty());
    } else {
        QCOMPARE(c.ui().messages().size(), 1);
        QVERIFY2(c.ui().messages()[0].startsWith(message), qPrintable(c.ui().messages()[0]));
    }
    QVERIFY(!c.u->ws.err.isSet());
}

QTEST_MAIN(TstUpdaterServer)
#include "tst_updaterserver.moc"
