// Parsing of directory listings (UNIX and DOS forms) into entries.
#include "ftp/ftpconnection.h"

#include <QDate>
#include <QList>
#include <limits>

namespace ftp {

namespace {

struct Field {
    QString text;
    // Offset of the field's first character in the line, so that a field and everything after it
    // can be cut out whole.
    qsizetype start;
};

// Fields separated by runs of blanks, with where each begins in the line. A line that
// begins or ends with blanks has an empty first or last field.
QList<Field> splitFields(const QString& line) {
    QList<Field> fields;
    qsizetype i = 0;
    const qsizetype n = line.size();
    // Trace of " a  b": the fields are "" at 0, "a" at 1 and "b" at 4, because a leading blank
    // ends an empty first field at once.
    for (;;) {
        const qsizetype start = i;
        while (i < n && line[i] != QChar(' ')) ++i;
        fields.append({line.mid(start, i - start), start});
        if (i >= n) break;
        while (i < n && line[i] == QChar(' ')) ++i;
        if (i >= n) {
            // Trace of "a ": the fields are "a" at 0 and then "" at 2, which marks the trailing
            // blanks.
            fields.append({QString(), n});
            break;
        }
    }
    return fields;
}

// Accepts only values that fit a signed 16-bit integer, with surrounding whitespace ignored. On
// failure *value is left untouched.
bool toShort(const QString& text, int* value) {
    bool ok = false;
    const int v = text.trimmed().toInt(&ok);
    if (!ok || v < std::numeric_limits<short>::min() || v > std::numeric_limits<short>::max()) return false;
    *value = v;
    return true;
}

// "03-05-24 02:07PM" and the like; the zero date when it does not convert.
QDateTime dosDate(const QString& date, const QString& time) {
    // Slashes become dashes so that "03/05/24" and "03-05-24" split alike.
    const QStringList d = QString(date).replace(QChar('/'), QChar('-')).split(QChar('-'));
    if (d.size() != 3) return zeroDate();
    bool ok1 = false, ok2 = false, ok3 = false;
    int a = d[0].toInt(&ok1), b = d[1].toInt(&ok2), c = d[2].toInt(&ok3);
    if (!ok1 || !ok2 || !ok3) return zeroDate();
    int year, month, day;
    if (d[0].size() == 4) {  // yyyy-MM-dd
        year = a; month = b; day = c;
    } else {  // MM-dd-yy(yy)
        month = a; day = b; year = c;
        // Two-digit years pivot at 70: "24" gives 2024 and "85" gives 1985.
        if (d[2].size() <= 2) year += year < 70 ? 2000 : 1900;
    }
    const QDate qd(year, month, day);
    if (!qd.isValid()) return zeroDate();
    QString t = time.trimmed().toUpper();
    int hourShift = 0;
    bool twelveHour = false;
    if (t.endsWith(QLatin1String("AM")) || t.endsWith(QLatin1String("PM"))) {
        twelveHour = true;
        // "02:07PM" gives 2 % 12 + 12 = 14, "12:30AM" gives hour 0 and "12:30PM" gives hour 12.
        hourShift = t.endsWith(QLatin1String("PM")) ? 12 : 0;
        t.chop(2);
    }
    const QStringList hm = t.split(QChar(':'));
    if (hm.size() < 2) return zeroDate();
    bool okH = false, okM = false;
    int h = hm[0].toInt(&okH);
    const int m = hm[1].toInt(&okM);
    if (!okH || !okM) return zeroDate();
    if (twelveHour) {
        if (h < 1 || h > 12) return zeroDate();
        h = h % 12 + hourShift;
    }
    const QTime qt(h, m);
    // Minutes above 59, or a 24-hour value above 23, make the time invalid and give the zero date.
    if (!qt.isValid()) return zeroDate();
    return QDateTime(qd, qt);
}

}  // namespace

QDateTime CFtpConnection::GetListingDate(const QString& day, const QString& month, const QString& yearOrTime) {
    int year = 0;
    // A time such as "14:07" in place of the year means the current year.
    if (yearOrTime.contains(QChar(':'))) year = QDate::currentDate().year();
    else if (!toShort(yearOrTime, &year)) return zeroDate();

    static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int m = 0;
    // Matching is exact and case-sensitive against the English abbreviations.
    for (int i = 0; i < 12; ++i)
        if (month == QLatin1String(names[i])) m = i + 1;
    // When no name matches, a numeric month such as "3" is accepted instead.
    if (m == 0 && !toShort(month, &m)) return zeroDate();
    int d = 0;
    if (!toShort(day, &d)) return zeroDate();
    // Values beyond their range carry over (day 31 of month 2 falls in March).
    const QDate date = QDate(year, 1, 1).addMonths(m - 1).addDays(d - 1);
    // Day "31", month "Feb" and year "2023" give 3 March 2023. A year QDate rejects, such as 0,
    // gives the zero date.
    if (!date.isValid()) return zeroDate();
    return QDateTime(date, QTime(0, 0));
}

CFtpFiles CFtpConnection::ParseFileList(const QString& listing) {
    CFtpFiles files;
    // Splitting on newlines and then chopping a trailing carriage return handles both LF and CRLF
    // listings.
    const QStringList lines = listing.split(QChar('\n'));
    for (QString line : lines) {
        if (line.endsWith(QChar('\r'))) line.chop(1);
        // Any line whose first five letters are "total", in any case, is skipped.
        if (line.isEmpty() || line.left(5).toLower() == QLatin1String("total")) continue;
        const QList<Field> f = splitFields(line);
        CFtpFile entry;
        // UNIX field order: permissions, links, owner, group, size, month, day, year or time,
        // name.
        if (f.size() >= 9) {
            // UNIX form; the name is the rest of the line, so blanks in it survive.
            QString name = line.mid(f[8].start);
            // A directory is recognised by the permissions field, but a link only when the raw
            // line itself starts with 'l'.
            if (f[0].text.startsWith(QChar('d'))) {
                entry.setIsDirectory(true);
            } else if (line.startsWith(QChar('l'))) {
                // "lib -> /usr/lib" gives name "lib" and target "/usr/lib", a directory because
                // "lib" has no dot. "x -> a.txt" is a file. A link with no arrow counts as a
                // directory with an empty target.
                const qsizetype arrow = name.indexOf(QLatin1String(" -> "));
                QString target;
                if (arrow >= 0) {
                    target = name.mid(arrow + 4);
                    name = name.left(arrow);
                }
                entry.setFilePath(target);
                const QString last = target.mid(target.lastIndexOf(QChar('/')) + 1);
                entry.setIsDirectory(arrow < 0 || !last.contains(QChar('.')));
            }
            entry.setPermissions(f[0].text);
            entry.setOwner(f[2].text);
            entry.setGroup(f[3].text);
            bool ok = false;
            const qint64 size = f[4].text.toLongLong(&ok);
            // An unreadable size leaves the size at 0.
            if (ok) entry.setFileSize(size);
            entry.setFileName(name);
            entry.setLastWriteTime(GetListingDate(f[6].text, f[5].text, f[7].text));
            // "." and ".." are dropped. The name passed as key is ignored by Add.
            if (name != QLatin1String(".") && name != QLatin1String("..")) files.Add(entry, name);
        } else {
            // DOS form: date, time, <DIR> or size, name.
            if (f.size() < 3 || f[2].text == QLatin1String("<DIR>")) {
                entry.setIsDirectory(true);
            } else {
                bool ok = false;
                const qint64 size = f[2].text.toLongLong(&ok);
                if (ok) entry.setFileSize(size);
            }
            // The name runs from the fourth field to the end of the line, so blanks inside it are
            // kept.
            if (f.size() > 3) entry.setFileName(line.mid(f[3].start));
            if (f.size() >= 2) entry.setLastWriteTime(dosDate(f[0].text, f[1].text));
            // Unlike the UNIX form, DOS entries named "." or ".." are kept.
            files.Add(entry, entry.FileName());
        }
    }
    return files;
}

}  // namespace ftp
