// DownloadSetup: the update package in ranges over one connection, into a temporary
// name in tmp that becomes setup.rar only when every range came back whole.
#include "platform/accounts.h"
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

#include <QFile>
#include <QRegularExpression>
#include <QFileInfo>

#include <cerrno>
#include <sys/stat.h>
#include <utility>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace upd {

namespace {
// A length is a 32-bit signed number: a package of 2 GiB or more cannot be fetched,
// whatever the setting says.
constexpr qint64 kLargestPackage = 2147483647;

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

// bytes into `name` of the open folder dir, through a temporary beside it: the name holds
// them whole or not at all. "" or why not.
QString writeAt(int dir, const QString& dirPath, const QString& name, const QByteArray& bytes) {
    const QString part = name + QStringLiteral(".part");
    (void)platform::removeEntryAt(dir, dirPath, part);  // what stays makes the exclusive create below fail
    platform::Fd out;
    out.fd = platform::openFileAt(dir, part, O_WRONLY | O_CREAT | O_EXCL, 0644);
    int e = out.fd < 0 ? errno : 0;
    if (!e && !platform::writeAll(out.fd, bytes.constData(), size_t(bytes.size()))) e = errno ? errno : EIO;
    if (out.fd >= 0 && ::close(std::exchange(out.fd, -1)) != 0 && !e) e = errno;
    if (!e) e = platform::renameAt(dir, part, dir, name);
    if (!e) return {};
    (void)platform::removeEntryAt(dir, dirPath, part);  // the write's failure is what is said
    return writeFailure(dirPath + u'/' + name, e);
}

// The manifest and signature beside the package, fetched once, size-capped; nothing is
// left under its name unless it came whole. "" unless it came and could not be written.
QString fetchSignature(RangeClient& http, const QString& url, int dir, const QString& dirPath) {
    QByteArray sig;
    const RangeReply r = http.get(url, {}, [&](const char* d, size_t n) {
        if (sig.size() + qint64(n) > kMaxSigBytes) return false;
        sig.append(d, qsizetype(n));
        return true;
    });
    if (!r.ok || r.status != 200 || sig.isEmpty()) {
        log(QStringLiteral("%1 没有升级包签名（%2 %3）").arg(url).arg(r.status).arg(r.error));
        return {};
    }
    return writeAt(dir, dirPath, QStringLiteral("setup.rar.sig"), sig);
}

// The work folder opened by descriptor: never a link, never another account's folder.
int openWorkFolder(const QString& tmp, QString* why) {
    platform::Fd parent;
    parent.fd = ::open(QFile::encodeName(QFileInfo(tmp).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int fd = parent.fd < 0 ? -1 : platform::openFolderAt(parent.fd, QFileInfo(tmp).fileName());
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
// On a station marked mixed the signed manifest comes first: a release older than the
// marked one is refused before its package is fetched. The refusal ("" when there is
// none); the manifest stays in the work folder for the installation to say it again.
QString refusedBeforeFetching(Updater& u, RangeClient& http, const QString& url, const QString& tmp) {
    UpgradeState& f = u.form;
    if (reinstallRelease(u, installing::versionTOf(f.item_id)) <= 0) return {};
    QString why;
    platform::Fd dir;
    dir.fd = openWorkFolder(tmp, &why);
    if (dir.fd < 0 || !fetchSignature(http, url + QStringLiteral(".sig"), dir.fd, tmp).isEmpty()) return {};
    QFile file(tmp + QStringLiteral("/setup.rar.sig"));
    Manifest m;
    const QByteArray key = installing::publicKey(u);
    if (key.isEmpty() || !file.open(QIODevice::ReadOnly) || !verifySig(file.read(kMaxSigBytes + 1), key, &m).isEmpty() ||
        m.itemId != f.item_id)
        return {};
    const qint64 installed = recordedRelease(u, installing::versionTOf(f.item_id));
    return installed < 0 ? QString() : mixedRefusal(u, m, installed);
}
}  // namespace

void DownloadSetup(Updater& u) {
    UpgradeState& f = u.form;
    const QString url = f.gcweb + QStringLiteral("/uploads/soft/setup.rar");
    const QString tmp = u.path(QStringLiteral("tmp"));  // the work folder in whatever case it has
    const QString target = tmp + QStringLiteral("/setup.rar");
    const QString part = tmp + QStringLiteral("/setup.rar.part");
    QString error;
    RangeClient http(platform::HttpOptions::fromSettings(u.ws.settings));

    u.ws.ui->setWaitMessage(QStringLiteral("正在下载升级包......"));
    u.ws.ui->setWaitProgress(0, -1);
    u.doEvents();
    f.downloadError.clear();
    if (const QString why = refusedBeforeFetching(u, http, url, tmp); !why.isEmpty()) {
        log(QStringLiteral("升级包未下载：") + why);
        f.Label2 = why;
        return;
    }
    qint64 total = 0;
    const RangeReply h = http.head(url);
    const qint64 limit = packageLimit(u);
    if (!h.ok) error = h.error;
    else if (h.status != 200) error = QStringLiteral("服务器对升级包长度请求的回答为 HTTP %1").arg(h.status);
    else if ((total = decimal(h.contentLength)) < 0) error = QStringLiteral("服务器没有给出升级包的长度");
    else if (total > limit) error = QStringLiteral("升级包有 %1 字节，超过上限 %2 字节").arg(total).arg(limit);
    if (!error.isEmpty()) total = 0;
    if (total > 0) u.ws.ui->setWaitProgress(0, total);

    const qint64 chunk = total > 1024000 ? 1024000 : total > 1024 ? 1024 : 1;
    qint64 start = 0, end = chunk - 1;
    platform::Fd dir;
    QString folderError;
    dir.fd = openWorkFolder(tmp, &folderError);
    if (dir.fd >= 0) {
        // What stays is refused by the exclusive create below or replaced by the final rename.
        (void)platform::removeEntryAt(dir.fd, tmp, QStringLiteral("setup.rar"));
        (void)platform::removeEntryAt(dir.fd, tmp, QStringLiteral("setup.rar.part"));
    } else if (error.isEmpty()) {
        error = folderError;
    }
    u.doEvents();

    int fd = -1;
    if (error.isEmpty()) {
        fd = platform::openFileAt(dir.fd, QStringLiteral("setup.rar.part"), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) error = writeFailure(part, errno);
    }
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
    if (fd >= 0 && ::close(fd) != 0 && error.isEmpty()) error = writeFailure(part, errno);
    if (error.isEmpty())
        if (const int e = platform::renameAt(dir.fd, QStringLiteral("setup.rar.part"), dir.fd, QStringLiteral("setup.rar")))
            error = writeFailure(target, e);
    // A signature that cannot be written fails the download: the package is not kept
    // without it, and the refusal names the real cause.
    if (error.isEmpty()) error = fetchSignature(http, url + QStringLiteral(".sig"), dir.fd, tmp);

    f.downloadError = error;
    if (!error.isEmpty()) {
        log(QStringLiteral("下载失败：") + error);
        u.ws.ui->messageBox(QStringLiteral("下载失败"), platform::MsgButtons::Ok, platform::MsgIcon::Critical,
                            QStringLiteral("温馨提示"));
        if (dir.fd >= 0)
            for (const char* name : {"setup.rar.part", "setup.rar", "setup.rar.sig"})
                (void)platform::removeEntryAt(dir.fd, tmp, QLatin1String(name));  // the download's failure is what is said
        f.Label2 = QStringLiteral("升级文件下载失败");
        return;
    }
    f.Label2 = QStringLiteral("升级下载完成，正在升级...");
}

}  // namespace upd
