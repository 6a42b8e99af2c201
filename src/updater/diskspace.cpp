/*
 * Decides whether a failed write was for want of room, and words the note naming the full disk.
 */
#include "updater/diskspace.h"

#include "updater/replacement.h"

#include <cerrno>

namespace upd {

// Zero never counts; any other errno counts when the folder's disk has no room left.
bool diskFull(int rc, const QString& folder) { return rc == ENOSPC || rc == EDQUOT || (rc != 0 && diskFullAt(folder)); }

QString diskFullNote(const QString& folder) {
    return QStringLiteral("磁盘空间不足：【%1】所在的磁盘已满（空间或文件数已用尽）").arg(folder);
}

}  // namespace upd
