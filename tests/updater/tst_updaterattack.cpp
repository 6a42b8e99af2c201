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

#include <QRegularExpression>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The launcher's starts recorded in `launched` instead of run.
void recordStarts(upd::Updater& u, QStringList& launched) {
    u.start = [&launched](const QString& program, const QStringList&) {
        launched << program;
        return true;
    };
}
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

// The trust rule sees every group as one that another account is in too.
void everyGroupShared() {
    platform::Settings::setGroupLookup([](unsigned) {
        platform::Settings::Group g;
        g.found = true;
        g.name = "team";
        g.members = {{"me", qint64(::geteuid())}, {"other", 4242}};
        return g;
    });
}

// The paths that a text's "chmod go-w <path>" fixes name, in order.
QStringList chmodFixes(const QString& text) {
    QStringList out;
    static const QRegularExpression fix(QStringLiteral("chmod go-w (/[^\\s，。；、）]+)"));
    for (auto it = fix.globalMatch(text); it.hasNext();) out << it.next().captured(1);
    return out;
}

// Another account (nobody) holding a lock's abstract name, listening, for the object's life.
struct NameHolder {
    pid_t pid = -1;
    explicit NameHolder(const QByteArray& name) {
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, name.constData(), std::size_t(name.size()));
        const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + std::size_t(name.size()));
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                ::setresuid(kNobody, kNobody, kNobody) != 0)
                ::_exit(1);
            support::tieToTest();  // after the change of user, which clears it
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
            char one = 1;
            if (::write(ready[1], &one, 1) != 1) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char got = 0;
        if (pid > 0 && ::read(ready[0], &got, 1) != 1) reap();
        if (got != 1) pid = -1;
        ::close(ready[0]);
    }
    void reap() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ~NameHolder() {
        if (pid > 0) reap();
    }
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
    void sharedFolderWritesNothing_data();
    void sharedFolderWritesNothing();
    void oneRoundOfFixesStartsTheClient();
    void lockNameHeldByAnotherAccount();
    void noLockStartsClientWithoutUpdating();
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
    recordStarts(*c.u, launched);
    upd::startExamClient(*c.u);
    QVERIFY(launched.isEmpty());
    const QString said = c.ui().messages().last();
    QVERIFY2(said.startsWith("无法启动考试客户端【" + c.client.path("Telquist.dll") + "】") && said.contains("不可信") &&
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

void TstUpdaterAttack::sharedFolderWritesNothing_data() {
    QTest::addColumn<QString>("planted");
    QTest::newRow("client.ini a link to a private file") << "client.ini";
    QTest::newRow("project.mdb a link to another client folder's") << "project.mdb";
}

// The user's folder, mode 2770, its group shared with another account: what that account
// plants there (links at client.ini and project.mdb, a shortcut name) changes nothing
// outside the folder, and the launcher writes nothing inside it; the status line and the
// dialog's box say why and what to change.
void TstUpdaterAttack::sharedFolderWritesNothing() {
    QFETCH(QString, planted);
    ExamServer server(QJsonObject{{"POST /VONK/xmlRequest/XmlCheckServerStatus.aspx", httpReply(200, "<root/>")}});
    UpdaterClient c({{"item_id", "VONK"}, {"server", "http://127.0.0.1:9/theirs"}, {"shortcut", "考试"}});
    UpdaterClient trusted({{"item_id", "VONK"}, {"server", "http://mine"}});
    trusted.projectExec("INSERT INTO system (upserverurl) VALUES ('http://mine')");
    QTemporaryDir privateDir;
    const QString privateFile = privateDir.filePath("notes.ini");
    writeFile(privateFile, "[initInfo]\r\nserver=http://private\r\n");
    chmodOf(privateDir.path(), 0700);
    // the user's own desktop entry of the shortcut's name
    writeFile(c.desktop() + "/考试.desktop", "[Desktop Entry]\nName=mine\n");
    const QString link = c.client.path(planted);
    QVERIFY(QFile::remove(link));
    QVERIFY(QFile::link(planted == "client.ini" ? privateFile : trusted.client.path("project.mdb"), link));
    if (isRoot()) giveAway(link);  // planted by the other account
    everyGroupShared();
    ModeBack back{c.program()};
    chmodOf(c.program(), 02770);
    const auto inside = fileTree(c.program());
    const QByteArray privateBefore = readFile(privateFile);
    const QStringList trustedRows = trusted.projectRows("SELECT upserverurl FROM system");
    const QByteArray desktopBefore = readFile(c.desktop() + "/考试.desktop");
    auto nothingChanged = [&] {
        QCOMPARE(readFile(privateFile), privateBefore);
        QCOMPARE(trusted.projectRows("SELECT upserverurl FROM system"), trustedRows);
        QCOMPARE(readFile(c.desktop() + "/考试.desktop"), desktopBefore);
        QCOMPARE(QDir(c.desktop()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"考试.desktop"});
        QCOMPARE(fileTree(c.program()), inside);
        QVERIFY(!QFile::exists(c.registry()));
    };

    // The start: the address read there is used for this run only.
    upd::Main(*c.u, [] {});
    QString used;
    QVERIFY(!upd::SyncServerFromIni(*c.u, &used).isEmpty());
    QCOMPARE(used, planted == "client.ini" ? QStringLiteral("http://private") : QStringLiteral("http://127.0.0.1:9/theirs"));
    nothingChanged();
    const QString status = c.u->form.Label2;
    QVERIFY2(status.contains("客户端文件夹【" + c.program() + "】不可信") && status.contains("未在其中写入任何文件") &&
                 chmodFixes(status).contains(c.program()),
             qPrintable(status));

    // The address dialog's OK: refused before anything is tested or written.
    QVERIFY(!endsUpdater(*c.u, [&] { upd::serverSetOk(*c.u, server.baseUrl()); }));
    nothingChanged();
    QVERIFY(server.requests().isEmpty());
    const QString box = c.ui().messages().last();
    QVERIFY2(box.startsWith("服务器地址保存失败。") && box.contains("不可信") && box.contains("仍是原来的地址") &&
                 chmodFixes(box).contains(c.program()),
             qPrintable(box));
    QVERIFY(!box.contains("成功"));
}

// A group-shared client folder whose files the launcher uses are group-writable too: the
// refusal names every change at once, and after exactly those the exam client starts.
void TstUpdaterAttack::oneRoundOfFixesStartsTheClient() {
    UpdaterClient c;
    c.installStandIn("Telquist.dll");
    c.installStandIn("start.exe");
    QVERIFY(QDir().mkpath(c.client.path("DLL")));
    writeFile(c.client.path("DLL/own.dat"), "own");
    writeFile(c.client.path("DLL/fine.dat"), "fine");
    QVERIFY(QDir().mkpath(c.system()));
    chmodOf(c.system(), 0755);  // the user's own, whatever the umask: only the client folder is shared
    everyGroupShared();
    ModeBack back{c.program()};
    chmodOf(c.program(), 02770);
    const QStringList groupWritable{"Telquist.dll", "start.exe", "regcomponent", "client.ini", "project.mdb", "DLL",
                                    "DLL/own.dat"};
    for (const QString& rel : groupWritable) {
        const bool runs = QFileInfo(c.client.path(rel)).isDir() || QFileInfo(c.client.path(rel)).isExecutable();
        chmodOf(c.client.path(rel), runs ? 0775 : 0664);
    }
    chmodOf(c.client.path("DLL/fine.dat"), 0644);
    QStringList launched;
    recordStarts(*c.u, launched);

    upd::startExamClient(*c.u);
    QVERIFY(launched.isEmpty());
    const QString box = c.ui().messages().last();
    QStringList named = chmodFixes(box);
    QStringList expected{c.program()};
    for (const QString& rel : groupWritable) expected << c.client.path(rel);
    std::sort(named.begin(), named.end());
    std::sort(expected.begin(), expected.end());
    QVERIFY2(named == expected, qPrintable(box));
    // the start-up's status line gives the same list
    upd::Main(*c.u, [] {});
    QStringList inStatus = chmodFixes(c.u->form.Label2);
    std::sort(inStatus.begin(), inStatus.end());
    QCOMPARE(inStatus, expected);

    // One round of the fixes, as the box says them.
    for (const QString& path : chmodFixes(box)) {
        struct stat st {};
        QVERIFY(::stat(QFile::encodeName(path).constData(), &st) == 0);
        chmodOf(path, st.st_mode & 07777 & ~mode_t(022));
    }
    const int boxes = c.ui().messages().size();
    upd::startExamClient(*c.u);
    QCOMPARE(launched, QStringList{c.client.path("Telquist.dll")});
    QCOMPARE(c.ui().messages().size(), boxes);
    c.u->form.Label2.clear();
    upd::Main(*c.u, [] {});
    QVERIFY2(!c.u->form.Label2.contains("不可信"), qPrintable(c.u->form.Label2));
    QCOMPARE(readFile(c.system() + "/own.dat"), QByteArray("own"));
}

// Another account holds the lock's abstract name: the user's launchers take the file lock
// in the private state folder, so one acts and the other says it is running; the real
// launcher then starts the exam client.
void TstUpdaterAttack::lockNameHeldByAnotherAccount() {
    if (!isRoot()) QSKIP("needs root to hold the name as another account");
    ExamServer server(QJsonObject{
        {"POST /VONK/xmlRequest/XmlCheckServerStatus.aspx", httpReply(200, "<root/>")},
        {"POST /VONK/xmlRequest/Xmlclientversion.aspx", httpReply(200, "<root><version_no></version_no></root>")}});
    UpdaterClient c({{"item_id", "VONK"}, {"server", server.baseUrl()}});
    c.installStandIn("Telquist.dll");
    QVERIFY(copyExecutable(kBin + "/Telquist.exe", c.client.path("Telquist.exe")));
    const QByteArray name = upd::InstanceLock(c.program()).name();  // freed at once
    NameHolder other(name);
    QVERIFY(other.pid > 0);
    QProcess p;
    support::endsWithTest(p);
    QStringList env = QProcess::systemEnvironment();
    env << "EXAMWS_SETTINGS=" + c.outside.filePath("settings.ini");
    p.setEnvironment(env);
    p.setProgram(c.client.path("Telquist.exe"));
    {
        upd::InstanceLock first(c.program());
        QVERIFY2(first.held(), qPrintable(first.note()));
        QVERIFY2(first.note().contains("其他账户") && first.note().contains("nobody"), qPrintable(first.note()));
        upd::InstanceLock second(c.program());
        QCOMPARE(second.state(), upd::InstanceLock::State::Running);
        // The real launcher, a second one on the folder: refused, no exam client.
        p.start();
        QVERIFY(p.waitForStarted());
        QByteArray err;
        QTRY_VERIFY_WITH_TIMEOUT((err += p.readAllStandardError()).contains("升级程序已在运行，请勿重复启动！") ||
                                     p.state() == QProcess::NotRunning,
                                 120000);
        QVERIFY2(err.contains("升级程序已在运行，请勿重复启动！"), err.constData());
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished();
        }
        QVERIFY(c.started().isEmpty());
    }
    // Alone, with the name still another account's: it acts and starts the exam client.
    p.start();
    QVERIFY(p.waitForFinished(120000));
    QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, p.readAllStandardError().constData());
    QTRY_COMPARE_WITH_TIMEOUT(c.started().size(), 1, 20000);
    QVERIFY(c.started().first().startsWith("Telquist.dll|"));
}

// With no lock to be had, the start-up starts the exam client and updates nothing:
// nothing registered, nothing written in the client folder.
void TstUpdaterAttack::noLockStartsClientWithoutUpdating() {
    UpdaterClient c({{"item_id", "VONK"}, {"server", "http://127.0.0.1:9/new"}, {"shortcut", "考试"}});
    c.installStandIn("Telquist.dll");
    QVERIFY(QDir().mkpath(c.system()));
    QVERIFY(QDir().mkpath(c.client.path("DLL")));
    QVERIFY(QFile::copy(componentLib("quick"), c.client.path("DLL/lib.so")));
    c.u->lockProblem = "升级程序的运行锁被其他账户（nobody）占用，私有状态文件夹中的锁也无法取得（x）。为免两个升级程序同时改动客户端文件夹，"
                       "本次不升级，直接启动考试客户端";
    QStringList launched;
    recordStarts(*c.u, launched);
    const auto inside = fileTree(c.program());
    bool shown = false;
    QVERIFY(endsUpdater(*c.u, [&] { upd::Main(*c.u, [&] { shown = true; }); }));
    QVERIFY(!shown);
    QCOMPARE(launched, QStringList{c.client.path("Telquist.dll")});
    QVERIFY(QDir(c.system()).isEmpty());
    QVERIFY(!QFile::exists(c.registry()));
    QVERIFY(QDir(c.desktop()).isEmpty());
    QString used;
    (void)upd::SyncServerFromIni(*c.u, &used);
    QCOMPARE(used, QStringLiteral("http://127.0.0.1:9/new"));
    QCOMPARE(fileTree(c.program()), inside);
    QVERIFY(readFile(upd::logFile()).contains("直接启动考试客户端"));
}

QTEST_MAIN(TstUpdaterAttack)
#include "tst_updaterattack.moc"
