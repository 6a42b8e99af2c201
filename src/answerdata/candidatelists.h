#pragma once
// The candidate fields of the main window's tabs and the workstation controls of the
// cloud workstation change: kept up to date from the workstation database, project.mdb
// and the examination server. Both read and write ws.state only.
#include <QString>

namespace ws {

class Workstation;

// The candidate with unjudged or unuploaded answers goes into txtStuNo, stuGenNo and
// upStuBakNo (then loadWsList). None: the three are emptied, and quiet 0 says so while
// another quiet value empties and disables comWsNew.
void loadCurrentStu(Workstation& ws, int quiet);

// upWsNow and the target list comWsNew for the candidate in upStuBakNo. TEST2 layout:
// asks the server which workstations are free; TEST1 layout: at most a notice.
void loadWsList(Workstation& ws);

}  // namespace ws
