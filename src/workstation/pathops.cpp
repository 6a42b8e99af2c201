#include "workstation/pathops.h"

#include "platform/dirwalk.h"
#include "platform/fd.h"

#include <cerrno>
#include <fcntl.h>

namespace ws {

int renamePath(const QString& from, const QString& to) {
    QString fromDir, fromName, toDir, toName;
    platform::Fd a{platform::openParent(from, &fromDir, &fromName)};
    if (a.fd < 0) return errno;
    platform::Fd b{platform::openParent(to, &toDir, &toName)};
    if (b.fd < 0) return errno;
    return platform::renameAt(a.fd, fromName, b.fd, toName);
}

int makeFolder(const QString& path, unsigned mode) {
    QString dir, name;
    platform::Fd parent{platform::openParent(path, &dir, &name)};
    if (parent.fd < 0) return errno;
    platform::Fd made{platform::openOrMakeFolderAt(parent.fd, name, mode_t(mode))};
    return made.fd < 0 ? errno : 0;
}

bool removePath(const QString& path) { return platform::removeTree(path); }

bool removeEmptyFolder(const QString& path) {
    QString dir, name;
    platform::Fd parent{platform::openParent(path, &dir, &name)};
    if (parent.fd < 0) return false;
    platform::Fd folder{platform::openFolderAt(parent.fd, name)};
    QStringList names;
    if (folder.fd < 0 || !platform::namesAt(folder.fd, &names) || !names.isEmpty()) return false;
    return platform::removeEntryAt(parent.fd, dir, name);
}

}  // namespace ws
