#pragma once
// The scoring runs that the hand-in calls.
#include "workstation/workstation.h"

#include <QString>

namespace platform {
class Database;
}

namespace ws {

// TEST2 layout: scores candidate stuNo anew in dbPath ("" = the workstation database),
// passes 1 to 3. True when the rows were scored without a pending error.
[[nodiscard]] bool judgeStudent(Workstation& ws, const QString& stuNo, const QString& dbPath);

// TEST1 layout: one pass over the workstation database of that layout.
[[nodiscard]] bool judgeStudentTest1(Workstation& ws, const QString& stuNo);

// Pass 2 or 3 over the candidate's rows of exam exmNo. False, after its message, when a
// row failed: the pass's scores are then left as they were before it.
[[nodiscard]] bool rejudgeStudent(Workstation& ws, const QString& stuNo, const QString& exmNo, const QString& testId, int pass,
                    const QString& dbPath);

// One log row with the candidate's scores of exam exmNo, before (phase 1) or after a pass.
void logScoreSnapshot(Workstation& ws, int pass, int phase, const QString& stuNo, const QString& exmNo,
                      const QString& testId, const QString& dbPath);

// Pass 2 or 3 keeps its points and texts in rst_pnt2/rst_asw2 or rst_pnt3/rst_asw3 and
// puts the best pass so far into rst_pnt and rst_asw (the earliest on a tie; a comparison
// with a null is false).
void saveAndChoosePass(platform::Database& db, const QString& stuNo, const QString& exmNo, int pass);

// The texts in rst_asw that mark a question the scoring component failed to judge.
const QStringList& judgeFailureTexts();

}  // namespace ws
