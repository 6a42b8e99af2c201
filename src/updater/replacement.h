#pragma once
// Putting a verified tree in place over an installed folder so that a run cut short at
// any point can be completed or undone from what lies on the disk:
//  1. keepAside: every file that the tree will replace is hard-linked into `aside` under
//     its relative path, and the list of what is kept and of every file and folder the
//     run will create is written to `made`; then both are flushed. Nothing of `root`
//     changes in this step.
//  2. replace: each file of the tree is linked (or copied) to `swap` and renamed over its
//     target, so a target is always whole, old or new. It may run again after a cut.
//  3. rollBack (only after keepAside finished): each file the run created is removed, each
//     kept file goes back from `aside` (the kept file stays kept while there is room for a
//     link; else it is renamed back, which needs no new room), and the folders it made go
//     when empty. It needs neither the tree nor anything else, so it may run
//     again after a cut, and so may replace after a rollBack cut short.
// Every write, rename and removal below `root` is made relative to an open folder reached
// one name at a time without following a link: a link met in the way ends the step with
// a message naming it.
#include <QString>
#include <QStringList>
#include <functional>

namespace upd {

struct InstallTarget {
    QString source;  // the verified tree
    QString root;    // the folder it is installed over
    QString aside;   // the replaced files (same file system as root)
    QString made;    // the list of what is kept and what the run creates (a file)
    QString swap;    // a scratch name on root's file system
    bool flat = false;  // only the files directly in source (no folders)

    // The files and folders of the tree, parents before their content, in name order:
    // relative paths, folders ending in "/". Links and other special files are not part
    // of it.
    QStringList entries() const;
    int fileCount() const;
};

// Whether a program file (relative path) is one the launcher's start needs, to run and to
// say that the station is mixed: it is never removed before its replacement is whole, and
// the replacement puts these last, the launcher itself at the very end.
bool neededToStart(const QString& rel);

// 0, or the errno of the failure with *error saying what failed. A link (or a file where
// a folder must be) met in the way gives ELOOP (ENOTDIR) and a message naming it.
[[nodiscard]] int keepAside(const InstallTarget& t, QString* error);
// perFile runs after each file put in place; the files the start needs come last.
[[nodiscard]] int replaceFiles(const InstallTarget& t, QString* error, const std::function<void()>& perFile = {});
// Makes the new entries of root's folders durable (the tree's files were flushed before).
[[nodiscard]] int flushTarget(const InstallTarget& t);
// Puts root back as keepAside found it; 0 when every step went through. ENOENT: the list
// or a kept file is gone (what could be put back was); ELOOP or ENOTDIR: a link or a file
// stood in the way of a step (the other steps were taken); any other: a failure that may
// pass (taking the way back again is sound).
// mayRemove says whether a created entry (relative path) may go: one it refuses stays and
// its path is added to *left. A kept file is renamed back when there is no room to link it.
[[nodiscard]] int rollBack(const InstallTarget& t, QString* error, const std::function<bool(const QString& rel)>& mayRemove = {},
             QStringList* left = nullptr);

// Whether the file system of `folder` has no free block or no free inode left for the user.
bool diskFullAt(const QString& folder);

// Removes a folder and everything below it by descriptor (links are removed, never
// followed); entries of another account stay, each named in *left. True when it is gone.
[[nodiscard]] bool removeTree(const QString& path, QStringList* left = nullptr);

// 0 or the errno: src copied to dst (replaced) as every copy is (platform/filecopy.h),
// with at most the permission bits of mode, its data on disk.
[[nodiscard]] int copyFileDurably(const QString& src, const QString& dst, unsigned mode);

// 0 or the errno: bytes written to path through a temporary beside it, renamed into place,
// on disk with the rename.
[[nodiscard]] int writeFileDurably(const QString& path, const QByteArray& bytes);

}  // namespace upd
