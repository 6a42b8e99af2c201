#pragma once
// The question whether to go on waiting for a slow FTP server.
#include "platform/ui.h"

namespace ftp {

class CTimeout;

// Asks the operator (question icon, Yes/No, title "Time out"); on Yes the time-out
// counter starts again from zero and true is returned.
bool AskToWaitForServer(platform::UserInterface& ui, CTimeout& timer);

}  // namespace ftp
