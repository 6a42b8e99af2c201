#pragma once
// The installation of a verified update package and its recovery after a run cut short.
//
// The run works in one private folder of the program folder (kRunFolder): the package is
// unpacked into its "new" tree, the files that the tree replaces are kept in "old" (the
// system folder's in its own kSystemAside), and a journal record in the program folder's
// ".journal" names the phase reached. The next start of the launcher completes or rolls
// back what a record left, computing every path itself.
#include <QString>

namespace upd {

class Updater;

inline const QString kRunFolder = QStringLiteral(".telquist-install");
inline const QString kRunFolderDone = QStringLiteral(".telquist-install-done");
inline const QString kSystemAside = QStringLiteral(".telquist-undo");
inline const QString kSystemSwap = QStringLiteral(".telquist-swap");

// The environment variable whose value names the step at which a test's child run of
// the installation kills itself.
inline constexpr const char* kCrashVariable = "TELQUIST_CRASH_AT";

// Runs at the start of the launcher before anything else: deals with the installation
// records left behind and tells the operator in one message what was found and done.
// False when a record could not be dealt with (the launcher must not go on).
[[nodiscard]] bool recoverInstallation(Updater& u);

// The room on the program folder's file system that an installation of the package at
// `package` asks for when it starts, counted from before its download (which stays beside
// the run's own copy until that copy is verified): bytes and files. A cut at any step is
// recovered in that room.
struct Room {
    qint64 bytes = 0, files = 0;
};
Room installRoom(Updater& u, const QString& package);

// The release number recorded with the version row of versionT; 0 when none is, -1 when
// it cannot be read.
qint64 recordedRelease(Updater& u, const QString& versionT);

}  // namespace upd
