#pragma once
// A client folder in a temporary place, built from the schemas in tests/fixtures, with
// a Workstation context over it whose answer folder root is inside the temporary place
// and whose process closer ends nothing it finds running.
#include "support/scriptedui.h"
#include "workstation/workstation.h"

#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QVariantList>
#include <memory>

QString fixturePath(const QString& name);

// Creates an SQLite file from a fixture's SQL (and more SQL when given).
void createDatabase(const QString& file, const QString& fixtureSql, const QString& extraSql = {});

// The number a counting query of an SQLite file gives.
int countRows(const QString& file, const QString& sql, const QVariantList& params = {});

// The process lists of every test workstation: names that no program carries.
inline const QString kNoBrowser = QStringLiteral("examws-test-no-such-browser");
inline const QString kNoOfficeProgram = QStringLiteral("examws-test-no-such-office-program");

class ClientFolder {
public:
    enum Layout { Test1, Test2, Bare };
    // Bare: only the folder (and client.ini when iniValues is not empty).
    explicit ClientFolder(Layout layout = Test2, const QMap<QString, QString>& iniValues = {{"item_id", "VONK"}});

    QString root() const { return dir_.path(); }         // holds program/ and answers/
    QString program() const { return dir_.path() + "/program"; }
    QString path(const QString& rel) const { return program() + "/" + rel; }
    QString czkt() const { return dir_.path() + "/answers/CZKT"; }
    QString test2Db() const;
    QString test1Db() const { return path("wemb/test1/question.mdb"); }

    void writeIni(const QMap<QString, QString>& values);
    void writeFile(const QString& rel, const QByteArray& bytes);

    ws::Workstation& ws() { return *ws_; }
    ScriptedUi ui;

private:
    QTemporaryDir dir_;
    QString itemId_ = "VONK";
    std::unique_ptr<ws::Workstation> ws_;
};

// The archiver built here, which programs call as rar.exe.
inline const QString kRarExe = QStringLiteral(PROJECT_BINARY_DIR "/bin/rar.exe");

// Puts kRarExe into the program folder as rar.exe, with its permissions.
bool installRar(const ClientFolder& client);

// A browser of our own: a copy of sleep under a unique name in the client's root, named
// as the only browser in the settings, so that closing browsers has one to end. Killed
// when destroyed.
class FakeBrowser : public QProcess {
public:
    ~FakeBrowser() override;
    bool start(ClientFolder& client);  // true once it runs
    QString name() const { return name_; }

private:
    QString name_;
};
