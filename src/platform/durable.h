#pragma once
// Durability of what the program itself wrote, and only that (never the whole file
// system): the data of each file, then the entries of each folder that changed.
#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

// Starts the writeback of every file, waits for each (from a few threads: the waits
// overlap on the disk), then syncs each folder. A path that no longer exists is passed
// over. Returns 0, or the errno of the first failure.
int syncWrittenPaths(const std::vector<QByteArray>& files, std::vector<QByteArray> folders);

// Makes a rename or removal in a folder durable. False when the folder cannot be opened
// or synced.
bool syncFolder(const QString& folder);

// Starts the writeback of files handed to it on a thread of its own, so that the writer
// goes on while the disk gets the data, and a flush later finds little left to write.
class WritebackStarter {
public:
    WritebackStarter();
    ~WritebackStarter();  // after every file handed over was started
    WritebackStarter(const WritebackStarter&) = delete;
    WritebackStarter& operator=(const WritebackStarter&) = delete;
    // A file just written: its descriptor is duplicated, the caller keeps its own.
    void add(int fd);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<int> fds_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace platform
