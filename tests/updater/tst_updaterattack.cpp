// What another account can do to the launcher through the client folder: plant, swap,
// hold or fill what the launcher uses. The launcher acts only in a folder that no one
// else can change and only on the user's own entries, and names what it leaves alone.
#include "updater/clientfixture.h"

#include "platform/settings.h"
#include "updater/install.h"
#include "updater/replacement.h"
#include "updater/startup.h"
#include "updater/upgrade.h"
#include "workstation/componentregistry.h"

#include <QtTest>

#include "updater/serverset.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr uid_t kNobody = 65534;
const QString kPackage = "/uploads/soft/setup.rar";

bool isRoot() { return ::geteuid() == 0; }

void chmodOf(const QString& path, mode_t mode) { QVERIFY(::chmod(QFile::encodeName(path).constData(), mode) == 0); }
void giveAway(const QString& path) { QVERIFY(::lchown(QFile::encodeName(path).constData(), kNobody, kNobody) == 0); }

// A folder of the user's outside the client folder whose files nothing may delete.
struct Victim {
    QTemporaryDir dir;
    Victim() {
        for (int i = 0; i < 5; ++i) writeFile(dir.filePath(QStringLiteral("own%1.txt").arg(i)), "mine");
    }
    QString path() const { return dir.path(); }
    int files() const { return int(QDir(dir.path()).entryList(QDir::Files).size()); }
};

struct Served {
    QTemporaryDir files;
    std::unique_ptr<ExamServer> server;
    explicit Served(const QByteArray& package) {
        writeFile(files.path() + kPackage, package);
        writeFile(files.path() + kPackage + ".sig", "signature");
        server = std::make_unique<ExamServer>(ExamServer::Options{{}, files.path(), {}, {}});
    }
};

// The folder's mode put back so the temporary folder can go.
struct ModeBack {
    QString path;
    ~ModeBack() { ::chmod(QFile::encodeName(path).constData(), 0700); }
};
}  // namespace

class TstUpdaterAttack : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { platform::Settings::setGroupLookup({}); }
    void untrustedClientFolder_data();
    void untrustedClientFolder();
    void foreignEntriesNotUsed_data();
    void foreignEntriesNotUsed();
    void tmpLinkNotEmptied();
    void cleanUpNeverFollowsLinks();
    void lockOutsideUntrustedFolder();
    void lockOnFullDisk();
    void readOnlyClientFolder();
    void fullDiskNamed_data();
    void fullDiskNamed();
};

void TstUpdaterAttack::untrustedClientFolder_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("sharedGroup");
    QTest::newRow("writable by all") << 0777 << false;
    QTest::newRow("sticky, writable by all") << 01777 << false;
    QTest::newRow("group of several accounts") << 0770 << true;
}

void TstUpdaterAttack::untrustedClientFolder() {
    QFETCH(int, mode);
    QFETCH(bool, sharedGroup);
    UpdaterClient c;
    QDir().mkpath(c.system());
    QVERIFY(QDir().mkpath(c.client.path("DLL")));
    QVERIFY(QFile::copy(componentLib("quick"), c.client.path("DLL/planted.so")));
    c.client.writeFile("noreg/planted.dat", "x");
    c.client.writeFile("tmp/laid.txt", "theirs");
    c.client.writeFile(upd::kRunFolderDone + "/left.txt", "x");
    if (sharedGroup)
        platform::Settings::setGroupLookup([](unsigned) {
            platform::Settings::Group g;
            g.found = true;
            g.name = "team";
            g.members = {{"me", qint64(::geteuid())}, {"other", 4242}};
            return g;
        });
    ModeBack back{c.program()};
    chmodOf(c.program(), mode_t(mode));

    // Start-up: nothing copied or registered; the status line and the wait box say why.
    bool shown = false;
    upd::Main(*c.u, [&] { shown = true; });
    QVERIFY(shown);
    QVERIFY(QDir(c.system()).isEmpty());
    QVERIFY2(c.u->form.Label2.contains(c.program()), qPrintable(c.u->form.Label2));
    QVERIFY(c.ui().waitTexts().join('\n').contains(c.program()));
    QVERIFY(!QFile::exists(c.registry()));

    // The upgrade: no clean-up, no download, no install; it stays pending as after a
    // failed installation.
    Served s("package");
    c.u->form.gcweb = s.server->baseUrl();
    c.u->form.checkStatus = 1;
    QVERIFY(!endsUpdater(*c.u, [&] { upd::command1Click(*c.u); }));
    QVERIFY(s.server->requests().isEmpty());
    QCOMPARE(readFile(c.client.path("tmp/laid.txt")), QByteArray("theirs"));
    QVERIFY(QFile::exists(c.client.path(upd::kRunFolderDone + "/left.txt")));
    QVERIFY2(c.u->form.Label2.contains(c.program()), qPrintable(c.u->form.Label2));
    QCOMPARE(c.u->form.Command1, QStringLiteral("开始升级"));
    QCOMPARE(c.u->form.checkStatus, 1);
    QVERIFY(c.started().isEmpty());

    // Nor is the exam client started from it: the box names the folder, why and the fix.
    c.installStandIn("Telquist.dll");
    QStringList launched;
    c.u->start = [&](const QString& program, const QStringList&) {
        launched << program;
        return true;
    };
    upd::startExamClient(*c.u);
    QVERIFY(launched.isEmpty());
    const QString said = c.ui().messages().last();
    QVERIFY2(said.startsWith("无法启动考试客户端：" + c.client.path("Telquist.dll")) && said.contains("不可信") &&
                 said.contains(c.program()),
             qPrintable(said));
    QVERIFY(QString::fromUtf8(readFile(upd::logFile())).contains(QStringLiteral("考试客户端未启动")));
}

void TstUpdaterAttack::foreignEntriesNotUsed_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("link in DLL") << "link";
    QTest::newRow("DLL a link") << "folder link";
    QTest::newRow("another account's file in DLL") << "foreign";
    QTest::newRow("file in DLL writable by all") << "writable";
}

void TstUpdaterAttack::foreignEntriesNotUsed() {
    QFETCH(QString, kind);
    if (kind == "foreign" && !isRoot()) QSKIP("needs root to give a file to another account");
    UpdaterClient c;
    QDir().mkpath(c.system());
    QTemporaryDir elsewhere;
    QVERIFY(QFile::copy(componentLib("quick"), elsewhere.filePath("planted.so")));
    QString named = c.client.path("DLL/planted.so");
    if (kind == "folder link") {
        QVERIFY(QFile::link(elsewhere.path(), c.client.path("DLL")));
        named = c.client.path("DLL");
    } else {
        QVERIFY(QDir().mkpath(c.client.path("DLL")));
        if (kind == "link") {
            QVERIFY(QFile::link(elsewhere.filePath("planted.so"), named));
        } else {
            QVERIFY(QFile::copy(componentLib("quick"), named));
            if (kind == "foreign") giveAway(named);
            else chmodOf(named, 0666);
        }
    }
    // A file of the user's beside it is used as before.
    if (kind != "folder link") writeFile(c.client.path("DLL/own.dat"), "own");

    upd::Main(*c.u, [] {});
    QVERIFY(!QFileInfo::exists(c.system() + "/planted.so"));
    QVERIFY(ws::components::lookup(c.registry(), "Stand.quick").isEmpty());
    QVERIFY2(c.u->form.Label2.contains(named), qPrintable(c.u->form.Label2));
    if (kind != "folder link") QCOMPARE(readFile(c.system() + "/own.dat"), QByteArray("own"));
}

void TstUpdaterAttack::tmpLinkNotEmptied() {
    UpdaterClient c;
    Victim v;
    QVERIFY(QFile::link(v.path(), c.client.path("tmp")));
    c.u->form.checkStatus = 1;
    c.u->form.gcweb = "http://127.0.0.1:9";
    QVERIFY(endsUpdater(*c.u, [&] { upd::command1Click(*c.u); }));
    QCOMPARE(v.files(), 5);
    const QString box = c.ui().messages().join('\n');
    QVERIFY2(box.contains("升级失败，错误：清理文件失败！") && box.contains(c.client.path("tmp")), qPrintable(box));
    // nor written through by the download
    c.u->form.gcweb = "http://127.0.0.1:9";
    upd::DownloadSetup(*c.u);
    QCOMPARE(v.files(), 5);
}

void TstUpdaterAttack::cleanUpNeverFollowsLinks() {
    // The start's clean-up of an earlier run's folders: a link inside, or one that stands
    // for the whole folder, is removed as a link; the user's folder it names keeps its files.
    UpdaterClient c;
    Victim v;
    QVERIFY(QDir().mkpath(c.client.path(upd::kRunFolderDone + "/new/sub")));
    QVERIFY(QFile::link(v.path(), c.client.path(upd::kRunFolderDone + "/new/sub/link")));
    QVERIFY(QFile::link(v.path(), c.client.path(upd::kRunFolderDone + "/top-link")));
    QVERIFY(QFile::link(v.path(), c.client.path(upd::kRunFolder)));
    QVERIFY(upd::recoverInstallation(*c.u));
    QCOMPARE(v.files(), 5);
    QVERIFY(!QFileInfo::exists(c.client.path(upd::kRunFolderDone)));
    QVERIFY(!QFileInfo(c.client.path(upd::kRunFolder)).isSymLink());

    if (!isRoot()) QSKIP("the rest needs root to give entries to another account");
    QVERIFY(QDir().mkpath(c.client.path(upd::kRunFolderDone + "/theirs")));
    writeFile(c.client.path(upd::kRunFolderDone + "/theirs/kept.txt"), "theirs");
    giveAway(c.client.path(upd::kRunFolderDone + "/theirs"));
    QStringList left;
    QVERIFY(!upd::removeTree(c.client.path(upd::kRunFolderDone), &left));
    QCOMPARE(left.size(), 1);
    QVERIFY(left.first().contains(c.client.path(upd::kRunFolderDone + "/theirs")));
    QVERIFY(QFileInfo::exists(c.client.path(upd::kRunFolderDone + "/theirs/kept.txt")));
}

void TstUpdaterAttack::lockOutsideUntrustedFolder() {
    UpdaterClient c;
    QTemporaryDir runtime;
    const QByteArray before = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    ModeBack back{c.program()};
    chmodOf(c.program(), 0777);
    {
        upd::InstanceLock first(c.program());
        QVERIFY2(first.held(), qPrintable(first.note()));
        QVERIFY(QDir(runtime.path()).isEmpty());
        QVERIFY(QDir(c.program()).entryList({"Telquist*.lock*"}, QDir::AllEntries | QDir::Hidden).isEmpty());
        upd::InstanceLock second(c.program());
        QCOMPARE(second.state(), upd::InstanceLock::State::Running);
    }
    if (before.isNull()) qunsetenv("XDG_RUNTIME_DIR");
    else qputenv("XDG_RUNTIME_DIR", before);
}

// Full disks do not stop the start: the lock needs no file, neither in the client folder
// nor in the user's runtime folder.
void TstUpdaterAttack::lockOnFullDisk() {
    if (!isRoot()) QSKIP("needs root to mount a small file system");
    QTemporaryDir d;
    const QString folder = d.filePath("client"), runtime = d.filePath("runtime");
    QVERIFY(QDir().mkpath(folder) && QDir().mkpath(runtime));
    // one inode, the folder's own: no file can be made
    for (const QString& at : {folder, runtime})
        if (::mount("tmpfs", QFile::encodeName(at).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                    "size=64k,nr_inodes=1,mode=0700") != 0)
            QSKIP("no tmpfs can be mounted here");
    const QByteArray before = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    const bool held = upd::InstanceLock(folder).held();
    if (before.isNull()) qunsetenv("XDG_RUNTIME_DIR");
    else qputenv("XDG_RUNTIME_DIR", before);
    for (const QString& at : {folder, runtime}) ::umount2(QFile::encodeName(at).constData(), MNT_DETACH);
    QVERIFY(held);
}

// A client folder the user may only read: with nothing pending the exam client starts;
// with an update pending the window says that this user cannot write it, and nothing is
// downloaded. Nothing is left in /tmp (the runtime folder) by the launcher.
void TstUpdaterAttack::readOnlyClientFolder() {
    const QString kVersionPage = "/VONK/xmlRequest/Xmlclientversion.aspx";
    const QJsonObject current{{"POST /VONK/xmlRequest/XmlCheckServerStatus.aspx", httpReply(200, "<root/>")},
                              {"POST " + kVersionPage, httpReply(200, "<root><version_no></version_no></root>")}};
    QJsonObject pendingScript = current;
    pendingScript["POST " + kVersionPage] = httpReply(200, "<root><version_no>3.1</version_no></root>");
    if (!isRoot()) {
        // As an ordinary user, in process: the folder made read-only.
        ExamServer server(pendingScript);
        UpdaterClient c({{"item_id", "VONK"}, {"server", server.baseUrl()}});
        ModeBack back{c.program()};
        chmodOf(c.program(), 0555);
        c.u->form.gcweb = server.baseUrl() + "/VONK";
        c.u->form.checkStatus = 1;
        QVERIFY(!endsUpdater(*c.u, [&] { upd::command1Click(*c.u); }));
        QVERIFY2(c.u->form.Label2.contains("当前用户不能写入客户端文件夹【" + c.program() + "】"), qPrintable(c.u->form.Label2));
        QCOMPARE(c.u->form.Command1, QStringLiteral("开始升级"));
        QCOMPARE(c.u->form.checkStatus, 1);
        QVERIFY(server.requests().isEmpty());
        return;
    }
    for (const bool pending : {false, true}) {
        ExamServer server(pending ? pendingScript : current);
        UpdaterClient c({{"item_id", "VONK"}, {"server", server.baseUrl()}});
        ReadOnlyLauncher run(c);
        run.p.start();
        QVERIFY(run.p.waitForStarted());
        if (!pending) {
            QVERIFY(run.p.waitForFinished(120000));
            if (run.p.exitCode() == 126) QSKIP("cannot run as another account with the right to read here");
            QCOMPARE(run.p.exitCode(), 0);
            // the stand-in writes its line after the launcher has ended
            QTRY_COMPARE_WITH_TIMEOUT(c.started().size(), 1, 20000);
            QVERIFY(c.started().first().startsWith("Telquist.dll|"));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(readFile(run.logFile()).contains("当前用户不能写入客户端文件夹") ||
                                         run.p.state() == QProcess::NotRunning,
                                     120000);
            QVERIFY2(run.p.state() == QProcess::Running, run.p.readAllStandardError().constData());
            QVERIFY(readFile(run.logFile()).contains(QFile::encodeName(c.program())));
            QVERIFY(c.started().isEmpty());
            for (const RecordedRequest& r : server.requests()) QVERIFY2(!r.path.contains("setup"), qPrintable(r.path));
        }
        // no lock file anywhere, and nothing went to a shared place
        QVERIFY(QDir(run.home() + "/.local/state/examws").entryList({"Telquist-*.lock"}).isEmpty());
        QCOMPARE(QDir(run.tmp()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        QVERIFY(QDir(c.program()).entryList({"Telquist*.lock*"}, QDir::AllEntries | QDir::Hidden).isEmpty());
    }
}

void TstUpdaterAttack::fullDiskNamed_data() {
    QTest::addColumn<int>("size");
    // the file system holds 8 KiB: a package that fills it leaves no room for the signature
    QTest::newRow("full while writing the package") << 12288;
    QTest::newRow("full while writing the signature") << 8192;
}

void TstUpdaterAttack::fullDiskNamed() {
    QFETCH(int, size);
    if (!isRoot()) QSKIP("needs root to mount a small file system");
    UpdaterClient c;
    const QString tmp = c.client.path("tmp");
    QVERIFY(QDir().mkpath(tmp));
    if (::mount("tmpfs", QFile::encodeName(tmp).constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8k,mode=0755") != 0)
        QSKIP("no tmpfs can be mounted here");
    struct Unmount {
        QString path;
        ~Unmount() { ::umount2(QFile::encodeName(path).constData(), MNT_DETACH); }
    } unmount{tmp};
    Served s(noise(size, 3));
    c.u->form.gcweb = s.server->baseUrl();
    upd::DownloadSetup(*c.u);
    QVERIFY2(c.u->form.downloadError.contains("磁盘空间不足"), qPrintable(c.u->form.downloadError));
    QVERIFY(!c.u->form.downloadError.contains("签名"));
    QCOMPARE(c.u->form.Label2, QStringLiteral("升级文件下载失败"));
    QVERIFY(!QFileInfo::exists(tmp + "/setup.rar"));
    QVERIFY(!QFileInfo::exists(tmp + "/setup.rar.part"));
}

QTEST_MAIN(TstUpdaterAttack)
#include "tst_updaterattack.moc"
