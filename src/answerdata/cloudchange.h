#pragma once
// The cloud workstation change of tab 0: the candidate's answer-data archive is built as
// the backup builds it, kept in databak/upQuillet, uploaded to the server, and the server
// is asked to move the candidate; only its confirmation takes the rows off here.
#include <QString>

namespace ws {

class Workstation;

void cloudChangeWs(Workstation& ws);

struct MoveUpload {
    // "Vorlanupbakok" when stored, "云换机失败" for an empty reply, else the reply
    // (or "" when the archive could not be read; its error is left pending).
    QString text;
    // The server's reply was exactly "yes" with a 2xx status.
    bool stored = false;
};

// Uploads the archive to url (the page address up to its proid value) with its size and
// hash. The wait box (the caller's, shown if not yet) says which step runs, with the
// upload's progress.
[[nodiscard]] MoveUpload uploadMoveFile(Workstation& ws, const QString& filePath, const QString& url);

// Asks the server to move the candidate of upStuBakNo from upWsNow to the selected
// comWsNew item; true only when the reply's error element reads exactly "换机成功".
// Sets gcWeb. A request without reply leaves error 555 pending.
[[nodiscard]] bool requestChangeWsNo(Workstation& ws);

}  // namespace ws
