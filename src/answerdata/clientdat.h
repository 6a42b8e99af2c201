#pragma once
// A default client settings file client.dat in the program folder, for the candidate
// shown on the backup tab.
namespace ws {

class Workstation;

// Replaces client.dat with the default keys; true when no error is pending at the end.
// The file is replaced as a whole; raises when it cannot be (61 when the disk is full).
[[nodiscard]] bool writeClientDat(Workstation& ws);

}  // namespace ws
