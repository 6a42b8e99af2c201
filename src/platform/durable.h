#pragma once
// Durability of what the program itself wrote, and only that (never the whole file
// system): the data of each file, then the entries of each folder that changed.
#include <QByteArray>
#include <vector>

namespace platform {

// Starts the writeback of every file, waits for each (from a few threads: the waits
// overlap on the disk), then syncs each folder. A path that no longer exists is passed
// over. Returns 0, or the errno of the first failure.
int syncWrittenPaths(const std::vector<QByteArray>& files, std::vector<QByteArray> folders);

}  // namespace platform
