/*
 * Test helpers for files: writing them whole and reading them back, snapshotting a folder tree for
 * comparison, making reproducible test bytes, and putting a file system or a file's ACL into the
 * state a test needs. The functions share no state.
 */
#include "support/files.h"
#include "support/peerwait.h"
#include "support/childsignals.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <fcntl.h>
#include <unistd.h>

bool tryWriteFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // A short write counts as a failure, so a full disk gives false rather than a truncated file
    // passing as written.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

QString writeFile(const QString& path, const QByteArray& bytes) {
    if (!tryWriteFile(path, bytes)) qFatal("cannot write %s", qPrintable(path));
    return path;
}

QString writeSettingsFile(const QString& path, const QByteArray& bytes) {
    writeFile(path, bytes);
    // Set after writing, so the mode is owner read and write whatever umask the file was created
    // under.
    if (!QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner)) qFatal("cannot set the mode of %s", qPrintable(path));
    return path;
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

QStringList readLines(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}

QMap<QString, QByteArray> fileTree(const QString& root, const QStringList& skip) {
    QMap<QString, QByteArray> out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        const QString p = it.next();
        const QFileInfo fi = it.fileInfo();
        const QString rel = base.relativeFilePath(p);
        // Only the first component is compared: with skip {"tmp"}, both "tmp" and "tmp/a/b" are
        // left out.
        if (skip.contains(rel.section('/', 0, 0))) continue;
        // Checked before isDir, so a link to a folder is recorded as a link and the iterator, not
        // told to follow links, does not descend into it.
        if (fi.isSymLink()) out[rel] = "-> " + fi.symLinkTarget().toUtf8();
        else if (fi.isDir()) out[rel] = "<dir>";
        else out[rel] = readFile(p);
    }
    return out;
}

QByteArray pattern(qint64 n) {
    QByteArray b(n, Qt::Uninitialized);
    // Byte i is i mod 251: byte 250 is 250, byte 251 is 0 again and byte 256 is 5.
    for (qint64 i = 0; i < n; ++i) b[i] = char(i % 251);
    return b;
}

QByteArray noise(int size, quint32 seed) {
    QByteArray b(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Each byte takes bits 16 to 23 of the state after a multiply-and-add step, so equal seeds
        // give equal bytes.
        b[i] = char(seed >> 16);
    }
    return b;
}

QString md5Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().toUpper());
}

void fillUp(const QString& file, bool inodes) {
    const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const QByteArray chunk(4096, 'f');
        // Writes until write returns 0 or fails, which on a full file system marks the end of the
        // free blocks.
        while (::write(fd, chunk.constData(), size_t(chunk.size())) > 0) {
        }
        ::close(fd);
    }
    for (int i = 0; inodes; ++i) {
        const int made = ::open(QFile::encodeName(file + '-' + QString::number(i)).constData(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // O_EXCL makes an existing name fail too, so the loop ends at the first file that cannot
        // be newly made.
        if (made < 0) return;
        ::close(made);
    }
}

QString setAcl(const QString& path, const QString& entries) {
    QProcess setfacl;
    support::endsWithTest(setfacl);
    setfacl.start(QStringLiteral("setfacl"), {QStringLiteral("-m"), entries, path});
    if (!setfacl.waitForFinished(support::peerWaitMs())) return QStringLiteral("setfacl (package acl) cannot run here");
    if (setfacl.exitStatus() != QProcess::NormalExit || setfacl.exitCode() != 0)
        return QStringLiteral("setfacl refused %1 on %2: %3")
            .arg(entries, path, QString::fromLocal8Bit(setfacl.readAllStandardError()).trimmed());
    return {};
}
