/*
 * Builds a multipart/form-data body around one file and posts it, handing the file out piece by
 * piece through a pull callback instead of loading it whole; it also computes a file's MD5 digest
 * block by block. UploadBodyHead and UploadBodyTail frame the file's bytes, and HttpUploadFile
 * adds their sizes to the file size so the body length is known before anything is sent. The
 * callback then hands out the head, the content and the tail in that order. Progress counts drive
 * the operator's wait steps and are passed on to the enclosing watcher. Upload failures come back
 * as text, while GetFileHash raises.
 */
#include "workstation/httpupload.h"

#include <optional>

#include "platform/errors.h"
#include "platform/http.h"
#include "platform/ui.h"
#include "workstation/workstation.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

namespace ws {

namespace {

// Read size of the digest loop, so memory use stays at this many bytes whatever the file's size.
constexpr qint64 kHashBlock = 32768;

// The file name as it goes between the double quotes of the disposition line: a quote or
// a line break in it could otherwise end the value or start a header of its own.
QString dispositionName(const QString& filePath) {
    // cut is -1 when the path has neither separator, so mid(0) keeps the whole name; "C:\a/b.txt"
    // gives 2 and 4, hence "b.txt".
    const qsizetype cut = qMax(filePath.lastIndexOf(u'\\'), filePath.lastIndexOf(u'/'));
    QString name = filePath.mid(cut + 1);
    name.replace(u'"', QStringLiteral("%22"));
    name.replace(u'\r', QStringLiteral("%0D"));
    name.replace(u'\n', QStringLiteral("%0A"));
    return name;
}

}  // namespace

QByteArray UploadBodyHead(const QString& fileName, const QString& contentType) {
    QString type = contentType;
    // Line breaks are dropped so the type cannot end its header line and begin another.
    type.remove(u'\r');
    type.remove(u'\n');
    QByteArray head;
    head += "--";
    head += kUploadBoundary;
    head += "\r\n";
    head += "Content-Disposition:form-data;name=\"file\"; filename=\"";
    head += dispositionName(fileName).toUtf8();
    head += "\"\r\n";
    head += "Content-Type: ";
    head += type.toUtf8();
    head += "\r\n\r\n";
    return head;
}

QByteArray UploadBodyTail() {
    return QByteArray("\r\n--") + kUploadBoundary + "--\r\n";
}

QString HttpUploadFile(Workstation& ws, const QString& url, const QString& filePath, const QString& contentType) {
    ws.err.clear();
    QFile file(filePath);
    // The directory test comes first, so open is never tried and error() is still NoError, which
    // selects the fixed text.
    if (QFileInfo(filePath).isDir() || !file.open(QIODevice::ReadOnly))
        return file.error() == QFileDevice::NoError ? QStringLiteral("Is a directory") : file.errorString();

    const QByteArray head = UploadBodyHead(filePath, contentType);
    const QByteArray tail = UploadBodyTail();
    // The size is taken once and announced as the body length, so exactly total bytes must follow:
    // a file that grows is cut at fileSize by the bound on want, and one that shrinks fails in the
    // callback.
    const qint64 fileSize = file.size();
    const qint64 total = head.size() + fileSize + tail.size();

    // head, then the file's bytes as the file holds them now, then the tail
    qint64 sent = 0;
    QString readError;
    // Fills up to max bytes and returns their count, 0 once sent reaches total, or -1 with
    // readError set. sent carries over between calls: with a 150-byte head and max 100, the first
    // call gives 100 head bytes and the second gives the last 50 plus 50 file bytes.
    auto source = [&](char* buffer, qint64 max) -> qint64 {
        qint64 put = 0;
        while (put < max && sent < total) {
            if (sent < head.size()) {
                const qint64 n = qMin(max - put, head.size() - sent);
                memcpy(buffer + put, head.constData() + sent, size_t(n));
                put += n;
                sent += n;
            } else if (sent < head.size() + fileSize) {
                const qint64 want = qMin(max - put, head.size() + fileSize - sent);
                const qint64 n = file.read(buffer + put, want);
                // A read of 0 here means the file ended before the size taken at the start.
                if (n <= 0) {
                    readError = n < 0 ? file.errorString()
                                      : QStringLiteral("The file %1 became shorter while it was sent").arg(filePath);
                    return -1;
                }
                put += n;
                sent += n;
            } else {
                // from is the offset already reached inside the tail.
                const qint64 from = sent - head.size() - fileSize;
                const qint64 n = qMin(max - put, tail.size() - from);
                memcpy(buffer + put, tail.constData() + from, size_t(n));
                put += n;
                sent += n;
            }
        }
        return put;
    };

    platform::WaitStep step(ws.ui, QStringLiteral("正在上传文件......"));
    // Once the whole body is out, what the operator waits for is the server's answer.
    std::optional<platform::WaitStep> answer;
    platform::HttpClient http(ws.settings);
    // The operation's own watcher of this thread's transfers still sees the bytes.
    const platform::HttpProgress* outer = platform::HttpProgressScope::current();
    http.setProgress([&, outer](qint64 done, qint64 all) {
        step.progress(done, all);
        if (all > 0 && done >= all && !answer) answer.emplace(ws.ui, QStringLiteral("正在等待服务器回复......"));
        if (outer && *outer) (*outer)(done, all);
    });
    const platform::HttpReply reply = http.post(
        url, total, source,
        {{"Content-Type", QByteArray("multipart/form-data; boundary=") + kUploadBoundary}});
    // Whatever the transfer or its callbacks left pending is dropped, so none remains after the
    // call.
    ws.err.clear();
    // A read failure is reported in its own words rather than as the transfer's error.
    if (!reply.ok) return readError.isEmpty() ? reply.error : readError;
    const QString text = reply.text();
    // an error page must not read as the server's "stored"
    if (!reply.success() && text.trimmed().compare(QStringLiteral("yes"), Qt::CaseInsensitive) == 0)
        return QString::fromLatin1(reply.statusLine);
    return text;
}

// The existence test runs before the algorithm test, so a missing file raises not-found whatever
// algId is.
QString GetFileHash(const QString& filePath, int algId) {
    const QFileInfo info(filePath);
    if (!info.exists() || !info.isFile())
        platform::raise(platform::errnum::FileNotFound, QStringLiteral("文件未找到"), QStringLiteral("GetFileHash"));
    if (algId != CALG_MD5)
        platform::raise(int(0x80090008), QStringLiteral("Invalid algorithm specified."), QStringLiteral("GetFileHash"));
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        platform::raise(platform::errnum::PermissionDenied, file.errorString(), QStringLiteral("GetFileHash"));
    QCryptographicHash md5(QCryptographicHash::Md5);
    QByteArray block(kHashBlock, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(block.data(), kHashBlock);
        // A read that fails partway raises with the file system's text; the digest is never
        // returned for a partly read file.
        if (n < 0) platform::raise(57, file.errorString(), QStringLiteral("GetFileHash"));
        if (n == 0) break;
        md5.addData(QByteArrayView(block.constData(), n));
    }
    // MD5's 16 bytes give 32 upper-case hex characters.
    return QString::fromLatin1(md5.result().toHex().toUpper());
}

}  // namespace ws
