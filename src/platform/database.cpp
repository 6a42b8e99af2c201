/*
 * Opens an existing SQLite file, named by a path or by a connection string in the old provider's
 * form, under a connection name unique in the process, and runs prepared statements on it. Every
 * failure goes through fail, which raises and does not return. exec is the base that rows, scalar,
 * columns and tableExists build on.
 */
#include "platform/database.h"

#include "platform/errors.h"

#include <QAtomicInteger>
#include <QFileInfo>
#include <QSqlError>
#include <QUrl>

namespace platform {
namespace {
const QString kSource = QStringLiteral("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=");
const QString kPassword = QStringLiteral(";Jet OLEDB:Database Password=");
// Shared by all connections in the process, so names run ws-db-0, ws-db-1 and so on, and two
// Database objects never share a Qt connection.
QAtomicInteger<quint64> counter;
}  // namespace

QString makeConnStr(const QString& file, const QString& password) {
    return kSource + file + kPassword + password + QStringLiteral(";admin");
}

// Takes the text between the data source key and the last password key: makeConnStr("/x/a.db",
// "pw") gives back "/x/a.db". Without the password key, everything after the source key is
// returned.
QString connStrFile(const QString& connStr) {
    if (!connStr.startsWith(kSource)) return connStr;
    const int end = connStr.lastIndexOf(kPassword);
    return connStr.mid(kSource.size(), end < 0 ? -1 : end - kSource.size());
}

Database::Database(const QString& connStrOrPath, bool readOnly)
    : file_(connStrFile(connStrOrPath)),
      name_(QStringLiteral("ws-db-%1").arg(counter.fetchAndAddRelaxed(1))) {
    const QFileInfo info(file_);
    if (file_.isEmpty() || !info.isFile())
        raise(errnum::Database, QStringLiteral("找不到文件 '%1'。").arg(file_), QStringLiteral("Database"));
    db_ = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
    // mode=rw never creates a missing file.
    QUrl uri = QUrl::fromLocalFile(info.absoluteFilePath());
    uri.setScheme(QStringLiteral("file"));
    uri.setQuery(readOnly ? QStringLiteral("mode=ro") : QStringLiteral("mode=rw"));
    db_.setDatabaseName(uri.toString(QUrl::FullyEncoded));
    // URI mode is what makes the mode query take effect. The busy timeout waits up to 10000 ms for
    // a lock held elsewhere.
    db_.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=10000"));
    if (!db_.open()) fail(QStringLiteral("open"), db_.lastError().text());
    // Opening is lazy in SQLite: read the schema to tell a database from any other file.
    QSqlQuery probe(db_);
    if (!probe.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")))
        fail(QStringLiteral("open"), probe.lastError().text());
}

// The handle is dropped before removeDatabase, since Qt removes a connection cleanly only when no
// QSqlDatabase copy still refers to it.
Database::~Database() {
    db_.close();
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(name_);
}

void Database::fail(const QString& what, const QString& detail) {
    raise(errnum::Database, QStringLiteral("%1: %2 (%3)").arg(what, detail, file_),
          QStringLiteral("Database"));
}

QSqlQuery Database::exec(const QString& sql, const QVariantList& params) {
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    if (!q.prepare(sql)) fail(sql, q.lastError().text());
    for (const QVariant& v : params) q.addBindValue(v);
    if (!q.exec()) fail(sql, q.lastError().text());
    return q;
}

std::vector<QSqlRecord> Database::rows(const QString& sql, const QVariantList& params) {
    QSqlQuery q = exec(sql, params);
    std::vector<QSqlRecord> out;
    while (q.next()) out.push_back(q.record());
    // An error while stepping through rows shows only after the loop, so it is checked here
    // instead of passing for an early end.
    if (q.lastError().isValid()) fail(sql, q.lastError().text());
    return out;
}

QVariant Database::scalar(const QString& sql, const QVariantList& params) {
    QSqlQuery q = exec(sql, params);
    if (q.next()) return q.value(0);
    return {};
}

QStringList Database::columns(const QString& table) {
    QStringList names;
    QSqlQuery q = exec(QStringLiteral("SELECT name FROM pragma_table_info(?)"), {table});
    while (q.next()) names << q.value(0).toString();
    return names;
}

bool Database::tableExists(const QString& table) {
    return scalar(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=? COLLATE NOCASE"),
                  {table}).toInt() > 0;
}

void Database::begin() {
    if (!db_.transaction()) fail(QStringLiteral("begin"), db_.lastError().text());
}
void Database::commit() {
    if (!db_.commit()) fail(QStringLiteral("commit"), db_.lastError().text());
}
void Database::rollback() { db_.rollback(); }

}  // namespace platform
