#pragma once
// Working in folders by descriptor: each name is opened in a folder that is already open,
// never through a link (O_NOFOLLOW), so a folder swapped for a link while we work in it
// leads nowhere else. Creation, renaming and removal are by name in an opened folder.
// Removal takes only the user's own entries (owner = effective uid, as lstat sees them)
// and leaves anything else where it is, naming each entry left.
#include <QString>
#include <QStringList>

#include <functional>
#include <sys/stat.h>

namespace platform {

// lstat of `name` in the open folder dir; false with errno when it cannot be read.
[[nodiscard]] bool entryStat(int dir, const QString& name, struct stat* st);

// Why an entry cannot be taken as the user's own ("" when it can): a link, or an entry of
// another account. `path` names it. (Who may write it is the trust rule's question.)
[[nodiscard]] QString ownEntryProblem(const struct stat& st, const QString& path);
// The same of `name` in the open folder dir; a missing entry is "" (nothing to refuse).
[[nodiscard]] QString ownEntryProblemAt(int dir, const QString& name, const QString& path);

// Why an entry is not the user's own regular file, without naming it ("是链接", "不是普通
// 文件", "属于其他用户 nobody（uid 65534）"); "" when it is.
[[nodiscard]] QString ownFileProblem(const struct stat& st);

// `name` of the open folder dir opened as a folder, never through a link: -1 with errno
// (ELOOP: a link stands there, ENOTDIR: no folder). dir may be AT_FDCWD.
[[nodiscard]] int openFolderAt(int dir, const QString& name);
// The same, the folder made with `mode` when missing.
[[nodiscard]] int openOrMakeFolderAt(int dir, const QString& name, mode_t mode);
// A file of the open folder dir, never through a link (O_NOFOLLOW and O_CLOEXEC added).
[[nodiscard]] int openFileAt(int dir, const QString& name, int flags, mode_t mode = 0600);
// A rename inside or between open folders; 0 or the errno.
[[nodiscard]] int renameAt(int fromDir, const QString& from, int toDir, const QString& to);
// A new folder `name` in the open folder dir; 0 or the errno (EEXIST when a name stands there).
[[nodiscard]] int makeFolderAt(int dir, const QString& name, mode_t mode);
// A new link `name` in the open folder dir that reads `target`; 0 or the errno.
[[nodiscard]] int makeLinkAt(const QByteArray& target, int dir, const QString& name);
// A second name `to` in the open folder toDir for the file `from` of the open folder
// fromDir (a hard link; `from` is never followed when it is a link). 0 or the errno.
[[nodiscard]] int hardLinkAt(int fromDir, const QString& from, int toDir, const QString& to);
// Removes the one name `name` of the open folder dir: a file or link (never followed) or,
// with folder true, an empty folder. 0 or the errno (ENOENT when nothing is there).
[[nodiscard]] int removeNameAt(int dir, const QString& name, bool folder = false);
// A file by path: its folder is opened by path (the caller's own place), the file itself
// never through a link. -1 with errno.
[[nodiscard]] int openFilePath(const QString& path, int flags, mode_t mode = 0600);
// The folder path and every missing folder above it, made with `mode` (less the umask):
// the nearest existing folder is opened by path (the caller's own place), what is missing
// below it is made one name at a time, never through a link. 0 (also when path is a
// folder already) or the errno (ENOTDIR: a file in the way, ELOOP: a link).
[[nodiscard]] int makeFolderPath(const QString& path, mode_t mode);

// Renames `name` of the open folder dir out of the way, never deleted and never used
// again: "<name>.set-aside-<yyyyMMddHHmmss>" (with "-2", "-3", ... when taken). The new
// name, or "" with errno when it cannot be renamed.
[[nodiscard]] QString setAsideAt(int dir, const QString& name);

// The folders below one open root, reached one name at a time without following a link.
// The last folder opened stays open: callers go through a tree folder by folder.
class FolderChain {
public:
    // root stays the caller's; rootPath names it in messages.
    FolderChain(int root, QString rootPath);
    ~FolderChain();
    FolderChain(const FolderChain&) = delete;
    FolderChain& operator=(const FolderChain&) = delete;
    // The open folder rel ("" the root, "/" separates names); -1 with errno and why() set
    // (ELOOP for a link in the way, ENOTDIR for a file). create: missing folders are made
    // with `mode`.
    [[nodiscard]] int open(const QString& rel, bool create = false, mode_t mode = 0755);
    const QString& why() const { return why_; }
    QString path(const QString& rel) const;

private:
    int root_;
    QString rootPath_, rel_, why_;
    int fd_ = -1;
};

// What a removal left in place: one text per entry, naming it and why.
struct Removal {
    QStringList left;
    int error = 0;  // the system's code for the first entry left (EPERM: another account's)
    bool complete() const { return left.isEmpty(); }
};

// The names in the open folder dir (its descriptor stays the caller's); false with errno.
[[nodiscard]] bool namesAt(int dir, QStringList* names);

// Removes `name` of the open folder dir (dirPath names dir in the texts) and, for a
// folder, everything below it, by descriptor. A link is removed, never followed; an
// entry of another account is left with everything below it. True when the name is gone
// (or was never there).
[[nodiscard]] bool removeEntryAt(int dir, const QString& dirPath, const QString& name, Removal* report = nullptr);
// Everything inside the open folder dir; the folder stays.
[[nodiscard]] bool clearFolderAt(int dir, const QString& dirPath, Removal* report = nullptr);

// The folder that holds path, opened by path (the caller's own place), with its path and
// path's last name; -1 with errno (EINVAL for the root, which has no such name).
[[nodiscard]] int openParent(const QString& path, QString* parentPath, QString* name);

// removeEntryAt for a path: its folder is opened by path (the caller's own place), the
// last name is never followed.
[[nodiscard]] bool removeTree(const QString& path, Removal* report = nullptr);
// clearFolderAt for a path whose last name must be the user's own folder, not a link and
// not writable by others: otherwise nothing inside is touched and the report says why.
[[nodiscard]] bool clearFolder(const QString& path, Removal* report = nullptr);

// Test hook: runs with a folder's path after the walk has seen it as a folder and before
// it opens it (a test swaps it for a link there). An empty function removes it.
void setRemovalHook(std::function<void(const QString& folderPath)> hook);

}  // namespace platform
