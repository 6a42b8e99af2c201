// The proofs of what a run made and the way back: the places of a run, the tree made
// again from the package the run kept, what the way back may remove, and the version record.
#include "updater/installproofs.h"

#include "platform/database.h"
#include "platform/dirwalk.h"
#include "archiver/rarscan.h"
#include "platform/durable.h"
#include "platform/errortexts.h"
#include "platform/fd.h"
#include "platform/journal.h"
#include "platform/pathops.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "updater/rarextract.h"
#include "updater/startup.h"
#include "updater/updater.h"
#include "updater/upgrade.h"
#include "workstation/componentregistry.h"
#include "workstation/config.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QJsonObject>
#include <QSqlRecord>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace upd {
namespace installing {

using platform::Fd;

void crashPoint(const char* name) { platform::crashPoint(kCrashVariable, name); }

RunPlaces::RunPlaces(Updater& u) {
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

void RunPlaces::findSystemFiles() { systemFiles.source = platform::clientPath(newTree, QStringLiteral("system32")); }

QStringList RunPlaces::records() const {
    return QDir(journal).entryList({kOperation + QStringLiteral("-*.json")}, QDir::Files | QDir::Hidden | QDir::System);
}

bool RunPlaces::discard() const {
    if (!records().isEmpty()) {
        log(QStringLiteral("保留本次运行的文件夹：%1 中仍有安装记录").arg(journal));
        return false;
    }
    bool ok = removeTree(done);
    if (QFileInfo::exists(run) || QFileInfo(run).isSymLink()) {
        ok = platform::renameAt(AT_FDCWD, run, AT_FDCWD, done) == 0 && ok;
        platform::syncFolder(program.root);
    }
    ok = removeTree(done) && ok;
    ok = removeTree(systemFiles.aside) && ok;
    ok = removeTree(systemFiles.swap) && ok;
    platform::syncFolder(program.root);
    if (QFileInfo(system).isDir()) platform::syncFolder(system);
    return ok;
}

namespace {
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
}  // namespace

bool keptOutOfTree(const QStringList& parts) {
    if (parts.isEmpty() || isLaunchersOwn(parts.first())) return true;
    return std::any_of(parts.begin(), parts.end(), [](const QString& part) { return isClientData(part); });
}

namespace {

// Takes out of the unpacked tree what must not be installed: client data at any depth,
// the launcher's working files at the top, and links.
// False (with *left naming it) when one of them could not be taken out.
bool pruneTree(const QString& folder, bool top, QString* left) {
    QDir dir(folder);
    bool ok = true;
    for (const QFileInfo& e : dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString name = e.fileName();
        bool gone = true;
        if (e.isSymLink()) {
            log(QStringLiteral("升级包中的链接 %1 未安装").arg(name));
            gone = removeTree(e.filePath());
        } else if (isClientData(name) || (top && isLaunchersOwn(name))) {
            log(QStringLiteral("升级包中的 %1 未安装：保留客户端自己的数据").arg(name));
            gone = removeTree(e.filePath());
        } else if (e.isDir()) {
            gone = pruneTree(e.filePath(), false, left);
        }
        if (!gone && left->isEmpty()) *left = e.filePath();
        ok = ok && gone;
    }
    return ok;
}

void makeProgramsExecutable(const QString& tree) {
    for (const char* name : {"start.exe", "Telquist.dll", "Telquist.exe", "regcomponent"}) {
        const QByteArray p = QFile::encodeName(platform::clientPath(tree, QLatin1String(name)));
        struct stat st {};
        if (::lstat(p.constData(), &st) == 0 && S_ISREG(st.st_mode))
            ::chmod(p.constData(), (st.st_mode & 0777) | S_IXUSR | ((st.st_mode & S_IRGRP) ? S_IXGRP : 0) |
                                       ((st.st_mode & S_IROTH) ? S_IXOTH : 0));
    }
}

}  // namespace

// On a station marked mixed for the release being installed, the program folder's files
// that its package replaces are worth nothing (the station stays marked until the release
// is installed whole), and their room is what a station left mixed lacks. Those the start
// needs are never among them. Only the user's own regular files at names the package holds
// and the pruning lets in, never through a link. With `remove` false nothing changes: the
// room they hold (files with no other link) is counted for the room check.
Room clearForReinstall(const RunPlaces& p, bool remove) {
    Room freed;
    Fd root;
    root.fd = ::open(QFile::encodeName(p.program.root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root.fd < 0) return freed;
    platform::FolderChain folders(root.fd, p.program.root);
    const archiver::RarScan scan = archiver::scanRar(QFile::encodeName(p.package).toStdString());
    QSet<QString> seen;
    QHash<QString, int> goneFrom;  // folder -> how many of its entries the removal takes
    for (const archiver::RarScan::File& file : scan.files) {
        if (file.dir || file.badName) continue;
        QString rel = QString::fromStdString(file.name);
        rel.replace(u'\\', u'/');
        const QStringList parts = rel.split(u'/', Qt::SkipEmptyParts);
        if (parts.isEmpty() || keptOutOfTree(parts) || parts.contains(QStringLiteral("..")) ||
            parts.contains(QStringLiteral(".")))
            continue;
        rel = parts.join(u'/');
        if (neededToStart(rel) || seen.contains(rel)) continue;
        seen.insert(rel);
        const int dir = folders.open(parts.mid(0, parts.size() - 1).join(u'/'));
        struct stat st {};
        if (dir < 0 || !platform::entryStat(dir, parts.last(), &st) || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        if (!remove) {
            if (st.st_nlink == 1) freed.bytes += qint64(st.st_blocks) * 512;
            ++freed.files;
            ++goneFrom[parts.mid(0, parts.size() - 1).join(u'/')];
            continue;
        }
        if (!platform::removeEntryAt(dir, folders.path(parts.mid(0, parts.size() - 1).join(u'/')), parts.last())) continue;
        log(QStringLiteral("程序文件新旧混杂：重新安装该版本前已删除 %1").arg(rel));
        // its folders too, once empty: the tree makes them again
        for (qsizetype n = parts.size() - 1; n > 0; --n) {
            const int up = folders.open(parts.mid(0, n - 1).join(u'/'));
            const int self = up < 0 ? -1 : platform::openFolderAt(up, parts[n - 1]);
            QStringList names;
            const bool empty = self >= 0 && platform::namesAt(self, &names) && names.isEmpty();
            if (self >= 0) ::close(self);
            if (!empty || !platform::removeEntryAt(up, folders.path(parts.mid(0, n - 1).join(u'/')), parts[n - 1])) break;
        }
    }
    if (remove) {
        platform::syncFolder(p.program.root);
        return freed;
    }
    // The folders that the removal leaves empty go too, deepest first.
    QStringList emptied = goneFrom.keys();
    std::sort(emptied.begin(), emptied.end(), [](const QString& a, const QString& b) { return a.count(u'/') > b.count(u'/'); });
    for (qsizetype i = 0; i < emptied.size(); ++i) {
        const QString rel = emptied[i];
        if (rel.isEmpty()) continue;
        const QString parent = rel.contains(u'/') ? rel.left(rel.lastIndexOf(u'/')) : QString();
        const int up = folders.open(parent);
        const int self = up < 0 ? -1 : platform::openFolderAt(up, rel.mid(rel.lastIndexOf(u'/') + 1));
        QStringList names;
        struct stat st {};
        const bool empty = self >= 0 && platform::namesAt(self, &names) && names.size() == goneFrom.value(rel) &&
                           ::fstat(self, &st) == 0;
        if (self >= 0) ::close(self);
        if (!empty) continue;
        freed.bytes += qint64(st.st_blocks) * 512;
        ++freed.files;
        if (!goneFrom.contains(parent)) emptied << parent;
        ++goneFrom[parent];
    }
    return freed;
}

// Every file and folder of a tree on disk, with the run's other files.
int flushTree(const QString& root, const QStringList& more) {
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
QString prepareTree(RunPlaces& p) {
    QString left;
    if (!pruneTree(p.newTree, true, &left)) return QStringLiteral("升级包中的【%1】无法从解压的文件中去除").arg(left);
    const QString along = p.newTree + QStringLiteral("/setup.rar");
    if (!QFileInfo::exists(along) && platform::linkPath(p.package, along) != 0)
        if (const int rc = copyFileDurably(p.package, along, 0644))
            return QStringLiteral("无法写入【%1】：%2").arg(along, platform::systemErrorText(rc));
    makeProgramsExecutable(p.newTree);
    p.findSystemFiles();
    return {};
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

namespace {
QString databaseFile(Updater& u) { return platform::connStrFile(ws::ProjectDbConnStr(u.ws)); }
}  // namespace

int rowFailure(Updater& u, const platform::VbError& e) {
    log(QStringLiteral("版本记录未写入：") + e.description());
    // SQLite says a full disk in its own words; a disk left without a free block says it too.
    const bool full = e.description().contains(QLatin1String("database or disk is full"), Qt::CaseInsensitive) ||
                      diskFull(EIO, QFileInfo(databaseFile(u)).absolutePath());
    return full ? ENOSPC : EIO;
}

QString rowFailureText(Updater& u, int rc, bool namesFull) {
    const QString file = databaseFile(u);
    if (rc != ENOSPC) return QStringLiteral("版本记录无法写入（数据库【%1】写入出错）").arg(file);
    return namesFull ? QStringLiteral("版本记录无法写入（%1）").arg(diskFullNote(QFileInfo(file).absolutePath()))
                     : QStringLiteral("版本记录无法写入");
}

// The scoring component, once the program files are the new ones: registered when the
// installed tree brought it (the program folder keeps the tree's system32, as the layout
// has it). Until it is done, the record or the station's mark says it is still to do.
// "" when it is registered (*done true) or the tree brought none, else why not.
QString registerInstalledComponent(Updater& u, const RunPlaces& p, bool* done) {
    // Registered through the registration program with its time limit, so that the
    // component is in the registry before the client starts.
    const QString installed = platform::clientPath(p.program.root, QStringLiteral("system32")) + QStringLiteral("/Tarrowin.dll");
    if (!QFileInfo(installed).isFile()) return {};
    const QString lib = p.system + QStringLiteral("/Tarrowin.dll");
    if (!isPresent(lib)) return QStringLiteral("系统文件夹中没有 %1").arg(lib);
    QString why;
    if (!RegisterComponent(u, lib, false, &why)) return why;
    if (done) *done = true;
    return {};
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
        log(QStringLiteral("%1 的注册表项未删除：%2").arg(lib, error));
}

// The tree in place and on disk (the run may have got anywhere in "replacing" before).
int putInPlace(const RunPlaces& p, QString* error, const std::function<void()>& perFile, QString* failedAt) {
    auto at = [&](const InstallTarget& t, int rc) {
        if (rc && failedAt) *failedAt = t.root;
        return rc;
    };
    if (int rc = replaceFiles(p.program, error, perFile)) return at(p.program, rc);
    if (QFileInfo(p.systemFiles.source).isDir()) {
        // A library in it is loaded only from a folder others cannot write. A folder that
        // cannot be made fails the copies into it, which say why.
        (void)platform::makeFolders(p.system, 0755);
        if (int rc = replaceFiles(p.systemFiles, error, perFile)) return at(p.systemFiles, rc);
    }
    crashPoint("replaced");
    if (int rc = flushTarget(p.program)) return at(p.program, rc);
    if (QFileInfo(p.systemFiles.source).isDir())
        if (int rc = flushTarget(p.systemFiles)) return at(p.systemFiles, rc);
    return 0;
}

// Whether the way back may remove an entry that the list says the run created: only a
// name that the pruning lets into a tree (never the client's data, nor the launcher's own
// names at the top), and one that the run's verified tree (`tree`) holds: without that
// tree nothing is proved the run's.
std::function<bool(const QString&)> removable(const QString& tree) {
    return [tree](const QString& rel) {
        const QString path = rel.endsWith(u'/') ? rel.chopped(1) : rel;
        const QStringList parts = path.split(u'/');
        if (isLaunchersOwn(parts.first())) return false;
        for (const QString& part : parts)
            if (isClientData(part)) return false;
        if (tree.isEmpty()) return false;  // nothing proves the run made it
        struct stat st {};
        return ::lstat(QFile::encodeName(tree + u'/' + path).constData(), &st) == 0 &&
               (rel.endsWith(u'/') ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
    };
}

// Both folders back from the originals the run kept; the system folder's only when the
// run kept a list for it (its tree had files for it). treeKnown: the run's tree was made
// from its verified package, and only names it holds are removed. `left` gets the created
// entries that stay.
int takeBack(const RunPlaces& p, QString* error, bool treeKnown, QStringList* left, QString* failedAt) {
    int rc = rollBack(p.program, error, removable(treeKnown ? p.program.source : QString()), left);
    if (failedAt) *failedAt = p.program.root;
    if (QFileInfo::exists(p.systemFiles.made)) {
        QString more;
        if (const int s = rollBack(p.systemFiles, &more, removable(treeKnown ? p.systemFiles.source : QString()), left);
            s && (!rc || rc == ENOENT)) {
            rc = s;
            if (error) *error = more;
            if (failedAt) *failedAt = p.systemFiles.root;
        }
    }
    return rc;
}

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

// The run's tree, once the package kept in the run folder is shown to be the one the
// manifest signs, proved against that package by streaming and put right where it
// differs: what a recovery puts in place is then what the run would have, whatever lay in
// the run folder's tree. It writes only what it puts right, and flushes the tree only when
// the run had not (`flushed`: the record says the tree was on disk before it began).
// "" when the tree is there; otherwise why not, with *rc the errno when that may pass
// (a read that failed, no room to put a file right) and *at the folder it concerns.
QString remakeTree(Updater& u, RunPlaces& p, const Manifest& m, bool flushed, int* rc, QString* at) {
    int ignored = 0;
    QString where;
    if (!rc) rc = &ignored;
    if (!at) at = &where;
    *rc = 0;
    *at = p.run;
    Fd package;
    package.fd = platform::openFileAt(AT_FDCWD, p.package, O_RDONLY);
    struct stat st {};
    if (package.fd < 0 && errno != ENOENT && errno != ELOOP) {
        *rc = errno;
        return QStringLiteral("升级运行文件夹中的升级包无法读取：") + platform::systemErrorText(*rc);
    }
    if (package.fd < 0 || ::fstat(package.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return QStringLiteral("升级运行文件夹中没有该次升级的升级包");
    qint64 size = 0;
    QByteArray sha;
    if (st.st_size == m.size && !digestFd(package.fd, &size, &sha)) {
        *rc = errno ? errno : EIO;
        return QStringLiteral("升级运行文件夹中的升级包无法读取：") + platform::systemErrorText(*rc);
    }
    if (st.st_size != m.size || size != m.size || sha != m.sha256)
        return QStringLiteral("升级运行文件夹中的升级包与签名的升级清单不符");
    const TreeProof proof = proveTree(package.fd, p.newTree, [&u] { u.doEvents(); });
    if (proof.outcome == TreeProof::Outcome::NotMade) {
        // Nothing is known of the tree: it stays as it is, and so does the record.
        log(QStringLiteral("恢复：无法核对本次运行解压的文件：") + proof.why);
        *rc = proof.rc;
        *at = proof.at;
        return QStringLiteral("无法核对该次升级解压的文件（%1）").arg(proof.why);
    }
    if (proof.outcome == TreeProof::Outcome::Differs) {
        log(QStringLiteral("恢复：本次运行解压的文件与升级包不符（%1），已按升级包改正")
                .arg(namesInBrief(proof.differing + proof.extra, p.newTree)));
        QString why;
        if (const int failed = repairTree(package.fd, p.newTree, proof, &why)) {
            if (failed != ENOENT) {
                *rc = failed;
                *at = p.program.root;
            }
            return QStringLiteral("无法按升级包改正该次升级解压的文件（%1）").arg(why);
        }
        flushed = false;
    }
    if (const QString why = prepareTree(p); !why.isEmpty()) {
        *rc = diskFull(EIO, p.program.root) ? ENOSPC : 0;
        *at = p.program.root;
        return why;
    }
    if (!flushed)
        if (const int failed = flushTree(p.newTree)) {
            *rc = failed;
            *at = p.program.root;
            return QStringLiteral("无法写入磁盘：") + platform::systemErrorText(failed);
        }
    return {};
}

QString namesInBrief(const QStringList& names, const QString& folder, int shown) {
    QStringList some = names.mid(0, shown);
    if (!folder.isEmpty())
        for (QString& n : some) n = folder + u'/' + n;
    QString out = QStringLiteral("【%1】").arg(some.join(QStringLiteral("】【")));
    if (names.size() > shown) out += QStringLiteral("等 %1 个（另有 %2 个未列出）").arg(names.size()).arg(names.size() - shown);
    return out;
}

}  // namespace installing

qint64 recordedRelease(Updater& u, const QString& versionT) {
    try {
        platform::Database db(ws::ProjectDbConnStr(u.ws), true);
        if (!db.tableExists(QStringLiteral("versionrelease"))) return 0;
        const QVariant v = db.scalar(QStringLiteral("SELECT release FROM versionrelease WHERE versionT = ?"), {versionT});
        if (!v.isValid()) return 0;
        // Read as the manifest writes it: a stored number out of range (say one beyond the
        // largest) would otherwise refuse every later release, or let an older one in.
        const qint64 n = v.isNull() ? -1 : releaseFromText(v.toString().toLatin1());
        if (n < 0) log(QStringLiteral("发布序号无法使用：") + v.toString());
        return n;
    } catch (const platform::VbError& e) {
        // Without the recorded number no package can be shown to be newer.
        log(QStringLiteral("发布序号无法读取：") + e.description());
        return -1;
    }
}

}  // namespace upd
