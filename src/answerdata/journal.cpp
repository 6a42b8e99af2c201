/*
 * Connects the answer-data operations to the shared journal in the program folder, and checks a
 * record's fields before any recovery acts on it. recoverInterruptedWork first confirms the answer
 * folders may be acted on. It then hands each stored record, by its operation name, to the restore
 * or move-archive recovery, and gathers their notes into a single message.
 */
#include "answerdata/journal.h"

#include "answerdata/movearchive.h"
#include "answerdata/restore.h"
#include "workstation/clienttrust.h"
#include "workstation/workstation.h"

namespace ws {

using platform::RecoveryOutcome;

void crashPoint(const char* name) { platform::crashPoint("QUILLET_TEST_CRASH_AT", name); }

QString journalFolder(const Workstation& ws) { return platform::journalFolder(ws.programFolder); }

std::unique_ptr<platform::JournalRecord> beginJournal(Workstation& ws, const QString& operation, QJsonObject fields) {
    return platform::JournalRecord::begin(journalFolder(ws), operation, std::move(fields));
}

QString recordProblem(const QJsonObject& record, const QStringList& fields, const QStringList& phases) {
    // A record passes only if every key is one of these four or in `fields`, its phase is listed,
    // its stuNo is a safe candidate number, and its layout is the JSON number 1 or 2. For example,
    // layout "2" stored as a string fails isDouble and is refused.
    static const QStringList common = {QStringLiteral("operation"), QStringLiteral("phase"), QStringLiteral("stuNo"),
                                       QStringLiteral("layout")};
    for (auto it = record.begin(); it != record.end(); ++it)
        if (!common.contains(it.key()) && !fields.contains(it.key()))
            return QStringLiteral("其中有不应有的内容“%1”").arg(it.key());
    if (!phases.contains(record.value(QStringLiteral("phase")).toString()))
        return QStringLiteral("其中的阶段“%1”无法识别").arg(record.value(QStringLiteral("phase")).toVariant().toString());
    if (!isSafeCandidateNo(record.value(QStringLiteral("stuNo")).toString()))
        return QStringLiteral("其中的考号“%1”无效").arg(record.value(QStringLiteral("stuNo")).toVariant().toString());
    const QJsonValue layout = record.value(QStringLiteral("layout"));
    if (!layout.isDouble() || (layout.toDouble() != 1 && layout.toDouble() != 2)) return QStringLiteral("其中的考试类型无法识别");
    return {};
}

bool recoverInterruptedWork(Workstation& ws) {
    // Nothing is completed or undone where another account could swap what it acts on.
    // Nothing was interrupted that the box could speak of: its title says the folder failed.
    QString title;
    if (const QString why = refusal(ws, Acts::WithAnswers, {}, QStringLiteral("未检查和处理上次中断的操作"), &title);
        !why.isEmpty()) {
        ws.ui->setBusy(false);
        ws.ui->messageBox(why, platform::MsgButtons::Ok, platform::MsgIcon::Critical, title);
        return false;
    }
    const platform::RecoveryReport report =
        platform::recoverRecords(journalFolder(ws), [&](const QJsonObject& record, QString& note) {
            const QString operation = record.value(QStringLiteral("operation")).toString();
            // NotMine leaves the launcher's installation records in place for it to handle.
            if (operation == QLatin1String("install")) return RecoveryOutcome::NotMine;  // the launcher's
            if (operation == QLatin1String("restore")) return recoverRestore(ws, record, note);
            if (operation == QLatin1String("backup") || operation == QLatin1String("cloudchange"))
                return recoverMoveArchive(ws, record, note);
            note = QStringLiteral("发现一条未知操作【%1】的记录。").arg(operation);
            return RecoveryOutcome::Refused;
        });
    // With no notes there is nothing to report, so no box is shown.
    if (report.notes.isEmpty()) return report.allDone;
    ws.ui->setBusy(false);
    ws.ui->messageBox(QStringLiteral("上次有操作未完成就被中断，现已处理：\n") + report.notes.join(u'\n'),
                      platform::MsgButtons::Ok,
                      report.allDone ? platform::MsgIcon::Information : platform::MsgIcon::Critical,
                      QStringLiteral("中断的操作"));
    return report.allDone;
}

}  // namespace ws
