#pragma once
// Start-up of the launcher: the component registration of the folders DLL and noreg,
// the system folder, the desktop link, and one launcher at a time.
#include <QString>
#include <QByteArray>
#include <QSocketNotifier>
#include <functional>
#include <memory>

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
[[nodiscard]] bool RegisterComponent(Updater& u, const QString& libPath, bool unregister, QString* why = nullptr);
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

// One launcher per client folder for a user, whatever the session's environment: a socket
// in the abstract namespace named after the user and the client folder, held while the
// process lives; no file is made for it, and the kernel frees the name on any end. The
// name can be computed by anyone: when another account holds it, the lock is a file lock
// in the user's private state folder (ws::stateFolder()), which no other account can
// open, and a launcher that binds the name later still defers to that file lock.
// Held: this launcher may act. Running: a launcher of this user holds it. Failed: the
// name is another account's (or no socket could be made) and the file lock cannot be had
// either; note() says why, and the start goes on without updating (Updater::lockProblem).
class InstanceLock {
public:
    enum class State { Held, Running, Failed };
    explicit InstanceLock(const QString& programFolder);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    bool held() const { return state_ == State::Held; }
    State state() const { return state_; }
    // Failed: why, for the log and the status line; Held by the file lock: why that.
    const QString& note() const { return note_; }
    // The socket's abstract name (without its leading NUL).
    const QByteArray& name() const { return name_; }
    // The file lock's name in the state folder.
    const QString& fileName() const { return fileName_; }

private:
    enum class NameState { Held, Ours, Foreign, None };
    NameState bindName();
    void listenForAsks();
    void acceptAndClose() const;
    int fd_ = -1;
    int fileFd_ = -1;
    State state_ = State::Failed;
    QString note_, nameNote_;
    QByteArray name_;
    QString fileName_;
    std::unique_ptr<QSocketNotifier> asked_;
};

}  // namespace upd
