#pragma once
// Files of tests: writing and reading them, file-tree snapshots and test bytes.
#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

// Writes bytes to path (folders made as needed, an old file replaced); false when the
// file cannot be written whole.
bool tryWriteFile(const QString& path, const QByteArray& bytes);

// The same, returning path; a failure ends the test program, since nothing after it
// would mean anything.
QString writeFile(const QString& path, const QByteArray& bytes);

// A settings file (or component registry) as the programs accept it: mode 0600 whatever
// the umask, in a folder that only its owner can write. Returns path.
QString writeSettingsFile(const QString& path, const QByteArray& bytes);

// The bytes of a file; "<missing>" when it cannot be read, so that it never passes for an
// empty file.
QByteArray readFile(const QString& path);

// The non-empty lines of a UTF-8 file (a record a peer or stand-in appends to); none when
// it cannot be read.
QStringList readLines(const QString& path);

// Every entry below root by its relative path: folders as "<dir>", links as "-> target",
// files as their bytes. Entries whose first path component is in skip are left out.
QMap<QString, QByteArray> fileTree(const QString& root, const QStringList& skip = {});

// n bytes counting 0..250 over and over (a period that no block size divides).
QByteArray pattern(qint64 n);

// size bytes of a fixed pseudo-random sequence for each seed.
QByteArray noise(int size, quint32 seed);

// The MD5 of bytes as upper-case hex, as the server is told it.
QString md5Hex(const QByteArray& bytes);

// Takes every free block of the file system that holds file, by writing file, as another
// writer would; with inodes also every free inode, by making empty files file-0, file-1, ...
void fillUp(const QString& file, bool inodes = false);

// Adds POSIX ACL entries to path with setfacl -m (e.g. "user:nobody:rw"): "" when done,
// else why it cannot be done here (no setfacl, or a file system without ACLs), for QSKIP.
QString setAcl(const QString& path, const QString& entries);
