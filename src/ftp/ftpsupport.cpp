/*
 * Finds a remote file's size by listing the current directory in passive mode and comparing names
 * case-insensitively. A listing that fails or throws is reported in a message box with the
 * connection's last error number and description. Every miss gives -1.
 */
#include "ftp/ftpsupport.h"

namespace ftp {

qint64 GetFtpFileSize(CFtpConnection& connection, const QString& fileName, bool match,
                      platform::UserInterface& ui) {
    // The connection is left in passive mode after this call.
    connection.setPassiveMode(true);
    CFtpFiles files;
    bool listed = false;
    try {
        listed = connection.EnumFiles(files);
    } catch (const std::exception&) {
        // Any std::exception from the listing ends up in the same message box as a false return.
        listed = false;  // a raised error counts as a failed listing
    }
    if (!listed) {
        ui.messageBox(QStringLiteral("错误：#") + QString::number(connection.FtpGetLastError()) +
                          QStringLiteral("\r\n\r\n") + connection.GetFtpErrorDescription(),
                      platform::MsgButtons::Ok, platform::MsgIcon::Exclamation);
        return -1;
    }
    if (!match) return -1;
    const QString wanted = fileName.toUpper();
    for (const CFtpFile& f : files)
        if (f.FileName().toUpper() == wanted) return f.FileSize();
    return -1;
}

}  // namespace ftp
