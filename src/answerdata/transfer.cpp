#include "answerdata/transfer.h"

#include "platform/errors.h"
#include "workstation/config.h"
#include "workstation/logtable.h"
#include "workstation/workstation.h"

#include <QSqlError>
#include <QHash>
#include <QSqlQuery>
#include <QStringList>
#include <optional>
#include <sqlite3.h>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ws {

using platform::Database;
using platform::VbError;

namespace {

constexpr int kItemNotFound = 3265;

// A column that the match compares: from the source row, or the transfer's candidate number.
struct MatchColumn {
    QString name;
    bool fromCandidate;
};

struct TableRule {
    QString table;
    QString order;  // source order
    QList<MatchColumn> match;
    QStringList fields;  // written in this order
};

const TableRule kResult{
    QStringLiteral("result"), QStringLiteral("rst_id"),
    {{QStringLiteral("stu_no"), false}, {QStringLiteral("qst_no"), false}},
    {QStringLiteral("stu_no"), QStringLiteral("qst_no"), QStringLiteral("rst_asw"), QStringLiteral("rst_pnt"),
     QStringLiteral("exm_no"), QStringLiteral("thr_name"), QStringLiteral("rst_judged"), QStringLiteral("rst_key"),
     QStringLiteral("rst_upload"), QStringLiteral("exm_pnt")}};

// Matching on the candidate alone would fold a candidate's exams into one row, losing
// all but the last; the exam number keeps one row per exam.
const TableRule kStuExm{
    QStringLiteral("stu_exm"), QStringLiteral("id"),
    {{QStringLiteral("stu_no"), true}, {QStringLiteral("exm_no"), false}},
    {QStringLiteral("stu_no"), QStringLiteral("exm_no"), QStringLiteral("exm_datetime"), QStringLiteral("exm_point"),
     QStringLiteral("exm_type"), QStringLiteral("exm_leftminutes"), QStringLiteral("exm_uploaded"),
     QStringLiteral("exm_starttime"), QStringLiteral("exm_endtime")}};

const TableRule kStudent0{
    QStringLiteral("student0"), QStringLiteral("id"),
    {{QStringLiteral("stu_no"), true}},
    {QStringLiteral("stu_no"), QStringLiteral("stu_name"), QStringLiteral("exam_starttime"),
     QStringLiteral("exam_endtime"), QStringLiteral("stu_sex"), QStringLiteral("unit_name"),
     QStringLiteral("test_type"), QStringLiteral("test_grade"), QStringLiteral("test_id")}};

const QStringList kLogFields{QStringLiteral("stu_no"), QStringLiteral("log_time"), QStringLiteral("log_cmt"),
                             QStringLiteral("log_err"), QStringLiteral("qst_no"), QStringLiteral("rst_asw"),
                             QStringLiteral("exm_no"), QStringLiteral("test_id")};

// The same probes and statements as AddLogTableOrFields, run over the target's connection.
const QList<std::pair<QString, QString>> kLogProbes{
    {QStringLiteral("select * from log"),
     QStringLiteral(" CREATE TABLE log (id integer primary key autoincrement,stu_no varchar(20) default '',"
                    "log_time varchar(20) NOT NULL default '', log_cmt text default '', "
                    "log_err varchar(200) default '') ")},
    {QStringLiteral("select qst_no from log"), QStringLiteral("alter table log add column qst_no varchar(20) default ''")},
    {QStringLiteral("select rst_asw from log"), QStringLiteral("alter table log add column rst_asw text default ''")},
    {QStringLiteral("select exm_no from log"), QStringLiteral("alter table log add column exm_no varchar(20) default ''")},
    {QStringLiteral("select test_id from log"), QStringLiteral("alter table log add column test_id varchar(20) default ''")},
};

QVariant field(const QSqlRecord& row, const QString& name) {
    const int i = row.indexOf(name);
    if (i < 0) platform::raise(kItemNotFound, QStringLiteral("源数据缺少字段 %1").arg(name), QStringLiteral("Transfer"));
    return row.value(i);
}

// Byte strings gathered in one buffer, checked for repeats by an open-addressing table of
// their indexes: no allocation per string.
class ByteKeys {
public:
    void add(const char* data, std::size_t size) {
        spans_.emplace_back(bytes_.size(), size);
        if (size) bytes_.append(data, size);
    }
    bool allDistinct() const {
        std::size_t capacity = 16;
        while (capacity < 2 * spans_.size()) capacity *= 2;
        std::vector<std::uint32_t> used(capacity, 0);  // index + 1, 0 when free
        for (std::size_t i = 0; i < spans_.size(); ++i) {
            const std::string_view key = at(i);
            std::size_t h = std::hash<std::string_view>{}(key) & (capacity - 1);
            for (; used[h] != 0; h = (h + 1) & (capacity - 1))
                if (at(used[h] - 1) == key) return false;
            used[h] = std::uint32_t(i + 1);
        }
        return true;
    }

private:
    std::string_view at(std::size_t i) const { return {bytes_.data() + spans_[i].first, spans_[i].second}; }
    std::string bytes_;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;
};

class Transfer {
public:
    Transfer(Workstation& ws, QString stuNo, const TransferOptions& options)
        : ws_(ws), stuNo_(std::move(stuNo)), options_(options) {}

    TransferOutcome run(const QString& sourceDb, const QString& targetDb, ClientLayout layout, TableSet tableSet) {
        const platform::PendingError atCall = ws_.err;
        TransferOutcome out;
        std::unique_ptr<Database> target;
        auto connStr = [&](const QString& file) {
            return layout == ClientLayout::Test1 ? Test1DbConnStr(ws_, file) : Test2DbConnStr(ws_, file);
        };
        counted([&] { out.source = std::make_unique<Database>(connStr(sourceDb)); });
        counted([&] { target = std::make_unique<Database>(connStr(targetDb)); });

        // Without both databases every table would fail in turn; nothing can be written.
        if (out.source && target) {
            src_ = out.source.get();
            dst_ = target.get();
            const bool test2 = tableSet == TableSet::Test2;
            // A work copy rebuilt after any failure need not wait for the disk.
            if (options_.scratchTarget) quiet([&] { dst_->exec(QStringLiteral("pragma synchronous = off")); });
            if (test2 && options_.completeLogTable) {
                const bool own = options_.oneTransaction && quiet([&] { dst_->begin(); });
                completeLogTable();
                if (own) counted([&] { dst_->commit(); });
            }
            attachSource();  // outside the transaction, as ATTACH must be
            const bool batched = options_.oneTransaction && counted([&] { dst_->begin(); });
            copyTable(kResult, true);
            copyTable(kStuExm, false);
            if (test2) {
                copyTable(kStudent0, false);
                copyLog(atCall.isSet() && options_.pendingErrorBlocksLog);
            }
            prepared_.clear();  // statements end before their transaction does
            if (batched) {
                if (failed_ && options_.rollbackOnFailure) quiet([&] { dst_->rollback(); });
                else counted([&] { dst_->commit(); });
            }
            if (attached_) quiet([&] { dst_->exec(QStringLiteral("detach database xfer_src")); });
        }
        out.complete = !failed_;
        out.failure = failed_ ? lastFailure_ : QString();
        ws_.err = atCall;
        return out;
    }

private:
    // A target statement prepared once per transfer and run once per row.
    QSqlQuery& targetStatement(const QString& sql, const QVariantList& values) {
        auto it = prepared_.find(sql);
        if (it == prepared_.end()) {
            QSqlQuery q(dst_->handle());
            q.setForwardOnly(true);
            if (!q.prepare(sql))
                platform::raise(platform::errnum::Database, sql + QStringLiteral(": ") + q.lastError().text(),
                                QStringLiteral("Transfer"));
            it = prepared_.emplace(sql, std::move(q));
        }
        QSqlQuery& q = it.value();
        for (qsizetype i = 0; i < values.size(); ++i) q.bindValue(int(i), values[i]);
        if (!q.exec())
            platform::raise(platform::errnum::Database, sql + QStringLiteral(": ") + q.lastError().text(),
                            QStringLiteral("Transfer"));
        return q;
    }

    // A statement whose failure counts towards the outcome.
    template <class F>
    bool counted(F&& statement) {
        if (ws_.resume(std::forward<F>(statement))) return true;
        failed_ = true;
        lastFailure_ = ws_.err.description;
        return false;
    }
    // A statement whose failure is expected or not reported.
    template <class F>
    bool quiet(F&& statement) {
        platform::PendingError ignored;
        return platform::resumeNext(ignored, std::forward<F>(statement));
    }

    void completeLogTable() {
        for (const auto& step : kLogProbes)
            if (!quiet([&] { dst_->exec(step.first); })) counted([&] { dst_->exec(step.second); });
    }

    // Steps through the source query; false at its end or when a row cannot be read.
    bool next(QSqlQuery& q, bool countFailure) {
        bool has = false;
        auto read = [&] {
            has = q.next();
            if (!has && q.lastError().isValid())
                platform::raise(platform::errnum::Database, q.lastError().text(), QStringLiteral("Transfer"));
        };
        const bool ok = countFailure ? counted(read) : quiet(read);
        return ok && has;
    }

    // The target rows that a table's rule can match, read with one query per table
    // instead of one per row: the candidate's rows, keyed by the other match values,
    // each key on its first row in rowid order. Rows that the transfer adds join it.
    // It stands for the per-row query only while every compared value is plain text
    // in text columns compared byte by byte; otherwise the per-row query takes over.
    struct MatchIndex {
        bool usable = false;
        QHash<QStringList, qlonglong> first;
    };

    MatchIndex loadIndex(const TableRule& t) {
        MatchIndex index;
        if (t.match.isEmpty() || t.match.front().name != QLatin1String("stu_no")) return index;
        quiet([&] {
            const QString sql = dst_->scalar(QStringLiteral("select sql from sqlite_master where type = 'table' and name = ?"),
                                             {t.table}).toString();
            if (sql.isEmpty() || sql.contains(QLatin1String("collate"), Qt::CaseInsensitive)) return;
            QHash<QString, QString> types;
            for (const QSqlRecord& c : dst_->rows(QStringLiteral("select name, type from pragma_table_info(?)"), {t.table}))
                types.insert(c.value(0).toString().toLower(), c.value(1).toString().toUpper());
            for (const MatchColumn& m : t.match) {
                const QString type = types.value(m.name.toLower());
                const bool text = !type.contains(QLatin1String("INT")) &&
                                  (type.contains(QLatin1String("CHAR")) || type.contains(QLatin1String("CLOB")) ||
                                   type.contains(QLatin1String("TEXT")));
                if (!text) return;
            }
            QStringList columns;
            for (const MatchColumn& m : t.match) columns << m.name;
            QSqlQuery q = dst_->exec(QStringLiteral("select rowid, %1 from %2 where stu_no = ? order by rowid")
                                         .arg(columns.join(u','), t.table),
                                     {stuNo_});
            while (q.next()) {
                QStringList key;
                bool comparable = true;
                for (int i = 2; i <= t.match.size(); ++i) {
                    const QVariant v = q.value(i);
                    comparable = comparable && !v.isNull() && v.typeId() == QMetaType::QString;
                    key << v.toString();
                }
                if (comparable && !index.first.contains(key)) index.first.insert(key, q.value(0).toLongLong());
            }
            index.usable = true;
        });
        return index;
    }

    void copyTable(const TableRule& t, bool isResult) {
        std::optional<QSqlQuery> q;
        if (!counted([&] {
                q = src_->exec(QStringLiteral("select * from %1 where stu_no = ? order by %2").arg(t.table, t.order),
                               {stuNo_});
            }))
            return;
        const QStringList targetColumns = dst_->columns(t.table);
        MatchIndex index = loadIndex(t);
        if (isResult && index.usable && index.first.isEmpty() && insertAllAtOnce(t, targetColumns)) return;
        // One record for all rows: its field names are built once, its values per row.
        QSqlRecord row = q->record();
        while (next(*q, true)) {
            for (int i = 0; i < row.count(); ++i) row.setValue(i, q->value(i));
            if (isResult && options_.beforeResultRow) counted([&] { options_.beforeResultRow(row, *dst_); });
            if (isResult && !options_.answerLogComment.isEmpty()) counted([&] { answerLogRow(row); });
            writeRow(t, row, targetColumns, index);
        }
    }

    // The source seen from the target's connection too, for writing many new rows with
    // one statement. Only when it can hide nothing: every table of the source exists in
    // the target, so that the transfer's unqualified names still mean the target's
    // tables. Not with a per-row hook, which must see each row.
    void attachSource() {
        if (options_.beforeResultRow) return;
        quiet([&] {
            const QString names = QStringLiteral("select lower(name) from sqlite_master where type in ('table', 'view')");
            QStringList own;
            for (const QSqlRecord& r : dst_->rows(names)) own << r.value(0).toString();
            for (const QSqlRecord& r : src_->rows(names))
                if (!own.contains(r.value(0).toString())) return;
            dst_->exec(QStringLiteral("attach database ? as xfer_src"), {src_->file()});
            attached_ = true;
        });
    }

    // Whether every candidate row of xfer_src.<table> carries the candidate's exact number
    // (text, byte for byte) and a plain-text question number that no other of them has.
    // Read once through the driver's own handle and hashed: counting the keys distinct in
    // SQL sorts them all, which took longer than copying the rows. False also when they
    // cannot be read.
    bool plainDistinctKeys(const QString& table) {
        sqlite3* db = sqliteOf(*dst_);
        if (!db) return false;
        // the third column: the candidate's number in the file's own encoding
        const QByteArray sql =
            QStringLiteral("select stu_no, qst_no, cast(?1 as blob) from xfer_src.%1 where stu_no = ?1").arg(table).toUtf8();
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.constData(), int(sql.size()), &st, nullptr) != SQLITE_OK ||
            sqlite3_bind_text16(st, 1, stuNo_.utf16(), int(stuNo_.size() * sizeof(char16_t)), SQLITE_TRANSIENT) !=
                SQLITE_OK) {
            sqlite3_finalize(st);
            return false;
        }
        QByteArray own;
        ByteKeys keys;
        bool plain = true;
        int rc = SQLITE_ERROR;
        while (plain && (rc = sqlite3_step(st)) == SQLITE_ROW) {
            // the types first: reading a value may convert it
            plain = sqlite3_column_type(st, 0) == SQLITE_TEXT && sqlite3_column_type(st, 1) == SQLITE_TEXT;
            if (!plain) break;
            if (own.isNull())
                own = QByteArray(static_cast<const char*>(sqlite3_column_blob(st, 2)), sqlite3_column_bytes(st, 2));
            const char* stu = static_cast<const char*>(sqlite3_column_blob(st, 0));
            plain = QByteArrayView(stu, sqlite3_column_bytes(st, 0)) == own;
            const char* key = static_cast<const char*>(sqlite3_column_blob(st, 1));
            keys.add(key, std::size_t(sqlite3_column_bytes(st, 1)));
        }
        sqlite3_finalize(st);
        return plain && rc == SQLITE_DONE && keys.allDistinct();
    }

    // When no source row can match a target row or another source row (the target holds
    // no row of the candidate, and the source's question numbers are distinct plain texts
    // under the candidate's exact number), the rule makes every source row a new row, in
    // source order: one INSERT ... SELECT writes the same rows. Anything else, or a
    // failure (which leaves nothing behind), goes row by row.
    bool insertAllAtOnce(const TableRule& t, const QStringList& targetColumns) {
        if (!attached_) return false;
        bool done = false;
        // The answer log rows and the rows arrive together or not at all.
        if (!quiet([&] { dst_->exec(QStringLiteral("savepoint xfer_bulk")); })) return false;
        quiet([&] {
            QStringList sourceColumns;
            for (const QSqlRecord& c :
                 dst_->rows(QStringLiteral("select name from pragma_table_info(?, 'xfer_src')"), {t.table}))
                sourceColumns << c.value(0).toString();
            for (const QString& f : t.fields)
                if (!sourceColumns.contains(f, Qt::CaseInsensitive) || !targetColumns.contains(f, Qt::CaseInsensitive))
                    return;
            if (!plainDistinctKeys(t.table)) return;
            if (!options_.answerLogComment.isEmpty()) {
                // answerLogRow for every row, in the same order; like WriteLog it writes ''
                // where nothing is pending, never NULL
                const QString logErr = ws_.err.isSet() ? ws_.err.description : QString();
                dst_->exec(QStringLiteral("insert into main.log (stu_no, log_time, log_cmt, log_err, qst_no, rst_asw, "
                                          "exm_no, test_id) select ?, ?, ? || coalesce(qst_no, ''), coalesce(?, ''), "
                                          "substr(coalesce(qst_no, ''), 1, 20), coalesce(rst_asw, ''), "
                                          "substr(coalesce(exm_no, ''), 1, 20), '' from xfer_src.%1 "
                                          "where stu_no = ? order by %2")
                               .arg(t.table, t.order),
                           {stuNo_.left(20), NowText(ws_), options_.answerLogComment, logErr.left(200), stuNo_});
            }
            const QString fields = t.fields.join(u',');
            dst_->exec(QStringLiteral("insert into main.%1 (%2) select %2 from xfer_src.%1 where stu_no = ? order by %3")
                           .arg(t.table, fields, t.order),
                       {stuNo_});
            done = true;
        });
        if (!done) quiet([&] { dst_->exec(QStringLiteral("rollback to xfer_bulk")); });
        quiet([&] { dst_->exec(QStringLiteral("release xfer_bulk")); });
        return done;
    }

    // The log row of one answer: its question, answer and exam, with the failure pending.
    void answerLogRow(const QSqlRecord& row) {
        auto text = [&](const char* name) {
            const int i = row.indexOf(QLatin1String(name));
            return i < 0 || row.isNull(i) ? QString() : row.value(i).toString();
        };
        const QString qstNo = text("qst_no");
        WriteLog(ws_, *dst_, stuNo_, options_.answerLogComment + qstNo, qstNo, text("rst_asw"), text("exm_no"), {});
    }

    void writeRow(const TableRule& t, const QSqlRecord& row, const QStringList& targetColumns, MatchIndex& index) {
        QVariant rowid;
        QVariantList values;
        if (!counted([&] {
                for (const MatchColumn& m : t.match) values << (m.fromCandidate ? QVariant(stuNo_) : field(row, m.name));
            }))
            return;  // no target row to write
        // The index answers for plain texts; the candidate's own number in stu_no keeps
        // the written row under the key it was found by.
        const int own = row.indexOf(QStringLiteral("stu_no"));
        auto isCandidate = [&](const QVariant& v) { return v.typeId() == QMetaType::QString && v.toString() == stuNo_; };
        bool indexed = index.usable && own >= 0 && isCandidate(row.value(own)) && isCandidate(values.front());
        QStringList key;
        bool canMatch = true;
        for (qsizetype i = 1; indexed && i < values.size(); ++i) {
            if (values[i].isNull()) canMatch = false;  // "= NULL" matches nothing
            else if (values[i].typeId() != QMetaType::QString) indexed = false;
            key << values[i].toString();
        }
        if (indexed) {
            if (canMatch) {
                const auto it = index.first.constFind(key);
                if (it != index.first.constEnd()) rowid = it.value();
            }
        } else {
            index.usable = false;  // from here on the target answers every lookup
            if (!counted([&] {
                    QStringList where;
                    for (const MatchColumn& m : t.match) where << m.name + QStringLiteral(" = ?");
                    // The first match in the target's own order.
                    QSqlQuery found = dst_->exec(QStringLiteral("select rowid from %1 where %2 order by rowid limit 1")
                                                     .arg(t.table, where.join(QStringLiteral(" and "))),
                                                 values);
                    if (found.next()) rowid = found.value(0);
                }))
                return;
        }
        const QVariant added = save(t.table, t.fields, row, targetColumns, rowid, true);
        if (indexed && canMatch && rowid.isNull() && added.isValid()) index.first.insert(key, added.toLongLong());
    }

    // Sets the fields that both sides have and saves the row: an update of `rowid`, or a
    // new row when rowid is null. A field that the target lacks is a failure of its own;
    // one that the source lacks (an archive of an older client) keeps the target's value
    // or default. Returns the rowid of a new row.
    QVariant save(const QString& table, const QStringList& fields, const QSqlRecord& row,
                  const QStringList& targetColumns, const QVariant& rowid, bool countFailures) {
        // Where each field sits on both sides, and the statements, worked out at the
        // table's first row.
        auto plan = plans_.find(table);
        if (plan == plans_.end()) {
            TablePlan p;
            QStringList columns, assignments, marks;
            for (const QString& f : fields) {
                const FieldPlan fp{f, row.indexOf(f), targetColumns.contains(f, Qt::CaseInsensitive)};
                p.fields.append(fp);
                if (fp.source < 0 || !fp.inTarget) continue;
                columns << f;
                assignments << f + QStringLiteral(" = ?");
                marks << QStringLiteral("?");
            }
            p.written = columns.size();
            p.update = QStringLiteral("update %1 set %2 where rowid = ?").arg(table, assignments.join(u','));
            p.insert = columns.isEmpty() ? QStringLiteral("insert into %1 default values").arg(table)
                                         : QStringLiteral("insert into %1 (%2) values (%3)")
                                               .arg(table, columns.join(u','), marks.join(u','));
            plan = plans_.insert(table, p);
        }
        const TablePlan& p = plan.value();
        QVariantList values;
        values.reserve(p.written + 1);
        for (const FieldPlan& f : p.fields) {
            if (f.source < 0) continue;
            if (f.inTarget) {
                values << row.value(f.source);
            } else if (countFailures) {
                counted([&] {
                    platform::raise(kItemNotFound, QStringLiteral("表 %1 缺少字段 %2").arg(table, f.name),
                                    QStringLiteral("Transfer"));
                });
            }
        }
        QVariant added;
        auto write = [&] {
            if (!rowid.isNull()) {
                if (p.written == 0) return;
                values << rowid;
                targetStatement(p.update, values);
            } else {
                added = targetStatement(p.insert, values).lastInsertId();
            }
        };
        countFailures ? counted(write) : quiet(write);
        return added;
    }

    void copyLog(bool blockedAtCall) {
        std::optional<QSqlQuery> q;
        if (!counted([&] {
                q = src_->exec(QStringLiteral("select * from log where stu_no = ? order by id"), {stuNo_});
            }))
            return;
        if (failed_ || blockedAtCall) return;
        // Failures from here on are not reported.
        if (!quiet([&] { dst_->exec(QStringLiteral("select * from log")); })) return;
        const QStringList targetColumns = dst_->columns(QStringLiteral("log"));
        while (next(*q, false)) save(QStringLiteral("log"), kLogFields, q->record(), targetColumns, {}, false);
    }

    Workstation& ws_;
    QString stuNo_;
    const TransferOptions& options_;
    Database* src_ = nullptr;
    Database* dst_ = nullptr;
    bool failed_ = false;
    QString lastFailure_;
    QHash<QString, QSqlQuery> prepared_;
    bool attached_ = false;
    struct FieldPlan {
        QString name;
        int source;  // index in the source row, -1 when the source lacks it
        bool inTarget;
    };
    struct TablePlan {
        QList<FieldPlan> fields;
        qsizetype written = 0;  // fields that both sides have
        QString update, insert;
    };
    QHash<QString, TablePlan> plans_;
};

}  // namespace

TransferOutcome TransferCandidateRows(Workstation& ws, const QString& sourceDb, const QString& targetDb,
                                      ClientLayout layout, const QString& stuNo, TableSet tableSet,
                                      const TransferOptions& options) {
    return Transfer(ws, stuNo, options).run(sourceDb, targetDb, layout, tableSet);
}

}  // namespace ws
