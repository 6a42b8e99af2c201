#pragma once
// Copies over an installed folder that can be undone: a file that is replaced is kept
// aside first (by a hard link, or a rename where a link cannot be made) and the new file
// is renamed into place, so a running program's file is never written in place. undo()
// puts every folder back as it was; commit() drops what was kept aside.
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <vector>

namespace upd {

class Replacement {
public:
    ~Replacement();  // an unfinished replacement is undone

    // Copies the tree of srcDir into dstDir (merging folders). `skip` names entries (by
    // their path relative to srcDir) that are left out. 0 or the errno of the failure.
    int copyTree(const QString& srcDir, const QString& dstDir,
                 const std::function<bool(const QString& rel)>& skip = {});
    int copyFile(const QString& src, const QString& dst);

    void undo();
    // Flushes what was written to disk; 0 or the errno of the failure.
    int sync();
    void commit();
    QString lastError() const { return error_; }

private:
    int copyInto(const QString& src, const QString& dst, const QString& rel,
                 const std::function<bool(const QString& rel)>& skip);
    QString asideFolder(const QString& dst);
    struct Step {
        QString target;
        QString aside;  // "" when the target did not exist
        bool folder = false;
    };
    std::vector<Step> steps_;
    std::map<QString, QString> asideFolders_;  // by the target's folder's device
    QString error_;
    bool finished_ = false;
};

}  // namespace upd
