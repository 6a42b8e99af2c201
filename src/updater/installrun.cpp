// InstallSetup: the package checked whole against its signed manifest before any byte of
// it is parsed, copied into the run's private folder, unpacked there, and put in place in
// journaled phases:
//   begun      the tree is unpacked and on disk; the files it replaces are being kept
//              aside (the program folder is not touched yet)
//   replacing  every replaced file is kept aside: the tree goes in place
//   undoing    a failure: the kept files go back
//   installed  the tree is in place and on disk: registration, version row, clean-up
// The record goes last, after the version row, the release number and the registration.
// The run folder (the user's own, mode 0700) keeps, besides the tree, the verified package
// and its signed manifest until the record ends.
#include "updater/installproofs.h"
#include "updater/stationmark.h"

#include "archiver/rarscan.h"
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
#include <sys/statvfs.h>
#include <unistd.h>

namespace upd {

using namespace installing;

namespace {

using platform::Fd;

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
// `sig` gets the bytes that were verified. *mixed: the refusal is that of a station marked
// mixed, said as such (the manifest is sound); it comes whether or not the package was
// fetched.
QString checkManifest(Updater& u, const QString& archivePath, Manifest& m, QByteArray& sig, bool* mixed) {
    *mixed = false;
    const QByteArray keyText = u.setting(QStringLiteral("public_key")).toLatin1();
    if (keyText.isEmpty()) {
        // A settings file that others could write is not read: say so, it is why no key is set.
        const QString why = u.ws.settings.problem();
        return why.isEmpty() ? QStringLiteral("未配置升级包验证公钥，所有升级包都将被拒绝")
                             : QStringLiteral("未配置升级包验证公钥（%1），所有升级包都将被拒绝").arg(why);
    }
    const QByteArray key = decodeKey(keyText, 32);
    if (key.isEmpty()) return QStringLiteral("升级包验证公钥无效，所有升级包都将被拒绝");
    // A package that was not fetched: only a signature that shows why is read.
    const bool packageThere = QFileInfo(archivePath).isFile();
    const QString missing = u.form.downloadError.isEmpty()
                                ? QStringLiteral("升级包不存在")
                                : QStringLiteral("升级包不存在（下载失败：%1）").arg(u.form.downloadError);
    if (!packageThere && !QFileInfo::exists(archivePath + QStringLiteral(".sig"))) return missing;
    QString problem;
    Fd sigFd;
    sigFd.fd = openOwnFile(archivePath + QStringLiteral(".sig"), QStringLiteral("升级包的签名文件"), &problem);
    if (sigFd.fd < 0) return !packageThere ? missing : problem.isEmpty() ? QStringLiteral("升级包没有签名") : problem;
    QFile sigFile;
    if (!sigFile.open(sigFd.fd, QIODevice::ReadOnly)) return QStringLiteral("升级包没有签名");
    sig = sigFile.read(kMaxSigBytes + 1);
    const QString why = verifySig(sig, key, &m);
    if (!why.isEmpty()) return !packageThere ? missing : QStringLiteral("升级包签名检查未通过（%1）").arg(why);
    const UpgradeState& f = u.form;
    if (m.version != f.Text1 || m.updateTime != f.Text2 || m.itemId != f.item_id)
        return !packageThere ? missing : QStringLiteral("升级包不是服务器公布的版本 %1").arg(f.Text1);
    const qint64 installed = recordedRelease(u, versionTOf(f.item_id));
    if (installed < 0) return QStringLiteral("无法读取已安装的发布序号");
    if (const QString refusal = mixedRefusal(u, m, installed); !refusal.isEmpty()) {
        *mixed = true;
        return refusal;
    }
    if (!packageThere) return missing;
    // Never a lower release, and the installed one only once more when the station is marked mixed.
    const qint64 again = reinstallRelease(u, versionTOf(f.item_id));
    if (m.release > installed || (m.release == installed && again == installed)) return {};
    return QStringLiteral("升级包的发布序号 %1 不大于已安装的发布序号 %2，不能退回旧版本或重装已安装的版本")
        .arg(m.release)
        .arg(installed);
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

// What a step of the run needs of the file system of `folder`: bytes and new files.
struct Need {
    QString folder;
    qint64 bytes = 0, files = 0;
};

qint64 megabytes(qint64 bytes, bool up) { return (bytes + (up ? (1 << 20) - 1 : 0)) >> 20; }

// "" when each file system has room for what the steps need on it (needs on one file
// system added up), else what the update needs and what is free. A folder that cannot be
// looked at is left to the write itself to say.
QString roomFor(const std::vector<Need>& needs) {
    struct Fs {
        dev_t dev;
        Need need;
        struct statvfs v;
    };
    std::vector<Fs> all;
    for (const Need& n : needs) {
        struct stat st {};
        struct statvfs v {};
        const QByteArray path = QFile::encodeName(n.folder);
        if (::stat(path.constData(), &st) != 0 || ::statvfs(path.constData(), &v) != 0) continue;
        auto same = std::find_if(all.begin(), all.end(), [&](const Fs& f) { return f.dev == st.st_dev; });
        if (same == all.end()) {
            all.push_back({st.st_dev, n, v});
        } else {
            same->need.bytes += n.bytes;
            same->need.files += n.files;
        }
    }
    for (const Fs& f : all) {
        const qint64 free = qint64(f.v.f_bavail) * qint64(f.v.f_frsize);
        if (f.need.bytes > free)
            return QStringLiteral("磁盘空间不足：【%1】所在的磁盘需要约 %2 MB，可用 %3 MB，本次不升级")
                .arg(f.need.folder)
                .arg(megabytes(f.need.bytes, true))
                .arg(megabytes(free, false));
        if (f.v.f_files > 0 && f.need.files > qint64(f.v.f_favail))
            return QStringLiteral("磁盘空间不足：【%1】所在的磁盘需要约 %2 个文件的位置，只余 %3 个，本次不升级")
                .arg(f.need.folder)
                .arg(f.need.files)
                .arg(qint64(f.v.f_favail));
    }
    return {};
}

// What unpacking and installing the run's package needs, by the sizes its headers list.
// In the program folder: the tree; the room to prove one of its entries again after a cut
// (a recovery never unpacks a second tree); on tmpfs a link takes a file's place too, so
// the kept originals and the names the tree is put in place under are counted as files;
// the list of what is kept. In the system folder, when that is another file system, the
// copies of its system files (the kept originals are hard links and need no room). Beside
// the database, its journal for the version row and the station's marks; beside the
// records, a record replaced.
std::vector<Need> unpackedNeeds(Updater& u, const RunPlaces& p, const QString& package) {
    constexpr qint64 kBlock = 4096;
    const archiver::RarScan scan = archiver::scanRar(QFile::encodeName(package).toStdString());
    Need tree{p.program.root}, system{p.system, 0, 2};  // the system folder's kept-aside folder and swap
    qint64 largest = 0, names = 0;
    for (const archiver::RarScan::File& file : scan.files) {
        const qint64 blocks = (qint64(std::min<uint64_t>(file.size, uint64_t(1) << 50)) + kBlock - 1) / kBlock * kBlock;
        tree.files += 3;
        names += qint64(file.name.size()) + 16;
        if (file.dir) {
            tree.bytes += 3 * kBlock;  // a folder of the tree, of the kept originals and of the proof
            continue;
        }
        tree.bytes += blocks;
        largest = std::max(largest, blocks);
        QString name = QString::fromStdString(file.name);
        name.replace(u'\\', u'/');
        const QStringList parts = name.split(u'/', Qt::SkipEmptyParts);
        if (parts.size() == 2 && parts.first().compare(QLatin1String("system32"), Qt::CaseInsensitive) == 0) {
            system.bytes += blocks;
            ++system.files;
        }
    }
    tree.bytes += largest + (names + kBlock - 1) / kBlock * kBlock + kBlock;
    tree.files += 8;
    std::vector<Need> out{tree,
                          {QFileInfo(platform::connStrFile(ws::ProjectDbConnStr(u.ws))).absolutePath(), 32 * kBlock, 2},
                          {p.journal, 2 * kBlock, 3}};
    struct stat a {}, b {};
    if (::stat(QFile::encodeName(p.program.root).constData(), &a) != 0 ||
        ::stat(QFile::encodeName(p.system).constData(), &b) != 0 || a.st_dev != b.st_dev)
        out.push_back(system);
    return out;
}

}  // namespace

Room installRoom(Updater& u, const QString& package) {
    const RunPlaces places(u);
    struct stat root {};
    ::stat(QFile::encodeName(places.program.root).constData(), &root);
    Room need;
    for (const Need& n : unpackedNeeds(u, places, package)) {
        struct stat st {};
        if (::stat(QFile::encodeName(n.folder).constData(), &st) != 0 || st.st_dev != root.st_dev) continue;
        need.bytes += n.bytes;
        need.files += n.files;
    }
    // The download (and its signature) stays beside the run's copy until that copy is
    // verified; the run keeps the manifest it verified.
    const qint64 size = (QFileInfo(package).size() + 4095) / 4096 * 4096;
    need.bytes = size + 4096 + std::max(size, need.bytes + 4096);
    need.files = std::max<qint64>(need.files, 3) + 5;
    return need;
}

bool InstallSetup(Updater& u, const QString& archivePath) {
    UpgradeState& f = u.form;
    u.ws.err.clear();
    u.ws.ui->setWaitMessage(QStringLiteral("正在校验升级包......"));
    u.doEvents();
    auto refuse = [&](const QString& why) {
        log(QStringLiteral("升级包已拒绝：") + why);
        f.Label2 = QStringLiteral("升级包未通过校验，已拒绝：") + why;
        return false;
    };
    // No package because the download failed: that is what the operator is told, not a refusal.
    if (!f.downloadError.isEmpty() && !QFileInfo::exists(archivePath)) {
        log(QStringLiteral("没有升级包：下载失败：") + f.downloadError);
        f.Label2 = QStringLiteral("升级包不存在（下载失败：%1）").arg(f.downloadError);
        return false;
    }
    // 1. The signed manifest, read from the user's own file.
    Manifest m;
    QByteArray signedManifest;
    bool mixed = false;
    if (const QString why = checkManifest(u, archivePath, m, signedManifest, &mixed); !why.isEmpty()) {
        if (!mixed) return refuse(why);
        log(QStringLiteral("升级包未安装：") + why);
        f.Label2 = why;
        return false;
    }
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
    // A write of the run that failed, said with the full disk when that is why: `folder` is
    // where the failed write went.
    auto writeFailed = [&](const QString& what, const QString& folder, int rc) {
        f.Label2 = QStringLiteral("%1：%2").arg(what, platform::systemErrorText(rc)) +
                   (diskFull(rc, folder) ? QStringLiteral("（%1）").arg(diskFullNote(folder)) : QString());
        log(f.Label2);
        return false;
    };
    if (const QString why = roomFor({{places.program.root, m.size, 3}}); !why.isEmpty()) {
        f.Label2 = why;
        log(why);
        return false;
    }
    Fd runFolder;
    if (::mkdir(QFile::encodeName(places.run).constData(), 0700) != 0 ||
        (runFolder.fd = ::open(QFile::encodeName(places.run).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0)
        return writeFailed(QStringLiteral("无法创建升级运行文件夹【%1】").arg(places.run), places.program.root, errno);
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
    if (const int rc = writeFileDurably(places.manifest, signedManifest))
        return writeFailed(QStringLiteral("无法把升级清单保存到升级运行文件夹【%1】").arg(places.run), places.program.root, rc);
    Fd copy;
    {
        int rc = 0;
        const QString why = copyChecked(u, package.fd, runFolder.fd, m, &copy, &rc);
        if (rc) return writeFailed(QStringLiteral("无法把升级包保存到升级运行文件夹【%1】").arg(places.run), places.program.root, rc);
        if (!why.isEmpty()) return refuse(why);
    }
    ::close(std::exchange(package.fd, -1));  // only the copy is read from here on
    // The download is no longer needed: the run keeps its own verified copy, which alone
    // stays at rest (as the installed setup.rar).
    if (archivePath == u.path(QStringLiteral("tmp")) + QStringLiteral("/setup.rar") &&
        ::unlink(QFile::encodeName(archivePath).constData()) != 0)
        log(QStringLiteral("下载的升级包未能删除：") + platform::systemErrorText(errno));
    // A station left mixed gets its release again in the room the installation asked for:
    // what the package replaces goes first.
    if (copies && reinstallRelease(u, versionTOf(f.item_id)) == m.release) clearForReinstall(places);
    if (const QString why = roomFor(unpackedNeeds(u, places, places.package)); !why.isEmpty()) {
        f.Label2 = why;
        log(why);
        return false;
    }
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
        log(QStringLiteral("解压：") + QString::fromLocal8Bit(e.what()));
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

    // The system folder takes the package's system files and loads the component from them:
    // one that others can write is not used, and nothing is installed.
    const bool systemFiles = QFileInfo(places.systemFiles.source).isDir();
    if (systemFiles)
        if (const QString why = systemFolderProblem(u); !why.isEmpty()) return copyFailed(why);

    // 3. Journaled: the files it replaces kept aside, then the tree put in place.
    std::unique_ptr<platform::JournalRecord> record = platform::JournalRecord::begin(places.journal, kOperation,
                                                                                           recordFields(release, signedManifest));
    // A record that cannot be written names the full disk of the journal when that is why.
    auto recordFailed = [&](int rc) {
        return QStringLiteral("无法写入升级记录") +
               (diskFull(rc ? rc : EIO, places.journal) ? QStringLiteral("（%1）").arg(diskFullNote(places.journal)) : QString());
    };
    if (!record) return copyFailed(recordFailed(errno));
    crashPoint("begun");
    QString error;
    QString failedAt = places.program.root;  // the folder whose write failed
    int aside = keepAside(places.program, &error);
    if (!aside && systemFiles && (aside = keepAside(places.systemFiles, &error))) failedAt = places.system;
    if (aside) {
        record->finish();
        if (diskFull(aside, failedAt)) error += QStringLiteral("（%1）").arg(diskFullNote(failedAt));
        return copyFailed(error);
    }
    crashPoint("aside");
    if (!record->setPhase(QStringLiteral("replacing"))) {
        const QString why = recordFailed(errno);
        record->finish();
        return copyFailed(why);
    }
    WaitProgress progress{u, places.program.fileCount() + places.systemFiles.fileCount()};
    const qint64 half = progress.total / 2;
    int failed = putInPlace(
        places, &error,
        [&] {
            progress.step();
            if (progress.done == half) crashPoint("replacing");
        },
        &failedAt);
    if (!failed) {
        if (!record->setPhase(QStringLiteral("installed"))) {
            failed = errno ? errno : EIO;
            error = QStringLiteral("无法写入升级记录");
            failedAt = places.journal;
        }
    }
    bool rowFailed = false;
    if (!failed) {
        crashPoint("installed");
        try {
            recordRelease(u, release);
        } catch (const platform::VbError& e) {
            failed = rowFailure(u, e);
            rowFailed = true;
            error = QStringLiteral("升级失败，") + rowFailureText(u, failed, false);
            failedAt = QFileInfo(platform::connStrFile(ws::ProjectDbConnStr(u.ws))).absolutePath();
        }
    }
    if (failed) {
        // Back to the program folder as it was; the record says so until it is done.
        log(QStringLiteral("安装失败：") + error);
        const bool full = diskFull(failed, failedAt);
        if (!record->setPhase(QStringLiteral("undoing")))
            log(QStringLiteral("无法在操作记录中写入“正在撤销”，撤销照常进行"));
        QString undoError, undoAt;
        QStringList left;
        const int undone = takeBack(places, &undoError, true, &left, &undoAt);
        forgetRemovedComponent(u, places);
        u.ws.err.set(platform::VbError(failed, error));
        if (full) error += QStringLiteral("（%1）").arg(diskFullNote(failedAt));
        if (undone) {
            // The record stays: the next start puts the program files right.
            log(QStringLiteral("未能完全恢复原状：") + undoError);
            discardRun.armed = false;
            record.reset();
            const QString mixed = QStringLiteral("软件升级失败！错误：文件复制失败！") + error +
                                  QStringLiteral("\n恢复为升级前的程序文件也未能完成（%1）：程序文件现为新旧混杂，"
                                                 "不能使用；下次启动%2时将自动恢复。升级程序现在退出。")
                                      .arg(undoError, diskFull(undone, undoAt) ? QStringLiteral("且磁盘有空间")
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
    // naming a library that went back. A failed registration does not stop the run: the
    // station keeps the mark that it is still to do, and every start tries again.
    bool registered = false;
    if (const QString why = registerInstalledComponent(u, places, &registered); !why.isEmpty()) {
        const QString text = notRegistered(release.version, why);
        log(QStringLiteral("已安装，组件未注册：") + why);
        if (!markComponentToRegister(u, release.version)) {
            // Without the mark the record stays, saying that only the registration is left:
            // the next start registers.
            if (!record->set(QStringLiteral("registration"), QStringLiteral("pending")))
                log(QStringLiteral("操作记录未能记下只剩组件注册未完成"));
            discardRun.armed = false;
            record.reset();
        }
        f.Label2 = text;
        u.ws.ui->messageBox(text, platform::MsgButtons::Ok, platform::MsgIcon::Exclamation);
    } else if (registered) {
        clearComponentToRegister(u);
    }
    if (record) {
        crashPoint("committed");
        // The record goes before the run folder it names: a cut between them leaves a run
        // folder that no record names, which the next start removes.
        record->finish();
        crashPoint("cleaned");
        discardRun.armed = false;
        places.discard();
    }

    const QString start = u.path(QStringLiteral("start.exe"));
    struct stat st {};
    if (::lstat(QFile::encodeName(start).constData(), &st) == 0) {
        if (const QString why = ownFileProblem(start, st); !why.isEmpty()) {
            log(QStringLiteral("start.exe 未启动：") + why);
            u.ws.ui->messageBox(QStringLiteral("未启动 start.exe：") + why, platform::MsgButtons::Ok,
                                platform::MsgIcon::Exclamation);
        } else {
            if (!u.start(start, {})) log(QStringLiteral("start.exe 无法启动"));
            u.end(QStringLiteral("start.exe started"));
        }
    }
    f.ProgressBar2 = 100;
    return true;
}

}  // namespace upd
