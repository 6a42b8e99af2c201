#pragma once
// The SQL Server settings of the scoring component: SQLSERVERJUDGE.INI in the program
// folder, section SQLSERVER, the settings form and the test login.
#include "workstation/workstation.h"

#include <QString>
#include <functional>

namespace ws {

class ScoringComponent;

// <program folder>/SQLSERVERJUDGE.INI (the name found on disk in any letter case).
QString SqlJudgeIniPath(const Workstation& ws);

// One SQL Server login as the test connection makes it: user sa, database master, the
// login time-out of setting scoring/sql_login_timeout. True when the server accepted it;
// otherwise false with the provider's error text in `error`. Server and password are
// separate values: nothing is pasted into a connection text.
[[nodiscard]] bool sqlServerLogin(const Workstation& ws, const QString& server, const QString& password, QString* error);

// True when the saved settings name a server and a login with them succeeds. Clears the
// pending error; a failed step stays pending.
[[nodiscard]] bool TestSqlServer(Workstation& ws);

// Shows frmSetSQLJudge modally. Tests put their own driver here.
extern std::function<void(Workstation&)> showSetSqlJudgeForm;

// True when a question of qstType may be judged: for type 41 the saved settings are
// tested (the form is shown once when they fail) and handed to the component. Raises
// when the hand-over fails.
[[nodiscard]] bool CheckSqlJudge(Workstation& ws, int qstType, ScoringComponent& component);

}  // namespace ws
