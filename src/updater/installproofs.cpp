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
#include <QDirIterator>
#include <QSet>
#include <QFile>
#include <QFileInfo>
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

// Takes out of the unpacked tree what must not be installed: client data at any depth,
// the launcher's working files at the top, and links.
void pruneTree(const QString& folder, bool top) {
    QDir dir(folder);
    for (const QFileInfo& e : dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString name = e.fileName();
        if (e.isSymLink()) {
            log(QStringLiteral("升级包中的链接 %1 未安装").arg(name));
            QFile::remove(e.filePath());
        } else if (isClientData(name) || (top && isLaunchersOwn(name))) {
            log(QStringLiteral("升级包中的 %1 未安装：保留客户端自己的数据").arg(name));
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

}  // namespace

// On a station marked mixed for the release being installed: the program folder's files
// that its package replaces are removed before the tree is unpacked. None of them is worth
// keeping (the station stays marked until the release is installed whole), and their room
// is what a station left mixed lacks for the installation. Only the user's own regular
// files at names the package holds and the pruning lets in, never through a link.
void clearForReinstall(const RunPlaces& p) {
    const archiver::RarScan scan = archiver::scanRar(QFile::encodeName(p.package).toStdString());
    for (const archiver::RarScan::File& file : scan.files) {
        if (file.dir || file.badName) continue;
        QString rel = QString::fromStdString(file.name);
        rel.replace(u'\\', u'/');
        const QStringList parts = rel.split(u'/', Qt::SkipEmptyParts);
        if (parts.isEmpty() || isLaunchersOwn(parts.first())) continue;
        bool ok = true;
        QString path = p.program.root;
        for (const QString& part : parts) {
            struct stat st {};
            path += u'/' + part;
            ok = ok && part != QLatin1String("..") && part != QLatin1String(".") && !isClientData(part) &&
                 ::lstat(QFile::encodeName(path).constData(), &st) == 0 && st.st_uid == ::geteuid() &&
                 (&part == &parts.last() ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode));
        }
        if (!ok || ::unlink(QFile::encodeName(path).constData()) != 0) continue;
        log(QStringLiteral("程序文件新旧混杂：重新安装该版本前已删除 %1").arg(rel));
        // its folders too, once empty: the tree makes them again
        for (qsizetype n = parts.size() - 1; n > 0; --n)
            if (::rmdir(QFile::encodeName(p.program.root + u'/' + parts.mid(0, n).join(u'/')).constData()) != 0) break;
    }
    platform::syncFolder(p.program.root);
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

namespace {

archiver::ExtractOptions unpackOptions(Updater& u, int packageFd) {
    archiver::ExtractOptions options;
    options.mode = archiver::ExtractOptions::Mode::Unpack;
    options.fd = packageFd;
    options.rarOnly = true;
    options.limits = archiver::ExtractLimits::fromSettings(u.ws.settings);
    options.startWriteback = true;
    return options;
}

// Whether two files hold the same bytes.
bool sameBytes(const QString& a, const QString& b) {
    QFile fa(a), fb(b);
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.size() != fb.size()) return false;
    while (!fa.atEnd()) {
        const QByteArray x = fa.read(1 << 20), y = fb.read(1 << 20);
        if (x.isEmpty() || x != y) return false;
    }
    return fb.atEnd();
}

// Whether the tree a run unpacked is still exactly what its package (open at `packageFd`,
// shown to be the one the manifest signs) makes of it: each entry is unpacked on its own
// into a scratch folder of the run, compared with the tree's file and removed before the
// next, so the proof needs the room of one entry and never of a second tree.
bool treeMatchesPackage(Updater& u, const RunPlaces& p, int packageFd) {
    const QString scratch = p.run + QStringLiteral("/check");
    removeTree(scratch);
    struct stat st {};
    if (::lstat(QFile::encodeName(p.newTree).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (::lseek(packageFd, 0, SEEK_SET) != 0) return false;
    QSet<QString> files, folders;
    bool same = true;
    // Every file the scratch folder holds so far, compared with the tree's and removed.
    auto compareDone = [&] {
        QDirIterator it(scratch, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QFileInfo info = it.fileInfo();
            const QString rel = path.mid(scratch.size() + 1);
            const QStringList parts = rel.split(u'/');
            bool pruned = info.isSymLink() || isLaunchersOwn(parts.first());
            for (const QString& part : parts) pruned = pruned || isClientData(part);
            if (info.isDir() && !info.isSymLink()) {
                if (!pruned) folders.insert(rel);
                continue;
            }
            if (!pruned) {
                const QString mine = p.newTree + u'/' + rel;
                struct stat t {};
                if (::lstat(QFile::encodeName(mine).constData(), &t) != 0 || !S_ISREG(t.st_mode) || !sameBytes(path, mine))
                    same = false;
                files.insert(rel);
            }
            ::unlink(QFile::encodeName(path).constData());
        }
    };
    archiver::ExtractOptions options = unpackOptions(u, packageFd);
    options.onEntry = [&] {
        u.doEvents();
        if (same) compareDone();
    };
    const archiver::ExtractResult r = archiver::extractArchive(p.package, scratch, options);
    if (r.ok() && same) compareDone();
    removeTree(scratch);
    if (!r.ok() || !same) return false;
    // Nothing in the tree that the package does not make: its files, their folders and the
    // package itself (put beside them as setup.rar).
    for (const QString& rel : files)
        for (qsizetype at = rel.indexOf(u'/'); at > 0; at = rel.indexOf(u'/', at + 1)) folders.insert(rel.left(at));
    InstallTarget tree;
    tree.source = p.newTree;
    for (const QString& rel : tree.entries()) {
        if (rel.endsWith(u'/') ? folders.contains(rel.chopped(1)) : files.contains(rel)) continue;
        struct stat a {}, b {};
        const bool thePackage = rel == QLatin1String("setup.rar") && !files.contains(rel) &&
                                ::stat(QFile::encodeName(p.newTree + u'/' + rel).constData(), &a) == 0 &&
                                ::fstat(packageFd, &b) == 0 &&
                                ((a.st_dev == b.st_dev && a.st_ino == b.st_ino) || sameBytes(p.newTree + u'/' + rel, p.package));
        if (!thePackage) return false;
    }
    return true;
}

}  // namespace

// The run's tree, once the package kept in the run folder is shown to be the one the
// manifest signs: the tree the run unpacked when it is still exactly what that package
// makes, else made again from it. What a recovery puts in place is then what the run
// would have, whatever lay in the run folder's tree. "" when it is there.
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
    if (!treeMatchesPackage(u, p, package.fd)) {
        log(QStringLiteral("恢复：本次运行解压的文件与升级包不符，已重新解压"));
        removeTree(p.newTree);
        if (::lseek(package.fd, 0, SEEK_SET) != 0) return QStringLiteral("升级运行文件夹中的升级包无法读取");
        archiver::ExtractOptions options = unpackOptions(u, package.fd);
        options.onEntry = [&u] { u.doEvents(); };
        const archiver::ExtractResult r = archiver::extractArchive(p.package, p.newTree, options);
        if (!r.ok()) return QStringLiteral("升级包无法再次解压：") + r.error;
    }
    prepareTree(p);
    if (const int rc = flushTree(p.newTree)) return QStringLiteral("无法写入磁盘：") + platform::systemErrorText(rc);
    return {};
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
