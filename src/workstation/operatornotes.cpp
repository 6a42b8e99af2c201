/*
 * Turns a failed file step into the note the operator reads. A full disk takes precedence;
 * otherwise the step's text gains a fix when entries of other accounts were left. diskFullAt
 * climbs to the nearest existing folder before asking statvfs, so a path not yet made still finds
 * its disk. withNotes appends notes without repeating any.
 */
#include "workstation/operatornotes.h"

#include "workstation/cfilesystem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <sys/statvfs.h>

namespace ws {

namespace {
// The marker a failure text must contain for foreignEntriesFix to answer.
const QString kForeign = QStringLiteral("属于其他用户");
}

bool diskFullAt(const QString& path) {
    QString at = QFileInfo(path).absoluteFilePath();
    while (!at.isEmpty() && !QFileInfo::exists(at)) {
        const QString up = QFileInfo(at).absolutePath();
        // At the root absolutePath returns the same path, which ends the climb.
        if (up == at) break;
        at = up;
    }
    struct statvfs v {};
    if (at.isEmpty() || ::statvfs(QFile::encodeName(at).constData(), &v) != 0) return false;
    // f_bavail counts blocks free to unprivileged users; f_files of 0 means inodes are not
    // counted, so a zero f_favail is not read as full.
    return v.f_bavail == 0 || (v.f_files > 0 && v.f_favail == 0);
}

QString diskFullNote(const QString& folder) {
    return QStringLiteral("磁盘空间不足：【%1】所在的磁盘已满（空间或文件数已用尽）。请删除该磁盘上不需要的文件，腾出空间后再重新操作。")
        .arg(QDir::toNativeSeparators(folder));
}

QString fullDiskCause(int err, const QStringList& folders) {
    for (const QString& f : folders)
        if (!f.isEmpty() && diskFullAt(f)) return diskFullNote(f);
    // When the error code says full but no folder reads full now, the first folder is named.
    if ((err == ENOSPC || err == EDQUOT) && !folders.isEmpty()) return diskFullNote(folders.first());
    return {};
}

QString foreignEntriesFix(const QString& failureText) {
    if (!failureText.contains(kForeign)) return {};
    return QStringLiteral("其他用户的文件未被删除，也未被改动：请由这些文件的所有者或管理员删除它们（不要把它们改为当前用户所有），"
                          "然后重新操作。");
}

QString fileStepCause(const CFileSystem& fs, const QStringList& folders) {
    const QString disk = fullDiskCause(fs.systemError(), folders);
    if (!disk.isEmpty()) return disk;
    const QString text = fs.failureText();
    return withNotes(text, {foreignEntriesFix(text)});
}

QString withNotes(const QString& text, const QStringList& notes) {
    QString out = text;
    for (const QString& n : notes)
        if (!n.isEmpty() && !out.contains(n)) out += (out.isEmpty() ? QString() : QStringLiteral("\n")) + n;
    return out;
}

}  // namespace ws
