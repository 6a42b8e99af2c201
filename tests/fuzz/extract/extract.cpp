// Extraction of any archive into a temporary folder: whatever the archive holds, nothing
// is written beside the destination and no link in it resolves outside it.
#include "archiver/archive.h"
#include "fuzzsupport.h"

#include <QDirIterator>
#include <QFileInfo>
#include <cstdint>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Where a link leads as the system resolves it, each link on the way followed (not by the
// text: "s/.." with s -> "." leads to the parent). A dangling link is followed as far as
// its path exists; "" when it cannot be followed at all.
QString resolveLink(const QString& link, int depth = 0) {
    const QString real = QFileInfo(link).canonicalFilePath();
    if (!real.isEmpty()) return real;
    char raw[4096];
    const ssize_t n = readlink(QFile::encodeName(link).constData(), raw, sizeof raw - 1);
    if (n < 0 || depth > 40) return {};
    const QString text = QFile::decodeName(QByteArray(raw, n));
    QString at = text.startsWith('/') ? QString() : QFileInfo(QFileInfo(link).path()).canonicalFilePath();
    for (const QString& part : text.split('/', Qt::SkipEmptyParts)) {
        if (part == ".") continue;
        if (part == "..") {
            at = at.left(std::max<qsizetype>(at.lastIndexOf('/'), 0));
            continue;
        }
        const QString next = at + '/' + part;
        const QFileInfo info(next);
        if (info.exists()) at = info.canonicalFilePath();
        else if (info.isSymLink()) at = resolveLink(next, depth + 1);
        else at = next;
        if (at.isEmpty()) return {};
    }
    return at.isEmpty() ? QStringLiteral("/") : at;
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
            const QString target = resolveLink(p);
            if (target.isEmpty() || !inside(target, realDest))
                fuzz::fail("link " + p + " leads outside, to \"" + target + "\"");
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
