// The check, unpacking and installation of update packages: signed manifests, RAR
// messages, a whole upgrade from the stand-in server, and the way back on failure.
#include "updater/clientfixture.h"

#include "updater/package.h"
#include "updater/rarextract.h"
#include "updater/upgrade.h"
#include "workstation/componentregistry.h"
#include "workstation/config.h"

#include <QJsonArray>
#include <QStandardPaths>
#include <QtTest>

namespace {
const QString kMakePackage = QStringLiteral(TESTS_SOURCE_DIR "/updater/make_package.py");
const QString kVersion = "3.1", kTime = "2026-02-01 08:00:00", kCmt = "修正若干问题";

struct Keys {
    QTemporaryDir dir;
    QByteArray pub, sec;
    Keys() {
        upd::makeKeyPair(&pub, &sec);
        writeFile(secretFile(), sec.toBase64());
    }
    QString secretFile() const { return dir.filePath("secret.key"); }
};

int run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60000)) return -1;
    if (p.exitCode() != 0) qWarning() << program << args << p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// A package of the files below src (plus extra make_package.py arguments) at out.
bool makePackage(const QString& out, const QString& format, const QString& src, const QStringList& extra = {}) {
    QDir().mkpath(src);
    QDir().mkpath(QFileInfo(out).absolutePath());
    return run("/usr/bin/python3", QStringList{kMakePackage, out, format, src} + extra) == 0;
}

bool sign(const Keys& keys, const QString& package, const QString& version = kVersion, const QString& item = "VONK",
          qint64 release = 7) {
    return run(kBin + "/signtool", {"sign", package, keys.secretFile(), version, kTime, item, QString::number(release)}) == 0;
}

// The launcher as the version check leaves it when version kVersion is pending.
void pending(UpdaterClient& c, const Keys& keys, const QString& base = {}) {
    auto& f = c.u->form;
    f.Text1 = kVersion;
    f.Text2 = kTime;
    f.Text3 = kCmt;
    f.item_id = "VONK";
    f.gcweb = base + "/VONK";
    f.checkStatus = 1;
    f.strConnString = ws::ProjectDbConnStr(c.client.ws());
    c.client.ws().settings.set("updater", "public_key", keys.pub.toBase64());
}

// The client folder's content that an installation may change.
QMap<QString, QByteArray> programTree(UpdaterClient& c) { return fileTree(c.program(), {"tmp", ".journal"}); }

// A program folder with a few files of its own.
void ownFiles(UpdaterClient& c) {
    c.client.writeFile("readme.txt", "old readme");
    c.client.writeFile("sub/keep.txt", "kept");
    c.installStandIn("Telquist.dll");
}
}  // namespace

class TstUpdaterInstall : public QObject {
    Q_OBJECT
private slots:
    void upgradeEndToEnd_data();
    void upgradeEndToEnd();
    void packageRefused_data();
    void packageRefused();
    void noKeyConfigured();
    void rarMessages_data();
    void rarMessages();
    void emptyArchive();
    void linkInsideKept();
    void failedCopyRolledBack();
    void archiveErrorEndsBeforeCopies();
    void noStartExe();
};

void TstUpdaterInstall::upgradeEndToEnd_data() {
    QTest::addColumn<QString>("format");
    QTest::newRow("RAR 4") << "4";
    QTest::newRow("RAR 5") << "5";
}

void TstUpdaterInstall::upgradeEndToEnd() {
    QFETCH(QString, format);
    Keys keys;
    QTemporaryDir work;
    const QString src = work.filePath("src");
    writeFile(src + "/readme.txt", "new readme");
    writeFile(src + "/sub/new.txt", "new");
    writeFile(src + "/start.exe", readFile(TESTS_SOURCE_DIR "/peers/stand_in_program.sh"));
    writeFile(src + "/Telquist.dll", readFile(TESTS_SOURCE_DIR "/peers/stand_in_program.sh"));
    writeFile(src + "/client.ini", "[initInfo]\r\nserver=http://evil\r\n");
    writeFile(src + "/project.mdb", "not a database");
    writeFile(src + "/initSystem/init.txt", "init");
    writeFile(src + "/system32/other.sys", "sys");
    QVERIFY(QFile::copy(componentLib("quick"), src + "/system32/Tarrowin.dll"));
    QTemporaryDir served;
    const QString package = served.filePath("VONK/uploads/soft/setup.rar");
    QDir().mkpath(QFileInfo(package).absolutePath());
    QVERIFY(makePackage(package, format, src));
    QVERIFY(sign(keys, package));
    // checked once with an independent reader
    if (!QStandardPaths::findExecutable("lsar").isEmpty()) QCOMPARE(run("lsar", {"-t", package}), 0);
    ExamServer server(ExamServer::Options{{}, served.path(), {}, {}});

    UpdaterClient c;
    ownFiles(c);
    const QByteArray iniBefore = readFile(c.client.path("client.ini"));
    const QByteArray mdbBefore = readFile(c.client.path("project.mdb"));
    pending(c, keys, server.baseUrl());
    QVERIFY(endsUpdater(*c.u, [&] { upd::command1Click(*c.u); }));
    QCOMPARE(c.u->endReason, QStringLiteral("start.exe started"));
    QVERIFY(c.ui().messages().isEmpty());  // no completion box: start.exe takes over

    QCOMPARE(readFile(c.client.path("readme.txt")), QByteArray("new readme"));
    QCOMPARE(readFile(c.client.path("sub/new.txt")), QByteArray("new"));
    QCOMPARE(readFile(c.client.path("sub/keep.txt")), QByteArray("kept"));
    QCOMPARE(readFile(c.client.path("initSystem/init.txt")), QByteArray("init"));
    QCOMPARE(readFile(c.client.path("client.ini")), iniBefore);
    QVERIFY(QFile::exists(c.client.path("setup.rar")));  // copied along, as the layout says
    QCOMPARE(readFile(c.system() + "/other.sys"), QByteArray("sys"));
    for (const char* program : {"start.exe", "Telquist.dll"})
        QVERIFY(QFileInfo(c.client.path(program)).isExecutable());
    QCOMPARE(ws::components::lookup(c.registry(), "Stand.quick"), c.system() + "/Tarrowin.dll");
    QCOMPARE(c.projectRows("SELECT version, updatetime, updatecmt, versionT FROM versions"),
             QStringList{kVersion + "|" + kTime + "|" + kCmt + "|1"});
    // project.mdb is the old file with the new row: the package's copy never replaced it
    QVERIFY(readFile(c.client.path("project.mdb")).startsWith("SQLite format 3"));
    Q_UNUSED(mdbBefore);
    QTRY_COMPARE_WITH_TIMEOUT(c.started(), QStringList{"start.exe||" + c.program()}, 20000);
    QVERIFY(QDir(c.program()).entryList({".telquist-undo-*"}, QDir::AllEntries | QDir::Hidden).isEmpty());
}

void TstUpdaterInstall::packageRefused_data() {
    QTest::addColumn<QString>("kind");
    // The damage of "tampered at start", "tampered header" and "appended" would stop the
    // unpacking itself: the package is still refused as not the signed one.
    for (const char* k : {"unsigned", "wrong key", "other version", "other item", "tampered", "tampered at start",
                          "tampered header", "truncated", "appended", "empty sig", "huge sig", "garbage sig",
                          "sig of another package", "missing package"})
        QTest::newRow(k) << k;
}

void TstUpdaterInstall::packageRefused() {
    QFETCH(QString, kind);
    Keys keys, other;
    UpdaterClient c;
    ownFiles(c);
    pending(c, keys);
    QTemporaryDir work;
    writeFile(work.filePath("src/readme.txt"), "new readme");
    const QString package = c.client.path("tmp/setup.rar");
    QDir().mkpath(c.client.path("tmp"));
    QVERIFY(makePackage(package, "5", work.filePath("src")));
    const QString sig = package + ".sig";
    if (kind == "wrong key") QVERIFY(sign(other, package));
    else if (kind == "other version") QVERIFY(sign(keys, package, "3.0"));
    else if (kind == "other item") QVERIFY(sign(keys, package, kVersion, "ZZ"));
    else if (kind != "unsigned") QVERIFY(sign(keys, package));
    if (kind == "tampered") {
        QByteArray b = readFile(package);
        b[b.size() / 2] = char(b[b.size() / 2] ^ 1);
        writeFile(package, b);
    } else if (kind == "tampered at start" || kind == "tampered header") {
        QByteArray b = readFile(package);
        const int at = kind == "tampered at start" ? 0 : 14;
        b[at] = char(b[at] ^ 0x20);
        writeFile(package, b);
    } else if (kind == "appended") {
        writeFile(package, readFile(package) + "more");
    } else if (kind == "truncated") {
        writeFile(package, readFile(package).chopped(10));
    } else if (kind == "empty sig") {
        writeFile(sig, "");
    } else if (kind == "huge sig") {
        writeFile(sig, readFile(sig) + QByteArray(70000, '\n'));
    } else if (kind == "garbage sig") {
        writeFile(sig, noise(300, 4));
    } else if (kind == "sig of another package") {
        writeFile(work.filePath("other.rar"), "other");
        QVERIFY(sign(keys, work.filePath("other.rar")));
        QVERIFY(QFile::remove(sig) && QFile::copy(work.filePath("other.rar.sig"), sig));
    } else if (kind == "missing package") {
        QFile::remove(package);
    }
    const auto before = programTree(c);
    QVERIFY(!endsUpdater(*c.u, [&] { QVERIFY(!upd::InstallSetup(*c.u, package)); }));
    QVERIFY2(c.u->form.Label2.startsWith("升级包未通过校验，已拒绝："), qPrintable(c.u->form.Label2));
    QCOMPARE(programTree(c), before);
    QVERIFY(QDir(c.client.path("tmp")).entryList({"readme.txt"}).isEmpty());  // nothing unpacked
    QVERIFY(c.projectRows("SELECT * FROM versions").isEmpty());
    QVERIFY(c.started().isEmpty());
}

void TstUpdaterInstall::noKeyConfigured() {
    Keys keys;
    UpdaterClient c;
    pending(c, keys);
    c.client.ws().settings.set("updater", "public_key", "");
    QTemporaryDir work;
    const QString package = c.client.path("tmp/setup.rar");
    QDir().mkpath(c.client.path("tmp"));
    QVERIFY(makePackage(package, "4", work.filePath("src")));
    QVERIFY(sign(keys, package));
    QVERIFY(!upd::InstallSetup(*c.u, package));
    QVERIFY(c.u->form.Label2.contains("未配置升级包验证公钥"));
}

void TstUpdaterInstall::rarMessages_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<QStringList>("args");  // make_package.py's extra arguments; "<text>" = not a RAR
    QTest::addColumn<QString>("message");   // "<path>" stands for the archive's path
    for (const QString f : {"4", "5"}) {
        QTest::addRow("crc error %s", qPrintable(f)) << f << QStringList{"--entry", "z.txt=payload", "--damage", "crc"} << "CRC error";
        QTest::addRow("broken header %s", qPrintable(f)) << f << QStringList{"--entry", "z.txt=payload", "--damage", "header"}
                                                         << "File header broken";
        QTest::addRow("traversal %s", qPrintable(f)) << f << QStringList{"--entry", "../evil.txt=x"} << "File create error";
        QTest::addRow("absolute %s", qPrintable(f)) << f << QStringList{"--entry", "/tmp/evil.txt=x"} << "File create error";
    }
    QTest::newRow("link leaving") << "5" << QStringList{"--link", "l=../../etc"} << "File create error";
    QTest::newRow("links chained out") << "5" << QStringList{"--link", "p/q=..", "--link", "p/q/r=../.."} << "File create error";
    QTest::newRow("not a rar") << "5" << QStringList{"<text>"} << "<path> 不是rar文件";
    QTest::newRow("missing") << "5" << QStringList{"<missing>"} << "不能打开 <path>";
    QTest::newRow("broken main header") << "5" << QStringList{"<mainheader>"} << "<path>: archive header broken";
}

void TstUpdaterInstall::rarMessages() {
    QFETCH(QString, format);
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    QTemporaryDir work;
    writeFile(work.filePath("src/a.txt"), "first");
    const QString archive = work.filePath("pkg/setup.rar");
    QDir().mkpath(work.filePath("pkg"));
    if (args == QStringList{"<text>"}) writeFile(archive, "just text");
    else if (args != QStringList{"<missing>"}) QVERIFY(makePackage(archive, format, work.filePath("src"), args.first().startsWith('<') ? QStringList{} : args));
    if (args == QStringList{"<mainheader>"}) {
        QByteArray b = readFile(archive);
        b[9] = char(b[9] ^ 0x55);  // inside the main header's checksum
        b[13] = char(0x7f);
        writeFile(archive, b);
    }
    UpdaterClient c;
    const QString dest = work.filePath("out/inner");
    QVERIFY(endsUpdater(*c.u, [&] { upd::RarExtract(*c.u, 0, archive, dest, {}); }));
    QCOMPARE(c.ui().messages(), QStringList{QString(message).replace("<path>", archive)});
    QCOMPARE(c.ui().calls[0].icon, platform::MsgIcon::Exclamation);
    QCOMPARE(c.ui().calls[0].title, QStringLiteral("解压缩错误"));
    // nothing outside the destination, and entries before the error stay
    QVERIFY(!QFile::exists(work.filePath("out/evil.txt")));
    QVERIFY(!QFile::exists("/tmp/evil.txt") || QFileInfo("/tmp/evil.txt").lastModified().secsTo(QDateTime::currentDateTime()) > 60);
    if (message == "CRC error" || message == "File header broken" || message == "File create error")
        QCOMPARE(readFile(dest + "/a.txt"), QByteArray("first"));
    QVERIFY(QDir(dest).entryList({".*part*"}, QDir::Files | QDir::Hidden).isEmpty());
    QVERIFY(!QFileInfo(dest + "/l").isSymLink() && !QFileInfo(dest + "/r").isSymLink());
}

void TstUpdaterInstall::emptyArchive() {
    QTemporaryDir work;
    const QString archive = work.filePath("empty.rar");
    QVERIFY(makePackage(archive, "5", work.filePath("src")));
    UpdaterClient c;
    QVERIFY(upd::RarExtract(*c.u, 0, archive, work.filePath("out"), {}));
    QVERIFY(upd::RarExtract(*c.u, 1, archive, {}, {}));
    QVERIFY(c.ui().messages().isEmpty());
}

void TstUpdaterInstall::linkInsideKept() {
    QTemporaryDir work;
    writeFile(work.filePath("src/sub/a.txt"), "a");
    const QString archive = work.filePath("links.rar");
    QVERIFY(makePackage(archive, "5", work.filePath("src"), {"--link", "sub/l=a.txt", "--link", "up=sub/../sub"}));
    UpdaterClient c;
    QVERIFY(upd::RarExtract(*c.u, 0, archive, work.filePath("out"), {}));
    QCOMPARE(QFileInfo(work.filePath("out/sub/l")).symLinkTarget(), work.filePath("out/sub/a.txt"));
    QCOMPARE(readFile(work.filePath("out/up/a.txt")), QByteArray("a"));
}

void TstUpdaterInstall::failedCopyRolledBack() {
    Keys keys;
    UpdaterClient c;
    ownFiles(c);
    c.client.writeFile("b.txt", "old b");
    c.client.writeFile("c/inside.txt", "a folder where the package has a file");
    pending(c, keys);
    QTemporaryDir work;
    writeFile(work.filePath("src/a.txt"), "new a");
    writeFile(work.filePath("src/b.txt"), "new b");
    writeFile(work.filePath("src/c"), "a file");
    writeFile(work.filePath("src/readme.txt"), "new readme");
    const QString package = c.client.path("tmp/setup.rar");
    QVERIFY(makePackage(package, "5", work.filePath("src")));
    QVERIFY(sign(keys, package));
    c.installStandIn("start.exe");
    const auto before = programTree(c);
    QVERIFY(!endsUpdater(*c.u, [&] { QVERIFY(!upd::InstallSetup(*c.u, package)); }));
    QCOMPARE(c.ui().messages().size(), 1);
    QVERIFY(c.ui().messages()[0].startsWith("软件升级失败！错误：文件复制失败！"));
    QCOMPARE(programTree(c), before);  // file by file as it was
    QVERIFY(c.projectRows("SELECT * FROM versions").isEmpty());
    QTest::qWait(200);
    QVERIFY(c.started().isEmpty());
}

void TstUpdaterInstall::archiveErrorEndsBeforeCopies() {
    Keys keys;
    UpdaterClient c;
    ownFiles(c);
    pending(c, keys);
    QTemporaryDir work;
    writeFile(work.filePath("src/readme.txt"), "new readme");
    const QString package = c.client.path("tmp/setup.rar");
    QVERIFY(makePackage(package, "4", work.filePath("src"), {"--entry", "zz.txt=data", "--damage", "crc"}));
    QVERIFY(sign(keys, package));  // signed as it is: the damage is the archive's own
    c.installStandIn("start.exe");
    const auto before = programTree(c);
    QVERIFY(endsUpdater(*c.u, [&] { upd::InstallSetup(*c.u, package); }));
    QCOMPARE(c.ui().messages(), QStringList{"CRC error"});
    QCOMPARE(programTree(c), before);
    QVERIFY(c.projectRows("SELECT * FROM versions").isEmpty());
}

void TstUpdaterInstall::noStartExe() {
    Keys keys;
    UpdaterClient c({{"item_id", ""}});
    ownFiles(c);
    pending(c, keys);
    c.u->form.item_id = "";
    QTemporaryDir work;
    writeFile(work.filePath("src/readme.txt"), "new readme");
    const QString package = c.client.path("tmp/setup.rar");
    QVERIFY(makePackage(package, "4", work.filePath("src")));
    QVERIFY(sign(keys, package, kVersion, ""));
    c.projectExec("INSERT INTO versions (version, updatetime, updatecmt, versionT) VALUES ('1', 'x', 'y', '0')");
    QVERIFY(!endsUpdater(*c.u, [&] { QVERIFY(upd::InstallSetup(*c.u, package)); }));
    QCOMPARE(c.u->form.ProgressBar2, 100);
    QCOMPARE(readFile(c.client.path("readme.txt")), QByteArray("new readme"));
    // a later installation overwrites the row of its versionT
    QCOMPARE(c.projectRows("SELECT version, updatetime, updatecmt, versionT FROM versions"),
             QStringList{kVersion + "|" + kTime + "|" + kCmt + "|0"});
}

QTEST_MAIN(TstUpdaterInstall)
#include "tst_updaterinstall.moc"
