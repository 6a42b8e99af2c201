#pragma once
// The user's own folders for what the programs keep outside the client folder: never a
// shared place such as /tmp.
#include <QByteArray>
#include <QString>

namespace ws {

// $XDG_STATE_HOME/examws, by default ~/.local/state/examws: logs, and what runs keep.
QString stateFolder();

// What the programs keep while they run (the launcher's lock): $XDG_RUNTIME_DIR/examws
// when XDG_RUNTIME_DIR is the user's own private folder, else stateFolder().
QString runtimeFolder();

// Qt looks into the runtime folder while the application object is made and, with
// XDG_RUNTIME_DIR unset (or not the user's private folder), makes one in /tmp for it.
// Made before the application object, this points XDG_RUNTIME_DIR at stateFolder() (made
// 0700) until restore(), so nothing is made in /tmp and the programs started later see
// the environment as it was.
class RuntimeFolderForQt {
public:
    RuntimeFolderForQt();
    ~RuntimeFolderForQt() { restore(); }
    RuntimeFolderForQt(const RuntimeFolderForQt&) = delete;
    RuntimeFolderForQt& operator=(const RuntimeFolderForQt&) = delete;
    void restore();

private:
    bool lent_ = false;
    QByteArray before_;
};

}  // namespace ws
