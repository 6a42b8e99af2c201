#include "ftp/timeout.h"

#include <QTimerEvent>
#include <limits>

namespace ftp {

CTimeout::CTimeout(QObject* parent) : QObject(parent) {}

CTimeout::~CTimeout() { StopTimer(); }

void CTimeout::StartTimer() {
    if (timerId_ > 0 && running_) killTimer(timerId_);
    count_ = 0;
    timerId_ = startTimer(1000);
    running_ = timerId_ > 0;
}

void CTimeout::StopTimer() {
    count_ = 0;
    if (running_) killTimer(timerId_);
    running_ = false;  // the identifier stays stored
}

bool CTimeout::Timeout() {
    if (count_ <= value_) return false;
    StopTimer();
    return true;
}

void CTimeout::TimeoutTick() {
    // A timer left running for hours stops counting at the largest value.
    if (count_ < std::numeric_limits<short>::max()) ++count_;
}

void CTimeout::timerEvent(QTimerEvent* event) {
    if (running_ && event->timerId() == timerId_) TimeoutTick();
}

}  // namespace ftp
