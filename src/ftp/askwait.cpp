/*
 * Asks the operator whether to keep waiting after a server time-out, and restarts the caller's
 * counter only on Yes.
 */
#include "ftp/askwait.h"

#include "ftp/timeout.h"

namespace ftp {

bool AskToWaitForServer(platform::UserInterface& ui, CTimeout& timer) {
    const platform::MsgResult answer =
        ui.messageBox(QStringLiteral("A time-out occurred while communicating with the server.") +
                          QStringLiteral("The server took too long to respond.\r\n\r\nWould you like to wait for server response?"),
                      platform::MsgButtons::YesNo, platform::MsgIcon::Question, QStringLiteral("Time out"));
    // Any answer other than Yes returns false and leaves the counter as it was.
    if (answer != platform::MsgResult::Yes) return false;
    // The counter is reset before it is started, so the new wait starts from zero.
    timer.Reset();
    timer.StartTimer();
    return true;
}

}  // namespace ftp
