// An installation killed at each of its steps: a real launcher (Telquist.exe) downloads
// and installs a signed package from the stand-in server and kills itself at the step;
// the next start, with the server gone, leaves the program and system folders exactly
// old or exactly new, the version row and the release number matching, nothing of the
// run behind and one message; then another installation goes through.
#include "updater/clientfixture.h"

#include "platform/journal.h"

#include "updater/install.h"
#include "updater/replacement.h"
#include "updater/upgrade.h"
#include "workstation/componentregistry.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace pkgtest;

namespace {
const QString kStatusPage = "/xmlRequest/XmlCheckServerStatus.aspx";
const QString kVersionPage = "/xmlRequest/Xmlclientversion.aspx";

// A run folder's installation over `root`: the package's tree in new/, kept originals in old/.
upd::InstallTarget runTarget(const QString& run, const QString& root) {
    return {run + "/new", root, run + "/old", run + "/made", run + "/swap", false};
}

// A run of the package {readme.txt, d/added.txt} (release 8), cut short in `phase` once its
// tree was in place, its list of created files edited to name `claimed` too; its run folder
// keeps the package only when packageKept. Returns the signed package (made under `work`).
QString damagedRun(UpdaterClient& c, const Keys& keys, const QString& work, bool packageKept, const QStringList& claimed,
                   const QString& phase) {
    const QString src = work + "/src", package = work + "/setup.rar";
    writeFile(src + "/readme.txt", "new readme");
    writeFile(src + "/d/added.txt", "added");
    if (!makePackage(package, "5", src) || !sign(keys, package, kVersion, "VONK", 8)) return {};
    const QString run = c.program() + "/" + upd::kRunFolder;
    const upd::InstallTarget program = runTarget(run, c.program());
    if (::mkdir(QFile::encodeName(run).constData(), 0700) != 0) return {};
    writeFile(program.source + "/readme.txt", "new readme");
    writeFile(program.source + "/d/added.txt", "added");
    writeFile(run + "/manifest", readFile(package + ".sig"));
    if (packageKept && !QFile::copy(package, run + "/package")) return {};
    QString error;
    if (upd::keepAside(program, &error) || upd::replaceFiles(program, &error)) return {};
    QJsonObject made = QJsonDocument::fromJson(readFile(program.made)).object();
    QJsonArray created = made["created"].toArray();
    for (const QString& name : claimed) created.append(name);
    made["created"] = created;
    writeFile(program.made, QJsonDocument(made).toJson());
    auto record = platform::JournalRecord::begin(
        c.client.path(".journal"), "install",
        {{"version", kVersion}, {"updatetime", kTime}, {"versionT", "1"}, {"release", "8"},
         {"manifest", QString(readFile(package + ".sig").toBase64())}});
    if (!record || !record->setPhase(phase)) return {};
    return package;
}

// Parts of the messages of a start after a kill.
const QString kUntouched = "在修改程序文件之前中断，程序文件未改动。", kCompleted = "在安装中途中断，已完成安装。";
const QString kRestored = "只把该次升级已替换的程序文件用本机保留的原文件恢复为原样，版本记录未改动。";
const QString kKept = "版本记录已是该次升级的版本，程序文件保持现状。";

}  // namespace

class TstUpdaterRecovery : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    // One launcher killed at one step per row; a few rows to a function, as each start of
    // the sanitized launcher takes many seconds on a busy machine and QtTest's time limit
    // counts a whole function.
    void killedAtEachStep_data();
    void killedAtEachStep() { killedRow(); }
    void killedAtEachLaterStep_data();
    void killedAtEachLaterStep() { killedRow(); }
    void killedThenRunFolderGone_data();
    void killedThenRunFolderGone() { killedRow(); }
    void killedThenKeyChanged_data();
    void killedThenKeyChanged() { killedRow(); }
    void killedThenManifestDamaged_data();
    void killedThenManifestDamaged() { killedRow(); }
    void recordOfAnotherKindLeftAlone();
    void cleanedRunNotTakenBack();
    void recordChecked_data();
    void recordChecked();
    void eitherWayTakenAgain();
    void wayBackOnlyWhatTheRunDid();
    void linksNeverFollowed();
    void linkInTheWayOfTheRun();
    void wayBackKeepsClientData_data();
    void wayBackKeepsClientData();
    void wayBackWithoutPackage();
    void wayBackWithoutRoom();
    void recordNotDealtWithKeepsRunFolder();

private:
    static void killedColumns();
    void killedRow();

    // Made once for the killed launchers: signing and packing cost a process each.
    Keys keys_;
    QTemporaryDir packages_;
    QString package_, next_;                // release 7 (served), release 8 (installed after)
    QMap<QString, QByteArray> packaged_;    // the files that package_ holds
};

void TstUpdaterRecovery::initTestCase() {
    // The package: 40 files replacing, adding and nesting, files for the system folder
    // (the scoring component among them), and client data that it must not bring.
    QVERIFY(packages_.isValid());
    const QString src = packages_.filePath("src");
    for (int i = 0; i < 40; ++i) writeFile(QStringLiteral("%1/d%2/f%3.txt").arg(src).arg(i % 4).arg(i), "new " + QByteArray::number(i));
    writeFile(src + "/readme.txt", "new readme");
    writeFile(src + "/deep/er/x.bin", noise(5000, 3));
    writeFile(src + "/system32/other.sys", "new sys");
    QVERIFY(QFile::copy(componentLib("quick"), src + "/system32/Tarrowin.dll"));
    writeFile(src + "/SQLSERVERJUDGE.INI", "[SQLSERVER]\r\nserver=package\r\n");
    packaged_ = fileTree(src);
    package_ = packages_.filePath("served/VONK/uploads/soft/setup.rar");
    QVERIFY(makePackage(package_, "5", src));
    QVERIFY(sign(keys_, package_, kVersion, "VONK", 7));
    writeFile(packages_.filePath("next/readme.txt"), "next readme");
    next_ = packages_.filePath("next.rar");
    QVERIFY(makePackage(next_, "5", packages_.filePath("next")));
    QVERIFY(sign(keys_, next_, "3.2", "VONK", 8));
}

void TstUpdaterRecovery::killedColumns() {
    QTest::addColumn<QString>("step");
    QTest::addColumn<QString>("phaseAfter");  // "" as the run left it; else the record is set to it
    // between the kill and the next start: key, nokey, manifest (the record's), keptmanifest
    // (the run folder's, cut to half), package (the run folder's, gone), runfolder
    QTest::addColumn<QString>("damage");
    // old, new, again: left as it is, the same release offered again; reinstall: the row
    // names the release but is marked so that it is offered and installed again; mixed: the
    // old row is marked so, and every start says so until the release is installed again
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<bool>("registered");
    QTest::addColumn<QString>("note");  // "" = no message; else a part of it
}

void TstUpdaterRecovery::killedAtEachStep_data() {
    killedColumns();
    QTest::newRow("unpacked") << "unpacked" << "" << "" << "old" << false << "";
    QTest::newRow("record begun") << "begun" << "" << "" << "old" << false << kUntouched;
    QTest::newRow("old files aside") << "aside" << "" << "" << "old" << false << kUntouched;
    QTest::newRow("half replaced") << "replacing" << "" << "" << "new" << true << kCompleted;
    QTest::newRow("all replaced") << "replaced" << "" << "" << "new" << true << kCompleted;
}

void TstUpdaterRecovery::killedAtEachLaterStep_data() {
    killedColumns();
    QTest::newRow("installed") << "installed" << "" << "" << "new" << true << kCompleted;
    QTest::newRow("version recorded") << "recorded" << "" << "" << "new" << true << kCompleted;
    QTest::newRow("registered") << "committed" << "" << "" << "new" << true << kCompleted;
    // the record went before the run folder: nothing to say
    QTest::newRow("cleaned up") << "cleaned" << "" << "" << "new" << true << "";
    QTest::newRow("undoing half replaced") << "replacing" << "undoing" << "" << "old" << false
                                          << "失败后在撤销中途中断，已恢复为升级前的程序文件。";
}

// The record, the key or the run folder damaged between the kill and the next start.
void TstUpdaterRecovery::killedThenRunFolderGone_data() {
    killedColumns();
    QTest::newRow("begun, run folder gone") << "aside" << "" << "runfolder" << "old" << false << kUntouched;
    QTest::newRow("half replaced, run folder gone")
        << "replacing" << "" << "runfolder" << "mixed" << false
        << "程序文件保持现状，其中可能新旧文件混杂；已记下须重新安装版本 3.1（发布序号 7），每次启动都会提示，"
           "服务器提供该版本时将重新安装该版本。";
    QTest::newRow("installed, run folder gone")
        << "installed" << "" << "runfolder" << "again" << true << "程序文件保持为该次升级的新文件；版本记录未改动，服务器提供该版本时将重新安装该版本。";
    QTest::newRow("version recorded, run folder gone") << "recorded" << "" << "runfolder" << "new" << true << kCompleted;
    QTest::newRow("undoing, run folder gone") << "replacing" << "undoing" << "runfolder" << "mixed" << false
                                              << "其中可能新旧文件混杂";
}

void TstUpdaterRecovery::killedThenKeyChanged_data() {
    killedColumns();
    QTest::newRow("half replaced, key changed") << "replacing" << "" << "key" << "old" << false << kRestored;
    QTest::newRow("installed, no key") << "installed" << "" << "nokey" << "old" << false << kRestored;
    QTest::newRow("version recorded, key changed") << "recorded" << "" << "key" << "new" << true << kKept;
    QTest::newRow("version recorded, no key") << "recorded" << "" << "nokey" << "new" << true << kKept;
    QTest::newRow("cleaned up, key changed") << "cleaned" << "" << "key" << "new" << true << "";
}

void TstUpdaterRecovery::killedThenManifestDamaged_data() {
    killedColumns();
    // A manifest that no longer reads: the record's own, verified, shows whether the row
    // names the run; when the row names it but its tree cannot be proved (the package gone),
    // the files stay and the release is installed again.
    QTest::newRow("installed, manifest damaged") << "installed" << "" << "manifest" << "old" << false << kRestored;
    QTest::newRow("version recorded, manifest damaged") << "recorded" << "" << "manifest" << "new" << true << kKept;
    QTest::newRow("installed, kept manifest cut") << "installed" << "" << "keptmanifest" << "old" << false << kRestored;
    QTest::newRow("version recorded, kept manifest cut") << "recorded" << "" << "keptmanifest" << "new" << true << kKept;
    QTest::newRow("registered, kept manifest cut") << "committed" << "" << "keptmanifest" << "new" << true << kKept;
    QTest::newRow("version recorded, record edited, package gone")
        << "recorded" << "replacing" << "package" << "reinstall" << false
        << "版本记录已是该次升级的版本，但无法完成安装（升级运行文件夹中没有该次升级的升级包），程序文件保持现状，"
           "其中可能有未替换的旧文件；服务器提供该版本时将重新安装该版本。";
}

void TstUpdaterRecovery::killedRow() {
    QFETCH(QString, step);
    QFETCH(QString, phaseAfter);
    QFETCH(QString, damage);
    QFETCH(QString, outcome);
    QFETCH(bool, registered);
    QFETCH(QString, note);
    const bool becomesNew = outcome == "new";
    const Keys& keys = keys_;
    const QString& package = package_;
    QTemporaryDir work;

    UpdaterClient c({{"item_id", "VONK"}});
    ownFiles(c);
    c.client.writeFile("d1/f1.txt", "old 1");
    c.client.writeFile("d2/own.txt", "not in the package");
    c.client.writeFile("SQLSERVERJUDGE.INI", "[SQLSERVER]\r\nserver=ours\r\n");
    writeFile(c.system() + "/other.sys", "old sys");
    c.projectExec("INSERT INTO versions (version, updatetime, updatecmt, versionT) VALUES ('3.0', 'before', 'c', '1')");
    QVERIFY(copyExecutable(kBin + "/Telquist.exe", c.client.path("Telquist.exe")));
    auto& settings = c.client.ws().settings;
    settings.set("updater", "public_key", keys.pub.toBase64());

    auto server = std::make_unique<ExamServer>(ExamServer::Options{
        QJsonObject{{"POST /VONK" + kStatusPage, httpReply(200, "<root/>")},
                    {"POST /VONK" + kVersionPage,
                     httpReply(200, "<root><version_no>" + kVersion + "</version_no><update_time>" + kTime +
                                        "</update_time><soft_cmt>" + kCmt + "</soft_cmt></root>")}},
        packages_.filePath("served"), {}, {}});
    c.client.writeIni({{"item_id", "VONK"}, {"server", server->baseUrl()}});

    const auto oldTree = tree(c.program());
    const auto oldSystem = fileTree(c.system());
    auto newTree = oldTree;
    for (auto it = packaged_.cbegin(); it != packaged_.cend(); ++it)
        if (it.key() != "SQLSERVERJUDGE.INI") newTree[it.key()] = it.value();
    newTree["setup.rar"] = readFile(package);
    auto newSystem = oldSystem;
    newSystem["other.sys"] = "new sys";
    newSystem["Tarrowin.dll"] = readFile(componentLib("quick"));

    {
        const QString settingsFile = work.filePath("settings.ini");
        writeFile(settingsFile, QStringLiteral("[updater]\npublic_key=%1\nsystem_folder=%2\ndesktop_folder=%3\n"
                                               "[components]\nregistry=%4\n")
                                    .arg(QString::fromLatin1(keys.pub.toBase64()), c.system(), c.desktop(), c.registry())
                                    .toUtf8());
        QFile::setPermissions(settingsFile, QFile::ReadOwner | QFile::WriteOwner);
        QProcess launcher;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("EXAMWS_SETTINGS", settingsFile);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert(upd::kCrashVariable, step);
        launcher.setProcessEnvironment(env);
        launcher.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        support::endsWithTest(launcher);
        launcher.start(c.client.path("Telquist.exe"), {});
        if (!launcher.waitForFinished(60000)) {
            launcher.kill();
            launcher.waitForFinished();
            QFAIL("the launcher did not reach the step");
        }
        QCOMPARE(launcher.exitStatus(), QProcess::CrashExit);
    }
    server.reset();  // the next start has no server
    const QString run = c.program() + "/" + upd::kRunFolder;
    if (step == "unpacked") {
        // the run unpacks its own copy of the package, and the download is gone once that
        // copy is verified: one copy at rest
        struct stat kept {}, download {};
        QCOMPARE(::lstat(QFile::encodeName(run + "/package").constData(), &kept), 0);
        QVERIFY(::lstat(QFile::encodeName(c.client.path("tmp/setup.rar")).constData(), &download) != 0);
        QCOMPARE(kept.st_mode & 07777, mode_t(0600));
        QCOMPARE(readFile(run + "/package"), readFile(package));
    }

    if (!phaseAfter.isEmpty() || damage == "manifest") {
        const QStringList records = QDir(c.client.path(".journal")).entryList({"install-*.json"});
        QCOMPARE(records.size(), 1);
        const QString file = c.client.path(".journal/" + records[0]);
        QJsonObject record = QJsonDocument::fromJson(readFile(file)).object();
        if (!phaseAfter.isEmpty()) record["phase"] = phaseAfter;
        if (damage == "manifest") record["manifest"] = record["manifest"].toString().replace(40, 4, "AAAA");
        writeFile(file, QJsonDocument(record).toJson());
    }
    if (damage == "key") settings.set("updater", "public_key", Keys().pub.toBase64());
    if (damage == "nokey") settings.set("updater", "public_key", "");
    if (damage == "runfolder") QVERIFY(QDir(run).removeRecursively());
    if (damage == "keptmanifest") {
        const QByteArray whole = readFile(run + "/manifest");
        writeFile(run + "/manifest", whole.left(whole.size() / 2));
    }
    if (damage == "package") QVERIFY(QFile::remove(run + "/package"));

    // The next start, with the server gone.
    QVERIFY(upd::recoverInstallation(*c.u));
    const QStringList messages = c.ui().messages();
    QCOMPARE(messages.size(), note.isEmpty() ? 0 : 1);
    if (!note.isEmpty()) QVERIFY2(messages[0].contains(note), qPrintable(messages[0]));
    if (!damage.isEmpty() && damage != "runfolder" && damage != "package" && !note.isEmpty())
        QVERIFY2(messages[0].startsWith("发现一条无法核实的升级记录（"), qPrintable(messages[0]));
    const bool offeredAgain = outcome == "again" || outcome == "reinstall" || outcome == "mixed";
    if (!offeredAgain) {
        QCOMPARE(differences(tree(c.program()), becomesNew ? newTree : oldTree), QStringList());
        QCOMPARE(differences(fileTree(c.system()), becomesNew ? newSystem : oldSystem), QStringList());
    }
    const bool rowNew = becomesNew || outcome == "reinstall";
    QCOMPARE(c.projectRows("SELECT version, updatetime FROM versions"),
             QStringList{becomesNew                ? kVersion + "|" + kTime
                         : outcome == "reinstall" ? kVersion + "|<null>"
                         : outcome == "mixed"     ? QString("3.0|<null>")
                                                  : QString("3.0|before")});
    QCOMPARE(upd::recordedRelease(*c.u, "1"), rowNew ? 7 : 0);
    // registered by the run, or by the start after it whenever the new files stay; never
    // for files that went back
    QCOMPARE(ws::components::lookup(c.registry(), "Stand.quick"), registered ? c.system() + "/Tarrowin.dll" : QString());
    QCOMPARE(runLeftovers(c.program()), QStringList());
    QCOMPARE(runLeftovers(c.system()), QStringList());
    QCOMPARE(QDir(c.client.path(".journal")).entryList({"*.json", "*.lock"}, QDir::Files | QDir::Hidden), QStringList());

    if (outcome == "mixed") {
        // every start says so first, naming the release to install again
        c.ui().reset();
        QVERIFY(upd::recoverInstallation(*c.u));
        QCOMPARE(c.ui().messages().size(), 1);
        QVERIFY2(c.ui().messages()[0].contains("新旧混杂") && c.ui().messages()[0].contains("版本 3.1（发布序号 7）"),
                 qPrintable(c.ui().messages()[0]));
    }
    if (offeredAgain) {
        // The same release is offered (the row is not the server's) and installs whole.
        pending(c, keys);
        QDir().mkpath(c.client.path("tmp"));
        QFile::remove(c.client.path("tmp/setup.rar"));
        QFile::remove(c.client.path("tmp/setup.rar.sig"));
        QVERIFY(QFile::copy(package, c.client.path("tmp/setup.rar")));
        QVERIFY(QFile::copy(package + ".sig", c.client.path("tmp/setup.rar.sig")));
        c.ui().reset();
        QVERIFY(upd::InstallSetup(*c.u, c.client.path("tmp/setup.rar")));
        QCOMPARE(differences(tree(c.program()), newTree), QStringList());
        QCOMPARE(differences(fileTree(c.system()), newSystem), QStringList());
        QCOMPARE(upd::recordedRelease(*c.u, "1"), 7);
        QCOMPARE(ws::components::lookup(c.registry(), "Stand.quick"), c.system() + "/Tarrowin.dll");
    }

    // A start after that finds nothing to do, and the next release installs.
    c.ui().reset();
    QVERIFY(upd::recoverInstallation(*c.u));
    QVERIFY(c.ui().messages().isEmpty());
    pending(c, keys);
    c.u->form.Text1 = "3.2";
    const QString next = c.client.path("tmp/setup.rar");
    QDir().mkpath(c.client.path("tmp"));
    QFile::remove(next);
    QFile::remove(next + ".sig");
    QVERIFY(QFile::copy(next_, next) && QFile::copy(next_ + ".sig", next + ".sig"));
    QVERIFY(upd::InstallSetup(*c.u, next));
    QCOMPARE(readFile(c.client.path("readme.txt")), QByteArray("next readme"));
    QCOMPARE(upd::recordedRelease(*c.u, "1"), 8);
    QCOMPARE(runLeftovers(c.program()), QStringList());
}

void TstUpdaterRecovery::recordOfAnotherKindLeftAlone() {
    // The maintenance tool's records share the folder: the launcher leaves them to it, and
    // one it does not know is set aside, said in the one message.
    UpdaterClient c;
    writeFile(c.client.path(".journal/restore-1-1.json"), R"({"operation":"restore","phase":"begun"})");
    writeFile(c.client.path(".journal/mystery-1-1.json"), R"({"operation":"mystery","phase":"begun"})");
    QVERIFY(upd::recoverInstallation(*c.u));
    QVERIFY(QFile::exists(c.client.path(".journal/restore-1-1.json")));
    QVERIFY(!QFile::exists(c.client.path(".journal/mystery-1-1.json")));
    QCOMPARE(c.ui().messages().size(), 1);
}

void TstUpdaterRecovery::cleanedRunNotTakenBack() {
    // Killed after the clean-up that follows the version row: only the record is left. The
    // installation stands even when the row cannot be written again now, and the message
    // never says that files went back.
    Keys keys;
    UpdaterClient c;
    ownFiles(c);
    c.client.ws().settings.set("updater", "public_key", keys.pub.toBase64());
    c.projectExec("CREATE TABLE versionrelease (versionT TEXT PRIMARY KEY, release INTEGER NOT NULL)");
    c.projectExec("INSERT INTO versionrelease (versionT, release) VALUES ('1', 7)");
    c.projectExec("DROP TABLE versions");
    QVERIFY(platform::JournalRecord::begin(c.client.path(".journal"), "install",
                                           {{"version", kVersion}, {"updatetime", kTime}, {"updatecmt", kCmt},
                                            {"versionT", "1"}, {"release", "7"}, {"register", false},
                                            {"manifest", QString(manifestOf(keys, kVersion, 7).toBase64())}})
                ->setPhase("installed"));
    const auto before = tree(c.program());
    QVERIFY(upd::recoverInstallation(*c.u));
    QCOMPARE(c.ui().messages(), QStringList{"上次升级（版本 3.1）在安装中途中断，已完成安装。"});
    QCOMPARE(tree(c.program()), before);
    QCOMPARE(QDir(c.client.path(".journal")).entryList(QDir::Files | QDir::Hidden), QStringList());
}

void TstUpdaterRecovery::recordChecked_data() {
    // A run of release 8 (version 3.1) over release 7 (version 3.0) was cut short and left
    // its run folder as the installation makes it; the record is then damaged or forged.
    // It is completed only with a tree made from the package that a manifest verified for
    // this station signs, and taken back only from the originals the run kept.
    QTest::addColumn<QString>("manifest");  // "" none; "3.1 8" the run's own; "[other ]V R[ ITEM]" signed, of no package
    QTest::addColumn<QString>("kept");      // the run folder's manifest: "" the record's, else as above
    QTest::addColumn<QJsonObject>("claims");  // what the record says besides the manifest's values
    QTest::addColumn<QString>("phase");
    QTest::addColumn<QString>("runFolder");  // full, empty (no tree, no package), gone
    QTest::addColumn<QString>("stored");     // the stored release number, as SQL
    QTest::addColumn<bool>("committed");     // the versions row already holds release 8
    QTest::addColumn<QString>("plant");      // a file put into the run's tree before the start
    QTest::addColumn<QString>("note");       // a part of the message
    QTest::addColumn<bool>("setAside");      // the record is set aside (else removed)
    QTest::addColumn<bool>("filesNew");
    const QJsonObject same;
    const QString completed = "上次升级（版本 3.1）在安装中途中断，已完成安装。";
    const QString restored = "只把该次升级已替换的程序文件用本机保留的原文件恢复为原样，版本记录未改动。";
    QTest::newRow("genuine") << "3.1 8" << "" << same << "replacing" << "full" << "7" << false << "" << completed << false << true;
    QTest::newRow("client data planted in the tree") << "3.1 8" << "" << same << "replacing" << "full" << "7" << false
                                                     << "client.ini" << completed << false << true;
    QTest::newRow("file planted in the tree") << "3.1 8" << "" << same << "installed" << "full" << "7" << false
                                              << "planted.txt" << completed << false << true;
    QTest::newRow("lower release") << "2.9 1" << "" << same << "replacing" << "full" << "7" << false << ""
                                   << "升级清单的发布序号 1 小于已安装的发布序号 7" << true << false;
    QTest::newRow("lower release, empty run folder") << "2.9 1" << "" << same << "replacing" << "empty" << "7" << false
                                                     << "" << "升级清单的发布序号 1 小于已安装的发布序号 7" << true << false;
    QTest::newRow("lower release, installed") << "2.9 1" << "" << same << "installed" << "full" << "7" << false << ""
                                              << restored << true << false;
    QTest::newRow("release beyond the maximum claimed")
        << "3.1 8" << "" << QJsonObject{{"release", "9223372036854775807"}} << "replacing" << "full" << "7" << false << ""
        << "记录中的发布序号无效" << true << false;
    QTest::newRow("release beyond the maximum signed") << "beyond" << "" << QJsonObject{{"release", "9223372036854775807"}}
                                                       << "replacing" << "full" << "7" << false << "" << "签名检查未通过"
                                                       << true << false;
    QTest::newRow("version no manifest carries") << "3.1 8" << "" << QJsonObject{{"version", "9.9"}} << "replacing" << "full"
                                                 << "7" << false << "" << "记录所写的版本与签名的升级清单不符" << true << false;
    QTest::newRow("update time no manifest carries")
        << "3.1 8" << "" << QJsonObject{{"updatetime", "2030-01-01 00:00:00"}} << "undoing" << "full" << "7" << false << ""
        << "记录所写的版本与签名的升级清单不符" << true << false;
    QTest::newRow("signed by another key") << "other 3.1 8" << "" << same << "replacing" << "full" << "7" << false << ""
                                           << "签名检查未通过：签名无效" << true << false;
    QTest::newRow("no manifest") << "" << "3.1 8" << same << "replacing" << "full" << "7" << false << ""
                                 << "记录中没有签名的升级清单" << true << false;
    QTest::newRow("no manifest, begun") << "" << "3.1 8" << same << "begun" << "full" << "7" << false << ""
                                        << "程序文件和版本记录均未改动。" << true << false;
    QTest::newRow("stored release beyond the maximum") << "3.1 8" << "" << same << "replacing" << "full"
                                                       << "9223372036854775807" << false << ""
                                                       << "无法读取已安装的发布序号" << true << false;
    // Written before the key changed: the row already says new, so the files stay new,
    // whatever the record claims besides.
    QTest::newRow("committed, key changed since") << "other 3.1 8" << "" << same << "installed" << "full" << "8" << true
                                                  << "" << "版本记录已是该次升级的版本，程序文件保持现状。" << true << true;
    QTest::newRow("committed, claims edited") << "other 3.1 8" << "" << QJsonObject{{"version", "9.9"}, {"release", "5"}}
                                              << "installed" << "full" << "8" << true << ""
                                              << "版本记录已是该次升级的版本，程序文件保持现状。" << true << true;
    // Genuine manifests that the server serves to anyone.
    QTest::newRow("manifest of another item") << "3.1 8 OTHER" << "" << same << "replacing" << "full" << "7" << false << ""
                                              << "记录中的升级清单不是本机的（清单的 item_id 为“OTHER”，本机为“VONK”）"
                                              << true << false;
    QTest::newRow("later release, no package kept") << "3.2 9" << "" << same << "installed" << "empty" << "7" << false << ""
                                                    << "上次升级（版本 3.2）在安装中途中断且无法完成（升级运行文件夹中没有该次升级的升级包），"
                                                       "已恢复为升级前的程序文件。"
                                                    << false << false;
    QTest::newRow("later release over the run's package")
        << "3.2 9" << "" << same << "replacing" << "full" << "7" << false << ""
        << "（升级运行文件夹中的升级包与签名的升级清单不符），已把该次升级替换的程序文件恢复为升级前的文件，但清单中的"
        << false << false;
    QTest::newRow("later release over the run's manifest") << "3.2 9" << "3.1 8" << same << "installed" << "full" << "7"
                                                           << false << "" << "记录中的升级清单与该次升级保留的升级清单不同"
                                                           << true << false;
    // The run folder removed by a clean-up: nothing to take back from.
    QTest::newRow("run folder gone") << "3.1 8" << "" << same << "replacing" << "gone" << "7" << false << ""
                                     << "无法全部恢复为升级前的程序文件（该次升级的运行文件夹已不在），程序文件保持现状，"
                                        "其中可能新旧文件混杂；已记下须重新安装版本 3.1（发布序号 8）"
                                     << false << true;
}

void TstUpdaterRecovery::recordChecked() {
    QFETCH(QString, manifest);
    QFETCH(QString, kept);
    QFETCH(QJsonObject, claims);
    QFETCH(QString, phase);
    QFETCH(QString, runFolder);
    QFETCH(QString, stored);
    QFETCH(bool, committed);
    QFETCH(QString, plant);
    QFETCH(QString, note);
    QFETCH(bool, setAside);
    QFETCH(bool, filesNew);
    Keys keys, other;
    QTemporaryDir work;
    UpdaterClient c;
    ownFiles(c);
    c.client.ws().settings.set("updater", "public_key", keys.pub.toBase64());
    writeFile(c.system() + "/other.sys", "old sys");
    c.projectExec("INSERT INTO versions (version, updatetime, updatecmt, versionT) VALUES ('3.0', 'before', 'c', '1')");
    c.projectExec("CREATE TABLE versionrelease (versionT TEXT PRIMARY KEY, release INTEGER NOT NULL)");
    c.projectExec("INSERT INTO versionrelease (versionT, release) VALUES ('1', " + stored + ")");
    if (committed) c.projectExec("UPDATE versions SET version = ?, updatetime = ?", {kVersion, kTime});
    const QString rowsSql = "SELECT v.version, v.updatetime, v.updatecmt, v.versionT, r.release FROM versions v "
                            "JOIN versionrelease r ON r.versionT = v.versionT";
    const QStringList rowsBefore = c.projectRows(rowsSql);
    const QString clientIni = readFile(c.client.path("client.ini"));
    const auto oldTree = tree(c.program());
    const auto oldSystem = fileTree(c.system());

    // The run's package and its signed manifest.
    const QString src = work.filePath("src"), package = work.filePath("setup.rar");
    const QMap<QString, QByteArray> packaged{
        {"readme.txt", "new readme"}, {"d/added.txt", "added"}, {"system32/other.sys", "new sys"}};
    for (auto it = packaged.cbegin(); it != packaged.cend(); ++it) writeFile(src + "/" + it.key(), it.value());
    QVERIFY(makePackage(package, "5", src));
    QVERIFY(sign(keys, package, kVersion, "VONK", 8));
    const QByteArray runSig = readFile(package + ".sig");
    auto sigOf = [&](const QString& spec) -> QByteArray {
        if (spec.isEmpty()) return {};
        if (spec == "3.1 8") return runSig;
        if (spec == "beyond")
            return signedSig(keys, "size=1\nsha256=" + QByteArray(64, 'a') + "\nversion=3.1\nupdate_time=" + kTime.toUtf8() +
                                       "\nitem_id=VONK\nrelease=9223372036854775807\n");
        QStringList parts = spec.split(' ');
        const Keys& by = parts[0] == "other" ? other : keys;
        if (parts[0] == "other") parts.removeFirst();
        return manifestOf(by, parts[0], parts[1].toLongLong(), parts.value(2, "VONK"));
    };

    // The run's places, as the installation makes them.
    const QString run = c.program() + "/" + upd::kRunFolder;
    const upd::InstallTarget program{run + "/new", c.program(), run + "/old", run + "/made", run + "/swap", false};
    const upd::InstallTarget system{run + "/new/system32", c.system(), c.system() + "/" + upd::kSystemAside,
                                    run + "/made-system", c.system() + "/" + upd::kSystemSwap, true};
    QCOMPARE(::mkdir(QFile::encodeName(run).constData(), 0700), 0);
    QDir().mkpath(program.source);
    const QByteArray recordSig = sigOf(manifest);
    const QByteArray keptSig = kept.isEmpty() ? recordSig : sigOf(kept);
    if (!keptSig.isEmpty()) writeFile(run + "/manifest", keptSig);
    if (runFolder != "empty") {
        for (auto it = packaged.cbegin(); it != packaged.cend(); ++it) writeFile(program.source + "/" + it.key(), it.value());
        QVERIFY(QFile::copy(package, run + "/package"));
        QVERIFY(QFile::copy(package, program.source + "/setup.rar"));
    }
    QString error;
    QCOMPARE(upd::keepAside(program, &error), 0);
    if (runFolder != "empty") QCOMPARE(upd::keepAside(system, &error), 0);
    if (phase != "begun") {
        QCOMPARE(upd::replaceFiles(program, &error), 0);
        if (runFolder != "empty") QCOMPARE(upd::replaceFiles(system, &error), 0);
    }
    const QStringList runNames{upd::kRunFolder, upd::kSystemAside, upd::kSystemSwap};
    const auto newTree = fileTree(c.program(), kLauncherOwn + runNames);
    const auto newSystem = fileTree(c.system(), runNames);
    if (!plant.isEmpty()) writeFile(program.source + "/" + plant, "planted");
    if (runFolder == "gone") QVERIFY(QDir(run).removeRecursively());

    QJsonObject fields{{"version", kVersion}, {"updatetime", kTime}, {"updatecmt", "说明"}, {"versionT", "1"}, {"release", "8"}};
    if (!recordSig.isEmpty()) {
        upd::Manifest m;
        fields["manifest"] = QString(recordSig.toBase64());
        if (upd::readManifest(recordSig, &m).isEmpty()) {
            fields["version"] = m.version;
            fields["release"] = QString::number(m.release);
        }
    }
    for (auto it = claims.begin(); it != claims.end(); ++it) fields[it.key()] = it.value();
    auto record = platform::JournalRecord::begin(c.client.path(".journal"), "install", fields);
    QVERIFY(record && record->setPhase(phase));
    record.reset();  // the run is gone; its record stays

    QVERIFY(upd::recoverInstallation(*c.u));
    const QStringList messages = c.ui().messages();
    QCOMPARE(messages.size(), 1);
    QVERIFY2(messages[0].contains(note), qPrintable(messages[0]));
    // one account of what was done, never two that contradict each other
    QCOMPARE(messages[0].contains("未按该记录做任何改动") || messages[0].contains("均未改动"),
             !filesNew && !messages[0].contains("恢复"));
    const QStringList journal = QDir(c.client.path(".journal")).entryList(QDir::Files | QDir::Hidden);
    if (note == "上次升级（版本 3.1）在安装中途中断，已完成安装。") {
        // the comment, which no manifest carries, is the record's
        QCOMPARE(c.projectRows(rowsSql), QStringList{kVersion + "|" + kTime + "|说明|1|8"});
    } else if (messages[0].contains("已记下须重新安装")) {
        // marked mixed: the row matches no server version, the release number stays
        QCOMPARE(c.projectRows(rowsSql), QStringList{QString(rowsBefore.value(0)).replace("|before|", "|<null>|")});
    } else {
        QCOMPARE(c.projectRows(rowsSql), rowsBefore);
    }
    if (setAside) {
        QVERIFY2(messages[0].startsWith("发现一条无法核实的升级记录（") && messages[0].contains(".set-aside-"), qPrintable(messages[0]));
        QCOMPARE(journal.size(), 1);
        QVERIFY2(QRegularExpression("^install-.*\\.json\\.set-aside-[0-9]{14}$").match(journal[0]).hasMatch(),
                 qPrintable(journal[0]));
    } else {
        QCOMPARE(journal, QStringList());
    }
    auto expected = filesNew ? newTree : oldTree;
    // without a tree proved by a manifest of the station, nothing the run created is
    // deleted: it stays, a few named and the rest counted
    if (!filesNew && messages[0].contains("无法证明是该次升级新建的文件")) {
        int created = 0, named = 0;
        for (auto it = newTree.cbegin(); it != newTree.cend(); ++it)
            if (!oldTree.contains(it.key())) {
                ++created;
                named += messages[0].contains("【" + c.client.path(it.key()) + "】");
                expected[it.key()] = it.value();
            }
        QVERIFY2(named == std::min(created, 3), qPrintable(messages[0]));
        if (created > 3)
            QVERIFY2(messages[0].contains(QStringLiteral("等 %1 个（另有 %2 个未列出）").arg(created).arg(created - 3)),
                     qPrintable(messages[0]));
    }
    QCOMPARE(differences(tree(c.program()), expected), QStringList());
    QCOMPARE(differences(fileTree(c.system()), filesNew ? newSystem : oldSystem), QStringList());
    QCOMPARE(readFile(c.client.path("client.ini")), clientIni.toUtf8());
    QCOMPARE(runLeftovers(c.program()), QStringList());
    QCOMPARE(runLeftovers(c.system()), QStringList());
}

void TstUpdaterRecovery::eitherWayTakenAgain() {
    // Each step may be cut and taken again, or the other way taken after it: the folder
    // ends exactly old or exactly new.
    QTemporaryDir dir;
    const QString root = dir.filePath("root"), run = dir.filePath("run");
    writeFile(root + "/a.txt", "old a");
    writeFile(root + "/sub/b.txt", "old b");
    writeFile(root + "/keep.txt", "untouched");
    writeFile(run + "/new/a.txt", "new a");
    writeFile(run + "/new/sub/b.txt", "new b");
    writeFile(run + "/new/sub/c.txt", "new c");
    writeFile(run + "/new/made/deep/d.txt", "new d");
    const upd::InstallTarget t = runTarget(run, root);
    const auto oldTree = fileTree(root);
    QString error;
    QCOMPARE(upd::keepAside(t, &error), 0);
    QCOMPARE(fileTree(root), oldTree);
    QCOMPARE(upd::replaceFiles(t, &error), 0);
    QCOMPARE(upd::replaceFiles(t, &error), 0);
    const auto newTree = fileTree(root);
    QCOMPARE(newTree["sub/c.txt"], QByteArray("new c"));
    QCOMPARE(upd::rollBack(t, &error), 0);
    QCOMPARE(upd::rollBack(t, &error), 0);  // again, as after a cut during the first
    QCOMPARE(fileTree(root), oldTree);
    QCOMPARE(upd::replaceFiles(t, &error), 0);  // and forward once more
    QCOMPARE(fileTree(root), newTree);
    QCOMPARE(upd::rollBack(t, &error), 0);
    QCOMPARE(fileTree(root), oldTree);
}

void TstUpdaterRecovery::wayBackOnlyWhatTheRunDid() {
    // The way back removes only what the run created and restores only from kept files; a
    // copy never keeps a set-user-id or set-group-id bit.
    QTemporaryDir dir;
    const QString root = dir.filePath("root"), run = dir.filePath("run");
    writeFile(root + "/a.txt", "old a");
    writeFile(root + "/b.txt", "old b");
    writeFile(root + "/keep.txt", "not the run's");
    writeFile(run + "/new/a.txt", "new a");
    writeFile(run + "/new/b.txt", "new b");
    writeFile(run + "/new/sub/n.txt", "new n");
    const upd::InstallTarget t = runTarget(run, root);
    QString error;
    QCOMPARE(upd::keepAside(t, &error), 0);
    QCOMPARE(upd::replaceFiles(t, &error), 0);
    writeFile(run + "/new/keep.txt", "planted in the tree");  // after the kept list was written
    QVERIFY(QFile::remove(run + "/old/b.txt"));              // a kept file lost
    QCOMPARE(upd::rollBack(t, &error), ENOENT);
    QVERIFY2(error.contains("b.txt"), qPrintable(error));
    QCOMPARE(fileTree(root), (QMap<QString, QByteArray>{{"a.txt", "old a"}, {"b.txt", "new b"}, {"keep.txt", "not the run's"}}));

    const QString src = writeFile(dir.filePath("setid"), "x");
    QCOMPARE(::chmod(QFile::encodeName(src).constData(), 06755), 0);
    QCOMPARE(upd::copyFileDurably(src, dir.filePath("copy"), 06755), 0);
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(dir.filePath("copy")).constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0755));
}

void TstUpdaterRecovery::linksNeverFollowed() {
    // The record folder, the run folder and a folder of the program that a run's way back
    // goes through, each replaced by a link: never followed, named, and no later start fails.
    Keys keys;
    QTemporaryDir outside;
    UpdaterClient c;
    ownFiles(c);
    c.client.ws().settings.set("updater", "public_key", keys.pub.toBase64());
    const QString victim = outside.filePath("victim");
    writeFile(victim + "/keep.txt", "someone else's");
    writeFile(victim + "/install-1-1.json", R"({"operation":"install","phase":"undoing","versionT":"1"})");
    writeFile(victim + "/new/readme.txt", "planted");
    const auto victimBefore = fileTree(victim);
    const auto programBefore = tree(c.program());

    // .journal
    QVERIFY(QFile::link(victim, c.client.path(".journal")));
    QVERIFY(upd::recoverInstallation(*c.u));
    QCOMPARE(c.ui().messages().size(), 1);
    QVERIFY2(c.ui().messages()[0].contains("【" + c.client.path(".journal") + "】是链接"), qPrintable(c.ui().messages()[0]));
    QVERIFY(!platform::JournalRecord::begin(c.client.path(".journal"), "install", {}));
    QCOMPARE(fileTree(victim), victimBefore);
    QVERIFY(QFile::remove(c.client.path(".journal")));

    // the run folder, under a record the key cannot verify (no manifest)
    QVERIFY(QFile::link(victim, c.program() + "/" + upd::kRunFolder));
    auto record = platform::JournalRecord::begin(c.client.path(".journal"), "install",
                                                 {{"version", kVersion}, {"updatetime", kTime}, {"versionT", "1"}, {"release", "8"}});
    QVERIFY(record && record->setPhase("replacing"));
    record.reset();
    c.ui().reset();
    QVERIFY(upd::recoverInstallation(*c.u));
    QCOMPARE(c.ui().messages().size(), 1);
    QVERIFY2(c.ui().messages()[0].contains("【" + c.program() + "/" + upd::kRunFolder + "】是链接"),
             qPrintable(c.ui().messages()[0]));
    QCOMPARE(fileTree(victim), victimBefore);
    QCOMPARE(tree(c.program()), programBefore);
    QCOMPARE(runLeftovers(c.program()), QStringList());

    // a folder of the program, between the kill and the next start
    const QString run = c.program() + "/" + upd::kRunFolder;
    const upd::InstallTarget program{run + "/new", c.program(), run + "/old", run + "/made", run + "/swap", false};
    QCOMPARE(::mkdir(QFile::encodeName(run).constData(), 0700), 0);
    writeFile(program.source + "/sub/keep.txt", "new keep");
    writeFile(program.source + "/sub/added.txt", "added");
    QString error;
    QCOMPARE(upd::keepAside(program, &error), 0);
    QCOMPARE(upd::replaceFiles(program, &error), 0);
    QVERIFY(QDir(c.program()).rename("sub", "sub-moved"));
    QVERIFY(QFile::link(victim, c.client.path("sub")));
    record = platform::JournalRecord::begin(c.client.path(".journal"), "install",
                                            {{"version", kVersion}, {"updatetime", kTime}, {"versionT", "1"}, {"release", "8"}});
    QVERIFY(record && record->setPhase("replacing"));
    record.reset();
    c.ui().reset();
    QVERIFY(upd::recoverInstallation(*c.u));
    QCOMPARE(c.ui().messages().size(), 1);
    QVERIFY2(c.ui().messages()[0].contains("【" + c.client.path("sub") + "】是链接") &&
                 c.ui().messages()[0].contains("其中可能新旧文件混杂"),
             qPrintable(c.ui().messages()[0]));
    QCOMPARE(fileTree(victim), victimBefore);
    c.ui().reset();
    QVERIFY(upd::recoverInstallation(*c.u));  // and the next start has nothing left to do
    QVERIFY(c.ui().messages().isEmpty());
}

void TstUpdaterRecovery::linkInTheWayOfTheRun() {
    // A folder of the program that is a link where the package puts files: the run writes
    // nothing through it, says which, and leaves nothing to recover.
    Keys keys;
    QTemporaryDir served, outside;
    UpdaterClient c;
    ownFiles(c);
    const QString victim = outside.filePath("victim");
    writeFile(victim + "/f.txt", "someone else's");
    QVERIFY(QFile::link(victim, c.client.path("d1")));
    writeFile(served.filePath("src/readme.txt"), "new readme");
    writeFile(served.filePath("src/d1/f.txt"), "new f");
    const QString package = c.client.path("tmp/setup.rar");
    QVERIFY(makePackage(package, "5", served.filePath("src")));
    QVERIFY(sign(keys, package, kVersion, "VONK", 7));
    pending(c, keys);
    const auto before = tree(c.program());
    QVERIFY(!upd::InstallSetup(*c.u, package));
    QVERIFY2(c.u->form.Label2.contains("【" + c.client.path("d1") + "】是链接"), qPrintable(c.u->form.Label2));
    QCOMPARE(readFile(victim + "/f.txt"), QByteArray("someone else's"));
    QCOMPARE(tree(c.program()), before);
    QCOMPARE(runLeftovers(c.program()), QStringList());
    c.ui().reset();
    QVERIFY(upd::recoverInstallation(*c.u));
    QVERIFY(c.ui().messages().isEmpty());
}

void TstUpdaterRecovery::wayBackKeepsClientData_data() {
    QTest::addColumn<bool>("packageKept");  // the run folder still holds the package its manifest signs
    QTest::addColumn<QStringList>("stays");  // of the names the edited list says the run created
    QTest::newRow("package proves: only its names go") << true << QStringList{"project.mdb", "client.ini", "prog.dll"};
    QTest::newRow("no package: nothing is proved the run's") << false << QStringList{"project.mdb", "client.ini", "prog.dll"};
}

void TstUpdaterRecovery::wayBackKeepsClientData() {
    // The run folder's list of created files edited to name the client's data and a program
    // file, the record refused (the key changed): the way back deletes none of the client's
    // data, nor a name the run's package does not hold (without the package, none at all),
    // and names what it left.
    QFETCH(bool, packageKept);
    QFETCH(QStringList, stays);
    Keys keys;
    QTemporaryDir work;
    UpdaterClient c;
    ownFiles(c);
    c.client.writeFile("prog.dll", "a program file of the client");
    const QMap<QString, QByteArray> data{{"project.mdb", readFile(c.client.path("project.mdb"))},
                                         {"client.ini", readFile(c.client.path("client.ini"))},
                                         {"prog.dll", "a program file of the client"}};
    QVERIFY(!damagedRun(c, keys, work.path(), packageKept, data.keys(), "replacing").isEmpty());
    c.client.ws().settings.set("updater", "public_key", Keys().pub.toBase64());

    QVERIFY(upd::recoverInstallation(*c.u));
    QCOMPARE(c.ui().messages().size(), 1);
    const QString message = c.ui().messages()[0];
    for (auto it = data.cbegin(); it != data.cend(); ++it) {
        QCOMPARE(QFile::exists(c.client.path(it.key())), stays.contains(it.key()));
        if (stays.contains(it.key())) {
            QCOMPARE(readFile(c.client.path(it.key())), it.value());
            QVERIFY2(message.contains(c.client.path(it.key())), qPrintable(message));
        }
    }
    QCOMPARE(QFile::exists(c.client.path("d/added.txt")), !packageKept);
    QCOMPARE(readFile(c.client.path("readme.txt")), QByteArray("old readme"));
    QCOMPARE(runLeftovers(c.program()), QStringList());
}

void TstUpdaterRecovery::wayBackWithoutPackage() {
    // A verified record whose run folder lost its package, its list of created files naming
    // an old program file: the way back puts the kept originals back but deletes no name it
    // cannot prove the run's, names them, and never says the station is restored. The
    // station is marked mixed: every start says so and names the release to install again,
    // until an installation of a release completes.
    Keys keys;
    QTemporaryDir work;
    UpdaterClient c;
    ownFiles(c);
    pending(c, keys);
    c.client.writeFile("prog.dll", "an old program file");
    c.projectExec("INSERT INTO versions (version, updatetime, updatecmt, versionT) VALUES ('3.0', 'before', 'c', '1')");
    c.projectExec("CREATE TABLE versionrelease (versionT TEXT PRIMARY KEY, release INTEGER NOT NULL)");
    c.projectExec("INSERT INTO versionrelease (versionT, release) VALUES ('1', 7)");
    const QString package = damagedRun(c, keys, work.path(), false, {"prog.dll"}, "undoing");
    QVERIFY(!package.isEmpty());

    QVERIFY(upd::recoverInstallation(*c.u));
    QCOMPARE(c.ui().messages().size(), 1);
    QString message = c.ui().messages()[0];
    QVERIFY2(!message.contains("已恢复为升级前的程序文件") && message.contains(c.client.path("prog.dll")) &&
                 message.contains("新旧混杂") && message.contains("版本 3.1（发布序号 8）"),
             qPrintable(message));
    QCOMPARE(readFile(c.client.path("prog.dll")), QByteArray("an old program file"));
    QCOMPARE(readFile(c.client.path("readme.txt")), QByteArray("old readme"));
    QCOMPARE(runLeftovers(c.program()), QStringList());

    // every later start says it first, naming the release, while the server offers another
    for (int start = 0; start < 2; ++start) {
        c.ui().reset();
        QVERIFY(upd::recoverInstallation(*c.u));
        QCOMPARE(c.ui().messages().size(), 1);
        message = c.ui().messages()[0];
        QVERIFY2(message.contains("新旧混杂") && message.contains("版本 3.1（发布序号 8）"), qPrintable(message));
    }

    // the server's previous version (the release installed before) cannot put it right: said so
    const QString again = c.client.path("tmp/setup.rar");
    QDir().mkpath(c.client.path("tmp"));
    QVERIFY(QFile::copy(package, again));
    QVERIFY(sign(keys, again, "3.0", "VONK", 7));
    c.u->form.Text1 = "3.0";
    QVERIFY(!upd::InstallSetup(*c.u, again));
    QVERIFY2(c.u->form.Label2.contains("新旧混杂，须重新安装版本 3.1（发布序号 8）"), qPrintable(c.u->form.Label2));
    QVERIFY(QFile::remove(again) && QFile::remove(again + ".sig"));
    c.u->form.Text1 = kVersion;

    // exactly that release may be installed once more; then the station is one release again
    QVERIFY(QFile::copy(package, again) && QFile::copy(package + ".sig", again + ".sig"));
    QVERIFY2(upd::InstallSetup(*c.u, again), qPrintable(c.u->form.Label2));
    QCOMPARE(readFile(c.client.path("readme.txt")), QByteArray("new readme"));
    QCOMPARE(readFile(c.client.path("prog.dll")), QByteArray("an old program file"));
    c.ui().reset();
    QVERIFY(upd::recoverInstallation(*c.u));
    QVERIFY(c.ui().messages().isEmpty());
}

void TstUpdaterRecovery::wayBackWithoutRoom() {
    // A file system with no inode left: a kept original cannot be linked back, so it is
    // renamed back, and a way back taken again after that finds it in place. Needs a small
    // tmpfs of its own, which only root can mount.
    QTemporaryDir dir;
    const QString root = dir.filePath("root"), run = dir.filePath("root/run");
    QVERIFY(QDir().mkpath(root));
    const Tmpfs small(root, "size=1m,nr_inodes=64");
    if (!small.mounted()) QSKIP("no tmpfs can be mounted here (it needs root)");
    writeFile(root + "/a.txt", "old a");
    writeFile(root + "/sub/b.txt", "old b");
    writeFile(run + "/new/a.txt", "new a");
    writeFile(run + "/new/sub/b.txt", "new b");
    const upd::InstallTarget t = runTarget(run, root);
    QString error;
    QCOMPARE(upd::keepAside(t, &error), 0);
    QCOMPARE(upd::replaceFiles(t, &error), 0);
    // every inode taken
    int fillers = 0;
    while (::mkdir(QFile::encodeName(root + "/fill" + QString::number(fillers)).constData(), 0700) == 0) ++fillers;
    QCOMPARE(errno, ENOSPC);
    QVERIFY(::link(QFile::encodeName(root + "/a.txt").constData(), QFile::encodeName(root + "/probe").constData()) != 0);
    QCOMPARE(upd::rollBack(t, &error), 0);
    QCOMPARE(readFile(root + "/a.txt"), QByteArray("old a"));
    QCOMPARE(readFile(root + "/sub/b.txt"), QByteArray("old b"));
    QCOMPARE(upd::rollBack(t, &error), 0);  // again, as after a cut: nothing claimed gone
    QCOMPARE(readFile(root + "/a.txt"), QByteArray("old a"));
}

void TstUpdaterRecovery::recordNotDealtWithKeepsRunFolder() {
    // A record the start cannot take up (its lock is held) is named, its run folder stays,
    // and no installation starts over it.
    Keys keys;
    UpdaterClient c;
    ownFiles(c);
    pending(c, keys);
    const QString run = c.program() + "/" + upd::kRunFolder;
    writeFile(run + "/old/readme.txt", "old readme");
    QFile::setPermissions(run, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    auto record = platform::JournalRecord::begin(c.client.path(".journal"), "install",
                                                 {{"version", kVersion}, {"updatetime", kTime}, {"versionT", "1"}, {"release", "7"}});
    QVERIFY(record && record->setPhase("replacing"));
    QVERIFY(upd::recoverInstallation(*c.u));
    QCOMPARE(c.ui().messages().size(), 1);
    QVERIFY2(c.ui().messages()[0].contains("未能处理") && c.ui().messages()[0].contains(c.client.path(".journal/install-")),
             qPrintable(c.ui().messages()[0]));
    QCOMPARE(readFile(run + "/old/readme.txt"), QByteArray("old readme"));
    QTemporaryDir work;
    writeFile(work.filePath("src/readme.txt"), "new readme");
    const QString package = c.client.path("tmp/setup.rar");
    QDir().mkpath(c.client.path("tmp"));
    QVERIFY(makePackage(package, "5", work.filePath("src")));
    QVERIFY(sign(keys, package, kVersion, "VONK", 7));
    QVERIFY(!upd::InstallSetup(*c.u, package));
    QVERIFY2(c.u->form.Label2.contains("仍未处理"), qPrintable(c.u->form.Label2));
    QCOMPARE(readFile(run + "/old/readme.txt"), QByteArray("old readme"));
    QCOMPARE(readFile(c.client.path("readme.txt")), QByteArray("old readme"));
}

QTEST_MAIN(TstUpdaterRecovery)
#include "tst_updaterrecovery.moc"
