/*
 * Maps a box's buttons to their answers and drives the wait box and wait steps of a UserInterface
 * through scoped objects. Each constructor shows or begins something and its destructor hides or
 * ends it, so the state is undone however the scope is left.
 */
#include "platform/ui.h"

#include "platform/inputblock.h"

namespace platform {

QList<MsgResult> buttonResults(MsgButtons buttons) {
    switch (buttons) {
    case MsgButtons::Ok: return {MsgResult::Ok};
    case MsgButtons::OkCancel: return {MsgResult::Ok, MsgResult::Cancel};
    case MsgButtons::AbortRetryIgnore: return {MsgResult::Abort, MsgResult::Retry, MsgResult::Ignore};
    case MsgButtons::YesNoCancel: return {MsgResult::Yes, MsgResult::No, MsgResult::Cancel};
    case MsgButtons::YesNo: return {MsgResult::Yes, MsgResult::No};
    case MsgButtons::RetryCancel: return {MsgResult::Retry, MsgResult::Cancel};
    }
    return {MsgResult::Ok};
}

MsgResult defaultResult(MsgButtons buttons, int defaultButton) {
    const QList<MsgResult> order = buttonResults(buttons);
    // A default outside the list falls back to the first answer; e.g. 2 for OkCancel, which has
    // two answers, gives Ok.
    return defaultButton >= 0 && defaultButton < order.size() ? order[defaultButton] : order.first();
}

WaitBox::WaitBox(UserInterface& ui, const QString& text, bool busyPointer)
    : ui_(ui), busy_(busyPointer), progress_([&ui](qint64 done, qint64 total) { ui.setWaitProgress(done, total); }) {
    if (busy_) ui_.setBusy(true);
    ui_.setWaitMessage(text);
}

WaitBox::~WaitBox() {
    ui_.hideWait();
    if (busy_) ui_.setBusy(false);
}

// Off the window's thread ui_ stays null, so the destructor and progress do nothing there either.
WaitStep::WaitStep(UserInterface* ui, const QString& text) : ui_(ui && onWindowThread() ? ui : nullptr) {
    if (ui_) ui_->beginWaitStep(text);
}

WaitStep::~WaitStep() {
    if (ui_) ui_->endWaitStep();
}

void WaitStep::progress(qint64 done, qint64 total) {
    if (ui_) ui_->setWaitProgress(done, total);
}

}  // namespace platform
