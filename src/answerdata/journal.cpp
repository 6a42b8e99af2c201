#include "answerdata/journal.h"

#include "answerdata/movearchive.h"
#include "answerdata/restore.h"
#include "workstation/workstation.h"

namespace ws {

using platform::RecoveryOutcome;

void crashPoint(const char* name) { platform::crashPoint("QUILLET_TEST_CRASH_AT", name); }

QString journalFolder(const Workstation& ws) { return ws.programFolder + QStringLiteral("/.journal"); }

std::unique_ptr<platform::JournalRecord> beginJournal(Workstation& ws, const QString& operation, QJsonObject fields) {
    return platform::JournalRecord::begin(journalFolder(ws), operation, std::move(fields));
}

bool recoverInterruptedWork(Workstation& ws) {
    const platform::RecoveryReport report =
        platform::recoverRecords(journalFolder(ws), [&](const QJsonObject& record, QString& note) {
            const QString operation = record.value(QStringLiteral("operation")).toString();
            if (operation == QLatin1String("install")) return RecoveryOutcome::NotMine;  // the launcher's
            bool done;
            if (operation == QLatin1String("restore")) {
                done = recoverRestore(ws, record, note);
            } else if (operation == QLatin1String("backup") || operation == QLatin1String("cloudchange")) {
                done = recoverMoveArchive(ws, record, note);
            } else {
                note = QStringLiteral("发现一条未知操作【%1】的记录。").arg(operation);
                return RecoveryOutcome::Refused;
            }
            return done ? RecoveryOutcome::Done : RecoveryOutcome::Failed;
        });
    if (report.notes.isEmpty()) return report.allDone;
    ws.ui->setBusy(false);
    ws.ui->messageBox(QStringLiteral("上次有操作未完成就被中断，现已处理：\n") + report.notes.join(u'\n'),
                      platform::MsgButtons::Ok,
                      report.allDone ? platform::MsgIcon::Information : platform::MsgIcon::Critical,
                      QStringLiteral("中断的操作"));
    return report.allDone;
}

}  // namespace ws
