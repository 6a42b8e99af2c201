/*
 * A test double for the user interface that answers prompts from queues the test fills beforehand
 * and records each call as a UiCall. answer() and choose() fill two FIFO queues, which messageBox
 * and the two dialog methods consume. Anything the queues cannot satisfy is added to `unexpected`
 * and answered negatively. Progress and wait steps go to their own lists, not `calls`, so
 * callsOf(), messages() and waitTexts() filter only the recorded calls.
 */
#include "support/scriptedui.h"

using platform::MsgButtons;
using platform::MsgResult;

namespace {
UiCall call(const QString& kind, const QString& text = {}, MsgButtons buttons = MsgButtons::Ok,
            platform::MsgIcon icon = platform::MsgIcon::None, const QString& title = {}) {
    UiCall c;
    c.kind = kind; c.text = text; c.buttons = buttons; c.icon = icon; c.title = title;
    return c;
}
}  // namespace

void ScriptedUi::answer(MsgResult result, const QString& match) { answers_.append({match, result}); }
void ScriptedUi::choose(const QString& path) { paths_.append(path); }

MsgResult ScriptedUi::messageBox(const QString& text, MsgButtons buttons, platform::MsgIcon icon,
                                 const QString& title, int defaultButton) {
    UiCall c = call(QStringLiteral("msg"), text, buttons, icon, title);
    c.defaultButton = defaultButton;
    c.defaultResult = platform::defaultResult(buttons, defaultButton);
    calls.append(c);
    // An Ok-only box offers no choice, so it never consumes a queued answer.
    if (buttons == MsgButtons::Ok) return MsgResult::Ok;
    // The first queued answer that fits wins. An empty match fits any text, so with answers
    // [("",Yes),("Delete",No)] the prompt "Delete x?" gets Yes.
    for (int i = 0; i < answers_.size(); ++i) {
        if (answers_[i].match.isEmpty() || text.contains(answers_[i].match))
            return answers_.takeAt(i).result;
    }
    unexpected << text;
    switch (buttons) {
    // An unexpected YesNo box gets No and a YesNoCancel box gets Cancel.
    case MsgButtons::YesNo: case MsgButtons::YesNoCancel: return buttons == MsgButtons::YesNo ? MsgResult::No : MsgResult::Cancel;
    case MsgButtons::AbortRetryIgnore: return MsgResult::Ignore;
    default: return MsgResult::Cancel;
    }
}

QString ScriptedUi::chooseOpenFile(const QString& filter) {
    calls.append(call(QStringLiteral("openFile"), filter));
    // With no queued path the dialog counts as unexpected and returns "", the same as a cancel.
    if (paths_.isEmpty()) { unexpected << QStringLiteral("open-file dialog ") + filter; return {}; }
    return paths_.takeFirst();
}

QString ScriptedUi::chooseFolder(const QString& purpose) {
    calls.append(call(QStringLiteral("folder"), purpose));
    if (paths_.isEmpty()) { unexpected << QStringLiteral("folder dialog ") + purpose; return {}; }
    return paths_.takeFirst();
}

void ScriptedUi::setWaitMessage(const QString& text) { calls.append(call(QStringLiteral("wait"), text)); }
void ScriptedUi::hideWait() { calls.append(call(QStringLiteral("hideWait"))); }
// Progress and steps stay out of `calls`, so they never appear in callsOf().
void ScriptedUi::setWaitProgress(qint64 done, qint64 total) { progress.append({done, total}); }
void ScriptedUi::beginWaitStep(const QString& text) {
    steps << text;
    ++openSteps;
}
void ScriptedUi::endWaitStep() { --openSteps; }
void ScriptedUi::setBusy(bool busy) { calls.append(call(QStringLiteral("busy"), busy ? "1" : "0")); }
void ScriptedUi::openFolder(const QString& path) { calls.append(call(QStringLiteral("openFolder"), path)); }

QStringList ScriptedUi::messages() const {
    QStringList out;
    for (const UiCall& c : calls)
        if (c.kind == QLatin1String("msg")) out << c.text;
    return out;
}

QList<UiCall> ScriptedUi::callsOf(const QString& kind) const {
    QList<UiCall> out;
    for (const UiCall& c : calls)
        if (c.kind == kind) out << c;
    return out;
}

QStringList ScriptedUi::waitTexts() const {
    QStringList texts;
    for (const UiCall& c : callsOf(QStringLiteral("wait"))) texts << c.text;
    return texts;
}
