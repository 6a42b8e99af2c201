#pragma once
// Ending running programs by the name of their executable file: the browsers and the
// exam client after answer data has left this workstation, the office programs before
// answers are scored again. Nothing is shown and nothing fails: a program that does not
// run or cannot be ended is passed over.
#include <QString>
#include <QStringList>
#include <cstdint>

namespace ws {

class Workstation;

// The executable's file name of a running process: the file behind /proc/<pid>/exe,
// else the first word of its command line; "" when neither can be read.
QString processExeName(std::uint32_t pid);

// The id of a running process whose executable's name is exeName (whole name, any
// letter case). Processes are walked in id order and the last match wins; 0 for none.
std::uint32_t FindProcessId(const QString& exeName);

// Ends the process found by exeName, or, when exeName is "", the process processId.
// Not 0 when the system accepted the request (which does not wait for the end).
[[nodiscard]] std::int16_t KillProcess(const QString& exeName, std::uint32_t processId);

// Ends one process for each name of a "|"-separated list, in list order.
void CloseProcessList(const QString& names);

// The lists come from the settings processes/browsers and processes/office.
void CloseBrowsers(Workstation& ws);
void CloseOfficeApps(Workstation& ws);

}  // namespace ws
