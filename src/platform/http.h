#pragma once
// The HTTP client of both programs, over libcurl. Every call blocks its caller until the
// exchange ends. Called on the window's thread, the transfer runs on a worker thread while
// the caller waits in a local event loop that takes no user input: windows repaint, timers
// run, and no second command can start. Sinks, sources and progress functions are always
// called on the caller's thread. A request carries exactly the
// headers its caller names (plus Host and the length of a body): no default
// Content-Type, no "Expect: 100-continue". Certificates are always verified. A failed
// exchange comes back as a value with its reason for the operator (a Chinese description
// with curl's words after it); the caller decides what follows.
#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <utility>

class QIODevice;

namespace platform {

class Settings;

using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;
// Takes the next piece of a reply body; false stops the transfer as failed.
using HttpSink = std::function<bool(const char* data, qint64 size)>;
// Fills buffer with up to max bytes of a request body; returns the count, or -1 when
// the body cannot be read (the transfer then fails).
using HttpSource = std::function<qint64(char* buffer, qint64 max)>;
// Bytes moved so far of a request body (POST) or reply body (GET), and the whole size;
// total is -1 while unknown. Called now and then, not for every piece.
using HttpProgress = std::function<void(qint64 done, qint64 total)>;

struct HttpReply {
    bool ok = false;       // the exchange completed; any status counts, its body comes back
    QString error;         // why it did not: Chinese, curl's words in parentheses
    int status = 0;        // 0 when no status line came
    QByteArray statusLine; // "HTTP/1.1 404 Not Found"
    HttpHeaders headers;   // of the final reply, in order
    QByteArray body;       // empty when a sink took the body

    // The server's own acceptance needs a 2xx status: an error page never counts as one,
    // whatever its body says, though its body still comes back as the reply.
    bool success() const { return ok && successStatus(status); }
    static bool successStatus(int status) { return status >= 200 && status < 300; }
    // The last header of that name (any letter case); null when missing.
    QByteArray header(const QByteArray& name) const;
    // The body as text: the declared charset, else UTF-8 when valid, else GBK.
    QString text() const;
};

struct HttpOptions {
    int connectTimeoutMs = 15000;
    // A transfer that moves no byte for this long fails; also a server that never answers.
    int stallTimeoutMs = 60000;
    // Whatever moves, a request that takes longer than this fails: a server that sends a
    // byte now and then cannot hold the window for good.
    qint64 totalTimeoutMs = 1800000;
    QString caFile;  // trusted authorities (PEM); empty: the system's
    // A reply body held in memory (no sink) longer than this fails the request.
    qint64 maxReplyBytes = 64 * 1024 * 1024;

    // Section [http] of the settings.
    static HttpOptions fromSettings(const Settings& settings);
};

class HttpClient {
public:
    explicit HttpClient(HttpOptions options = {});
    explicit HttpClient(const Settings& settings);

    [[nodiscard]] HttpReply post(const QString& url, const QByteArray& body, const HttpHeaders& headers = {});
    // Streams a body of a known length from source (sent with that Content-Length).
    [[nodiscard]] HttpReply post(const QString& url, qint64 length, const HttpSource& source,
                   const HttpHeaders& headers = {});
    [[nodiscard]] HttpReply head(const QString& url, const HttpHeaders& headers = {});
    // The body goes to sink when one is given, into HttpReply::body otherwise.
    [[nodiscard]] HttpReply get(const QString& url, const HttpHeaders& headers = {}, const HttpSink& sink = {});
    // The body is written to an open device, after what it holds already.
    [[nodiscard]] HttpReply get(const QString& url, const HttpHeaders& headers, QIODevice& out);

    const HttpOptions& options() const { return options_; }
    // Progress of the following requests of this client; when none is set, the innermost
    // HttpProgressScope of the calling thread gets it.
    void setProgress(HttpProgress progress) { progress_ = std::move(progress); }

private:
    HttpOptions options_;
    HttpProgress progress_;
};

// While it lives, requests made on this thread by clients without a progress function
// of their own report their progress here (the wait box shows it).
class HttpProgressScope {
public:
    explicit HttpProgressScope(HttpProgress progress);
    ~HttpProgressScope();
    HttpProgressScope(const HttpProgressScope&) = delete;
    HttpProgressScope& operator=(const HttpProgressScope&) = delete;

    static const HttpProgress* current();

private:
    HttpProgress progress_;
    HttpProgressScope* outer_;
};

// A curl handle (CURL*), the library set up once before the first; null on failure.
[[nodiscard]] void* newCurlHandle();
// What every request of the programs carries, on a curl handle: the URL as curl must get
// it, no signals, no redirects, http and https only, certificates verified (against the
// settings' authorities when named), the connect limit and the overall limit; curl's words go to errbuf
// (CURL_ERROR_SIZE bytes). Each client adds its own callbacks and limits.
void setCommonCurlOptions(void* curl, const HttpOptions& options, const QString& url, char* errbuf);

// A URL as curl must get it: blanks, non-ASCII and other characters that a URL cannot
// hold are percent-encoded (UTF-8); what is already encoded and the URL's own
// delimiters stay as they are.
QByteArray encodeUrl(const QString& url);
// One query value or path segment, percent-encoded (UTF-8): "&", "=", "#", "?" and
// blanks inside it cannot change the URL's structure.
QString urlComponent(const QString& value);

}  // namespace platform
