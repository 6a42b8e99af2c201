#include "updater/filesystem.h"

#include "workstation/cfilesystem.h"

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

std::int32_t CFileSystem::ClearOrCreateFolder(const QString& folder) {
    // The emptying's own failure gives its number and leaves nothing pending; a failed
    // creation stays pending.
    ws::CFileSystem fs(err_);
    const std::int32_t rc = fs.ClearOrCreateFolder(folder);
    if (err_.number == ws::CFileSystem::ShellError) err_.clear();
    return rc;
}

}  // namespace upd
