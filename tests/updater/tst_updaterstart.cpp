// The launcher's start-up: registration of libraries, the folders DLL and noreg, the
// desktop link, the system folder, its file-system helper and one launcher at a time.
#include "updater/clientfixture.h"

#include "updater/filesystem.h"
#include "updater/startup.h"
#include "workstation/componentregistry.h"

#include <QtTest>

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
    // the system folder is a file: nothing can be copied into it
    writeFile(c.system(), "in the way");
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
