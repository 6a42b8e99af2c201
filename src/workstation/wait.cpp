/*
 * Keeps Wait callable with the context, a count and a message; it does nothing.
 */
#include "workstation/wait.h"

namespace ws {

void Wait(Workstation&, int, const QString&) {}

}  // namespace ws
