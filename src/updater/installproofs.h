#pragma once
// What the installation and its recovery share: the places of a run, the proofs of what a
// run made (its kept manifest and package, the tree made again from them), the way back
// and the version record. Used by the installation, its recovery and the download.
#include "updater/diskspace.h"
#include "updater/install.h"
#include "updater/package.h"
#include "updater/replacement.h"
#include "updater/treeproof.h"

#include <QByteArray>
#include <QJsonObject>
#include <QStringList>

#include <functional>

namespace platform {
class VbError;
}

namespace upd {

class Updater;

namespace installing {

inline const QString kOperation = QStringLiteral("install");

void crashPoint(const char* name);

// What one installation writes into the versions row, kept in its journal record.
struct Release {
    QString version, updateTime, comment, versionT;
    qint64 number = 0;
};

// The places of one run, all computed from the program folder and the settings.
struct RunPlaces {
    QString run, done, newTree, package, manifest, journal, system;
    InstallTarget program, systemFiles;
    explicit RunPlaces(Updater& u);
    // The tree's folder of files for the system folder, its name in any case (once unpacked).
    void findSystemFiles();
    // The records of installations that are still in the journal: while one is there, the
    // run folder it names stays.
    QStringList records() const;
    // Whatever a run left, gone: the run folder first moved out of the way in one rename,
    // so that a cut during the removal never leaves half a tree that a recovery would act
    // on. Never while a record still names the run.
    [[nodiscard]] bool discard() const;
};

// Every file and folder of a tree on disk, with the run's other files.
[[nodiscard]] int flushTree(const QString& root, const QStringList& more = {});
// On a station marked mixed: the program files the package replaces, never those the start
// needs (neededToStart), removed (remove) or only counted. The room they free.
Room clearForReinstall(const RunPlaces& p, bool remove);
// The unpacked tree made into what is installed (the run and the recovery make it alike).
// "" when done, else why not.
[[nodiscard]] QString prepareTree(RunPlaces& p);

// The versions row and the release number, in one transaction.
void recordRelease(Updater& u, const Release& r);
QString versionTOf(const QString& itemId);
QJsonObject recordFields(const Release& r, const QByteArray& signedManifest);
QByteArray publicKey(Updater& u);
QString stationItemId(Updater& u);
QString releaseFromRecord(Updater& u, const QJsonObject& o, Release* r, Manifest* m, QByteArray* sig);
bool releaseRecorded(Updater& u, const Manifest& m);
// A failed write of the version row (logged): ENOSPC when it was for want of room, else EIO.
int rowFailure(Updater& u, const platform::VbError& e);
// What the operator is told of it, the full disk named (unless namesFull is false: the
// caller names it).
QString rowFailureText(Updater& u, int rc, bool namesFull = true);

// "" when the installed scoring component is registered (*done true) or the tree brought
// none, else why not.
[[nodiscard]] QString registerInstalledComponent(Updater& u, const RunPlaces& p, bool* done = nullptr);
QString notRegistered(const QString& version, const QString& why);
void forgetRemovedComponent(Updater& u, const RunPlaces& p);

// The tree in place and on disk; *failedAt gets the folder whose step failed.
[[nodiscard]] int putInPlace(const RunPlaces& p, QString* error, const std::function<void()>& perFile = {},
               QString* failedAt = nullptr);
std::function<bool(const QString&)> removable(const QString& tree);
// Both folders back from the originals the run kept; *failedAt gets the folder whose step failed.
[[nodiscard]] int takeBack(const RunPlaces& p, QString* error, bool treeKnown, QStringList* left, QString* failedAt = nullptr);

// What the run folder holds for a recovery, once it is shown to be the user's own folder
// that no one else may write to.
struct RunFolder {
    bool present = false;
    QString problem;      // there, but not used: why (a link, another user's, ...)
    QByteArray manifest;  // the signed manifest the run verified, as it kept it
};
RunFolder inspectRun(const RunPlaces& p);
// The run's tree proved against the package it kept (put right where it differs): "" when
// it is the package's; else why not, with *rc the errno when that may pass (a read that
// failed, no room) and *at the folder it concerns. `flushed`: the tree was on disk before.
[[nodiscard]] QString remakeTree(Updater& u, RunPlaces& p, const Manifest& m, bool flushed, int* rc = nullptr,
                                 QString* at = nullptr);

// At most `shown` of the names (below `folder` when given), bracketed, and how many more.
QString namesInBrief(const QStringList& names, const QString& folder = {}, int shown = 3);

}  // namespace installing
}  // namespace upd
