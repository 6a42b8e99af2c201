#include "scoring/judgerun.h"

#include "platform/database.h"
#include "platform/inputblock.h"
#include "scoring/answerfolders.h"
#include "scoring/comparison.h"
#include "scoring/scoringcomponent.h"
#include "scoring/sqljudge.h"
#include "workstation/closeproc.h"
#include "workstation/config.h"
#include "workstation/logtable.h"
#include "workstation/operatornotes.h"
#include "workstation/shell.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSet>
#include <QSqlError>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <sqlite3.h>
#include <vector>

namespace ws {

using platform::Database;
using platform::MsgButtons;
using platform::MsgIcon;

namespace {

constexpr int kInvalidUseOfNull = 94;
constexpr int kNoCurrentRecord = 3021;
constexpr int kComponentNotCreated = 429;  // the component's own "cannot create object"
const QString kRunFailed = QStringLiteral("评分过程出错，请重新生成！");
// The Part's failure box with the cause beside it where the operator can act on it: why
// the scoring component could not be made (a refusal of its helper or library carries its
// fix; a call that failed says the component's own words, which stay in the log)
// and a full disk under the database. Other causes (the database driver's words) stay in
// the log row's error.
QString runFailedText(const Workstation& ws, const QString& dbFile) {
    QStringList notes;
    if (ws.err.isSet() && ws.err.source == kJudgeProgId && ws.err.number == kComponentNotCreated)
        notes << ws.err.description;
    notes << fullDiskCause(0, {QFileInfo(dbFile).absolutePath()});
    return withNotes(kRunFailed, notes);
}
// What the wait box shows before the first row sets its text.
const QString kWaitDesignText = QStringLiteral("正在生成，请等待......");

// One row of the candidate with its question.
struct Row {
    qint64 rstId = 0;
    QString qstNo;
    QVariant answer, key, type, qstPnt, itemCount, fingerprint;
    QVariant examPoints;  // result.exm_pnt: the question's full points in the exam
};

// A write of the program's own points to one row.
struct Update {
    qint64 rstId;
    double points;
};

struct PassState {
    Workstation& ws;
    QString stuNo, exmNo, testId, dbPath, connStr;
    int pass = 1;
    int mode = 0;
    std::unique_ptr<Database> db;
    std::vector<Update> updates;
    QSet<QString> unjudgedSql;  // type-41 rows whose SQL Server check failed
    // The log rows of the pass's rows, written with the pass's other writes, each with
    // the time and the pending error of its moment.
    std::vector<LogWriter::Entry> logs;
    bool buffering = false;
    int logLimit = 4000;  // characters of one text of the data in a log row
};

bool isNull(const QVariant& v) { return !v.isValid() || v.isNull(); }

// Setting scoring/log_value_limit: how much of one answer, key or result text a log row
// takes. A component's result may run to megabytes, and the passes copy it into several
// rows; the data itself keeps the whole text.
int logValueLimit(const Workstation& ws) {
    bool ok = false;
    const int limit = ws.settings.value(QStringLiteral("scoring"), QStringLiteral("log_value_limit")).toInt(&ok);
    return ok && limit > 0 ? limit : 4000;
}

// A text of the data as a log row takes it: cut at limit characters and marked.
QString logValue(QStringView s, int limit) {
    if (s.size() <= limit) return s.toString();
    return s.left(limit).toString() + QStringLiteral("…（共 %1 字符，已截断）").arg(s.size());
}

Database& need(std::unique_ptr<Database>& db) {
    if (!db) platform::raise(platform::errnum::Database, QStringLiteral("数据库未能打开"), QStringLiteral("Database"));
    return *db;
}

// Lets the window's events run between rows. A row of the program's own takes a few
// microseconds and a turn of the event loop more than that, so the turns are spaced: the
// wait box still paints its counter (it holds a step 100 ms at most) and the window
// answers the window system.
constexpr qint64 kWindowTurnNs = 20'000'000;
void letWindowRun() {
    static QElapsedTimer lastTurn;
    if (lastTurn.isValid() && lastTurn.nsecsElapsed() < kWindowTurnNs) return;
    platform::processEventsDroppingInput();
    lastTurn.start();
}

// Runs a query and hands each row to fn: reading values straight from the query spares a
// record copy per row.
template <class F>
void eachRow(Database& db, const QString& sql, const QVariantList& params, F&& fn) {
    QSqlQuery q = db.exec(sql, params);
    while (q.next()) fn(q);
    if (q.lastError().isValid())
        platform::raise(platform::errnum::Database, sql + QStringLiteral(": ") + q.lastError().text(), QStringLiteral("Database"));
}

// Runs a query straight through SQLite and hands each row's statement to fn; false when
// the connection is not SQLite's (the caller reads through the Qt layer then). A run
// reads every row of the candidate nine times, and the Qt layer's copy of each value
// costs more than the work done with it.
template <class F>
bool eachSqliteRow(Database& db, const QString& sql, const QStringList& params, F&& fn) {
    sqlite3* h = sqliteOf(db);
    if (!h) return false;
    auto failed = [&] {
        platform::raise(platform::errnum::Database, sql + QStringLiteral(": ") + QString::fromUtf8(sqlite3_errmsg(h)),
                        QStringLiteral("Database"));
    };
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare16_v2(h, sql.utf16(), int(sql.size() * 2), &st, nullptr) != SQLITE_OK) failed();
    const auto finalize = qScopeGuard([&] { sqlite3_finalize(st); });
    for (int i = 0; i < params.size(); ++i) {
        // a null text binds NULL, as the Qt layer binds it
        const QString& v = params[i];
        const int rc = v.isNull() ? sqlite3_bind_null(st, i + 1)
                                  : sqlite3_bind_text16(st, i + 1, v.utf16(), int(v.size() * 2), SQLITE_TRANSIENT);
        if (rc != SQLITE_OK) failed();
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) fn(st);
    if (rc != SQLITE_DONE) failed();
    return true;
}

QString columnText(sqlite3_stmt* st, int i) {
    return QString(reinterpret_cast<const QChar*>(sqlite3_column_text16(st, i)), sqlite3_column_bytes16(st, i) / 2);
}

// A column's value with the type the Qt layer gives it.
QVariant columnValue(sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
    case SQLITE_NULL:
        return QVariant(QMetaType::fromType<QString>());
    case SQLITE_INTEGER:
        return QVariant(qlonglong(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT:
        return QVariant(sqlite3_column_double(st, i));
    case SQLITE_BLOB:
        return QVariant(QByteArray(static_cast<const char*>(sqlite3_column_blob(st, i)), sqlite3_column_bytes(st, i)));
    default:
        return QVariant(columnText(st, i));
    }
}

QString firstExam(Database& db, const QString& stuNo) {
    const QVariant v = db.scalar(QStringLiteral("SELECT exm_no FROM stu_exm WHERE stu_no = ? ORDER BY rowid LIMIT 1"), {stuNo});
    return isNull(v) ? QString() : v.toString();
}

int readMode(Database& db, const QString& exmNo) {
    const QVariant v = db.scalar(QStringLiteral("SELECT v.multipleType FROM version_t v JOIN exam e ON v.test_id = e.test_id "
                                                "WHERE e.exm_no = ? ORDER BY e.rowid, v.rowid LIMIT 1"),
                                 {exmNo});
    if (!v.isValid())
        platform::raise(kNoCurrentRecord, QStringLiteral("找不到考试 %1 的版本记录").arg(exmNo), QStringLiteral("judgeStudent"));
    if (v.isNull()) platform::raise(kInvalidUseOfNull, QStringLiteral("无效使用 Null"), QStringLiteral("judgeStudent"));
    return static_cast<qint16>(v.toInt());
}

// The candidate's rows of the exam with their questions. The rows of another exam of the
// same candidate are left alone: every write of a run addresses the exam's rows.
std::vector<Row> readRows(Database& db, const QString& stuNo, const QString& exmNo) {
    std::vector<Row> out;
    const QString sql = QStringLiteral(
        "SELECT r.rst_id, r.qst_no, r.rst_asw, q.qst_asw, q.qst_type, q.qst_pnt, q.qst_itemnum, r.rst_key, "
        "r.exm_pnt FROM result r JOIN question q ON r.qst_no = q.qst_no WHERE r.stu_no = ? AND r.exm_no = ? "
        "ORDER BY r.rowid");
    auto add = [&](auto value) {
        out.push_back({value(0).toLongLong(), value(1).toString(), value(2), value(3), value(4), value(5), value(6),
                       value(7), value(8)});
    };
    if (!eachSqliteRow(db, sql, {stuNo, exmNo}, [&](sqlite3_stmt* st) { add([st](int i) { return columnValue(st, i); }); }))
        eachRow(db, sql, {stuNo, exmNo}, [&](const QSqlQuery& r) { add([&r](int i) { return r.value(i); }); });
    return out;
}

float toFloat(const QVariant& v) {
    if (isNull(v)) platform::raise(kInvalidUseOfNull, QStringLiteral("无效使用 Null"));
    bool ok = false;
    const double d = v.toDouble(&ok);
    if (!ok) platform::raise(13, QStringLiteral("类型不匹配"));
    return static_cast<float>(d);
}

QString text(const QVariant& v) { return isNull(v) ? QString() : v.toString(); }

// One statement prepared once and run for many rows (a pass writes hundreds): straight
// through SQLite for the value types below, bound as the Qt layer binds them, else through
// the Qt layer.
class Repeated {
public:
    Repeated(Database& db, const QString& sql) : db_(db), h_(sqliteOf(db)), sql_(sql) {
        if (h_ && sqlite3_prepare16_v2(h_, sql.utf16(), int(sql.size() * 2), &st_, nullptr) != SQLITE_OK) failDirect();
    }
    ~Repeated() { sqlite3_finalize(st_); }
    Repeated(const Repeated&) = delete;
    Repeated& operator=(const Repeated&) = delete;

    void run(const QVariantList& values) {
        if (st_ && std::all_of(values.begin(), values.end(), bindsDirectly)) {
            for (int i = 0; i < values.size(); ++i)
                if (bind(i + 1, values[i]) != SQLITE_OK) failDirect();
            const int rc = sqlite3_step(st_);
            sqlite3_reset(st_);
            if (rc != SQLITE_DONE) failDirect();
            return;
        }
        if (!q_) {
            q_.emplace(db_.handle());
            if (!q_->prepare(sql_)) fail();
        }
        for (int i = 0; i < values.size(); ++i) q_->bindValue(i, values[i]);
        if (!q_->exec()) fail();
    }

private:
    static bool isNullValue(const QVariant& v) {
        if (!v.isValid() || v.isNull()) return true;
        if (v.typeId() == QMetaType::QString) return static_cast<const QString*>(v.constData())->isNull();
        if (v.typeId() == QMetaType::QByteArray) return static_cast<const QByteArray*>(v.constData())->isNull();
        return false;
    }
    static bool bindsDirectly(const QVariant& v) {
        switch (v.typeId()) {
        case QMetaType::Double:
        case QMetaType::LongLong:
        case QMetaType::Int:
        case QMetaType::QString:
        case QMetaType::QByteArray:
            return true;
        default:
            return !v.isValid();
        }
    }
    int bind(int i, const QVariant& v) {
        if (isNullValue(v)) return sqlite3_bind_null(st_, i);
        switch (v.typeId()) {
        case QMetaType::Double:
            return sqlite3_bind_double(st_, i, v.toDouble());
        case QMetaType::LongLong:
            return sqlite3_bind_int64(st_, i, v.toLongLong());
        case QMetaType::Int:
            return sqlite3_bind_int(st_, i, v.toInt());
        case QMetaType::QByteArray: {
            const QByteArray& b = *static_cast<const QByteArray*>(v.constData());
            return sqlite3_bind_blob(st_, i, b.constData(), int(b.size()), SQLITE_TRANSIENT);
        }
        default: {
            const QString& t = *static_cast<const QString*>(v.constData());
            return sqlite3_bind_text16(st_, i, t.utf16(), int(t.size() * 2), SQLITE_TRANSIENT);
        }
        }
    }
    [[noreturn]] void failDirect() {
        platform::raise(platform::errnum::Database, sql_ + QStringLiteral(": ") + QString::fromUtf8(sqlite3_errmsg(h_)),
                        QStringLiteral("Database"));
    }
    [[noreturn]] void fail() {
        platform::raise(platform::errnum::Database, sql_ + QStringLiteral(": ") + q_->lastError().text(), QStringLiteral("Database"));
    }
    Database& db_;
    sqlite3* h_;
    sqlite3_stmt* st_ = nullptr;
    std::optional<QSqlQuery> q_;
    QString sql_;
};

// Rescales the component's points of exam E to the exam's scale, rounded to 2 decimals
// with halves to the even digit, and marks the rows judged. Rows whose SQL Server check
// failed keep the points they had (already on the exam's scale).
void rescale(Database& db, const QString& stuNo, const QString& exmNo, bool operationOnly,
             const QSet<QString>& keep) {
    struct Scaled {
        qint64 id;
        double points;
        bool known;  // a null stays null
    };
    std::vector<Scaled> rows;
    QSet<qint64> done;
    // read first, written after: no update while the query walks the table
    eachRow(db,
            QStringLiteral("SELECT r.rst_id, r.qst_no, r.rst_pnt, r.exm_pnt, q.qst_pnt FROM result r JOIN question q "
                           "ON r.qst_no = q.qst_no WHERE r.stu_no = ? AND r.exm_no = ? AND q.qst_pnt > 0") +
                (operationOnly ? QStringLiteral(" AND q.qst_type > 6") : QString()),
            {stuNo, exmNo}, [&](const QSqlQuery& r) {
                const qint64 id = r.value(0).toLongLong();
                if (done.contains(id) || keep.contains(r.value(1).toString())) return;
                done.insert(id);
                const QVariant pnt = r.value(2), exm = r.value(3);
                const bool known = !isNull(pnt) && !isNull(exm);
                rows.push_back({id, known ? roundHalfEven(pnt.toDouble() * exm.toDouble() / r.value(4).toDouble(), 2) : 0.0,
                                known});
            });
    const QVariant nullPoints{QMetaType(QMetaType::Double)};
    Repeated update(db, QStringLiteral("UPDATE result SET rst_pnt = ?, rst_judged = 1 WHERE rst_id = ?"));
    for (const Scaled& r : rows) update.run({r.known ? QVariant(r.points) : nullPoints, r.id});
}

// The rows are all of exam E and the candidate: each is written by its key.
void applyUpdates(PassState& p) {
    Repeated update(need(p.db), QStringLiteral("UPDATE result SET rst_pnt = ?, rst_judged = -1 WHERE rst_id = ?"));
    for (const Update& u : p.updates) update.run({u.points, u.rstId});
    p.updates.clear();
}

// A log row. While the pass scores its rows, the rows are kept and written with the
// pass's other writes in one transaction (a commit per row would cost more than the rest
// of the pass, and no write may stay open across a component's own writes).
void log(PassState& p, const QString& comment, const QString& qstNo = {}, const QString& rstAsw = {}) {
    if (p.buffering && p.db) {
        p.logs.push_back({comment, qstNo, rstAsw, p.ws.now(), p.ws.err.isSet() ? p.ws.err.description : QString()});
        return;
    }
    p.ws.resume([&] { WriteLog(p.ws, p.stuNo, comment, qstNo, rstAsw, p.exmNo, p.testId, p.dbPath); });
}

// Writes the kept log rows through the pass's connection, inside the caller's transaction.
void writeLogs(PassState& p) {
    std::vector<LogWriter::Entry> logs;
    logs.swap(p.logs);
    if (!logs.empty()) LogWriter(*p.db).writeAll(p.stuNo, p.exmNo, p.testId, logs);
}

// The kept log rows in a transaction of their own.
void settleLog(PassState& p) {
    p.buffering = false;
    if (p.logs.empty() || !p.db) {
        p.logs.clear();
        return;
    }
    p.ws.resume([&] { platform::inTransaction(*p.db, [&] { writeLogs(p); }); });
}

// Scores one row: the program's points are kept in p.updates (written with the pass's
// other writes), a component row is written by the component itself. Writes the row's
// log row.
void scoreRow(PassState& p, const Row& row) {
    Workstation& ws = p.ws;
    const QString& q = row.qstNo;
    const QString answer = text(row.answer);
    const QString a = logValue(answer, p.logLimit);
    const QString prefix = p.pass == 1 ? QStringLiteral("Quillet 评分")
                                       : p.pass == 2 ? QStringLiteral("Quillet 二次评分") : QStringLiteral("Quillet 三次评分");
    // The one comment form of passes 2 and 3.
    auto passComment = [&](const QString& answer, const QString& points) {
        return prefix + QStringLiteral("，试题：") + q + QStringLiteral(",答案：") + answer + QStringLiteral(",指纹：") +
               logValue(text(row.fingerprint), p.logLimit) + QStringLiteral(",得分：") + points;
    };
    // The comment of a scored row, in the pass's form.
    auto rowComment = [&](const QString& answer, const QString& points) {
        return p.pass == 1 ? prefix + QStringLiteral("，试题：") + q + QStringLiteral(",答案：") + answer +
                                 QStringLiteral(",得分：") + points
                           : passComment(answer, points);
    };

    std::optional<float> full;
    // the row is of exam E, so its own exm_pnt is the question's full points there
    ws.resume([&] { full = toFloat(row.examPoints); });
    const int type = isNull(row.type) ? -1 : row.type.toInt();
    const bool objective = type == 1 || type == 3 || type == 5;

    if (objective || type == 6) {
        std::optional<double> points;
        QString comment;
        if (objective && answersEqual(row.answer, row.key)) {
            points = full ? std::optional<double>(*full) : std::nullopt;
            comment = p.pass == 1 ? prefix + QStringLiteral("，试题：") + q + QStringLiteral(",答案：") + a +
                                        QStringLiteral(",,得分：") + pointsText(points)
                                  : passComment(a, pointsText(points));
        } else if (type == 3) {
            if (full) {
                points = scoreMultiChoice(row.answer, row.key, *full, row.itemCount, p.mode);
                if (points) points = double(float(*points));
                else ws.err.set(kInvalidUseOfNull, QStringLiteral("无效使用 Null"), QStringLiteral("scoreMultiChoice"));
            }
            comment = rowComment(a, pointsText(points));
        } else if (objective) {
            if (full) points = 0.0;
            comment = rowComment(a, QStringLiteral("0"));
        } else {  // fill-in
            if (isNull(row.answer) || isNull(row.key))
                ws.err.set(kInvalidUseOfNull, QStringLiteral("无效使用 Null"), QStringLiteral("scoreFillBlank"));
            else if (full)
                points = scoreFillBlank(answer, row.key.toString(), *full);
            comment = p.pass == 1 ? prefix + QStringLiteral("，答题指纹错误，试题：") + q + QStringLiteral(",答案：") + a
                                  : passComment(a, pointsText(points));
        }
        if (points) p.updates.push_back({row.rstId, *points});
        log(p, comment, q, a);
        return;
    }

    // Every other type goes to the scoring component, one object for this question.
    if (p.pass != 1) ws.err.clear();
    std::unique_ptr<ScoringComponent> component;
    const bool created = ws.resume([&] { component = std::make_unique<ScoringComponent>(ws); });
    bool judge = created;
    if (created && type == 41) {
        bool passed = false;
        ws.resume([&] { passed = CheckSqlJudge(ws, type, *component); });
        if (!passed) {
            ws.ui->messageBox(QStringLiteral("SQSLSERVER设置错误，无法评分!"), MsgButtons::Ok, MsgIcon::Critical,
                              QStringLiteral("评分"));
            p.unjudgedSql.insert(q);
            judge = false;
        }
    }
    QString result;
    std::optional<double> points;
    if (created) {
        const ScoringComponent::Results r = component->JudgeQstAndResults(
            judge, p.connStr, CzktPath(ws, QStringLiteral("0")), p.stuNo, q, true, true, p.exmNo);
        if (judge) ws.resume([&] { r.judged.get(); });
        ws.resume([&] { result = r.resultStr.get(); });
        ws.resume([&] { points = r.resultPoint.get(); });
        ws.resume([&] { result = r.secondResultStr.get(); });
    }
    const QString logged = logValue(result, p.logLimit);
    log(p, rowComment(logged, pointsText(points)), q, logged);
    component.reset();
}

QString doubleText(double d) {
    // whole points, the common case, need no digit rounding
    if (d == std::trunc(d) && std::fabs(d) < 1e15) return QString::number(static_cast<qint64>(d));
    return numberToText(d, 15);
}

QString numberText(const QVariant& v, int limit) {
    if (isNull(v)) return {};
    if (v.typeId() == QMetaType::Double) return doubleText(v.toDouble());
    return logValue(v.toString(), limit);
}

// A column's value as numberText writes the value the Qt layer reads from it.
void appendNumberText(QString& out, sqlite3_stmt* st, int i, int limit) {
    switch (sqlite3_column_type(st, i)) {
    case SQLITE_NULL:
        break;
    case SQLITE_FLOAT:
        out += doubleText(sqlite3_column_double(st, i));
        break;
    case SQLITE_INTEGER:
        out += QString::number(sqlite3_column_int64(st, i));
        break;
    case SQLITE_BLOB:
        out += logValue(QString::fromUtf8(static_cast<const char*>(sqlite3_column_blob(st, i)), sqlite3_column_bytes(st, i)),
                        limit);
        break;
    default: {
        const QStringView text(static_cast<const char16_t*>(sqlite3_column_text16(st, i)), sqlite3_column_bytes16(st, i) / 2);
        if (text.size() <= limit) out += text;
        else out += logValue(text, limit);
    }
    }
}

void closePass(PassState& p) {
    settleLog(p);
    p.db.reset();
}

void openPass(PassState& p) {
    p.ws.resume([&] { p.db = std::make_unique<Database>(p.connStr); });
}

}  // namespace

const QStringList& judgeFailureTexts() {
    static const QStringList texts{QStringLiteral("解析失败"), QStringLiteral("无法创建"), QStringLiteral("无法打开"),
                                   QStringLiteral("评分过程出错")};
    return texts;
}

namespace {

// " OR instr(rst_asw, ?) > 0" for each of judgeFailureTexts, their texts appended to params.
QString failureTextTerms(QVariantList& params) {
    QString terms;
    for (const QString& t : judgeFailureTexts()) {
        terms += QStringLiteral(" OR instr(rst_asw, ?) > 0");
        params << t;
    }
    return terms;
}

// The comment of a score snapshot: the prefix of the pass and phase and the candidate's
// rows of the exam; "" for a pass other than 1 to 3.
QString snapshotComment(Database& db, int pass, int phase, const QString& stuNo, const QString& exmNo, int limit) {
    static const char* const before[] = {"Quillet 一评前：", "Quillet 二评前：", "Quillet 三评前："};
    static const char* const after[] = {"Quillet 一评后：", "Quillet 二评后：", "Quillet 三评后："};
    if (pass < 1 || pass > 3) return {};
    QString body = QString::fromUtf8(phase == 1 ? before[pass - 1] : after[pass - 1]);
    const QString sql = QStringLiteral("SELECT q.qst_no, q.qst_asw, r.rst_asw, r.exm_pnt, r.rst_pnt, r.rst_key "
                                       "FROM result r JOIN question q ON r.qst_no = q.qst_no "
                                       "WHERE r.stu_no = ? AND r.exm_no = ? ORDER BY r.rst_id");
    const bool direct = eachSqliteRow(db, sql, {stuNo, exmNo}, [&](sqlite3_stmt* st) {
        for (int i = 0; i < 6; ++i) {
            if (i) body += QStringLiteral("◢◣");
            appendNumberText(body, st, i, limit);
        }
        body += QStringLiteral("◆■◆");
    });
    if (direct) return body;
    eachRow(db, sql, {stuNo, exmNo}, [&](const QSqlQuery& r) {
        for (int i = 0; i < 6; ++i) {
            if (i) body += QStringLiteral("◢◣");
            body += numberText(r.value(i), limit);
        }
        body += QStringLiteral("◆■◆");
    });
    return body;
}

// The snapshot of a pass through the pass's own connection: kept with the pass's log
// rows before it (phase 1), written inside the pass's transaction after it.
void snapshot(PassState& p, int phase) {
    p.ws.resume([&] {
        const QString comment = snapshotComment(need(p.db), p.pass, phase, p.stuNo, p.exmNo, p.logLimit);
        if (comment.isEmpty()) return;
        if (phase == 1) log(p, comment);
        else WriteLog(p.ws, *p.db, p.stuNo, comment, {}, {}, p.exmNo, p.testId);
    });
}

}  // namespace

void logScoreSnapshot(Workstation& ws, int pass, int phase, const QString& stuNo, const QString& exmNo,
                      const QString& testId, const QString& dbPath) {
    Database db(Test2DbConnStr(ws, dbPath));
    const QString comment = snapshotComment(db, pass, phase, stuNo, exmNo, logValueLimit(ws));
    if (!comment.isEmpty()) WriteLog(ws, db, stuNo, comment, {}, {}, exmNo, testId);
}

void saveAndChoosePass(Database& db, const QString& stuNo, const QString& exmNo, int pass) {
    const QString save = pass == 2 ? QStringLiteral("UPDATE result SET rst_pnt2 = rst_pnt, rst_asw2 = rst_asw WHERE stu_no = ? AND exm_no = ?")
                   : QStringLiteral("UPDATE result SET rst_pnt3 = rst_pnt, rst_asw3 = rst_asw WHERE stu_no = ? AND exm_no = ?");
    db.exec(save, {stuNo, exmNo});
    const QString choose =
        pass == 2
            ? QStringLiteral("UPDATE result SET "
             "rst_pnt = CASE WHEN rst_pnt1 >= rst_pnt2 THEN rst_pnt1 ELSE rst_pnt2 END, "
             "rst_asw = CASE WHEN rst_pnt1 >= rst_pnt2 THEN rst_asw1 ELSE rst_asw2 END "
             "WHERE stu_no = ? AND exm_no = ?")
            : QStringLiteral("UPDATE result SET "
             "rst_pnt = CASE WHEN rst_pnt1 >= rst_pnt2 THEN "
             "(CASE WHEN rst_pnt1 >= rst_pnt3 THEN rst_pnt1 ELSE rst_pnt3 END) "
             "ELSE (CASE WHEN rst_pnt2 >= rst_pnt3 THEN rst_pnt2 ELSE rst_pnt3 END) END, "
             "rst_asw = CASE WHEN rst_pnt1 >= rst_pnt2 THEN "
             "(CASE WHEN rst_pnt1 >= rst_pnt3 THEN rst_asw1 ELSE rst_asw3 END) "
             "ELSE (CASE WHEN rst_pnt2 >= rst_pnt3 THEN rst_asw2 ELSE rst_asw3 END) END "
             "WHERE stu_no = ? AND exm_no = ?");
    db.exec(choose, {stuNo, exmNo});
}

bool rejudgeStudent(Workstation& ws, const QString& stuNo, const QString& exmNo, const QString& testId, int pass,
                    const QString& dbPath) {
    PassState p{ws, stuNo, exmNo, testId, dbPath, Test2DbConnStr(ws, dbPath), pass, 0, nullptr, {}, {}, {}, false};
    p.logLimit = logValueLimit(ws);
    ws.err.clear();
    CloseOfficeApps(ws);
    openPass(p);
    ws.resume([&] { p.mode = readMode(need(p.db), exmNo); });
    p.buffering = true;
    snapshot(p, 1);

    // What the pass started from, put back when a row fails: the component writes its
    // rows itself while the pass runs.
    struct Kept {
        QVariant id, points, answer;
    };
    std::vector<Kept> before;
    ws.resume([&] {
        eachRow(need(p.db), QStringLiteral("SELECT rst_id, rst_pnt, rst_asw FROM result WHERE stu_no = ? AND exm_no = ?"),
                {stuNo, exmNo}, [&](const QSqlQuery& r) { before.push_back({r.value(0), r.value(1), r.value(2)}); });
    });
    std::vector<Row> rows;
    ws.resume([&] { rows = readRows(need(p.db), stuNo, exmNo); });
    const QString waitText = pass == 2 ? QStringLiteral("正在进行成绩复核...") : QStringLiteral("正在进行成绩验收...");
    int counter = 0;
    auto failedRow = [&](const QString& qstNo) {
        ws.ui->messageBox(QStringLiteral("评分过程出错[") + qstNo +
                          QStringLiteral("]，请关闭所有答题窗口或重启电脑后重新登录、再次交卷\r\n") + ws.err.description);
        const platform::PendingError failure = ws.err;
        if (p.db && !before.empty()) {
            platform::PendingError ignored;
            platform::resumeNext(ignored, [&] {
                platform::inTransaction(*p.db, [&] {
                    Repeated put(*p.db, QStringLiteral("UPDATE result SET rst_pnt = ?, rst_asw = ? WHERE rst_id = ?"));
                    for (const Kept& r : before) put.run({r.points, r.answer, r.id});
                });
            });
        }
        ws.err = failure;
        return false;
    };
    if (ws.err.isSet() && rows.empty()) {
        settleLog(p);
        return failedRow(QString());
    }
    for (const Row& row : rows) {
        letWindowRun();
        ++counter;
        ws.ui->setWaitMessage(waitText + QString::number(counter));
        ws.ui->setWaitProgress(counter - 1, qint64(rows.size()));
        scoreRow(p, row);
        if (ws.err.isSet()) {
            settleLog(p);
            return failedRow(row.qstNo);
        }
    }
    p.buffering = false;

    // The pass's own writes, all or none.
    const bool saved = ws.resume([&] {
        platform::inTransaction(need(p.db), [&] {
            writeLogs(p);
            applyUpdates(p);
            rescale(*p.db, stuNo, exmNo, true, p.unjudgedSql);
            saveAndChoosePass(*p.db, stuNo, exmNo, pass);
            snapshot(p, 2);
        });
    });
    if (!saved) return failedRow(QString());
    return true;
}

bool judgeStudent(Workstation& ws, const QString& stuNo, const QString& dbPath) {
    const QString connStr = Test2DbConnStr(ws, dbPath);
    AddLogTableOrFields(connStr);
    PassState p{ws, stuNo, {}, {}, dbPath, connStr, 1, 0, nullptr, {}, {}, {}, false};
    p.logLimit = logValueLimit(ws);
    openPass(p);
    ws.ui->setWaitMessage(kWaitDesignText);
    ws.err.clear();
    ws.resume([&] { p.exmNo = firstExam(need(p.db), stuNo); });
    ws.resume([&] { p.mode = readMode(need(p.db), p.exmNo); });
    p.buffering = true;
    snapshot(p, 1);
    const QString& exmNo = p.exmNo;

    std::vector<Row> rows;
    ws.resume([&] { rows = readRows(need(p.db), stuNo, exmNo); });
    int counter = 0;
    for (const Row& row : rows) {
        letWindowRun();
        ++counter;
        ws.ui->setWaitMessage(QStringLiteral("正在评分，请稍候...") + QString::number(counter));
        ws.ui->setWaitProgress(counter - 1, qint64(rows.size()));
        scoreRow(p, row);
    }
    p.buffering = false;

    auto failed = [&] {
        ws.ui->messageBox(runFailedText(ws, dbPath.isEmpty() ? Test2DbPath(ws) : dbPath));
        log(p, QStringLiteral("Quillet 评分，评分过程出错"));
        closePass(p);
        ws.ui->hideWait();
        return false;
    };
    if (ws.err.isSet()) {
        // the rows scored so far are written, as the pass scored them
        ws.resume([&] {
            platform::inTransaction(need(p.db), [&] {
                writeLogs(p);
                applyUpdates(p);
            });
        });
        return failed();
    }

    // Pass 1's own writes, all or none: its points, the date, the rescale and its copy.
    const bool saved = ws.resume([&] {
        platform::inTransaction(need(p.db), [&] {
            writeLogs(p);
            applyUpdates(p);
            p.db->exec(QStringLiteral("UPDATE exam SET jdg_date = ? WHERE exm_no = ?"),
                       {ws.now().date().toString(QStringLiteral("yyyy/MM/dd")), exmNo});
            rescale(*p.db, stuNo, exmNo, true, p.unjudgedSql);
            p.db->exec(QStringLiteral("UPDATE result SET rst_pnt1 = rst_pnt, rst_asw1 = rst_asw WHERE stu_no = ? AND exm_no = ?"),
                       {stuNo, exmNo});
            snapshot(p, 2);
        });
    });
    if (!saved) return failed();

    // Passes 2 and 3 keep their own connection; a failed row ends the run as failed.
    closePass(p);
    if (!rejudgeStudent(ws, stuNo, exmNo, {}, 2, dbPath)) {
        ws.ui->hideWait();
        return false;
    }
    openPass(p);
    bool needThird = true;  // a check that cannot be made runs pass 3
    ws.resume([&] {
        QVariantList params{stuNo, exmNo};
        const QString sql = QStringLiteral("SELECT count(*) FROM result WHERE stu_no = ? AND exm_no = ? AND ("
                                           "(rst_pnt1 IS NOT NULL AND rst_pnt2 IS NOT NULL AND rst_pnt1 <> rst_pnt2)") +
                            failureTextTerms(params) + ')';
        needThird = need(p.db).scalar(sql, params).toInt() > 0;
    });
    if (needThird) {
        closePass(p);
        if (!rejudgeStudent(ws, stuNo, exmNo, {}, 3, dbPath)) {
            ws.ui->hideWait();
            return false;
        }
        openPass(p);
    }

    // The report.
    QString report = QStringLiteral("【") + stuNo + QStringLiteral("】评分报告\r\n");
    auto zeroSum = [&](const QString& filter, const QString& line) {
        ws.resume([&] {
            const QVariant sum = need(p.db).scalar(
                QStringLiteral("SELECT sum(coalesce(r.rst_pnt, 0)) FROM result r JOIN question q ON r.qst_no = q.qst_no "
                               "WHERE r.stu_no = ? AND r.exm_no = ? AND ") + filter,
                {stuNo, exmNo});
            if (isNull(sum) || !(sum.toDouble() > 0)) report += line + QStringLiteral("\r\n");
        });
    };
    zeroSum(QStringLiteral("q.qst_type < 10"), QStringLiteral("客观题全0分：是"));
    zeroSum(QStringLiteral("q.qst_type > 10"), QStringLiteral("操作题全0分：是"));
    ws.resume([&] {
        if (checkAnswerFolders(ws, stuNo, exmNo) != QLatin1String("yes")) report += QStringLiteral("丢失操作题文件夹：是\r\n");
    });
    ws.resume([&] {
        QVariantList params{stuNo, exmNo};
        const QString sql = QStringLiteral("SELECT qst_no FROM result WHERE stu_no = ? AND exm_no = ? AND (0") +
                            failureTextTerms(params) + QStringLiteral(") ORDER BY rowid");
        QStringList failedRows;
        for (const QSqlRecord& r : need(p.db).rows(sql, params))
            failedRows << r.value(0).toString();
        if (!failedRows.isEmpty())
            report += QStringLiteral("评分过程报错") + QString::number(failedRows.size()) + QStringLiteral("个：") +
                      failedRows.join(',');
    });
    // the report's log row and judgeReport in one transaction
    p.buffering = true;
    log(p, report);
    p.buffering = false;
    ws.resume([&] {
        platform::inTransaction(need(p.db), [&] {
            writeLogs(p);
            ws.resume([&] {
                p.db->exec(QStringLiteral("UPDATE student0 SET judgeReport = ? WHERE stu_no = ?"), {report, stuNo});
            });
        });
    });
    closePass(p);
    ws.ui->hideWait();
    log(p, QStringLiteral("Quillet 评分，评分完成"));
    return true;
}

bool judgeStudentTest1(Workstation& ws, const QString& stuNo) {
    const QString connStr = Test1DbConnStr(ws, {});
    std::unique_ptr<Database> db;
    const bool opened = ws.resume([&] { db = std::make_unique<Database>(connStr); });
    ws.ui->setWaitMessage(kWaitDesignText);
    ws.err.clear();
    auto failed = [&] {
        db.reset();
        ws.ui->messageBox(runFailedText(ws, Test1DbPath(ws)));
        ws.ui->hideWait();
        return false;
    };
    if (!opened) return failed();

    QString exmNo;
    ws.resume([&] { exmNo = firstExam(*db, stuNo); });
    std::vector<Row> rows;
    if (!ws.resume([&] { rows = readRows(*db, stuNo, exmNo); })) return failed();

    auto templatePoint = [&](const QVariant& type) {
        return db->scalar(QStringLiteral("SELECT tpl_point FROM template WHERE exm_no = ? AND tpl_type = ? ORDER BY rowid LIMIT 1"),
                          {exmNo, type});
    };
    auto write = [&](const QString& qstNo, const std::optional<double>& points) {
        if (!points) platform::raise(kInvalidUseOfNull, QStringLiteral("无效使用 Null"));
        db->exec(QStringLiteral("UPDATE result SET rst_pnt = ?, rst_judged = -1 WHERE exm_no = ? AND stu_no = ? AND qst_no = ?"),
                 {double(float(*points)), exmNo, stuNo, qstNo});
    };
    int counter = 0;
    for (const Row& row : rows) {
        letWindowRun();
        ++counter;
        ws.ui->setWaitMessage(QStringLiteral("正在评分，请稍候...") + QString::number(counter));
        ws.ui->setWaitProgress(counter - 1, qint64(rows.size()));
        const int type = isNull(row.type) ? -1 : row.type.toInt();
        if (type == 1 || type == 3 || type == 5) {
            ws.resume([&] {
                // the template's points when it has its own for this type, else the question's
                auto points = [&] {
                    const QVariant tpl = templatePoint(row.type);
                    return !isNull(tpl) && (isNull(row.qstPnt) || tpl.toDouble() != row.qstPnt.toDouble()) ? toFloat(tpl)
                                                                                                         : toFloat(row.qstPnt);
                };
                if (answersEqual(row.answer, row.key)) write(row.qstNo, points());
                else if (type == 3) write(row.qstNo, scoreMultiChoice(row.answer, row.key, points(), row.itemCount, 0));
                else write(row.qstNo, 0.0);
            });
        } else if (type == 6) {
            ws.resume([&] {
                const QVariant tpl = templatePoint(6);
                if (!tpl.isValid())
                    platform::raise(kNoCurrentRecord, QStringLiteral("找不到考试 %1 的填空题模板").arg(exmNo));
                if (isNull(row.answer) || isNull(row.key))
                    platform::raise(kInvalidUseOfNull, QStringLiteral("无效使用 Null"));
                write(row.qstNo, scoreFillBlank(row.answer.toString(), row.key.toString(), toFloat(tpl)));
            });
        } else {
            ws.resume([&] {
                ScoringComponent component(ws);
                component.JudgeQst(connStr, CzktPath(ws, QStringLiteral("0")), stuNo, row.qstNo, true, true, exmNo);
            });
        }
    }
    if (ws.err.isSet()) return failed();

    ws.resume([&] {
        db->exec(QStringLiteral("UPDATE exam SET jdg_date = ? WHERE exm_no = ?"),
                 {ws.now().date().toString(QStringLiteral("yyyy/MM/dd")), exmNo});
    });
    ws.resume([&] { platform::inTransaction(*db, [&] { rescale(*db, stuNo, exmNo, false, {}); }); });
    db.reset();
    ws.ui->hideWait();
    return true;
}

}  // namespace ws
