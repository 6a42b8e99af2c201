#include "updater/filesystem.h"

#include "platform/dirwalk.h"
#include "platform/paths.h"
#include "updater/updater.h"
#include "workstation/cfilesystem.h"

#include <QFile>
#include <sys/stat.h>

#include <cerrno>
#include <unistd.h>

namespace upd {

namespace {
// Runs one shell operation of the workstation's class against a scratch error state, so
// the caller's pending error stays as it was.
template <class Op>
std::int32_t quiet(Op op) {
    platform::PendingError scratch;
    ws::CFileSystem fs(scratch);
    return op(fs);
}
}  // namespace

std::int32_t CFileSystem::DelFolderOrFile(const QString& p) {
    return quiet([&](ws::CFileSystem& fs) { return fs.DelFolderOrFile(p); });
}
std::int32_t CFileSystem::DelFolderOrFileToRecycled(const QString& p) {
    return quiet([&](ws::CFileSystem& fs) { return fs.DelFolderOrFileToRecycled(p); });
}
std::int32_t CFileSystem::CopyFolderOrFile(const QString& from, const QString& to) {
    return quiet([&](ws::CFileSystem& fs) { return fs.CopyFolderOrFile(from, to); });
}
std::int32_t CFileSystem::ReNameFolderOrFile(const QString& from, const QString& to) {
    return quiet([&](ws::CFileSystem& fs) { return fs.ReNameFolderOrFile(from, to); });
}
std::int32_t CFileSystem::MoveFolderOrFile(const QString& from, const QString& to) {
    return quiet([&](ws::CFileSystem& fs) { return fs.MoveFolderOrFile(from, to); });
}
std::int32_t CFileSystem::CopyFolder(const QString& from, const QString& to) {
    return quiet([&](ws::CFileSystem& fs) { return fs.CopyFolderOrFile(from, to); });
}

std::int32_t CFileSystem::CreateFolder(const QString& folder) {
    ws::CFileSystem fs(err_);
    return fs.CreateFolder(folder);
}

std::int32_t CFileSystem::ClearOrCreateFolder(const QString& pcFolderName) {
    // The emptying's own failure gives its number and leaves nothing pending; a failed
    // creation stays pending.
    left_.clear();
    QString folder = pcFolderName.trimmed();
    folder.replace(u'\\', u'/');
    if (folder.size() > 1 && folder.endsWith(u'/')) folder.chop(1);
    struct stat st {};
    if (folder.isEmpty() || ::lstat(QFile::encodeName(folder).constData(), &st) != 0) {
        ws::CFileSystem fs(err_);  // its guards against the root and a whole volume
        return fs.ClearOrCreateFolder(folder);
    }
    const QString abs = platform::resolvedPath(folder);
    if (abs == QLatin1String("/") || platform::mountPointOf(abs) == abs) return EINVAL;
    platform::Removal report;
    if (platform::clearFolder(folder, &report)) return 0;
    left_ = report.left;
    for (const QString& l : left_) log(l);
    return S_ISLNK(st.st_mode) ? ELOOP : EACCES;
}

}  // namespace upd
