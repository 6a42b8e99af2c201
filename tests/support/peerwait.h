#pragma once
// Bounds for a test's waits for another process (a peer it started, a program it runs):
// derived from the test's own time limit, so that a busy machine does not reach them by
// slowness alone, and well inside it, so that a peer that never comes fails the wait that
// names it rather than the whole test program.
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QtTest>

#include <functional>

namespace support {

// QtTest's limit for one test function in ms: QTEST_FUNCTION_TIMEOUT (the ctest entries set
// it), else QtTest's own default of five minutes.
int functionLimitMs();
// The bound of one wait for another process: a quarter of that limit.
int peerWaitMs();
int peerWaitSeconds();

// Runs the event loop until `done` holds or `ms` have passed; true when it holds.
bool waitUntil(const std::function<bool()>& done, int ms = peerWaitMs());
// "waited N s for WHAT" (for a failure's message).
QByteArray waitedFor(const QString& what, int ms = peerWaitMs());

// Names this test in `p`'s environment as the process that a stand-in peer
// (tests/peers/peerlife.py) ends with; `p` keeps what was set in its environment before.
void peerEndsWithTest(QProcess& p);

}  // namespace support

// Waits up to support::peerWaitMs() for `expr`; on a failure, says what was waited for
// (`what` is evaluated only then).
#define WAIT_FOR_PEER(expr, what)                                          \
    do {                                                                   \
        if (!::support::waitUntil([&] { return bool(expr); }))             \
            QFAIL(::support::waitedFor(what).constData());                 \
    } while (false)
