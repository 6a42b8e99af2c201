#pragma once
// Records of operations that change more than one file, or a file and a row (a restore, a
// backup, a workstation change, an installation), so that a run cut short (the program
// killed, the power gone) is completed or rolled back at the next start. Both programs
// keep their records in one folder and each recovers only its own operations.
//
// A record is a small JSON file "<operation>-<pid>-<msecs>.json" in the folder, written
// before the operation's first change and replaced (durably) at each phase; it is removed
// last. While its run lives, the record's lock file "<record>.lock" is locked (flock), so
// that a second instance never "recovers" an operation that is still running.
//
// A record names the operation, its phase and what a recovery needs that is not a path:
// the recovery computes every path itself, so a record (which anyone who can write the
// folder can forge) never decides where the recovery acts.
#include "platform/durable.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace platform {

// The folder of both programs' records: ".journal" in the program folder, a folder of the
// user (mode 0700) that no one else may write to.
QString journalFolder(const QString& programFolder);

class JournalRecord {
public:
    // The first record of `operation` (a plain name) with `fields` and phase "begun",
    // written durably (the folder is made when missing); null when it cannot be written
    // (the operation must not start then). `fields` must not hold "operation" or "phase".
    [[nodiscard]] static std::unique_ptr<JournalRecord> begin(const QString& folder, const QString& operation, QJsonObject fields);
    // The lock goes with the object; a record that was not finished stays for the recovery.
    ~JournalRecord();
    JournalRecord(const JournalRecord&) = delete;
    JournalRecord& operator=(const JournalRecord&) = delete;

    // Replace the record with the new phase (or field); true once it is written, and on
    // disk when durable: a step whose undoing depends on the record must wait for it; a
    // note that only helps the clean-up after a kill need not.
    [[nodiscard]] bool setPhase(const QString& phase, bool durable = true);
    [[nodiscard]] bool set(const QString& key, const QJsonValue& value, bool durable = true);
    QJsonValue value(const QString& key) const { return record_.value(key); }
    // The record removed, durably: the last step of a run. Once only; later calls do nothing.
    void finish();

private:
    JournalRecord(QString file, int lockFd, QJsonObject record);
    [[nodiscard]] bool write(bool durable);
    QString file_;
    int lockFd_;
    QJsonObject record_;
    bool finished_ = false;
};

enum class RecoveryOutcome {
    Done,     // completed or rolled back: the record is removed
    Failed,   // could not be dealt with: the record stays for the next start
    Refused,  // not acted on (names something it must not): the record is set aside
    SetAside, // not completed, but the handler did what its note says: set aside too
    NotMine,  // the other program's operation: left untouched
};

struct RecoveryReport {
    QStringList notes;     // one per record dealt with, for the operator
    bool allDone = true;   // false: a record stays, the caller's operation must not start
};

// Every record in `folder` whose run no longer lives goes to handler(record, note), in the
// order of the file names; the record holds "operation" and "phase" besides its fields.
// Done: the record is removed. Failed: kept, allDone false. Refused, and a record that
// cannot be read or names no operation (or was made by another user), and SetAside: set
// aside, i.e. renamed to
// "<name>.set-aside-<yyyyMMddHHmmss>" (never deleted, never read again), with a note saying
// so (allDone false only when it cannot be renamed); for Refused the note adds that
// nothing was changed, for SetAside the handler's note alone says what was done. NotMine:
// left as it is, no note. A folder that is a link, another user's, or writable by others
// (beyond an own folder whose mode is then tightened) is not read: one note says so.
// Temporaries and lock files of runs that ended are removed. A record's lock file that is
// not the user's own regular file (a link, a folder, another account's file) is set aside
// like a record and a fresh one used; the record's note says so. A record is never passed
// over without a note, except while its run lives. A missing folder: nothing to do.
[[nodiscard]] RecoveryReport recoverRecords(const QString& folder,
                              const std::function<RecoveryOutcome(const QJsonObject& record, QString& note)>& handler);

// Test hook: the process kills itself (SIGKILL) when environment variable `variable`
// equals `name`; nothing happens otherwise.
void crashPoint(const char* variable, const char* name);

}  // namespace platform
