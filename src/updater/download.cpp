// DownloadSetup: the update package in ranges over one connection, into a temporary
// name in tmp that becomes setup.rar only when every range came back whole.
#include "platform/fd.h"
#include "platform/http.h"
#include "updater/filesystem.h"
#include "updater/package.h"
#include "updater/rangeclient.h"
#include "updater/updater.h"
#include "updater/upgrade.h"

#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>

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

// The manifest and signature beside the package, fetched once, size-capped; nothing is
// left under its name unless it came whole.
void fetchSignature(Updater& u, RangeClient& http, const QString& url, const QString& target) {
    QByteArray sig;
    const RangeReply r = http.get(url, {}, [&](const char* d, size_t n) {
        if (sig.size() + qint64(n) > kMaxSigBytes) return false;
        sig.append(d, qsizetype(n));
        return true;
    });
    if (!r.ok || r.status != 200 || sig.isEmpty()) {
        log(QStringLiteral("no package signature at %1 (%2 %3)").arg(url).arg(r.status).arg(r.error));
        return;
    }
    QSaveFile out(target);
    if (out.open(QIODevice::WriteOnly) && out.write(sig) == sig.size()) out.commit();
    (void)u;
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
    platform::PendingError scratch;
    CFileSystem fs(scratch);

    u.ws.ui->setWaitMessage(QStringLiteral("正在下载升级包......"));
    u.ws.ui->setWaitProgress(0, -1);
    u.doEvents();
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
    if (QFile::exists(target)) fs.DelFolderOrFile(target);
    if (QFile::exists(part)) fs.DelFolderOrFile(part);
    u.doEvents();

    int fd = -1;
    if (error.isEmpty()) {
        fd = ::open(QFile::encodeName(part).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) error = QStringLiteral("无法写入 %1").arg(part);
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
        bool writeFailed = false;
        body.resize(0);
        const RangeReply r = http.get(url, range, [&](const char* d, size_t n) {
            if (got + qint64(n) > want) return false;  // more than the range: not that range
            body.append(d, qsizetype(n));
            got += qint64(n);
            if (body.size() >= kPiece) {
                writeFailed = !platform::writeAll(fd, body.constData(), size_t(body.size()));
                body.resize(0);
            }
            return !writeFailed;
        });
        const QByteArray expected = "bytes " + QByteArray::number(start) + '-' + QByteArray::number(end) + '/' +
                                    QByteArray::number(total);
        if (writeFailed || !platform::writeAll(fd, body.constData(), size_t(body.size())))
            error = QStringLiteral("无法写入 %1").arg(part);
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
    if (fd >= 0 && ::close(fd) != 0 && error.isEmpty()) error = QStringLiteral("无法写入 %1").arg(part);
    if (error.isEmpty() && ::rename(QFile::encodeName(part).constData(), QFile::encodeName(target).constData()) != 0)
        error = QStringLiteral("无法写入 %1").arg(target);

    f.downloadError = error;
    if (!error.isEmpty()) {
        log(QStringLiteral("download failed: ") + error);
        u.ws.ui->messageBox(QStringLiteral("下载失败"), platform::MsgButtons::Ok, platform::MsgIcon::Critical,
                            QStringLiteral("温馨提示"));
        fs.DelFolderOrFile(part);
        if (QFile::exists(target)) fs.DelFolderOrFile(target);
        f.Label2 = QStringLiteral("升级文件下载失败");
        return;
    }
    fetchSignature(u, http, url + QStringLiteral(".sig"), target + QStringLiteral(".sig"));
    f.Label2 = QStringLiteral("升级下载完成，正在升级...");
}

}  // namespace upd
