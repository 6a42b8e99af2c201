/*
 * Reads and edits INI files line by line, so comments, order and unknown lines survive an edit.
 * load decodes the file as UTF-8 or GBK, notes its line ending and final newline, and splits it
 * into lines. read and readAll look values up in those lines. write and create apply each Entry
 * through edit, and store then encodes the result back in the file's own encoding and line ending
 * and replaces the file in one step. Section and key names compare without regard to letter case,
 * and read and edit use only the first section of a name.
 */
#include "platform/inifile.h"

#include "platform/durable.h"
#include "platform/textcodec.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>

namespace platform::ini {
namespace {

struct Parsed {
    QStringList lines;
    bool utf8 = true;
    bool crlf = true;
    bool endsWithNewline = true;
};

bool load(const QString& file, Parsed& out) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QByteArray bytes = f.readAll();
    const QString text = decodeText(bytes, &out.utf8);
    // A file without any newline, including an empty one, is treated as CRLF. A mixed file is
    // written back entirely as CRLF.
    out.crlf = bytes.contains("\r\n") || !bytes.contains('\n');
    out.endsWithNewline = text.isEmpty() || text.endsWith('\n');
    QString normal = text;
    normal.replace("\r\n", "\n");
    out.lines = normal.split('\n');
    // Drops the empty piece after the final newline: "a\r\nb\r\n" gives ["a","b"], and an empty
    // file gives no lines. store always adds a final newline.
    if (out.endsWithNewline && !out.lines.isEmpty()) out.lines.removeLast();
    return true;
}

// "[name]" → name; returns false for any other line.
bool sectionName(const QString& line, QString& name) {
    const QString t = line.trimmed();
    if (!t.startsWith('[')) return false;
    const int end = t.indexOf(']');
    if (end < 0) return false;
    // Text after ']' is ignored: "[ net ] ; c" gives net.
    name = t.mid(1, end - 1).trimmed();
    return true;
}

bool keyLine(const QString& line, QString& key, QString& value) {
    // The split is at the first '=', so a value may hold more: "url = a=b" gives key url and value
    // a=b. A line like "=x" is rejected because its key is empty.
    const int eq = line.indexOf('=');
    if (eq < 0) return false;
    key = line.left(eq).trimmed();
    value = line.mid(eq + 1).trimmed();
    return !key.isEmpty();
}

bool same(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// Index range [first, last) of the key lines of the first section called `section`,
// first = -1 when missing.
void findSection(const QStringList& lines, const QString& section, int& header, int& end) {
    // header is the index of the section's own line, and end is the index of the next section
    // header or the number of lines. Later sections with the same name are never examined.
    header = -1;
    end = lines.size();
    for (int i = 0; i < lines.size(); ++i) {
        QString name;
        if (!sectionName(lines[i], name)) continue;
        if (header >= 0) { end = i; return; }
        if (same(name, section)) header = i;
    }
}

// Keeps whole characters while their GBK bytes fit. For example, "中文abc" cut to 5 bytes gives
// "中文a" (2+2+1 bytes). A surrogate pair is kept or dropped as one.
QString cutToBytes(const QString& value, int maxBytes) {
    if (toGbk(value).size() <= maxBytes) return value;
    QString out;
    int used = 0;
    for (int i = 0; i < value.size(); ++i) {
        const int step = value[i].isHighSurrogate() && i + 1 < value.size() ? 2 : 1;
        const QString ch = value.mid(i, step);
        const int n = toGbk(ch).size();
        if (used + n > maxBytes) break;
        out += ch;
        used += n;
        i += step - 1;
    }
    return out;
}

}  // namespace

// Returns empty both for a missing key and for an empty value.
QString read(const QString& file, const QString& section, const QString& key) {
    Parsed p;
    if (!load(file, p)) return {};
    int header, end;
    findSection(p.lines, section, header, end);
    if (header < 0) return {};
    for (int i = header + 1; i < end; ++i) {
        QString k, v;
        if (!keyLine(p.lines[i], k, v) || !same(k, key)) continue;
        // One matching pair of quotes is removed, and the text inside is then trimmed as well,
        // after being cut to 255 GBK bytes.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.mid(1, v.size() - 2);
        return cutToBytes(v, 255).trimmed();
    }
    return {};
}

namespace {

// A CR, LF or NUL in a value would become extra lines on the next load, so the whole batch is
// refused.
bool plain(const QList<Entry>& entries) {
    for (const Entry& e : entries)
        if (e.value.contains('\r') || e.value.contains('\n') || e.value.contains(QChar(0))) return false;
    return true;
}

// A missing section is added at the end after a blank line. The first line with the key is
// replaced, while later duplicates stay. A new key goes right after the section's last non-blank
// line, and it is written as "key=value" without spaces.
void edit(Parsed& p, const Entry& e) {
    const QString line = e.key + "=" + e.value;
    int header, end;
    findSection(p.lines, e.section, header, end);
    if (header < 0) {
        if (!p.lines.isEmpty() && !p.lines.last().trimmed().isEmpty()) p.lines << QString();
        p.lines << "[" + e.section + "]" << line;
        return;
    }
    int found = -1, lastContent = header;
    for (int i = header + 1; i < end; ++i) {
        QString k, v;
        if (!p.lines[i].trimmed().isEmpty()) lastContent = i;
        if (found < 0 && keyLine(p.lines[i], k, v) && same(k, e.key)) found = i;
    }
    if (found >= 0) p.lines[found] = line;
    else p.lines.insert(lastContent + 1, line);
}

// The entries written into p, and the whole file replaced once.
bool store(const QString& file, Parsed& p, const QList<Entry>& entries, mode_t modeIfNew, int* error) {
    // Entries are applied in order, so a later entry for the same key wins.
    for (const Entry& e : entries) edit(p, e);
    const QString nl = p.crlf ? "\r\n" : "\n";
    QString text = p.lines.join(nl);
    text += nl;
    const QByteArray bytes = p.utf8 ? text.toUtf8() : toGbk(text);
    // A GBK file with bytes GBK cannot hold again, or whose new bytes would read as UTF-8,
    // would come back as other text: leave it as it is.
    if (decodeText(bytes) != text) return false;
    const int rc = replaceFile(file, bytes, modeIfNew);
    if (error) *error = rc;
    return rc == 0;
}

}  // namespace

bool write(const QString& file, const QString& section, const QString& key, const QString& value, int* error) {
    return write(file, {{section, key, value}}, error);
}

bool write(const QString& file, const QList<Entry>& entries, int* error) {
    if (error) *error = 0;
    if (!plain(entries)) return false;
    const QFileInfo info(file);
    // A missing file or a folder gives false with error 0; a file that cannot be read gives EIO.
    if (!info.exists() || !info.isFile()) return false;
    Parsed p;
    if (!load(file, p)) {
        if (error) *error = EIO;
        return false;
    }
    return store(file, p, entries, 0666, error);
}

bool create(const QString& file, const QList<Entry>& entries, int* error) {
    if (error) *error = 0;
    if (!plain(entries) || QFileInfo(file).isDir()) return false;
    // The existing content is never read, so the bytes written hold only the entries.
    Parsed p;  // what writes into an empty file make: UTF-8, CRLF
    return store(file, p, entries, 0666, error);
}

// Section and key names are lower-cased, and the first value of a key wins, even across repeated
// sections. Keys before any section and lines starting with ';' or '#' are skipped. Unlike read,
// values are neither unquoted nor cut.
Sections readAll(const QString& file) {
    Sections out;
    Parsed p;
    if (!load(file, p)) return out;
    QString current;
    for (const QString& line : p.lines) {
        QString name, k, v;
        if (sectionName(line, name)) { current = name.toLower(); continue; }
        if (line.trimmed().startsWith(';') || line.trimmed().startsWith('#')) continue;
        if (!current.isEmpty() && keyLine(line, k, v) && !out[current].contains(k.toLower()))
            out[current][k.toLower()] = v;
    }
    return out;
}

}  // namespace platform::ini
