#pragma once
// The client reset of the TEST1 layout: empties the exam tables of the workstation
// database (the candidates' stu_exm rows stay) and blanks the project and unit keys of
// client.ini, when its button is pressed.
#include <QStringList>

namespace ws {

class Workstation;

// Emptied in this order; every other table keeps its rows.
inline const QStringList kResetTables{"versionq", "exam", "result", "rule", "question", "template"};
// Keys of [initInfo] written with an empty value (the keys stay).
inline const QStringList kResetIniKeys{"proid", "proname", "unitno", "unitname"};

// The entry of the layout-dependent button in the TEST1 layout. It asks first; any answer
// but Yes changes nothing and shows nothing more. Every step runs even
// after an earlier one failed, and one message tells the outcome. The deletions are one
// transaction: a missing table is passed over, any other failed deletion leaves every
// table as it was.
void restoreClient(Workstation& ws);

}  // namespace ws
