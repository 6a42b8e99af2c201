#pragma once
// Start-up of the launcher: the component registration of the folders DLL and noreg,
// the system folder, the desktop link, and one launcher at a time.
#include <QString>
#include <functional>

namespace upd {

class Updater;

// Steps before the main window: scripting run-time, DLL, noreg, the desktop link; then
// showMain (frmUpgrade's Load runs inside it). What is not used and why (an untrusted
// client folder, settings file, system, registry or desktop folder, foreign entries) is
// logged and kept in UpgradeState::startNotes for the wait box and the status line.
void Main(Updater& u, const std::function<void()>& showMain);

// Runs the library's registration entry (or unregistration entry) in the registration
// program, a child killed after the time limit; true when the entry ran and ended in
// time. The registration records the library's program identifiers in the component
// registry file. `why` gets the reason of a false.
bool RegisterComponent(Updater& u, const QString& libPath, bool unregister, QString* why = nullptr);
// The registration command: the registration program started without waiting.
void startRegistration(Updater& u, const QString& libPath);

// An XDG launcher <name>.desktop in the user's desktop folder for Telquist.exe, name
// from client.ini's shortcut key; nothing when the key is empty or not a safe file name.
// A desktop folder that others can change is not written in: `refused` gets why, naming
// the setting updater/desktop_folder.
void CreateDesktopShortcut(Updater& u, QString* refused = nullptr);

// The system folder: setting updater/system_folder, a folder of the installation.
QString GetSystemFolder(Updater& u);
// Why nothing may be copied into, loaded from or registered in the system folder ("" when
// it may), naming the setting; a missing system folder is made first (mode 0755).
QString systemFolderProblem(Updater& u);

// The registration program of the program folder; "" when missing.
QString registrationProgram(Updater& u);

// A file that a directory search finds with normal attributes (not hidden).
bool isPresent(const QString& path);

// Holds the launcher's lock of a program folder while it lives: a lock in the user's own
// folder (ws::runtimeFolder()) named after the program folder, never in the client folder. A
// lock file there that is not the user's own regular file is set aside (renamed) and a
// fresh one taken; only a lock held by a living launcher of the user makes it Running.
class InstanceLock {
public:
    enum class State { Held, Running, Failed };
    explicit InstanceLock(const QString& programFolder);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    bool held() const { return state_ == State::Held; }
    State state() const { return state_; }
    // Failed: why, naming the lock file (a full disk said as such). Held: what was set
    // aside; "" when nothing was.
    const QString& note() const { return note_; }
    // The lock file used.
    const QString& file() const { return file_; }

private:
    void take(int dir, const QString& dirPath, const QString& name);
    int fd_ = -1;
    State state_ = State::Failed;
    QString note_, file_;
};

}  // namespace upd
