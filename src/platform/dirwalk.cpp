/*
 * Works on folders through open descriptors and names relative to them, opening and examining
 * entries without following a final link. removeAt and clearOpen remove trees recursively: they
 * check the owner of every entry and look again when an entry changes type under them. removeTree,
 * clearFolder and the At forms wrap them and gather what stays in a Removal. FolderChain opens a
 * relative path level by level from a root descriptor and keeps the last one open. A hook set with
 * setRemovalHook runs before each folder is entered for removal.
 */
#include "platform/dirwalk.h"

#include "platform/accounts.h"
#include "platform/errortexts.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// File names go to the system in the locale's encoding through QFile::encodeName, and come back
// through decodeName.
QByteArray enc(const QString& s) { return QFile::encodeName(s); }

// Deeper than this a removal stops and names the folder (each level holds a descriptor).
constexpr int kMaxDepth = 256;
// A folder swapped again and again while it is being removed: left after this many tries.
constexpr int kMaxTries = 3;

// The hook is shared across threads. runHook copies it under the lock and calls the copy outside
// it, so a slow hook does not hold the lock and may itself call setRemovalHook.
std::mutex hookMutex;
std::function<void(const QString&)> removalHook;

void runHook(const QString& path) {
    std::function<void(const QString&)> hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        hook = removalHook;
    }
    if (hook) hook(path);
}

// "" and "a" give "a", "/" and "a" give "/a", and "/x" and "a" give "/x/a".
QString joined(const QString& dirPath, const QString& name) {
    return dirPath.isEmpty() ? name : dirPath.endsWith(u'/') ? dirPath + name : dirPath + u'/' + name;
}

// Each call adds a line to left, while error keeps the first nonzero code recorded.
void leave(Removal* report, const QString& path, const QString& why, int error) {
    if (!report) return;
    report->left << QStringLiteral("【%1】%2").arg(path, why);
    if (report->error == 0) report->error = error;
}

QString failed(int e) { return QStringLiteral("无法删除：") + systemErrorText(e); }

// The names in an open folder (its descriptor stays the caller's); false with errno.
bool namesIn(int dir, std::vector<QByteArray>* out) {
    // fdopendir takes over the descriptor it gets and closedir closes it, so a duplicate is read.
    // The duplicate shares the file offset, so rewinddir restarts a folder that was read before.
    const int own = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return false;
    DIR* d = ::fdopendir(own);
    if (!d) {
        const int e = errno;
        ::close(own);
        errno = e;
        return false;
    }
    ::rewinddir(d);
    // readdir returns null both at the end and on error. errno, cleared before each call, tells
    // the two apart.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out->emplace_back(e->d_name);
        errno = 0;
    }
    // closedir may change errno, so the reading error is saved and restored.
    const int e = errno;
    ::closedir(d);
    errno = e;
    return e == 0;
}

bool clearOpen(int dir, const QString& dirPath, Removal* report, int depth);

// Each attempt looks at the entry again without following links. Entries of another owner stay,
// non-folders are unlinked, and folders are opened, cleared and removed. When the entry changes
// between the look and the action the attempt is repeated; after kMaxTries such changes it stays,
// with EAGAIN.
bool removeAt(int dir, const QString& dirPath, const QByteArray& name, Removal* report, int depth) {
    const QString path = joined(dirPath, QFile::decodeName(name));
    for (int attempt = 0; attempt < kMaxTries; ++attempt) {
        struct stat st {};
        // An entry that is already gone counts as removed.
        if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return true;
            leave(report, path, failed(errno), errno);
            return false;
        }
        if (st.st_uid != ::geteuid()) {
            leave(report, path, otherOwnerText(st.st_uid) + QStringLiteral("，未删除"), EPERM);
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            // A link of the user's is removed as a name; what it points to stays.
            if (::unlinkat(dir, name.constData(), 0) == 0 || errno == ENOENT) return true;
            if (errno == EISDIR) continue;  // swapped for a folder meanwhile
            leave(report, path, failed(errno), errno);
            return false;
        }
        // removeEntryAt starts at 0 and each folder entered adds one, so a tree 256 levels deep
        // stops here.
        if (depth >= kMaxDepth) {
            leave(report, path, QStringLiteral("层级过深，未删除"), ELOOP);
            return false;
        }
        // The hook sees the folder's path before the folder is opened.
        runHook(path);
        const int fd = ::openat(dir, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) continue;  // no longer a folder: look again
            leave(report, path, failed(errno), errno);
            return false;
        }
        struct stat opened {};
        // The folder seen by fstatat may have been replaced before openat, so the owner is checked
        // again on the open descriptor.
        if (::fstat(fd, &opened) != 0 || opened.st_uid != ::geteuid()) {
            ::close(fd);
            continue;  // another folder stands there now: judged again by what it is
        }
        // Without owner read, write and search, the entries could not be listed or removed, so
        // those bits are added: 0555 becomes 0755.
        if ((opened.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(fd, (opened.st_mode & 07777) | S_IRWXU);
        bool ok = clearOpen(fd, path, report, depth + 1);
        ::close(fd);
        if (!ok) return false;  // what stays inside keeps the folder
        if (::unlinkat(dir, name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
        // A folder refilled or replaced between clearing and removal is tried again from the top.
        if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR) continue;  // refilled or swapped
        leave(report, path, failed(errno), errno);
        return false;
    }
    leave(report, path, QStringLiteral("删除期间一再被替换，未删除"), EAGAIN);
    return false;
}

// Every name is tried, even after a failure, because removeAt stands before && and so is never
// skipped. The result is false when any entry stayed.
bool clearOpen(int dir, const QString& dirPath, Removal* report, int depth) {
    std::vector<QByteArray> names;
    if (!namesIn(dir, &names)) {
        leave(report, dirPath, QStringLiteral("无法读取：") + systemErrorText(errno), errno);
        return false;
    }
    bool ok = true;
    for (const QByteArray& n : names) ok = removeAt(dir, dirPath, n, report, depth) && ok;
    return ok;
}

}  // namespace

// Names come back decoded and without . and .. entries. On failure names is left as it was and
// errno tells why.
bool namesAt(int dir, QStringList* names) {
    std::vector<QByteArray> raw;
    if (!namesIn(dir, &raw)) return false;
    for (const QByteArray& n : raw) names->append(QFile::decodeName(n));
    return true;
}

bool entryStat(int dir, const QString& name, struct stat* st) {
    return ::fstatat(dir, enc(name).constData(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

// An empty result means no problem. A link is reported before its owner is checked.
QString ownEntryProblem(const struct stat& st, const QString& path) {
    if (S_ISLNK(st.st_mode)) return QStringLiteral("【%1】是链接").arg(path);
    if (st.st_uid != ::geteuid()) return QStringLiteral("【%1】").arg(path) + otherOwnerText(st.st_uid);
    return {};
}

// A missing entry counts as no problem. Any other stat failure is reported with its error text.
QString ownEntryProblemAt(int dir, const QString& name, const QString& path) {
    struct stat st {};
    if (!entryStat(dir, name, &st)) return errno == ENOENT ? QString() : QStringLiteral("【%1】无法读取：%2").arg(path, systemErrorText(errno));
    return ownEntryProblem(st, path);
}

// Checked in the order link, not a regular file, other owner. The result is empty only for a
// regular file of the effective user.
QString ownFileProblem(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return QStringLiteral("是链接");
    if (!S_ISREG(st.st_mode)) return QStringLiteral("不是普通文件");
    if (st.st_uid != ::geteuid()) return otherOwnerText(st.st_uid);
    return {};
}

int openFolderAt(int dir, const QString& name) {
    const QByteArray n = enc(name);
    const int fd = ::openat(dir, n.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // errno becomes ELOOP when the entry is a link and ENOTDIR otherwise, so callers can tell the
    // two apart.
    if (fd < 0 && errno == ENOTDIR) {
        // O_NOFOLLOW with O_DIRECTORY reports a link as "not a folder": say which it is.
        struct stat st {};
        if (::fstatat(dir, n.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
        else errno = ENOTDIR;
    }
    return fd;
}

// EEXIST is tolerated because the folder may appear between the failed open and mkdirat. The
// second open still refuses a link or a non-folder.
int openOrMakeFolderAt(int dir, const QString& name, mode_t mode) {
    int fd = openFolderAt(dir, name);
    if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(dir, enc(name).constData(), mode) != 0 && errno != EEXIST) return -1;
        fd = openFolderAt(dir, name);
    }
    return fd;
}

// O_NOFOLLOW covers only the final name.
int openFileAt(int dir, const QString& name, int flags, mode_t mode) {
    return ::openat(dir, enc(name).constData(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

// These wrappers return 0 on success and the errno value on failure, not -1.
int renameAt(int fromDir, const QString& from, int toDir, const QString& to) {
    return ::renameat(fromDir, enc(from).constData(), toDir, enc(to).constData()) == 0 ? 0 : errno;
}

int makeFolderAt(int dir, const QString& name, mode_t mode) {
    return ::mkdirat(dir, enc(name).constData(), mode) == 0 ? 0 : errno;
}

int makeLinkAt(const QByteArray& target, int dir, const QString& name) {
    return ::symlinkat(target.constData(), dir, enc(name).constData()) == 0 ? 0 : errno;
}

int hardLinkAt(int fromDir, const QString& from, int toDir, const QString& to) {
    return ::linkat(fromDir, enc(from).constData(), toDir, enc(to).constData(), 0) == 0 ? 0 : errno;
}

int removeNameAt(int dir, const QString& name, bool folder) {
    return ::unlinkat(dir, enc(name).constData(), folder ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

// errno from opening the file is kept across closing the parent.
int openFilePath(const QString& path, int flags, mode_t mode) {
    QString parentPath, name;
    const int parent = openParent(path, &parentPath, &name);
    if (parent < 0) return -1;
    const int fd = openFileAt(parent, name, flags, mode);
    const int e = errno;
    ::close(parent);
    errno = e;
    return fd;
}

// Walks up from the path until an existing folder opens, noting the missing names, then creates
// them downward through a FolderChain. For /a/b/c with only /a present, missing grows to c, then
// b/c; /a opens, and chain.open("b/c", true) makes both. Returns 0 or an errno value, and ENOENT
// when even / cannot be opened.
int makeFolderPath(const QString& path, mode_t mode) {
    QString base = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QStringList missing;
    for (;;) {
        const int fd = ::open(enc(base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            int rc = 0;
            {
                // The chain borrows fd and never closes it, so the chain ends within this block
                // and fd is closed after it.
                FolderChain chain(fd, base);
                // A failure that left errno at 0 is reported as EIO.
                if (chain.open(missing.join(u'/'), true, mode) < 0) rc = errno ? errno : EIO;
            }
            ::close(fd);
            return rc;
        }
        if (errno != ENOENT) return errno;
        if (base == QLatin1String("/")) return ENOENT;
        missing.prepend(QFileInfo(base).fileName());
        base = QFileInfo(base).absolutePath();
    }
}

// Tries name.set-aside- followed by the time as yyyyMMddHHmmss, then adds -2, -3 and so on while
// that name exists or cannot be checked, giving up after -1000. Returns the new name, or empty
// with errno set when the rename fails.
QString setAsideAt(int dir, const QString& name) {
    const QString base = name + QStringLiteral(".set-aside-") +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmss"));
    QString aside = base;
    struct stat taken {};
    for (int i = 2; entryStat(dir, aside, &taken) || errno != ENOENT; ++i) {
        if (i > 1000) return {};
        aside = base + QStringLiteral("-%1").arg(i);
    }
    if (const int e = renameAt(dir, name, dir, aside)) {
        errno = e;
        return {};
    }
    return aside;
}

// root is borrowed: the chain closes only its own fd_, never root.
FolderChain::FolderChain(int root, QString rootPath) : root_(root), rootPath_(std::move(rootPath)) {}

FolderChain::~FolderChain() {
    if (fd_ >= 0) ::close(fd_);
}

// Trailing slashes are dropped: "a/b/" gives rootPath_/a/b, and "" gives rootPath_.
QString FolderChain::path(const QString& rel) const {
    QString r = rel;
    while (r.endsWith(u'/')) r.chop(1);
    return r.isEmpty() ? rootPath_ : joined(rootPath_, r);
}

// The cached descriptor is returned when rel matches the last one exactly as text. Otherwise the
// old descriptor is closed and the path is opened again from root one level at a time, refusing
// any level that is a link. On failure why_ names the level, errno is kept, and the chain holds
// nothing.
int FolderChain::open(const QString& rel, bool create, mode_t mode) {
    if (fd_ >= 0 && rel == rel_) return fd_;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    rel_.clear();
    // A duplicate of root is walked, so closing each finished level never closes root.
    int fd = ::fcntl(root_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        const int e = errno;
        why_ = QStringLiteral("%1：%2").arg(rootPath_, systemErrorText(e));
        errno = e;
        return -1;
    }
    QString at = rootPath_;
    for (const QString& name : rel.split(u'/', Qt::SkipEmptyParts)) {
        at = joined(at, name);
        const int next = create ? openOrMakeFolderAt(fd, name, mode) : openFolderAt(fd, name);
        if (next < 0) {
            const int e = errno;
            why_ = e == ELOOP     ? QStringLiteral("【%1】是链接，不经由链接写入、改名或删除文件").arg(at)
                   : e == ENOTDIR ? QStringLiteral("【%1】不是文件夹").arg(at)
                                  : QStringLiteral("%1：%2").arg(at, systemErrorText(e));
            ::close(fd);
            errno = e;
            return -1;
        }
        ::close(fd);
        fd = next;
    }
    fd_ = fd;
    rel_ = rel;
    return fd;
}

bool removeEntryAt(int dir, const QString& dirPath, const QString& name, Removal* report) {
    return removeAt(dir, dirPath, enc(name), report, 0);
}

bool clearFolderAt(int dir, const QString& dirPath, Removal* report) { return clearOpen(dir, dirPath, report, 0); }

// Cleans the path to an absolute one and splits it: /x/y/../z gives parent /x and name z. The
// parent is opened as a folder; the root itself gives EINVAL.
int openParent(const QString& path, QString* parentPath, QString* name) {
    const QString abs = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    *parentPath = QFileInfo(abs).absolutePath();
    *name = QFileInfo(abs).fileName();
    if (name->isEmpty()) {  // the root has no name to remove or enter without following
        errno = EINVAL;
        return -1;
    }
    return ::open(enc(*parentPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// A path whose parent does not exist counts as removed.
bool removeTree(const QString& path, Removal* report) {
    QString parentPath, name;
    const int parent = openParent(path, &parentPath, &name);
    if (parent < 0) {
        if (errno == ENOENT) return true;
        leave(report, path, failed(errno), errno);
        return false;
    }
    const bool ok = removeEntryAt(parent, parentPath, name, report);
    ::close(parent);
    return ok;
}

// Only the contents go; the folder itself stays. A folder of another owner, or one that others may
// write, is left untouched, with EPERM unless fstat failed. Its mode is shown as four octal
// digits, such as 0777.
bool clearFolder(const QString& path, Removal* report) {
    QString parentPath, name;
    const int parent = openParent(path, &parentPath, &name);
    if (parent < 0) {
        leave(report, path, QStringLiteral("无法打开：") + systemErrorText(errno), errno);
        return false;
    }
    const int fd = openFolderAt(parent, name);
    const int e = errno;
    ::close(parent);
    if (fd < 0) {
        leave(report, path, e == ELOOP ? QStringLiteral("是链接，不经由链接清空") : QStringLiteral("无法打开：") + systemErrorText(e), e);
        return false;
    }
    struct stat st {};
    QString why;
    int error = EPERM;
    // error takes fstat's errno here, so the report carries that code instead of EPERM.
    if (::fstat(fd, &st) != 0) why = QStringLiteral("无法读取：") + systemErrorText(error = errno);
    else if (st.st_uid != ::geteuid()) why = otherOwnerText(st.st_uid) + QStringLiteral("，未清空");
    else if (st.st_mode & S_IWOTH) why = QStringLiteral("可被其他用户写入（模式 %1），未清空").arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    if (!why.isEmpty()) {
        ::close(fd);
        leave(report, path, why, error);
        return false;
    }
    const bool ok = clearFolderAt(fd, path, report);
    ::close(fd);
    return ok;
}

// An empty function turns the hook off.
void setRemovalHook(std::function<void(const QString& folderPath)> hook) {
    std::lock_guard<std::mutex> lock(hookMutex);
    removalHook = std::move(hook);
}

}  // namespace platform
