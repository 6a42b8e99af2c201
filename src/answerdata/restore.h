#pragma once
// Restores a candidate's answer data on this workstation from an answer-data archive
// move<stu_no>.dat: the answer folder CZKT and the candidate's rows of the workstation
// database. Reports through message boxes (and, in the TEST2 layout, log rows).
//
// The swap is journaled (journal.h): the old answer files wait in a hidden folder inside
// the answer folder until the rows are committed in one transaction, so that a run cut
// short is finished or undone at the next start; a failed restore changes nothing.
#include "platform/journal.h"

#include <QJsonObject>
#include <QString>

namespace ws {

class Workstation;

// archivePath: the text of txtBackupFile. The candidate number is the file name less its
// first four and last four characters; it is kept in ws.state.gcstrStuNo.
void restoreStuDataTest1(Workstation& ws, const QString& archivePath);
void restoreStuDataTest2(Workstation& ws, const QString& archivePath);

// True when stuNo can stand as one folder name below the work folder: not empty, not
// "." or "..", no separator and no NUL.
bool isSafeCandidateNo(const QString& stuNo);

// Completes or rolls back a restore that its journal record shows cut short; `note` says
// what was done. Failed when the old answer files could not be put back; Refused (nothing
// done) when the record is not one that a restore writes.
[[nodiscard]] platform::RecoveryOutcome recoverRestore(Workstation& ws, const QJsonObject& record, QString& note);

}  // namespace ws
