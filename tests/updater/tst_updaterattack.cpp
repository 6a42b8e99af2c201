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
    void lockFileNotOwn_data();
    void lockFileNotOwn();
    void lockOutsideUntrustedFolder();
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

void TstUpdaterAttack::lockFileNotOwn_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("folder") << "folder";
    QTest::newRow("link") << "link";
    QTest::newRow("another account's file") << "foreign";
}

void TstUpdaterAttack::lockFileNotOwn() {
    QFETCH(QString, kind);
    if (kind == "foreign" && !isRoot()) QSKIP("needs root to give a file to another account");
    UpdaterClient c;
    Victim v;
    const QString lock = c.client.path("Telquist.lock");
    if (kind == "folder") QVERIFY(QDir().mkdir(lock));
    if (kind == "link") QVERIFY(QFile::link(v.path() + "/own0.txt", lock));
    if (kind == "foreign") {
        writeFile(lock, "");
        giveAway(lock);
    }
    {
        upd::InstanceLock first(c.program());
        QVERIFY2(first.held(), qPrintable(first.note()));
        QVERIFY2(first.note().contains(lock), qPrintable(first.note()));
        QFileInfo made(lock);
        QVERIFY(made.isFile() && !made.isSymLink() && made.ownerId() == ::geteuid());
        QCOMPARE(QDir(c.program()).entryList({"Telquist.lock.set-aside-*"}, QDir::AllEntries | QDir::System).size(), 1);
        // only a living launcher of the user is "already running"
        upd::InstanceLock second(c.program());
        QCOMPARE(second.state(), upd::InstanceLock::State::Running);
    }
    QCOMPARE(readFile(v.path() + "/own0.txt"), QByteArray("mine"));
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
        QVERIFY(first.file().startsWith(runtime.path() + "/"));
        QVERIFY(!QFileInfo::exists(c.client.path("Telquist.lock")));
        upd::InstanceLock second(c.program());
        QCOMPARE(second.state(), upd::InstanceLock::State::Running);
    }
    if (before.isNull()) qunsetenv("XDG_RUNTIME_DIR");
    else qputenv("XDG_RUNTIME_DIR", before);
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
