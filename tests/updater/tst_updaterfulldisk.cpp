// Installations on a full disk: the program folder on a small tmpfs (byte and inode
// limits) with exactly the room that the installation asks for. A launcher killed at each
// step ends exactly old or exactly new at the next start; a station left mixed installs its
// release again in that room; a mark that cannot be written is never forgotten.
// Mounting a tmpfs needs root: elsewhere these tests skip.
#include "updater/clientfixture.h"

#include "platform/journal.h"

#include "support/childsignals.h"
#include "updater/diskspace.h"
#include "updater/install.h"
#include "updater/upgrade.h"
#include "workstation/componentregistry.h"

#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pkgtest;

namespace {
const QString kStatusPage = "/xmlRequest/XmlCheckServerStatus.aspx";
const QString kVersionPage = "/xmlRequest/Xmlclientversion.aspx";

QStringList installRecords(UpdaterClient& c) {
    return QDir(c.client.path(".journal")).entryList({"install-*.json"}, QDir::Files | QDir::Hidden);
}

// A station of release 3.0 (release number 6) whose server offers 3.1 (release 7): a
// package that replaces, adds and nests files, brings files for the system folder (the
// scoring component among them) and one large file. Its program folder is a tmpfs with
// exactly the room the installation asks for.
struct TightStation {
    Keys keys;
    QTemporaryDir served, work, saved, state;
    UpdaterClient c;
    std::unique_ptr<Tmpfs> disk;
    std::unique_ptr<ExamServer> server;
    QString package;
    QMap<QString, QByteArray> oldTree, newTree, oldSystem, newSystem;

    int many = 0;                  // more small files, two to a folder
    bool carriesLauncher = false;  // the package brings Telquist.exe and regcomponent

    // False when no tmpfs can be mounted here; the test checks `ready` for the rest.
    bool mount() {
        const QString src = work.filePath("src");
        for (int i = 0; i < 24; ++i)
            writeFile(QStringLiteral("%1/d%2/f%3.txt").arg(src).arg(i % 3).arg(i), "new " + QByteArray::number(i));
        for (int i = 0; i < many; ++i)
            writeFile(QStringLiteral("%1/many/m%2/f%3.txt").arg(src).arg(i / 2).arg(i), "many " + QByteArray::number(i));
        if (carriesLauncher) {
            writeFile(src + "/Telquist.exe", "the new launcher");
            copyExecutable(kBin + "/regcomponent", src + "/regcomponent");
        }
        writeFile(src + "/readme.txt", "new readme");
        writeFile(src + "/big/new.bin", noise(1 << 20, 4));
        writeFile(src + "/system32/other.sys", "new sys");
        QFile::copy(componentLib("quick"), src + "/system32/Tarrowin.dll");
        package = served.filePath("VONK/uploads/soft/setup.rar");
        ready = makePackage(package, "5", src) && sign(keys, package, kVersion, "VONK", 7);
        if (!ready) return true;

        ownFiles(c);
        c.client.writeFile("d1/f1.txt", "old 1");
        c.client.writeFile("d2/own.txt", "not in the package");
        c.client.writeFile("big/new.bin", noise(1 << 20, 5));  // replaced by the package's
        writeFile(c.system() + "/other.sys", "old sys");
        c.projectExec("INSERT INTO versions (version, updatetime, updatecmt, versionT) VALUES ('3.0', 'before', 'c', '1')");
        c.projectExec("CREATE TABLE versionrelease (versionT TEXT PRIMARY KEY, release INTEGER NOT NULL)");
        c.projectExec("INSERT INTO versionrelease (versionT, release) VALUES ('1', 6)");
        ready = copyExecutable(kBin + "/Telquist.exe", c.client.path("Telquist.exe"));
        c.client.ws().settings.set("updater", "public_key", keys.pub.toBase64());

        // the program folder moved onto a tmpfs, then held to what it uses and what the
        // installation asks for
        ready = ready && QProcess::execute("cp", {"-a", c.program() + "/.", saved.path()}) == 0;
        disk = std::make_unique<Tmpfs>(c.program(), "size=64m,nr_inodes=16384");
        if (!disk->mounted()) return false;
        ready = ready && QProcess::execute("cp", {"-a", saved.path() + "/.", c.program()}) == 0;
        QDir().mkpath(c.client.path("tmp"));
        struct statvfs v {};
        ready = ready && ::statvfs(QFile::encodeName(c.program()).constData(), &v) == 0;
        const qint64 usedBytes = qint64(v.f_blocks - v.f_bfree) * qint64(v.f_frsize);
        const qint64 usedFiles = qint64(v.f_files - v.f_ffree);
        const upd::Room room = upd::installRoom(*c.u, package);
        ready = ready && room.bytes > 2 * QFileInfo(package).size() &&
                QProcess::execute("mount", {"-o", QStringLiteral("remount,size=%1,nr_inodes=%2")
                                                      .arg(usedBytes + room.bytes)
                                                      .arg(usedFiles + room.files),
                                            c.program()}) == 0;
        ready = ready && ::statvfs(QFile::encodeName(c.program()).constData(), &v) == 0 &&
                qint64(v.f_bavail) * qint64(v.f_frsize) == room.bytes;

        oldTree = tree(c.program());
        oldSystem = fileTree(c.system());
        newTree = oldTree;
        const auto packaged = fileTree(src);
        for (auto it = packaged.cbegin(); it != packaged.cend(); ++it) newTree[it.key()] = it.value();
        newTree["setup.rar"] = readFile(package);
        newTree.remove("Telquist.exe");  // the launcher's own, compared on its own
        newSystem = oldSystem;
        newSystem["other.sys"] = "new sys";
        newSystem["Tarrowin.dll"] = readFile(componentLib("quick"));
        return true;
    }
    bool ready = false;

    void serve(const QString& version) {
        server = std::make_unique<ExamServer>(ExamServer::Options{
            QJsonObject{{"POST /VONK" + kStatusPage, httpReply(200, "<root/>")},
                        {"POST /VONK" + kVersionPage,
                         httpReply(200, "<root><version_no>" + version + "</version_no><update_time>" + kTime +
                                            "</update_time><soft_cmt>" + kCmt + "</soft_cmt></root>")}},
            served.path(), {}, {}});
        c.client.writeIni({{"item_id", "VONK"}, {"server", server->baseUrl()}});
        oldTree["client.ini"] = newTree["client.ini"] = readFile(c.client.path("client.ini"));
    }

    // A real launcher that installs what the server offers and kills itself at `step`.
    bool launchKilledAt(const QString& step) {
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
        env.insert("XDG_STATE_HOME", state.path());
        env.insert(upd::kCrashVariable, step);
        launcher.setProcessEnvironment(env);
        launcher.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        launcher.start(c.client.path("Telquist.exe"), {});
        if (!launcher.waitForFinished(60000)) {
            launcher.kill();
            launcher.waitForFinished();
            return false;
        }
        server.reset();
        return launcher.exitStatus() == QProcess::CrashExit;
    }

    // The launcher as the version check leaves it, the package offered in its work folder.
    bool offered() {
        pending(c, keys);
        QDir().mkpath(c.client.path("tmp"));
        for (const char* name : {"setup.rar", "setup.rar.sig"}) QFile::remove(c.client.path(QStringLiteral("tmp/") + name));
        return QFile::copy(package, c.client.path("tmp/setup.rar")) &&
               QFile::copy(package + ".sig", c.client.path("tmp/setup.rar.sig"));
    }

    // The installation run in a child of the test that kills itself at `step`, as the
    // launcher does (the launcher's own start would stop at the box that the station is
    // mixed). True when it was killed there.
    bool installKilledAt(const QString& step) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            support::tieToTest();
            qputenv(upd::kCrashVariable, step.toUtf8());
            const bool done = upd::InstallSetup(*c.u, c.client.path("tmp/setup.rar"));
            ::_exit(done ? 0 : 1);
        }
        int status = 0;
        return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    // What the start needs to run and to say that the station is mixed.
    bool startsAndSays() {
        for (const char* name : {"Telquist.exe", "regcomponent"}) {
            struct stat st {};
            if (::lstat(QFile::encodeName(c.client.path(name)).constData(), &st) != 0 || !S_ISREG(st.st_mode) ||
                st.st_size == 0)
                return false;
        }
        return true;
    }

    bool exactlyNew() {
        if (carriesLauncher && readFile(c.client.path("Telquist.exe")) != "the new launcher") return false;
        return differences(tree(c.program()), newTree).isEmpty() && differences(fileTree(c.system()), newSystem).isEmpty() &&
               upd::recordedRelease(*c.u, "1") == 7 &&
               ws::components::lookup(c.registry(), "Stand.quick") == c.system() + "/Tarrowin.dll";
    }
};
}  // namespace

class TstUpdaterFullDisk : public QObject {
    Q_OBJECT
private slots:
    void cutOnExactRoom_data();
    void cutOnExactRoom();
    void mixedStationInstallsAgain();
    void noRoomAtRecovery();
    void mixedReinstallKeepsLauncher_data();
    void mixedReinstallKeepsLauncher();
    void mixedMarkNotWritten_data();
    void mixedMarkNotWritten();
    void registrationMarkNotWritten();
};

void TstUpdaterFullDisk::cutOnExactRoom_data() {
    QTest::addColumn<QString>("step");
    QTest::addColumn<bool>("becomesNew");
    QTest::addColumn<int>("many");
    QTest::newRow("unpacked") << "unpacked" << false << 0;
    QTest::newRow("record begun") << "begun" << false << 0;
    QTest::newRow("old files aside") << "aside" << false << 0;
    QTest::newRow("half replaced") << "replacing" << true << 0;
    QTest::newRow("all replaced") << "replaced" << true << 0;
    QTest::newRow("installed") << "installed" << true << 0;
    QTest::newRow("version recorded") << "recorded" << true << 0;
    QTest::newRow("registered") << "committed" << true << 0;
    QTest::newRow("cleaned up") << "cleaned" << true << 0;
    // many small files in many folders: the proof after the cut needs no room of its own
    QTest::newRow("half replaced, 600 more files") << "replacing" << true << 600;
    QTest::newRow("all replaced, 600 more files") << "replaced" << true << 600;
    QTest::newRow("installed, 600 more files") << "installed" << true << 600;
}

void TstUpdaterFullDisk::cutOnExactRoom() {
    // The launcher killed at a step of an installation whose disk has just the room it
    // asked for: the next start, server gone, ends exactly old or exactly new in that room
    // (it never unpacks a second tree), with nothing of the run behind.
    QFETCH(QString, step);
    QFETCH(bool, becomesNew);
    QFETCH(int, many);
    TightStation s;
    s.many = many;
    if (!s.mount()) QSKIP("no tmpfs can be mounted here (it needs root)");
    QVERIFY(s.ready);
    s.serve(kVersion);
    QVERIFY2(s.launchKilledAt(step), "the launcher did not reach the step");

    QVERIFY(upd::recoverInstallation(*s.c.u));
    const QStringList messages = s.c.ui().messages();
    for (const QString& m : messages) QVERIFY2(!m.contains("混杂") && !m.contains("磁盘空间不足"), qPrintable(m));
    QCOMPARE(differences(tree(s.c.program()), becomesNew ? s.newTree : s.oldTree), QStringList());
    QCOMPARE(differences(fileTree(s.c.system()), becomesNew ? s.newSystem : s.oldSystem), QStringList());
    QCOMPARE(upd::recordedRelease(*s.c.u, "1"), becomesNew ? 7 : 6);
    QCOMPARE(runLeftovers(s.c.program()), QStringList());
    QCOMPARE(installRecords(s.c), QStringList());
    if (becomesNew) QVERIFY(s.exactlyNew());
}

void TstUpdaterFullDisk::mixedStationInstallsAgain() {
    // Cut half-way through the replacement, the run's package lost before the next start:
    // the way back cannot prove the files the run created and leaves them, the station is
    // marked mixed. In the room the installation asked for, the release installs again
    // once it is offered, and the station is exactly new.
    TightStation s;
    if (!s.mount()) QSKIP("no tmpfs can be mounted here (it needs root)");
    QVERIFY(s.ready);
    s.serve(kVersion);
    QVERIFY2(s.launchKilledAt("replacing"), "the launcher did not reach the step");
    QVERIFY(QFile::remove(s.c.program() + "/" + upd::kRunFolder + "/package"));
    QVERIFY(upd::recoverInstallation(*s.c.u));
    QCOMPARE(s.c.ui().messages().size(), 1);
    QVERIFY2(s.c.ui().messages()[0].contains("新旧混杂") && s.c.ui().messages()[0].contains("服务器提供该版本时将重新安装"),
             qPrintable(s.c.ui().messages()[0]));

    // an older release is refused in words that say why, and is never fetched
    s.serve("3.0");
    s.c.ui().reset();
    pending(s.c, s.keys, s.server->baseUrl());
    s.c.u->form.Text1 = "3.0";
    QVERIFY(sign(s.keys, s.package, "3.0", "VONK", 6));
    QDir(s.c.client.path("tmp")).removeRecursively();
    QDir().mkpath(s.c.client.path("tmp"));
    upd::DownloadSetup(*s.c.u);
    QVERIFY(!upd::InstallSetup(*s.c.u, s.c.client.path("tmp/setup.rar")));
    const QString line = s.c.u->form.Label2;
    QVERIFY2(line.contains("新旧混杂") && line.contains("版本 3.1（发布序号 7）") && line.contains("3.0") &&
                 !line.contains("校验"),
             qPrintable(line));
    for (const auto& r : s.server->requests()) QVERIFY2(!(r.method == "GET" && r.path.endsWith("setup.rar")), qPrintable(r.path));
    QVERIFY(!QFileInfo::exists(s.c.client.path("tmp/setup.rar")));
    QVERIFY(sign(s.keys, s.package, kVersion, "VONK", 7));
    s.server.reset();

    // the marked release, offered again, installs whole
    QVERIFY(s.offered());
    s.c.ui().reset();
    QVERIFY2(upd::InstallSetup(*s.c.u, s.c.client.path("tmp/setup.rar")), qPrintable(s.c.u->form.Label2));
    QVERIFY(s.exactlyNew());
    QCOMPARE(runLeftovers(s.c.program()), QStringList());
    s.c.ui().reset();
    QVERIFY(upd::recoverInstallation(*s.c.u));
    QVERIFY(s.c.ui().messages().isEmpty());
}

void TstUpdaterFullDisk::noRoomAtRecovery() {
    // Cut half-way through the replacement, then another writer takes every block and inode
    // of the disk: the proof cannot be finished in place, which is no difference. The record
    // and the tree stay, the box names the full disk (and no list of files), the launcher does
    // not go on; the next start with room completes the run.
    TightStation s;
    s.many = 200;
    if (!s.mount()) QSKIP("no tmpfs can be mounted here (it needs root)");
    QVERIFY(s.ready);
    s.serve(kVersion);
    QVERIFY2(s.launchKilledAt("replacing"), "the launcher did not reach the step");
    const QString filler = s.c.client.path("tmp/filler");
    fillUp(filler, true);
    for (int start = 0; start < 2; ++start) {
        s.c.ui().reset();
        QVERIFY(!upd::recoverInstallation(*s.c.u));
        QCOMPARE(s.c.ui().messages().size(), 1);
        const QString message = s.c.ui().messages()[0];
        QVERIFY2(message.contains(upd::diskFullNote(s.c.program())) && message.contains("升级记录已保留") &&
                     !message.contains("不符") && message.count("【") <= 4,
                 qPrintable(message));
        QCOMPARE(installRecords(s.c).size(), 1);
        QCOMPARE(upd::recordedRelease(*s.c.u, "1"), 6);
        QVERIFY(QFileInfo(s.c.program() + "/" + upd::kRunFolder + "/new").isDir());
    }
    QVERIFY(QFile::remove(filler));
    for (int i = 0; QFile::remove(filler + "-" + QString::number(i)); ++i) {
    }
    s.c.ui().reset();
    QVERIFY(upd::recoverInstallation(*s.c.u));
    for (const QString& m : s.c.ui().messages()) QVERIFY2(!m.contains("混杂") && !m.contains("磁盘空间不足"), qPrintable(m));
    QVERIFY(s.exactlyNew());
    QCOMPARE(installRecords(s.c), QStringList());
    QCOMPARE(runLeftovers(s.c.program()), QStringList());
}

void TstUpdaterFullDisk::mixedReinstallKeepsLauncher_data() {
    QTest::addColumn<QString>("step");  // "full": the disk filled before the re-install starts
    QTest::newRow("program files cleared") << "cleared";
    QTest::newRow("unpacked") << "unpacked";
    QTest::newRow("record begun") << "begun";
    QTest::newRow("old files aside") << "aside";
    QTest::newRow("half replaced") << "replacing";
    QTest::newRow("all replaced") << "replaced";
    QTest::newRow("disk full") << "full";
}

void TstUpdaterFullDisk::mixedReinstallKeepsLauncher() {
    // A station left mixed by a release that brings the launcher and the registration
    // program, installed again in the room the installation asked for, killed at each step
    // or refused for a full disk: the launcher and the registration program are always
    // there, and every start says that the station is mixed until it is exactly new.
    QFETCH(QString, step);
    TightStation s;
    s.carriesLauncher = true;
    if (!s.mount()) QSKIP("no tmpfs can be mounted here (it needs root)");
    QVERIFY(s.ready);
    s.serve(kVersion);
    QVERIFY2(s.launchKilledAt("replacing"), "the launcher did not reach the step");
    QVERIFY(QFile::remove(s.c.program() + "/" + upd::kRunFolder + "/package"));
    QVERIFY(upd::recoverInstallation(*s.c.u));
    QVERIFY(s.startsAndSays());
    QVERIFY(s.offered());
    const QString filler = s.c.client.path("tmp/filler");
    if (step == "full") {
        fillUp(filler, true);
        s.c.ui().reset();
        QVERIFY(!upd::InstallSetup(*s.c.u, s.c.client.path("tmp/setup.rar")));
        QVERIFY2(s.c.u->form.Label2.contains("磁盘空间不足"), qPrintable(s.c.u->form.Label2));
    } else {
        QVERIFY2(s.installKilledAt(step), "the installation did not reach the step");
    }
    QVERIFY(s.startsAndSays());
    for (int start = 0; start < 2; ++start) {
        s.c.ui().reset();
        QVERIFY(upd::recoverInstallation(*s.c.u));
        QVERIFY(s.startsAndSays());
        const QString said = s.c.ui().messages().join("\n");
        QVERIFY2(said.contains("新旧混杂") || s.exactlyNew(),
                 qPrintable(said + differences(tree(s.c.program()), s.newTree).join(", ") +
                            differences(fileTree(s.c.system()), s.newSystem).join(", ")));
    }
}

void TstUpdaterFullDisk::mixedMarkNotWritten_data() {
    QTest::addColumn<QString>("fault");  // full: the database's disk full; refused: its write refused
    QTest::newRow("disk full") << "full";
    QTest::newRow("write refused") << "refused";
}

void TstUpdaterFullDisk::mixedMarkNotWritten() {
    // The way back cannot finish and the mixed mark cannot be written: the record that
    // knows stays, every start says that the station is mixed and does not let the
    // launcher go on (so the exam client is never started on it), until the mark is written;
    // from then on the mark says it.
    QFETCH(QString, fault);
    TightStation s;
    if (!s.mount()) QSKIP("no tmpfs can be mounted here (it needs root)");
    QVERIFY(s.ready);
    s.serve(kVersion);
    QVERIFY2(s.launchKilledAt("replacing"), "the launcher did not reach the step");
    QVERIFY(QFile::remove(s.c.program() + "/" + upd::kRunFolder + "/package"));
    const QString filler = s.c.client.path("tmp/filler");
    if (fault == "full") {
        fillUp(filler, true);  // another writer takes every block and inode of the disk
    } else {
        s.c.projectExec("CREATE TABLE versionreinstall (versionT TEXT PRIMARY KEY, release INTEGER NOT NULL, version TEXT)");
        s.c.projectExec("CREATE TRIGGER refused BEFORE INSERT ON versionreinstall BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    }
    for (int start = 0; start < 2; ++start) {
        s.c.ui().reset();
        QVERIFY(!upd::recoverInstallation(*s.c.u));
        QCOMPARE(s.c.ui().messages().size(), 1);
        const QString message = s.c.ui().messages()[0];
        QVERIFY2(message.contains("新旧混杂") && message.contains("版本 3.1（发布序号 7）") && message.contains("不会启动考试客户端"),
                 qPrintable(message));
        QCOMPARE(installRecords(s.c).size(), 1);
    }
    s.server.reset();

    // the fault gone, the next start writes the mark; every start after says it
    if (fault == "full") {
        QVERIFY(QFile::remove(filler));
        for (int i = 0; QFile::remove(filler + "-" + QString::number(i)); ++i) {
        }
    } else {
        s.c.projectExec("DROP TRIGGER refused");
    }
    for (int start = 0; start < 2; ++start) {
        s.c.ui().reset();
        QVERIFY(upd::recoverInstallation(*s.c.u));
        QCOMPARE(s.c.ui().messages().size(), 1);
        QVERIFY2(s.c.ui().messages()[0].contains("新旧混杂") && s.c.ui().messages()[0].contains("版本 3.1（发布序号 7）"),
                 qPrintable(s.c.ui().messages()[0]));
        QCOMPARE(installRecords(s.c), QStringList());
    }
    QCOMPARE(s.c.projectRows("SELECT version, updatetime FROM versions"), QStringList{"3.0|<null>"});
}

void TstUpdaterFullDisk::registrationMarkNotWritten() {
    // The registry cannot be written and neither can the mark that the registration is still
    // to do: the next start says only that, never that the run was cut short, and registers
    // once it can.
    Keys keys;
    UpdaterClient c;
    ownFiles(c);
    pending(c, keys);
    QTemporaryDir work;
    writeFile(work.filePath("src/readme.txt"), "new readme");
    QVERIFY(QDir().mkpath(work.filePath("src/system32")));
    QVERIFY(QFile::copy(componentLib("quick"), work.filePath("src/system32/Tarrowin.dll")));
    const QString package = c.client.path("tmp/setup.rar");
    QDir().mkpath(c.client.path("tmp"));
    QVERIFY(makePackage(package, "5", work.filePath("src")) && sign(keys, package));
    QVERIFY(QDir().mkpath(c.registry()));  // a folder where the registry file goes
    c.projectExec("CREATE TABLE componentpending (library TEXT PRIMARY KEY, version TEXT NOT NULL)");
    c.projectExec("CREATE TRIGGER refused BEFORE INSERT ON componentpending BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    QVERIFY(upd::InstallSetup(*c.u, package));
    QCOMPARE(readFile(c.client.path("readme.txt")), QByteArray("new readme"));

    c.ui().reset();
    QVERIFY(upd::recoverInstallation(*c.u));
    QCOMPARE(c.ui().messages().size(), 1);
    QVERIFY2(c.ui().messages()[0].contains("未能注册") && !c.ui().messages()[0].contains("中断"),
             qPrintable(c.ui().messages()[0]));
    QCOMPARE(installRecords(c).size(), 1);

    QVERIFY(QDir(c.registry()).removeRecursively());
    c.ui().reset();
    QVERIFY(upd::recoverInstallation(*c.u));
    QCOMPARE(c.ui().messages(), QStringList{"组件 Tarrowin.dll 已注册（升级（版本 3.1）安装时未能注册）。"});
    QCOMPARE(ws::components::lookup(c.registry(), "Stand.quick"), c.system() + "/Tarrowin.dll");
    QCOMPARE(installRecords(c), QStringList());
    c.ui().reset();
    QVERIFY(upd::recoverInstallation(*c.u));
    QVERIFY(c.ui().messages().isEmpty());
}

QTEST_MAIN(TstUpdaterFullDisk)
#include "tst_updaterfulldisk.moc"
