#pragma once
// The answer-data archive move<stu_no>.dat and the steps that build it, shared by the
// backup and the cloud workstation change: empty tmp, copy the empty template database,
// copy the candidate's rows into it, copy the answer folder beside it, pack the lot.
//
// The run follows one step flag: a failed step drops it and the steps that need it are
// skipped, while the steps that must always run (the candidate's folder, the answer
// folder, the final clearing) still run. A failed step without a box of its own records
// its failure (number and text); the last record is what the caller reports.
#include "answerdata/journal.h"
#include "answerdata/transfer.h"
#include "platform/ui.h"

#include <QJsonObject>
#include <QString>
#include <memory>
#include <optional>

namespace ws {

class Workstation;
class CFileSystem;

// Failure numbers of the records.
inline constexpr int kCleanupFailed = 5555;
inline constexpr int kCopyFailed = 5556;
inline constexpr int kRowsNotCopied = 5557;

class MoveArchiveRun {
public:
    // layout chooses the workstation database, its connection string and the table set.
    MoveArchiveRun(Workstation& ws, QString stuNo, ClientLayout layout);
    // The run's journal record goes when the run ends; a run cut short leaves it.
    ~MoveArchiveRun();
    // The name of the run in its journal record: "cloudchange" (the default) or "backup".
    void setOperation(const QString& operation) { operation_ = operation; }

    // First deals with what runs cut short left behind (recoverInterruptedWork) and starts
    // the journal record. Steps up to tmp/move<stu_no>.dat: clear tmp and tmp/<stu_no>, copy the template,
    // transfer the rows, copy the answer folder, pack. Shows the boxes of the steps that
    // have one (template missing, answer folder missing, nothing packed).
    void build();
    // Copies the packed archive to `target` (a file path); a failure drops the flag and
    // records kCopyFailed. Returns true when copied. An archive already there is not lost:
    // it moves into a folder "旧备份-<its time>" beside it (put back when the copy fails).
    [[nodiscard]] bool copyArchiveTo(const QString& target);
    // Where copyArchiveTo moved the archive that was in the way ("" when none was there).
    const QString& keptAside() const { return keptAside_; }
    // Where copyArchiveTo put the archive ("" until it did).
    const QString& delivered() const { return delivered_; }
    // Empties tmp again; a failure drops the flag, records kCleanupFailed and leaves
    // the file system's error pending.
    void clearWorkFolder();
    // Deletes the candidate's rows (result, student0 in the TEST2 layout, stu_exm) in one
    // transaction over the connection that the transfer handed back: all or none. On a
    // failure the error is left pending and false comes back.
    [[nodiscard]] bool deleteCandidateRows();

    // The wait box of the run, up from build() on, saying which step runs: the caller closes
    // it (endWait) before its final message; the run's end closes it too.
    void step(const QString& text);
    void endWait() { wait_.reset(); }

    // The step flag.
    bool ok() const { return ok_; }
    void drop() { ok_ = false; }
    // Records a failure and drops the flag.
    void fail(int number, const QString& text);

    int failureNumber() const { return failureNumber_; }
    const QString& failureText() const { return failureText_; }
    const QString& stuNo() const { return stuNo_; }
    const QString& workFolder() const { return tmp_; }
    QString archivePath() const;
    QString archiveName() const;

private:
    // The normal pointer, then a critical box titled "错误".
    void stepBox(const QString& text);
    QString cleanupText() const;
    // text, then the cause of the failed file step fs (a full disk named, another
    // account's entries with what to change).
    QString withCause(const QString& text, const CFileSystem& fs) const;
    QString copyText() const;

    Workstation& ws_;
    QString stuNo_;
    ClientLayout layout_;
    // A candidate number that could leave tmp as a path is never used as one.
    bool nameSafe_;
    QString tmp_;
    QString content_;
    bool ok_ = true;
    int failureNumber_ = 0;
    QString failureText_;
    TransferOutcome transfer_;
    QString keptAside_;
    QString delivered_;
    QString operation_ = QStringLiteral("cloudchange");
    std::unique_ptr<platform::JournalRecord> journal_;
    std::optional<platform::WaitBox> wait_;
};

// Moves an archive that is in the way into a new folder "旧备份-<its time>" beside it, under
// its own name (so that the restore still takes it as it is): a file of the same name may
// be the only copy of what it holds. The folder, or "" when nothing was there; `ok` false
// when it could not be moved (nothing changed then).
[[nodiscard]] QString keepAside(const QString& target, bool& ok);

// Cleans up after a backup or workstation change cut short (its work folder and half
// copies of its archive) and says in `note` where the candidate's rows are. Failed when
// the work folder could not be cleared; Refused (nothing done) when the record is not one
// that these runs write.
[[nodiscard]] platform::RecoveryOutcome recoverMoveArchive(Workstation& ws, const QJsonObject& record, QString& note);

}  // namespace ws
