/*
 * Keeps two marks in the project database: a reinstall mark per versionT in versionreinstall, and
 * one pending-registration row in componentpending. Each write opens the database, runs its
 * statements through platform::inTransaction, and on a VbError logs and returns false; the reads
 * go through markRow, which answers an empty list when the table is absent, no row matches or the
 * read throws. mixedNote and mixedRefusal turn the reinstall mark into operator text, adding the
 * marked version when the table has that column.
 */
#include "updater/stationmark.h"

#include "platform/database.h"
#include "updater/installproofs.h"
#include "updater/updater.h"
#include "workstation/config.h"

#include <algorithm>

namespace upd {

namespace {

// The SQL below spells both table names out literally, so renaming one means changing those
// strings too.
const QString kMixedTable = QStringLiteral("versionreinstall");
const QString kRegisterTable = QStringLiteral("componentpending");

// One row of a mark's table read, or an invalid value when none is (or it cannot be read).
QVariantList markRow(Updater& u, const QString& table, const QString& columns, const QString& where = {},
                     const QVariantList& params = {}) {
    try {
        platform::Database db(ws::ProjectDbConnStr(u.ws), true);
        if (!db.tableExists(table)) return {};
        // Only params are bound; columns and where are pasted into the text, so callers pass fixed
        // strings. LIMIT 1 keeps just the first row the query yields.
        const auto rows = db.rows(QStringLiteral("SELECT %1 FROM %2 %3 LIMIT 1").arg(columns, table, where), params);
        if (rows.empty()) return {};
        QVariantList out;
        // Values are copied in the order of `columns`, so row[0] is the first named column.
        for (int i = 0; i < rows.front().count(); ++i) out << rows.front().value(i);
        return out;
    } catch (const platform::VbError& e) {
        log(QStringLiteral("本机标记无法读取：") + e.description());
        return {};
    }
}

}  // namespace

bool markForReinstall(Updater& u, const Manifest& m) {
    const QString versionT = installing::versionTOf(m.itemId);
    try {
        platform::Database db(ws::ProjectDbConnStr(u.ws));
        platform::inTransaction(db, [&] {
            // Only one versions row is touched: the lowest rowid with this versionT. The two
            // statements below then make sure the mark table exists with its version column.
            db.exec(QStringLiteral("UPDATE versions SET updatetime = NULL WHERE rowid = "
                                   "(SELECT rowid FROM versions WHERE versionT = ? ORDER BY rowid LIMIT 1)"),
                    {versionT});
            db.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS versionreinstall "
                                   "(versionT TEXT PRIMARY KEY, release INTEGER NOT NULL, version TEXT)"));
            // a table of an earlier launcher has no version column
            if (!db.columns(kMixedTable).contains(QStringLiteral("version"), Qt::CaseInsensitive))
                db.exec(QStringLiteral("ALTER TABLE versionreinstall ADD COLUMN version TEXT"));
            // versionT is the primary key, so a station holds one mark per versionT; a later mark
            // replaces release and version.
            db.exec(QStringLiteral("INSERT OR REPLACE INTO versionreinstall (versionT, release, version) VALUES (?, ?, ?)"),
                    {versionT, m.release, m.version});
        });
        return true;
    } catch (const platform::VbError& e) {
        log(QStringLiteral("未能记下须重新安装的版本：") + e.description());
        return false;
    }
}

qint64 reinstallRelease(Updater& u, const QString& versionT) {
    const QVariantList row = markRow(u, kMixedTable, QStringLiteral("release"), QStringLiteral("WHERE versionT = ?"), {versionT});
    // The release is read as text and parsed. A missing row or a NULL gives 0, and a negative
    // parse is clamped to 0, so 0 always means no mark.
    if (row.isEmpty() || row[0].isNull()) return 0;
    return std::max<qint64>(0, releaseFromText(row[0].toString().toLatin1()));
}

namespace {
// The release a mixed station must get again, as the operator is told it ("" when none is
// marked): the version and its release number.
QString markedRelease(Updater& u, const QString& versionT) {
    const qint64 release = reinstallRelease(u, versionT);
    if (release <= 0) return {};
    QString version;
    try {
        platform::Database db(ws::ProjectDbConnStr(u.ws), true);
        // When the column is missing or the read throws, version stays empty and the text names
        // the release number alone.
        if (db.columns(kMixedTable).contains(QStringLiteral("version"), Qt::CaseInsensitive))
            version = db.scalar(QStringLiteral("SELECT version FROM versionreinstall WHERE versionT = ?"), {versionT}).toString();
    } catch (const platform::VbError&) {
    }
    // For example release 42 with version 3.1 gives 版本 3.1（发布序号 42）; with no stored version it
    // gives 发布序号 42 的版本.
    return version.isEmpty() ? QStringLiteral("发布序号 %1 的版本").arg(release)
                             : QStringLiteral("版本 %1（发布序号 %2）").arg(version).arg(release);
}
}  // namespace

QString mixedNote(Updater& u, const QString& versionT) {
    const QString which = markedRelease(u, versionT);
    if (which.isEmpty()) return {};
    return QStringLiteral("本机的程序文件可能新旧混杂（上次升级未能完成，也未能全部恢复为升级前的文件），"
                          "须重新安装%1后才是完整的一个版本；请连接提供该版本的服务器启动升级。")
        .arg(which);
}

QString mixedRefusal(Updater& u, const Manifest& m, qint64 installed) {
    const QString versionT = installing::versionTOf(m.itemId);
    const qint64 again = reinstallRelease(u, versionT);
    // A refusal comes only when the marked release is above the offered one and the offered one is
    // not above the installed one. Marked 42, offered 40, installed 41: refused. Offered 42:
    // allowed. Offered 40 with 39 installed: allowed.
    if (again <= 0 || again <= m.release || m.release > installed) return {};
    return QStringLiteral("本机的程序文件可能新旧混杂，须重新安装%1后才是完整的一个版本；服务器提供的是更早的版本 %2"
                          "（发布序号 %3），不能用它恢复，本次不升级。请连接提供该版本的服务器启动升级。")
        .arg(markedRelease(u, versionT), m.version)
        .arg(m.release);
}

QString componentToRegister(Updater& u) {
    // No WHERE: the library key is always the same constant, so the table holds at most one row.
    const QVariantList row = markRow(u, kRegisterTable, QStringLiteral("version"));
    return row.isEmpty() ? QString() : row[0].toString();
}

bool markComponentToRegister(Updater& u, const QString& version) {
    try {
        platform::Database db(ws::ProjectDbConnStr(u.ws));
        platform::inTransaction(db, [&] {
            db.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS componentpending (library TEXT PRIMARY KEY, version TEXT NOT NULL)"));
            // The fixed key makes a second mark replace the first one's version instead of adding
            // a row.
            db.exec(QStringLiteral("INSERT OR REPLACE INTO componentpending (library, version) VALUES ('Tarrowin.dll', ?)"),
                    {version});
        });
        return true;
    } catch (const platform::VbError& e) {
        log(QStringLiteral("未能记下须注册的组件：") + e.description());
        return false;
    }
}

void clearComponentToRegister(Updater& u) {
    try {
        platform::Database db(ws::ProjectDbConnStr(u.ws));
        // A missing table means there is nothing to clear. A failure is only logged, so the caller
        // cannot tell whether the mark is still there.
        if (db.tableExists(kRegisterTable)) db.exec(QStringLiteral("DELETE FROM componentpending"));
    } catch (const platform::VbError& e) {
        log(QStringLiteral("须注册组件的标记未能清除：") + e.description());
    }
}

}  // namespace upd
