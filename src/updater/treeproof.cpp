/*
 * Compares an unpacked tree with the RAR or RAR5 package it came from and can put the tree right.
 * proveTree reads each header once: it records every folder the unpacking makes and, for each
 * regular file entry kept in the tree, whether its decompressed blocks match the file found under
 * a FolderChain rooted at the tree folder. A file name's verdict is the one from its last entry.
 * It then lists the tree and reports anything not made by the package as extra, except a setup.rar
 * that is the package itself or holds the same bytes. repairTree takes that proof, removes the
 * extras, then streams the package again and rewrites only the differing files under a scratch
 * name before renaming each one over.
 */
#include "updater/treeproof.h"

#include "platform/dirwalk.h"
#include "platform/errortexts.h"
#include "platform/fd.h"
#include "updater/replacement.h"

#include <QFile>
#include <QHash>
#include <QSet>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace upd {
namespace installing {

namespace {

using platform::Fd;

// One MiB: the block size libarchive is opened with and the buffer size of every comparison.
constexpr size_t kChunk = 1 << 20;

// "a/b/c" gives "c"; with no slash lastIndexOf is -1, so the whole name is returned.
QString leafOf(const QString& rel) { return rel.mid(rel.lastIndexOf(u'/') + 1); }
// "a/b/c" gives "a/b"; a top-level name gives "", which stands for the tree folder itself.
QString parentOf(const QString& rel) {
    const qsizetype at = rel.lastIndexOf(u'/');
    return at < 0 ? QString() : rel.left(at);
}

// The package read from its start through a descriptor of its own.
struct PackageReader {
    archive* a = archive_read_new();
    Fd fd;
    int rc = 0;  // the errno when it could not be opened
    explicit PackageReader(int packageFd) {
        archive_read_support_format_rar(a);
        archive_read_support_format_rar5(a);
        // A duplicate, so the Fd member closes only its own copy. It is rewound because the
        // package is read from its first byte.
        fd.fd = ::fcntl(packageFd, F_DUPFD_CLOEXEC, 0);
        if (fd.fd < 0 || ::lseek(fd.fd, 0, SEEK_SET) != 0) {
            // errno can be 0 here; falling back to EIO keeps rc nonzero, which is how callers
            // detect the failure.
            rc = errno ? errno : EIO;
            return;
        }
        ::posix_fadvise(fd.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        if (archive_read_open_fd(a, fd.fd, kChunk) != ARCHIVE_OK) rc = archive_errno(a) > 0 ? archive_errno(a) : EIO;
    }
    ~PackageReader() { archive_read_free(a); }
    QString error() const {
        const char* s = archive_error_string(a);
        return s ? QString::fromLocal8Bit(s) : QStringLiteral("升级包无法读取");
    }
    int errorCode() const { return archive_errno(a) > 0 ? archive_errno(a) : EIO; }
};

// An entry's place in the tree, as the unpacking names it; empty when it has none there.
QStringList entryParts(archive_entry* e) {
    QString name;
    if (const char* u = archive_entry_pathname_utf8(e)) name = QString::fromUtf8(u);
    else if (const char* raw = archive_entry_pathname(e)) name = QFile::decodeName(raw);
    // Backslash separators are turned into slashes, so "bin\x.dll" is placed as bin/x.dll.
    name.replace(u'\\', u'/');
    QStringList parts;
    for (const QString& part : name.split(u'/', Qt::SkipEmptyParts)) {
        // An entry with ".." anywhere gets no place at all (an empty list, which callers skip).
        // "." and empty parts are dropped, so "./a//b" becomes [a, b].
        if (part == QLatin1String("..")) return {};
        if (part != QLatin1String(".")) parts << part;
    }
    return parts;
}

enum class Compared { Same, Differs, ReadFailed };

// The current entry's data against the open file `fd`, block by block (holes as zeros).
Compared compareData(archive* a, int fd, int* rc, bool* packageFailed) {
    std::vector<char> mine(kChunk);
    qint64 pos = 0;
    // A null data pointer stands for a hole: the file's bytes there must all be zero.
    auto compareWith = [&](const char* data, size_t size, qint64 at) {
        for (size_t done = 0; done < size;) {
            const size_t n = std::min(size - done, mine.size());
            // pread reads at an absolute offset and leaves the descriptor's position alone. A
            // short read advances by what was read.
            const ssize_t got = ::pread(fd, mine.data(), n, at + qint64(done));
            if (got < 0) {
                if (errno == EINTR) continue;
                *rc = errno;
                return Compared::ReadFailed;
            }
            // End of file before the entry's data ends: the file is shorter, so it differs.
            if (got == 0) return Compared::Differs;
            if (data ? std::memcmp(mine.data(), data + done, size_t(got)) != 0
                     : std::any_of(mine.data(), mine.data() + got, [](char c) { return c != 0; }))
                return Compared::Differs;
            done += size_t(got);
        }
        return Compared::Same;
    };
    for (;;) {
        const void* data = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        // Blocks can skip ahead in sparse entries. An offset that goes backwards is treated as a
        // package read failure.
        const int got = archive_read_data_block(a, &data, &size, &offset);
        if (got == ARCHIVE_EOF) break;
        if (got != ARCHIVE_OK || offset < pos) {
            *packageFailed = true;
            *rc = archive_errno(a) > 0 ? archive_errno(a) : EIO;
            return Compared::ReadFailed;
        }
        // For example pos 0 and a block of 100 bytes at 4096: bytes 0 to 4095 are checked against
        // zeros, then the block, and pos becomes 4196.
        if (offset > pos)
            if (const Compared c = compareWith(nullptr, size_t(offset - pos), pos); c != Compared::Same) return c;
        if (const Compared c = compareWith(static_cast<const char*>(data), size, offset); c != Compared::Same) return c;
        pos = offset + qint64(size);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *rc = errno;
        return Compared::ReadFailed;
    }
    // The file must end exactly where the entry's data ended, so trailing extra bytes count as a
    // difference.
    return st.st_size == pos ? Compared::Same : Compared::Differs;
}

// Whether two open files hold the same bytes.
Compared sameFiles(int x, int y, int* rc) {
    std::vector<char> a(kChunk), b(kChunk);
    for (off_t off = 0;;) {
        // Both files are read at the same offset. A count mismatch means different lengths or a
        // short read, and it reports Differs.
        const ssize_t n = ::pread(x, a.data(), a.size(), off), m = ::pread(y, b.data(), b.size(), off);
        if (n < 0 || m < 0) {
            *rc = errno;
            return Compared::ReadFailed;
        }
        if (n != m || std::memcmp(a.data(), b.data(), size_t(n)) != 0) return Compared::Differs;
        if (n == 0) return Compared::Same;
        off += n;
    }
}

TreeProof notMade(int rc, const QString& why, const QString& at) {
    TreeProof p;
    p.outcome = TreeProof::Outcome::NotMade;
    // A NotMade proof always carries a nonzero errno, even if the caller passes 0.
    p.rc = rc ? rc : EIO;
    p.why = why;
    p.at = at;
    return p;
}

}  // namespace

bool keptOutOfTree(const QStringList& parts);

TreeProof proveTree(int packageFd, const QString& tree, const std::function<void()>& tick) {
    Fd root;
    root.fd = ::open(QFile::encodeName(tree).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root.fd < 0) {
        // A missing tree, a non-folder, or a link refused by O_NOFOLLOW is not a read failure. It
        // gives Differs with an empty name, which repairTree reads as the folder being gone.
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP)
            return notMade(errno, QStringLiteral("【%1】无法读取：%2").arg(tree, platform::systemErrorText(errno)), tree);
        TreeProof p;
        p.outcome = TreeProof::Outcome::Differs;
        p.differing << QString();
        return p;
    }
    PackageReader r(packageFd);
    if (r.rc) return notMade(r.rc, QStringLiteral("升级包无法读取：") + platform::systemErrorText(r.rc), tree);
    platform::FolderChain folders(root.fd, tree);
    QHash<QString, bool> files;  // the last entry of a name is what the unpacking left
    QSet<QString> dirs;
    archive_entry* e = nullptr;
    for (;;) {
        const int h = archive_read_next_header(r.a, &e);
        if (h == ARCHIVE_EOF) break;
        // Warnings are accepted; any other status ends the proof as NotMade.
        if (h != ARCHIVE_OK && h != ARCHIVE_WARN)
            return notMade(r.errorCode(), QStringLiteral("升级包无法读取：") + r.error(), tree);
        // The tick runs for every header, including entries that are skipped below.
        if (tick) tick();
        const QStringList parts = entryParts(e);
        // The folders that hold any entry are made by the unpacking, even when the entry
        // itself is taken out (a link, client data).
        for (qsizetype n = 1; n < parts.size(); ++n)
            if (!keptOutOfTree(parts.mid(0, n))) dirs.insert(parts.mid(0, n).join(u'/'));
        // Entries with no place, entries kept out of the tree, and hard links are skipped. Their
        // folders were still recorded above.
        if (parts.isEmpty() || keptOutOfTree(parts) || archive_entry_hardlink(e)) continue;
        const QString rel = parts.join(u'/');
        const auto type = archive_entry_filetype(e);
        if (type == AE_IFDIR) {
            dirs.insert(rel);
            continue;
        }
        // Removed first, so a later link entry of the same name cancels an earlier file. A file
        // then left at that name is reported as extra.
        files.remove(rel);
        if (type != AE_IFREG) continue;  // a link: taken out of the tree
        bool same = false;
        // A folder that cannot be opened with one of the errnos tested below, or a file that is
        // absent or not a regular file, leaves same false, so the name lands in differing.
        const int dir = folders.open(parentOf(rel));
        if (dir >= 0) {
            Fd file;
            file.fd = platform::openFileAt(dir, leafOf(rel), O_RDONLY);
            struct stat st {};
            if (file.fd < 0 && errno != ENOENT && errno != ELOOP && errno != ENOTDIR && errno != EISDIR)
                return notMade(errno, QStringLiteral("【%1】无法读取：%2").arg(folders.path(rel), platform::systemErrorText(errno)),
                               folders.path(parentOf(rel)));
            if (file.fd >= 0 && ::fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode)) {
                int rc = 0;
                bool packageFailed = false;
                // Only this reads the entry's data; an entry whose data is left unread is passed
                // over by the next header read.
                const Compared c = compareData(r.a, file.fd, &rc, &packageFailed);
                if (c == Compared::ReadFailed)
                    return packageFailed ? notMade(rc, QStringLiteral("升级包无法读取：") + r.error(), tree)
                                         : notMade(rc, QStringLiteral("【%1】无法读取：%2").arg(folders.path(rel), platform::systemErrorText(rc)),
                                                   folders.path(parentOf(rel)));
                same = c == Compared::Same;
            }
        } else if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) {
            return notMade(errno, folders.why(), tree);
        }
        files.insert(rel, same);
    }

    // Nothing in the tree that the package does not make: its files, their folders and the
    // package itself beside them.
    TreeProof p;
    // Every file's ancestors count as made folders, so they are not reported as extra.
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (!it.value()) p.differing << it.key();
        for (QString parent = parentOf(it.key()); !parent.isEmpty(); parent = parentOf(parent)) dirs.insert(parent);
    }
    InstallTarget listing;
    listing.source = tree;
    for (const QString& rel : listing.entries()) {
        // Folder entries in the listing end with '/'.
        if (rel.endsWith(u'/') ? dirs.contains(rel.chopped(1)) : files.contains(rel)) continue;
        if (rel == QLatin1String("setup.rar")) {
            Fd along;
            along.fd = platform::openFileAt(root.fd, rel, O_RDONLY);
            struct stat a {}, b {};
            if (along.fd >= 0 && ::fstat(along.fd, &a) == 0 && ::fstat(packageFd, &b) == 0) {
                // The same inode means it is the package descriptor's own file.
                if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) continue;
                int rc = 0;
                // Sizes are compared first, so the bytes are read only when the sizes match. A
                // setup.rar that cannot be opened or stat'd falls through to extra.
                const Compared c = a.st_size == b.st_size ? sameFiles(along.fd, packageFd, &rc) : Compared::Differs;
                if (c == Compared::ReadFailed)
                    return notMade(rc, QStringLiteral("【%1/setup.rar】无法读取：%2").arg(tree, platform::systemErrorText(rc)), tree);
                if (c == Compared::Same) continue;
            }
        }
        p.extra << rel;
    }
    // Only differing is sorted; extra keeps the listing's order, which repairTree walks backwards.
    p.differing.sort();
    p.outcome = p.differing.isEmpty() && p.extra.isEmpty() ? TreeProof::Outcome::Same : TreeProof::Outcome::Differs;
    return p;
}

int repairTree(int packageFd, const QString& tree, const TreeProof& proof, QString* why) {
    // What is not the package's goes first: it may stand where a folder of the package must.
    for (auto it = proof.extra.crbegin(); it != proof.extra.crend(); ++it) {
        // Folder entries lose their trailing slash before removal.
        const QString path = tree + u'/' + (it->endsWith(u'/') ? it->chopped(1) : *it);
        if (!removeTree(path)) {
            *why = QStringLiteral("【%1】无法删除").arg(path);
            return EIO;
        }
    }
    const QSet<QString> wanted(proof.differing.cbegin(), proof.differing.cend());
    // With only extras to remove, the package is not read again.
    if (wanted.isEmpty()) return 0;
    // The empty name comes from proveTree finding no tree folder; nothing can be written into it.
    if (wanted.contains(QString())) {
        *why = QStringLiteral("解压的文件夹【%1】已不在").arg(tree);
        return ENOENT;
    }
    Fd root;
    root.fd = ::open(QFile::encodeName(tree).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root.fd < 0) {
        *why = QStringLiteral("【%1】无法打开：%2").arg(tree, platform::systemErrorText(errno));
        return errno;
    }
    PackageReader r(packageFd);
    if (r.rc) {
        *why = QStringLiteral("升级包无法读取：") + platform::systemErrorText(r.rc);
        return r.rc;
    }
    platform::FolderChain folders(root.fd, tree);
    archive_entry* e = nullptr;
    auto failed = [&](int rc, const QString& text) {
        *why = text + QStringLiteral("：") + platform::systemErrorText(rc);
        return rc;
    };
    for (;;) {
        const int h = archive_read_next_header(r.a, &e);
        if (h == ARCHIVE_EOF) break;
        if (h != ARCHIVE_OK && h != ARCHIVE_WARN) return failed(r.errorCode(), QStringLiteral("升级包无法读取"));
        const QStringList parts = entryParts(e);
        if (parts.isEmpty() || archive_entry_filetype(e) != AE_IFREG) continue;
        const QString rel = parts.join(u'/');
        // Every entry of a wanted name is written, in package order, so the last one wins,
        // matching the proof's last-entry rule.
        if (!wanted.contains(rel)) continue;
        const int dir = folders.open(parentOf(rel), true);
        if (dir < 0) return failed(errno, folders.why());
        // The same scratch name is used in every folder; O_TRUNC discards what an earlier failed
        // run left under it.
        const QString scratch = QStringLiteral(".repair");
        Fd out;
        // The entry's permission bits are kept, but the owner can always read and write: 0444
        // becomes 0644.
        out.fd = platform::openFileAt(dir, scratch, O_WRONLY | O_CREAT | O_TRUNC, (archive_entry_perm(e) & 0777) | 0600);
        if (out.fd < 0) return failed(errno, QStringLiteral("无法写入 ") + folders.path(rel));
        qint64 end = 0;
        for (;;) {
            const void* data = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int got = archive_read_data_block(r.a, &data, &size, &offset);
            if (got == ARCHIVE_EOF) break;
            if (got != ARCHIVE_OK) return failed(r.errorCode(), QStringLiteral("升级包无法读取"));
            // Each block is written at its own offset, so the gaps of a sparse entry stay
            // unwritten.
            if (::lseek(out.fd, offset, SEEK_SET) != offset || !platform::writeAll(out.fd, static_cast<const char*>(data), size))
                return failed(errno ? errno : EIO, QStringLiteral("无法写入 ") + folders.path(rel));
            end = offset + qint64(size);
        }
        // Truncating to the last block's end drops any longer content. The data is synced before
        // the rename so the new name never points at unwritten data.
        if (::ftruncate(out.fd, end) != 0 || ::fdatasync(out.fd) != 0)
            return failed(errno, QStringLiteral("无法写入 ") + folders.path(rel));
        if (const int rc = platform::renameAt(dir, scratch, dir, leafOf(rel)))
            return failed(rc, QStringLiteral("无法写入 ") + folders.path(rel));
        // Syncing the folder makes the rename itself durable.
        if (::fsync(dir) != 0) return failed(errno, QStringLiteral("无法写入磁盘"));
    }
    return 0;
}

}  // namespace installing
}  // namespace upd
