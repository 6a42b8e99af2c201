#pragma once
// Durability of what the program itself wrote, and only that (never the whole file
// system): the data of each file, then the entries of each folder that changed.
#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <sys/types.h>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

// Starts the writeback of every file, waits for each (from a few threads: the waits
// overlap on the disk), then syncs each folder. A path that no longer exists is passed
// over. Returns 0, or the errno of the first failure.
[[nodiscard]] int syncWrittenPaths(const std::vector<QByteArray>& files, std::vector<QByteArray> folders);

// The one way a file is replaced on its own: the whole of `bytes` goes to a new file beside
// it (made for this call alone, never through a link), which is flushed, then renamed over
// the file, and the folder is synced. The new file keeps the old one's owner where the
// writer may give it, and its permission bits only when the old file is the writer's own
// (never set-ID or sticky bits); a file that is not there yet, or was another account's,
// gets `modeIfNew` less the umask. With keepMode false the new file is the writer's with
// exactly the permission bits of `modeIfNew`. A link in the file's place is followed to
// the file it names, as the old in-place writes did. Returns 0, or the errno of the first failure (a short write is
// ENOSPC): then the old file is as it was and nothing is left beside it, except when only
// the folder's sync failed, after the rename.
[[nodiscard]] int replaceFile(const QString& file, const QByteArray& bytes, mode_t modeIfNew = 0666, bool keepMode = true);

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
