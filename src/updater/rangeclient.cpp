/*
 * Sends HTTP HEAD and ranged GET requests through one reused curl handle. perform sets the options
 * for each request, points the header and body callbacks at a Call on its stack, and hands
 * curl_easy_perform to Aside. On the window thread, Aside runs that job on a persistent worker
 * while the calling thread spins an event loop with input blocked; elsewhere it runs the job
 * inline. The callbacks keep the last reply's length and range headers and pass body bytes to the
 * sink. Afterwards the status code and new connection count are read from the handle.
 */
#include "updater/rangeclient.h"

#include "platform/errortexts.h"
#include "platform/inputblock.h"

#include <QEventLoop>
#include <curl/curl.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace upd {

namespace {
// Shared with both callbacks through HEADERDATA and WRITEDATA; it lives on perform's stack, which
// outlasts the transfer because perform waits for it.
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
    // colon > 0 skips the status line and the blank end line; names are lowercased because header
    // names are case-insensitive.
    if (colon > 0) {
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length") c->reply.contentLength = value;
        else if (name == "content-range") c->reply.contentRange = value;
    }
    // Returning anything other than size * n would make curl abort the transfer.
    return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* c = static_cast<Call*>(user);
    // A null sink (HEAD) discards the body. Returning 0 makes curl fail with a write error, and
    // sinkRefused lets perform report its own message instead.
    if (c->sink && !(*c->sink)(data, size * n)) {
        c->sinkRefused = true;
        return 0;
    }
    return size * n;
}
}  // namespace

// One worker thread for the client's transfers, kept for its lifetime (a thread per
// range costs more than a range's round trip on loopback). The calling thread runs its
// event loop without user input until the job is done; inline when there is no
// application object or the caller is not its thread.
class RangeClient::Aside {
public:
    // stop_ is set under the mutex so serve's wait predicate sees it before the join.
    ~Aside() {
        if (!worker_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        worker_.join();
    }

    void run(const std::function<void()>& job) {
        if (!platform::onWindowThread()) {
            job();
            return;
        }
        // The worker starts on the first window-thread call and serves every later one.
        if (!worker_.joinable()) worker_ = std::thread([this] { serve(); });
        QEventLoop loop;
        bool done = false;
        {
            std::lock_guard<std::mutex> lock(m_);
            // These point into this stack frame; they stay valid because run does not return until
            // done is set.
            job_ = &job;
            loop_ = &loop;
            done_ = &done;
        }
        cv_.notify_all();
        {
            platform::InputBlock block;  // the window paints; input made meanwhile is dropped
            loop.exec();
        }
        // The loop may end early when the application quits; the job still uses this frame.
        std::unique_lock<std::mutex> lock(m_);
        // Waits on the condition serve signals after setting done, so the worker no longer touches
        // job, loop or done once run returns.
        cv_.wait(lock, [&] { return done; });
    }

private:
    void serve() {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            // Only one job is held at a time; job_ is cleared after it runs.
            cv_.wait(lock, [this] { return stop_ || job_; });
            if (stop_) return;
            const std::function<void()>* job = job_;
            QEventLoop* loop = loop_;
            bool* done = done_;
            // Unlocked while the job runs so run and the destructor can take the mutex meanwhile.
            lock.unlock();
            (*job)();
            lock.lock();
            job_ = nullptr;
            *done = true;
            // queued: delivered even when the loop has not started yet
            QMetaObject::invokeMethod(loop, [loop] { loop->quit(); }, Qt::QueuedConnection);
            cv_.notify_all();
        }
    }

    std::thread worker_;
    std::mutex m_;
    std::condition_variable cv_;
    const std::function<void()>* job_ = nullptr;
    QEventLoop* loop_ = nullptr;
    bool* done_ = nullptr;
    bool stop_ = false;
};

// curl_ may be null when creation fails; perform then reports CURLE_FAILED_INIT without a
// transfer.
RangeClient::RangeClient(const platform::HttpOptions& options) : options_(options), aside_(std::make_unique<Aside>()) {
    curl_ = platform::newCurlHandle();
}

RangeClient::~RangeClient() {
    // The worker is joined before the handle it may be using is cleaned up.
    aside_.reset();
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
        call.reply.error = platform::curlErrorText(CURLE_FAILED_INIT, {});
        return call.reply;
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    platform::setCommonCurlOptions(c, options_, url, errbuf);
    // a transfer that moves nothing for the stall time fails
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Milliseconds are rounded up to whole seconds, with at least 1. For example, 2500 becomes 3
    // and 0 becomes 1.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, long(qMax(1, (options_.stallTimeoutMs + 999) / 1000)));
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &call);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &call);
    // "Accept:" with no value removes the Accept header curl would otherwise send.
    curl_slist* list = curl_slist_append(nullptr, "Accept:");
    const QByteArray rangeLine = "Range: " + range;
    // An empty range sends no Range header, so the whole resource is asked for.
    if (!range.isEmpty()) list = curl_slist_append(list, rangeLine.constData());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    if (head) {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        // Options persist on the reused handle, so a previous HEAD's NOBODY must be undone
        // explicitly.
        curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    CURLcode rc = CURLE_OK;
    aside_->run([&] { rc = curl_easy_perform(c); });
    long status = 0, connects = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // NUM_CONNECTS counts connections newly opened for this transfer, 0 when an open one was
    // reused, so connects_ sums them over the client's life.
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
    connects_ += connects;
    call.reply.status = status;
    call.reply.ok = rc == CURLE_OK;
    // A refused sink appears to curl only as a write error, so sinkRefused is checked first.
    if (!call.reply.ok)
        call.reply.error = call.sinkRefused ? QStringLiteral("服务器返回的数据多于所请求的范围")
                                            : platform::curlErrorText(rc, QString::fromLocal8Bit(errbuf));
    // The handle's pointer to the list is cleared before the list is freed, so the next request
    // does not see a freed list.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    return call.reply;
}

}  // namespace upd
