#pragma once
// Copies one candidate's rows between two copies of the workstation database: into the
// fresh database of an answer-data archive (backup, workstation change) and back from an
// unpacked archive into the workstation database (restore).
//
// Best effort: a failing statement is skipped and the copy goes on; rows saved before a
// failure stay saved (unless TransferOptions asks for one transaction rolled back on
// failure), nothing is ever deleted, and only the target is written. The outcome says
// whether anything failed.
#include "platform/database.h"

#include <QSqlRecord>
#include <QString>
#include <functional>
#include <memory>

namespace ws {

class Workstation;

// Chooses the connection string of both databases (Test1DbConnStr or Test2DbConnStr).
enum class ClientLayout { Test1, Test2 };

// Test1: result, stu_exm. Test2: completes the target's log table, then result, stu_exm,
// student0 and the candidate's log rows.
enum class TableSet { Test1, Test2 };

struct TransferOptions {
    // Make the target's log table complete first (Test2 set). The restore turns it off:
    // the workstation database's log table is completed at login.
    bool completeLogTable = true;
    // Called for each source result row before its target row is looked up. A raised
    // error counts as a failure of the transfer; the row is still written.
    // The target's connection is passed for writes that must share its transaction.
    std::function<void(const QSqlRecord& resultRow, platform::Database& target)> beforeResultRow;
    // When set: before each source result row is written, a log row of the target (as
    // WriteLog writes it) with this comment followed by the row's qst_no, and the row's
    // qst_no, rst_asw and exm_no; a log row that cannot be written counts as a failure.
    QString answerLogComment;
    // An error already pending at the call keeps the log rows from being copied.
    bool pendingErrorBlocksLog = false;
    // Write the target in one transaction, committed at the end. For a fresh copy that
    // nobody else writes (the archive's database): one commit instead of one per row.
    // A failing statement still fails alone and the rest is kept.
    bool oneTransaction = false;
    // The target is a work copy that is rebuilt after any failure (the archive's
    // database): its commits need not wait for the disk.
    bool scratchTarget = false;
    // With oneTransaction: a transfer that failed anywhere writes nothing at all (the
    // transaction is rolled back), so that the caller can put everything back.
    bool rollbackOnFailure = false;
};

struct TransferOutcome {
    bool complete = false;
    QString failure;  // text of the last failure; "" when complete
    // The source connection, still open for the caller's deletions; null when the
    // source could not be opened. The target's connection is closed on return.
    std::unique_ptr<platform::Database> source;
};

// Rows are matched as follows; a source row without a match becomes a new row:
//   result   on stu_no and qst_no of the source row
//   stu_exm  on the candidate number and the source row's exm_no
//   student0 on the candidate number
//   log      never matched, always appended
// Key columns (rst_id, id) are numbered by the target; columns outside the copied lists,
// and copied ones that the source lacks, keep their values in a matched row and get the
// target's defaults in a new one. The target rows are looked up once per table, so the
// cost grows with the rows moved, not with their square.
//
// While the transfer runs, its failures are pending on ws.err (so a log row written by
// beforeResultRow carries them); on return ws.err is back to what it was at the call.
[[nodiscard]] TransferOutcome TransferCandidateRows(Workstation& ws, const QString& sourceDb, const QString& targetDb,
                                      ClientLayout layout, const QString& stuNo, TableSet tableSet,
                                      const TransferOptions& options = {});

}  // namespace ws
