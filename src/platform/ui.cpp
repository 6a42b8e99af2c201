#include "platform/ui.h"

namespace platform {

WaitBox::WaitBox(UserInterface& ui, const QString& text, bool busyPointer)
    : ui_(ui), busy_(busyPointer), progress_([&ui](qint64 done, qint64 total) { ui.setWaitProgress(done, total); }) {
    if (busy_) ui_.setBusy(true);
    ui_.setWaitMessage(text);
}

WaitBox::~WaitBox() {
    ui_.hideWait();
    if (busy_) ui_.setBusy(false);
}

}  // namespace platform
