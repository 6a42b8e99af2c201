#pragma once
// Accounts and file systems as messages name them.
#include <QString>

#include <sys/types.h>

namespace platform {

// The user's name, or the uid as a number when the system has no such user.
QString userName(uid_t uid);
// An entry's owner other than the user, as messages name it: "属于其他用户 nobody（uid
// 65534）", "属于其他用户（uid 1005）" when the uid has no name.
QString otherOwnerText(uid_t uid);

// The type of the mounted file system that holds device dev ("vfat", "ext4", ...) as the
// mount table names it; "" when it is not found.
QString fileSystemType(dev_t dev);
// File systems without Unix owners and modes: every entry shows the mount's uid and mode.
bool showsMountModes(const QString& type);

}  // namespace platform
