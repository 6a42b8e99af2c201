#include "workstation/pathops.h"

#include "platform/dirwalk.h"
#include "platform/pathops.h"

#include <QFileInfo>

#include <cerrno>

namespace ws {

int renamePath(const QString& from, const QString& to) { return platform::renamePath(from, to); }

int makeFolder(const QString& path, unsigned mode) {
    const int rc = platform::makeFolder(path, mode_t(mode));
    // a folder already there is what was asked for; a link there never is
    if (rc == EEXIST) {
        const QFileInfo there(path);
        return there.isDir() && !there.isSymLink() ? 0 : EEXIST;
    }
    return rc;
}

bool removePath(const QString& path) { return platform::removeTree(path); }

bool removeEmptyFolder(const QString& path) {
    const int rc = platform::removeName(path, true);
    return rc == 0 || rc == ENOENT;
}

}  // namespace ws
