#include "updater/rangeclient.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QThread>
#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace upd {

namespace {
struct Call {
    RangeReply reply;
    const std::function<bool(const char*, size_t)>* sink = nullptr;
    bool sinkRefused = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* c = static_cast<Call*>(user);
    const QByteArray line = QByteArray(data, qsizetype(size * n)).trimmed();
    if (line.startsWith("HTTP/")) {  // a new reply (after 100 Continue): its headers only
        c->reply.contentLength = QByteArray();
        c->reply.contentRange = QByteArray();
    }
    const qsizetype colon = line.indexOf(':');
    if (colon > 0) {
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length") c->reply.contentLength = value;
        else if (name == "content-range") c->reply.contentRange = value;
    }
    return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* c = static_cast<Call*>(user);
    if (c->sink && !(*c->sink)(data, size * n)) {
        c->sinkRefused = true;
        return 0;
    }
    return size * n;
}
}  // namespace

void runAside(const std::function<void()>& job) {
    if (!QCoreApplication::instance() || QThread::currentThread() != QCoreApplication::instance()->thread()) {
        job();
        return;
    }
    QEventLoop loop;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        job();
        done = true;
        QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    if (!done) loop.exec(QEventLoop::ExcludeUserInputEvents);
    worker.join();
}

RangeClient::RangeClient(const platform::HttpOptions& options) : options_(options) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl_ = curl_easy_init();
}

RangeClient::~RangeClient() {
    if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

RangeReply RangeClient::head(const QString& url) { return perform(url, true, {}, nullptr); }

RangeReply RangeClient::get(const QString& url, const QByteArray& range,
                            const std::function<bool(const char*, size_t)>& sink) {
    return perform(url, false, range, &sink);
}

RangeReply RangeClient::perform(const QString& url, bool head, const QByteArray& range,
                                const std::function<bool(const char*, size_t)>* sink) {
    Call call;
    call.sink = sink;
    CURL* c = static_cast<CURL*>(curl_);
    if (!c) {
        call.reply.error = QStringLiteral("Cannot create an HTTP request");
        return call.reply;
    }
    const QByteArray encoded = platform::encodeUrl(url);
    const QByteArray caFile = QFile::encodeName(options_.caFile);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_URL, encoded.constData());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.isEmpty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.constData());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(qMax(1, options_.connectTimeoutMs)));
    // a transfer that moves nothing for the stall time fails
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, long(qMax(1, (options_.stallTimeoutMs + 999) / 1000)));
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &call);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &call);
    curl_slist* list = curl_slist_append(nullptr, "Accept:");
    const QByteArray rangeLine = "Range: " + range;
    if (!range.isEmpty()) list = curl_slist_append(list, rangeLine.constData());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    if (head) {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    CURLcode rc = CURLE_OK;
    runAside([&] { rc = curl_easy_perform(c); });
    long status = 0, connects = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
    connects_ += connects;
    call.reply.status = status;
    call.reply.ok = rc == CURLE_OK;
    if (!call.reply.ok)
        call.reply.error = call.sinkRefused ? QStringLiteral("reply longer than asked for")
                                            : QString::fromLocal8Bit(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    return call.reply;
}

}  // namespace upd
