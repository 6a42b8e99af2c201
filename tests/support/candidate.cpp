/*
 * Test helpers that load the shared candidate fixture, copy one candidate's rows under another
 * stu_no, and render a candidate's rows as sorted "col=value" texts so two databases can be
 * compared line by line. Apart from loadCandidate, each function opens its own Database on the
 * file. The copy and the dumps both treat id and rst_id as keys that get renumbered, so the copy
 * lets them be assigned anew and the dumps leave them out by default.
 */
#include "support/candidate.h"

#include "platform/database.h"
#include "support/clientfolder.h"

#include <QSqlField>
#include <QSqlRecord>
#include <algorithm>

using platform::Database;

void loadCandidate(const QString& dbFile, const QString& extraSql) {
    createDatabase(dbFile, "candidate.sql", extraSql);
}

void copyCandidate(const QString& dbFile, const QString& fromStuNo, const QString& toStuNo) {
    Database db(dbFile);
    // Tables without columns are skipped. For each other table, the insert lists every column
    // except the keys, and the select repeats them with stu_no replaced by "?". For columns
    // (stu_no, name) this gives "insert into student (stu_no,name) select ?,name from student
    // where stu_no = ? order by rowid". The first placeholder binds toStuNo and the second binds
    // fromStuNo.
    for (const QString table : {"student", "student0", "stu_exm", "result", "log"}) {
        QStringList columns = db.columns(table);
        if (columns.isEmpty()) continue;
        columns.removeAll("id");
        columns.removeAll("rst_id");
        QStringList select = columns;
        select.replace(select.indexOf("stu_no"), "?");
        db.exec(QString("insert into %1 (%2) select %3 from %1 where stu_no = ? order by rowid")
                    .arg(table, columns.join(','), select.join(',')),
                {toStuNo, fromStuNo});
    }
}

namespace {
// NULL, numbers and texts render differently, so NULL, 1 and '1' never compare equal.
QString valueText(const QVariant& v) {
    if (v.isNull()) return "NULL";
    if (v.typeId() == QMetaType::QString) return "'" + v.toString() + "'";
    return v.toString();
}
}  // namespace

QStringList candidateRows(const QString& dbFile, const QString& table, const QString& stuNo,
                          const QStringList& skipColumns) {
    Database db(dbFile);
    QStringList columns = db.columns(table);
    // The check runs before skipColumns are removed, so skipping stu_no still filters by
    // candidate.
    const bool perCandidate = columns.contains("stu_no", Qt::CaseInsensitive);
    for (const QString& skip : skipColumns) columns.removeAll(skip);
    // Sorting makes the text independent of the column order in the schema.
    std::sort(columns.begin(), columns.end());
    const auto rows = perCandidate
                          ? db.rows(QString("select * from %1 where stu_no = ? order by rowid").arg(table), {stuNo})
                          : db.rows(QString("select * from %1 order by rowid").arg(table));
    QStringList out;
    for (const QSqlRecord& r : rows) {
        QStringList parts;
        for (const QString& c : columns) parts << c + "=" + valueText(r.value(c));
        out << parts.join("; ");
    }
    return out;
}

QStringList dumpCandidate(const QString& dbFile, const QString& stuNo, const QStringList& tables,
                          const QStringList& skipColumns) {
    QStringList out;
    for (const QString& table : tables) {
        // A missing table becomes one line instead of an error, so a comparison shows it.
        if (!Database(dbFile).tableExists(table)) {
            out << table + ": missing";
            continue;
        }
        for (const QString& row : candidateRows(dbFile, table, stuNo, skipColumns)) out << table + ": " + row;
    }
    return out;
}

QStringList logEntries(const QString& dbFile, const QString& stuNo, const QString& logTime) {
    QStringList out;
    for (const QSqlRecord& r : Database(dbFile).rows("select log_cmt, log_err from log where stu_no = ? and "
                                                      "log_time = ? order by id",
                                                      {stuNo, logTime}))
        out << r.value(0).toString() + '|' + r.value(1).toString();
    return out;
}
