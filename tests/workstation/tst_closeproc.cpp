// The process closer against processes that this test starts under names of its own;
// nothing else on the machine is ever ended.
#include "support/childsignals.h"
#include "support/clientfolder.h"
#include "workstation/closeproc.h"

#include <algorithm>
#include <csignal>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

using namespace ws;

class TestCloseProc : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void defaultsHoldTheOldAndTheLinuxNames();
    void nameMatching();
    void lastMatchEnded();
    void nameListedTwiceEndsTwo();
    void killById();
    void deletedExecutableStillFound();
    void listsFromSettings();
    void testWorkstationEndsNoShippedName();

private:
    // A copy of sleep under `name`, started and waiting; the test's own process.
    QProcess* start(const QString& name);
    // Test names get the per-test tag appended, so no two test functions share an executable name
    // and no name can match a program already running on the machine.
    QString unique(const QString& stem) const { return stem + tag_; }

    // The temporary directory lives for the whole test object, and each test's copies of sleep
    // stay in it.
    QTemporaryDir dir_;
    QString tag_;
    // The fixture owns every started process here; cleanup kills any that are still running.
    std::vector<std::unique_ptr<QProcess>> procs_;
};

// A tag built from this runner's pid and a random number, renewed before each test function, keeps
// every test's process names its own.
void TestCloseProc::init() {
    tag_ = QStringLiteral("-%1-%2").arg(QCoreApplication::applicationPid()).arg(QRandomGenerator::global()->generate());
}

// Kills and reaps any sleep left behind, for example when a QVERIFY returned early, so no child
// outlives its test.
void TestCloseProc::cleanup() {
    for (auto& p : procs_) {
        if (p->state() != QProcess::NotRunning) { p->kill(); p->waitForFinished(); }
    }
    procs_.clear();
}

QProcess* TestCloseProc::start(const QString& name) {
    const QString path = dir_.path() + '/' + name;
    // A second start under the same name reuses the existing copy, which is how several processes
    // end up sharing one executable name.
    if (!QFileInfo::exists(path)) {
        if (!QFile::copy(QStringLiteral("/bin/sleep"), path)) return nullptr;
        QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
    }
    auto p = std::make_unique<QProcess>();
    // The modifier runs in the child between fork and exec.
    p->setChildProcessModifier(support::defaultSignals);
    // Sleeping 600 seconds keeps the process alive far longer than any wait in these tests; only a
    // kill ends it.
    p->start(path, {QStringLiteral("600")});
    // Returns nullptr on a failed copy or start, so every caller has to check the pointer.
    if (!p->waitForStarted()) return nullptr;
    procs_.push_back(std::move(p));
    return procs_.back().get();
}

void TestCloseProc::defaultsHoldTheOldAndTheLinuxNames() {
    const platform::Settings s;
    const QStringList browsers = s.value(QStringLiteral("processes"), QStringLiteral("browsers")).split('|');
    // The first six browser entries must stay in this order; the Linux names that follow only have
    // to appear somewhere in the list.
    QCOMPARE(browsers.mid(0, 6), (QStringList{"firefox.exe", "baidubrowser.exe", "360se.exe", "chrome.exe",
                                              "360chrome.exe", "Telquist.dll"}));
    for (const char* n : {"firefox", "firefox-esr", "chromium", "google-chrome", "opera"})
        QVERIFY2(browsers.contains(QString::fromLatin1(n)), n);
    const QStringList office = s.value(QStringLiteral("processes"), QStringLiteral("office")).split('|');
    QCOMPARE(office.mid(0, 4), (QStringList{"WINWORD.EXE", "EXCEL.EXE", "POWERPNT.EXE", "Flash.exe"}));
    QVERIFY(office.contains(QStringLiteral("soffice.bin")));
}

void TestCloseProc::nameMatching() {
    // a name longer than the kernel's 15-character command name, in mixed case
    const QString name = unique(QStringLiteral("WinWord-Long-Name")) + QStringLiteral(".EXE");
    QProcess* p = start(name);
    QVERIFY(p);
    QProcess* prefixed = start(QStringLiteral("x") + name);
    QVERIFY(prefixed);
    // The full name is expected back even though it is longer than 15 characters.
    QCOMPARE(processExeName(p->processId()), name);
    // Lookups ignore case: both the lower-case and the upper-case spelling find the same process.
    QCOMPARE(FindProcessId(name.toLower()), std::uint32_t(p->processId()));
    QCOMPARE(FindProcessId(name.toUpper()), std::uint32_t(p->processId()));
    QCOMPARE(FindProcessId(name.chopped(4)), 0u);            // whole names only
    QCOMPARE(FindProcessId(name + QStringLiteral("x")), 0u);
    // An unknown name with id 0 returns 0, and both processes are still running afterwards, which
    // shows that neither a prefix match nor a suffix match ends anything.
    QCOMPARE(KillProcess(unique(QStringLiteral("nobody")), 0), 0);
    QCOMPARE(p->state(), QProcess::Running);
    QCOMPARE(prefixed->state(), QProcess::Running);
}

void TestCloseProc::lastMatchEnded() {
    const QString name = unique(QStringLiteral("chrome")) + QStringLiteral(".exe");
    QProcess* a = start(name);
    QProcess* b = start(name);
    QVERIFY(a && b);
    // Two processes share one name, and the one with the higher pid is the one expected to end.
    QProcess* later = a->processId() > b->processId() ? a : b;
    QProcess* earlier = later == a ? b : a;
    // The list is split on '|'; its first entry matches nothing, and its second differs from the
    // started name only in case.
    CloseProcessList(QStringLiteral("none") + tag_ + QStringLiteral("|") + name.toUpper());
    QVERIFY(later->waitForFinished(10000));
    // A process ended by a signal is reported as CrashExit, not as a normal exit.
    QCOMPARE(later->exitStatus(), QProcess::CrashExit);
    QCOMPARE(earlier->state(), QProcess::Running);  // one process per name and call
}

void TestCloseProc::nameListedTwiceEndsTwo() {
    const QString name = unique(QStringLiteral("EXCEL")) + QStringLiteral(".EXE");
    QProcess* a = start(name);
    QProcess* b = start(name);
    QProcess* c = start(name);
    QVERIFY(a && b && c);
    QList<QProcess*> byId{a, b, c};
    // The processes are sorted by pid so the expected order of ending can be checked: each listing
    // of the name ends the highest pid that is still alive.
    std::sort(byId.begin(), byId.end(), [](QProcess* x, QProcess* y) { return x->processId() < y->processId(); });
    CloseProcessList(name + QStringLiteral("|") + name.toLower());
    QVERIFY(byId[2]->waitForFinished(10000));
    QVERIFY(byId[1]->waitForFinished(10000));
    // The name appears twice in the list, so two processes end and the one with the lowest pid
    // keeps running.
    QCOMPARE(byId[0]->state(), QProcess::Running);
}

void TestCloseProc::killById() {
    QProcess* p = start(unique(QStringLiteral("byid")));
    QVERIFY(p);
    // With no name and id 0 the call returns 0; with a real id it returns non-zero and ends that
    // process.
    QCOMPARE(KillProcess(QString(), 0), 0);
    QVERIFY(KillProcess(QString(), std::uint32_t(p->processId())) != 0);
    QVERIFY(p->waitForFinished(10000));
}

void TestCloseProc::deletedExecutableStillFound() {
    const QString name = unique(QStringLiteral("Telquist")) + QStringLiteral(".dll");
    QProcess* p = start(name);
    QVERIFY(p);
    // The executable is removed while its process keeps running, and the lookup by name must still
    // find it.
    QVERIFY(QFile::remove(dir_.path() + '/' + name));
    QCOMPARE(FindProcessId(name), std::uint32_t(p->processId()));
}

void TestCloseProc::listsFromSettings() {
    ClientFolder cf(ClientFolder::Bare, {});
    const QString browser = unique(QStringLiteral("firefox")) + QStringLiteral(".exe");
    const QString client = unique(QStringLiteral("Telquist")) + QStringLiteral(".dll");
    const QString word = unique(QStringLiteral("WINWORD")) + QStringLiteral(".EXE");
    QProcess* pb = start(browser);
    QProcess* pc = start(client);
    QProcess* pw = start(word);
    QVERIFY(pb && pc && pw);
    // Both closers read their list from these workstation settings; setting the office list does
    // not make CloseBrowsers touch the word process.
    cf.ws().settings.set(QStringLiteral("processes"), QStringLiteral("browsers"), browser + '|' + client);
    cf.ws().settings.set(QStringLiteral("processes"), QStringLiteral("office"), word.toLower());
    CloseBrowsers(cf.ws());
    QVERIFY(pb->waitForFinished(10000));
    QVERIFY(pc->waitForFinished(10000));
    QCOMPARE(pw->state(), QProcess::Running);
    CloseOfficeApps(cf.ws());
    QVERIFY(pw->waitForFinished(10000));
}

// Every test workstation closes programs as the hand-in, the backup and the scoring do, and
// none of them may end a browser or office program of whoever runs the tests. Bystanders
// named like each shipped entry are asked to end afterwards: one that the closer had
// already killed ends by SIGKILL, not by our SIGTERM.
void TestCloseProc::testWorkstationEndsNoShippedName() {
    const platform::Settings shipped;
    QStringList names;
    for (const char* list : {"browsers", "office"})
        for (const QString& n : shipped.value(QStringLiteral("processes"), QLatin1String(list)).split('|'))
            if (!n.trimmed().isEmpty()) names << n.trimmed();
    // This guards against an empty or missing shipped list, which would let the test pass without
    // checking anything.
    QVERIFY(names.contains(QStringLiteral("firefox")) && names.contains(QStringLiteral("soffice.bin")));
    QList<QProcess*> bystanders;
    for (const QString& n : names) {
        QProcess* p = start(n);
        QVERIFY2(p, qPrintable(n));
        bystanders << p;
    }
    ClientFolder cf(ClientFolder::Bare, {});
    CloseBrowsers(cf.ws());
    CloseOfficeApps(cf.ws());
    QStringList killed;
    for (int i = 0; i < bystanders.size(); ++i) {
        QProcess* p = bystanders[i];
        p->terminate();
        QVERIFY(p->waitForFinished(10000));
        QCOMPARE(p->exitStatus(), QProcess::CrashExit);
        // For a crashed process the test reads exitCode as the signal number, so anything other
        // than SIGTERM means the closer had already killed this bystander.
        if (p->exitCode() != SIGTERM) killed << names[i] + ": signal " + QString::number(p->exitCode());
    }
    QVERIFY2(killed.isEmpty(), qPrintable(killed.join(", ")));
}

QTEST_GUILESS_MAIN(TestCloseProc)
#include "tst_closeproc.moc"
