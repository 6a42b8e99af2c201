// DownloadSetup: the signed manifest first, judged against the installed release; then the
// update package in ranges over one connection, into a temporary name in tmp that becomes
// setup.rar only when every range came back whole.
#include "updater/download.h"

#include "platform/accounts.h"
#include "platform/database.h"
#include "platform/dirwalk.h"
#include "platform/errortexts.h"
#include "platform/fd.h"
#include "platform/http.h"
#include "updater/diskspace.h"
#include "updater/installproofs.h"
#include "updater/package.h"
#include "updater/rangeclient.h"
#include "updater/stationmark.h"
#include "updater/updater.h"
#include "updater/upgrade.h"
#include "workstation/config.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace upd {

namespace {
// A length is a 32-bit signed number: a package of 2 GiB or more cannot be fetched,
// whatever the setting says.
constexpr qint64 kLargestPackage = 2147483647;

const QString kPackageName = QStringLiteral("setup.rar");
const QString kPartName = QStringLiteral("setup.rar.part");
const QString kSigName = QStringLiteral("setup.rar.sig");

QString packageUrl(const Updater& u) { return u.form.gcweb + QStringLiteral("/uploads/soft/setup.rar"); }

// A decimal length without sign or blanks inside; -1 when it is not one.
qint64 decimal(const QByteArray& text) {
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,18}$"));
    return digits.match(QString::fromLatin1(text)).hasMatch() ? text.toLongLong() : -1;
}

qint64 packageLimit(Updater& u) {
    bool ok = false;
    const qint64 v = u.setting(QStringLiteral("max_package_bytes")).toLongLong(&ok);
    return ok && v >= 0 && v < kLargestPackage ? v : kLargestPackage;
}

// Why a write failed; a full disk is named as such: the disk of the work folder.
QString writeFailure(const QString& path, int e) {
    const QString folder = QFileInfo(path).absolutePath();
    if (diskFull(e ? e : EIO, folder)) return QStringLiteral("无法写入 %1：%2").arg(path, diskFullNote(folder));
    return QStringLiteral("无法写入 %1：%2").arg(path, platform::systemErrorText(e ? e : EIO));
}

// `name` of the open work folder gone; "" or why not.
[[nodiscard]] QString removeLeftover(int dir, const QString& dirPath, const QString& name) {
    platform::Removal report;
    if (platform::removeEntryAt(dir, dirPath, name, &report)) return {};
    return report.left.isEmpty() ? QStringLiteral("无法删除 %1/%2").arg(dirPath, name) : report.left.join(QStringLiteral("；"));
}

// bytes into `name` of the open folder dir, through a temporary beside it: the name holds
// them whole or not at all. "" or why not.
[[nodiscard]] QString writeAt(int dir, const QString& dirPath, const QString& name, const QByteArray& bytes) {
    const QString part = name + QStringLiteral(".part");
    if (QString why = removeLeftover(dir, dirPath, part); !why.isEmpty()) return why;
    platform::Fd out;
    out.fd = platform::openFileAt(dir, part, O_WRONLY | O_CREAT | O_EXCL, 0644);
    int e = out.fd < 0 ? errno : 0;
    if (!e && !platform::writeAll(out.fd, bytes.constData(), size_t(bytes.size()))) e = errno ? errno : EIO;
    if (out.fd >= 0 && ::close(std::exchange(out.fd, -1)) != 0 && !e) e = errno;
    if (!e) e = platform::renameAt(dir, part, dir, name);
    if (!e) return {};
    if (const QString left = removeLeftover(dir, dirPath, part); !left.isEmpty()) log(left);
    return writeFailure(dirPath + u'/' + name, e);
}

// The work folder opened by descriptor: never a link, never another account's folder.
[[nodiscard]] int openWorkFolder(const QString& tmp, QString* why) {
    QString parentPath, name;
    platform::Fd parent;
    parent.fd = platform::openParent(tmp, &parentPath, &name);
    const int fd = parent.fd < 0 ? -1 : platform::openFolderAt(parent.fd, name);
    if (fd < 0) {
        *why = errno == ELOOP ? QStringLiteral("【%1】是链接，不经由链接写入").arg(tmp)
                              : QStringLiteral("无法打开 %1：%2").arg(tmp, platform::systemErrorText(errno));
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        *why = QStringLiteral("【%1】%2，不写入").arg(tmp, platform::otherOwnerText(st.st_uid));
        ::close(fd);
        return -1;
    }
    return fd;
}

// The version that the versions row names for versionT; "" when there is none to read.
QString installedVersion(Updater& u, const QString& versionT) {
    try {
        platform::Database db(ws::ProjectDbConnStr(u.ws), true);
        const auto rows = db.rows(QStringLiteral("SELECT version FROM versions WHERE versionT = ? ORDER BY rowid LIMIT 1"),
                                  {versionT});
        return rows.empty() || rows.front().isNull(0) ? QString() : rows.front().value(0).toString();
    } catch (const platform::VbError& e) {
        log(QStringLiteral("已安装的版本无法读取：") + e.description());
        return {};
    }
}

}  // namespace

QString notNewerRefusal(Updater& u, const Manifest& m, qint64 installed) {
    const QString version = installedVersion(u, installing::versionTOf(m.itemId));
    const QString offered = QStringLiteral("版本 %1（发布序号 %2）").arg(m.version).arg(m.release);
    const QString own = version.isEmpty() ? QStringLiteral("发布序号为 %1 的版本").arg(installed)
                                          : QStringLiteral("版本 %1（发布序号 %2）").arg(version).arg(installed);
    const QString relation = m.release < installed
                                 ? QStringLiteral("服务器提供的%1早于本机已安装的%2，不能退回旧版本").arg(offered, own)
                                 : QStringLiteral("服务器提供的%1与本机已安装的%2是同一发布，不是更新的版本").arg(offered, own);
    return relation + QStringLiteral("。");
}

Offer checkOffer(Updater& u) {
    UpgradeState& f = u.form;
    Offer offer;
    u.ws.ui->setWaitMessage(QStringLiteral("正在检查升级包版本......"));
    u.doEvents();
    const QString url = packageUrl(u) + QStringLiteral(".sig");
    {
        RangeClient http(platform::HttpOptions::fromSettings(u.ws.settings));
        QByteArray sig;
        const RangeReply r = http.get(url, {}, [&](const char* d, size_t n) {
            if (sig.size() + qint64(n) > kMaxSigBytes) return false;
            sig.append(d, qsizetype(n));
            return true;
        });
        if (!r.ok || r.status != 200 || sig.isEmpty()) {
            log(QStringLiteral("%1 没有升级包签名（%2 %3）").arg(url).arg(r.status).arg(r.error));
            return offer;
        }
        offer.sig = sig;
    }
    u.doEvents();
    // Only a manifest this station can verify says anything; the rest is for the
    // installation to refuse with its reason.
    const QByteArray key = installing::publicKey(u);
    Manifest m;
    if (key.isEmpty() || !verifySig(offer.sig, key, &m).isEmpty() || m.itemId != f.item_id) return offer;
    const QString versionT = installing::versionTOf(f.item_id);
    const qint64 installed = recordedRelease(u, versionT);
    if (installed < 0) return offer;
    offer.manifest = m;
    // The rule of the installation, said before the download: never a lower release, and
    // the installed one again only on a station marked mixed.
    if (QString refusal = mixedRefusal(u, m, installed); !refusal.isEmpty()) {
        offer.verdict = Offer::MixedRefused;
        offer.refusal = refusal;
        return offer;
    }
    const qint64 again = reinstallRelease(u, versionT);
    if (m.release > installed || (m.release == installed && again == installed)) {
        offer.verdict = Offer::Newer;
        return offer;
    }
    offer.verdict = Offer::NotNewer;
    offer.refusal = notNewerRefusal(u, m, installed) +
                    QStringLiteral("升级包未下载，本机程序保持不变。如需升级，请服务器管理员发布更新的版本后再启动升级程序。");
    return offer;
}

void DownloadSetup(Updater& u) { downloadOffered(u, checkOffer(u)); }

void downloadOffered(Updater& u, const Offer& offer) {
    UpgradeState& f = u.form;
    const QString url = packageUrl(u);
    const QString tmp = u.path(QStringLiteral("tmp"));  // the work folder in whatever case it has
    const QString target = tmp + u'/' + kPackageName;
    const QString part = tmp + u'/' + kPartName;
    QString error;

    f.downloadError.clear();
    if (offer.verdict == Offer::NotNewer) {
        log(offer.refusal);
        f.Label2 = offer.refusal;
        return;
    }
    u.ws.ui->setWaitMessage(QStringLiteral("正在下载升级包......"));
    u.ws.ui->setWaitProgress(0, -1);
    u.doEvents();

    platform::Fd dir;
    dir.fd = openWorkFolder(tmp, &error);
    for (const QString& name : {kPackageName, kPartName, kSigName})
        if (error.isEmpty()) error = removeLeftover(dir.fd, tmp, name);
    // The manifest that was judged is the one kept: the installation verifies these bytes
    // again, never a second fetch. One that cannot be written fails the download before
    // the package is asked for.
    if (error.isEmpty() && !offer.sig.isNull()) error = writeAt(dir.fd, tmp, kSigName, offer.sig);
    // A station marked mixed is not given an older release: the manifest stays in tmp for
    // the installation to say so again.
    if (error.isEmpty() && offer.verdict == Offer::MixedRefused) {
        log(QStringLiteral("升级包未下载：") + offer.refusal);
        f.Label2 = offer.refusal;
        return;
    }

    RangeClient http(platform::HttpOptions::fromSettings(u.ws.settings));
    qint64 total = 0;
    if (error.isEmpty()) {
        const RangeReply h = http.head(url);
        const qint64 limit = packageLimit(u);
        if (!h.ok) error = h.error;
        else if (h.status != 200) error = QStringLiteral("服务器对升级包长度请求的回答为 HTTP %1").arg(h.status);
        else if ((total = decimal(h.contentLength)) < 0) error = QStringLiteral("服务器没有给出升级包的长度");
        else if (total > limit) error = QStringLiteral("升级包有 %1 字节，超过上限 %2 字节").arg(total).arg(limit);
    }
    if (!error.isEmpty()) total = 0;
    if (total > 0) u.ws.ui->setWaitProgress(0, total);

    const qint64 chunk = total > 1024000 ? 1024000 : total > 1024 ? 1024 : 1;
    qint64 start = 0, end = chunk - 1;
    u.doEvents();

    platform::Fd out;
    if (error.isEmpty()) {
        out.fd = platform::openFileAt(dir.fd, kPartName, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (out.fd < 0) error = writeFailure(part, errno);
    }
    const int fd = out.fd;
    // The body comes in pieces of a few KiB; it goes to the file in larger ones, written
    // while the rest of the range is still on its way.
    constexpr qsizetype kPiece = 256 * 1024;
    QByteArray body;
    body.reserve(kPiece + 64 * 1024);
    while (error.isEmpty() && start < total) {
        const QByteArray range = "bytes=" + QByteArray::number(start) + '-' + QByteArray::number(end);
        const qint64 want = end - start + 1;
        qint64 got = 0;
        int writeFailed = 0;
        body.resize(0);
        const RangeReply r = http.get(url, range, [&](const char* d, size_t n) {
            if (got + qint64(n) > want) return false;  // more than the range: not that range
            body.append(d, qsizetype(n));
            got += qint64(n);
            if (body.size() >= kPiece) {
                if (!platform::writeAll(fd, body.constData(), size_t(body.size()))) writeFailed = errno ? errno : EIO;
                body.resize(0);
            }
            return !writeFailed;
        });
        const QByteArray expected = "bytes " + QByteArray::number(start) + '-' + QByteArray::number(end) + '/' +
                                    QByteArray::number(total);
        if (!writeFailed && !platform::writeAll(fd, body.constData(), size_t(body.size()))) writeFailed = errno ? errno : EIO;
        if (writeFailed) error = writeFailure(part, writeFailed);
        else if (!r.ok) error = r.error;
        else if (r.status != 206)
            error = QStringLiteral("服务器对字节范围 %1 的回答为 HTTP %2").arg(QString::fromLatin1(range)).arg(r.status);
        else if (r.contentRange != expected)
            error = QStringLiteral("服务器返回的字节范围（%2）不是所请求的 %1")
                        .arg(QString::fromLatin1(range), QString::fromLatin1(r.contentRange));
        else if (got != want)
            error = QStringLiteral("字节范围 %1 只收到 %2 字节").arg(QString::fromLatin1(range)).arg(got);
        if (!error.isEmpty()) break;
        start = end + 1;
        end = start + chunk - 1;
        if (end > total - 1) end = total - 1;
        f.ProgressBar1 = float(double(start) / double(total) * 100.0);
        u.ws.ui->setWaitProgress(start, total);
        u.doEvents();
    }
    if (out.fd >= 0 && ::close(std::exchange(out.fd, -1)) != 0 && error.isEmpty()) error = writeFailure(part, errno);
    if (error.isEmpty())
        if (const int e = platform::renameAt(dir.fd, kPartName, dir.fd, kPackageName)) error = writeFailure(target, e);

    f.downloadError = error;
    if (!error.isEmpty()) {
        log(QStringLiteral("下载失败：") + error);
        u.ws.ui->messageBox(QStringLiteral("下载失败"), platform::MsgButtons::Ok, platform::MsgIcon::Critical,
                            QStringLiteral("温馨提示"));
        if (dir.fd >= 0)
            for (const QString& name : {kPartName, kPackageName, kSigName})
                if (const QString left = removeLeftover(dir.fd, tmp, name); !left.isEmpty()) log(left);
        f.Label2 = QStringLiteral("升级文件下载失败");
        return;
    }
    f.Label2 = QStringLiteral("升级下载完成，正在升级...");
}

}  // namespace upd
