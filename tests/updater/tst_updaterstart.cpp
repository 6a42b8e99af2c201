// The launcher's start-up: registration of libraries, the folders DLL and noreg, the
// desktop link, the system folder, its file-system helper and one launcher at a time.
#include "updater/clientfixture.h"

#include "updater/filesystem.h"
#include "updater/startup.h"
#include "workstation/componentregistry.h"
#include "workstation/userfolders.h"

#include <QtTest>

#include <sys/stat.h>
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
    void desktopLinkReplacesALink();
    void settingFoldersJudged_data();
    void settingFoldersJudged();
    void lockLiesInUsersFolder_data();
    void lockLiesInUsersFolder();
    void logFile();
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

void TstUpdaterStart::desktopLinkReplacesALink() {
    // A link at the entry's name is replaced, never written through.
    UpdaterClient c({{"shortcut", "考试"}});
    Victim v;
    const QString entry = c.desktop() + "/考试.desktop";
    QVERIFY(QFile::link(v.file(), entry));
    upd::CreateDesktopShortcut(*c.u);
    QVERIFY(v.unchanged());
    QVERIFY(!QFileInfo(entry).isSymLink());
    QVERIFY(readFile(entry).startsWith("[Desktop Entry]\n"));
    QCOMPARE(modeOf(entry), mode_t(0744));
    QCOMPARE(QDir(c.desktop()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{"考试.desktop"});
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

void TstUpdaterStart::lockLiesInUsersFolder_data() {
    QTest::addColumn<QString>("runtime");  // "private", "shared" (0755), "unset"
    QTest::addColumn<bool>("stateHome");   // XDG_STATE_HOME set
    QTest::addColumn<QString>("expected"); // "runtime", "state", "home"
    QTest::newRow("runtime folder") << "private" << false << "runtime";
    QTest::newRow("no runtime folder") << "unset" << false << "home";
    QTest::newRow("no runtime folder, state folder set") << "unset" << true << "state";
    QTest::newRow("runtime folder others may read") << "shared" << false << "home";
}

// The lock lies in a folder of the user's keyed by the client folder, never in the
// client folder and never in a shared place: also for a client folder the user may not write.
void TstUpdaterStart::lockLiesInUsersFolder() {
    QFETCH(QString, runtime);
    QFETCH(bool, stateHome);
    QFETCH(QString, expected);
    UpdaterClient c;
    QTemporaryDir places;
    const QString run = places.filePath("run"), state = places.filePath("state"), home = places.filePath("home");
    QVERIFY(QDir().mkpath(run) && QDir().mkpath(home));
    QVERIFY(::chmod(QFile::encodeName(run).constData(), runtime == "shared" ? 0755 : 0700) == 0);
    EnvVar r("XDG_RUNTIME_DIR", runtime == "unset" ? QByteArray() : QFile::encodeName(run));
    EnvVar s("XDG_STATE_HOME", stateHome ? QFile::encodeName(state) : QByteArray());
    EnvVar h("HOME", QFile::encodeName(home));
    const QString folder = expected == "runtime" ? run + "/examws"
                           : expected == "state" ? state + "/examws"
                                                 : home + "/.local/state/examws";
    QCOMPARE(ws::runtimeFolder(), folder);
    QVERIFY(::chmod(QFile::encodeName(c.program()).constData(), 0555) == 0);
    struct ModeBack {
        QString path;
        ~ModeBack() { ::chmod(QFile::encodeName(path).constData(), 0755); }
    } back{c.program()};
    {
        upd::InstanceLock first(c.program());
        QVERIFY2(first.held(), qPrintable(first.note()));
        QCOMPARE(QFileInfo(first.file()).absolutePath(), folder);
        QVERIFY(QFileInfo(first.file()).isFile());
        QCOMPARE(modeOf(folder), mode_t(0700));
        upd::InstanceLock second(c.program());
        QCOMPARE(second.state(), upd::InstanceLock::State::Running);
        // another client folder has a lock of its own
        QTemporaryDir other;
        upd::InstanceLock elsewhere(other.path());
        QVERIFY(elsewhere.held());
    }
    QVERIFY(QDir(c.program()).entryList({"Telquist*.lock*"}, QDir::AllEntries | QDir::Hidden).isEmpty());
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

// The real launcher without XDG_RUNTIME_DIR (a su or ssh session): with nothing pending
// the exam client starts, the lock lay in the user's state folder, and nothing was made
// in the temporary folder (no runtime folder of Qt's).
void TstUpdaterStart::realLauncherKeepsToUsersFolders() {
    ExamServer server(QJsonObject{
        {"POST /VONK/xmlRequest/XmlCheckServerStatus.aspx", httpReply(200, "<root/>")},
        {"POST /VONK/xmlRequest/Xmlclientversion.aspx", httpReply(200, "<root><version_no></version_no></root>")}});
    UpdaterClient c({{"item_id", "VONK"}, {"server", server.baseUrl()}});
    c.installStandIn("Telquist.dll");
    copyExecutable(kBin + "/Telquist.exe", c.client.path("Telquist.exe"));
    QTemporaryDir places;
    const QString home = places.filePath("home"), tmp = places.filePath("tmp");
    QVERIFY(QDir().mkpath(home) && QDir().mkpath(tmp));
    const QString settings = writeSettingsFile(places.filePath("config/settings.ini"),
                                               ("[updater]\nsystem_folder=" + c.system() + "\ndesktop_folder=" +
                                                c.desktop() + "\n[components]\nregistry=" + c.registry() + "\n")
                                                   .toUtf8());
    QStringList env;
    for (const QString& e : QProcess::systemEnvironment())
        if (!e.startsWith("XDG_") && !e.startsWith("HOME=") && !e.startsWith("TMPDIR=")) env << e;
    env << "HOME=" + home << "TMPDIR=" + tmp << "QT_QPA_PLATFORM=offscreen" << "EXAMWS_SETTINGS=" + settings;
    QProcess p;
    p.setEnvironment(env);
    p.start(c.client.path("Telquist.exe"), {});
    QVERIFY(p.waitForFinished(120000));
    QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, p.readAllStandardError().constData());
    // the stand-in writes its line after the launcher has ended
    QTRY_COMPARE_WITH_TIMEOUT(c.started().size(), 1, 20000);
    QVERIFY(c.started().first().startsWith("Telquist.dll|"));
    QCOMPARE(QDir(tmp).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    QCOMPARE(QDir(home + "/.local/state/examws").entryList({"Telquist-*.lock"}).size(), 1);
    QCOMPARE(modeOf(home + "/.local/state/examws"), mode_t(0700));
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

void TstUpdaterStart::secondLauncherRefused() {
    UpdaterClient c;
    {
        upd::InstanceLock first(c.program());
        QVERIFY(first.held());
        upd::InstanceLock second(c.program());
        QVERIFY(!second.held());
        // the real program says so and ends
        QProcess p;
        copyExecutable(kBin + "/Telquist.exe", c.client.path("Telquist.exe"));
        p.setProgram(c.client.path("Telquist.exe"));
        QStringList env = QProcess::systemEnvironment();
        env << "QT_QPA_PLATFORM=offscreen" << "EXAMWS_SETTINGS=" + c.outside.filePath("settings.ini");
        p.setEnvironment(env);
        // the message box waits for OK: the process is ended by this test after its box shows
        p.start();
        QVERIFY(p.waitForStarted());
        QVERIFY(!p.waitForFinished(1500) || p.exitCode() == 1);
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
