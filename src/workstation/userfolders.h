#pragma once
// The user's own folders for what the programs keep outside the client folder: never a
// shared place such as /tmp.
#include <QByteArray>
#include <QString>

namespace ws {

// $XDG_STATE_HOME/examws, by default ~/.local/state/examws: logs, and what runs keep.
QString stateFolder();
// Makes stateFolder() (0700) where missing; a missing home is never made. True when it is there.
[[nodiscard]] bool makeStateFolder();

// Qt looks for a runtime folder while the application object is made and, with
// XDG_RUNTIME_DIR unset (or not the user's private folder), makes one in the temporary
// folder, warning about it. Made before the application object, this points
// XDG_RUNTIME_DIR at stateFolder() (made 0700) until restore(); when that folder cannot be
// had (no home, a read-only one), at a folder made for the run in the temporary folder
// (random name, 0700, the user's own), removed in restore(). Only when neither can be had
// is Qt given no place it could make one in. The programs started later see the
// environment as it was.
class RuntimeFolderForQt {
public:
    RuntimeFolderForQt();
    ~RuntimeFolderForQt() { restore(); }
    RuntimeFolderForQt(const RuntimeFolderForQt&) = delete;
    RuntimeFolderForQt& operator=(const RuntimeFolderForQt&) = delete;
    void restore();

private:
    struct Lent {
        const char* name;
        QByteArray before;
        bool set = false;
    };
    Lent runtime_{"XDG_RUNTIME_DIR", {}}, temp_{"TMPDIR", {}};
    QString made_;  // the run's own folder in the temporary folder, removed in restore()
    // Makes that folder; "" when it cannot be had.
    static QString makeRunFolder();
    void lend(Lent& var, const QString& value);
};

}  // namespace ws
