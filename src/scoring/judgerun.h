#pragma once
// The scoring runs that the hand-in calls.
#include "workstation/workstation.h"

#include <QString>

namespace ws {

// TEST2 layout: scores candidate stuNo anew in dbPath ("" = the workstation database),
// passes 1 to 3. True when the rows were scored without a pending error.
bool judgeStudent(Workstation& ws, const QString& stuNo, const QString& dbPath);

// TEST1 layout: one pass over the workstation database of that layout.
bool judgeStudentTest1(Workstation& ws, const QString& stuNo);

}  // namespace ws
