// The problem-data upload over a real client folder, the real rar.exe and the stand-in
// examination server; the archive that arrives is unpacked and compared with the disk.
#include "answerdata/frmbakdes.h"
#include "answerdata/problemdata.h"
#include "platform/database.h"
#include "platform/http.h"
#include "platform/textcodec.h"
#include "support/clientfolder.h"
#include "support/examserver.h"
#include "support/files.h"
#include "support/problemforms.h"
#include "support/heldserver.h"
#include "workstation/frmbfhf.h"

#include <QApplication>
#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRandomGenerator>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QtTest>
#include <memory>

using namespace ws;
using platform::MsgButtons;
using platform::MsgIcon;

namespace {

const QString kStamp = "2025-03-07 14-05-09";
const QString kTitle = QString::fromUtf8("温馨提示");
// the Part's box asked for a run with administrator rights: the cause stands there instead
const QString kArchiveFailed = QString::fromUtf8("备份文件生成失败，请排除下面的原因后重试。");
const QString kDescName = QString::fromUtf8("问题描述.txt");
const QString kUploading = QString::fromUtf8("正在上传文件，请稍后...");
// Shown when the server has not answered a second after the body went out.
const QString kServerWait = QString::fromUtf8("正在等待服务器回复…");

// The wait texts without the server-wait notice after the upload's text: whether it shows
// depends on how fast the server answers, which these tests do not look at.
QStringList withoutServerWait(QStringList texts) {
    for (qsizetype i = texts.size() - 1; i > 0; --i)
        if (texts[i] == kServerWait && texts[i - 1] == kUploading) texts.removeAt(i);
    return texts;
}

// A picture of the screen in $SCREENSHOT_DIR when that is set (under Xvfb with
// QT_QPA_PLATFORM=xcb, to look at the windows).
void shoot(const QString& name) {
    const QString dir = qEnvironmentVariable("SCREENSHOT_DIR");
    if (dir.isEmpty()) return;
    QTest::qWait(300);
    QGuiApplication::primaryScreen()->grabWindow(0).save(QDir(dir).filePath(name));
}

// The entries below prefix/ of a tree, named without it.
QMap<QString, QByteArray> part(const QMap<QString, QByteArray>& all, const QString& prefix) {
    QMap<QString, QByteArray> out;
    for (auto it = all.begin(); it != all.end(); ++it)
        if (it.key().startsWith(prefix + '/')) out.insert(it.key().mid(prefix.size() + 1), it.value());
    return out;
}

// The archive unpacked by an independent reader.
QMap<QString, QByteArray> unpack(const QString& archive, QTemporaryDir& into) {
    QProcess p;
    p.start("bsdtar", {"-xf", archive, "-C", into.path()});
    if (!p.waitForFinished(60000) || p.exitCode() != 0) qWarning() << "bsdtar:" << p.readAllStandardError();
    return fileTree(into.path());
}

QStringList names(const QString& archive) {
    QProcess p;
    p.start("bsdtar", {"-tf", archive});
    p.waitForFinished(60000);
    return QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

// Notes at each message box whether the window it stands over can still be used.
struct WatchingUi : ScriptedUi {
    std::function<bool()> onMessage;
    QList<bool> usableAtMessage;
    platform::MsgResult messageBox(const QString& text, platform::MsgButtons buttons, platform::MsgIcon icon,
                                   const QString& title, int defaultButton) override {
        usableAtMessage << onMessage();
        return ScriptedUi::messageBox(text, buttons, icon, title, defaultButton);
    }
};

// A client folder of the TEST2 layout as installed: rar.exe, client.ini with the server,
// computerInfo of room 3 and workstation 12, files in subfolders, an answer folder.
struct Station {
    explicit Station(const QString& server = "http://127.0.0.1:9") {
        c.writeIni({{"item_id", "VONK"}, {"server", server}, {"proid", "P01"}});
        QVERIFY(installRar(c));
        QFile(c.path("rar.exe")).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        createDatabase(c.path("project.mdb"), {}, "INSERT INTO computerInfo (wsNo, testroomno) VALUES ('12', '3');");
        c.writeFile(QString::fromUtf8("databak/上次 备份.dat"), QByteArray(3000, 'd'));
        c.writeFile("Telquist.dll", "client program");
        writeFile(c.czkt() + QString::fromUtf8("/Q0101/答案.docx"), "answer one");
        writeFile(c.czkt() + "/Q0102/b.xlsx", QByteArray(2000, 'b'));
        c.ws().now = [] { return QDateTime(QDate(2025, 3, 7), QTime(14, 5, 9)); };
        // the program's own time-outs: a loaded machine's server may take its time
    }
    QString problemFolder() const { return c.root() + "/BrenmoralT_bak"; }
    QString stamped() const { return problemFolder() + "/" + kStamp; }
    QString archive() const { return problemFolder() + "/bak_3_12.dat"; }
    QStringList messages() { return c.ui.messages(); }
    const UiCall* lastMessage() const {
        for (qsizetype i = c.ui.calls.size() - 1; i >= 0; --i)
            if (c.ui.calls[i].kind == "msg") return &c.ui.calls[i];
        return nullptr;
    }

    ClientFolder c{ClientFolder::Test2};
};

}  // namespace

class TestProblemData : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void uploadsWorkstationData_data();
    void uploadsWorkstationData();
    void replies_data();
    void replies();
    void staleArchiveNeverSent();
    void archiveSizeLimit_data();
    void archiveSizeLimit();
    void blankDescription_data();
    void blankDescription();
    void stopsBeforePacking_data();
    void stopsBeforePacking();
    void identityUnreadable_data();
    void identityUnreadable();
    void twoRunsInOneSecond();
    void slowServerIsAwaited();
    void descriptionWindow();
    void formBesideMainWindow();
};

void TestProblemData::initTestCase() {
    QVERIFY2(QFileInfo(kRarExe).isExecutable(), "build the target archiver_exe first");
}

void TestProblemData::cleanup() { qunsetenv("EXAMWS_SETTINGS"); }

void TestProblemData::uploadsWorkstationData_data() {
    QTest::addColumn<QString>("programSuffix");
    QTest::addColumn<bool>("answerFolder");
    QTest::addColumn<bool>("settingsInProgram");
    QTest::addColumn<QString>("room");
    QTest::newRow("installed") << "" << true << false << "3";
    QTest::newRow("program folder named with a closing separator") << "/" << true << false << "3";
    QTest::newRow("no answer folder") << "" << false << false << "3";
    QTest::newRow("settings file kept in the program folder") << "" << true << true << "3";
    QTest::newRow("room number with address characters") << "" << true << false << QString::fromUtf8("3&x=1 考场#");
}

void TestProblemData::uploadsWorkstationData() {
    QFETCH(QString, programSuffix);
    QFETCH(bool, answerFolder);
    QFETCH(bool, settingsInProgram);
    QFETCH(QString, room);
    ExamServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    Station s(server.baseUrl());
    if (!answerFolder) QVERIFY(QDir(s.c.czkt()).removeRecursively());
    if (settingsInProgram) {
        writeSettingsFile(s.c.path("conf/settings.ini"), "[database]\r\npassword=secret\r\n");
        qputenv("EXAMWS_SETTINGS", s.c.path("conf/settings.ini").toUtf8());
    }
    s.c.ws().programFolder = s.c.program() + programSuffix;
    platform::Database(s.c.path("project.mdb")).exec("UPDATE computerInfo SET testroomno = ?", {room});
    const QString archivePath = s.problemFolder() + "/bak_" + room + "_12.dat";
    const QMap<QString, QByteArray> program = fileTree(s.c.program());
    const QMap<QString, QByteArray> answers = fileTree(s.c.czkt());
    const QString description = QString::fromUtf8("  考号20260001：Word 打不开\r\n第二行");

    QCOMPARE(ProblemDataUpload(s.c.ws(), description), ProblemDataEnding::FormClosed);

    QCOMPARE(s.messages(), QStringList{QString::fromUtf8("备份文件上传成功")});
    QCOMPARE(s.lastMessage()->icon, MsgIcon::Information);
    QCOMPARE(s.lastMessage()->title, kTitle);
    QVERIFY(s.c.ui.unexpected.isEmpty());
    QCOMPARE(s.c.ui.calls.first().kind, QString("busy"));
    // each long step says what it does; the box is gone before the result shows
    QCOMPARE(withoutServerWait(s.c.ui.waitTexts()),
             QStringList({"正在复制答题文件…", "正在复制程序文件…", "正在打包问题数据…", "正在计算校验值…", kUploading}));
    QCOMPARE(s.c.ui.calls[s.c.ui.calls.size() - 3].kind, QString("hideWait"));
    QCOMPARE(s.c.ui.calls.last().kind, QString("msg"));

    // the request: page, query, one multipart part with the archive's bytes
    const QByteArray archive = readFile(archivePath);
    QVERIFY(archive.size() >= 1000);
    const auto reqs = server.requests();
    QCOMPARE(reqs.size(), 1);
    const RecordedRequest& r = reqs[0];
    QCOMPARE(r.method, QString("POST"));
    QCOMPARE(r.path, QString("/recfile2.ashx"));
    const QString md5 = md5Hex(archive);
    QCOMPARE(r.query, QString("size=%1&hash=%2&room=%3").arg(archive.size()).arg(md5, platform::urlComponent(room)));
    QCOMPARE(r.param("room"), room);
    const QByteArray boundary = "------WebKitFormBoundaryaEHpMn3lywBtjPfE";
    const QByteArray fileName = QFileInfo(archivePath).fileName().toUtf8();
    QCOMPARE(r.body, boundary + "\r\nContent-Disposition:form-data;name=\"file\"; filename=\"" + fileName +
                         "\"\r\nContent-Type: application/zip\r\n\r\n" + archive + "\r\n" + boundary + "--\r\n");

    // the archive: description, copy of the answer folder, copy of the program folder
    QTemporaryDir out;
    const QMap<QString, QByteArray> got = unpack(archivePath, out);
    QCOMPARE(got.value(kDescName), platform::toGbk(description) + "\r\n");
    QCOMPARE(part(got, "CZKT"), answers);
    QCOMPARE(got.contains("CZKT"), true);  // empty part when there is no answer folder
    QMap<QString, QByteArray> expectedProgram = program;
    if (settingsInProgram) expectedProgram.remove("conf/settings.ini");
    QCOMPARE(part(got, "BrenmoralT"), expectedProgram);
    QCOMPARE(got.size(), 3 + answers.size() + expectedProgram.size());
    for (const QString& name : names(archivePath))
        QVERIFY2(!name.contains("BrenmoralT_bak") && !name.contains("bak_") && !name.contains("settings.ini"),
                 qPrintable(name));

    // everything stays beside the program folder
    QVERIFY(QFileInfo(s.stamped() + "/" + kDescName).isFile());
    QVERIFY(QFileInfo(s.stamped() + "/BrenmoralT/Telquist.dll").isFile());
    QVERIFY(!QFileInfo::exists(s.c.program() + "/BrenmoralT_bak"));
}

void TestProblemData::replies_data() {
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QString>("message");  // "*": a description of the failure
    QTest::addColumn<MsgIcon>("icon");
    QTest::newRow("yes") << httpReply(200, "yes") << QString::fromUtf8("备份文件上传成功") << MsgIcon::Information;
    QTest::newRow("Yes") << httpReply(200, "Yes") << "Yes" << MsgIcon::Critical;
    QTest::newRow("yes and a line break") << httpReply(200, "yes\r\n") << "yes\r\n" << MsgIcon::Critical;
    QTest::newRow("empty") << httpReply(200, "") << QString::fromUtf8("备份文件上传失败，请重试") << MsgIcon::Critical;
    QTest::newRow("server's words") << httpReply(200, QString::fromUtf8("考场不存在"))
                                    << QString::fromUtf8("考场不存在") << MsgIcon::Critical;
    QTest::newRow("error page") << httpReply(500, "<html><body>Server Error</body></html>")
                                << "<html><body>Server Error</body></html>" << MsgIcon::Critical;
    QTest::newRow("error page saying yes") << httpReply(500, "yes") << "*" << MsgIcon::Critical;
    QTest::newRow("no answer") << QJsonObject{{"no_answer", true}} << "*" << MsgIcon::Critical;
    QTest::newRow("connection dropped") << QJsonObject{{"drop", true}} << "*" << MsgIcon::Critical;
}

void TestProblemData::replies() {
    QFETCH(QJsonObject, reply);
    QFETCH(QString, message);
    QFETCH(MsgIcon, icon);
    ExamServer server(QJsonObject{{"/recfile2.ashx", reply}});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    Station s(server.baseUrl());
    const bool silent = reply.value("no_answer").toBool();
    if (silent) quickHttp(s.c.ws(), "3");  // the time-out is what this row is about

    QCOMPARE(ProblemDataUpload(s.c.ws(), "problem"), ProblemDataEnding::FormClosed);

    QCOMPARE(s.messages().size(), 1);
    if (message == "*") {
        QVERIFY(!s.messages()[0].isEmpty());
        QVERIFY(s.messages()[0] != "yes");
        QVERIFY(s.messages()[0] != QString::fromUtf8("备份文件上传成功"));
    } else {
        QCOMPARE(s.messages()[0], message);
    }
    QCOMPARE(s.lastMessage()->icon, icon);
    QCOMPARE(s.lastMessage()->title, kTitle);
    // a silent server may record the request after the client gave up
    if (silent) QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 60000);
    QCOMPARE(server.requests().size(), 1);
    // nothing is deleted, whatever the outcome
    QVERIFY(QFileInfo(s.archive()).isFile());
    QVERIFY(QFileInfo(s.stamped() + "/BrenmoralT/rar.exe").isFile());
}

void TestProblemData::staleArchiveNeverSent() {
    ExamServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    Station s(server.baseUrl());
    // an archive of an earlier run, with an entry that this run does not make
    QTemporaryDir old;
    QByteArray noise(5000, Qt::Uninitialized);
    for (char& ch : noise) ch = char(QRandomGenerator::global()->bounded(256));
    writeFile(old.path() + "/old.txt", noise);
    QVERIFY(QDir().mkpath(s.problemFolder()));
    QProcess rar;
    rar.start(kRarExe, {"a", "-r", "-ep1", s.archive(), old.path() + "/*"});
    QVERIFY(rar.waitForFinished(60000) && rar.exitCode() == 0);
    QVERIFY(QFileInfo(s.archive()).size() >= 1000);
    const QByteArray oldArchive = readFile(s.archive());
    const auto keptAside = [&] {
        QList<QByteArray> kept;
        for (const QString& folder : QDir(s.problemFolder()).entryList({"旧备份-*"}, QDir::Dirs))
            kept << readFile(s.problemFolder() + "/" + folder + "/bak_3_12.dat");
        return kept;
    };

    // packing works: the new archive holds none of the old entries, the old one is kept aside
    QCOMPARE(ProblemDataUpload(s.c.ws(), "first"), ProblemDataEnding::FormClosed);
    QCOMPARE(s.messages(), QStringList{QString::fromUtf8("备份文件上传成功")});
    QVERIFY(!names(s.archive()).contains("old.txt"));
    QVERIFY(names(s.archive()).contains(kDescName));
    QCOMPARE(keptAside(), QList<QByteArray>{oldArchive});
    const QByteArray firstArchive = readFile(s.archive());

    // packing fails (no archiver): the archive of the first run is not sent again
    s.c.ui.reset();
    QVERIFY(QFile::remove(s.c.path("rar.exe")));
    s.c.ws().now = [] { return QDateTime(QDate(2025, 3, 7), QTime(15, 0, 0)); };
    QCOMPARE(ProblemDataUpload(s.c.ws(), "second"), ProblemDataEnding::FormClosed);
    QCOMPARE(s.messages(), QStringList{kArchiveFailed + "\n找不到压缩程序【" + s.c.path("rar.exe") + "】，请从安装包中放回一份"});
    QCOMPARE(s.lastMessage()->icon, MsgIcon::Critical);
    QCOMPARE(server.requests().size(), 1);
    QVERIFY(!QFileInfo::exists(s.archive()));
    QVERIFY(keptAside().contains(firstArchive) && keptAside().contains(oldArchive));
    QVERIFY(QFileInfo(s.problemFolder() + "/2025-03-07 15-00-00/" + kDescName).isFile());
}

void TestProblemData::archiveSizeLimit_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("sent");
    QTest::newRow("999 bytes") << 999 << false;
    QTest::newRow("1000 bytes") << 1000 << true;
}

void TestProblemData::archiveSizeLimit() {
    QFETCH(int, size);
    QFETCH(bool, sent);
    ExamServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    Station s(server.baseUrl());
    // an archiver that writes an archive of a given size ($4 is the archive's path)
    QVERIFY(QFile::remove(s.c.path("rar.exe")));
    s.c.writeFile("RAR.EXE", QString("#!/bin/sh\nhead -c %1 /dev/zero > \"$4\"\n").arg(size).toUtf8());
    QFile(s.c.path("RAR.EXE")).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    QCOMPARE(ProblemDataUpload(s.c.ws(), "problem"), ProblemDataEnding::FormClosed);
    QCOMPARE(server.requests().size(), sent ? 1 : 0);
    if (sent) {
        // the stand-in server answers "yes" when size and hash match the body
        QCOMPARE(server.requests()[0].param("size"), QString::number(size));
        QCOMPARE(s.messages(), QStringList{QString::fromUtf8("备份文件上传成功")});
    } else {
        QCOMPARE(s.messages().size(), 1);
        QVERIFY2(s.messages()[0].startsWith(kArchiveFailed + "\n压缩程序【"), qPrintable(s.messages()[0]));
    }
}

void TestProblemData::blankDescription_data() {
    QTest::addColumn<QString>("description");
    QTest::addColumn<bool>("refused");
    QTest::newRow("empty") << "" << true;
    QTest::newRow("spaces") << "    " << true;
    QTest::newRow("line break") << "\r\n" << false;
    QTest::newRow("tab") << "\t" << false;
    QTest::newRow("full-width space") << QString::fromUtf8("　") << false;
}

void TestProblemData::blankDescription() {
    QFETCH(QString, description);
    QFETCH(bool, refused);
    ExamServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    Station s(server.baseUrl());

    const ProblemDataEnding ending = ProblemDataUpload(s.c.ws(), description);
    if (refused) {
        QCOMPARE(ending, ProblemDataEnding::FormOpen);
        QCOMPARE(s.messages(), QStringList{QString::fromUtf8("请输入问题描述")});
        QCOMPARE(s.lastMessage()->icon, MsgIcon::Critical);
        QCOMPARE(s.lastMessage()->title, kTitle);
        QCOMPARE(s.c.ui.calls.size(), 1);  // no wait box
        QVERIFY(!QFileInfo::exists(s.problemFolder()));
        QVERIFY(server.requests().isEmpty());
    } else {
        QCOMPARE(ending, ProblemDataEnding::FormClosed);
        QCOMPARE(readFile(s.stamped() + "/" + kDescName), platform::toGbk(description) + "\r\n");
        QCOMPARE(server.requests().size(), 1);
    }
}

void TestProblemData::stopsBeforePacking_data() {
    QTest::addColumn<QString>("obstacle");  // a file where the run needs a folder
    QTest::addColumn<QString>("message");
    QTest::addColumn<MsgButtons>("buttons");
    // the cause and what to check, never a run with administrator rights
    QTest::newRow("problem-data folder") << "BrenmoralT_bak"
        << QString::fromUtf8("路径【%1/BrenmoralT_bak】创建失败：\n文件删除API错，路径中的一项不是文件夹") << MsgButtons::Ok;
    QTest::newRow("answer copy") << "BrenmoralT_bak/" + kStamp + "/CZKT/Q0101"
        << QString::fromUtf8("【%1/answers/CZKT】文件复制失败：\n文件复制API错，路径中的一项不是文件夹") << MsgButtons::YesNo;
    QTest::newRow("program copy") << "BrenmoralT_bak/" + kStamp + "/BrenmoralT/databak"
        << QString::fromUtf8("【%1/program】文件复制失败：\n文件复制API错，路径中的一项不是文件夹") << MsgButtons::Ok;
}

void TestProblemData::stopsBeforePacking() {
    QFETCH(QString, obstacle);
    QFETCH(QString, message);
    QFETCH(MsgButtons, buttons);
    ExamServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    Station s(server.baseUrl());
    writeFile(s.c.root() + "/" + obstacle, "in the way");
    s.c.ui.answer(platform::MsgResult::Yes, QString::fromUtf8("文件复制失败"));

    QCOMPARE(ProblemDataUpload(s.c.ws(), "problem"), ProblemDataEnding::FormOpen);
    QCOMPARE(s.messages().size(), 1);
    QVERIFY2(s.messages()[0].startsWith(message.arg(s.c.root())), qPrintable(s.messages()[0]));
    QVERIFY2(s.messages()[0].endsWith(QString::fromUtf8("请确认当前用户可以读取要备份的文件并写入该文件夹后重试。")),
             qPrintable(s.messages()[0]));
    QCOMPARE(s.lastMessage()->buttons, buttons);
    QCOMPARE(s.lastMessage()->icon, MsgIcon::Critical);
    QCOMPARE(s.lastMessage()->title, kTitle);
    // wait box gone and pointer back before the message
    QCOMPARE(s.c.ui.calls[s.c.ui.calls.size() - 3].kind, QString("hideWait"));
    QCOMPARE(s.c.ui.calls[s.c.ui.calls.size() - 2].kind, QString("busy"));
    QVERIFY(!QFileInfo::exists(s.archive()));
    QVERIFY(server.requests().isEmpty());
}

void TestProblemData::identityUnreadable_data() {
    QTest::addColumn<QString>("sql");  // run on project.mdb; "drop" deletes the file
    QTest::newRow("no computerInfo row") << "DELETE FROM computerInfo";
    QTest::newRow("wsNo null") << "UPDATE computerInfo SET wsNo = NULL";
    QTest::newRow("no computerInfo table") << "DROP TABLE computerInfo";
    QTest::newRow("no project.mdb") << "drop";
    QTest::newRow("workstation number leaves the folder") << "UPDATE computerInfo SET wsNo = '12/../../x'";
}

void TestProblemData::identityUnreadable() {
    QFETCH(QString, sql);
    ExamServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    Station s(server.baseUrl());
    if (sql == "drop") QVERIFY(QFile::remove(s.c.path("project.mdb")));
    else platform::Database(s.c.path("project.mdb")).exec(sql);

    QCOMPARE(ProblemDataUpload(s.c.ws(), "problem"), ProblemDataEnding::FormClosed);
    QCOMPARE(s.messages().size(), 1);
    QVERIFY2(s.messages()[0].startsWith(QString::fromUtf8("读取本机考场号和机号失败：")), qPrintable(s.messages()[0]));
    QCOMPARE(s.lastMessage()->icon, MsgIcon::Critical);
    QCOMPARE(s.lastMessage()->title, kTitle);
    QVERIFY(server.requests().isEmpty());
    QCOMPARE(QDir(s.problemFolder()).entryList(QDir::Files), QStringList{});  // nothing packed
    QVERIFY(QFileInfo(s.stamped() + "/BrenmoralT/Telquist.dll").isFile());  // the copies stay
}

void TestProblemData::twoRunsInOneSecond() {
    ExamServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    Station s(server.baseUrl());
    QCOMPARE(ProblemDataUpload(s.c.ws(), "first"), ProblemDataEnding::FormClosed);
    s.c.writeFile("Telquist.dll", "changed");
    QCOMPARE(ProblemDataUpload(s.c.ws(), "second"), ProblemDataEnding::FormClosed);

    QCOMPARE(readFile(s.stamped() + "/" + kDescName), QByteArray("first\r\nsecond\r\n"));
    QCOMPARE(server.requests().size(), 2);
    QTemporaryDir out;
    const auto got = unpack(s.archive(), out);
    QCOMPARE(got.value("BrenmoralT/Telquist.dll"), QByteArray("changed"));
    QCOMPARE(got.value(kDescName), QByteArray("first\r\nsecond\r\n"));
}

// A server that takes its time: once the body is out and no answer has come for a while,
// the wait box says that the server's answer is awaited. The server holds its answer until
// the box says so; the run counts as an operation throughout.
void TestProblemData::slowServerIsAwaited() {
    HeldServer server;
    Station s(server.baseUrl());
    bool operationWhileHeld = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!server.holding() || !s.c.ui.waitTexts().contains(kServerWait)) return;
        operationWhileHeld = s.c.ws().ui->operationRunning();
        server.release("yes");
    });
    poll.start(20);

    QCOMPARE(ProblemDataUpload(s.c.ws(), "problem"), ProblemDataEnding::FormClosed);
    QCOMPARE(s.messages(), QStringList{QString::fromUtf8("备份文件上传成功")});
    QCOMPARE(s.c.ui.waitTexts().mid(3), QStringList({"正在计算校验值…", kUploading, kServerWait}));
    QVERIFY(server.requestLine().startsWith("POST /recfile2.ashx?size="));
    QVERIFY(operationWhileHeld);
    QVERIFY(!s.c.ws().ui->operationRunning());
}

void TestProblemData::descriptionWindow() {
    ExamServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    Station s(server.baseUrl());

    {
        frmBakDes form(s.c.ws());
        QCOMPARE(form.objectName(), QString("frmBakDes"));
        QCOMPARE(form.windowTitle(), QString::fromUtf8("备份说明"));
        QVERIFY(form.findChild<QLabel*>("labDes")->text().startsWith("        " + QString::fromUtf8("本功能用于备份上传")));
        QVERIFY(form.findChild<QFrame*>("Line1"));
        auto* txtDes = form.findChild<QPlainTextEdit*>("txtDes");
        auto* ok = form.findChild<QPushButton*>("btnOK");
        auto* cancel = form.findChild<QPushButton*>("btnCancel");
        QVERIFY(txtDes && ok && cancel);
        QCOMPARE(ok->text(), QString::fromUtf8("确 定"));
        QCOMPARE(cancel->text(), QString::fromUtf8("关 闭"));
        form.show();

        // blank: refused, the window stays open and usable, while the box shows too
        WatchingUi watching;
        watching.onMessage = [&] { return form.isVisible() && form.isEnabled(); };
        s.c.ws().ui = &watching;
        txtDes->setPlainText("   ");
        ok->click();
        s.c.ws().ui = &s.c.ui;
        QVERIFY(form.isVisible() && form.isEnabled());
        QCOMPARE(watching.messages(), QStringList{QString::fromUtf8("请输入问题描述")});
        QCOMPARE(watching.usableAtMessage, QList<bool>{true});

        // a run: the typed lines reach the description file, the window closes
        s.c.ui.reset();
        txtDes->setPlainText(QString::fromUtf8("20260001\n无法交卷"));
        ok->click();
        QVERIFY(!form.isVisible());
        QCOMPARE(form.result(), int(QDialog::Accepted));
        QCOMPARE(s.messages(), QStringList{QString::fromUtf8("备份文件上传成功")});
        QCOMPARE(readFile(s.stamped() + "/" + kDescName), platform::toGbk(QString::fromUtf8("20260001\r\n无法交卷\r\n")));
        QCOMPARE(server.requests().size(), 1);
    }

    // the entry opens a fresh window without blocking; cancel closes it without touching a file
    QVERIFY(QDir(s.problemFolder()).removeRecursively());
    s.c.ui.reset();
    openProblemDataForm(s.c.ws());
    QCOMPARE(openProblemForms().size(), 1);
    frmBakDes* form = openProblemForms().first();
    QVERIFY(!form->isModal());
    QVERIFY(!QApplication::activeModalWidget());
    QVERIFY(form->findChild<QPlainTextEdit*>("txtDes")->toPlainText().isEmpty());
    form->findChild<QPlainTextEdit*>("txtDes")->setPlainText("typed, then closed");
    const QPointer<frmBakDes> closed(form);
    form->findChild<QPushButton*>("btnCancel")->click();
    QVERIFY(openProblemForms().isEmpty());
    QTRY_VERIFY(!closed);  // gone: the next opening starts empty
    QVERIFY(s.c.ui.calls.isEmpty());
    QVERIFY(!QFileInfo::exists(s.problemFolder()));
    QCOMPARE(server.requests().size(), 1);
}

// The main window with the description window open beside it: usable while the window is
// idle; while its upload waits for the server (held until the test has looked), the main
// window drops the operator's clicks and refuses to close, and so does the window.
void TestProblemData::formBesideMainWindow() {
    HeldServer server;
    Station s(server.baseUrl());
    QStringList calls;
    Operations& ops = s.c.ws().ops;
    ops.refreshTab = [&](Workstation&, int tab) { calls << QString("refreshTab(%1)").arg(tab); };
    ops.cloudChangeWs = [&](Workstation&) { calls << "cloudChangeWs()"; };
    ops.uploadProblemData = openProblemDataForm;
    Frmbfhf main(s.c.ws());
    main.load();
    main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&main));
    QTabBar* tabs = main.SSTab1->tabBar();
    const auto clickTab = [tabs](int i) { QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(i).center()); };

    QTest::mouseClick(main.btnRestoreClient, Qt::LeftButton);
    QCOMPARE(openProblemForms().size(), 1);
    const QPointer<frmBakDes> form(openProblemForms().first());
    QVERIFY(!form->isModal());
    QVERIFY(!QApplication::activeModalWidget());
    QVERIFY(QTest::qWaitForWindowExposed(form));
    auto* txtDes = form->findChild<QPlainTextEdit*>("txtDes");
    txtDes->setPlainText(QString::fromUtf8("20260001 死机"));
    shoot("problem-form-idle.png");

    // the form idle: the operator works in the main window
    clickTab(4);
    clickTab(0);
    QTest::mouseClick(main.Command3, Qt::LeftButton);
    QCOMPARE(calls, QStringList({"refreshTab(4)", "refreshTab(0)", "cloudChangeWs()"}));
    QVERIFY(!main.operationRunning());

    // opening it again shows the one window, with what was typed
    QTest::mouseClick(main.btnRestoreClient, Qt::LeftButton);
    QCOMPARE(openProblemForms(), QList<frmBakDes*>{form.data()});
    QCOMPARE(txtDes->toPlainText(), QString::fromUtf8("20260001 死机"));

    // the upload waits for the server
    calls.clear();
    bool looked = false, mainClosed = true, formClosed = true, formEnabled = true, running = false;
    int tabDuring = -1;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (looked || !server.holding()) return;
        looked = true;
        shoot("problem-form-uploading.png");
        QTest::mouseClick(main.Command3, Qt::LeftButton);
        QTest::mouseClick(main.btnRestoreClient, Qt::LeftButton);
        clickTab(2);
        tabDuring = main.SSTab1->currentIndex();
        running = main.operationRunning();
        mainClosed = main.close();
        formClosed = form->close();
        formEnabled = form->isEnabled();
        server.release("yes");
    });
    poll.start(20);
    QTest::mouseClick(form->findChild<QPushButton*>("btnOK"), Qt::LeftButton);
    poll.stop();

    QVERIFY(looked);
    QVERIFY(calls.isEmpty());
    QCOMPARE(tabDuring, 0);
    QVERIFY(running);
    QVERIFY(!mainClosed);
    QVERIFY(!formClosed);
    QVERIFY(!formEnabled);
    QCOMPARE(s.messages(), QStringList{QString::fromUtf8("备份文件上传成功")});
    QVERIFY(s.c.ui.unexpected.isEmpty());
    QVERIFY(server.requestLine().startsWith("POST /recfile2.ashx?size="));
    // the run over: the window has closed, the main window works and closes again
    QVERIFY(openProblemForms().isEmpty());
    QTRY_VERIFY(!form);
    QVERIFY(main.isVisible());
    QVERIFY(!main.operationRunning());
    QTest::mouseClick(main.btnRestoreClient, Qt::LeftButton);
    QCOMPARE(openProblemForms().size(), 1);
    QVERIFY(openProblemForms().first()->findChild<QPlainTextEdit*>("txtDes")->toPlainText().isEmpty());
    QVERIFY(main.close());  // idle window open: nothing holds the main window
}

QTEST_MAIN(TestProblemData)
#include "tst_problemdata.moc"
