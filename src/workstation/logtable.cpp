#include "workstation/logtable.h"

#include "platform/database.h"
#include "workstation/config.h"
#include "workstation/workstation.h"

#include <QDebug>
#include <QSqlError>
#include <limits>
#include <memory>

namespace ws {

using platform::Database;

void AddLogTableOrFields(const QString& connStr) {
    std::unique_ptr<Database> db;
    try {
        db = std::make_unique<Database>(connStr);
    } catch (const platform::VbError&) {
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
    Database db(Test2DbConnStr(ws, dbFile));
    WriteLog(ws, db, stuNo, logCmt, qstNo, rstAsw, exmNo, testId);
}

void WriteLog(Workstation& ws, Database& db, const QString& stuNo, const QString& logCmt, const QString& qstNo,
              const QString& rstAsw, const QString& exmNo, const QString& testId) {
    LogWriter(db).write(ws, stuNo, logCmt, qstNo, rstAsw, exmNo, testId);
}

namespace {
const QString kInsertLog = QStringLiteral(
    "insert into log (stu_no, log_time, log_cmt, log_err, qst_no, rst_asw, exm_no, test_id) values (?, ?, ?, ?, ?, ?, ?, ?)");
QString timeText(const QDateTime& at) { return at.toString(QStringLiteral("yyyy/MM/dd HH:mm:ss")); }
}  // namespace

LogWriter::LogWriter(Database& db) : db_(db), q_(db.handle()) {
    q_.setForwardOnly(true);
    if (!q_.prepare(kInsertLog)) fail(q_, kInsertLog);
}

void LogWriter::fail(QSqlQuery& q, const QString& sql) {
    platform::raise(platform::errnum::Database, QStringLiteral("%1: %2 (%3)").arg(sql, q.lastError().text(), db_.file()),
                    QStringLiteral("Database"));
}

void LogWriter::write(Workstation& ws, const QString& stuNo, const QString& logCmt, const QString& qstNo,
                      const QString& rstAsw, const QString& exmNo, const QString& testId) {
    const QString logErr = ws.err.isSet() ? ws.err.description : QString();
    // The old database refused values longer than their columns and the row was lost;
    // a cut value keeps the row.
    const QVariant values[] = {stuNo.left(20), NowText(ws), logCmt, logErr.left(200), qstNo.left(20), rstAsw,
                               exmNo.left(20), testId.left(20)};
    for (int i = 0; i < 8; ++i) q_.bindValue(i, values[i]);
    if (!q_.exec()) fail(q_, kInsertLog);
}

void LogWriter::writeAll(const QString& stuNo, const QString& exmNo, const QString& testId,
                         const std::vector<Entry>& rows) {
    const QVariant stu = stuNo.left(20), exm = exmNo.left(20), test = testId.left(20);
    qint64 second = std::numeric_limits<qint64>::min();
    QVariant time;
    for (const Entry& e : rows) {
        if (e.at.toSecsSinceEpoch() != second) {  // rows of one second share the text
            second = e.at.toSecsSinceEpoch();
            time = timeText(e.at);
        }
        q_.bindValue(0, stu);
        q_.bindValue(1, time);
        q_.bindValue(2, e.logCmt);
        q_.bindValue(3, e.err.left(200));
        q_.bindValue(4, e.qstNo.left(20));
        q_.bindValue(5, e.rstAsw);
        q_.bindValue(6, exm);
        q_.bindValue(7, test);
        if (!q_.exec()) fail(q_, kInsertLog);
    }
}

void WriteLogQuietly(Workstation& ws, const QString& stuNo, const QString& logCmt) {
    try {
        WriteLog(ws, stuNo, logCmt, {}, {}, {}, {});
    } catch (const platform::VbError& e) {
        qWarning().noquote() << "WriteLog:" << e.description();
    }
}

QString NowText(const Workstation& ws) { return timeText(ws.now()); }

bool FieldExists(const QString& fieldName, const QSqlRecord& rs) {
    for (int i = 0; i < rs.count(); ++i)
        if (rs.fieldName(i).compare(fieldName, Qt::CaseInsensitive) == 0) return true;
    return false;
}

}  // namespace ws
