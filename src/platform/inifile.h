#pragma once
// INI files read and written by the rules of the old profile functions: sections and
// keys compared without regard to case, first match wins, values trimmed and unquoted,
// a write only into an existing file, every other line kept as it was.
#include <QList>
#include <QString>

namespace platform::ini {

// The value, "" when the file, the section or the key is missing. At most 255 bytes in
// the GBK code page; never fails.
QString read(const QString& file, const QString& section, const QString& key);

struct Entry {
    QString section, key, value;
};

// Writes key=value into section (added at the end when missing), the file replaced as a
// whole (platform::replaceFile). Writes nothing and returns false when the file does not
// exist as a regular file, when it cannot be rewritten, or when the value holds a line
// break or NUL (it would add lines). `error` is the errno of a write or read that failed,
// 0 for the other refusals.
[[nodiscard]] bool write(const QString& file, const QString& section, const QString& key, const QString& value,
           int* error = nullptr);
// Every entry written at once, in order: the file is replaced once, or left as it was.
[[nodiscard]] bool write(const QString& file, const QList<Entry>& entries, int* error = nullptr);
// A new file (any file there replaced) holding only the entries, as writing them into an
// empty file makes it: UTF-8, CRLF.
[[nodiscard]] bool create(const QString& file, const QList<Entry>& entries, int* error = nullptr);

}  // namespace platform::ini

#include <QMap>
namespace platform::ini {
// Every section and key of a file (resource paths work too), names as written.
// Section and key lookups on the result should go through the lower-cased names.
using Sections = QMap<QString, QMap<QString, QString>>;
Sections readAll(const QString& file);
}  // namespace platform::ini
