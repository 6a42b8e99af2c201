#pragma once
// A client folder for the launcher's tests: the program folder with project.mdb and
// client.ini, the registration program, stand-in programs that record their start, and
// a place outside it for the system folder, the component registry and the desktop.
// The end of the launcher is recorded instead of ending the test.
#include "support/clientfolder.h"
#include "support/examserver.h"
#include "support/files.h"
#include "platform/database.h"
#include "updater/updater.h"

#include <QDir>
#include <QFile>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QVariantList>
#include <memory>

inline const QString kBin = QStringLiteral(PROJECT_BINARY_DIR "/bin");
inline const QString kComponents = QStringLiteral(TESTS_BINARY_DIR "/updater/components");
inline QString componentLib(const QString& mode) { return kComponents + "/libstand_in_component_" + mode + ".so"; }

inline bool copyExecutable(const QString& from, const QString& to) {
    QFile::remove(to);
    QDir().mkpath(QFileInfo(to).absolutePath());
    return QFile::copy(from, to) &&
           QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                         QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
}

class UpdaterClient {
public:
    explicit UpdaterClient(const QMap<QString, QString>& ini = {{"item_id", "VONK"}})
        : client(ClientFolder::Test2, ini) {
        QDir().mkpath(desktop());
        auto& s = client.ws().settings;
        s.set("updater", "system_folder", system());
        s.set("updater", "desktop_folder", desktop());
        s.set("components", "registry", registry());
        quickHttp(client.ws());
        u = std::make_unique<upd::Updater>(client.ws());
        u->exit = [](const QString&) {};
        u->showServerSet = [this] { ++serverSetShown; };
        copyExecutable(kBin + "/regcomponent", client.path("regcomponent"));
    }

    QString program() const { return client.program(); }
    QString system() const { return outside.path() + "/system"; }
    QString desktop() const { return outside.path() + "/Desktop"; }
    QString registry() const { return outside.path() + "/components.ini"; }

    // Puts the stand-in program under rel (Telquist.dll, start.exe, ...).
    void installStandIn(const QString& rel) {
        copyExecutable(QStringLiteral(TESTS_SOURCE_DIR "/peers/stand_in_program.sh"), client.path(rel));
    }
    // Lines "name|arguments|working folder" of the stand-ins that ran.
    QStringList started() const { return readLines(client.path("started.log")); }
    // The rows of a query on project.mdb, each row's values joined by "|".
    QStringList projectRows(const QString& sql) const {
        QStringList out;
        platform::Database db(client.path("project.mdb"), true);
        for (const QSqlRecord& r : db.rows(sql)) {
            QStringList values;
            for (int i = 0; i < r.count(); ++i) values << (r.isNull(i) ? "<null>" : r.value(i).toString());
            out << values.join('|');
        }
        return out;
    }
    void projectExec(const QString& sql, const QVariantList& params = {}) {
        platform::Database db(client.path("project.mdb"));
        db.exec(sql, params);
    }

    QTemporaryDir outside;
    ClientFolder client;
    std::unique_ptr<upd::Updater> u;
    int serverSetShown = 0;
    ScriptedUi& ui() { return client.ui; }
};

// Runs an operation that may end the launcher; true when it ended.
template <class F>
bool endsUpdater(upd::Updater& u, F&& op) {
    try {
        op();
    } catch (const upd::Ended&) {
        return true;
    }
    return u.ended;
}
