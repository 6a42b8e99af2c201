#pragma once
// The user interface of tests: answers prompts from a script and records every call.
// A prompt with a choice that the script did not expect is recorded as unexpected and
// answered with the last button (Cancel/No), so the test can fail on it.
#include "platform/ui.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <utility>

struct UiCall {
    QString kind;  // "msg", "openFile", "folder", "wait", "hideWait", "busy", "openFolder"
    QString text;
    platform::MsgButtons buttons = platform::MsgButtons::Ok;
    platform::MsgIcon icon = platform::MsgIcon::None;
    QString title;
    // Of a message box: the index of its default button and the answer that button gives.
    int defaultButton = 0;
    platform::MsgResult defaultResult = platform::MsgResult::Ok;
};

class ScriptedUi : public platform::UserInterface {
public:
    // Queue an answer for the next prompt whose text contains `match` (any text when empty).
    void answer(platform::MsgResult result, const QString& match = {});
    // Queue the path that the next open-file or folder dialog returns ("" = cancelled).
    void choose(const QString& path);

    platform::MsgResult messageBox(const QString& text, platform::MsgButtons buttons,
                                   platform::MsgIcon icon, const QString& title, int defaultButton) override;
    QString chooseOpenFile(const QString& filter) override;
    QString chooseFolder(const QString& purpose) override;
    void setWaitMessage(const QString& text) override;
    void hideWait() override;
    void setWaitProgress(qint64 done, qint64 total) override;
    void beginWaitStep(const QString& text) override;
    void endWaitStep() override;
    void setBusy(bool busy) override;
    void openFolder(const QString& path) override;

    QList<UiCall> calls;
    QStringList unexpected;
    // setWaitProgress calls (done, total), in order; kept apart from `calls`.
    QList<std::pair<qint64, qint64>> progress;
    // Texts of the services' wait steps (packing, copying, waiting for the server), in the
    // order they began; kept apart from `calls`. openSteps: how many have not ended.
    QStringList steps;
    int openSteps = 0;
    // Texts of the message boxes shown, in order.
    QStringList messages() const;
    // The calls of one kind, in order.
    QList<UiCall> callsOf(const QString& kind) const;
    // The texts the wait box was given, in order.
    QStringList waitTexts() const;
    void reset() {
        calls.clear(); unexpected.clear(); progress.clear(); steps.clear(); answers_.clear(); paths_.clear();
    }

private:
    struct Answer { QString match; platform::MsgResult result; };
    QList<Answer> answers_;
    QStringList paths_;
};
