#pragma once
// The one owner of the marks an installation leaves on the station in project.mdb:
//  - mixed: the program files may be a mix of two releases. The version row then matches
//    no server version, so a release is offered again, and exactly the marked release may
//    be installed once more; the release number never goes down. Every start says so until
//    a complete installation of any release clears the mark (with the version record).
//  - to register: the release is installed but its scoring component is not registered;
//    every start tries again and says how it went.
#include "updater/package.h"

#include <QString>

namespace upd {

class Updater;

// False when the mark could not be written (logged).
[[nodiscard]] bool markForReinstall(Updater& u, const Manifest& m);
// The release that may be installed once more (0: none).
qint64 reinstallRelease(Updater& u, const QString& versionT);
// What every start says while the station is marked mixed ("" when it is not).
QString mixedNote(Updater& u, const QString& versionT);
// Why the release of a verified manifest is not installed on a station marked mixed, whose
// installed release number is `installed`: it is older than the marked release, which
// alone (or a newer one) makes the station one release again. "" when it may be.
QString mixedRefusal(Updater& u, const Manifest& m, qint64 installed);

// The version whose component is still to register ("" when none is).
QString componentToRegister(Updater& u);
// False when the mark could not be written (logged).
[[nodiscard]] bool markComponentToRegister(Updater& u, const QString& version);
void clearComponentToRegister(Updater& u);

}  // namespace upd
