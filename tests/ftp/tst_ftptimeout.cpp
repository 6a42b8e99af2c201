/*
 * Checks CTimeout, a tick counter for waits. StartTimer registers a single timer whose events call
 * TimeoutTick, Reset and StopTimer set the count back to 0, and Timeout turns true only once the
 * count exceeds the timeout value, after which the timer is stopped. The count is shared by every
 * CTimeout object and stops at the largest short.
 */
#include "ftp/timeout.h"

#include <QAbstractEventDispatcher>
#include <QtTest>

using ftp::CTimeout;

class TestFtpTimeout : public QObject {
    Q_OBJECT
private slots:
    void endsAfterTheTickPastTheValue();
    void valueZeroEndsAtTheFirstTick();
    void resetKeepsAWaitGoing();
    void startTwiceLeavesOneTimer();
    void oneCountForAllObjects_data();
    void oneCountForAllObjects();
    void countStopsAtItsLargestValue();
    void timerDrivesTheTicks();
};

void TestFtpTimeout::endsAfterTheTickPastTheValue() {
    CTimeout t;
    t.setTimeoutValue(10);
    t.StartTimer();
    // Ten ticks bring the count to 10, equal to the value; only the eleventh makes it exceed it.
    for (int i = 0; i < 10; ++i) t.TimeoutTick();
    QCOMPARE(t.count(), short(10));
    QVERIFY(!t.Timeout());  // equal to the value: not yet
    t.TimeoutTick();
    QVERIFY(t.Timeout());
    QVERIFY(!t.isRunning());
    QVERIFY(!t.Timeout());  // count 0 again, timer stopped
}

// With no value set it is 0, so a single tick is already past it.
void TestFtpTimeout::valueZeroEndsAtTheFirstTick() {
    CTimeout t;
    t.StartTimer();
    QVERIFY(!t.Timeout());
    t.TimeoutTick();
    QVERIFY(t.Timeout());
}

void TestFtpTimeout::resetKeepsAWaitGoing() {
    CTimeout t;
    t.setTimeoutValue(10);
    t.StartTimer();
    // A Reset after every 5 ticks keeps the count below 10 through 100 ticks in all, so the wait
    // never ends.
    for (int round = 0; round < 20; ++round) {  // an arrival every 5 seconds
        for (int i = 0; i < 5; ++i) t.TimeoutTick();
        QVERIFY(!t.Timeout());
        t.Reset();
    }
    QVERIFY(t.isRunning());
    t.StopTimer();
    QCOMPARE(t.count(), short(0));
    QVERIFY(!t.isRunning());
}

// A second StartTimer restarts the count from 0 without registering another timer; StopTimer
// unregisters it but keeps the stored identifier.
void TestFtpTimeout::startTwiceLeavesOneTimer() {
    CTimeout t;
    t.StartTimer();
    t.TimeoutTick();
    t.StartTimer();
    QCOMPARE(t.count(), short(0));
    QVERIFY(t.timerIdentifier() > 0);
    QCOMPARE(QAbstractEventDispatcher::instance()->registeredTimers(&t).size(), 1);
    t.StopTimer();
    QCOMPARE(QAbstractEventDispatcher::instance()->registeredTimers(&t).size(), 0);
    QVERIFY(t.timerIdentifier() > 0);  // the identifier stays stored
}

// The count belongs to the module: Reset, StartTimer and StopTimer of any object set the
// count that every other object reads to 0, and every object's ticks add to it.
void TestFtpTimeout::oneCountForAllObjects_data() {
    QTest::addColumn<QString>("operation");
    QTest::newRow("Reset") << "Reset";
    QTest::newRow("StartTimer") << "StartTimer";
    QTest::newRow("StopTimer") << "StopTimer";
}

// a and b each tick once, making the shared count 2; b's extra tick makes 3, which exceeds b's
// value of 2, yet a's operation clears the count for b as well, so b's wait goes on.
void TestFtpTimeout::oneCountForAllObjects() {
    QFETCH(QString, operation);
    CTimeout a, b;
    a.setTimeoutValue(2);
    b.setTimeoutValue(2);
    a.StartTimer();
    b.StartTimer();
    a.TimeoutTick();
    b.TimeoutTick();
    QCOMPARE(a.count(), short(2));
    QCOMPARE(b.count(), short(2));
    b.TimeoutTick();
    if (operation == "Reset") a.Reset();
    else if (operation == "StartTimer") a.StartTimer();
    else a.StopTimer();
    QCOMPARE(b.count(), short(0));
    QVERIFY(!b.Timeout());  // the wait of b goes on
    QVERIFY(b.isRunning());
    QCOMPARE(a.isRunning(), operation != "StopTimer");
}

void TestFtpTimeout::countStopsAtItsLargestValue() {
    CTimeout t;
    t.setTimeoutValue(32767);
    t.StartTimer();
    // 40000 ticks would pass 32767; the count stays at the short maximum, which equals the value,
    // so it never times out.
    for (int i = 0; i < 40000; ++i) t.TimeoutTick();
    QCOMPARE(t.count(), short(32767));
    QVERIFY(!t.Timeout());
}

void TestFtpTimeout::timerDrivesTheTicks() {
    CTimeout t;
    t.StartTimer();
    // Only the real timer ticks here; the count is polled for up to 5000 ms, and with value 0 one
    // tick already means timeout.
    QTRY_VERIFY_WITH_TIMEOUT(t.count() >= 1, 5000);
    QVERIFY(t.Timeout());
}

QTEST_GUILESS_MAIN(TestFtpTimeout)
#include "tst_ftptimeout.moc"
