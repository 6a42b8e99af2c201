// The launcher's start-up: registration of libraries, the folders DLL and noreg, the
// desktop link, the system folder, its file-system helper and one launcher at a time.
#include "support/childsignals.h"
#include "updater/clientfixture.h"

#include "updater/filesystem.h"
#include "updater/startup.h"
#include "workstation/componentregistry.h"
#include "workstation/userfolders.h"

#include <QtTest>

#include <optional>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
bool isRoot() { return ::geteuid() == 0; }

mode_t modeOf(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

// An environment variable set (or unset, for a null value) for a scope.
struct EnvVar {
    QByteArray name, before;
    EnvVar(const char* n, const QByteArray& value) : name(n), before(qgetenv(n)) {
        if (value.isNull()) qunsetenv(n);
        else qputenv(n, value);
    }
    ~EnvVar() {
        if (before.isNull()) qunsetenv(name.constData());
        else qputenv(name.constData(), before);
    }
};

// A file of the user's outside every folder the launcher uses.
struct Victim {
    QTemporaryDir dir;
    QString file() const { return dir.filePath("own.txt"); }
    Victim() {
        writeFile(file(), "mine");
        ::chmod(QFile::encodeName(file()).constData(), 0600);
    }
    bool unchanged() const { return readFile(file()) == "mine" && modeOf(file()) == 0600; }
};
}  // namespace

class TstUpdaterStart : public QObject {
    Q_OBJECT
private slots:
    void registerComponent_data();
    void registerComponent();
    void registerOverTheLimit();
    void unregisterRemovesEntries();
    void mainWalksDllAndNoreg();
    void mainWithoutFolders();
    void mainReportsFailedCopies();
    void desktopLink_data();
    void desktopLink();
    void desktopLinkReplacesOnlyItsOwn_data();
    void desktopLinkReplacesOnlyItsOwn();
    void settingFoldersJudged_data();
    void settingFoldersJudged();
    void oneLockWhateverTheEnvironment_data();
    void oneLockWhateverTheEnvironment();
    void lockNameTakenByOthers();
    void logFile();
    void realLauncherKeepsToUsersFolders_data();
    void realLauncherKeepsToUsersFolders();
    void fileSystemHelper();
    void secondLauncherRefused();
    void endIsObservable();
};

void TstUpdaterStart::registerComponent_data() {
    QTest::addColumn<QString>("lib");
    QTest::addColumn<bool>("result");
    QTest::addColumn<bool>("registered");
    QTest::newRow("returns at once") << "quick" << true << true;
    // the entry's own result is not looked at
    QTest::newRow("entry fails") << "failing" << true << true;
    QTest::newRow("no entry") << "noentry" << false << false;
    QTest::newRow("not a library") << "text" << false << false;
    QTest::newRow("missing") << "missing" << false << false;
}

void TstUpdaterStart::registerComponent() {
    QFETCH(QString, lib);
    QFETCH(bool, result);
    QFETCH(bool, registered);
    UpdaterClient c;
    QDir().mkpath(c.system());
    const QString path = c.system() + "/lib" + lib + ".so";
    if (lib == "text") writeFile(path, "not a library");
    else if (lib != "missing") QVERIFY(QFile::copy(componentLib(lib), path));
    QCOMPARE(upd::RegisterComponent(*c.u, path, false), result);
    const QString id = "Stand." + lib;
    QCOMPARE(ws::components::lookup(c.registry(), id), registered ? path : QString());
    if (registered) QCOMPARE(ws::components::lookup(c.registry(), id + "2"), path);
}

void TstUpdaterStart::registerOverTheLimit() {
    UpdaterClient c;
    QDir().mkpath(c.system());
    const QString path = c.system() + "/libsleeping.so";
    QVERIFY(QFile::copy(componentLib("sleeping"), path));
    QElapsedTimer t;
    t.start();
    QVERIFY(!upd::RegisterComponent(*c.u, path, false));
    QVERIFY(t.elapsed() >= 9000);  // waited for the limit, then killed the registration
    QVERIFY(ws::components::lookup(c.registry(), "Stand.sleeping").isEmpty());
}

void TstUpdaterStart::unregisterRemovesEntries() {
    UpdaterClient c;
    QDir().mkpath(c.system());
    const QString path = c.system() + "/libquick.so";
    QVERIFY(QFile::copy(componentLib("quick"), path));
    QVERIFY(upd::RegisterComponent(*c.u, path, false));
    QVERIFY(upd::RegisterComponent(*c.u, path, true));
    QVERIFY(ws::components::lookup(c.registry(), "Stand.quick").isEmpty());
}

void TstUpdaterStart::mainWalksDllAndNoreg() {
    UpdaterClient c;
    QDir().mkpath(c.system());
    // DLL: an in-place library, one already in the system folder that registers in
    // process (left as it is), one that is new there (copied, then registered)
    QDir().mkpath(c.client.path("DLL"));
    QVERIFY(QFile::copy(componentLib("failing"), c.client.path("DLL/Tarrowin.dll")));
    QVERIFY(QFile::copy(componentLib("noentry"), c.client.path("DLL/present.so")));
    QVERIFY(QFile::copy(componentLib("quick"), c.system() + "/present.so"));
    QVERIFY(QFile::copy(componentLib("noentry"), c.client.path("DLL/TARROWIN.DLL")));
    // noreg: one new file, one present that differs and stays
    c.client.writeFile("noreg/new.dat", "new");
    c.client.writeFile("noreg/kept.dat", "package");
    writeFile(c.system() + "/kept.dat", "system");
    const QByteArray presentBefore = readFile(c.system() + "/present.so");

    bool shown = false;
    upd::Main(*c.u, [&] { shown = true; });
    QVERIFY(shown);
    QCOMPARE(readFile(c.system() + "/present.so"), presentBefore);
    QCOMPARE(readFile(c.system() + "/new.dat"), QByteArray("new"));
    QCOMPARE(readFile(c.system() + "/kept.dat"), QByteArray("system"));
    // the capitalised name is not an in-place library: it went to the system folder
    QVERIFY(QFile::exists(c.system() + "/TARROWIN.DLL"));
    QVERIFY(!QFile::exists(c.system() + "/Tarrowin.dll"));
    // three DLL files and two noreg files: the counter ends at 6
    const auto waits = c.ui().callsOf("wait");
    QVERIFY(!waits.isEmpty());
    QCOMPARE(waits.last().text, QStringLiteral("正在初始化......6"));
    QVERIFY(c.ui().messages().isEmpty());
    // registrations started without waiting reach the registry: the in-place library
    // where it lies, the copied one in the system folder
    QCOMPARE(ws::components::lookup(c.registry(), "Stand.quick"), c.system() + "/present.so");
    QTRY_COMPARE_WITH_TIMEOUT(ws::components::lookup(c.registry(), "Stand.failing"),
                              c.program() + "/DLL/Tarrowin.dll", 20000);
}

void TstUpdaterStart::mainWithoutFolders() {
    UpdaterClient c({{"item_id", "VONK"}, {"shortcut", "考试"}});
    bool shown = false;
    upd::Main(*c.u, [&] { shown = true; });
    QVERIFY(shown);
    QVERIFY(c.ui().callsOf("wait").isEmpty());
    QVERIFY(QFile::exists(c.desktop() + "/考试.desktop"));
}

void TstUpdaterStart::mainReportsFailedCopies() {
    UpdaterClient c;
    // folders stand at the names in the system folder: nothing can be copied over them
    QVERIFY(QDir().mkpath(c.system() + "/a.so/x"));
    QVERIFY(QDir().mkpath(c.system() + "/b.dat/x"));
    c.client.writeFile("DLL/a.so", "a");
    c.client.writeFile("noreg/b.dat", "b");
    upd::Main(*c.u, [] {});
    QCOMPARE(c.ui().messages(), (QStringList{"文件a.so注册失败，请重试", "文件b.dat复制失败，请重试"}));
}

void TstUpdaterStart::desktopLink_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("file");  // "" = no link
    QTest::newRow("plain") << "考试客户端" << "考试客户端.desktop";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("slash") << "a/b" << "";
    QTest::newRow("dot dot") << ".." << "";
    QTest::newRow("hidden") << ".x" << "";
}

void TstUpdaterStart::desktopLink() {
    QFETCH(QString, name);
    QFETCH(QString, file);
    UpdaterClient c({{"shortcut", name}});
    writeFile(c.desktop() + "/old.desktop", "kept");
    upd::CreateDesktopShortcut(*c.u);
    QStringList expected{"old.desktop"};
    if (!file.isEmpty()) expected.prepend(file);
    QStringList got = QDir(c.desktop()).entryList(QDir::Files | QDir::Hidden);
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    QCOMPARE(got, expected);
    QVERIFY(QDir(c.outside.path()).entryList({"*.desktop"}).isEmpty());  // nothing beside the desktop
    if (file.isEmpty()) return;
    const QString text = QString::fromUtf8(readFile(c.desktop() + "/" + file));
    QVERIFY(text.startsWith("[Desktop Entry]\n"));
    QVERIFY(text.contains("\nType=Application\n"));
    QVERIFY(text.contains("\nName=" + name + "\n"));
    QVERIFY(text.contains("\nExec=\"" + c.program() + "/Telquist.exe\"\n"));
}

void TstUpdaterStart::desktopLinkReplacesOnlyItsOwn_data() {
    QTest::addColumn<QString>("there");  // what stands at the entry's name before
    QTest::addColumn<bool>("replaced");
    QTest::newRow("its own entry for this folder") << "own" << true;
    QTest::newRow("its own entry, written before the marker") << "own without marker" << true;
    QTest::newRow("the user's own entry") << "user's" << false;
    QTest::newRow("an entry for another client folder") << "other folder" << false;
    QTest::newRow("a link to the user's file") << "link" << false;
}

// The shortcut replaces only an entry that the launcher wrote for this client folder; any
// other entry of that name stays as it was, and the log says why.
void TstUpdaterStart::desktopLinkReplacesOnlyItsOwn() {
    QFETCH(QString, there);
    QFETCH(bool, replaced);
    UpdaterClient c({{"shortcut", "考试"}});
    Victim v;
    const QString entry = c.desktop() + "/考试.desktop";
    const QString exec = "Exec=\"" + c.program() + "/Telquist.exe\"\n";
    if (there == "own") {
        upd::CreateDesktopShortcut(*c.u);
        writeFile(entry, readFile(entry).replace("Name=考试", "Name=old"));
    } else if (there == "own without marker") {
        writeFile(entry, ("[Desktop Entry]\nType=Application\nName=old\n" + exec).toUtf8());
    } else if (there == "user's") {
        writeFile(entry, "[Desktop Entry]\nName=mine\nExec=firefox\n");
    } else if (there == "other folder") {
        UpdaterClient other({{"shortcut", "考试"}});
        other.client.ws().settings.set("updater", "desktop_folder", c.desktop());
        upd::CreateDesktopShortcut(*other.u);
        QVERIFY(readFile(entry).contains(QFile::encodeName(other.program())));
    } else {
        QVERIFY(QFile::link(v.file(), entry));
    }
    const QByteArray before = there == "link" ? QByteArray() : readFile(entry);
    upd::CreateDesktopShortcut(*c.u);
    QVERIFY(v.unchanged());
    QCOMPARE(QDir(c.desktop()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{"考试.desktop"});
    if (replaced) {
        const QString text = QString::fromUtf8(readFile(entry));
        QVERIFY2(text.contains("\nName=考试\n") && text.contains(exec), qPrintable(text));
        QCOMPARE(modeOf(entry), mode_t(0744));
        return;
    }
    if (there == "link") QVERIFY(QFileInfo(entry).isSymLink());
    else QCOMPARE(readFile(entry), before);
    QVERIFY(QString::fromUtf8(readFile(upd::logFile())).contains("不是升级程序为客户端文件夹【" + c.program() + "】建立的快捷方式"));
}

void TstUpdaterStart::settingFoldersJudged_data() {
    QTest::addColumn<QString>("setting");
    QTest::addColumn<int>("mode");
    for (const char* setting : {"updater/system_folder", "updater/desktop_folder", "components/registry"}) {
        QTest::addRow("%s writable by all", setting) << setting << 0777;
        QTest::addRow("%s sticky, writable by all", setting) << setting << 01777;
    }
}

// A folder that a setting names and that others can write is not used: nothing copied
// into it, loaded or registered from it, or written there; the message names the setting.
void TstUpdaterStart::settingFoldersJudged() {
    QFETCH(QString, setting);
    QFETCH(int, mode);
    UpdaterClient c({{"item_id", "VONK"}, {"shortcut", "考试"}});
    Victim v;
    const QString registryFolder = c.outside.filePath("registry");
    c.client.ws().settings.set("components", "registry", registryFolder + "/components.ini");
    QVERIFY(QDir().mkpath(c.system()));
    QVERIFY(QDir().mkpath(registryFolder));
    QVERIFY(QDir().mkpath(c.client.path("DLL")));
    QVERIFY(QFile::copy(componentLib("quick"), c.client.path("DLL/scrrun.dll")));
    QVERIFY(QFile::copy(componentLib("quick"), c.client.path("DLL/lib.so")));
    c.client.writeFile("noreg/data.dat", "data");
    const QString folder = setting == "updater/system_folder"    ? c.system()
                           : setting == "updater/desktop_folder" ? c.desktop()
                                                                  : registryFolder;
    if (setting == "updater/system_folder") {
        // libraries planted where the start-up would load them: another account's when root
        QVERIFY(QFile::copy(componentLib("quick"), c.system() + "/scrrun.dll"));
        QVERIFY(QFile::copy(componentLib("quick"), c.system() + "/lib.so"));
        if (isRoot())
            for (const char* name : {"/scrrun.dll", "/lib.so"})
                QVERIFY(::lchown(QFile::encodeName(c.system() + name).constData(), 65534, 65534) == 0);
    }
    if (setting == "updater/desktop_folder") QVERIFY(QFile::link(v.file(), c.desktop() + "/考试.desktop"));
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), mode_t(mode)) == 0);
    QStringList started;
    c.u->start = [&](const QString& program, const QStringList& args) {
        started << program + ' ' + args.join(' ');
        return true;
    };
    const auto systemBefore = fileTree(c.system());

    upd::Main(*c.u, [] {});
    const QString said = c.u->form.Label2;
    QVERIFY2(said.contains(setting) && said.contains(folder), qPrintable(said));
    QVERIFY(c.ui().waitTexts().join('\n').contains(setting));
    QVERIFY(readFile(upd::logFile()).contains(setting.toUtf8()));
    QVERIFY(v.unchanged());
    if (setting == "updater/system_folder") {
        QCOMPARE(fileTree(c.system()), systemBefore);
        QVERIFY2(!started.join('\n').contains(c.system()), qPrintable(started.join('\n')));
        QVERIFY(!QFileInfo::exists(registryFolder + "/components.ini"));
    } else if (setting == "components/registry") {
        QVERIFY(started.isEmpty());  // nothing registered
        QCOMPARE(readFile(c.system() + "/data.dat"), QByteArray("data"));
        QCOMPARE(QDir(registryFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
        // nor by the registration program itself: it refuses before loading anything
        QString why;
        QVERIFY(!upd::RegisterComponent(*c.u, c.client.path("DLL/lib.so"), false, &why));
        QVERIFY2(why.contains("不可信"), qPrintable(why));
        QCOMPARE(QDir(registryFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    } else {
        QVERIFY(QFileInfo(c.desktop() + "/考试.desktop").isSymLink());
        QCOMPARE(QDir(c.desktop()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList{"考试.desktop"});
        QVERIFY(QFileInfo::exists(c.system() + "/scrrun.dll"));  // the rest of the start-up ran
    }
    ::chmod(QFile::encodeName(folder).constData(), 0700);
}

void TstUpdaterStart::oneLockWhateverTheEnvironment_data() {
    QTest::addColumn<QString>("first");  // the session of each launcher: "runtime" (a private
    QTest::addColumn<QString>("second"); // XDG_RUNTIME_DIR), "plain" (none), "no home" (none, home missing)
    QTest::newRow("runtime folder, then none") << "runtime" << "plain";
    QTest::newRow("none, then runtime folder") << "plain" << "runtime";
    QTest::newRow("runtime folder, then no home") << "runtime" << "no home";
}

// One launcher per client folder for a user whatever each session's environment; another
// client folder has a lock of its own; no file is made for it anywhere.
void TstUpdaterStart::oneLockWhateverTheEnvironment() {
    QFETCH(QString, first);
    QFETCH(QString, second);
    UpdaterClient c;
    QTemporaryDir places;
    const QString run = places.filePath("run"), home = places.filePath("home");
    QVERIFY(QDir().mkpath(run) && QDir().mkpath(home));
    QVERIFY(::chmod(QFile::encodeName(run).constData(), 0700) == 0);
    EnvVar s("XDG_STATE_HOME", QByteArray());
    auto session = [&](const QString& kind) {
        qputenv("HOME", QFile::encodeName(kind == "no home" ? places.filePath("missing") : home));
        if (kind == "runtime") qputenv("XDG_RUNTIME_DIR", QFile::encodeName(run));
        else qunsetenv("XDG_RUNTIME_DIR");
    };
    EnvVar r("XDG_RUNTIME_DIR", QByteArray()), h("HOME", QFile::encodeName(home));
    const auto before = fileTree(places.path());
    {
        session(first);
        upd::InstanceLock one(c.program());
        QVERIFY2(one.held(), qPrintable(one.note()));
        session(second);
        upd::InstanceLock two(c.program());
        QCOMPARE(two.state(), upd::InstanceLock::State::Running);
        QTemporaryDir other;
        upd::InstanceLock elsewhere(other.path());
        QVERIFY(elsewhere.held());
        QCOMPARE(fileTree(places.path()), before);
        for (const QString& folder : {run, home})
            QVERIFY(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    }
    upd::InstanceLock again(c.program());
    QVERIFY(again.held());  // freed with its holder
}

// A name held by something that is not this user's launcher never stops the start, nor
// lets two launchers of the user act at once: the lock is then a file lock in the user's
// private state folder. Without that folder either, there is no lock and the note says
// that the exam client starts without updating.
void TstUpdaterStart::lockNameTakenByOthers() {
    UpdaterClient c;
    const QByteArray name = upd::InstanceLock(c.program()).name();
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.constData(), std::size_t(name.size()));
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + std::size_t(name.size()));
    QTemporaryDir places;
    EnvVar s("XDG_STATE_HOME", QByteArray()), h("HOME", QFile::encodeName(places.filePath("home")));
    QVERIFY(QDir().mkpath(places.filePath("home")));
    const QString state = places.filePath("home/.local/state/examws");
    {
        // bound, never listening: no launcher of ours
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0);
        {
            upd::InstanceLock lock(c.program());
            QVERIFY2(lock.held(), qPrintable(lock.note()));
            QVERIFY2(lock.note().contains("运行锁被其他程序占用") && lock.note().contains(state), qPrintable(lock.note()));
            QCOMPARE(modeOf(state + "/" + lock.fileName()), mode_t(0600));
            upd::InstanceLock second(c.program());
            QCOMPARE(second.state(), upd::InstanceLock::State::Running);
            // the name freed meanwhile: a launcher that binds it still defers to the file lock
            ::close(fd);
            upd::InstanceLock third(c.program());
            QCOMPARE(third.state(), upd::InstanceLock::State::Running);
        }
        // no home, no state folder: no lock at all, said so
        const int again = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(again >= 0 && ::bind(again, reinterpret_cast<const sockaddr*>(&addr), length) == 0);
        qputenv("HOME", QFile::encodeName(places.filePath("missing")));
        upd::InstanceLock none(c.program());
        ::close(again);
        QCOMPARE(none.state(), upd::InstanceLock::State::Failed);
        QVERIFY2(none.note().contains("本次不升级，直接启动考试客户端"), qPrintable(none.note()));
        QVERIFY(!QFileInfo::exists(places.filePath("missing")));
    }
}

void TstUpdaterStart::logFile() {
    QTemporaryDir state;
    EnvVar s("XDG_STATE_HOME", QFile::encodeName(state.path()));
    const QString file = state.path() + "/examws/telquist.log";
    QCOMPARE(upd::logFile(), file);
    upd::log("first line");
    upd::log("第二行");
    const QList<QByteArray> lines = readFile(file).split('\n');
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines[0].endsWith("first line") && lines[1].endsWith("第二行"));
    QCOMPARE(modeOf(file), mode_t(0600));
    QCOMPARE(modeOf(state.path() + "/examws"), mode_t(0700));
    // a link at its name is never written through
    Victim v;
    QVERIFY(QFile::remove(file));
    QVERIFY(QFile::link(v.file(), file));
    upd::log("third line");
    QVERIFY(v.unchanged());
}

void TstUpdaterStart::realLauncherKeepsToUsersFolders_data() {
    QTest::addColumn<QString>("home");  // "plain", "missing", "read-only"
    QTest::addColumn<bool>("runtime");  // a private XDG_RUNTIME_DIR
    QTest::newRow("no runtime folder (su, ssh)") << "plain" << false;
    QTest::newRow("private runtime folder") << "plain" << true;
    QTest::newRow("home missing") << "missing" << false;
    QTest::newRow("home read-only") << "read-only" << false;
}

// The real launcher with nothing pending: the exam client starts whatever the home, and
// nothing is made in the temporary folder (no runtime folder of Qt's) or, but the log, in
// the home.
void TstUpdaterStart::realLauncherKeepsToUsersFolders() {
    QFETCH(QString, home);
    QFETCH(bool, runtime);
    ExamServer server(QJsonObject{
        {"POST /VONK/xmlRequest/XmlCheckServerStatus.aspx", httpReply(200, "<root/>")},
        {"POST /VONK/xmlRequest/Xmlclientversion.aspx", httpReply(200, "<root><version_no></version_no></root>")}});
    UpdaterClient c({{"item_id", "VONK"}, {"server", server.baseUrl()}});
    c.installStandIn("Telquist.dll");
    copyExecutable(kBin + "/Telquist.exe", c.client.path("Telquist.exe"));
    QTemporaryDir places;
    const QString homeDir = places.filePath("home"), tmp = places.filePath("tmp"), run = places.filePath("run");
    QVERIFY(QDir().mkpath(tmp) && QDir().mkpath(run));
    QVERIFY(::chmod(QFile::encodeName(run).constData(), 0700) == 0);
    if (home != "missing") QVERIFY(QDir().mkpath(homeDir));
    const QString settings = writeSettingsFile(places.filePath("config/settings.ini"),
                                               ("[updater]\nsystem_folder=" + c.system() + "\ndesktop_folder=" +
                                                c.desktop() + "\n[components]\nregistry=" + c.registry() + "\n")
                                                   .toUtf8());
    // read-only: for root a read-only file system, for others the folder's mode
    std::optional<pkgtest::Tmpfs> readOnly;
    struct ModeBack {
        QString path;
        ~ModeBack() { ::chmod(QFile::encodeName(path).constData(), 0755); }
    } back{homeDir};
    if (home == "read-only") {
        if (isRoot()) {
            readOnly.emplace(homeDir, "ro");
            if (!readOnly->mounted()) QSKIP("no read-only file system can be mounted here");
        } else {
            QVERIFY(::chmod(QFile::encodeName(homeDir).constData(), 0555) == 0);
        }
    }
    const passwd* pw = ::getpwuid(::geteuid());
    // Qt's own runtime folder, in /tmp, or in / when it finds no temporary folder
    const QString user = QString::fromLocal8Bit(pw ? pw->pw_name : "");
    const QStringList qtRuntimes{"/tmp/runtime-" + user, "/runtime-" + user};
    QStringList qtRuntimesBefore;
    for (const QString& f : qtRuntimes)
        if (QFileInfo::exists(f)) qtRuntimesBefore << f;
    QStringList env;
    for (const QString& e : QProcess::systemEnvironment())
        if (!e.startsWith("XDG_") && !e.startsWith("HOME=") && !e.startsWith("TMPDIR=")) env << e;
    env << "HOME=" + homeDir << "TMPDIR=" + tmp << "QT_QPA_PLATFORM=offscreen" << "EXAMWS_SETTINGS=" + settings;
    if (runtime) env << "XDG_RUNTIME_DIR=" + run;
    QProcess p;
    p.setEnvironment(env);
    p.start(c.client.path("Telquist.exe"), {});
    QVERIFY(p.waitForFinished(120000));
    QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, p.readAllStandardError().constData());
    // the stand-in writes its line after the launcher has ended
    QTRY_COMPARE_WITH_TIMEOUT(c.started().size(), 1, 20000);
    QVERIFY(c.started().first().startsWith("Telquist.dll|"));
    QCOMPARE(QDir(tmp).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    QCOMPARE(QDir(run).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    for (const QString& f : qtRuntimes)
        if (!qtRuntimesBefore.contains(f)) QVERIFY2(!QFileInfo::exists(f), qPrintable(f));
    if (home == "missing") QVERIFY(!QFileInfo::exists(homeDir));
    if (home == "read-only")
        QVERIFY(QDir(homeDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    if (home == "plain") {
        // the log, and no lock file
        const QString state = homeDir + "/.local/state/examws";
        QCOMPARE(QDir(state).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"telquist.log"});
        QCOMPARE(modeOf(state), mode_t(0700));
    }
}

void TstUpdaterStart::fileSystemHelper() {
    QTemporaryDir dir;
    platform::PendingError err;
    upd::CFileSystem fs(err);
    writeFile(dir.filePath("work/a/b.txt"), "x");
    QCOMPARE(fs.ClearOrCreateFolder(dir.filePath("work") + "\\"), 0);
    QVERIFY(QDir(dir.filePath("work")).isEmpty());
    QVERIFY(!err.isSet());
    QVERIFY(fs.ClearOrCreateFolder(dir.filePath("missing/work")) != 0);
    QVERIFY(err.isSet());  // a failed creation stays pending
    err.clear();
    QVERIFY(fs.CopyFolderOrFile(dir.filePath("nothing.txt"), dir.filePath("to/")) != 0);
    QVERIFY(!err.isSet());  // a failed copy leaves nothing pending
    writeFile(dir.filePath("src.txt"), "new");
    writeFile(dir.filePath("to/src.txt"), "old");
    QCOMPARE(fs.CopyFolderOrFile(dir.filePath("src.txt"), dir.filePath("to") + "\\"), 0);
    QCOMPARE(readFile(dir.filePath("to/src.txt")), QByteArray("new"));
}

// A launcher of the user already on the client folder (this test, in a session with
// XDG_RUNTIME_DIR): the real program started in a session without one says so and ends.
void TstUpdaterStart::secondLauncherRefused() {
    UpdaterClient c;
    c.installStandIn("Telquist.dll");
    QTemporaryDir places;
    const QString run = places.filePath("run");
    QVERIFY(QDir().mkpath(run) && ::chmod(QFile::encodeName(run).constData(), 0700) == 0);
    {
        EnvVar r("XDG_RUNTIME_DIR", QFile::encodeName(run));
        upd::InstanceLock first(c.program());
        QVERIFY(first.held());
        QProcess p;
        copyExecutable(kBin + "/Telquist.exe", c.client.path("Telquist.exe"));
        p.setProgram(c.client.path("Telquist.exe"));
        QStringList env;
        for (const QString& e : QProcess::systemEnvironment())
            if (!e.startsWith("XDG_RUNTIME_DIR=")) env << e;
        env << "QT_QPA_PLATFORM=offscreen" << "EXAMWS_SETTINGS=" + c.outside.filePath("settings.ini");
        p.setEnvironment(env);
        // the message box waits for OK: the launcher logs the refusal first, and this test
        // ends the process once it has
        p.start();
        QVERIFY(p.waitForStarted());
        QByteArray err;
        QTRY_VERIFY_WITH_TIMEOUT((err += p.readAllStandardError()).contains("升级程序已在运行，请勿重复启动！") ||
                                     p.state() == QProcess::NotRunning,
                                 120000);
        err += p.readAllStandardError();
        QVERIFY2(err.contains("升级程序已在运行，请勿重复启动！"), err.constData());
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished();
        }
        QVERIFY(c.started().isEmpty());  // no exam client
    }
    upd::InstanceLock again(c.program());
    QVERIFY(again.held());
}

void TstUpdaterStart::endIsObservable() {
    UpdaterClient c;
    QString seen;
    c.u->exit = [&](const QString& why) { seen = why; };
    QVERIFY(endsUpdater(*c.u, [&] { c.u->end("because"); }));
    QCOMPARE(seen, QStringLiteral("because"));
    QCOMPARE(c.u->endReason, QStringLiteral("because"));
}

QTEST_MAIN(TstUpdaterStart)
#include "tst_updaterstart.moc"
