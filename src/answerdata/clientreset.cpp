/*
 * Resets the TEST1 client after a confirmation whose wording counts the answer rows that would go.
 * On Yes, each step runs inside ws.resume, so a failure is recorded in ws.err and the following
 * steps still run. The steps are: open the workstation database, begin a transaction, delete every
 * table of kResetTables, then commit or roll back, and blank the kResetIniKeys of client.ini. One
 * closing message reports failure whenever any step left an error.
 */
#include "answerdata/clientreset.h"

#include "platform/database.h"
#include "platform/errors.h"
#include "workstation/config.h"
#include "workstation/workstation.h"

#include <QFileInfo>
#include <memory>

namespace ws {

using platform::MsgButtons;
using platform::MsgIcon;

namespace {
const QString kTitle = QStringLiteral("重置客户端");
const QString kSource = QStringLiteral("restoreClient");
}  // namespace

void restoreClient(Workstation& ws) {
    platform::UserInterface& ui = *ws.ui;
    // One misclick would empty every answer of the workstation: ask first, No by default,
    // saying what would go.
    QString question = QStringLiteral("确定要重置客户端吗？");
    // Errors of the count go into this discarded PendingError: a failed count only leaves the
    // plain question.
    platform::PendingError ignored;
    platform::resumeNext(ignored, [&] {
        platform::Database db(Test1DbConnStr(ws), true);
        const auto rows = db.rows(QStringLiteral("select count(distinct stu_no), count(*) from result"));
        // For example 120 rows from 3 candidates adds "本机数据库中有3名考生的120条答题记录…"; with zero rows the
        // question stays plain.
        const int answers = rows.empty() ? 0 : rows.front().value(1).toInt();
        if (answers > 0)
            question += QStringLiteral("\n本机数据库中有%1名考生的%2条答题记录，重置后将被删除，无法恢复。")
                            .arg(rows.front().value(0).toInt())
                            .arg(answers);
    });
    if (ui.messageBox(question, MsgButtons::YesNo, MsgIcon::Question, kTitle, 1) != platform::MsgResult::Yes) return;
    // Cleared after the question, so the closing message reflects only the reset's own steps.
    ws.err.clear();
    std::unique_ptr<platform::Database> db;
    // A failed open leaves db null: no table is touched, but the ini keys are still blanked.
    ws.resume([&] { db = std::make_unique<platform::Database>(Test1DbConnStr(ws)); });
    if (db) {
        // When begin fails the deletions still run, and neither commit nor rollback is called
        // afterwards.
        const bool inTransaction = ws.resume([&] { db->begin(); });
        bool keep = true;
        for (const QString& table : kResetTables) {
            ws.resume([&] {
                // A missing table records an error but leaves keep true, so the other deletions
                // are still committed; the closing message then reports failure.
                if (!db->tableExists(table))
                    platform::raise(platform::errnum::Database, QStringLiteral("找不到表 '%1'。").arg(table), kSource);
                try {
                    db->exec(QStringLiteral("delete from ") + table);
                } catch (...) {
                    keep = false;
                    // Rethrown so that ws.resume records the deletion's error.
                    throw;
                }
            });
        }
        if (inTransaction) {
            if (keep) {
                // A commit that fails is rolled back, so the tables end all emptied or all as
                // before.
                if (!ws.resume([&] { db->commit(); })) db->rollback();
            } else {
                db->rollback();
            }
        }
    }

    // A missing client.ini is no failure; one that is there but cannot be written is. The
    // keys go in one replacement: the file holds all of them blank, or none.
    const QString ini = ClientIniPath(ws);
    QList<IniKey> blank;
    for (const QString& key : kResetIniKeys) blank.append({QStringLiteral("initInfo"), key, QString()});
    ws.resume([&] {
        // A failed write raises only when the file exists, so a missing client.ini causes no
        // failure.
        if (!SetIniValues(ini, blank) && QFileInfo::exists(ini))
            platform::raise(75, QStringLiteral("路径/文件访问错误"), ini);
    });
    db.reset();

    if (ws.err.isSet())
        ui.messageBox(QStringLiteral("客户端重置失败，请检查是否存在未关闭文件"), MsgButtons::Ok, MsgIcon::Critical, kTitle);
    else
        ui.messageBox(QStringLiteral("客户端重置完成"), MsgButtons::Ok, MsgIcon::Information, kTitle);
}

}  // namespace ws
