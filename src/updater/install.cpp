// InstallSetup: the package is checked against its signed manifest, unpacked into tmp
// and copied over the program folder in a way that can be undone; the version row is
// written last.
#include "platform/database.h"
#include "platform/errortexts.h"
#include "platform/fd.h"
#include "updater/package.h"
#include "updater/rarextract.h"
#include "updater/replacement.h"
#include "updater/startup.h"
#include "updater/updater.h"
#include "updater/upgrade.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace upd {

namespace {

using platform::Fd;

// The package check: signature with the configured key, then the version of the version
// reply; the size and digest of the open file are checked on the very bytes unpacked.
QString checkPackage(Updater& u, const QString& archivePath, Fd& file, Manifest& m) {
    const QByteArray keyText = u.setting(QStringLiteral("public_key")).toLatin1();
    if (keyText.isEmpty()) return QStringLiteral("未配置升级包验证公钥，所有升级包都将被拒绝");
    const QByteArray key = decodeKey(keyText, 32);
    if (key.isEmpty()) return QStringLiteral("升级包验证公钥无效，所有升级包都将被拒绝");
    file.fd = ::open(QFile::encodeName(archivePath).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return QStringLiteral("升级包不存在");
    QFile sigFile(archivePath + QStringLiteral(".sig"));
    if (!sigFile.open(QIODevice::ReadOnly)) return QStringLiteral("升级包没有签名");
    const QByteArray sig = sigFile.read(kMaxSigBytes + 1);
    const QString why = verifySig(sig, key, &m);
    if (!why.isEmpty()) return QStringLiteral("升级包签名检查未通过（%1）").arg(why);
    const UpgradeState& f = u.form;
    if (m.version != f.Text1 || m.updateTime != f.Text2 || m.itemId != f.item_id)
        return QStringLiteral("升级包不是服务器公布的版本 %1").arg(f.Text1);
    return {};
}

// Settings and databases of the client are never replaced by a package.
bool isClientData(const QString& rel) {
    const QString name = rel.section(u'/', -1).toLower();
    if (name == QLatin1String("client.ini") || name.endsWith(QLatin1String(".mdb"))) {
        log(QStringLiteral("package entry %1 skipped: client settings and databases stay").arg(rel));
        return true;
    }
    return false;
}

void makeProgramsExecutable(Updater& u) {
    for (const char* name : {"start.exe", "Telquist.dll", "Telquist.exe"}) {
        const QString p = u.path(QLatin1String(name));
        struct stat st {};
        if (::lstat(QFile::encodeName(p).constData(), &st) == 0 && S_ISREG(st.st_mode))
            ::chmod(QFile::encodeName(p).constData(), (st.st_mode & 07777) | S_IXUSR | ((st.st_mode & S_IRGRP) ? S_IXGRP : 0) |
                                                           ((st.st_mode & S_IROTH) ? S_IXOTH : 0));
    }
}

void writeVersionRow(Updater& u) {
    const UpgradeState& f = u.form;
    const QString versionT = f.item_id.isEmpty() ? QStringLiteral("0") : QStringLiteral("1");
    platform::Database db(f.strConnString);
    platform::inTransaction(db, [&] {
        const QVariant rowid =
            db.scalar(QStringLiteral("SELECT rowid FROM versions WHERE versionT = ? ORDER BY rowid LIMIT 1"), {versionT});
        if (rowid.isValid())
            db.exec(QStringLiteral("UPDATE versions SET version = ?, updatetime = ?, updatecmt = ?, versionT = ? "
                                   "WHERE rowid = ?"),
                    {f.Text1, f.Text2, f.Text3, versionT, rowid});
        else
            db.exec(QStringLiteral("INSERT INTO versions (version, updatetime, updatecmt, versionT) VALUES (?, ?, ?, ?)"),
                    {f.Text1, f.Text2, f.Text3, versionT});
    });
}
}  // namespace

bool InstallSetup(Updater& u, const QString& archivePath) {
    UpgradeState& f = u.form;
    u.ws.err.clear();
    u.doEvents();
    auto refuse = [&](const QString& why) {
        log(QStringLiteral("package refused: ") + why);
        f.Label2 = QStringLiteral("升级包未通过校验，已拒绝：") + why;
        return false;
    };
    Fd package;
    Manifest m;
    const QString refused = checkPackage(u, archivePath, package, m);
    if (!refused.isEmpty()) return refuse(refused);
    // The digest is taken on a reading thread from the very bytes that are unpacked, while
    // they are unpacked into tmp; nothing of tmp is installed, and nothing of the run stays
    // there, unless the whole file is the signed one. A package that fails the check is
    // refused as such, whatever its unpacking ran into.
    Sha256 sha;
    qint64 seen = 0;
    archiver::ExtractOptions check;
    check.observe = [&](const char* data, size_t n) {
        seen += qint64(n);
        return seen <= m.size && sha.add(data, n);
    };
    check.verify = [&](int readError) {
        if (readError) return QStringLiteral("升级包无法读取");
        if (seen != m.size || sha.hex() != m.sha256) return QStringLiteral("升级包已损坏或被改动");
        return QString();
    };
    check.startWriteback = true;  // the installed files are flushed at the end
    const QString tmp = u.path(QStringLiteral("tmp"));
    bool unpacked = false;
    try {
        unpacked = RarExtract(u, 0, archivePath, tmp, {}, package.fd, check);
    } catch (const PackageRejected& r) {
        return refuse(r.why);
    } catch (const Ended&) {
        throw;
    } catch (const std::exception& e) {
        log(QStringLiteral("unpacking: ") + QString::fromLocal8Bit(e.what()));
    }
    if (!unpacked) {
        f.Label2 = QStringLiteral("升级包解压失败。");
        return false;
    }
    bool result = true;
    Replacement replace;
    if (archivePath.contains(QLatin1String("setup"))) {
        auto copyFailed = [&](int) {
            u.ws.ui->messageBox(QStringLiteral("软件升级失败！错误：文件复制失败！") + replace.lastError());
            replace.undo();  // the program folder as it was
        };
        if (const int rc = replace.copyTree(tmp, u.programFolder(), isClientData)) {
            copyFailed(rc);
            return false;
        }
        const QString initSystem = u.path(QStringLiteral("tmp/initSystem"));
        if (QFileInfo(initSystem).isDir()) {
            if (const int rc = replace.copyTree(initSystem, u.programFolder() + QStringLiteral("/initSystem"),
                                                isClientData)) {
                copyFailed(rc);
                return false;
            }
        }
        const QString system32 = u.path(QStringLiteral("tmp/system32"));
        if (QFileInfo(system32).isDir()) {
            const QString system = GetSystemFolder(u);
            QDir().mkpath(system);
            for (const QString& name : QDir(system32).entryList(QDir::Files | QDir::Hidden, QDir::Name))
                if (replace.copyFile(system32 + u'/' + name, system + u'/' + name) != 0)
                    log(QStringLiteral("system file %1 not copied: %2").arg(name, replace.lastError()));
            // Registered through the registration program with its time limit, so that
            // the component is in the registry before the client starts.
            if (QFileInfo(system32 + QStringLiteral("/Tarrowin.dll")).isFile())
                RegisterComponent(u, system + QStringLiteral("/Tarrowin.dll"), false);
        }
    }
    makeProgramsExecutable(u);
    try {
        if (const int rc = replace.sync())
            platform::raise(rc, QStringLiteral("无法把安装的文件写入磁盘：%1").arg(platform::systemErrorText(rc)));
        writeVersionRow(u);
    } catch (const platform::VbError& e) {
        log(QStringLiteral("version row not written: ") + e.description());
        u.ws.err.set(e);
        result = false;
    }
    if (!result) {
        replace.undo();
        f.Label2 = QStringLiteral("升级失败，版本记录无法写入：") + u.ws.err.description;
        f.ProgressBar2 = 100;
        return false;
    }
    replace.commit();
    const QString start = u.path(QStringLiteral("start.exe"));
    if (QFileInfo(start).isFile()) {
        if (!u.start(start, {})) log(QStringLiteral("start.exe could not be started"));
        u.end(QStringLiteral("start.exe started"));
    }
    f.ProgressBar2 = 100;
    return true;
}

}  // namespace upd
