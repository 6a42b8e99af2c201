#pragma once
// The user interface service: every prompt, chooser and pointer change of an operation
// goes through it. The Qt implementation shows real dialogs; tests answer from a script.
#include "platform/http.h"

#include <QList>
#include <QString>

namespace platform {

enum class MsgButtons { Ok, OkCancel, AbortRetryIgnore, YesNoCancel, YesNo, RetryCancel };
enum class MsgIcon { None, Critical, Question, Exclamation, Information };
// The old numeric answers, so code that compares them reads like the original rules.
enum class MsgResult { Ok = 1, Cancel = 2, Abort = 3, Retry = 4, Ignore = 5, Yes = 6, No = 7 };

// The answers of a box's buttons, from left to right.
QList<MsgResult> buttonResults(MsgButtons buttons);
// The answer of the default button (counted from 0); a default past the last button
// falls back to the first, as in the real box.
MsgResult defaultResult(MsgButtons buttons, int defaultButton);

class UserInterface {
public:
    virtual ~UserInterface() = default;

    // title "" shows the program's title. defaultButton: 0 first, 1 second, 2 third.
    virtual MsgResult messageBox(const QString& text, MsgButtons buttons = MsgButtons::Ok,
                                 MsgIcon icon = MsgIcon::None, const QString& title = {},
                                 int defaultButton = 0) = 0;
    // Open-file dialog with a filter in the old form "描述(*.dat)|*.dat"; "" when cancelled.
    virtual QString chooseOpenFile(const QString& filter) = 0;
    // The folder-choice dialog; "" when cancelled.
    virtual QString chooseFolder(const QString& purpose) = 0;
    // The wait box: shown (if not yet) with the text; hideWait unloads it.
    virtual void setWaitMessage(const QString& text) = 0;
    virtual void hideWait() = 0;
    // How far the work shown by the wait box has come (bytes of a transfer); total -1
    // while unknown. Does nothing where no wait box is shown.
    virtual void setWaitProgress(qint64 done, qint64 total) { (void)done; (void)total; }
    // A service's step within the work (packing, unpacking, copying, waiting for the
    // server): shown under the operation's own wait text, which it never replaces; when the
    // operation shows no wait box, the step shows one by itself once it lasts. Steps nest;
    // endWaitStep ends the innermost. Use WaitStep.
    virtual void beginWaitStep(const QString& text) { (void)text; }
    virtual void endWaitStep() {}
    virtual void setBusy(bool busy) = 0;
    // Shows a folder in the file manager, without taking the focus.
    virtual void openFolder(const QString& path) = 0;

    // Whether an operation runs, whichever window started it (see OperationScope).
    bool operationRunning() const { return operations_ > 0; }

private:
    friend class OperationScope;
    int operations_ = 0;
};

// One operation, from the click that starts it to its last message, whichever window
// started it (the main window, or a form beside it): meanwhile the main window refuses to
// close, as its work would be cut off mid-way. Nestable.
class OperationScope {
public:
    explicit OperationScope(UserInterface& ui) : ui_(ui) { ++ui_.operations_; }
    ~OperationScope() { --ui_.operations_; }
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

private:
    UserInterface& ui_;
};

// One long operation, from construction to destruction whichever way it ends: the busy
// pointer (unless the caller keeps its own), the wait box with its text, painted before
// the work starts, and the progress of the HTTP transfers of this thread in the box.
class WaitBox {
public:
    WaitBox(UserInterface& ui, const QString& text, bool busyPointer = true);
    ~WaitBox();
    WaitBox(const WaitBox&) = delete;
    WaitBox& operator=(const WaitBox&) = delete;

    void setText(const QString& text) { ui_.setWaitMessage(text); }

private:
    UserInterface& ui_;
    bool busy_;
    HttpProgressScope progress_;
};

// One step of a central service, from construction to destruction (see beginWaitStep),
// with its progress. Off the window's thread, or without an interface, it shows nothing.
class WaitStep {
public:
    WaitStep(UserInterface* ui, const QString& text);
    ~WaitStep();
    WaitStep(const WaitStep&) = delete;
    WaitStep& operator=(const WaitStep&) = delete;

    // done of total (bytes); total -1 while unknown.
    void progress(qint64 done, qint64 total);

private:
    UserInterface* ui_;
};

}  // namespace platform
