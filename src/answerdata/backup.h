#pragma once
// The backup tab: the answer data of the candidate in txtStuNo goes into the archive
// move<stu_no>.dat in the chosen folder, and then the candidate leaves this workstation.
#include <QString>

namespace ws {

class Workstation;

// TEST1 layout: wemb/test1/question.mdb, rows of result and stu_exm, no log rows.
void backupStuDataTest1(Workstation& ws, const QString& folder);
// TEST2 layout: <item_id>/test2/question.mdb, rows of result, stu_exm, student0 and log;
// one log row at the end.
void backupStuDataTest2(Workstation& ws, const QString& folder);

}  // namespace ws
