#pragma once
// Putting a verified tree in place over an installed folder so that a run cut short at
// any point can be completed or undone from what lies on the disk, without a list of
// what was done:
//  1. keepAside: every file that the tree will replace is hard-linked into `aside` under
//     its relative path, and every folder the run will make is marked in `made`; then
//     both are flushed. Nothing of `root` changes in this step.
//  2. replace: each file of the tree is linked (or copied) to `swap` and renamed over its
//     target, so a target is always whole, old or new. It may run again after a cut.
//  3. rollBack (only after keepAside finished): a target with a file aside gets it back
//     (the kept file stays kept), any other target of the tree is removed (it did not
//     exist before), and the marked folders go. It may run again after a cut, and so
//     may replace after a rollBack cut short.
// The tree stays in `source` throughout, so the recovery finds it there.
#include <QString>
#include <QStringList>
#include <functional>

namespace upd {

struct InstallTarget {
    QString source;  // the verified tree
    QString root;    // the folder it is installed over
    QString aside;   // the replaced files (same file system as root)
    QString made;    // marks of the folders made in root
    QString swap;    // a scratch name on root's file system
    bool flat = false;  // only the files directly in source (no folders)

    // The files and folders of the tree, parents before their content, in name order:
    // relative paths, folders ending in "/". Links and other special files are not part
    // of it.
    QStringList entries() const;
    int fileCount() const;
};

// 0, or the errno of the failure with *error saying what failed.
int keepAside(const InstallTarget& t, QString* error);
// perFile runs after each file put in place.
int replaceFiles(const InstallTarget& t, QString* error, const std::function<void()>& perFile = {});
// Makes the new entries of root's folders durable (the tree's files were flushed before).
int flushTarget(const InstallTarget& t);
// Puts root back as keepAside found it; 0 when every step went through.
int rollBack(const InstallTarget& t, QString* error);

// Removes a folder and everything below it (links are removed, never followed); true when
// it is gone.
bool removeTree(const QString& path);

// 0 or the errno: src copied to dst (replaced) with the given mode, its data on disk.
int copyFileDurably(const QString& src, const QString& dst, unsigned mode);

}  // namespace upd
