#pragma once
// Unpacking, testing or listing a RAR 4 / RAR 5 archive, with the old library's result
// codes and messages. Every recognised archive error is fatal: its message is shown and
// the launcher ends.
#include "archiver/archive.h"

#include <QString>

namespace upd {

class Updater;

// Result codes of the old library.
enum RarCode {
    kRarEndArchive = 10, kRarNoMemory = 11, kRarBadData = 12, kRarBadArchive = 13, kRarUnknownFormat = 14,
    kRarOpen = 15, kRarCreate = 16, kRarClose = 17, kRarRead = 18, kRarWrite = 19
};

// Thrown by RarExtract when the check of the package's bytes (options.verify) refuses
// them: nothing of the run stays, and no archive message is shown.
struct PackageRejected {
    QString why;
};

// mode 0 extract into destFolder, 1 test, 2 list. fd >= 0: the archive is read from that
// open file (from its start); archivePath names it in messages. `options` adds what the
// caller watches of the reading (observe, verify, writeback); the rest is set here. True
// when the whole archive was walked.
[[nodiscard]] bool RarExtract(Updater& u, int mode, const QString& archivePath, const QString& destFolder,
                const QString& password, int fd = -1, archiver::ExtractOptions options = {});

void RarOpenError(Updater& u, int code, const QString& archivePath);
// `cause`, when given, is said beside the library's text (say, that the disk is full).
void RarProcessError(Updater& u, int code, const QString& cause = {});
[[noreturn]] void RarFatal(Updater& u, const QString& message);

}  // namespace upd
