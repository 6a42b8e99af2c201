// The shared journal: records of living runs are never recovered, each outcome of a
// recovery does what it says to the record, and what cannot be read is set aside, never
// deleted and never acted on.
#include "platform/journal.h"
#include "support/files.h"

#include <QDir>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using platform::JournalRecord;
using platform::RecoveryOutcome;
using platform::recoverRecords;

// Registers RecoveryOutcome with Qt's meta-type system so it can be a QTest column type.
Q_DECLARE_METATYPE(platform::RecoveryOutcome)

namespace {

// Lists only files, hidden and system ones included, sorted by name. A lock replaced by a folder
// therefore does not appear here.
QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

}  // namespace

class TestJournal : public QObject {
    Q_OBJECT
private slots:
    void livingRunIsLeftAlone();
    void outcomes_data();
    void outcomes();
    void unreadableRecordsAreSetAside_data();
    void unreadableRecordsAreSetAside();
    void leftoversOfEndedRuns();
    void foreignLockIsSetAside_data();
    void foreignLockIsSetAside();
};

void TestJournal::foreignLockIsSetAside_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("folder") << "folder";
    QTest::newRow("link") << "link";
    QTest::newRow("another account's file") << "foreign";
}

void TestJournal::foreignLockIsSetAside() {
    QFETCH(QString, kind);
    // Giving the lock file to another account needs chown, which needs root.
    if (kind == "foreign" && ::geteuid() != 0) QSKIP("needs root to give the lock file to another account");
    QTemporaryDir d;
    const QString folder = d.filePath(".journal");
    auto run = JournalRecord::begin(folder, "install", {});
    QVERIFY(run);
    // Ending the run without finish leaves its record for recovery and releases its lock.
    run.reset();  // the run died; its lock file is then replaced
    // filter matches any entry containing ".lock", and the run left only its own lock.
    const QString lock = folder + "/" + entries(folder).filter(".lock").first();
    QVERIFY(QFile::remove(lock));
    if (kind == "folder") QVERIFY(QDir().mkdir(lock));
    if (kind == "link") QVERIFY(QFile::link(d.filePath("elsewhere"), lock));
    if (kind == "foreign") {
        writeFile(lock, "");
        // The empty lock file is given to a different user and group.
        QVERIFY(::chown(QFile::encodeName(lock).constData(), 65534, 65534) == 0);
    }
    int calls = 0;
    const auto report = recoverRecords(folder, [&](const QJsonObject&, QString& note) {
        ++calls;
        note = "handled";
        return RecoveryOutcome::Done;
    });
    // However odd the lock, the record is still handled, exactly once.
    QCOMPARE(calls, 1);
    QCOMPARE(report.notes.size(), 1);
    QVERIFY2(report.notes.first().contains(lock) && report.notes.first().contains("另存为") &&
                 report.notes.first().endsWith("handled"),
             qPrintable(report.notes.first()));
    // With Done the record is gone, so no name ends in .json any more.
    QVERIFY(entries(folder).filter(QRegularExpression("\\.json$")).isEmpty());  // the record was dealt with
    // AllEntries is needed because the set-aside lock may be a folder, which entries() would not
    // list.
    const QStringList aside = QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).filter(".lock.set-aside-");
    QCOMPARE(aside.size(), 1);
    // The link pointed to a path that was never made. Setting the link aside must not create or
    // write its target.
    QVERIFY(!QFileInfo::exists(d.filePath("elsewhere")));
}

void TestJournal::livingRunIsLeftAlone() {
    QTemporaryDir d;
    const QString folder = d.filePath(".journal");
    auto run = JournalRecord::begin(folder, "restore", {{"stuNo", "001"}});
    QVERIFY(run);
    QVERIFY(run->setPhase("swapped"));
    QVERIFY(run->set("run", "20260101000000", false));
    QCOMPARE(run->value("phase").toString(), QString("swapped"));

    int calls = 0;
    auto handler = [&](const QJsonObject& record, QString& note) {
        ++calls;
        // QCOMPARE returns from the enclosing function on failure. The handler must return a
        // RecoveryOutcome, so the checks go in a void lambda called at once.
        [&] {
            QCOMPARE(record.value("operation").toString(), QString("restore"));
            QCOMPARE(record.value("phase").toString(), QString("swapped"));
            QCOMPARE(record.value("stuNo").toString(), QString("001"));
            QCOMPARE(record.value("run").toString(), QString("20260101000000"));
        }();
        note = "handled";
        return RecoveryOutcome::Done;
    };
    // its lock is held: another recovery (this process stands in for the other program) waits for it
    auto report = recoverRecords(folder, handler);
    QCOMPARE(calls, 0);
    QVERIFY(report.allDone && report.notes.isEmpty());
    // ".json" also matches the lock name, which ends in .json.lock, so the count is record plus
    // lock.
    QCOMPARE(entries(folder).filter(".json").size(), 2);  // record and lock

    run.reset();  // the run dies without finishing
    report = recoverRecords(folder, handler);
    QCOMPARE(calls, 1);
    QCOMPARE(report.notes, QStringList{"handled"});
    // Done removes the record and its lock alike, leaving the folder empty.
    QCOMPARE(entries(folder), QStringList());

    // a finished run leaves nothing
    run = JournalRecord::begin(folder, "backup", {});
    QVERIFY(run);
    run->finish();
    // finish is called twice, and the second call must not leave anything behind.
    run->finish();
    run.reset();
    QCOMPARE(entries(folder), QStringList());
    // An operation name containing a path must make begin fail.
    QVERIFY(!JournalRecord::begin(folder, "../x", {}));
}

void TestJournal::outcomes_data() {
    QTest::addColumn<RecoveryOutcome>("outcome");
    QTest::addColumn<bool>("recordKept");
    QTest::addColumn<bool>("setAside");
    QTest::addColumn<bool>("allDone");
    QTest::addColumn<int>("notes");
    QTest::newRow("done") << RecoveryOutcome::Done << false << false << true << 1;
    QTest::newRow("failed") << RecoveryOutcome::Failed << true << false << false << 1;
    QTest::newRow("refused") << RecoveryOutcome::Refused << false << true << true << 1;
    // NotMine keeps the record and writes no note, yet counts as done.
    QTest::newRow("the other program's") << RecoveryOutcome::NotMine << true << false << true << 0;
}

void TestJournal::outcomes() {
    QFETCH(RecoveryOutcome, outcome);
    QFETCH(bool, recordKept);
    QFETCH(bool, setAside);
    QFETCH(bool, allDone);
    QFETCH(int, notes);
    QTemporaryDir d;
    const QString folder = d.filePath(".journal");
    QVERIFY(JournalRecord::begin(folder, "install", {{"release", 7}}));
    // value(0) gives an empty name if begin made no record, and the later checks would then fail.
    const QString name = entries(folder).filter(QRegularExpression("\\.json$")).value(0);
    const QByteArray bytes = readFile(folder + "/" + name);

    const auto report = recoverRecords(folder, [&](const QJsonObject&, QString& note) {
        note = "seen.";
        return outcome;
    });
    QCOMPARE(report.allDone, allDone);
    QCOMPARE(report.notes.size(), notes);
    QCOMPARE(QFileInfo::exists(folder + "/" + name), recordKept);
    const QStringList aside = entries(folder).filter(".set-aside-");
    QCOMPARE(aside.size(), setAside ? 1 : 0);
    if (setAside) {
        QVERIFY(aside[0].startsWith(name + ".set-aside-"));
        // The set-aside file holds exactly the bytes the record had.
        QCOMPARE(readFile(folder + "/" + aside[0]), bytes);
        QVERIFY2(report.notes[0].startsWith("seen.") && report.notes[0].contains(aside[0]), qPrintable(report.notes[0]));
        // never looked at again
        QVERIFY(recoverRecords(folder, [](const QJsonObject&, QString&) { return RecoveryOutcome::Failed; }).allDone);
    }
    // Whenever the record goes, its lock goes with it.
    if (!recordKept) QCOMPARE(entries(folder).filter(".lock").size(), 0);
}

void TestJournal::unreadableRecordsAreSetAside_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("cut short") << QByteArray("{\"operation\":\"resto");
    QTest::newRow("not an object") << QByteArray("[\"restore\"]");
    QTest::newRow("no operation") << QByteArray("{\"phase\":\"begun\"}");
    QTest::newRow("operation is a path") << QByteArray("{\"operation\":\"../restore\",\"phase\":\"begun\"}");
    QTest::newRow("empty") << QByteArray();
    // "->" is a marker, not content: it makes the record a link to a valid record outside the
    // folder.
    QTest::newRow("link") << QByteArray("->");
}

void TestJournal::unreadableRecordsAreSetAside() {
    QFETCH(QByteArray, content);
    QTemporaryDir d;
    const QString folder = d.filePath(".journal");
    QVERIFY(QDir().mkpath(folder));
    const QString record = folder + "/restore-1-1.json";
    if (content == "->") {
        writeFile(d.filePath("outside.json"), "{\"operation\":\"restore\",\"phase\":\"begun\"}");
        // Even a link to a well-formed record must be set aside unread, never followed.
        QVERIFY(QFile::link(d.filePath("outside.json"), record));
    } else {
        writeFile(record, content);
    }
    bool called = false;
    const auto report = recoverRecords(folder, [&](const QJsonObject&, QString&) {
        called = true;
        return RecoveryOutcome::Done;
    });
    QVERIFY(!called);
    QVERIFY(report.allDone);
    QCOMPARE(report.notes.size(), 1);
    // exists() is false for a dangling link, so isSymLink is checked as well, to be sure the link
    // itself was moved.
    QVERIFY(!QFileInfo::exists(record) && !QFileInfo(record).isSymLink());
    const QStringList left = entries(folder);
    QCOMPARE(left.size(), 1);
    QVERIFY(left[0].startsWith("restore-1-1.json.set-aside-"));
    QVERIFY(report.notes[0].contains(left[0]));
    // Setting the link aside leaves its target outside the folder untouched.
    if (content == "->") QVERIFY(QFileInfo::exists(d.filePath("outside.json")));
}

void TestJournal::leftoversOfEndedRuns() {
    QTemporaryDir d;
    const QString folder = d.filePath(".journal");
    QVERIFY(QDir().mkpath(folder));
    // a run killed while it replaced its record, one killed before its first record
    writeFile(folder + "/backup-1-1.json.new", "{");
    writeFile(folder + "/backup-1-1.json.lock", "");
    writeFile(folder + "/backup-2-2.json.lock", "");
    // a living run's record being replaced right now
    auto run = JournalRecord::begin(folder, "backup", {});
    QVERIFY(run);
    const QString living = entries(folder).filter(QRegularExpression("\\.json$")).value(0);
    // The living run's replacement file looks just like a dead run's leftover. Only the held lock
    // tells them apart.
    writeFile(folder + "/" + living + ".new", "{");

    // Leftovers of dead runs are removed, while the living run keeps its record, its lock and its
    // replacement file.
    QVERIFY(recoverRecords(folder, [](const QJsonObject&, QString&) { return RecoveryOutcome::Done; }).allDone);
    QCOMPARE(entries(folder), QStringList({living, living + ".lock", living + ".new"}));
    // The run's own record handling still works after recovery has run beside it.
    QVERIFY(run->setPhase("packed"));
    run->finish();
    QCOMPARE(entries(folder), QStringList());
}

QTEST_GUILESS_MAIN(TestJournal)
#include "tst_journal.moc"
