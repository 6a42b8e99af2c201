#pragma once
// Database access: SQLite files named like the old Jet databases, opened existing-only,
// one uniquely named connection per use, closed when the object goes.
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <vector>

namespace platform {

// The connection string of the old provider, kept as the system's text form:
// "Provider=...;Data Source=<file>;Jet OLEDB:Database Password=<pw>;admin".
QString makeConnStr(const QString& file, const QString& password);
// The file a connection string names; a bare path is returned as it is.
QString connStrFile(const QString& connStr);

class Database {
public:
    // Opens an existing SQLite file (connection string or path). Raises a VbError with
    // the database error number when the file is missing or is not a database.
    explicit Database(const QString& connStrOrPath, bool readOnly = false);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs one statement with bound values; raises on failure.
    QSqlQuery exec(const QString& sql, const QVariantList& params = {});
    // All rows of a query.
    std::vector<QSqlRecord> rows(const QString& sql, const QVariantList& params = {});
    // The first value of the first row, an invalid QVariant when there is no row.
    QVariant scalar(const QString& sql, const QVariantList& params = {});
    // Column names of a table, in their order; empty when the table is missing.
    QStringList columns(const QString& table);
    bool tableExists(const QString& table);

    void begin();
    void commit();
    void rollback();

    const QString& file() const { return file_; }
    QSqlDatabase& handle() { return db_; }

private:
    [[noreturn]] void fail(const QString& what, const QString& detail);
    QString file_;
    QString name_;
    QSqlDatabase db_;
};

// Runs fn inside a transaction of db: commits when fn returns, rolls back and raises
// again when it raises.
template <class F>
void inTransaction(Database& db, F&& fn) {
    db.begin();
    try {
        fn();
    } catch (...) {
        db.rollback();
        throw;
    }
    db.commit();
}

}  // namespace platform
