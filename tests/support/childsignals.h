#pragma once
// For the child-process modifier of a process a test starts: the signals it ends by take
// their default action and none is blocked, whatever the test runner ignores or blocks
// (both are inherited across exec); and the child is tied to the test, so that it ends
// with it however the test ends.
#include <QProcess>

#include <csignal>
#include <functional>
#include <initializer_list>
#include <sys/prctl.h>
#include <unistd.h>

namespace support {

// The test's own pid, as its children see it (read before any child starts).
inline const pid_t kTestPid = ::getpid();

// In the child: SIGKILL when the test ends, also when QtTest's time limit or a crash aborts
// it and no destructor runs. The signal follows the thread that started the child: start
// it from the test's main thread.
inline void tieToTest() {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != kTestPid) ::_exit(127);  // the test ended before the line above
}

inline void defaultSignals() {
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    tieToTest();
}

// Starts `p` tied to the test; `first` runs in the child before that (it replaces any
// modifier set earlier).
inline void endsWithTest(QProcess& p, std::function<void()> first = {}) {
    p.setChildProcessModifier([first] {
        if (first) first();
        tieToTest();
    });
}

}  // namespace support
