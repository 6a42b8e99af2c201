/*
 * Derives wait bounds from QtTest's per-function limit and offers a polling wait that keeps the
 * event loop running.
 */
#include "support/peerwait.h"
#include "support/childsignals.h"

#include <QDeadlineTimer>

namespace support {

int functionLimitMs() {
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("QTEST_FUNCTION_TIMEOUT", &ok);
    return ok && ms > 0 ? ms : 5 * 60 * 1000;
}

// With the default 300000 ms limit this is 75000 ms; never below 1000.
int peerWaitMs() { return qMax(1000, functionLimitMs() / 4); }

int peerWaitSeconds() { return peerWaitMs() / 1000; }

bool waitUntil(const std::function<bool()>& done, int ms) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        // done is asked once more at the deadline, so a condition met during the last pause still
        // counts.
        if (deadline.hasExpired()) return done();
        QTest::qWait(20);
    }
    return true;
}

QByteArray waitedFor(const QString& what, int ms) {
    return QStringLiteral("waited %1 s for %2").arg(ms / 1000).arg(what).toUtf8();
}

void peerEndsWithTest(QProcess& p) {
    QProcessEnvironment env = p.processEnvironment();
    if (env.isEmpty()) env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("EXAMWS_PEER_ENDS_WITH"), QString::number(kTestPid));
    p.setProcessEnvironment(env);
}

}  // namespace support
