#pragma once
// Client paths: a "\" of the old paths is a separator, and names under the program
// folder are looked up without regard to case (wemb/WEMB, tmp/Tmp, rar.exe/RAR.EXE).
#include <QString>

namespace platform {

// base joined with rel ("\" and "/" both separate). Each component that exists under
// the path so far in another letter case takes the name found on disk; the rest stays
// as given. An exact match wins over a case-insensitive one.
QString clientPath(const QString& base, const QString& rel);

// True when an entry (file or folder) of that name exists in folder, any letter case.
bool clientEntryExists(const QString& folder, const QString& name);

// The mount point of the file system that holds path ("/" at the least).
QString mountPointOf(const QString& path);

// The folder of the running executable.
QString executableFolder();

// The real path of an entry (links resolved), or of its nearest existing ancestor with
// the rest of the path appended as given.
QString resolvedPath(const QString& path);

// path itself when anything stands there (a dangling link too), else its nearest existing
// ancestor: the folder in which what is still missing of path would be made.
QString nearestExisting(const QString& path);

// True when path is folder or lies below it, compared by resolvedPath.
bool isWithin(const QString& path, const QString& folder);

// True when name can stand as one entry below a folder: not empty, not "." or "..", no
// "/" or "\" and no NUL, so folder/<name> stays inside folder.
bool isSafePathComponent(const QString& name);

// The missing folders of path made with `mode` whatever the umask (a folder that others
// can write would make what lies in it untrusted); true when path is a folder.
[[nodiscard]] bool makeFolders(const QString& path, unsigned mode);

// base when nothing (not even a dangling link) stands there, else the first free
// "base-2", "base-3", ...: a name for keeping something aside without replacing anything.
QString unusedPath(const QString& base);

}  // namespace platform

namespace platform {

// A folder the programs keep their own working state in (the operation records, the
// installation's run folders), opened: `name` in the open folder `parent` (AT_FDCWD: a
// path), never followed when it is a link; messages name parentPath/name. It must be a folder of the user that no one
// else may write to; with `tighten`, a folder of the user that group or others may write
// loses those bits (an older umask made it so). -1 with *why saying why not, naming it.
[[nodiscard]] int openPrivateFolder(int parent, const QString& parentPath, const QString& name, bool tighten, QString* why);

}  // namespace platform
