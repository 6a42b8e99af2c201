#pragma once
// The workstation database's log table: created or completed by the tool, one row per
// operation step, written with the error that was pending at the call.
#include <QDateTime>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <vector>

namespace platform {
class Database;
}

struct sqlite3;

namespace ws {

class Workstation;

// The SQLite connection under a database's Qt connection, for the reads and writes of a
// run that go straight through SQLite; nullptr for another driver.
sqlite3* sqliteOf(platform::Database& db);

// Brings the log table of the database to its nine columns. A database that cannot be
// opened is left alone; a failing statement is passed over. Never fails, shows nothing.
void AddLogTableOrFields(const QString& connStr);

// One log row into dbFile's log table ("" = the TEST2-layout workstation database).
// log_err is the pending error's text at the call; the pending error stays as it was.
// A value longer than its column is cut to the column's length, except log_err, which
// keeps the whole cause; a null text is stored as
// the empty text, never NULL. Raises when the database cannot be opened or the insert fails.
void WriteLog(Workstation& ws, const QString& stuNo, const QString& logCmt, const QString& qstNo,
              const QString& rstAsw, const QString& exmNo, const QString& testId, const QString& dbFile = {});

// The same row through a connection the caller holds open (inside its transaction).
void WriteLog(Workstation& ws, platform::Database& db, const QString& stuNo, const QString& logCmt,
              const QString& qstNo, const QString& rstAsw, const QString& exmNo, const QString& testId);

// Log rows through one insert prepared once, for a run that writes many rows through the
// same connection (a statement prepared per row costs more than the row's insert).
class LogWriter {
public:
    // Raises when the statement cannot be prepared (no log table).
    explicit LogWriter(platform::Database& db);
    // One row, as WriteLog writes it.
    void write(Workstation& ws, const QString& stuNo, const QString& logCmt, const QString& qstNo,
               const QString& rstAsw, const QString& exmNo, const QString& testId);

    // A row kept to be written later, with the time and the pending error's text (log_err)
    // of its moment.
    struct Entry {
        QString logCmt, qstNo, rstAsw;
        QDateTime at;
        QString err;
    };
    // The rows in their order, as write would have written each.
    void writeAll(const QString& stuNo, const QString& exmNo, const QString& testId, const std::vector<Entry>& rows);

private:
    // One row with its values as given (cut to their columns).
    void insert(const QString& stuNo, const QString& time, const QString& logCmt, const QString& logErr,
                const QString& qstNo, const QString& rstAsw, const QString& exmNo, const QString& testId);
    // Raises the insert's failure with the database's reason.
    [[noreturn]] void fail(const QString& reason);
    platform::Database& db_;
    QSqlQuery q_;
};

// A row of stuNo with only logCmt; one that cannot be written is passed over (reported on
// stderr) and the run goes on.
void WriteLogQuietly(Workstation& ws, const QString& stuNo, const QString& logCmt);

// The context's current time as "yyyy/MM/dd HH:mm:ss".
QString NowText(const Workstation& ws);

// True when the record has a column of that name, compared without regard to case.
bool FieldExists(const QString& fieldName, const QSqlRecord& rs);

}  // namespace ws
