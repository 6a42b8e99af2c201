#pragma once
// The answer-data operations that swap an answer folder or move a candidate's rows between
// databases (restore, backup, workstation change) keep their records in the shared
// journal (platform/journal.h), in the program folder's ".journal" folder, beside those of
// the launcher's installation.
#include "platform/journal.h"

#include <QJsonObject>
#include <QString>
#include <memory>

namespace ws {

class Workstation;

// The folder that holds the records.
QString journalFolder(const Workstation& ws);

// The first record of an operation ("restore", "backup", "cloudchange"); null when it
// cannot be written (the operation must not start then).
std::unique_ptr<platform::JournalRecord> beginJournal(Workstation& ws, const QString& operation, QJsonObject fields);

// What is wrong with a record of this program, empty when nothing is: a record holds its
// operation, its phase (one of `phases`), the candidate ("stuNo", a plain name), the layout
// ("layout", 1 or 2), and only the further `fields` (never a path: the recovery computes
// every path itself, so a forged record cannot send it elsewhere).
QString recordProblem(const QJsonObject& record, const QStringList& fields, const QStringList& phases);

// Completes or rolls back what the records left behind by earlier runs describe, cleans
// their swap folders and temporary copies, and tells the operator in one message what
// was found and done. Nothing to do: no message. Returns false when a record could not
// be dealt with (the message says what is left to do by hand); the operation that
// called it must not start then.
[[nodiscard]] bool recoverInterruptedWork(Workstation& ws);

// A point at which the tests can kill the running tool (environment variable
// QUILLET_TEST_CRASH_AT=<name>); nothing happens otherwise.
void crashPoint(const char* name);

using platform::syncFolder;

}  // namespace ws
