#pragma once
// Measures silence for the FTP client: a one-second tick counts up, every arrival or
// completed send resets the count, and a wait ends when the count passes the allowed
// number of seconds. Each object has its own count, so two connections never share one.
#include <QObject>

namespace ftp {

class CTimeout : public QObject {
    Q_OBJECT
public:
    explicit CTimeout(QObject* parent = nullptr);
    ~CTimeout() override;

    void StartTimer();
    void StopTimer();
    void Reset() { count_ = 0; }

    short TimeoutValue() const { return value_; }
    void setTimeoutValue(short seconds) { value_ = seconds; }

    // True once the count is above the allowed seconds; it then stops the timer.
    bool Timeout();

    // One tick of the timer; public so that tests can count without waiting.
    void TimeoutTick();

    short count() const { return count_; }
    int timerIdentifier() const { return timerId_; }
    bool isRunning() const { return running_; }

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    short count_ = 0;
    short value_ = 0;
    int timerId_ = 0;
    bool running_ = false;
};

}  // namespace ftp
