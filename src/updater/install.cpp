// InstallSetup and the recovery of an installation cut short. The package is checked
// whole against its signed manifest before any byte of it is parsed, unpacked into the
// run's private folder, and put in place in journaled phases:
//   begun      the tree is unpacked and on disk; the files it replaces are being kept
//              aside (the program folder is not touched yet)
//   replacing  every replaced file is kept aside: the tree goes in place
//   undoing    a failure: the kept files go back
//   installed  the tree is in place and on disk: registration, version row, clean-up
// The record goes last, after the version row, the release number and the registration.
// The run folder (the user's own, mode 0700) keeps, besides the tree, the verified package
// and its signed manifest until the record ends: a recovery completes a run only with a
// tree it unpacked again from that package, after checking the package against the
// manifest and the manifest against the key and the station; it takes a run back only
// from the originals and the list of created files that the run kept there.
#include "updater/install.h"

#include "platform/database.h"
#include "platform/dirwalk.h"
#include "platform/durable.h"
#include "platform/errortexts.h"
#include "platform/fd.h"
#include "platform/journal.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "updater/package.h"
#include "updater/rarextract.h"
#include "updater/replacement.h"
#include "updater/startup.h"
#include "updater/updater.h"
#include "updater/upgrade.h"
#include "workstation/componentregistry.h"
#include "workstation/config.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QSqlRecord>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace upd {

namespace {

using platform::Fd;

const QString kOperation = QStringLiteral("install");

void crashPoint(const char* name) { platform::crashPoint(kCrashVariable, name); }

// What one installation writes into the versions row, kept in its journal record.
struct Release {
    QString version, updateTime, comment, versionT;
    qint64 number = 0;
};

// The places of one run, all computed from the program folder and the settings.
struct RunPlaces {
    QString run, done, newTree, package, manifest, journal, system;
    InstallTarget program, systemFiles;
    explicit RunPlaces(Updater& u) {
        const QString root = u.programFolder();
        run = root + u'/' + kRunFolder;
        done = root + u'/' + kRunFolderDone;
        newTree = run + QStringLiteral("/new");
        package = run + QStringLiteral("/package");
        manifest = run + QStringLiteral("/manifest");
        journal = platform::journalFolder(root);
        system = GetSystemFolder(u);
        program = {newTree, root, run + QStringLiteral("/old"), run + QStringLiteral("/made"), run + QStringLiteral("/swap"), false};
        systemFiles = {{}, system, system + u'/' + kSystemAside, run + QStringLiteral("/made-system"),
                       system + u'/' + kSystemSwap, true};
        findSystemFiles();
    }
    // The tree's folder of files for the system folder, its name in any case (once unpacked).
    void findSystemFiles() { systemFiles.source = platform::clientPath(newTree, QStringLiteral("system32")); }
    // The records of installations that are still in the journal: while one is there, the
    // run folder it names stays.
    QStringList records() const {
        return QDir(journal).entryList({kOperation + QStringLiteral("-*.json")}, QDir::Files | QDir::Hidden | QDir::System);
    }
    // Whatever a run left, gone: the run folder first moved out of the way in one rename,
    // so that a cut during the removal never leaves half a tree that a recovery would act
    // on. Never while a record still names the run.
    bool discard() const {
        if (!records().isEmpty()) {
            log(QStringLiteral("run folder kept: an installation record is still in %1").arg(journal));
            return false;
        }
        bool ok = removeTree(done);
        if (QFileInfo::exists(run) || QFileInfo(run).isSymLink()) {
            ok = ::rename(QFile::encodeName(run).constData(), QFile::encodeName(done).constData()) == 0 && ok;
            platform::syncFolder(program.root);
        }
        ok = removeTree(done) && ok;
        ok = removeTree(systemFiles.aside) && ok;
        ok = removeTree(systemFiles.swap) && ok;
        platform::syncFolder(program.root);
        if (QFileInfo(system).isDir()) platform::syncFolder(system);
        return ok;
    }
};

// Client data and the launcher's own working files: never taken from a package. A
// database's side files go with it: SQLite takes a journal or log found beside a database
// for an interrupted transaction and writes it into the database.
bool isClientData(const QString& name) {
    QString n = name.toLower();
    for (const QLatin1String side : {QLatin1String("-journal"), QLatin1String("-wal"), QLatin1String("-shm")}) {
        if (n.endsWith(side)) {
            n.chop(side.size());
            break;
        }
    }
    return n == QLatin1String("client.ini") || n == QLatin1String("client.dat") ||
           n == QLatin1String("sqlserverjudge.ini") || n.endsWith(QLatin1String(".mdb"));
}

bool isLaunchersOwn(const QString& topName) {
    const QString n = topName.toLower();
    return n == QLatin1String("tmp") || n == QLatin1String(".journal") || n == QLatin1String("telquist.lock") ||
           n.startsWith(kRunFolder);
}

// Takes out of the unpacked tree what must not be installed: client data at any depth,
// the launcher's working files at the top, and links.
void pruneTree(const QString& folder, bool top) {
    QDir dir(folder);
    for (const QFileInfo& e : dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString name = e.fileName();
        if (e.isSymLink()) {
            log(QStringLiteral("link %1 of the package not installed").arg(name));
            QFile::remove(e.filePath());
        } else if (isClientData(name) || (top && isLaunchersOwn(name))) {
            log(QStringLiteral("package entry %1 not installed: the client's own data stays").arg(name));
            removeTree(e.filePath());
        } else if (e.isDir()) {
            pruneTree(e.filePath(), false);
        }
    }
}

void makeProgramsExecutable(const QString& tree) {
    for (const char* name : {"start.exe", "Telquist.dll", "Telquist.exe"}) {
        const QByteArray p = QFile::encodeName(platform::clientPath(tree, QLatin1String(name)));
        struct stat st {};
        if (::lstat(p.constData(), &st) == 0 && S_ISREG(st.st_mode))
            ::chmod(p.constData(), (st.st_mode & 0777) | S_IXUSR | ((st.st_mode & S_IRGRP) ? S_IXGRP : 0) |
                                       ((st.st_mode & S_IROTH) ? S_IXOTH : 0));
    }
}

// Every file and folder of a tree on disk, with the run's other files.
int flushTree(const QString& root, const QStringList& more = {}) {
    std::vector<QByteArray> files, folders{QFile::encodeName(root), QFile::encodeName(QFileInfo(root).absolutePath())};
    for (const QString& f : more) files.push_back(QFile::encodeName(f));
    InstallTarget t;
    t.source = root;
    for (const QString& rel : t.entries()) {
        if (rel.endsWith(u'/')) folders.push_back(QFile::encodeName(root + u'/' + rel.chopped(1)));
        else files.push_back(QFile::encodeName(root + u'/' + rel));
    }
    return platform::syncWrittenPaths(files, std::move(folders));
}

// The unpacked tree made into what is installed: client data, the launcher's own names
// and links taken out, the package itself copied along (as the layout has it), the
// programs executable. The run and the recovery make it alike.
void prepareTree(RunPlaces& p) {
    pruneTree(p.newTree, true);
    const QString along = p.newTree + QStringLiteral("/setup.rar");
    if (!QFileInfo::exists(along) &&
        ::link(QFile::encodeName(p.package).constData(), QFile::encodeName(along).constData()) != 0)
        copyFileDurably(p.package, along, 0644);
    makeProgramsExecutable(p.newTree);
    p.findSystemFiles();
}

// The versions row and the release number, in one transaction.
void recordRelease(Updater& u, const Release& r) {
    const QString connStr = ws::ProjectDbConnStr(u.ws);
    {
        platform::Database db(connStr);
        platform::inTransaction(db, [&] {
            const QVariant rowid = db.scalar(
                QStringLiteral("SELECT rowid FROM versions WHERE versionT = ? ORDER BY rowid LIMIT 1"), {r.versionT});
            if (rowid.isValid())
                db.exec(QStringLiteral("UPDATE versions SET version = ?, updatetime = ?, updatecmt = ?, versionT = ? "
                                       "WHERE rowid = ?"),
                        {r.version, r.updateTime, r.comment, r.versionT, rowid});
            else
                db.exec(QStringLiteral("INSERT INTO versions (version, updatetime, updatecmt, versionT) VALUES (?, ?, ?, ?)"),
                        {r.version, r.updateTime, r.comment, r.versionT});
            db.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS versionrelease "
                                   "(versionT TEXT PRIMARY KEY, release INTEGER NOT NULL)"));
            db.exec(QStringLiteral("INSERT OR REPLACE INTO versionrelease (versionT, release) VALUES (?, ?)"),
                    {r.versionT, r.number});
            if (db.tableExists(QStringLiteral("versionreinstall")))
                db.exec(QStringLiteral("DELETE FROM versionreinstall WHERE versionT = ?"), {r.versionT});
        });
    }
    // The commit's last step, the removal of the database's journal, made durable too. A
    // failure here no longer undoes anything: the files must not go back under a row that
    // already says new. At worst a power cut loses the row (the database then rolls the
    // transaction back), and the next start offers the same release again.
    const QString folder = QFileInfo(platform::connStrFile(connStr)).absolutePath();
    if (!platform::syncFolder(folder))
        qWarning().noquote() << "the version row is committed but its folder could not be flushed:" << folder;
}

QString versionTOf(const QString& itemId) { return itemId.isEmpty() ? QStringLiteral("0") : QStringLiteral("1"); }

// The version row names a release whose files could not be shown to be in place: the row
// no longer matches the server's version, so the release is offered again, and exactly that
// release may then be installed once more. The release number itself never goes down.
bool markForReinstall(Updater& u, const Manifest& m) {
    const QString versionT = versionTOf(m.itemId);
    try {
        platform::Database db(ws::ProjectDbConnStr(u.ws));
        platform::inTransaction(db, [&] {
            db.exec(QStringLiteral("UPDATE versions SET updatetime = NULL WHERE rowid = "
                                   "(SELECT rowid FROM versions WHERE versionT = ? ORDER BY rowid LIMIT 1)"),
                    {versionT});
            db.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS versionreinstall "
                                   "(versionT TEXT PRIMARY KEY, release INTEGER NOT NULL)"));
            db.exec(QStringLiteral("INSERT OR REPLACE INTO versionreinstall (versionT, release) VALUES (?, ?)"),
                    {versionT, m.release});
        });
        return true;
    } catch (const platform::VbError& e) {
        log(QStringLiteral("release not marked for installing again: ") + e.description());
        return false;
    }
}

// The release that may be installed once more (0: none).
qint64 reinstallRelease(Updater& u, const QString& versionT) {
    try {
        platform::Database db(ws::ProjectDbConnStr(u.ws), true);
        if (!db.tableExists(QStringLiteral("versionreinstall"))) return 0;
        const QVariant v =
            db.scalar(QStringLiteral("SELECT release FROM versionreinstall WHERE versionT = ?"), {versionT});
        return v.isValid() && !v.isNull() ? std::max<qint64>(0, releaseFromText(v.toString().toLatin1())) : 0;
    } catch (const platform::VbError&) {
        return 0;
    }
}

// The record keeps the signed manifest that the run verified, byte for byte: the recovery
// takes the version row and the release number from it alone.
QJsonObject recordFields(const Release& r, const QByteArray& signedManifest) {
    return {{"version", r.version},       {"updatetime", r.updateTime}, {"updatecmt", r.comment},
            {"versionT", r.versionT},     {"release", QString::number(r.number)},
            {"manifest", QString::fromLatin1(signedManifest.toBase64())}};
}

// The configured key; empty when none is set or it is not a key.
QByteArray publicKey(Updater& u) { return decodeKey(u.setting(QStringLiteral("public_key")).toLatin1(), 32); }

QString stationItemId(Updater& u) {
    return ws::GetIniValue(u.clientIni(), QStringLiteral("initInfo"), QStringLiteral("item_id"));
}

// What a record may be completed with: its manifest verified again with the configured
// key, for this station's item, and what the record says checked against it. "" when they
// hold, else why not. Only the comment, which no manifest carries, comes from the record
// (the run took it unsigned from the server too). `sig` gets the manifest's bytes.
QString releaseFromRecord(Updater& u, const QJsonObject& o, Release* r, Manifest* m, QByteArray* sig) {
    const auto manifest = QByteArray::fromBase64Encoding(o.value("manifest").toString().toLatin1(),
                                                         QByteArray::AbortOnBase64DecodingErrors);
    if (o.value("manifest").isString() && manifest) *sig = manifest.decoded;
    const QByteArray key = publicKey(u);
    if (key.isEmpty()) {
        const QString why = u.ws.settings.problem();
        return why.isEmpty() ? QStringLiteral("未配置有效的升级包验证公钥，无法核对")
                             : QStringLiteral("未配置有效的升级包验证公钥（%1），无法核对").arg(why);
    }
    if (sig->isEmpty()) return QStringLiteral("记录中没有签名的升级清单");
    if (const QString why = verifySig(*sig, key, m); !why.isEmpty())
        return QStringLiteral("记录中的升级清单签名检查未通过：%1").arg(why);
    if (const QString station = stationItemId(u); m->itemId != station)
        return QStringLiteral("记录中的升级清单不是本机的（清单的 item_id 为“%1”，本机为“%2”）").arg(m->itemId, station);
    const qint64 claimed = releaseFromText(o.value("release").toString().toLatin1());
    if (claimed < 0) return QStringLiteral("记录中的发布序号无效");
    r->version = m->version;
    r->updateTime = m->updateTime;
    r->versionT = versionTOf(m->itemId);
    r->number = m->release;
    r->comment = o.value("updatecmt").toString();
    if (o.value("version") != QJsonValue(r->version) || o.value("updatetime") != QJsonValue(r->updateTime) ||
        o.value("versionT") != QJsonValue(r->versionT) || claimed != r->number)
        return QStringLiteral("记录所写的版本与签名的升级清单不符");
    return {};
}

// Whether the release of this manifest is recorded: the version row and the release number
// are written in one transaction, after every file was in place.
bool releaseRecorded(Updater& u, const Manifest& m) { return recordedRelease(u, versionTOf(m.itemId)) == m.release; }

// The scoring component, once the program files are the new ones: registered when the
// installed tree brought it (the program folder keeps the tree's system32, as the layout
// has it). The record stays until this is done, so a start after a cut does it.
// "" when it is registered (or the tree brought none), else why not.
QString registerInstalledComponent(Updater& u, const RunPlaces& p) {
    // Registered through the registration program with its time limit, so that the
    // component is in the registry before the client starts.
    const QString installed = platform::clientPath(p.program.root, QStringLiteral("system32")) + QStringLiteral("/Tarrowin.dll");
    if (!QFileInfo(installed).isFile()) return {};
    const QString lib = p.system + QStringLiteral("/Tarrowin.dll");
    if (!isPresent(lib)) return QStringLiteral("系统文件夹中没有 %1").arg(lib);
    QString why;
    return RegisterComponent(u, lib, false, &why) ? QString() : why;
}

// What the operator is told while the component still waits for its registration.
QString notRegistered(const QString& version, const QString& why) {
    return QStringLiteral("升级（版本 %1）已安装，但评分组件 Tarrowin.dll 未能注册（%2），评分将无法使用；"
                          "下次启动时将再试注册。")
        .arg(version, why);
}

// After a way back the registry never names a library that went with it.
void forgetRemovedComponent(Updater& u, const RunPlaces& p) {
    const QString lib = p.system + QStringLiteral("/Tarrowin.dll");
    struct stat st {};
    if (::lstat(QFile::encodeName(lib).constData(), &st) == 0) return;
    QString error;
    if (!ws::components::removeLibrary(ws::components::registryFile(u.ws.settings), lib, &error))
        log(QStringLiteral("registry entry of %1 not removed: %2").arg(lib, error));
}

// The tree in place and on disk (the run may have got anywhere in "replacing" before).
int putInPlace(const RunPlaces& p, QString* error, const std::function<void()>& perFile = {}) {
    if (int rc = replaceFiles(p.program, error, perFile)) return rc;
    if (QFileInfo(p.systemFiles.source).isDir()) {
        platform::makeFolders(p.system, 0755);  // a library in it is loaded only from a folder others cannot write
        if (int rc = replaceFiles(p.systemFiles, error, perFile)) return rc;
    }
    crashPoint("replaced");
    if (int rc = flushTarget(p.program)) return rc;
    if (QFileInfo(p.systemFiles.source).isDir())
        if (int rc = flushTarget(p.systemFiles)) return rc;
    return 0;
}

// Whether the way back may remove an entry that the list says the run created: only a
// name that the pruning lets into a tree (never the client's data, nor the launcher's own
// names at the top), and, when the run's verified tree is at hand (`tree`), one it holds.
std::function<bool(const QString&)> removable(const QString& tree) {
    return [tree](const QString& rel) {
        const QString path = rel.endsWith(u'/') ? rel.chopped(1) : rel;
        const QStringList parts = path.split(u'/');
        if (isLaunchersOwn(parts.first())) return false;
        for (const QString& part : parts)
            if (isClientData(part)) return false;
        if (tree.isEmpty()) return true;
        struct stat st {};
        return ::lstat(QFile::encodeName(tree + u'/' + path).constData(), &st) == 0 &&
               (rel.endsWith(u'/') ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
    };
}

// Both folders back from the originals the run kept; the system folder's only when the
// run kept a list for it (its tree had files for it). treeKnown: the run's tree was made
// from its verified package, and only names it holds are removed. `left` gets the created
// entries that stay.
int takeBack(const RunPlaces& p, QString* error, bool treeKnown, QStringList* left) {
    int rc = rollBack(p.program, error, removable(treeKnown ? p.program.source : QString()), left);
    if (QFileInfo::exists(p.systemFiles.made)) {
        QString more;
        if (const int s = rollBack(p.systemFiles, &more, removable(treeKnown ? p.systemFiles.source : QString()), left);
            s && (!rc || rc == ENOENT)) {
            rc = s;
            if (error) *error = more;
        }
    }
    return rc;
}

// What the run folder holds for a recovery, once it is shown to be the user's own folder
// that no one else may write to.
struct RunFolder {
    bool present = false;
    QString problem;      // there, but not used: why (a link, another user's, ...)
    QByteArray manifest;  // the signed manifest the run verified, as it kept it
};

RunFolder inspectRun(const RunPlaces& p) {
    RunFolder r;
    struct stat st {};
    if (::lstat(QFile::encodeName(p.run).constData(), &st) != 0) return r;
    Fd root, run, manifest;
    root.fd = ::open(QFile::encodeName(p.program.root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    run.fd = platform::openPrivateFolder(root.fd, p.program.root, kRunFolder, false, &r.problem);
    if (run.fd < 0) return r;
    r.present = true;
    manifest.fd = ::openat(run.fd, "manifest", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (manifest.fd >= 0) {
        QFile f;
        if (f.open(manifest.fd, QIODevice::ReadOnly)) r.manifest = f.read(kMaxSigBytes + 1);
    }
    return r;
}

// The run's tree made again from the package kept in the run folder, once that package is
// shown to be the one the manifest signs: what a recovery puts in place is then what the
// run would have, whatever lay in the run folder's tree. "" when it is made.
QString remakeTree(Updater& u, RunPlaces& p, const Manifest& m) {
    Fd package;
    package.fd = ::open(QFile::encodeName(p.package).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (package.fd < 0 || ::fstat(package.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return QStringLiteral("升级运行文件夹中没有该次升级的升级包");
    qint64 size = 0;
    QByteArray sha;
    if (!digestFd(package.fd, &size, &sha) || size != m.size || sha != m.sha256)
        return QStringLiteral("升级运行文件夹中的升级包与签名的升级清单不符");
    removeTree(p.newTree);
    archiver::ExtractOptions options;
    options.mode = archiver::ExtractOptions::Mode::Unpack;
    options.fd = package.fd;
    options.rarOnly = true;
    options.limits = archiver::ExtractLimits::fromSettings(u.ws.settings);
    options.onEntry = [&u] { u.doEvents(); };
    options.startWriteback = true;
    const archiver::ExtractResult r = archiver::extractArchive(p.package, p.newTree, options);
    if (!r.ok()) return QStringLiteral("升级包无法再次解压：") + r.error;
    prepareTree(p);
    if (const int rc = flushTree(p.newTree)) return QStringLiteral("无法写入磁盘：") + platform::systemErrorText(rc);
    return {};
}

// The wait box's progress, shown once per percent.
struct WaitProgress {
    Updater& u;
    qint64 total, done = 0;
    int shown = -1;
    void to(qint64 now) {
        done = now;
        const int percent = total > 0 ? int(done * 100 / total) : 100;
        if (percent == shown) return;
        shown = percent;
        u.ws.ui->setWaitProgress(done, total);
        u.doEvents();
    }
    void step() { to(done + 1); }
};

// Why a file the run reads or starts is not the user's own regular file that no one else
// may write ("" when it is): `st` is what lstat found at `path`.
QString ownFileProblem(const QString& path, const struct stat& st) {
    if (QString why = platform::ownEntryProblem(st, path); !why.isEmpty()) return why;
    if (!S_ISREG(st.st_mode)) return QStringLiteral("【%1】不是普通文件").arg(path);
    struct stat checked {};
    if (const QString why = platform::Settings::trustProblem(path, nullptr, &checked); !why.isEmpty())
        return QStringLiteral("【%1】不可信：%2").arg(path, why);
    if (checked.st_dev != st.st_dev || checked.st_ino != st.st_ino) return QStringLiteral("【%1】在检查时被替换").arg(path);
    return {};
}

// The file opened without following a link, once it is shown to be the user's own regular
// file that no one else may write; -1 with *why naming it otherwise ("" when it is missing).
int openOwnFile(const QString& path, const QString& what, QString* why) {
    Fd fd;
    fd.fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (fd.fd < 0) {
        if (errno == ENOENT) return -1;
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode))
            *why = what + ownFileProblem(path, st) + QStringLiteral("，未使用");
        else
            *why = QStringLiteral("%1【%2】无法打开：%3").arg(what, path, platform::systemErrorText(errno));
        return -1;
    }
    if (::fstat(fd.fd, &st) != 0) return -1;
    if (const QString problem = ownFileProblem(path, st); !problem.isEmpty()) {
        *why = what + problem + QStringLiteral("，未使用");
        return -1;
    }
    const int out = fd.fd;
    fd.fd = -1;
    return out;
}

// The signature, the version and the release number; "" when the package may be read.
// `sig` gets the bytes that were verified.
QString checkManifest(Updater& u, const QString& archivePath, Manifest& m, QByteArray& sig) {
    const QByteArray keyText = u.setting(QStringLiteral("public_key")).toLatin1();
    if (keyText.isEmpty()) {
        // A settings file that others could write is not read: say so, it is why no key is set.
        const QString why = u.ws.settings.problem();
        return why.isEmpty() ? QStringLiteral("未配置升级包验证公钥，所有升级包都将被拒绝")
                             : QStringLiteral("未配置升级包验证公钥（%1），所有升级包都将被拒绝").arg(why);
    }
    const QByteArray key = decodeKey(keyText, 32);
    if (key.isEmpty()) return QStringLiteral("升级包验证公钥无效，所有升级包都将被拒绝");
    if (!QFileInfo(archivePath).isFile())
        return u.form.downloadError.isEmpty() ? QStringLiteral("升级包不存在")
                                              : QStringLiteral("升级包不存在（下载失败：%1）").arg(u.form.downloadError);
    QString problem;
    Fd sigFd;
    sigFd.fd = openOwnFile(archivePath + QStringLiteral(".sig"), QStringLiteral("升级包的签名文件"), &problem);
    if (sigFd.fd < 0) return problem.isEmpty() ? QStringLiteral("升级包没有签名") : problem;
    QFile sigFile;
    if (!sigFile.open(sigFd.fd, QIODevice::ReadOnly)) return QStringLiteral("升级包没有签名");
    sig = sigFile.read(kMaxSigBytes + 1);
    const QString why = verifySig(sig, key, &m);
    if (!why.isEmpty()) return QStringLiteral("升级包签名检查未通过（%1）").arg(why);
    const UpgradeState& f = u.form;
    if (m.version != f.Text1 || m.updateTime != f.Text2 || m.itemId != f.item_id)
        return QStringLiteral("升级包不是服务器公布的版本 %1").arg(f.Text1);
    const qint64 installed = recordedRelease(u, versionTOf(f.item_id));
    if (installed < 0) return QStringLiteral("无法读取已安装的发布序号");
    if (m.release < installed || (m.release == installed && reinstallRelease(u, versionTOf(f.item_id)) != installed))
        return QStringLiteral("升级包的发布序号 %1 不大于已安装的发布序号 %2，不能退回旧版本或重装已安装的版本")
            .arg(m.release)
            .arg(installed);
    return {};
}

// Reads the whole package once: every byte hashed and written into the run folder's own
// copy (mode 0600, no other link to it), which alone is unpacked and kept. "" when the
// copy has the manifest's size and SHA-256; *rc gets an errno when the copy could not be
// written.
QString copyChecked(Updater& u, int from, int runFolder, const Manifest& m, Fd* copy, int* rc) {
    *rc = 0;
    struct stat st {};
    if (::fstat(from, &st) != 0 || !S_ISREG(st.st_mode)) return QStringLiteral("升级包无法读取");
    if (st.st_size != m.size) return QStringLiteral("升级包已损坏或被改动（大小不符）");
    copy->fd = ::openat(runFolder, "package", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (copy->fd < 0) {
        *rc = errno;
        return QStringLiteral("无法保存升级包：") + platform::systemErrorText(*rc);
    }
    Sha256 sha;
    QByteArray buf(1 << 20, Qt::Uninitialized);
    qint64 total = 0;
    WaitProgress progress{u, m.size};
    ::posix_fadvise(from, 0, 0, POSIX_FADV_SEQUENTIAL);
    for (;;) {
        const ssize_t n = ::pread(from, buf.data(), size_t(buf.size()), total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return QStringLiteral("升级包无法读取：") + platform::systemErrorText(errno);
        if (n == 0) break;
        total += n;
        if (total > m.size || !sha.add(buf.constData(), size_t(n))) return QStringLiteral("升级包已损坏或被改动（大小不符）");
        if (!platform::writeAll(copy->fd, buf.constData(), size_t(n))) {
            *rc = errno ? errno : EIO;
            return QStringLiteral("无法保存升级包：") + platform::systemErrorText(*rc);
        }
        progress.to(total);
    }
    if (total != m.size) return QStringLiteral("升级包已损坏或被改动（大小不符）");
    if (sha.hex() != m.sha256) return QStringLiteral("升级包已损坏或被改动");
    return {};
}

// Whether a write failed for want of room: the error says so, or the file system of
// `folder` has no free block or no free inode left.
bool diskFull(int rc, const QString& folder) { return rc == ENOSPC || rc == EDQUOT || (rc != 0 && diskFullAt(folder)); }

QString diskFullNote(const QString& folder) {
    return QStringLiteral("磁盘空间不足：【%1】所在的磁盘已满（空间或文件数已用尽）").arg(folder);
}

}  // namespace

qint64 recordedRelease(Updater& u, const QString& versionT) {
    try {
        platform::Database db(ws::ProjectDbConnStr(u.ws), true);
        if (!db.tableExists(QStringLiteral("versionrelease"))) return 0;
        const QVariant v = db.scalar(QStringLiteral("SELECT release FROM versionrelease WHERE versionT = ?"), {versionT});
        if (!v.isValid()) return 0;
        // Read as the manifest writes it: a stored number out of range (say one beyond the
        // largest) would otherwise refuse every later release, or let an older one in.
        const qint64 n = v.isNull() ? -1 : releaseFromText(v.toString().toLatin1());
        if (n < 0) log(QStringLiteral("release number unusable: ") + v.toString());
        return n;
    } catch (const platform::VbError& e) {
        // Without the recorded number no package can be shown to be newer.
        log(QStringLiteral("release number unreadable: ") + e.description());
        return -1;
    }
}

bool InstallSetup(Updater& u, const QString& archivePath) {
    UpgradeState& f = u.form;
    u.ws.err.clear();
    u.ws.ui->setWaitMessage(QStringLiteral("正在校验升级包......"));
    u.doEvents();
    auto refuse = [&](const QString& why) {
        log(QStringLiteral("package refused: ") + why);
        f.Label2 = QStringLiteral("升级包未通过校验，已拒绝：") + why;
        return false;
    };
    // 1. The signed manifest, read from the user's own file.
    Manifest m;
    QByteArray signedManifest;
    if (const QString why = checkManifest(u, archivePath, m, signedManifest); !why.isEmpty()) return refuse(why);
    Fd package;
    {
        QString why;
        package.fd = openOwnFile(archivePath, QStringLiteral("升级包"), &why);
        if (package.fd < 0) return refuse(why.isEmpty() ? QStringLiteral("升级包不存在") : why);
    }

    // 2. A fresh private folder of this run; never over a run that a record still names.
    RunPlaces places(u);
    if (const QStringList left = places.records(); !left.isEmpty())
        return refuse(QStringLiteral("上次中断的升级记录【%1】仍未处理，本次不升级").arg(places.journal + u'/' + left.first()));
    places.discard();  // what an earlier run left (its record was dealt with at the start)
    auto unpackFailed = [&](const QString& why) {
        f.Label2 = why.isEmpty() ? QStringLiteral("升级包解压失败。") : QStringLiteral("升级包解压失败。") + why;
        return false;
    };
    Fd runFolder;
    if (::mkdir(QFile::encodeName(places.run).constData(), 0700) != 0 ||
        (runFolder.fd = ::open(QFile::encodeName(places.run).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0) {
        const int rc = errno;
        log(QStringLiteral("cannot make %1: %2").arg(places.run, platform::systemErrorText(rc)));
        return unpackFailed(diskFull(rc, places.program.root) ? diskFullNote(places.program.root) : QString());
    }
    struct Discard {
        const RunPlaces& p;
        bool armed = true;
        ~Discard() {
            if (armed) p.discard();
        }
    } discardRun{places};
    // A fatal archive message ends the launcher: what was unpacked goes first.
    struct RemoveOnEnd {
        Updater& u;
        const RunPlaces& p;
        std::function<void(const QString&)> saved = u.exit;
        explicit RemoveOnEnd(Updater& up, const RunPlaces& rp) : u(up), p(rp) {
            u.exit = [this](const QString& reason) {
                p.discard();
                if (saved) saved(reason);
            };
        }
        ~RemoveOnEnd() { u.exit = saved; }
    } removeOnEnd{u, places};
    const bool copies = archivePath.contains(QLatin1String("setup"));
    // The run folder keeps the manifest it verified and its own copy of the package, made
    // while the package is read for its digest, until the record ends: the run and a
    // recovery unpack only that copy. (Unpacked, nothing copied: no package is kept, and a
    // recovery installs nothing.)
    if (const int rc = writeFileDurably(places.manifest, signedManifest)) {
        log(QStringLiteral("cannot keep the manifest: ") + platform::systemErrorText(rc));
        return unpackFailed(diskFull(rc, places.run) ? diskFullNote(places.run) : QString());
    }
    Fd copy;
    {
        int rc = 0;
        const QString why = copyChecked(u, package.fd, runFolder.fd, m, &copy, &rc);
        if (rc) {
            log(QStringLiteral("cannot keep the package: ") + platform::systemErrorText(rc));
            return unpackFailed(diskFull(rc, places.run) ? diskFullNote(places.run) : QString());
        }
        if (!why.isEmpty()) return refuse(why);
    }
    ::close(std::exchange(package.fd, -1));  // only the copy is read from here on
    u.ws.ui->setWaitMessage(QStringLiteral("正在解压升级包......"));
    u.ws.ui->setWaitProgress(0, -1);
    archiver::ExtractOptions options;
    options.startWriteback = true;  // the tree is flushed before it is installed
    bool unpacked = false;
    try {
        unpacked = RarExtract(u, 0, archivePath, places.newTree, {}, copy.fd, options);
    } catch (const Ended&) {
        throw;
    } catch (const std::exception& e) {
        log(QStringLiteral("unpacking: ") + QString::fromLocal8Bit(e.what()));
    }
    if (!unpacked) return unpackFailed({});
    if (!copies) ::unlinkat(runFolder.fd, "package", 0);
    crashPoint("unpacked");

    Release release{f.Text1, f.Text2, f.Text3, versionTOf(f.item_id), m.release};
    if (copies) {
        prepareTree(places);
    } else {
        // Unpacked, nothing copied: only the version is recorded.
        removeTree(places.newTree);
        QDir().mkpath(places.newTree);
        places.findSystemFiles();
    }

    u.ws.ui->setWaitMessage(QStringLiteral("正在安装升级包......"));
    auto copyFailed = [&](const QString& why) {
        u.ws.ui->messageBox(QStringLiteral("软件升级失败！错误：文件复制失败！") + why);
        f.Label2 = QStringLiteral("软件升级失败！错误：文件复制失败！") + why;
        return false;
    };
    if (const int rc = flushTree(places.newTree, {places.manifest, places.package}))
        return copyFailed(QStringLiteral("无法写入磁盘：") + platform::systemErrorText(rc));

    // 3. Journaled: the files it replaces kept aside, then the tree put in place.
    std::unique_ptr<platform::JournalRecord> record = platform::JournalRecord::begin(places.journal, kOperation,
                                                                                           recordFields(release, signedManifest));
    if (!record) return copyFailed(QStringLiteral("无法写入升级记录"));
    crashPoint("begun");
    QString error;
    const bool systemFiles = QFileInfo(places.systemFiles.source).isDir();
    if (systemFiles) platform::makeFolders(places.system, 0755);
    if (int rc = keepAside(places.program, &error); rc || (systemFiles && (rc = keepAside(places.systemFiles, &error)))) {
        record->finish();
        if (diskFull(rc, places.program.root)) error += QStringLiteral("（%1）").arg(diskFullNote(places.program.root));
        return copyFailed(error);
    }
    crashPoint("aside");
    if (!record->setPhase(QStringLiteral("replacing"))) {
        record->finish();
        return copyFailed(QStringLiteral("无法写入升级记录"));
    }
    WaitProgress progress{u, places.program.fileCount() + places.systemFiles.fileCount()};
    const qint64 half = progress.total / 2;
    int failed = putInPlace(places, &error, [&] {
        progress.step();
        if (progress.done == half) crashPoint("replacing");
    });
    if (!failed) {
        if (!record->setPhase(QStringLiteral("installed"))) {
            failed = EIO;
            error = QStringLiteral("无法写入升级记录");
        }
    }
    bool rowFailed = false;
    if (!failed) {
        crashPoint("installed");
        try {
            recordRelease(u, release);
        } catch (const platform::VbError& e) {
            failed = e.number() ? int(e.number()) : EIO;
            rowFailed = true;
            error = QStringLiteral("升级失败，版本记录无法写入：") + e.description();
        }
    }
    if (failed) {
        // Back to the program folder as it was; the record says so until it is done.
        log(QStringLiteral("installation failed: ") + error);
        const bool full = diskFull(failed, places.program.root) || diskFull(failed, places.system);
        // the folder whose write failed, as the error names it
        const QString fullAt = diskFullAt(places.system) || error.contains(places.system + u'/') ? places.system
                                                                                                 : places.program.root;
        record->setPhase(QStringLiteral("undoing"));
        QString undoError;
        QStringList left;
        const int undone = takeBack(places, &undoError, true, &left);
        forgetRemovedComponent(u, places);
        u.ws.err.set(platform::VbError(failed, error));
        if (full) error += QStringLiteral("（%1）").arg(diskFullNote(fullAt));
        if (undone) {
            // The record stays: the next start puts the program files right.
            log(QStringLiteral("way back incomplete: ") + undoError);
            discardRun.armed = false;
            record.reset();
            const QString mixed = QStringLiteral("软件升级失败！错误：文件复制失败！") + error +
                                  QStringLiteral("\n恢复为升级前的程序文件也未能完成（%1）：程序文件现为新旧混杂，"
                                                 "不能使用；下次启动%2时将自动恢复。升级程序现在退出。")
                                      .arg(undoError, diskFull(undone, places.program.root) ? QStringLiteral("且磁盘有空间")
                                                                                            : QString());
            f.Label2 = mixed;
            u.ws.ui->messageBox(mixed);
            u.end(QStringLiteral("program files mixed"));
        }
        record->finish();
        if (!left.isEmpty()) error += QStringLiteral("；清单中的【%1】不是该次升级可删除的文件，已保留").arg(left.join(u'、'));
        if (rowFailed)
            f.Label2 = error;  // not a copy: the status line says what failed, as no box does for it
        else
            copyFailed(error);
        f.ProgressBar2 = 100;
        return false;
    }
    crashPoint("recorded");
    // Registered once the version is recorded: a run undone never leaves the registry
    // naming a library that went back. Until it is registered the record stays as the mark
    // that it is still to do, and the next start tries again.
    if (const QString why = registerInstalledComponent(u, places); !why.isEmpty()) {
        discardRun.armed = false;
        record.reset();
        const QString text = notRegistered(release.version, why);
        log(QStringLiteral("installed, component not registered: ") + why);
        f.Label2 = text;
        f.ProgressBar2 = 100;
        u.ws.ui->messageBox(text, platform::MsgButtons::Ok, platform::MsgIcon::Exclamation);
        return false;
    }
    crashPoint("committed");
    // The record goes before the run folder it names: a cut between them leaves a run
    // folder that no record names, which the next start removes.
    record->finish();
    crashPoint("cleaned");
    discardRun.armed = false;
    places.discard();

    const QString start = u.path(QStringLiteral("start.exe"));
    struct stat st {};
    if (::lstat(QFile::encodeName(start).constData(), &st) == 0) {
        if (const QString why = ownFileProblem(start, st); !why.isEmpty()) {
            log(QStringLiteral("start.exe not started: ") + why);
            u.ws.ui->messageBox(QStringLiteral("未启动 start.exe：") + why, platform::MsgButtons::Ok,
                                platform::MsgIcon::Exclamation);
        } else {
            if (!u.start(start, {})) log(QStringLiteral("start.exe could not be started"));
            u.end(QStringLiteral("start.exe started"));
        }
    }
    f.ProgressBar2 = 100;
    return true;
}

bool recoverInstallation(Updater& u) {
    RunPlaces places(u);
    bool mineFailed = false, waitShown = false;
    int stays = 0;  // records left for the next start on purpose
    const platform::RecoveryReport report =
        platform::recoverRecords(places.journal, [&](const QJsonObject& record, QString& note) {
            using Outcome = platform::RecoveryOutcome;
            const QString op = record.value("operation").toString();
            if (op == QLatin1String("restore") || op == QLatin1String("backup") || op == QLatin1String("cloudchange"))
                return Outcome::NotMine;
            const QString phase = record.value("phase").toString();
            const bool known = phase == QLatin1String("begun") || phase == QLatin1String("replacing") ||
                               phase == QLatin1String("undoing") || phase == QLatin1String("installed");
            if (op != kOperation || !known) return Outcome::Refused;
            u.ws.ui->setWaitMessage(QStringLiteral("正在处理上次中断的升级......"));
            waitShown = true;

            // What can be proved: the record's manifest against the key and the station, the
            // run folder as the user's own, and what the run kept in it.
            const RunFolder run = inspectRun(places);
            Release r;
            Manifest m;
            QByteArray sig;
            QString refusal = releaseFromRecord(u, record, &r, &m, &sig);
            if (refusal.isEmpty() && run.present && !run.manifest.isEmpty() && run.manifest != sig)
                refusal = QStringLiteral("记录中的升级清单与该次升级保留的升级清单不同");
            if (refusal.isEmpty()) {
                const qint64 stored = recordedRelease(u, r.versionT);
                if (stored < 0) refusal = QStringLiteral("无法读取已安装的发布序号");
                else if (r.number < stored)
                    refusal = QStringLiteral("升级清单的发布序号 %1 小于已安装的发布序号 %2").arg(r.number).arg(stored);
            }
            const bool verified = refusal.isEmpty();
            if (!verified) log(QStringLiteral("recovery: installation record refused: ") + refusal);
            // Whether the version row already names the run: by either manifest of this
            // station that matches it, the one the run verified and kept or the record's
            // whose signature holds now. Never by the record's own claims.
            const QString station = stationItemId(u);
            Manifest kept, signedRecord;
            const bool keptReadable = run.present && readManifest(run.manifest, &kept).isEmpty() && kept.itemId == station;
            const QByteArray key = publicKey(u);
            const bool recordSigned = !sig.isEmpty() && !key.isEmpty() && verifySig(sig, key, &signedRecord).isEmpty() &&
                                      signedRecord.itemId == station;
            const Manifest* row = keptReadable && releaseRecorded(u, kept)                 ? &kept
                                  : recordSigned && releaseRecorded(u, signedRecord) ? &signedRecord
                                                                                     : nullptr;
            const bool rowKnown = keptReadable || recordSigned;

            const QString which = verified ? QStringLiteral("上次升级（版本 %1）").arg(r.version)
                                           : QStringLiteral("发现一条无法核实的升级记录（%1），未按它完成升级，").arg(refusal);
            const QString folderNote =
                run.problem.isEmpty() ? QString() : QStringLiteral("升级运行文件夹%1，未使用；").arg(run.problem);
            // The record ends here; its run folder goes after it, once no record names it.
            auto ended = [&](const QString& how) {
                note = which + folderNote + how;
                return verified ? Outcome::Done : Outcome::SetAside;
            };
            // The new files stay: the component is registered, or the record stays as the mark
            // that it is still to do.
            auto endedNew = [&](const QString& how, const QString& version) {
                if (const QString why = registerInstalledComponent(u, places); !why.isEmpty()) {
                    note = which + folderNote + how + notRegistered(version, why);
                    ++stays;
                    return Outcome::Failed;
                }
                return ended(how);
            };
            if (phase == QLatin1String("begun"))
                return ended(verified ? QStringLiteral("在修改程序文件之前中断，程序文件未改动。")
                                      : QStringLiteral("程序文件和版本记录均未改动。"));

            // The row names the run: its files are the new ones and never go back under it.
            if (row) {
                if (phase == QLatin1String("installed"))
                    return endedNew(verified ? QStringLiteral("在安装中途中断，已完成安装。")
                                             : QStringLiteral("版本记录已是该次升级的版本，程序文件保持现状。"),
                                    row->version);
                // Only an edited record (or one cut short after the row by another way) says so:
                // the files are made the new ones if the tree can be proved, and otherwise left
                // as they are, with the release offered and installed again.
                QString why = run.present ? remakeTree(u, places, *row) : QStringLiteral("该次升级的运行文件夹已不在");
                QString error;
                if (why.isEmpty() && putInPlace(places, &error)) why = error;
                if (why.isEmpty()) return endedNew(QStringLiteral("在安装中途中断，已完成安装。"), row->version);
                forgetRemovedComponent(u, places);
                const QString again = markForReinstall(u, *row)
                                          ? QStringLiteral("下次连接服务器启动时将重新安装该版本。")
                                          : QStringLiteral("版本记录无法改为需要重新安装，请手动重新安装该版本。");
                return ended(QStringLiteral("版本记录已是该次升级的版本，但无法完成安装（%1），程序文件保持现状，"
                                            "其中可能有未替换的旧文件；")
                                 .arg(why) +
                             again);
            }

            // Forward: only a verified record, with a tree made from the package it signs.
            QString forwardFailed;
            bool treeKnown = false;
            if (verified && phase != QLatin1String("undoing")) {
                QString why = run.present ? remakeTree(u, places, m) : QStringLiteral("该次升级的运行文件夹已不在");
                treeKnown = why.isEmpty();
                QString error;
                if (why.isEmpty() && putInPlace(places, &error)) why = error;
                if (why.isEmpty()) {
                    try {
                        recordRelease(u, r);
                    } catch (const platform::VbError& e) {
                        why = QStringLiteral("版本记录无法写入：") + e.description();
                    }
                }
                if (why.isEmpty()) return endedNew(QStringLiteral("在安装中途中断，已完成安装。"), r.version);
                log(QStringLiteral("recovery: completing failed: ") + why);
                if (run.present) forwardFailed = why;  // else the way back says why
            } else if (run.present && (verified || keptReadable)) {
                // The names the way back may remove: those of the tree made from the package the
                // run kept, when it still proves against the manifest.
                treeKnown = remakeTree(u, places, verified ? m : kept).isEmpty();
            }

            // Back: only from the originals the run kept, deleting only what it created and
            // what its verified tree holds, never the client's data.
            QString error;
            QStringList left;
            const int rc = run.present ? takeBack(places, &error, treeKnown, &left) : ENOENT;
            if (run.present) forgetRemovedComponent(u, places);
            if (!run.present) error = run.problem.isEmpty() ? QStringLiteral("该次升级的运行文件夹已不在") : run.problem;
            const QString how = !verified                              ? QString()
                                : phase == QLatin1String("undoing")  ? QStringLiteral("失败后在撤销中途中断，")
                                : forwardFailed.isEmpty()            ? QStringLiteral("在安装中途中断，")
                                                                     : QStringLiteral("在安装中途中断且无法完成（%1），").arg(forwardFailed);
            const QString leftNote =
                left.isEmpty() ? QString()
                               : QStringLiteral("清单中的【%1】不是该次升级的文件，未删除。").arg(left.join(QStringLiteral("】【")));
            if (rc == 0)
                return ended(how + (verified ? QStringLiteral("已恢复为升级前的程序文件。")
                                             : QStringLiteral("只把该次升级已替换的程序文件用本机保留的原文件恢复为原样，版本记录未改动。")) +
                             leftNote);
            if (rc != ENOENT && rc != ELOOP && rc != ENOTDIR) {
                // A failure that may pass (a full disk, say): the record stays and the next
                // start tries again.
                const bool full = diskFull(rc, places.program.root);
                note = which + how +
                       QStringLiteral("恢复为升级前的程序文件时出错：%1。程序文件现为新旧混杂，下次启动%2时将再试恢复。")
                           .arg(full ? error + QStringLiteral("（") + diskFullNote(places.program.root) + QStringLiteral("）") : error,
                                full ? QStringLiteral("且磁盘有空间") : QString()) +
                       leftNote;
                mineFailed = true;
                return Outcome::Failed;
            }
            // The way back cannot be taken whole: say what the station holds. The version
            // row stays as it was, so the same release is offered again.
            const QString again = rowKnown ? QStringLiteral("版本记录未改动，下次连接服务器启动时将重新安装该版本。")
                                           : QStringLiteral("无法核实版本记录是否已是该次升级的版本，版本记录未改动；"
                                                            "若不是，下次连接服务器启动时将重新安装该版本。");
            if (phase == QLatin1String("installed") && rc == ENOENT && !run.present) {
                // Every file of the run was in place before the record said so, and no way back
                // touched them (the run folder goes only after the record).
                if (const QString why = registerInstalledComponent(u, places); !why.isEmpty())
                    log(QStringLiteral("recovery: component not registered: ") + why);
                return ended(how + QStringLiteral("无法恢复为升级前的程序文件（%1），程序文件保持为该次升级的新文件；")
                                       .arg(error) +
                             again);
            }
            return ended(how + QStringLiteral("无法全部恢复为升级前的程序文件（%1），程序文件保持现状，其中可能新旧文件混杂；")
                                   .arg(error) +
                         again + leftNote);
        });
    // A run folder goes only once no record names it; a record that was neither dealt with
    // nor kept on purpose (its lock held or not a file of the user's) is named, never passed
    // over in silence.
    QStringList notes = report.notes;
    const QStringList left = places.records();
    if (left.isEmpty()) places.discard();
    else if (!mineFailed && left.size() > stays)
        notes << QStringLiteral("升级记录【%1】未能处理（其锁定文件被占用或不是本用户的普通文件），其升级运行文件夹保留未动，"
                                "在它处理之前不会升级。")
                     .arg(places.journal + u'/' + left.first());
    if (waitShown) u.ws.ui->hideWait();
    if (!notes.isEmpty())
        u.ws.ui->messageBox(notes.join(u'\n'), platform::MsgButtons::Ok,
                            mineFailed ? platform::MsgIcon::Critical : platform::MsgIcon::Information,
                            QStringLiteral("升级恢复"));
    return !mineFailed;
}

}  // namespace upd
