#pragma once
// What the launcher says when a write failed for want of room.
#include <QString>

namespace upd {

// Whether a failure (0 or its errno) was for want of room: ENOSPC or EDQUOT, or any
// failure while the file system of `folder` has no free block or no free inode left.
bool diskFull(int rc, const QString& folder);

// The line that names the full disk: the one that holds `folder`.
QString diskFullNote(const QString& folder);

}  // namespace upd
