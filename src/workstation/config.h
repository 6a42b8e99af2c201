#pragma once
// Client configuration and client layouts: client.ini, the item and product ids, the
// answer folder, the layout test and the databases' paths and connection strings.
// Nothing is cached: every call reads the disk afresh.
#include <QList>
#include <QString>

namespace ws {

class Workstation;

QString GetIniValue(const QString& iniFile, const QString& section, const QString& key);
// False, and nothing written or created, when iniFile does not exist; false as well
// when the write itself fails.
[[nodiscard]] bool SetIniValue(const QString& iniFile, const QString& section, const QString& key, const QString& value);
// Several keys of one file written at once: the file is replaced once (platform::replaceFile),
// so it holds either every new value or none. Values are cut as SetIniValue cuts them.
// False, and nothing written, when iniFile does not exist or the write fails; `error` gets
// the errno of a failed write (0 for the other refusals).
struct IniKey {
    QString section, key, value;
};
[[nodiscard]] bool SetIniValues(const QString& iniFile, const QList<IniKey>& keys, int* error = nullptr);

// <program folder>/client.ini
QString ClientIniPath(const Workstation& ws);
QString GetProId(const Workstation& ws);
QString GetItemId(const Workstation& ws);

// The answer folder CZKT at the answer-folder root (setting paths/answer_root, default
// the mount point of the program folder): kind "0" without, "1" with a closing "/",
// any other kind "".
QString CzktPath(const Workstation& ws, const QString& kind);

// The design text of the backup and material folder boxes: the setting
// paths/default_folder, or the folder TMP in the user's home (a private place: a folder
// in a shared one such as /tmp could be taken over by another user first).
QString DefaultFolder(const Workstation& ws);

// TEST1 layout: the program folder has an entry named wemb (any letter case).
bool IsTest1Layout(const Workstation& ws);

// A path under the program folder, looked up case-insensitively ("\" separates).
QString ClientPath(const Workstation& ws, const QString& rel);

QString Test1DbPath(const Workstation& ws);
QString Test2DbPath(const Workstation& ws);

// Connection strings; dbFile "" names the default file, a full path is used unchanged.
QString ProjectDbConnStr(const Workstation& ws, const QString& dbFile = {});
QString Test1DbConnStr(const Workstation& ws, const QString& dbFile = {});
QString Test2DbConnStr(const Workstation& ws, const QString& dbFile = {});
QString FiledataConnStr(const Workstation& ws, const QString& dbFile = {});
QString TmpDbConnStr(const Workstation& ws, const QString& dbFile = {});

}  // namespace ws
