// The check, unpacking and installation of update packages: signed manifests, release
// numbers, RAR messages, a whole upgrade from the stand-in server, what a package may
// not bring, and the way back on failure.
#include "updater/clientfixture.h"

#include "updater/package.h"
#include "updater/diskspace.h"
#include "updater/install.h"
#include "updater/rarextract.h"
#include "updater/upgrade.h"
#include "workstation/componentregistry.h"
#include "workstation/config.h"

#include <QJsonArray>
#include <QStandardPaths>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace pkgtest;

// Qt Test class: each private slot is a test, and a slot ending in _data fills the table of rows
// that the same-named slot reads with QFETCH, once per row.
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
    void releaseOrder_data();
    void releaseOrder();
    void manifestFormat_data();
    void manifestFormat();
    void upperCaseDigestIsFormatError();
    void signtoolRelease_data();
    void signtoolRelease();
    void signedByAnotherTool();
    void forgedPackageNeverParsed();
    void plantedInTmpNotInstalled();
    void versionRowFailureUndone();
    void untrustedSystemFolderNotUsed();
    void clientDataKept_data();
    void clientDataKept();
    void databaseSideFilesNotInstalled();
    void unusableStoredRelease_data();
    void unusableStoredRelease();
    void registrationFailureGoesOn_data();
    void registrationFailureGoesOn();
    void onlyTheUsersOwnFiles_data();
    void onlyTheUsersOwnFiles();
    void fullDiskDuringReplacement();
    void fullDiskWhileUnpacking();
    void fullDiskNamedWhereItIs_data();
    void fullDiskNamedWhereItIs();
    void failedDownloadSaidAsSuch();
    void registrationOnAFullDisk();
};

namespace {
// QByteArray::toHex gives lower-case hex, so the caller must apply toUpper itself to get the
// upper-case digest that the format check rejects.
QByteArray sha256Hex(const QByteArray& bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex(); }

// A signed package of the files below src in the client's tmp.
QString packageInTmp(UpdaterClient& c, const Keys& keys, const QString& src, qint64 release = 7) {
    // The package always goes to tmp/setup.rar in the client folder, with its signature beside it
    // as setup.rar.sig.
    const QString package = c.client.path("tmp/setup.rar");
    QDir().mkpath(c.client.path("tmp"));
    // Builds a RAR 5 package and signs it for kVersion, item VONK and the given release, 7 by
    // default. It returns an empty string if either step fails, so callers check isEmpty before
    // use.
    if (!makePackage(package, "5", src) || !sign(keys, package, kVersion, "VONK", release)) return {};
    return package;
}
}  // namespace

// One row per RAR format, plus a row whose system folder is spelled in capitals, to show that the
// folder name is matched without regard to case.
void TstUpdaterInstall::upgradeEndToEnd_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("system32");  // the package's spelling of the system files' folder
    QTest::newRow("RAR 4") << "4" << "system32";
    QTest::newRow("RAR 5") << "5" << "system32";
    QTest::newRow("system folder in capitals") << "5" << "SYSTEM32";
}

// Runs the whole path: download from the served folder, check, unpack, copy into the program and
// system folders, register the component, write the version row, then start start.exe. It also
// checks that client data and the package's copies of it are kept apart.
void TstUpdaterInstall::upgradeEndToEnd() {
    QFETCH(QString, format);
    QFETCH(QString, system32);
    Keys keys;
    QTemporaryDir work;
    const QString src = work.filePath("src");
    writeFile(src + "/readme.txt", "new readme");
    writeFile(src + "/sub/new.txt", "new");
    // Both programs get the contents of a runnable script, so start.exe can really be started and
    // both files can be checked for the executable bit after install.
    writeFile(src + "/start.exe", readFile(TESTS_SOURCE_DIR "/peers/stand_in_program.sh"));
    writeFile(src + "/Telquist.dll", readFile(TESTS_SOURCE_DIR "/peers/stand_in_program.sh"));
    // The package carries its own client.ini pointing to another server; the check below requires
    // the client's own file to survive byte for byte.
    writeFile(src + "/client.ini", "[initInfo]\r\nserver=http://evil\r\n");
    writeFile(src + "/project.mdb", "not a database");
    writeFile(src + "/initSystem/init.txt", "init");
    // Goes into the package's system folder under this row's spelling; it must end up in the
    // system folder whatever the case.
    writeFile(src + "/" + system32 + "/other.sys", "sys");
    QVERIFY(QFile::copy(componentLib("quick"), src + "/" + system32 + "/Tarrowin.dll"));
    QTemporaryDir served;
    // The served path puts the item id VONK and uploads/soft before the package name; the download
    // in pending is expected to fetch it from there.
    const QString package = served.filePath("VONK/uploads/soft/setup.rar");
    QDir().mkpath(QFileInfo(package).absolutePath());
    QVERIFY(makePackage(package, format, src));
    QVERIFY(sign(keys, package));
    // checked once with an independent reader
    if (!QStandardPaths::findExecutable("lsar").isEmpty()) QCOMPARE(run("lsar", {"-t", package}), 0);
    // Serves the served folder over HTTP; its base URL is what pending points the client at.
    ExamServer server(ExamServer::Options{{}, served.path(), {}, {}});

    UpdaterClient c;
    // Lays down the client's existing files, such as sub/keep.txt, which the package does not
    // carry and which must stay.
    ownFiles(c);
    const QByteArray iniBefore = readFile(c.client.path("client.ini"));
    const QByteArray mdbBefore = readFile(c.client.path("project.mdb"));
    // Points the pending update at this server's URL and at the keys' public half, so the
    // signature made above is accepted.
    pending(c, keys, server.baseUrl());
    // The button click runs the whole upgrade. It must end the run, because a start.exe follows
    // the install.
    QVERIFY(endsUpdater(*c.u, [&] { upd::command1Click(*c.u); }));
    QCOMPARE(c.u->endReason, QStringLiteral("start.exe started"));
    // With start.exe taking over, no completion message is shown.
    QVERIFY(c.ui().messages().isEmpty());  // no completion box: start.exe takes over

    QCOMPARE(readFile(c.client.path("readme.txt")), QByteArray("new readme"));
    QCOMPARE(readFile(c.client.path("sub/new.txt")), QByteArray("new"));
    // A file absent from the package stays, so the install only adds and replaces files and does
    // not mirror the package.
    QCOMPARE(readFile(c.client.path("sub/keep.txt")), QByteArray("kept"));
    QCOMPARE(readFile(c.client.path("initSystem/init.txt")), QByteArray("init"));
    // client.ini matches its state before the run, not the package's copy that points elsewhere.
    QCOMPARE(readFile(c.client.path("client.ini")), iniBefore);
    QVERIFY(QFile::exists(c.client.path("setup.rar")));  // copied along, as the layout says
    // The download in tmp is gone after the install, so only the copy in the program folder
    // remains.
    QVERIFY(!QFile::exists(c.client.path("tmp/setup.rar")));  // and no second copy at rest
    // other.sys came from the package's system32 (in either spelling) and lands in the system
    // folder.
    QCOMPARE(readFile(c.system() + "/other.sys"), QByteArray("sys"));
    // Files are unpacked from RAR without POSIX modes, so the install itself must mark the
    // programs executable.
    for (const char* program : {"start.exe", "Telquist.dll"})
        QVERIFY(QFileInfo(c.client.path(program)).isExecutable());
    // The component key Stand.quick maps to the installed library's path in the system folder.
    QCOMPARE(ws::components::lookup(c.registry(), "Stand.quick"), c.system() + "/Tarrowin.dll");
    // One versions row holds the announced version, time and comment, with versionT 1.
    QCOMPARE(c.projectRows("SELECT version, updatetime, updatecmt, versionT FROM versions"),
             QStringList{kVersion + "|" + kTime + "|" + kCmt + "|1"});
    // project.mdb is the old file with the new row: the package's copy never replaced it
    QVERIFY(readFile(c.client.path("project.mdb")).startsWith("SQLite format 3"));
    Q_UNUSED(mdbBefore);
    // start.exe is started in the background; polls up to 20 seconds until it appears as started,
    // with the program folder as its working folder.
    QTRY_COMPARE_WITH_TIMEOUT(c.started(), QStringList{"start.exe||" + c.program()}, 20000);
    // The undo data kept during the replacement is removed once the install succeeds.
    QVERIFY(QDir(c.program()).entryList({".telquist-undo-*"}, QDir::AllEntries | QDir::Hidden).isEmpty());
}

// Every way a package or its signature can fail to match, plus a missing package, and each one is
// refused the same way.
void TstUpdaterInstall::packageRefused_data() {
    QTest::addColumn<QString>("kind");
    // The damage of "tampered at start", "tampered header" and "appended" would stop the
    // unpacking itself: the package is still refused as not the signed one.
    for (const char* k : {"unsigned", "wrong key", "other version", "other item", "tampered", "tampered at start",
                          "tampered header", "truncated", "appended", "empty sig", "huge sig", "garbage sig",
                          "sig of another package", "missing package"})
        QTest::newRow(k) << k;
}

// For each row, InstallSetup must return false without ending the run, change nothing in the
// program folder, unpack nothing, write no version row and start nothing.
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
    // Only one of these four branches signs, each with a different mismatch: another key, another
    // version, another item id, or the right values. Unsigned skips all of them.
    if (kind == "wrong key") QVERIFY(sign(other, package));
    else if (kind == "other version") QVERIFY(sign(keys, package, "3.0"));
    else if (kind == "other item") QVERIFY(sign(keys, package, kVersion, "ZZ"));
    else if (kind != "unsigned") QVERIFY(sign(keys, package));
    // The damage is done after signing, so the signature still describes the original bytes.
    if (kind == "tampered") {
        QByteArray b = readFile(package);
        // Flips the lowest bit of the middle byte. For a 1000-byte package that is byte 500, so
        // the size matches but the digest does not.
        b[b.size() / 2] = char(b[b.size() / 2] ^ 1);
        writeFile(package, b);
    } else if (kind == "tampered at start" || kind == "tampered header") {
        QByteArray b = readFile(package);
        // Offset 0 lies in the RAR signature and offset 14 in a header. XOR 0x20 flips one bit
        // there, enough to stop an unpacker if it ever ran.
        const int at = kind == "tampered at start" ? 0 : 14;
        b[at] = char(b[at] ^ 0x20);
        writeFile(package, b);
    } else if (kind == "appended") {
        // Four more bytes: the size in the signed manifest no longer matches.
        writeFile(package, readFile(package) + "more");
    } else if (kind == "truncated") {
        // Ten bytes fewer: the size check fails, as in the appended case from the other side.
        writeFile(package, readFile(package).chopped(10));
    } else if (kind == "empty sig") {
        writeFile(sig, "");
    } else if (kind == "huge sig") {
        // A valid signature followed by 70000 newlines, which the reader must refuse.
        writeFile(sig, readFile(sig) + QByteArray(70000, '\n'));
    } else if (kind == "garbage sig") {
        writeFile(sig, noise(300, 4));
    } else if (kind == "sig of another package") {
        writeFile(work.filePath("other.rar"), "other");
        QVERIFY(sign(keys, work.filePath("other.rar")));
        // A genuine signature by the right key, but over another file's size and digest, so it
        // cannot match this package.
        QVERIFY(QFile::remove(sig) && QFile::copy(work.filePath("other.rar.sig"), sig));
    } else if (kind == "missing package") {
        QFile::remove(package);
    }
    // Snapshot of the program folder before the run; it must compare equal afterwards.
    const auto before = programTree(c);
    QVERIFY(!endsUpdater(*c.u, [&] { QVERIFY(!upd::InstallSetup(*c.u, package)); }));
    // The status line starts with the refusal prefix, and the reason follows it. QVERIFY2 prints
    // the actual line on failure.
    QVERIFY2(c.u->form.Label2.startsWith("升级包未通过校验，已拒绝："), qPrintable(c.u->form.Label2));
    QCOMPARE(programTree(c), before);
    // Unpacking never began, so no readme.txt from the package shows up in tmp.
    QVERIFY(QDir(c.client.path("tmp")).entryList({"readme.txt"}).isEmpty());  // nothing unpacked
    QVERIFY(c.projectRows("SELECT * FROM versions").isEmpty());
    QVERIFY(c.started().isEmpty());
}

// With the public_key setting emptied after pending, even a correctly signed package is refused,
// and the status line says no key is configured.
void TstUpdaterInstall::noKeyConfigured() {
    Keys keys;
    UpdaterClient c;
    pending(c, keys);
    c.client.ws().settings.set("updater", "public_key", "");
    QTemporaryDir work;
    const QString package = c.client.path("tmp/setup.rar");
    QDir().mkpath(c.client.path("tmp"));
    // The source folder is never created, so the package is empty; the refusal comes before its
    // contents would matter.
    QVERIFY(makePackage(package, "4", work.filePath("src")));
    QVERIFY(sign(keys, package));
    QVERIFY(!upd::InstallSetup(*c.u, package));
    QVERIFY(c.u->form.Label2.contains("未配置升级包验证公钥"));
}

// Each row names the exact RarExtract error message, shown in its own message box, for a damaged
// or escaping archive.
void TstUpdaterInstall::rarMessages_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<QStringList>("args");  // make_package.py's extra arguments; "<text>" = not a RAR
    QTest::addColumn<QString>("message");   // "<path>" stands for the archive's path
    // Entry-level damage and escapes are tried in both RAR 4 and RAR 5.
    for (const QString f : {"4", "5"}) {
        // z.txt is added after src's a.txt and then damaged, so a.txt is unpacked before the
        // error.
        QTest::addRow("crc error %s", qPrintable(f)) << f << QStringList{"--entry", "z.txt=payload", "--damage", "crc"} << "CRC error";
        QTest::addRow("broken header %s", qPrintable(f)) << f << QStringList{"--entry", "z.txt=payload", "--damage", "header"}
                                                         << "File header broken";
        // A ../ entry and an absolute entry must both fail as a create error and not be written
        // outside the destination.
        QTest::addRow("traversal %s", qPrintable(f)) << f << QStringList{"--entry", "../evil.txt=x"} << "File create error";
        QTest::addRow("absolute %s", qPrintable(f)) << f << QStringList{"--entry", "/tmp/evil.txt=x"} << "File create error";
    }
    QTest::newRow("link leaving") << "5" << QStringList{"--link", "l=../../etc"} << "File create error";
    // Each link alone stays inside, but r resolves through q to two levels above p, so the chain
    // must be followed as a whole.
    QTest::newRow("links chained out") << "5" << QStringList{"--link", "p/q=..", "--link", "p/q/r=../.."} << "File create error";
    // Sentinels in angle brackets are handled by hand in rarMessages rather than passed to
    // make_package.py.
    QTest::newRow("not a rar") << "5" << QStringList{"<text>"} << "<path> 不是rar文件";
    QTest::newRow("missing") << "5" << QStringList{"<missing>"} << "不能打开 <path>";
    QTest::newRow("broken main header") << "5" << QStringList{"<mainheader>"} << "<path>: archive header broken";
}

// Builds one archive per row, extracts it to out/inner and expects one exclamation box titled with
// the decompression error.
void TstUpdaterInstall::rarMessages() {
    QFETCH(QString, format);
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    QTemporaryDir work;
    writeFile(work.filePath("src/a.txt"), "first");
    const QString archive = work.filePath("pkg/setup.rar");
    QDir().mkpath(work.filePath("pkg"));
    // "<text>" writes plain text and "<missing>" writes nothing. Other sentinels build a clean
    // package with no extra arguments, and args otherwise go to the package builder as they are.
    if (args == QStringList{"<text>"}) writeFile(archive, "just text");
    else if (args != QStringList{"<missing>"}) QVERIFY(makePackage(archive, format, work.filePath("src"), args.first().startsWith('<') ? QStringList{} : args));
    // Damage to the main header happens after building, so this row's archive starts as a valid
    // RAR 5 file.
    if (args == QStringList{"<mainheader>"}) {
        QByteArray b = readFile(archive);
        // Changing byte 9 breaks the main header's checksum. Byte 13 is then set to a fixed value
        // as well.
        b[9] = char(b[9] ^ 0x55);  // inside the main header's checksum
        b[13] = char(0x7f);
        writeFile(archive, b);
    }
    UpdaterClient c;
    const QString dest = work.filePath("out/inner");
    // Extraction must fail and end the run; the lambda's inner QVERIFY checks the return value.
    QVERIFY(endsUpdater(*c.u, [&] { QVERIFY(!upd::RarExtract(*c.u, 0, archive, dest, {})); }));
    // The message is compared in full, with the archive's real path put in for the placeholder.
    QCOMPARE(c.ui().messages(), QStringList{QString(message).replace("<path>", archive)});
    QCOMPARE(c.ui().calls[0].icon, platform::MsgIcon::Exclamation);
    QCOMPARE(c.ui().calls[0].title, QStringLiteral("解压缩错误"));
    // nothing outside the destination, and entries before the error stay
    QVERIFY(!QFile::exists(work.filePath("out/evil.txt")));
    // /tmp/evil.txt may exist from elsewhere. Only a file older than a minute is allowed, so this
    // run cannot have written it.
    QVERIFY(!QFile::exists("/tmp/evil.txt") || QFileInfo("/tmp/evil.txt").lastModified().secsTo(QDateTime::currentDateTime()) > 60);
    // For entry-level errors, a.txt, which lies before the bad entry, stays extracted.
    if (message == "CRC error" || message == "File header broken" || message == "File create error")
        QCOMPARE(readFile(dest + "/a.txt"), QByteArray("first"));
    // No hidden partial files are left behind in the destination.
    QVERIFY(QDir(dest).entryList({".*part*"}, QDir::Files | QDir::Hidden).isEmpty());
    // Neither escaping link is created in the destination.
    QVERIFY(!QFileInfo(dest + "/l").isSymLink() && !QFileInfo(dest + "/r").isSymLink());
}

// The source folder is never made, so the archive holds no entries. Extracting it in mode 0 to a
// folder, and in mode 1 with no destination, both succeed without a message.
void TstUpdaterInstall::emptyArchive() {
    QTemporaryDir work;
    const QString archive = work.filePath("empty.rar");
    QVERIFY(makePackage(archive, "5", work.filePath("src")));
    UpdaterClient c;
    QVERIFY(upd::RarExtract(*c.u, 0, archive, work.filePath("out"), {}));
    QVERIFY(upd::RarExtract(*c.u, 1, archive, {}, {}));
    QVERIFY(c.ui().messages().isEmpty());
}

// Links that resolve inside the destination are kept. This includes one whose target climbs out
// and back in by sub/../sub.
void TstUpdaterInstall::linkInsideKept() {
    QTemporaryDir work;
    writeFile(work.filePath("src/sub/a.txt"), "a");
    const QString archive = work.filePath("links.rar");
    QVERIFY(makePackage(archive, "5", work.filePath("src"), {"--link", "sub/l=a.txt", "--link", "up=sub/../sub"}));
    UpdaterClient c;
    QVERIFY(upd::RarExtract(*c.u, 0, archive, work.filePath("out"), {}));
    // The link target is read back as an absolute path in the destination, beside the link.
    QCOMPARE(QFileInfo(work.filePath("out/sub/l")).symLinkTarget(), work.filePath("out/sub/a.txt"));
    // up resolves to the sub folder, so a.txt can be read through it.
    QCOMPARE(readFile(work.filePath("out/up/a.txt")), QByteArray("a"));
}

// The copy of c fails because the client has a folder c where the package has a file. Every file
// copied before it must go back, and no version row or start may follow.
void TstUpdaterInstall::failedCopyRolledBack() {
    Keys keys;
    UpdaterClient c;
    ownFiles(c);
    c.client.writeFile("b.txt", "old b");
    // Turning c into a folder is what makes the package's file c impossible to copy.
    c.client.writeFile("c/inside.txt", "a folder where the package has a file");
    pending(c, keys);
    QTemporaryDir work;
    writeFile(work.filePath("src/a.txt"), "new a");
    writeFile(work.filePath("src/b.txt"), "new b");
    writeFile(work.filePath("src/c"), "a file");
    writeFile(work.filePath("src/readme.txt"), "new readme");
    const QString package = packageInTmp(c, keys, work.filePath("src"));
    QVERIFY(!package.isEmpty());
    // start.exe is present, so a successful run would start it; its absence from started() proves
    // the failure path was taken.
    c.installStandIn("start.exe");
    const auto before = programTree(c);
    QVERIFY(!endsUpdater(*c.u, [&] { QVERIFY(!upd::InstallSetup(*c.u, package)); }));
    QCOMPARE(c.ui().messages().size(), 1);
    // One message box, starting with the copy failure prefix; the reason may follow it.
    QVERIFY(c.ui().messages()[0].startsWith("软件升级失败！错误：文件复制失败！"));
    // programTree compares contents file by file, so a.txt and b.txt are back to their old bytes.
    QCOMPARE(programTree(c), before);  // file by file as it was
    QVERIFY(c.projectRows("SELECT * FROM versions").isEmpty());
    // Waits 200 ms so that a wrongly launched start.exe would have had time to show up.
    QTest::qWait(200);
    QVERIFY(c.started().isEmpty());
}

// The signature covers the damaged bytes, so the check passes and the CRC error comes from
// unpacking. Unpacking ends the run before any file is copied.
void TstUpdaterInstall::archiveErrorEndsBeforeCopies() {
    Keys keys;
    UpdaterClient c;
    ownFiles(c);
    pending(c, keys);
    QTemporaryDir work;
    writeFile(work.filePath("src/readme.txt"), "new readme");
    const QString package = c.client.path("tmp/setup.rar");
    // RAR 4 package with a damaged z.txt.
    QVERIFY(makePackage(package, "4", work.filePath("src"), {"--entry", "zz.txt=data", "--damage", "crc"}));
    QVERIFY(sign(keys, package));  // signed as it is: the damage is the archive's own
    c.installStandIn("start.exe");
    const auto before = programTree(c);
    // the real end leaves no stack to unwind: what was unpacked is gone by then
    bool unpackLeftAtEnd = true;
    // The exit hook runs where the run would end, and records whether the run folder still exists
    // at that moment.
    c.u->exit = [&](const QString&) { unpackLeftAtEnd = QFileInfo::exists(c.program() + "/" + upd::kRunFolder); };
    // The result is ignored: the run ends, so the return value is never reached in normal use.
    QVERIFY(endsUpdater(*c.u, [&] { (void)upd::InstallSetup(*c.u, package); }));
    QCOMPARE(c.ui().messages(), QStringList{"CRC error"});
    // The partial unpack was removed before exit was called, not left for later cleanup.
    QVERIFY(!unpackLeftAtEnd);
    QCOMPARE(programTree(c), before);
    QVERIFY(c.projectRows("SELECT * FROM versions").isEmpty());
}

// With an empty item id and no start.exe, InstallSetup returns true without ending the run. The
// version row for the same versionT is replaced.
void TstUpdaterInstall::noStartExe() {
    Keys keys;
    UpdaterClient c({{"item_id", ""}});
    ownFiles(c);
    pending(c, keys);
    // The form's item_id is cleared too, so the signed item id "" matches it.
    c.u->form.item_id = "";
    QTemporaryDir work;
    writeFile(work.filePath("src/readme.txt"), "new readme");
    const QString package = c.client.path("tmp/setup.rar");
    QVERIFY(makePackage(package, "4", work.filePath("src")));
    QVERIFY(sign(keys, package, kVersion, ""));
    // An existing row with versionT 0 that the install must overwrite.
    c.projectExec("INSERT INTO versions (version, updatetime, updatecmt, versionT) VALUES ('1', 'x', 'y', '0')");
    QVERIFY(!endsUpdater(*c.u, [&] { QVERIFY(upd::InstallSetup(*c.u, package)); }));
    // The progress bar reaches 100 on a finished install.
    QCOMPARE(c.u->form.ProgressBar2, 100);
    QCOMPARE(readFile(c.client.path("readme.txt")), QByteArray("new readme"));
    // a later installation overwrites the row of its versionT
    QCOMPARE(c.projectRows("SELECT version, updatetime, updatecmt, versionT FROM versions"),
             QStringList{kVersion + "|" + kTime + "|" + kCmt + "|0"});
}

// A release is taken only when it is greater than the recorded one, for example 8 over 7. Both 7
// over 7 and 3 over 7 are refused, and no recorded release counts as 0.
void TstUpdaterInstall::releaseOrder_data() {
    QTest::addColumn<qint64>("installed");  // 0: none recorded
    QTest::addColumn<qint64>("offered");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("first signed package") << qint64(0) << qint64(1) << true;
    QTest::newRow("newer") << qint64(7) << qint64(8) << true;
    QTest::newRow("same release again") << qint64(7) << qint64(7) << false;
    QTest::newRow("older") << qint64(7) << qint64(3) << false;
}

// When a release is recorded, the row first installs a real earlier package. It then offers a
// second package and checks both the return value and the release recorded afterwards.
void TstUpdaterInstall::releaseOrder() {
    QFETCH(qint64, installed);
    QFETCH(qint64, offered);
    QFETCH(bool, accepted);
    Keys keys;
    UpdaterClient c;
    ownFiles(c);
    pending(c, keys);
    QTemporaryDir work;
    // The earlier install records its release under versionT 1, the key passed to recordedRelease.
    if (installed) {
        // A real earlier installation recorded its number (another version, as a server
        // replaying an old package would announce it).
        writeFile(work.filePath("old/readme.txt"), "installed readme");
        // Text1 is set to 1.0 for the earlier package, so its signed version 1.0 matches; it is
        // restored to kVersion afterwards.
        c.u->form.Text1 = "1.0";
        QVERIFY(makePackage(c.client.path("tmp/setup.rar"), "5", work.filePath("old")));
        QVERIFY(sign(keys, c.client.path("tmp/setup.rar"), "1.0", "VONK", installed));
        QVERIFY(upd::InstallSetup(*c.u, c.client.path("tmp/setup.rar")));
        QCOMPARE(upd::recordedRelease(*c.u, "1"), installed);
        c.u->form.Text1 = kVersion;
    }
    writeFile(work.filePath("src/readme.txt"), "offered readme");
    // Offered package with its own readme text, so a successful install is visible in the file.
    const QString package = packageInTmp(c, keys, work.filePath("src"), offered);
    QVERIFY(!package.isEmpty());
    const auto before = programTree(c);
    QCOMPARE(upd::InstallSetup(*c.u, package), accepted);
    // A refusal leaves the recorded release as it was; acceptance raises it to the offered value.
    QCOMPARE(upd::recordedRelease(*c.u, "1"), accepted ? offered : installed);
    if (accepted) {
        QCOMPARE(readFile(c.client.path("readme.txt")), QByteArray("offered readme"));
        QCOMPARE(c.projectRows("SELECT version FROM versions"), QStringList{kVersion});
    } else {
        // The refusal quotes both numbers. For the row 7 over 3 it names offered 3 and installed
        // 7.
        QCOMPARE(c.u->form.Label2, QStringLiteral("升级包未通过校验，已拒绝：升级包的发布序号 %1 不大于已安装的发布序号 %2，"
                                                  "不能退回旧版本或重装已安装的版本").arg(offered).arg(installed));
        QCOMPARE(programTree(c), before);
        // The versions row from the earlier install stays at 1.0.
        QCOMPARE(c.projectRows("SELECT version FROM versions"), QStringList{"1.0"});
    }
}

// Each row gives a manifest's first line and body. verifySig must accept it, or reject it with a
// format error containing the given text.
void TstUpdaterInstall::manifestFormat_data() {
    QTest::addColumn<QByteArray>("magic");
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<QString>("error");  // "" = accepted; else a part of the reason
    // 64 lower-case hex characters, the only digest form the format accepts.
    const QByteArray hex(64, 'a');
    // Builds the body lines in a fixed order. The release line is left out only when release is a
    // null QByteArray, and size defaults to 10.
    auto lines = [&](const QByteArray& sha, const QByteArray& release, const QByteArray& size = "10") {
        return "size=" + size + "\nsha256=" + sha + "\nversion=3.1\nupdate_time=t\nitem_id=VONK\n" +
               (release.isNull() ? QByteArray() : "release=" + release + "\n");
    };
    const QByteArray v2 = "examws-update-manifest 2";
    QTest::newRow("sound") << v2 << lines(hex, "12") << "";
    // Same length as a valid digest, but with one upper-case letter.
    QTest::newRow("upper-case digest") << v2 << lines(QByteArray(63, 'a') + 'A', "12") << "64 位小写十六进制";
    QTest::newRow("short digest") << v2 << lines(QByteArray(63, 'a'), "12") << "64 位小写十六进制";
    // Without a release line the body is short by one line, and the error names the expected line
    // count.
    QTest::newRow("no release") << v2 << lines(hex, QByteArray()) << "应有 8 行";
    QTest::newRow("release 0") << v2 << lines(hex, "0") << "release";
    // 012 is refused even though its value is 12, so each release has a single spelling.
    QTest::newRow("release with leading zero") << v2 << lines(hex, "012") << "release";
    QTest::newRow("negative release") << v2 << lines(hex, "-3") << "release";
    // +10 is refused as a size, for the same reason as the leading zero.
    QTest::newRow("size with sign") << v2 << lines(hex, "1", "+10") << "size";
    // The first-format magic line is rejected outright, even with an otherwise complete body for
    // that format.
    QTest::newRow("first format") << QByteArray("examws-update-manifest 1")
                                  << "size=10\nsha256=" + hex + "\nversion=3.1\nupdate_time=t\nitem_id=VONK\n" << "第一行";
}

// Signs each row's body with its magic line and feeds the result to verifySig.
void TstUpdaterInstall::manifestFormat() {
    QFETCH(QByteArray, magic);
    QFETCH(QByteArray, lines);
    QFETCH(QString, error);
    Keys keys;
    upd::Manifest m;
    // verifySig returns an empty string when the signature and format are sound, and fills the
    // manifest from the body.
    const QString why = upd::verifySig(signedSig(keys, lines, magic), keys.pub, &m);
    if (error.isEmpty()) {
        QCOMPARE(why, QString());
        // The sound row's release 12 and size 10 come through as numbers.
        QCOMPARE(m.release, qint64(12));
        QCOMPARE(m.size, qint64(10));
        // the signing side writes the same format back
        QCOMPARE(upd::signManifest(m, keys.sec).left(magic.size() + 1 + lines.size()), magic + '\n' + lines);
    } else {
        // Every format error starts with the format-error prefix, and the row's text must appear
        // in the reason.
        QVERIFY2(why.startsWith("签名文件格式不正确：") && why.contains(error), qPrintable(why));
    }
}

// The right key signs the right size and digest; only the digest's case is wrong. The status line
// must name the format rule, not damage.
void TstUpdaterInstall::upperCaseDigestIsFormatError() {
    // Signed with the right key over the right bytes, yet written in upper case: a format
    // error, said as such, not a damaged package.
    Keys keys;
    UpdaterClient c;
    pending(c, keys);
    QTemporaryDir work;
    writeFile(work.filePath("src/readme.txt"), "new");
    const QString package = packageInTmp(c, keys, work.filePath("src"));
    const QByteArray bytes = readFile(package);
    // The body is built by hand with the real size and digest, so the only fault is the upper-case
    // hex.
    writeFile(package + ".sig", signedSig(keys, "size=" + QByteArray::number(bytes.size()) + "\nsha256=" +
                                                    sha256Hex(bytes).toUpper() + "\nversion=" + kVersion.toUtf8() +
                                                    "\nupdate_time=" + kTime.toUtf8() + "\nitem_id=VONK\nrelease=7\n"));
    QVERIFY(!upd::InstallSetup(*c.u, package));
    QVERIFY2(c.u->form.Label2.contains("签名文件格式不正确：sha256 应为 64 位小写十六进制数字"), qPrintable(c.u->form.Label2));
    // The format error stops the run before any file of the package reaches the program folder.
    QVERIFY(!QFile::exists(c.client.path("readme.txt")));
}

// Releases the signing tool accepts: 1 up to an 18-digit number. Zero, a leading zero, a sign, a
// blank, 19 digits or a word are refused.
void TstUpdaterInstall::signtoolRelease_data() {
    QTest::addColumn<QString>("release");
    QTest::addColumn<bool>("signs");
    QTest::newRow("one") << "1" << true;
    QTest::newRow("largest") << "999999999999999999" << true;
    QTest::newRow("zero") << "0" << false;
    QTest::newRow("leading zero") << "012" << false;
    QTest::newRow("sign") << "+12" << false;
    QTest::newRow("negative") << "-12" << false;
    QTest::newRow("blank") << " 12" << false;
    // One more digit than the largest accepted value is refused.
    QTest::newRow("19 digits") << "1000000000000000000" << false;
    QTest::newRow("not a number") << "twelve" << false;
}

void TstUpdaterInstall::signtoolRelease() {
    QFETCH(QString, release);
    QFETCH(bool, signs);
    Keys keys;
    QTemporaryDir work;
    const QString package = work.filePath("setup.rar");
    writeFile(package, "bytes");
    // signtool exits 0 only for accepted releases; the test compares that with the row's
    // expectation.
    QCOMPARE(run(kBin + "/signtool", {"sign", package, keys.secretFile(), kVersion, kTime, "VONK", release}) == 0, signs);
    // A refused release leaves no .sig file at all.
    QCOMPARE(QFile::exists(package + ".sig"), signs);
    if (signs) {
        upd::Manifest m;
        QCOMPARE(upd::verifySig(readFile(package + ".sig"), keys.pub, &m), QString());
        // The number read back prints to the same text that was passed in, so no accepted value is
        // changed by parsing.
        QCOMPARE(QString::number(m.release), release);
    }
}

// Builds a manifest and Ed25519 signature with shell tools and the openssl command, then installs
// with the public key that script made. This shows the format does not depend on signtool.
void TstUpdaterInstall::signedByAnotherTool() {
    // The recipe of docs/update-packages.md, with OpenSSL in place of signtool.
    if (QStandardPaths::findExecutable("openssl").isEmpty()) QSKIP("no openssl here");
    QTemporaryDir work;
    UpdaterClient c;
    // A RAR 5 package whose only content is readme.txt saying "by openssl".
    QVERIFY(makePackage(c.client.path("tmp/setup.rar"), "5", work.filePath("src"), {"--entry", "readme.txt=by openssl"}));
    const QString script = work.filePath("sign.sh");
    // The script writes the magic line, then size, sha256 and the announced fields. It signs those
    // bytes raw with a fresh Ed25519 key and appends the base64 signature line. The public key is
    // the last 32 bytes of the DER form, in base64.
    writeFile(script, R"SH(set -e
cd "$1"
openssl genpkey -algorithm ed25519 -out ed25519.pem
{
  printf 'examws-update-manifest 2\n'
  printf 'size=%s\n' "$(stat -c %s "$2")"
  printf 'sha256=%s\n' "$(sha256sum "$2" | cut -d' ' -f1)"
  printf 'version=%s\nupdate_time=%s\nitem_id=%s\nrelease=%s\n' "$VERSION" "$UPDATE_TIME" "$ITEM_ID" "$RELEASE"
} > body
openssl pkeyutl -sign -inkey ed25519.pem -rawin -in body -out sig.bin
{ cat body; printf 'signature=%s\n' "$(base64 -w0 sig.bin)"; } > "$2.sig"
openssl pkey -in ed25519.pem -pubout -outform DER | tail -c 32 | base64 > public.key
)SH");
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VERSION", kVersion);
    env.insert("UPDATE_TIME", kTime);
    env.insert("ITEM_ID", "VONK");
    // A release with ten digits, well inside the accepted range.
    env.insert("RELEASE", "2026030101");
    p.setProcessEnvironment(env);
    p.start("/bin/bash", {script, work.path(), c.client.path("tmp/setup.rar")});
    QVERIFY(p.waitForFinished(30000) && p.exitCode() == 0);
    Keys unused;
    pending(c, unused);
    // Sets the public_key setting to the script's base64 public key, with its trailing newline
    // trimmed.
    c.client.ws().settings.set("updater", "public_key", QString::fromLatin1(readFile(work.filePath("public.key")).trimmed()));
    // On failure QVERIFY2 prints the status line, which carries the refusal reason.
    QVERIFY2(upd::InstallSetup(*c.u, c.client.path("tmp/setup.rar")), qPrintable(c.u->form.Label2));
    QCOMPARE(readFile(c.client.path("readme.txt")), QByteArray("by openssl"));
    // The release from the script's manifest is recorded under versionT 1.
    QCOMPARE(upd::recordedRelease(*c.u, "1"), qint64(2026030101));
}

void TstUpdaterInstall::forgedPackageNeverParsed() {
    // A forged package of the genuine one's size beside the genuine .sig; its last entry is
    // damaged, so the unpacker, had it seen a byte, would have ended the launcher with
    // "CRC error", and its first entry would have been written.
    Keys keys;
    // The forged package has the same size as the signed one, so only the digest tells them apart.
    // No message box proves that the unpacker never ran.
    UpdaterClient c;
    ownFiles(c);
    pending(c, keys);
    QTemporaryDir work;
    writeFile(work.filePath("src/a.txt"), "genuine");
    const QString package = packageInTmp(c, keys, work.filePath("src"));
    writeFile(work.filePath("forged/a.txt"), "forgedx");
    const QString forged = work.filePath("forged.rar");
    // The forged package's damaged z.txt would raise the CRC error box if its bytes were ever
    // unpacked.
    QVERIFY(makePackage(forged, "5", work.filePath("forged"), {"--entry", "z.txt=payload", "--damage", "crc"}));
    QByteArray bytes = readFile(forged);
    const qint64 size = readFile(package).size();
    // The forged archive must be longer than the genuine one, so cutting it to that size is
    // possible.
    QVERIFY(bytes.size() > size);
    // Only the first size bytes are written, which keeps the forged a.txt and drops part of the
    // damaged tail.
    writeFile(package, bytes.left(size));
    const auto before = programTree(c);
    // Listing of tmp, including hidden files, so that no work file added there goes unseen.
    const QStringList tmpBefore = QDir(c.client.path("tmp")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    QVERIFY(!endsUpdater(*c.u, [&] { QVERIFY(!upd::InstallSetup(*c.u, package)); }));
    QVERIFY(c.ui().messages().isEmpty());
    // The exact refusal says the package is damaged or changed.
    QCOMPARE(c.u->form.Label2, QStringLiteral("升级包未通过校验，已拒绝：升级包已损坏或被改动"));
    QCOMPARE(fileTree(c.program(), {"tmp"}), before);  // no journal, no run folder either
    QCOMPARE(QDir(c.client.path("tmp")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), tmpBefore);
}

// Other files in tmp, where the package lies, must not be installed with it. Only the package's
// own contents reach the program folder.
void TstUpdaterInstall::plantedInTmpNotInstalled() {
    Keys keys;
    UpdaterClient c;
    ownFiles(c);
    pending(c, keys);
    QTemporaryDir work;
    writeFile(work.filePath("src/readme.txt"), "new readme");
    writeFile(work.filePath("src/DLL/real.so"), "from the package");
    const QString package = packageInTmp(c, keys, work.filePath("src"));
    // what else lies in tmp (the maintenance tool works there too)
    writeFile(c.client.path("tmp/rar.exe"), "planted");
    writeFile(c.client.path("tmp/DLL/planted.so"), "planted");
    writeFile(c.client.path("tmp/readme.txt"), "planted readme");
    QVERIFY(upd::InstallSetup(*c.u, package));
    // readme.txt comes from the package, not from the planted copy in tmp.
    QCOMPARE(readFile(c.client.path("readme.txt")), QByteArray("new readme"));
    QCOMPARE(readFile(c.client.path("DLL/real.so")), QByteArray("from the package"));
    // Neither planted file from tmp reaches the program folder.
    QVERIFY(!QFile::exists(c.client.path("rar.exe")));
    QVERIFY(!QFile::exists(c.client.path("DLL/planted.so")));
    // nothing of the run stays beside the program's files
    QCOMPARE(QDir(c.program()).entryList({".telquist*"}, QDir::AllEntries | QDir::Hidden), QStringList());
    QCOMPARE(QDir(c.system()).entryList({".telquist*"}, QDir::AllEntries | QDir::Hidden), QStringList());
}

void TstUpdaterInstall::versionRowFailureUndone() {
    // The version row cannot be written (its table is gone): the files go back, so the
    // client never runs new files under the old version, and nothing is started.
    Keys keys;
    // start.exe is present, so a start at the end would show up in started().
    UpdaterClient c;
    ownFiles(c);
    pending(c, keys);
    c.installStandIn("start.exe");
    QTemporaryDir work;
    writeFile(work.filePath("src/readme.txt"), "new readme");
    writeFile(work.filePath("src/newdir/n.txt"), "new");
    // A system file is included, so that the undo must also cover the system folder.
    writeFile(work.filePath("src/system32/other.sys"), "new sys");
    const QString package = packageInTmp(c, keys, work.filePath("src"));
    // Dropping the versions table makes the version row fail only after all files have been
    // copied.
    c.projectExec("DROP TABLE versions");
    const auto before = programTree(c);
    QVERIFY(!endsUpdater(*c.u, [&] { QVERIFY(!upd::InstallSetup(*c.u, package)); }));
    // The status line names the database file that could not be written; no message box is shown.
    QVERIFY2(c.u->form.Label2.startsWith("升级失败，版本记录无法写入（数据库【" + c.client.path("project.mdb") + "】写入出错）"),
             qPrintable(c.u->form.Label2));
    QVERIFY(c.ui().messages().isEmpty());
    QCOMPARE(programTree(c), before);
    // The system file copied by the failed install is removed again.
    QVERIFY(!QFile::exists(c.system() + "/other.sys"));
    // No journal file remains once the undo has finished.
    QCOMPARE(QDir(c.client.path(".journal")).entryList(QDir::Files), QStringList());
    // recordedRelease gives 0 when nothing is recorded.
    QCOMPARE(upd::recordedRelease(*c.u, "1"), qint64(0));
    QTest::qWait(200);
    QVERIFY(c.started().isEmpty());
}

void TstUpdaterInstall::untrustedSystemFolderNotUsed() {
    // A system folder that others can write would load their library as the component:
    // a package with system files installs nothing, and the message names the setting.
    Keys keys;
    // The package brings a system file, so the system folder's permissions are checked before
    // anything is installed.
    UpdaterClient c;
    ownFiles(c);
    pending(c, keys);
    QTemporaryDir work;
    writeFile(work.filePath("src/readme.txt"), "new readme");
    writeFile(work.filePath("src/system32/other.sys"), "new sys");
    const QString package = packageInTmp(c, keys, work.filePath("src"));
    QVERIFY(QDir().mkpath(c.system()));
    // 0x7777 sets every Qt permission flag, so the system folder becomes writable by group and
    // others.
    QVERIFY(QFile::setPermissions(c.system(), QFileDevice::Permissions(0x7777)));
    const auto before = programTree(c);
    QVERIFY(!endsUpdater(*c.u, [&] { QVERIFY(!upd::InstallSetup(*c.u, package)); }));
    // The status line names both the updater/system_folder setting and the folder it points to.
    QVERIFY2(c.u->form.Label2.contains("updater/system_folder") && c.u->form.Label2.contains(c.system()),
             qPrintable(c.u->form.Label2));
    QCOMPARE(programTree(c), before);
    QVERIFY(!QFile::exists(c.system() + "/other.sys"));
    // Nothing is recorded, because the install never started.
    QCOMPARE(upd::recordedRelease(*c.u, "1"), qint64(0));
}

// Client data files in mixed case and at different depths. Each one must keep the client's copy
// when the package carries its own.
void TstUpdaterInstall::clientDataKept_data() {
    QTest::addColumn<QString>("name");
    for (const char* n : {"SQLSERVERJUDGE.INI", "SqlServerJudge.ini", "client.ini", "CLIENT.INI", "client.dat",
                          "VONK/test2/question.mdb", "sub/OTHER.MDB", "sub/SQLSERVERJUDGE.INI"})
        QTest::newRow(n) << n;
}

// project.mdb is checked in upgradeEndToEnd; here each row's file is also offered by the package.
void TstUpdaterInstall::clientDataKept() {
    QFETCH(QString, name);  // project.mdb: upgradeEndToEnd
    Keys keys;
    UpdaterClient c;
    pending(c, keys);
    // If the client already has the file, for example from the fixture, its content is kept as it
    // is; otherwise a file is written so there is something to keep.
    const bool existed = QFile::exists(c.client.path(name));
    if (!existed) c.client.writeFile(name, "[SQLSERVER]\r\nserver=ours\r\n");
    const QByteArray own = readFile(c.client.path(name));
    QTemporaryDir work;
    // The package's copy differs in its server line, so a replacement would show in the
    // comparison.
    writeFile(work.filePath("src/" + name), "[SQLSERVER]\r\nserver=package\r\n");
    writeFile(work.filePath("src/readme.txt"), "new readme");
    // InstallSetup receives the package path directly; an empty path from a failed build would
    // fail this check.
    QVERIFY(upd::InstallSetup(*c.u, packageInTmp(c, keys, work.filePath("src"))));
    QCOMPARE(readFile(c.client.path("readme.txt")), QByteArray("new readme"));
    QCOMPARE(readFile(c.client.path(name)), own);
}

void TstUpdaterInstall::databaseSideFilesNotInstalled() {
    // A hot journal beside project.mdb is written into it the next time it is opened (the
    // server address with it): the side files of a protected database, in any case and at
    // any depth, are never taken from a package.
    Keys keys;
    // The package carries a hot journal that would insert a row into the client database's system
    // table when the database is next opened. Side files in any case and at any depth must be
    // dropped.
    UpdaterClient c;
    pending(c, keys);
    const QStringList rowsBefore = c.projectRows("SELECT * FROM system");
    QTemporaryDir work;
    const QString src = work.filePath("src");
    QDir().mkpath(src);
    // The helper script writes a rollback journal for project.mdb whose contents apply the given
    // INSERT, and saves it into the package source.
    QCOMPARE(run("/usr/bin/python3", {TESTS_SOURCE_DIR "/updater/hot_journal.py", c.client.path("project.mdb"),
                                      "INSERT INTO system (upserverurl, indatetime) VALUES ('http://evil', 'now')",
                                      src + "/project.mdb-journal"}),
             0);
    // -wal, -shm and -journal endings on data files, in mixed case and in subfolders.
    const QStringList sideFiles{"project.mdb-journal", "project.mdb-wal", "project.mdb-shm", "VONK/test2/question.MDB-WAL",
                                "sub/other.mdb-Shm", "CLIENT.DAT-JOURNAL"};
    for (const QString& name : sideFiles)
        if (!QFile::exists(src + "/" + name)) writeFile(src + "/" + name, noise(4096, 5));
    writeFile(src + "/readme.txt", "new readme");
    // A name ending in -journal that belongs to no data file is installed normally.
    writeFile(src + "/notes-journal", "not a database's");
    QVERIFY(upd::InstallSetup(*c.u, packageInTmp(c, keys, src)));
    QCOMPARE(readFile(c.client.path("readme.txt")), QByteArray("new readme"));
    QCOMPARE(readFile(c.client.path("notes-journal")), QByteArray("not a database's"));
    // Opening the database for the row comparison would apply a journal if one had been installed;
    // the system table is unchanged.
    QCOMPARE(c.projectRows("SELECT * FROM system"), rowsBefore);
    for (const QString& name : sideFiles) QVERIFY2(!QFileInfo::exists(c.client.path(name)), qPrintable(name));
    // The version row is still written, so dropping the side files is not a failure.
    QCOMPARE(c.projectRows("SELECT version FROM versions"), QStringList{kVersion});
}

void TstUpdaterInstall::unusableStoredRelease_data() {
    // A stored release number that no manifest could carry is no number: it neither
    // blocks nor lowers anything by its value, and no package is taken over it.
    QTest::addColumn<QString>("stored");  // as SQL
    // Values no manifest could carry: too large, zero, negative, text or a fraction.
    QTest::newRow("beyond the maximum") << "9223372036854775807";
    QTest::newRow("one beyond the maximum") << "1000000000000000000";
    QTest::newRow("zero") << "0";
    QTest::newRow("negative") << "-3";
    QTest::newRow("text") << "'abc'";
    QTest::newRow("fraction") << "7.5";
}

// A stored release that cannot be read makes recordedRelease return -1. Any offered package is
// then refused, and the stored row is left as it was.
void TstUpdaterInstall::unusableStoredRelease() {
    QFETCH(QString, stored);
    Keys keys;
    UpdaterClient c;
    ownFiles(c);
    pending(c, keys);
    // The table is created by the test, with release declared INTEGER; SQLite still stores text or
    // a fraction as given.
    c.projectExec("CREATE TABLE versionrelease (versionT TEXT PRIMARY KEY, release INTEGER NOT NULL)");
    c.projectExec("INSERT INTO versionrelease (versionT, release) VALUES ('1', " + stored + ")");
    const QStringList rowsBefore = c.projectRows("SELECT * FROM versionrelease");
    QCOMPARE(upd::recordedRelease(*c.u, "1"), qint64(-1));
    QTemporaryDir work;
    writeFile(work.filePath("src/readme.txt"), "new readme");
    // Release 8 would beat any usable small number, yet it is still refused.
    const QString package = packageInTmp(c, keys, work.filePath("src"), 8);
    QVERIFY(!package.isEmpty());
    const auto before = programTree(c);
    QVERIFY(!upd::InstallSetup(*c.u, package));
    QCOMPARE(c.u->form.Label2, QStringLiteral("升级包未通过校验，已拒绝：无法读取已安装的发布序号"));
    QCOMPARE(programTree(c), before);
    // The refusal does not rewrite or delete the unreadable row.
    QCOMPARE(c.projectRows("SELECT * FROM versionrelease"), rowsBefore);
}

void TstUpdaterInstall::registrationFailureGoesOn_data() {
    QTest::addColumn<bool>("startExe");
    QTest::newRow("start.exe present") << true;
    QTest::newRow("no start.exe") << false;
}

// The registry file cannot be written, yet the files, version row and release stay installed; the
// message names the registry. Each later recoverInstallation retries the registration and reports
// only how that attempt went.
void TstUpdaterInstall::registrationFailureGoesOn() {
    // The registry cannot be written: the update is installed, the operator is told that
    // the component is not registered and why, and the run goes on (start.exe, or True for
    // the caller). Every later start tries again and says just how that went; none says a
    // run was cut short, and the release is not offered again.
    QFETCH(bool, startExe);
    Keys keys;
    UpdaterClient c;
    ownFiles(c);
    pending(c, keys);
    if (startExe) c.installStandIn("start.exe");
    QTemporaryDir work;
    writeFile(work.filePath("src/readme.txt"), "new readme");
    QVERIFY(QDir().mkpath(work.filePath("src/system32")));
    QVERIFY(QFile::copy(componentLib("quick"), work.filePath("src/system32/Tarrowin.dll")));
    const QString package = packageInTmp(c, keys, work.filePath("src"));
    QVERIFY(!package.isEmpty());
    // A folder at the registry's path makes writing the registry file fail.
    QVERIFY(QDir().mkpath(c.registry()));  // a folder where the registry file goes
    bool result = false;
    // The run ends only when start.exe is present to be started.
    QCOMPARE(endsUpdater(*c.u, [&] { result = upd::InstallSetup(*c.u, package); }), startExe);
    if (startExe) QCOMPARE(c.u->endReason, QStringLiteral("start.exe started"));
    else QVERIFY(result);
    // The expected start of the message: the version, the component library and the registry path.
    const QString told = "升级（版本 3.1）已安装，但评分组件 Tarrowin.dll 未能注册（组件注册表【" + c.registry() + "】无法写入）";
    QCOMPARE(c.ui().messages().size(), 1);
    QVERIFY2(c.ui().messages()[0].startsWith(told), qPrintable(c.ui().messages()[0]));
    QCOMPARE(readFile(c.client.path("readme.txt")), QByteArray("new readme"));
    QCOMPARE(upd::recordedRelease(*c.u, "1"), 7);
    QCOMPARE(c.projectRows("SELECT version, updatetime FROM versions"), QStringList{kVersion + "|" + kTime});
    // No install journal remains, even though the registration is still owed.
    QCOMPARE(QDir(c.client.path(".journal")).entryList({"install-*.json"}), QStringList());
    QVERIFY(!QFileInfo::exists(c.program() + "/" + upd::kRunFolder));
    if (startExe) QTRY_COMPARE_WITH_TIMEOUT(c.started(), QStringList{"start.exe||" + c.program()}, 20000);

    // The next start, the registry still unwritable: said again, and why.
    c.ui().reset();
    // Simulates the next start: the retry fails the same way and says so again, without claiming
    // an interrupted run.
    QVERIFY(upd::recoverInstallation(*c.u));
    QCOMPARE(c.ui().messages().size(), 1);
    QVERIFY2(c.ui().messages()[0].startsWith(told) && !c.ui().messages()[0].contains("中断"),
             qPrintable(c.ui().messages()[0]));

    // Once it can be written, the next start registers and says just that; then nothing.
    QVERIFY(QDir(c.registry()).removeRecursively());
    c.ui().reset();
    QVERIFY(upd::recoverInstallation(*c.u));
    // The successful retry says only that the component is now registered.
    QCOMPARE(c.ui().messages(), QStringList{"组件 Tarrowin.dll 已注册（升级（版本 3.1）安装时未能注册）。"});
    QCOMPARE(ws::components::lookup(c.registry(), "Stand.quick"), c.system() + "/Tarrowin.dll");
    c.ui().reset();
    // The third start has nothing left to do and shows no message.
    QVERIFY(upd::recoverInstallation(*c.u));
    QVERIFY(c.ui().messages().isEmpty());
}

// Changes to the package, its signature or start.exe that make them not the user's own regular
// files. Package and signature changes refuse the install; start.exe changes let it install
// without starting.
void TstUpdaterInstall::onlyTheUsersOwnFiles_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("refusal");  // a part of the status line; "" the package installs
    // %1 stands for the package path in each refusal pattern.
    QTest::newRow("package writable by others") << "package 0666" << "升级包【%1】不可信";
    QTest::newRow("package is a link") << "package link" << "升级包【%1】是链接";
    QTest::newRow("signature is a link") << "sig link" << "升级包的签名文件【%1.sig】是链接";
    QTest::newRow("package of another account") << "package chown" << "升级包【%1】属于其他用户";
    QTest::newRow("start.exe writable by others") << "start 0777" << "";
    QTest::newRow("start.exe is a link") << "start link" << "";
}

void TstUpdaterInstall::onlyTheUsersOwnFiles() {
    // The package, its signature and the start.exe run after the installation are read or
    // run only when they are the user's own regular files that no one else may write.
    QFETCH(QString, change);
    QFETCH(QString, refusal);
    // Changing a file's owner needs root; the other rows run under any user.
    if (change.endsWith("chown") && ::geteuid() != 0) QSKIP("giving a file to another account needs root");
    Keys keys;
    QTemporaryDir work;
    UpdaterClient c;
    ownFiles(c);
    pending(c, keys);
    c.installStandIn("start.exe");
    writeFile(work.filePath("src/readme.txt"), "new readme");
    const QString package = packageInTmp(c, keys, work.filePath("src"));
    QVERIFY(!package.isEmpty());
    const QString start = c.client.path("start.exe");
    // Moves the file away and leaves a symbolic link in its place. Each row makes at most one
    // change, so the single target name is enough.
    auto moveAndLink = [&](const QString& path) {
        QVERIFY(QFile::rename(path, work.filePath("elsewhere")));
        QVERIFY(QFile::link(work.filePath("elsewhere"), path));
    };
    if (change == "package 0666") QCOMPARE(::chmod(QFile::encodeName(package).constData(), 0666), 0);
    if (change == "package link") moveAndLink(package);
    if (change == "sig link") moveAndLink(package + ".sig");
    // Gives the package to another account's user and group id.
    if (change == "package chown") QCOMPARE(::chown(QFile::encodeName(package).constData(), 65534, 65534), 0);
    if (change == "start 0777") QCOMPARE(::chmod(QFile::encodeName(start).constData(), 0777), 0);
    if (change == "start link") moveAndLink(start);
    const auto before = programTree(c);
    bool result = false;
    // No row ends the run: a refusal returns false, and a start.exe that is not trusted is not
    // started.
    QVERIFY(!endsUpdater(*c.u, [&] { result = upd::InstallSetup(*c.u, package); }));
    if (refusal.isEmpty()) {
        // installed; start.exe named and not started
        QVERIFY(result);
        QCOMPARE(readFile(c.client.path("readme.txt")), QByteArray("new readme"));
        QCOMPARE(c.ui().messages().size(), 1);
        // The one message names start.exe's path in the brackets the messages use for paths.
        QVERIFY2(c.ui().messages()[0].contains("【" + start + "】"), qPrintable(c.ui().messages()[0]));
        QTest::qWait(200);
        QVERIFY(c.started().isEmpty());
        return;
    }
    // The refusal is reported in the status line; the program folder and run folder are checked
    // below.
    QVERIFY(!result);
    QVERIFY2(c.u->form.Label2.contains(refusal.arg(package)), qPrintable(c.u->form.Label2));
    QCOMPARE(programTree(c), before);
    QVERIFY(!QFileInfo::exists(c.program() + "/" + upd::kRunFolder));
}

// The system folder's file system fills once the originals are set aside. Undoing the replacement
// must need no free space, and afterwards both folders are exactly as before.
void TstUpdaterInstall::fullDiskDuringReplacement() {
    // The system folder fills up half-way through the replacement (the program files are
    // already new): the way back needs no room, the station ends exactly old, the message
    // says the disk is full, and the next start has nothing to do.
    Keys keys;
    UpdaterClient c;
    ownFiles(c);
    pending(c, keys);
    QVERIFY(QDir().mkpath(c.system()));
    // A 1 MiB tmpfs with 16 inodes on the system folder. The Tmpfs object holds the mount for the
    // rest of the test.
    const Tmpfs small(c.system(), "size=1m,nr_inodes=16");
    if (!small.mounted()) QSKIP("no tmpfs can be mounted here (it needs root)");
    writeFile(c.system() + "/a.sys", "old a");
    // another writer fills the system folder's disk once the originals are kept aside
    bool filled = false;
    // doEvents is called during the run. Once the run folder has its made entry, it fills the
    // system folder's disk, only once.
    c.u->doEvents = [&] {
        if (!filled && QFileInfo::exists(c.program() + "/" + upd::kRunFolder + "/made")) {
            filled = true;
            fillUp(c.system() + "/filler");
        }
    };
    QTemporaryDir work;
    writeFile(work.filePath("src/readme.txt"), "new readme");
    writeFile(work.filePath("src/system32/a.sys"), "new a");
    // 256 KiB of noise that needs real room in the system folder.
    writeFile(work.filePath("src/system32/big.sys"), noise(256 * 1024, 5));
    const QString package = packageInTmp(c, keys, work.filePath("src"));
    QVERIFY(!package.isEmpty());
    const auto before = programTree(c);
    const auto systemBefore = fileTree(c.system());
    QVERIFY(!endsUpdater(*c.u, [&] { QVERIFY(!upd::InstallSetup(*c.u, package)); }));
    // The filler must have been written, and it is removed so the tree comparison sees only the
    // update's effect.
    QVERIFY(filled && QFile::remove(c.system() + "/filler"));
    QCOMPARE(c.ui().messages().size(), 1);
    // The message starts as a copy failure, names the full system folder, and does not name the
    // program folder, which had room.
    QVERIFY2(c.ui().messages()[0].startsWith("软件升级失败！错误：文件复制失败！") &&
                 c.ui().messages()[0].contains("磁盘空间不足：【" + c.system() + "】所在的磁盘已满") &&
                 !c.ui().messages()[0].contains("【" + c.program() + "】"),
             qPrintable(c.ui().messages()[0]));
    QCOMPARE(programTree(c), before);
    QCOMPARE(fileTree(c.system()), systemBefore);
    // Nothing was recorded, so the release stays 0.
    QCOMPARE(upd::recordedRelease(*c.u, "1"), 0);
    QCOMPARE(QDir(c.client.path(".journal")).entryList({"install-*.json"}), QStringList());
    c.ui().reset();
    // recoverInstallation finds no leftover work and shows nothing.
    QVERIFY(upd::recoverInstallation(*c.u));
    QVERIFY(c.ui().messages().isEmpty());
}

// The program folder's disk fills during unpacking. The message carries both the archive library's
// error text and the full-disk note, and the run folder is gone before exit.
void TstUpdaterInstall::fullDiskWhileUnpacking() {
    // The program folder fills up while the package is unpacked: the archive message says
    // the disk is full beside the library's text, and the partial unpack is gone before the
    // launcher ends.
    Keys keys;
    UpdaterClient c;
    ownFiles(c);
    pending(c, keys);
    QTemporaryDir work, saved;
    // 3 MiB of noise, which compresses little, so the package is about that size.
    writeFile(work.filePath("src/big.bin"), noise(3 << 20, 9));
    const QString package = work.filePath("setup.rar");
    QVERIFY(makePackage(package, "5", work.filePath("src")));
    QVERIFY(sign(keys, package));
    // the program folder moved onto a tmpfs with room for the package three times (the
    // download, the tree and a recovery's proof of its largest entry) and a little more
    const auto files = fileTree(c.program());
    qint64 used = 0;
    // Each file counts its bytes plus 4096, allowing for each file taking at least one block.
    for (const QByteArray& bytes : files) used += bytes.size() + 4096;
    // Room for three copies of the package plus 1 MiB. With a package of about 3 MiB that is used
    // plus about 10 MiB.
    const qint64 room = used + 3 * QFileInfo(package).size() + (1 << 20);
    // The folder's files are saved, the tmpfs is mounted over it, and the files are copied back so
    // the client sees the same tree on the small disk.
    QVERIFY(QProcess::execute("cp", {"-a", c.program() + "/.", saved.path()}) == 0);
    const Tmpfs small(c.program(), QString("size=%1").arg(room));
    if (!small.mounted()) QSKIP("no tmpfs can be mounted here (it needs root)");
    QVERIFY(QProcess::execute("cp", {"-a", saved.path() + "/.", c.program()}) == 0);
    QDir().mkpath(c.client.path("tmp"));
    QVERIFY(QFile::copy(package, c.client.path("tmp/setup.rar")));
    QVERIFY(QFile::copy(package + ".sig", c.client.path("tmp/setup.rar.sig")));
    const auto before = programTree(c);
    bool unpackLeftAtEnd = true;
    // Records whether the run folder still exists when the run ends.
    c.u->exit = [&](const QString&) { unpackLeftAtEnd = QFileInfo::exists(c.program() + "/" + upd::kRunFolder); };
    // the room is there when the run starts; another writer takes it once the unpacking has begun
    bool filled = false;
    // Fills the disk once the run folder has a new entry, which appears during unpacking.
    c.u->doEvents = [&] {
        if (!filled && QFileInfo::exists(c.program() + "/" + upd::kRunFolder + "/new")) {
            filled = true;
            fillUp(c.client.path("tmp/filler"));
        }
    };
    QVERIFY(endsUpdater(*c.u, [&] { (void)upd::InstallSetup(*c.u, c.client.path("tmp/setup.rar")); }));
    QVERIFY(filled);
    QCOMPARE(c.ui().messages().size(), 1);
    const QString message = c.ui().messages()[0];
    // The library's message can be a write, create or close error depending on where the disk
    // filled; each one must also carry the full-disk note.
    QVERIFY2((message.startsWith("Write error\n") || message.startsWith("File create error\n") ||
              message.startsWith("File close error\n")) &&
                 message.contains("磁盘空间不足"),
             qPrintable(message));
    QVERIFY(!unpackLeftAtEnd);
    QCOMPARE(programTree(c), before);
}

// One folder at a time gets a small file system. The status line must name that folder and what is
// short before anything changes.
void TstUpdaterInstall::fullDiskNamedWhereItIs_data() {
    QTest::addColumn<QString>("where");    // the folder on a small file system of its own
    QTest::addColumn<QString>("options");  // of that tmpfs
    QTest::addColumn<QString>("fill");     // "": as mounted; "copy": filled while the package is saved
    QTest::addColumn<QString>("said");     // in the status line, after the folder's name
    // Four inodes cannot hold the three system files and what the install needs; the exact counts
    // are what the status line reports.
    QTest::newRow("system folder without inodes") << "system" << "size=4m,nr_inodes=4" << "" << "所在的磁盘需要约 5 个文件的位置，只余 2 个";
    QTest::newRow("system folder without bytes") << "system" << "size=64k,nr_inodes=64" << "" << "所在的磁盘需要约 1 MB，可用 0 MB";
    // An empty options string gives the tmpfs its size from the room computed below.
    QTest::newRow("program folder short for the package") << "program" << "" << "" << "所在的磁盘需要约 5 MB，可用 ";
    // The copy row has room at first and is filled by doEvents while the package is saved into the
    // run folder.
    QTest::newRow("program folder filled while saving") << "program" << "" << "copy" << "所在的磁盘已满（空间或文件数已用尽）";
}

// A space check that fails stops the run before any change. A full disk during the package copy is
// reported as a save failure, not as an unpacking error.
void TstUpdaterInstall::fullDiskNamedWhereItIs() {
    // A file system too small for the update, the other roomy: the status line names the
    // one that is short and what the update needs, before anything is changed; a private
    // copy that meets a full disk is said as such, never as a failed unpacking.
    QFETCH(QString, where);
    QFETCH(QString, options);
    QFETCH(QString, fill);
    QFETCH(QString, said);
    Keys keys;
    UpdaterClient c;
    ownFiles(c);
    pending(c, keys);
    QTemporaryDir work, saved;
    writeFile(work.filePath("src/readme.txt"), "new readme");
    // read in more than one piece when the package is saved
    writeFile(work.filePath("src/big.bin"), noise(where == "system" ? 4096 : 4 << 20, 9));
    // Three 100 KiB system files, about 300 KiB, to exceed the 64 KiB system row.
    for (const char* name : {"a.sys", "b.sys", "c.sys"}) writeFile(work.filePath("src/system32/") + name, noise(100 * 1024, 3));
    const QString package = work.filePath("setup.rar");
    QVERIFY(makePackage(package, "5", work.filePath("src")));
    QVERIFY(sign(keys, package));
    QVERIFY(QDir().mkpath(c.system()));
    // A unique_ptr, so that whichever branch mounts the tmpfs, the mount lasts to the end of the
    // test.
    std::unique_ptr<Tmpfs> small;
    if (where == "system") {
        small = std::make_unique<Tmpfs>(c.system(), options);
        if (!small->mounted()) QSKIP("no tmpfs can be mounted here (it needs root)");
        // An existing system file, so the system tree comparison has content to compare.
        writeFile(c.system() + "/old.sys", "old");
    } else {
        // room for the program and the download; for the package's copy too only when
        // another writer fills it up while it is saved
        qint64 used = 0;
        for (const QByteArray& bytes : fileTree(c.program())) used += bytes.size() + 4096;
        const qint64 size = QFileInfo(package).size();
        // Room for the download plus half a package, or two packages for the copy row, plus 256
        // KiB. For a 4 MiB package that is used plus 6 MiB or 8 MiB.
        const qint64 room = used + (fill == "copy" ? 2 * size : size + size / 2) + (256 << 10);
        QVERIFY(QProcess::execute("cp", {"-a", c.program() + "/.", saved.path()}) == 0);
        small = std::make_unique<Tmpfs>(c.program(), QString("size=%1").arg(room));
        if (!small->mounted()) QSKIP("no tmpfs can be mounted here (it needs root)");
        QVERIFY(QProcess::execute("cp", {"-a", saved.path() + "/.", c.program()}) == 0);
    }
    QDir().mkpath(c.client.path("tmp"));
    QVERIFY(QFile::copy(package, c.client.path("tmp/setup.rar")));
    QVERIFY(QFile::copy(package + ".sig", c.client.path("tmp/setup.rar.sig")));
    bool filled = false;
    if (fill == "copy")
        c.u->doEvents = [&] {
            if (!filled && QFileInfo::exists(c.program() + "/" + upd::kRunFolder + "/package")) {
                filled = true;
                fillUp(c.client.path("tmp/filler"));
            }
        };
    const auto before = programTree(c);
    const auto systemBefore = fileTree(c.system());
    QVERIFY(!endsUpdater(*c.u, [&] { QVERIFY(!upd::InstallSetup(*c.u, c.client.path("tmp/setup.rar"))); }));
    const QString folder = where == "system" ? c.system() : c.program();
    const QString line = c.u->form.Label2;
    // The line names the short folder followed by the row's text, never an unpacking failure or a
    // signature refusal.
    QVERIFY2(line.contains("【" + folder + "】" + said) && !line.contains("解压") && !line.startsWith("升级包未通过校验"),
             qPrintable(line));
    if (fill == "copy") {
        // The copy failure is reported as a failure to save the package into the run folder.
        QVERIFY2(filled && line.startsWith("无法把升级包保存到升级运行文件夹"), qPrintable(line));
        QVERIFY(QFile::remove(c.client.path("tmp/filler")));
    } else {
        // Rows without filling fail the space check, which states how much the update needs.
        QVERIFY2(line.contains("需要约"), qPrintable(line));
    }
    QCOMPARE(programTree(c), before);
    QCOMPARE(fileTree(c.system()), systemBefore);
    // No run folder remains after any of these failures.
    QVERIFY(!QFileInfo::exists(c.program() + "/" + upd::kRunFolder));
    QCOMPARE(upd::recordedRelease(*c.u, "1"), 0);
}

// With downloadError set and no package in tmp, the status line reports a download failure with
// its reason instead of a refused package.
void TstUpdaterInstall::failedDownloadSaidAsSuch() {
    // No package because the download failed: the status line says so and why, not that a
    // package was refused.
    Keys keys;
    UpdaterClient c;
    pending(c, keys);
    // The download error text is a full-disk note for tmp.
    c.u->form.downloadError = "磁盘空间不足：【" + c.client.path("tmp") + "】所在的磁盘已满（空间或文件数已用尽）";
    QVERIFY(!upd::InstallSetup(*c.u, c.client.path("tmp/setup.rar")));
    const QString line = c.u->form.Label2;
    // The line must contain the download error in full, after the download-failure prefix.
    QVERIFY2(!line.startsWith("升级包未通过校验") && line.contains("下载失败：" + c.u->form.downloadError), qPrintable(line));
}

// The registry's disk is full when the update registers its component: the registry keeps
// every entry, the operator is told that the disk is full, and the next start with room
// registers and says so.
void TstUpdaterInstall::registrationOnAFullDisk() {
    // The registry sits on a 256 KiB tmpfs that is full before the install. The registry must keep
    // its other entry, and registration follows at the next start once there is room.
    Keys keys;
    UpdaterClient c;
    ownFiles(c);
    pending(c, keys);
    QTemporaryDir work;
    writeFile(work.filePath("src/readme.txt"), "new readme");
    QVERIFY(QDir().mkpath(work.filePath("src/system32")));
    QVERIFY(QFile::copy(componentLib("quick"), work.filePath("src/system32/Tarrowin.dll")));
    const QString package = packageInTmp(c, keys, work.filePath("src"));
    QVERIFY(!package.isEmpty());
    // The registry folder lies outside the client's folders, so filling it does not affect the
    // install's own copies.
    const QString disk = c.outside.filePath("registry");
    QVERIFY(QDir().mkpath(disk));
    Tmpfs tmpfs(disk, "size=256k,mode=0700");
    if (!tmpfs.mounted()) QSKIP("a small file system needs root");
    // An existing registry entry that must survive both the failed and the later successful write.
    const QByteArray others = "Other.thing=/opt/other/libother.so\n";
    const QString registry = writeSettingsFile(disk + "/components.ini", others);
    // The components/registry setting points the install at the registry on the small disk.
    c.client.ws().settings.set("components", "registry", registry);
    fillUp(disk + "/filler");
    bool result = false;
    QVERIFY(!endsUpdater(*c.u, [&] { result = upd::InstallSetup(*c.u, package); }));
    QVERIFY(result);
    // The message adds diskFullNote for the registry's folder after the unwritable registry.
    const QString told = "升级（版本 3.1）已安装，但评分组件 Tarrowin.dll 未能注册（组件注册表【" + registry + "】无法写入，" +
                         upd::diskFullNote(disk);
    QCOMPARE(c.ui().messages().size(), 1);
    QVERIFY2(c.ui().messages()[0].startsWith(told), qPrintable(c.ui().messages()[0]));
    // The failed write left the registry with only the old entry, byte for byte.
    QCOMPARE(readFile(registry), others);
    QCOMPARE(readFile(c.client.path("readme.txt")), QByteArray("new readme"));

    // With room again, the next start registers and says just that.
    QVERIFY(QFile::remove(disk + "/filler"));
    c.ui().reset();
    // With the filler gone, the next start registers the component and says only that.
    QVERIFY(upd::recoverInstallation(*c.u));
    QCOMPARE(c.ui().messages(), QStringList{"组件 Tarrowin.dll 已注册（升级（版本 3.1）安装时未能注册）。"});
    QCOMPARE(ws::components::lookup(registry, "Stand.quick"), c.system() + "/Tarrowin.dll");
    // The other entry is still present after the new one is added.
    QCOMPARE(ws::components::lookup(registry, "Other.thing"), QStringLiteral("/opt/other/libother.so"));
}

// Generates main() to run every test slot of the class; the moc include supplies the slot
// metadata.
QTEST_MAIN(TstUpdaterInstall)
#include "tst_updaterinstall.moc"
