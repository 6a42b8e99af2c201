#pragma once
// One name changed by path, for callers that hold a path rather than an open folder: the
// folder that holds the name is opened by path (the caller's own place), and the name
// itself is then made, renamed or removed in it by descriptor, never through a link.
#include <QString>

#include <sys/types.h>

namespace platform {

// Renames the last name of `from` to the last name of `to` (both folders opened as above);
// a link at either name is renamed or replaced, never followed. 0 or the errno.
[[nodiscard]] int renamePath(const QString& from, const QString& to);

// A second name `to` for the file at `from` (a hard link, `from` never followed). 0 or the errno.
[[nodiscard]] int linkPath(const QString& from, const QString& to);

// Removes the one name at path: a file or link (never followed) or, with folder true, an
// empty folder. 0 or the errno (ENOENT when nothing is there).
[[nodiscard]] int removeName(const QString& path, bool folder = false);

// Makes the one folder at path (its parent must exist) with `mode` less the umask. 0 or
// the errno (EEXIST when anything stands there, a link too).
[[nodiscard]] int makeFolder(const QString& path, mode_t mode);

}  // namespace platform
