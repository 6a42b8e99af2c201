#pragma once
// Helpers around CFtpConnection.
#include "ftp/ftpconnection.h"
#include "platform/ui.h"

namespace ftp {

// Size of a file of the current remote directory, by a passive listing; names are
// compared without regard to case when `match` is true (nothing matches otherwise).
// -1 when not found; a failed listing is shown to the user first.
[[nodiscard]] qint64 GetFtpFileSize(CFtpConnection& connection, const QString& fileName, bool match,
                      platform::UserInterface& ui);

}  // namespace ftp
