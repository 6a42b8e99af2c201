/*
 * Each operation opens the folder that holds its path's last name through atName and then acts on
 * that name by descriptor. The two-path operations nest one atName inside the other, so both
 * parent folders stay open while the inner call runs, and failing to open either one returns that
 * errno.
 */
#include "platform/pathops.h"

#include "platform/dirwalk.h"
#include "platform/fd.h"

#include <cerrno>

namespace platform {

namespace {

// fn(dir, name) on the last name of path in its folder; 0 or the errno.
template <class F>
int atName(const QString& path, F fn) {
    QString parentPath, name;
    const Fd parent{openParent(path, &parentPath, &name)};
    // A failed open that left errno at zero is still reported, as EIO, so a caller never reads 0
    // as success.
    if (parent.fd < 0) return errno ? errno : EIO;
    return fn(parent.fd, name);
}

}  // namespace

int renamePath(const QString& from, const QString& to) {
    return atName(from, [&](int fromDir, const QString& fromName) {
        return atName(to, [&](int toDir, const QString& toName) { return renameAt(fromDir, fromName, toDir, toName); });
    });
}

int linkPath(const QString& from, const QString& to) {
    return atName(from, [&](int fromDir, const QString& fromName) {
        return atName(to, [&](int toDir, const QString& toName) { return hardLinkAt(fromDir, fromName, toDir, toName); });
    });
}

int removeName(const QString& path, bool folder) {
    return atName(path, [&](int dir, const QString& name) { return removeNameAt(dir, name, folder); });
}

int makeFolder(const QString& path, mode_t mode) {
    return atName(path, [&](int dir, const QString& name) { return makeFolderAt(dir, name, mode); });
}

}  // namespace platform
