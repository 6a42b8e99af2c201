#pragma once
// The outside scoring component "Tarrowin.judge", one object per question. The object
// lives in a helper program of ours (setting scoring/host_program) that loads the
// component's library, found through the component registry; every call waits at most
// scoring/component_timeout seconds. A failure raises a VbError (the run records it as
// its pending error); a helper that crashed or hung is ended and fails its call, and
// every later call of the object raises that same first cause. What the component
// prints reaches the tool's standard error up to scoring/component_output_limit bytes
// per helper; the rest is dropped and counted in one line.
#include "workstation/workstation.h"

#include <QString>
#include <memory>
#include <optional>

class QProcess;

namespace ws {

inline const QString kJudgeProgId = QStringLiteral("Tarrowin.judge");

class ScoringComponent {
public:
    // Creates the object; raises when the library is not registered, the helper cannot
    // start, or the component cannot make an object.
    explicit ScoringComponent(Workstation& ws);
    // Releases the object; the helper is kept for the next object of the same library
    // and program folder (the library stays loaded, as an in-process server's did), and
    // ended when the release fails.
    ~ScoringComponent();
    ScoringComponent(const ScoringComponent&) = delete;
    ScoringComponent& operator=(const ScoringComponent&) = delete;

    void SetSqlServer_ServerInfo(const QString& server, const QString& user, const QString& password);
    void JudgeQst(const QString& connStr, const QString& answerFolder, const QString& stuNo, const QString& qstNo,
                  bool flag1, bool flag2, const QString& exmNo);
    QString GetResultStr();
    double GetResultPoint();

    // What one call of a batch gave: its value, or the error it raised (get() raises it
    // again, where the caller's own call would have).
    template <class T>
    struct Outcome {
        T value{};
        std::optional<platform::VbError> error;
        const T& get() const {
            if (error) throw *error;
            return value;
        }
    };
    struct Results {
        Outcome<bool> judged;  // JudgeQst; untouched when it was not asked for
        Outcome<QString> resultStr, secondResultStr;
        Outcome<double> resultPoint;
    };
    // JudgeQst (when judge is true), GetResultStr, GetResultPoint and GetResultStr again,
    // sent together and answered in that order: the component sees the same calls as one
    // by one, the helper is waited for once instead of four times. Raises nothing.
    Results JudgeQstAndResults(bool judge, const QString& connStr, const QString& answerFolder, const QString& stuNo,
                               const QString& qstNo, bool flag1, bool flag2, const QString& exmNo);

    // The helper program that the settings name: the program folder first, then the
    // folder of the running tool; "" when neither has it.
    static QString hostProgram(const Workstation& ws);

    // Nanoseconds spent so far in this process waiting for components (their helper's
    // start and every call), for the benchmarks.
    static qint64 timeSpentNs();

private:
    QStringList call(const QStringList& message, const QString& what);
    void send(const QStringList& message);
    QStringList receive(const QString& what);
    [[noreturn]] void fail(int number, const QString& text);
    // The helper has gone or was ended: text becomes the cause every later call raises.
    [[noreturn]] void died(const QString& text);
    // Raises the first cause of the helper's end (or that it is not running).
    [[noreturn]] void gone(const QString& what);
    void startHost(const QString& host);
    void stop();

    Workstation& ws_;
    std::unique_ptr<QProcess> proc_;
    QByteArray buffer_;
    std::optional<platform::VbError> death_;
    QString key_;
    int timeoutMs_;
    static qint64 spentNs_;
};

}  // namespace ws
