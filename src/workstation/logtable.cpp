/*
 * Creates or completes the log table and writes log rows into it. Rows go one at a time through a
 * prepared Qt query, or in bulk straight through SQLite when the driver exposes its sqlite3
 * handle. The WriteLog overloads and WriteLogQuietly all end in LogWriter, whose constructor
 * prepares the one insert that insert and write reuse; writeAll prepares its own statement. Both
 * paths cut the four 20-character columns and store a null text as '', so rows look the same
 * whichever path wrote them.
 */
#include "workstation/logtable.h"

#include "platform/database.h"
#include "workstation/config.h"
#include "workstation/workstation.h"

#include <QDebug>
#include <QScopeGuard>
#include <QSqlDriver>
#include <QSqlError>
#include <limits>
#include <sqlite3.h>
#include <memory>

namespace ws {

using platform::Database;

// Each probe runs its select and runs the fix only when the select failed; errors of both go into
// ignored. The create comes first so the later alters find a table, giving id plus eight data
// columns.
void AddLogTableOrFields(const QString& connStr) {
    std::unique_ptr<Database> db;
    try {
        db = std::make_unique<Database>(connStr);
    } catch (const platform::VbError&) {
        // A connection that cannot be made ends the call without raising.
        return;
    }
    platform::PendingError ignored;
    auto probe = [&](const QString& query, const QString& fix) {
        if (!platform::resumeNext(ignored, [&] { db->exec(query); }))
            platform::resumeNext(ignored, [&] { db->exec(fix); });
    };
    probe(QStringLiteral("select * from log"),
          QStringLiteral(" CREATE TABLE log (id integer primary key autoincrement,stu_no varchar(20) default '',"
                         "log_time varchar(20) NOT NULL default '', log_cmt text default '', "
                         "log_err varchar(200) default '') "));
    probe(QStringLiteral("select qst_no from log"), QStringLiteral("alter table log add column qst_no varchar(20) default ''"));
    probe(QStringLiteral("select rst_asw from log"), QStringLiteral("alter table log add column rst_asw text default ''"));
    probe(QStringLiteral("select exm_no from log"), QStringLiteral("alter table log add column exm_no varchar(20) default ''"));
    probe(QStringLiteral("select test_id from log"), QStringLiteral("alter table log add column test_id varchar(20) default ''"));
}

void WriteLog(Workstation& ws, const QString& stuNo, const QString& logCmt, const QString& qstNo,
              const QString& rstAsw, const QString& exmNo, const QString& testId, const QString& dbFile) {
    // Each call opens its own connection; LogWriter is the cheaper route when many rows are
    // written.
    Database db(Test2DbConnStr(ws, dbFile));
    WriteLog(ws, db, stuNo, logCmt, qstNo, rstAsw, exmNo, testId);
}

void WriteLog(Workstation& ws, Database& db, const QString& stuNo, const QString& logCmt, const QString& qstNo,
              const QString& rstAsw, const QString& exmNo, const QString& testId) {
    LogWriter(db).write(ws, stuNo, logCmt, qstNo, rstAsw, exmNo, testId);
}

namespace {
// The placeholder order is the order of values in insert and of bind indexes 1 to 8 in writeAll.
const QString kInsertLog = QStringLiteral(
    "insert into log (stu_no, log_time, log_cmt, log_err, qst_no, rst_asw, exm_no, test_id) values (?, ?, ?, ?, ?, ?, ?, ?)");
QString timeText(const QDateTime& at) { return at.toString(QStringLiteral("yyyy/MM/dd HH:mm:ss")); }
// A value that the row does not concern is stored as the empty text, never NULL: the
// other readers of the table compare with ''.
QString textOrEmpty(const QString& v) { return v.isNull() ? QStringLiteral("") : v; }
}  // namespace

LogWriter::LogWriter(Database& db) : db_(db), q_(db.handle()) {
    q_.setForwardOnly(true);
    // Preparing fails when the connection has no log table, and fail raises.
    if (!q_.prepare(kInsertLog)) fail(q_.lastError().text());
}

void LogWriter::fail(const QString& reason) {
    platform::raise(platform::errnum::Database, QStringLiteral("%1: %2 (%3)").arg(kInsertLog, reason, db_.file()),
                    QStringLiteral("Database"));
}

void LogWriter::insert(const QString& stuNo, const QString& time, const QString& logCmt, const QString& logErr,
                       const QString& qstNo, const QString& rstAsw, const QString& exmNo, const QString& testId) {
    // The old database refused values longer than their columns and the row was lost;
    // a cut value keeps the row. The error is kept whole: a cause is read to its end,
    // where its fix stands.
    const QString values[] = {stuNo.left(20), time, logCmt, logErr, qstNo.left(20), rstAsw,
                              exmNo.left(20), testId.left(20)};
    // Qt's indexes start at 0 where SQLite's start at 1.
    for (int i = 0; i < 8; ++i) q_.bindValue(i, textOrEmpty(values[i]));
    if (!q_.exec()) fail(q_.lastError().text());
}

void LogWriter::write(Workstation& ws, const QString& stuNo, const QString& logCmt, const QString& qstNo,
                      const QString& rstAsw, const QString& exmNo, const QString& testId) {
    // log_err is the pending description only when an error is set, else a null text that becomes
    // ''; ws.err is only read.
    insert(stuNo, NowText(ws), logCmt, ws.err.isSet() ? ws.err.description : QString(), qstNo, rstAsw, exmNo, testId);
}

sqlite3* sqliteOf(Database& db) {
    const QVariant v = db.handle().driver()->handle();
    // The QSQLITE driver hands out its connection as a QVariant of type "sqlite3*"; any other type
    // yields nullptr and writeAll falls back to insert.
    if (v.isValid() && qstrcmp(v.typeName(), "sqlite3*") == 0) return *static_cast<sqlite3* const*>(v.constData());
    return nullptr;
}

void LogWriter::writeAll(const QString& stuNo, const QString& exmNo, const QString& testId,
                         const std::vector<Entry>& rows) {
    // Nothing is prepared for an empty list.
    if (rows.empty()) return;
    sqlite3* h = sqliteOf(db_);
    if (!h) {
        // The fallback keeps each row's own time and error text.
        for (const Entry& e : rows) insert(stuNo, timeText(e.at), e.logCmt, e.err, e.qstNo, e.rstAsw, exmNo, testId);
        return;
    }
    // Straight through SQLite: binding through the Qt layer costs more than the insert.
    auto failed = [&] { fail(QString::fromUtf8(sqlite3_errmsg(h))); };
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, kInsertLog.toUtf8().constData(), -1, &st, nullptr) != SQLITE_OK) failed();
    const auto finalize = qScopeGuard([&] { sqlite3_finalize(st); });
    // a null text is stored as the empty text, as insert stores it; every bound text
    // outlives the step that reads it, so SQLite need not copy it
    auto bind = [&](int i, const QString& v) {
        // SQLITE_STATIC is sound because stu, time, qst and the entry's strings live past the step
        // and reset; the length is in bytes, two per UTF-16 unit. The "" binding stores empty
        // text, not NULL.
        const int rc = v.isNull() ? sqlite3_bind_text(st, i, "", 0, SQLITE_STATIC)
                                  : sqlite3_bind_text16(st, i, v.utf16(), int(v.size() * 2), SQLITE_STATIC);
        if (rc != SQLITE_OK) failed();
    };
    const QString stu = stuNo.left(20), exm = exmNo.left(20), test = testId.left(20);
    // The minimum never matches a real time, so the first row always formats; rows at 10:00:00.1,
    // 10:00:00.5 and 10:00:01 format twice.
    qint64 second = std::numeric_limits<qint64>::min();
    QString time;
    for (const Entry& e : rows) {
        // rows of one second share the text (a local time's seconds cost a zone look-up)
        if (const qint64 at = e.at.toSecsSinceEpoch(); at != second) {
            second = at;
            time = timeText(e.at);
        }
        const QString qst = e.qstNo.left(20);
        bind(1, stu);
        bind(2, time);
        bind(3, e.logCmt);
        bind(4, e.err);
        bind(5, qst);
        bind(6, e.rstAsw);
        bind(7, exm);
        bind(8, test);
        if (sqlite3_step(st) != SQLITE_DONE) failed();
        // Reset keeps the old bindings, but every index is bound again for the next row.
        sqlite3_reset(st);
    }
}

void WriteLogQuietly(Workstation& ws, const QString& stuNo, const QString& logCmt) {
    try {
        WriteLog(ws, stuNo, logCmt, {}, {}, {}, {});
    } catch (const platform::VbError& e) {
        // Only VbError is caught; any other exception still propagates.
        qWarning().noquote() << "WriteLog:" << e.description();
    }
}

// The time comes from the context's clock, so any clock the context supplies shows in the rows.
QString NowText(const Workstation& ws) { return timeText(ws.now()); }

bool FieldExists(const QString& fieldName, const QSqlRecord& rs) {
    // A linear scan over the record's columns.
    for (int i = 0; i < rs.count(); ++i)
        if (rs.fieldName(i).compare(fieldName, Qt::CaseInsensitive) == 0) return true;
    return false;
}

}  // namespace ws
