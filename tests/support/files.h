#pragma once
// Files of tests: writing and reading them, file-tree snapshots and test bytes.
#include <QByteArray>
#include <QMap>
#include <QString>

// Writes bytes to path (folders made as needed) and returns path; a failure ends the test
// program, since nothing after it would mean anything.
QString writeFile(const QString& path, const QByteArray& bytes);

// The bytes of a file; empty when it cannot be read.
QByteArray readFile(const QString& path);

// Every entry below root by its relative path: folders as "<dir>", links as "-> target",
// files as their bytes.
QMap<QString, QByteArray> fileTree(const QString& root);

// n bytes counting 0..250 over and over (a period that no block size divides).
QByteArray pattern(qint64 n);

// size bytes of a fixed pseudo-random sequence for each seed.
QByteArray noise(int size, quint32 seed);

// The MD5 of bytes as upper-case hex, as the server is told it.
QString md5Hex(const QByteArray& bytes);
