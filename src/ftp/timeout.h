#pragma once
// Measures silence for the FTP client: a one-second tick counts up, every arrival or
// completed send resets the count, and a wait ends when the count passes the allowed
// number of seconds. The count belongs to the module, not to an object: every CTimeout
// reads and resets the same count (the program runs one connection at a time).
#include <QObject>

namespace ftp {

// One tick of a running timer: adds 1 to the shared count (it stops at the largest
// 16-bit value). Public so that tests can count without waiting.
void TimeoutTick();
// The shared count of seconds since the last start, stop or reset of any CTimeout.
short timeoutCount();

class CTimeout : public QObject {
    Q_OBJECT
public:
    explicit CTimeout(QObject* parent = nullptr);
    ~CTimeout() override;

    void StartTimer();
    void StopTimer();
    void Reset();

    short TimeoutValue() const { return value_; }
    void setTimeoutValue(short seconds) { value_ = seconds; }

    // True once the shared count is above the allowed seconds; it then stops the timer.
    bool Timeout();

    // One tick as the timer delivers it (the shared count); for tests.
    void TimeoutTick() { ftp::TimeoutTick(); }
    // The shared count, as this object sees it.
    short count() const { return timeoutCount(); }
    int timerIdentifier() const { return timerId_; }
    bool isRunning() const { return running_; }

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    short value_ = 0;
    int timerId_ = 0;
    bool running_ = false;
};

}  // namespace ftp
