#pragma once
// The main window's operations: Load, the button's action, the version check and the
// server list. They work on Updater::form; the window FrmUpgrade shows it.
#include <QString>

namespace upd {

class Updater;

// Load of frmUpgrade: the address, the server test, the version check, then the button's
// action run at once.
void upgradeLoad(Updater& u);
// The Click action of Command1.
void command1Click(Updater& u);
// True when an upgrade is pending; sets Text1-Text3, Label2, the bars and checkStatus.
[[nodiscard]] bool CheckVersion(Updater& u);

// The server list: asks gcweb for it and fills List1 and laUrl (a second fill replaces
// the first).
void GetServerList(Updater& u);
// A click on entry `index` of List1.
void list1Click(Updater& u, int index);

// Download and installation of the update package (frmUpgrade's DownloadSetup and
// InstallSetup). DownloadSetup leaves its outcome in the form (downloadError, Label2) and
// in tmp, where InstallSetup reads it; download.h has its two steps.
void DownloadSetup(Updater& u);
[[nodiscard]] bool InstallSetup(Updater& u, const QString& archivePath);

}  // namespace upd
