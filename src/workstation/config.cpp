/*
 * Derives client settings, paths and connection strings from the workstation's program folder,
 * client.ini and the settings, reading the disk on every call. The item id read from client.ini
 * picks the TEST2 database folder, so those paths change as soon as client.ini changes. Every
 * connection string goes through connStr, which takes the caller's file or, for an empty one, a
 * default path under the program folder, and adds the database password from the settings.
 */
#include "workstation/config.h"

#include "platform/database.h"
#include "platform/inifile.h"
#include "platform/paths.h"
#include "workstation/workstation.h"

#include <QDir>

namespace ws {
namespace {

// An empty dbFile falls back to defaultRel looked up under the program folder. The password is
// setting database/password, read again on each call.
QString connStr(const Workstation& ws, const QString& dbFile, const QString& defaultRel) {
    const QString file = dbFile.isEmpty() ? ClientPath(ws, defaultRel) : dbFile;
    return platform::makeConnStr(file, ws.settings.value(QStringLiteral("database"), QStringLiteral("password")));
}

}  // namespace

QString GetIniValue(const QString& iniFile, const QString& section, const QString& key) {
    return platform::ini::read(iniFile, section, key);
}

bool SetIniValue(const QString& iniFile, const QString& section, const QString& key, const QString& value) {
    return SetIniValues(iniFile, {{section, key, value}});
}

bool SetIniValues(const QString& iniFile, const QList<IniKey>& keys, int* error) {
    QList<platform::ini::Entry> entries;
    // Each value is cut to its first 256 characters, so a 300-character value is stored as
    // characters 0 to 255. Section and key are passed whole.
    for (const IniKey& k : keys) entries.append({k.section, k.key, k.value.left(256)});
    return platform::ini::write(iniFile, entries, error);
}

QString ClientIniPath(const Workstation& ws) { return ClientPath(ws, QStringLiteral("client.ini")); }

QString GetProId(const Workstation& ws) {
    return GetIniValue(ClientIniPath(ws), QStringLiteral("initInfo"), QStringLiteral("proid"));
}

QString GetItemId(const Workstation& ws) {
    const QString id = GetIniValue(ClientIniPath(ws), QStringLiteral("initInfo"), QStringLiteral("item_id"));
    // An empty or missing item_id gives the fixed fallback id, so the TEST2 paths below never
    // begin with a bare "/".
    return id.isEmpty() ? QStringLiteral("VONK") : id;
}

QString CzktPath(const Workstation& ws, const QString& kind) {
    if (kind != QLatin1String("0") && kind != QLatin1String("1")) return {};
    QString root = ws.settings.value(QStringLiteral("paths"), QStringLiteral("answer_root"));
    if (root.isEmpty()) root = platform::mountPointOf(ws.programFolder);
    // Adds the separator only when it is missing. For example, root "/mnt/a" and kind "1" give
    // "/mnt/a/CZKT/", and kind "0" gives "/mnt/a/CZKT".
    if (!root.endsWith('/')) root += '/';
    return root + QStringLiteral("CZKT") + (kind == QLatin1String("1") ? QStringLiteral("/") : QString());
}

QString DefaultFolder(const Workstation& ws) {
    const QString folder = ws.settings.value(QStringLiteral("paths"), QStringLiteral("default_folder"));
    return folder.isEmpty() ? QDir::homePath() + QStringLiteral("/TMP") : folder;
}

bool IsTest1Layout(const Workstation& ws) {
    return platform::clientEntryExists(ws.programFolder, QStringLiteral("wemb"));
}

QString ClientPath(const Workstation& ws, const QString& rel) { return platform::clientPath(ws.programFolder, rel); }

QString Test1DbPath(const Workstation& ws) { return ClientPath(ws, QStringLiteral("wemb/test1/question.mdb")); }
// The folder comes from GetItemId, so it follows client.ini at the moment of the call.
QString Test2DbPath(const Workstation& ws) { return ClientPath(ws, GetItemId(ws) + QStringLiteral("/test2/question.mdb")); }

QString ProjectDbConnStr(const Workstation& ws, const QString& dbFile) {
    return connStr(ws, dbFile, QStringLiteral("project.mdb"));
}
QString Test1DbConnStr(const Workstation& ws, const QString& dbFile) {
    return connStr(ws, dbFile, QStringLiteral("wemb/test1/question.mdb"));
}
QString Test2DbConnStr(const Workstation& ws, const QString& dbFile) {
    return connStr(ws, dbFile, GetItemId(ws) + QStringLiteral("/test2/question.mdb"));
}
QString FiledataConnStr(const Workstation& ws, const QString& dbFile) {
    return connStr(ws, dbFile, GetItemId(ws) + QStringLiteral("/test2/Filedata.dat"));
}
QString TmpDbConnStr(const Workstation& ws, const QString& dbFile) {
    return connStr(ws, dbFile, QStringLiteral("tmp/question.mdb"));
}

}  // namespace ws
