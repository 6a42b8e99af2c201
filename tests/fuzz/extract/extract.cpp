// Extraction of any archive into a temporary folder: whatever the archive holds, nothing
// is written beside the destination and no link in it resolves outside it.
#include "archiver/archive.h"
#include "fuzzsupport.h"

#include <QDirIterator>
#include <QFileInfo>
#include <cstdint>
#include <sys/stat.h>

namespace {

// The real path of `path` without needing it to exist: its nearest existing ancestor
// resolved, the rest appended (the rest is clean, so holds no "..").
QString resolved(const QString& path) {
    QString head = QDir::cleanPath(path), tail;
    while (!QFileInfo(head).exists() && !QFileInfo(head).isSymLink()) {
        const int cut = head.lastIndexOf('/');
        if (cut <= 0) return path;
        tail = head.mid(cut) + tail;
        head = head.left(cut);
    }
    const QString real = QFileInfo(head).canonicalFilePath();
    return real.isEmpty() ? QString() : real + tail;
}

bool inside(const QString& path, const QString& folder) {
    return path == folder || path.startsWith(folder + '/');
}

// Makes a tree removable whatever modes the archive gave it.
void unlock(const QString& folder) {
    chmod(QFile::encodeName(folder).constData(), 0700);
    QDirIterator it(folder, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        if (!it.fileInfo().isSymLink()) chmod(QFile::encodeName(p).constData(), 0700);
    }
}

void check(const QString& root, const QString& archive, const QString& dest) {
    const QString realDest = QFileInfo(dest).canonicalFilePath();
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        if (p == archive || p == dest) continue;
        if (!inside(p, dest)) fuzz::fail("written outside the destination: " + p);
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink()) {
            const QString target = resolved(info.symLinkTarget());
            if (target.isEmpty() || !inside(target, realDest))
                fuzz::fail("link " + p + " -> " + info.symLinkTarget() + " resolves outside");
        }
    }
}

// One extraction in a folder of its own; the reason it gave ("" for success).
QString extractOnce(const uint8_t* data, size_t size, const QString& password) {
    QTemporaryDir root(fuzz::scratch() + "/run-XXXXXX");
    const QString rootPath = QFileInfo(root.path()).canonicalFilePath();
    const QString archive = rootPath + "/in.arc", dest = rootPath + "/dest";
    fuzz::writeFile(archive, data, size);
    const QString error = archiver::extract(archive, dest, password);
    check(rootPath, archive, dest);
    unlock(rootPath);
    return error;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::startApp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without a password, then (as after a refusal) with one.
    if (!extractOnce(data, size, {}).isEmpty()) extractOnce(data, size, "pw");
    return 0;
}
