/*
 * Runs the blocking HTTP client over libcurl. Each public request builds a Transfer on its own
 * stack, gives it the progress function, sink or source, and hands it to perform. perform sets up
 * a fresh easy handle with the common options, points every callback at that Transfer, and builds
 * the header list. performHere then runs the transfer either right here or on a worker thread with
 * a relay object, so the caller's functions still run on the caller's thread. Callbacks record why
 * they stopped a transfer in sideError and sideCode, and perform prefers these to curl's own
 * result when it writes the operator's text.
 */
#include "platform/http.h"

#include "platform/errortexts.h"
#include "platform/settings.h"
#include "platform/inputblock.h"
#include "platform/textcodec.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QIODevice>
#include <QStringDecoder>
#include <QUrl>
#include <curl/curl.h>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

namespace platform {

namespace {

// call_once makes the first newCurlHandle on any thread initialise libcurl, and no later call does
// it again.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Head of this thread's chain of live HttpProgressScope objects. Each scope saves the previous
// head in outer_ and puts it back when destroyed, so scopes must end in the reverse order of their
// creation.
thread_local HttpProgressScope* innermostScope = nullptr;

// Progress reports are spaced at least this far apart (the last one always goes).
constexpr qint64 kProgressSpacingMs = 100;

// State of one request, shared by all curl callbacks through their user pointer. It lives on the
// requesting function's stack until perform returns, which keeps the pointers handed to curl
// valid.
struct Transfer {
    HttpReply reply;
    HttpSink sink;
    HttpSource source;
    HttpProgress progress;
    bool uploadProgress = false;  // report the request body, not the reply body
    // onRead lowers this with each piece; at 0 it returns 0, which ends the body for curl.
    qint64 remaining = 0;     // of a streamed request body
    qint64 maxBody = 0;       // of a reply body held in memory
    QString sideError;        // why a sink or source stopped the transfer
    CURLcode sideCode = CURLE_OK;  // what kind of failure that is, for the operator's text
    qint64 stallMs = 0;
    // Start at -1 so the first progress call always counts as movement and starts the stall clock.
    curl_off_t lastDown = -1, lastUp = -1;
    QElapsedTimer sinceMove;
    // -1 so the first report can never look like a repeat of the last one.
    qint64 reportedDone = -1, reportedTotal = -1;
    QElapsedTimer sinceReport;
    // Set while curl runs on a worker thread: the caller's functions run on the caller's
    // thread through this object.
    QObject* relay = nullptr;

    // Runs f on the caller's thread and waits for it.
    template <class F>
    void onCallerThread(F&& f) {
        // The blocking queued call makes the worker wait until f has run on the relay's thread, so
        // the references that f captures stay valid while it runs.
        if (relay) QMetaObject::invokeMethod(relay, std::forward<F>(f), Qt::BlockingQueuedConnection);
        else f();
    }

    // Drops an exact repeat and any report less than 100 ms after the previous one, except the
    // final one. For example, with a total of 100: 10 at 0 ms is sent, 20 at 40 ms is dropped, 30
    // at 120 ms is sent, and 100 at 130 ms is sent because it is last.
    void report(qint64 done, qint64 total) {
        if (!progress || (done == reportedDone && total == reportedTotal)) return;
        const bool last = total > 0 && done >= total;
        if (!last && sinceReport.isValid() && sinceReport.elapsed() < kProgressSpacingMs) return;
        sinceReport.start();
        reportedDone = done;
        reportedTotal = total;
        if (relay) {
            // queued, not waited for: a slow window never slows the transfer
            QMetaObject::invokeMethod(relay, [this, done, total] { progress(done, total); }, Qt::QueuedConnection);
        } else {
            progress(done, total);
        }
    }
};

// A transfer that moves no byte for the stall time is given up. curl's own low-speed
// check averages over several seconds, which makes a silent server take much longer.
int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    // Only a positive total is passed on; otherwise total is -1. For downloads, nothing is
    // reported until a byte or a size is known.
    if (t->uploadProgress) t->report(qint64(ulnow), ultotal > 0 ? qint64(ultotal) : -1);
    else if (dlnow > 0 || dltotal > 0) t->report(qint64(dlnow), dltotal > 0 ? qint64(dltotal) : -1);
    // A change in either direction restarts the stall clock; the first call also starts it.
    if (dlnow != t->lastDown || ulnow != t->lastUp || !t->sinceMove.isValid()) {
        t->lastDown = dlnow;
        t->lastUp = ulnow;
        t->sinceMove.start();
        return 0;
    }
    // With a stallMs of 60000, the counters must stand still for a full 60 s. The non-zero return
    // makes curl abort, and perform then shows sideError as a timeout instead of curl's abort
    // code.
    if (t->sinceMove.elapsed() < t->stallMs) return 0;
    t->sideError = QStringLiteral("Timeout: no data moved for %1 seconds").arg(double(t->stallMs) / 1000.0);
    t->sideCode = CURLE_OPERATION_TIMEDOUT;
    return 1;
}

// curl hands over one header line at a time, line ending included. Returning n accepts the line;
// any other count would fail the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    QByteArray line(data, qsizetype(n));
    while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
    if (line.startsWith("HTTP/")) {
        // a new reply begins (after a 100 Continue, say): only the last one counts
        t->reply.headers.clear();
        t->reply.statusLine = line;
        return n;
    }
    const qsizetype colon = line.indexOf(':');
    // Lines with no colon, or with one at the start, are skipped; this includes the empty line
    // that ends the headers.
    if (colon > 0) t->reply.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->sink) {
        bool taken = false;
        // taken is written on the caller's thread and read here only after the blocking call has
        // returned.
        t->onCallerThread([&] { taken = t->sink(data, qint64(n)); });
        if (!taken) {
            // A reason the sink recorded first is kept rather than overwritten.
            if (t->sideError.isEmpty()) {
                t->sideError = QStringLiteral("Failure writing the reply");
                t->sideCode = CURLE_WRITE_ERROR;
            }
            return CURL_WRITEFUNC_ERROR;
        }
        return n;
    }
    // The subtraction form avoids adding to the body size. For example, with 10 bytes of room
    // left, a 16-byte chunk fails the request.
    if (qint64(n) > t->maxBody - t->reply.body.size()) {
        t->sideError = QStringLiteral("The server's reply is too long (more than %1 bytes)").arg(t->maxBody);
        t->sideCode = CURLE_FILESIZE_EXCEEDED;
        return CURL_WRITEFUNC_ERROR;
    }
    t->reply.body.append(data, qsizetype(n));
    return n;
}

size_t onRead(char* buffer, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // The source is never asked for more than is left, so the body cannot grow past the announced
    // Content-Length.
    const qint64 max = qMin<qint64>(qint64(size * count), t->remaining);
    // Returning 0 tells curl the body is complete.
    if (max <= 0) return 0;
    qint64 got = -1;
    t->onCallerThread([&] { got = t->source(buffer, max); });
    // A return of 0 here means the source ended while bytes were still owed.
    if (got <= 0) {
        // a body that ends early would leave the server waiting for the rest
        if (t->sideError.isEmpty()) {
            t->sideError = got < 0 ? QStringLiteral("Failure reading the request body")
                                   : QStringLiteral("The request body ended before its announced length");
            t->sideCode = CURLE_READ_ERROR;
        }
        return CURL_READFUNC_ABORT;
    }
    t->remaining -= got;
    return size_t(got);
}

enum class Method { Post, Head, Get };

// The window's thread must keep painting while it waits; other threads just block.
CURLcode performHere(CURL* curl, Transfer& t) {
    // Off the window thread the relay stays null, so callbacks call the caller's functions
    // directly.
    if (!onWindowThread()) return curl_easy_perform(curl);

    CURLcode rc = CURLE_OK;
    // Sinks, sources and progress run on this thread, through the relay.
    QObject relay;
    // relay is set only for this run and cleared afterwards, so the Transfer never keeps pointing
    // at the destroyed local object.
    t.relay = &relay;
    runOffWindowThread([&] { rc = curl_easy_perform(curl); });
    t.relay = nullptr;
    return rc;
}

}  // namespace

void* newCurlHandle() {
    globalInit();
    return curl_easy_init();
}

void setCommonCurlOptions(void* handle, const HttpOptions& options, const QString& url, char* errbuf) {
    CURL* curl = static_cast<CURL*>(handle);
    // libcurl keeps copies of the texts it is given
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_URL, encodeUrl(url).constData());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Redirects are not followed, so a 3xx comes back as the reply with its own status.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caFile.isEmpty()) curl_easy_setopt(curl, CURLOPT_CAINFO, QFile::encodeName(options.caFile).constData());
    // A zero would give curl its own default or no limit at all, so at least 1 ms is always
    // passed.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(qMax(1, options.connectTimeoutMs)));
    // The clamp keeps the value inside what curl's long option can hold.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(qBound(qint64(1), options.totalTimeoutMs, qint64(LONG_MAX))));
}

namespace {

HttpReply perform(const HttpOptions& opt, Method method, const QString& url, const HttpHeaders& headers,
                  Transfer& t, const QByteArray* body, qint64 streamLength) {
    CURL* curl = static_cast<CURL*>(newCurlHandle());
    if (!curl) {
        t.reply.error = curlErrorText(CURLE_FAILED_INIT, {});
        return t.reply;
    }
    // Zeroed so an empty text is read when curl wrote no words.
    char errbuf[CURL_ERROR_SIZE] = {0};
    setCommonCurlOptions(curl, opt, url, errbuf);
    t.stallMs = qMax(1, opt.stallTimeoutMs);
    t.maxBody = opt.maxReplyBytes;
    // Without this, curl would not call the xferinfo function, and both progress reports and the
    // stall check would stop.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);

    // curl's own headers that the caller did not ask for go
    struct curl_slist* list = nullptr;
    // A header name with nothing after the colon removes the header curl would otherwise add.
    list = curl_slist_append(list, "Accept:");
    list = curl_slist_append(list, "Expect:");
    bool namedType = false;
    for (const auto& [name, value] : headers) {
        // curl sets the length from the body itself, so a caller's value could only contradict it.
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) continue;  // always the body's
        if (name.compare("Content-Type", Qt::CaseInsensitive) == 0) namedType = true;
        // "name;" is how curl sends a header whose value is empty.
        const QByteArray line = value.isEmpty() ? name + ";" : name + ": " + value;
        list = curl_slist_append(list, line.constData());
    }
    // Removes the form Content-Type that curl adds to a POST by default.
    if (method == Method::Post && !namedType) list = curl_slist_append(list, "Content-Type:");

    switch (method) {
    case Method::Post:
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        if (body) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
            // curl uses these bytes in place; the caller's body argument lives until perform
            // returns.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->constData());
        } else {
            t.remaining = streamLength;
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(streamLength));
            curl_easy_setopt(curl, CURLOPT_READFUNCTION, onRead);
            curl_easy_setopt(curl, CURLOPT_READDATA, &t);
            // A larger upload buffer lets each onRead call fill bigger pieces.
            curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
        }
        break;
    case Method::Head:
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        break;
    case Method::Get:
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        break;
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    t.uploadProgress = method == Method::Post;

    const CURLcode rc = performHere(curl, t);
    long status = 0;
    // The status is read even after a failure; it stays 0 when no status line arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    t.reply.status = int(status);
    if (rc == CURLE_OK) {
        t.reply.ok = true;
    } else {
        t.reply.ok = false;
        // curl's own code after a callback abort says only that a callback stopped the transfer;
        // the side code tells the operator what happened.
        if (!t.sideError.isEmpty()) t.reply.error = curlErrorText(t.sideCode, t.sideError);
        else t.reply.error = curlErrorText(rc, QString::fromLocal8Bit(errbuf));
    }
    // The list is freed only after the handle is done, because curl reads it in place.
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return t.reply;
}

HttpProgress progressOf(const HttpProgress& own) {
    if (own) return own;
    const HttpProgress* ambient = HttpProgressScope::current();
    return ambient ? *ambient : HttpProgress();
}

// Setting http/<key>, in seconds, as milliseconds up to `most`; fallback unless above 0.
qint64 msSetting(const Settings& s, const char* key, qint64 most, qint64 fallback) {
    bool ok = false;
    // The value is in seconds. For example, "2.5" gives 2500 ms, while "0", "-1" or "abc" keep the
    // fallback.
    const double v = s.value(QStringLiteral("http"), QLatin1String(key)).trimmed().toDouble(&ok);
    return ok && v > 0 ? qint64(qMin(v * 1000.0, double(most))) : fallback;
}

}  // namespace

QByteArray HttpReply::header(const QByteArray& name) const {
    QByteArray found;
    for (const auto& [n, v] : headers)
        if (n.compare(name, Qt::CaseInsensitive) == 0) found = v.isNull() ? QByteArray("") : v;
    return found;
}

QString HttpReply::text() const {
    const QByteArray type = header("Content-Type");
    const qsizetype at = type.toLower().indexOf("charset=");
    if (at >= 0) {
        // The offset is found in a lower-cased copy; ASCII lower-casing keeps the same length, so
        // it also holds in type.
        QByteArray name = type.mid(at + 8);
        const qsizetype end = name.indexOf(';');
        if (end >= 0) name.truncate(end);
        name = name.trimmed();
        // Both ends are cut, e.g. "\"gbk\"" becomes gbk. A name no decoder knows falls through to
        // decodeText.
        if (name.startsWith('"')) name = name.mid(1, name.size() - 2);
        QStringDecoder dec(name.constData());
        if (dec.isValid()) return dec.decode(body);
    }
    return decodeText(body);
}

HttpOptions HttpOptions::fromSettings(const Settings& settings) {
    HttpOptions o;
    o.connectTimeoutMs = int(msSetting(settings, "connect_timeout", INT_MAX, o.connectTimeoutMs));
    o.stallTimeoutMs = int(msSetting(settings, "stall_timeout", INT_MAX, o.stallTimeoutMs));
    // at most a year: the milliseconds stay far inside curl's range
    o.totalTimeoutMs = msSetting(settings, "total_timeout", 366LL * 86400 * 1000, o.totalTimeoutMs);
    o.caFile = settings.value(QStringLiteral("http"), QStringLiteral("ca_file")).trimmed();
    bool ok = false;
    const qint64 maxReply = settings.value(QStringLiteral("http"), QStringLiteral("max_reply_size")).trimmed().toLongLong(&ok);
    // A size that is not positive or cannot be read keeps the default of 64 MiB.
    if (ok && maxReply > 0) o.maxReplyBytes = maxReply;
    return o;
}

HttpProgressScope::HttpProgressScope(HttpProgress progress)
    : progress_(std::move(progress)), outer_(innermostScope) {
    innermostScope = this;
}

HttpProgressScope::~HttpProgressScope() { innermostScope = outer_; }

const HttpProgress* HttpProgressScope::current() { return innermostScope ? &innermostScope->progress_ : nullptr; }

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)) {}
HttpClient::HttpClient(const Settings& settings) : options_(HttpOptions::fromSettings(settings)) {}

HttpReply HttpClient::post(const QString& url, const QByteArray& body, const HttpHeaders& headers) {
    Transfer t;
    // The function is copied in when the request starts, so a later setProgress or a change of
    // scope does not affect a running request.
    t.progress = progressOf(progress_);
    return perform(options_, Method::Post, url, headers, t, &body, 0);
}

HttpReply HttpClient::post(const QString& url, qint64 length, const HttpSource& source, const HttpHeaders& headers) {
    Transfer t;
    t.progress = progressOf(progress_);
    t.source = source;
    return perform(options_, Method::Post, url, headers, t, nullptr, length);
}

HttpReply HttpClient::head(const QString& url, const HttpHeaders& headers) {
    Transfer t;
    t.progress = progressOf(progress_);
    return perform(options_, Method::Head, url, headers, t, nullptr, 0);
}

HttpReply HttpClient::get(const QString& url, const HttpHeaders& headers, const HttpSink& sink) {
    Transfer t;
    t.progress = progressOf(progress_);
    t.sink = sink;
    return perform(options_, Method::Get, url, headers, t, nullptr, 0);
}

HttpReply HttpClient::get(const QString& url, const HttpHeaders& headers, QIODevice& out) {
    QString writeError;
    HttpReply r = get(url, headers, [&](const char* data, qint64 size) {
        if (out.write(data, size) == size) return true;
        writeError = out.errorString();
        return false;
    });
    // The device's own error text replaces the generic "Failure writing the reply" reason that
    // onBody recorded.
    if (!writeError.isEmpty()) r.error = curlErrorText(CURLE_WRITE_ERROR, writeError);
    return r;
}

QByteArray encodeUrl(const QString& url) {
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray in = url.toUtf8();
    QByteArray out;
    out.reserve(in.size());
    auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    for (qsizetype i = 0; i < in.size(); ++i) {
        const unsigned char c = uchar(in[i]);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          (c && std::strchr("-._~:/?#[]@!$&'()*+,;=", c)) ||
                          (c == '%' && i + 2 < in.size() && isHex(in[i + 1]) && isHex(in[i + 2]));
        if (keep) {
            out.append(char(c));
        } else {
            out.append('%');
            out.append(hex[c >> 4]);
            out.append(hex[c & 15]);
        }
    }
    return out;
}

// Only unreserved characters stay as they are, e.g. "a&b c" becomes "a%26b%20c".
QString urlComponent(const QString& value) { return QString::fromLatin1(QUrl::toPercentEncoding(value)); }

}  // namespace platform
