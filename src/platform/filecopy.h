#pragma once
// The one way both programs copy a file. A copy is the user's own file with the
// permissions that a copy preserving nothing gets: the source's read, write and execute
// bits masked by the process's umask and never writable by group or others (whatever the
// umask), never set-user-ID, set-group-ID or sticky. So a copy of another account's set-ID
// program never runs as the user for that account, and a file others could write is not
// writable by them once copied. Folders made by a copy
// follow the same rule (the user may always enter and write them).
#include <QString>

#include <functional>
#include <sys/types.h>

namespace platform {

// The process's file creation mask, read once (without setting it: other threads may be
// creating files at the time).
mode_t processUmask();

// The permission bits of a copy of a file of mode `mode`.
mode_t copyMode(mode_t mode);
// The permission bits of a folder made by a copy of a folder of mode `mode`.
mode_t copyFolderMode(mode_t mode);

struct CopyOptions {
    enum class Flush {
        None,   // the caller does not wait for the disk
        Start,  // the writeback starts now; the caller waits for it later (syncWrittenPaths)
        Now,    // the data is on disk before the copy takes its name
    };
    Flush flush = Flush::Now;
    // The bits the copy may have at most, besides the rule above.
    mode_t limit = 0777;
    // Bytes copied, called after each chunk.
    std::function<void(qint64 bytes)> progress;
};

// Copies the open regular file `src` to the entry `name` of the open folder `dir`: the
// bytes go to a new temporary file beside it, which gets the mode above and the source's
// times and then replaces `name` (a link standing there is replaced, never followed), so a
// failure leaves the old entry or none and no half file. 0 or the errno: EISDIR when a
// folder stands at `name`, EINVAL when it is the source itself or the source is no
// regular file.
[[nodiscard]] int copyFileAt(int src, int dir, const QString& name, const CopyOptions& options = {});

}  // namespace platform
