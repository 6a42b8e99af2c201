#pragma once
// Delivery of a hand-in file to the place that the examination server names for the
// candidate: an FTP server, the HTTP upload page or a Windows share.
#include <QString>

namespace ws {

class Workstation;

// Asks /InteractData/XmlGetLocalServerInfo.aspx where candidate gcstrStuNo hands in and
// sends the file there. "" when delivered; otherwise the error text, already shown.
// Reads the test id from the unpacked hand-in data tmp/question.mdb.
[[nodiscard]] QString copyFileFromNet(Workstation& ws, const QString& fileStrPath);

}  // namespace ws
