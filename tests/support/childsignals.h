#pragma once
// For the child-process modifier of a process a test signals: the signals it ends by take
// their default action and none is blocked, whatever the test runner ignores or blocks
// (both are inherited across exec).
#include <csignal>
#include <initializer_list>

namespace support {

inline void defaultSignals() {
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace support
