#include "ftp/timeout.h"

#include <QTimerEvent>
#include <atomic>
#include <limits>

namespace ftp {

namespace {
// Atomic only so that a test or tool using connections on two threads stays defined;
// the program itself ticks and reads it on the window's thread.
std::atomic<short> sharedCount{0};
}  // namespace

void TimeoutTick() {
    // A timer left running for hours stops counting at the largest value.
    short c = sharedCount.load(std::memory_order_relaxed);
    while (c < std::numeric_limits<short>::max() &&
           !sharedCount.compare_exchange_weak(c, short(c + 1), std::memory_order_relaxed)) {
    }
}

short timeoutCount() { return sharedCount.load(std::memory_order_relaxed); }

CTimeout::CTimeout(QObject* parent) : QObject(parent) {}

CTimeout::~CTimeout() { StopTimer(); }

void CTimeout::StartTimer() {
    if (timerId_ > 0 && running_) killTimer(timerId_);
    sharedCount = 0;
    timerId_ = startTimer(1000);
    running_ = timerId_ > 0;
}

void CTimeout::StopTimer() {
    sharedCount = 0;
    if (running_) killTimer(timerId_);
    running_ = false;  // the identifier stays stored
}

void CTimeout::Reset() { sharedCount = 0; }

bool CTimeout::Timeout() {
    if (timeoutCount() <= value_) return false;
    StopTimer();
    return true;
}

void CTimeout::timerEvent(QTimerEvent* event) {
    if (running_ && event->timerId() == timerId_) TimeoutTick();
}

}  // namespace ftp
