#pragma once
// The main window's public Wait(seconds, message): kept for callers of the old interface;
// it neither waits nor shows anything.
#include <QString>

namespace ws {

class Workstation;

void Wait(Workstation& ws, int seconds, const QString& message);

}  // namespace ws
