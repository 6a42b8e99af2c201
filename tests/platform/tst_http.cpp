/*
 * Tests HttpClient against ExamServer, a scripted loopback server that records each request and
 * can serve files, hold or trickle answers and fail on purpose, and against a hand-driven
 * QTcpServer peer. Each slot builds its own server and client, sends get, head or post requests
 * with in-memory, streamed, device or callback bodies, and checks both the HttpReply fields and
 * what the server recorded. A reply with ok true means the exchange completed, whatever the
 * status. ok false carries an operator text in error. Option parsing through
 * HttpOptions::fromSettings, reply-text decoding, URL encoding and RangeClient's overall limit are
 * checked too.
 */
#include "platform/http.h"
#include "platform/settings.h"
#include "platform/textcodec.h"
#include "support/examserver.h"
#include "support/files.h"
#include "updater/rangeclient.h"

#include <QBuffer>
#include <QJsonArray>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <climits>

using namespace platform;

namespace {

// Limits far beyond any exchange with a loopback server, also on a loaded machine: for
// every test whose subject is not the limit. A test of a limit sets that limit itself.
HttpOptions patient() {
    HttpOptions o;
    // Only the connect and stall limits are raised. Every other field keeps HttpOptions' default,
    // including the reply-size and overall limits.
    o.connectTimeoutMs = 60000;
    o.stallTimeoutMs = 120000;
    return o;
}

}  // namespace

// Servers, temporary folders and clients live on each slot's stack and go when it returns, so no
// slot depends on another.
class TestHttp : public QObject {
    Q_OBJECT
private slots:
    void postSendsOnlyNamedHeaders();
    void streamedPostHasLengthAndNoChunking();
    void statusAndHeadersOfReply();
    void headAndRangedGet();
    void getStopsWhenSinkRefuses();
    void failures_data();
    void failures();
    void certificateIsVerified();
    void replyText_data();
    void replyText();
    void encodeUrl_data();
    void encodeUrl();
    void oversizedReplies_data();
    void oversizedReplies();
    void timeoutsFromSettings();
    void overallLimitStopsATricklingServer_data();
    void overallLimitStopsATricklingServer();
    void progressOfKnownSizes();
    void waitKeepsTheEventLoopRunning();
};

void TestHttp::postSendsOnlyNamedHeaders() {
    ExamServer server(QJsonObject{{"/p", httpReply(200, "ok")}});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    HttpClient http(patient());
    // large enough that curl would otherwise announce "Expect: 100-continue"
    const QByteArray body = pattern(2 * 1024 * 1024);
    const HttpReply r = http.post(server.baseUrl() + "/p", body, {{"X-One", "1"}});
    QVERIFY2(r.ok, qPrintable(r.error));
    QCOMPARE(r.status, 200);
    QCOMPARE(r.body, QByteArray("ok"));

    // A single recorded request shows the 2 MiB body went out in one exchange.
    const auto reqs = server.requests();
    QCOMPARE(reqs.size(), 1);
    const RecordedRequest& q = reqs[0];
    QCOMPARE(q.method, QString("POST"));
    QCOMPARE(q.body, body);
    QCOMPARE(q.header("Content-Length"), QByteArray::number(body.size()));
    QCOMPARE(q.header("X-One"), QByteArray("1"));
    // None of these headers was named by the caller, so none may appear. Content-Length alone
    // announces the body.
    QVERIFY(!q.hasHeader("Content-Type"));
    QVERIFY(!q.hasHeader("Expect"));
    QVERIFY(!q.hasHeader("Transfer-Encoding"));

    // a named content type goes out as named
    QVERIFY(http.post(server.baseUrl() + "/p", "x", {{"Content-Type", "text/xml"}}).ok);
    QCOMPARE(server.requests().last().header("Content-Type"), QByteArray("text/xml"));
}

void TestHttp::streamedPostHasLengthAndNoChunking() {
    ExamServer server(QJsonObject{{"/p", httpReply(200, "ok")}});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    HttpClient http(patient());
    // The extra 7 bytes make the size odd, so the stream cannot end on a round boundary.
    const QByteArray body = pattern(3 * 1024 * 1024 + 7);
    qint64 at = 0;
    // The source receives a buffer and its capacity and returns how many bytes it wrote. at
    // carries the position between calls, and each call copies min(max, remaining), so calls after
    // the end return 0.
    const HttpReply r = http.post(server.baseUrl() + "/p", body.size(), [&](char* buf, qint64 max) {
        const qint64 n = qMin<qint64>(max, body.size() - at);
        memcpy(buf, body.constData() + at, size_t(n));
        at += n;
        return n;
    });
    QVERIFY2(r.ok, qPrintable(r.error));
    const RecordedRequest q = server.requests().last();
    QCOMPARE(q.body, body);
    QCOMPARE(q.header("Content-Length"), QByteArray::number(body.size()));
    QVERIFY(!q.hasHeader("Transfer-Encoding"));
    QVERIFY(!q.hasHeader("Expect"));

    // a source that runs dry before the announced length fails the request
    at = 0;
    const HttpReply cut = http.post(server.baseUrl() + "/p", 100, [&](char* buf, qint64 max) -> qint64 {
        // After 40 bytes the source reports end of data by returning 0, although the request
        // announced 100.
        if (at >= 40) return 0;
        const qint64 n = qMin<qint64>(max, 40 - at);
        memset(buf, 'x', size_t(n));
        at += n;
        return n;
    });
    QVERIFY(!cut.ok);
    QVERIFY(!cut.error.isEmpty());
}

void TestHttp::statusAndHeadersOfReply() {
    ExamServer server(QJsonObject{
        {"/missing", httpReply(404, "<html>gone</html>", {{"X-Why", "none"}})},
        {"/seq", QJsonArray{httpReply(500, "first"), httpReply(200, "then")}}});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    HttpClient http(patient());
    const HttpReply r = http.post(server.baseUrl() + "/missing?a=1", "x");
    QVERIFY(r.ok);  // an error page is a completed exchange
    QCOMPARE(r.status, 404);
    // ok is true but success() is false: success looks at the status, ok only at whether the
    // exchange completed.
    QVERIFY(!r.success());
    QVERIFY(r.statusLine.startsWith("HTTP/1.1 404"));
    // The header was sent as X-Why and is looked up as x-why, so lookup ignores case.
    QCOMPARE(r.header("x-why"), QByteArray("none"));
    // A missing header gives a null QByteArray, not just an empty one. This lets callers tell
    // absent from empty.
    QVERIFY(r.header("X-Absent").isNull());
    QCOMPARE(r.body, QByteArray("<html>gone</html>"));
    QCOMPARE(server.requests().last().query, QString("a=1"));

    // the body of any status comes back, to a GET as to a POST
    const HttpReply first = http.get(server.baseUrl() + "/seq");
    QVERIFY(first.ok);
    QCOMPARE(first.status, 500);
    QCOMPARE(first.body, QByteArray("first"));
    QCOMPARE(first.text(), QString("first"));
    QCOMPARE(http.get(server.baseUrl() + "/seq").status, 200);
    QCOMPARE(http.get(server.baseUrl() + "/seq").body, QByteArray("then"));
    const HttpReply missing = http.get(server.baseUrl() + "/missing");
    QCOMPARE(missing.status, 404);
    QCOMPARE(missing.body, QByteArray("<html>gone</html>"));
    // successStatus accepts only 2xx. Both boundaries are probed: 199 against 200 and 299 against
    // 300.
    for (int status : {100, 199, 300, 404, 500})
        QVERIFY2(!HttpReply::successStatus(status), qPrintable(QString::number(status)));
    for (int status : {200, 201, 204, 299}) QVERIFY2(HttpReply::successStatus(status), qPrintable(QString::number(status)));
}

void TestHttp::headAndRangedGet() {
    QTemporaryDir files;
    const QByteArray content = pattern(2500);
    {
        QFile f(files.filePath("pkg.bin"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    ExamServer::Options o;
    // With filesDir set, the server answers paths by file name from that folder, including HEAD
    // and Range requests.
    o.filesDir = files.path();
    ExamServer server(o);
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    HttpClient http(patient());
    const QString url = server.baseUrl() + "/pkg.bin";

    const HttpReply h = http.head(url);
    QVERIFY2(h.ok, qPrintable(h.error));
    QCOMPARE(h.status, 200);
    QCOMPARE(h.header("Content-Length"), QByteArray("2500"));
    // A HEAD reply reports the length in its headers but carries no body.
    QVERIFY(h.body.isEmpty());
    QCOMPARE(server.requests().last().method, QString("HEAD"));

    // ranges appended one after the other into an open file
    QTemporaryDir out;
    QFile target(out.filePath("got.bin"));
    QVERIFY(target.open(QIODevice::WriteOnly));
    const QList<std::pair<int, int>> ranges{{0, 1023}, {1024, 2047}, {2048, 2499}};
    // The three ranges cover bytes 0 to 2499 exactly. target stays open across the calls, so each
    // 206 piece is written after the previous one.
    for (const auto& [a, b] : ranges) {
        const HttpReply r = http.get(url, {{"Range", QByteArray("bytes=%1-%2").replace("%1", QByteArray::number(a)).replace("%2", QByteArray::number(b))}}, target);
        QVERIFY2(r.ok, qPrintable(r.error));
        QCOMPARE(r.status, 206);
        QCOMPARE(r.header("Content-Range"), QByteArray("bytes ") + QByteArray::number(a) + "-" + QByteArray::number(b) + "/2500");
        // When a device receives the body, the reply's own body stays empty.
        QVERIFY(r.body.isEmpty());
    }
    target.close();
    QVERIFY(target.open(QIODevice::ReadOnly));
    QCOMPARE(target.readAll(), content);
    QCOMPARE(server.requests().last().header("Range"), QByteArray("bytes=2048-2499"));

    // one byte, and a range past the end
    QCOMPARE(http.get(url, {{"Range", "bytes=7-7"}}).body, content.mid(7, 1));
    // The range starts at 2500, one past the last byte 2499, so the server answers 416.
    QCOMPARE(http.get(url, {{"Range", "bytes=2500-2600"}}).status, 416);
    QCOMPARE(http.head(server.baseUrl() + "/nothing.bin").status, 404);
}

void TestHttp::getStopsWhenSinkRefuses() {
    ExamServer server(QJsonObject{{"/big", QJsonObject{{"body_base64", QString::fromLatin1(pattern(1 << 20).toBase64())}}}});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    HttpClient http(patient());
    qint64 seen = 0;
    // The sink refuses its first chunk by returning false, which must end the transfer. seen then
    // stays above 0 and below the 1 MiB body.
    const HttpReply r = http.get(server.baseUrl() + "/big", {}, [&](const char*, qint64 n) {
        seen += n;
        return false;
    });
    QVERIFY(!r.ok);
    QVERIFY2(r.error.startsWith(QStringLiteral("写入本地文件失败（")), qPrintable(r.error));
    QVERIFY(seen > 0 && seen < (1 << 20));

    // a device that cannot be written gives the device's words after the operator's text
    QBuffer readOnly;
    QVERIFY(readOnly.open(QIODevice::ReadOnly));
    const HttpReply w = http.get(server.baseUrl() + "/big", {}, readOnly);
    QVERIFY(!w.ok);
    QVERIFY(!readOnly.errorString().isEmpty());
    QCOMPARE(w.error, QStringLiteral("写入本地文件失败（") + readOnly.errorString() + QStringLiteral("）"));
}

void TestHttp::failures_data() {
    QTest::addColumn<QString>("kind");
    // text is a prefix because the library's words after it vary by system. The hang row is the
    // exception: its text is fixed in full, including the stall limit of 2 seconds.
    QTest::addColumn<QString>("text");  // what the operator reads first
    QTest::newRow("connection refused") << "refused" << "无法连接到服务器（";
    QTest::newRow("unresolvable host") << "dns" << "无法解析服务器名称或地址（";
    QTest::newRow("never answers") << "hang" << "操作超时（Timeout: no data moved for 2 seconds）";
    QTest::newRow("closes without reply") << "drop" << "服务器没有返回任何数据（";
    QTest::newRow("body cut short") << "short" << "连接在数据传完之前中断（";
    QTest::newRow("not http") << "scheme" << "网址的协议不受支持，或服务器的答复不是 HTTP 答复（";
}

void TestHttp::failures() {
    QFETCH(QString, kind);
    QFETCH(QString, text);
    // withFailingPages adds the pages the kinds name. /short announces 10 bytes, sends 3 and
    // closes, so the body is cut short.
    ExamServer server(withFailingPages(QJsonObject{
        {"/short", QJsonObject{{"body", "abc"}, {"headers", QJsonObject{{"Content-Length", "10"}}}, {"close", true}}}}));
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    QString url;
    // refused and dns need an address no server answers at, so they use unreachableUrl rather than
    // ExamServer.
    if (kind == "refused" || kind == "dns") url = unreachableUrl(kind);
    else if (kind == "scheme") url = "file:///etc/hostname";
    else url = server.baseUrl() + "/" + kind;
    HttpOptions options = patient();
    // a server that never answers is what the stall limit is for
    if (kind == "hang") options.stallTimeoutMs = 2000;
    HttpClient http(options);
    // Both post and get are checked, because each method must map the same failure to the same
    // operator text.
    const HttpReply post = http.post(url, "<root/>");
    QVERIFY(!post.ok);
    // endsWith('）') requires the library's words to be closed off, not merely the prefix matched.
    QVERIFY2(post.error.startsWith(text) && post.error.endsWith(u'）'), qPrintable(post.error));
    const HttpReply get = http.get(url);
    QVERIFY(!get.ok);
    QVERIFY2(get.error.startsWith(text) && get.error.endsWith(u'）'), qPrintable(get.error));
}

void TestHttp::certificateIsVerified() {
    QTemporaryDir dir;
    const QString cert = dir.filePath("cert.pem"), key = dir.filePath("key.pem");
    QProcess openssl;
    openssl.setStandardOutputFile(QProcess::nullDevice());
    openssl.setStandardErrorFile(QProcess::nullDevice());
    openssl.start("/usr/bin/openssl",
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
    // A timeout, a crash or a non-zero exit all give a non-zero rc. The test is then skipped
    // rather than failed.
    const int rc = openssl.waitForFinished(300000) && openssl.exitStatus() == QProcess::NormalExit ? openssl.exitCode() : -1;
    if (rc != 0) QSKIP("openssl cannot make a certificate here");
    ExamServer::Options o;
    o.script = QJsonObject{{"/p", httpReply(200, "tls ok")}};
    o.tlsCert = cert;
    o.tlsKey = key;
    ExamServer server(o);
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    QVERIFY(server.baseUrl().startsWith("https://"));

    // Without caFile the self-signed certificate is not in the client's trust, so the request must
    // fail.
    HttpClient plain(patient());
    const HttpReply refused = plain.post(server.baseUrl() + "/p", "x");
    QVERIFY(!refused.ok);
    QVERIFY(!refused.error.isEmpty());

    HttpOptions trusting = patient();
    // Naming the certificate itself as caFile makes the same server trusted.
    trusting.caFile = cert;
    const HttpReply r = HttpClient(trusting).post(server.baseUrl() + "/p", "x");
    QVERIFY2(r.ok, qPrintable(r.error));
    QCOMPARE(r.body, QByteArray("tls ok"));
}

void TestHttp::replyText_data() {
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("expected");
    const QString zh = QString::fromUtf8("考生数据");
    // Undeclared bodies must decode correctly whether they are UTF-8 or GBK.
    QTest::newRow("utf-8 undeclared") << QByteArray() << zh.toUtf8() << zh;
    QTest::newRow("gbk undeclared") << QByteArray() << toGbk(zh) << zh;
    QTest::newRow("gbk declared") << QByteArray("text/xml; charset=gb2312") << toGbk(zh) << zh;
    QTest::newRow("utf-8 declared quoted") << QByteArray("text/xml; charset=\"utf-8\"") << zh.toUtf8() << zh;
    // An unrecognised charset name must not garble the text: this UTF-8 body still decodes to the
    // original.
    QTest::newRow("unknown charset") << QByteArray("text/xml; charset=nonsense") << zh.toUtf8() << zh;
    QTest::newRow("empty") << QByteArray("text/plain") << QByteArray() << QString();
}

void TestHttp::replyText() {
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(QString, expected);
    // text() is exercised on a hand-built reply, with no server involved.
    HttpReply r;
    r.ok = true;
    if (!contentType.isEmpty()) r.headers.append({"Content-Type", contentType});
    r.body = body;
    QCOMPARE(r.text(), expected);
}

void TestHttp::encodeUrl_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("plain stays") << "http://h:8/InteractData/upfile.aspx?stuno=1&proid=2"
                                 << QByteArray("http://h:8/InteractData/upfile.aspx?stuno=1&proid=2");
    // Spaces are escaped in the path and the query alike.
    QTest::newRow("blank") << "http://h/a b?x=c d" << QByteArray("http://h/a%20b?x=c%20d");
    QTest::newRow("chinese") << QString::fromUtf8("http://h/r?room=一") << QByteArray("http://h/r?room=%E4%B8%80");
    // Existing %XX escapes stay as written, in either letter case, rather than being escaped
    // twice.
    QTest::newRow("encoded stays") << "http://h/r?x=%2F%e4" << QByteArray("http://h/r?x=%2F%e4");
    // A % not followed by two hex digits is taken literally and becomes %25.
    QTest::newRow("lone percent") << "http://h/r?x=100%" << QByteArray("http://h/r?x=100%25");
    // CR and LF are escaped, so the line break cannot reach the request as a real line break.
    QTest::newRow("line break") << "http://h/r?x=a\r\nHost: y" << QByteArray("http://h/r?x=a%0D%0AHost:%20y");
    // A URL without a scheme passes through unchanged.
    QTest::newRow("no scheme") << "127.0.0.1:8080/p" << QByteArray("127.0.0.1:8080/p");
}

void TestHttp::encodeUrl() {
    QFETCH(QString, url);
    QFETCH(QByteArray, expected);
    QCOMPARE(platform::encodeUrl(url), expected);
}

// A server that sends without end: a body held in memory, or header lines (curl's own
// limit). The request fails once the limit is passed, and the client stops reading; a
// body of exactly the limit is taken.
void TestHttp::oversizedReplies_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("taken");
    QTest::newRow("endless body") << "body" << false;
    QTest::newRow("endless headers") << "headers" << false;
    QTest::newRow("body of the limit") << "limit" << true;
}

void TestHttp::oversizedReplies() {
    QFETCH(QString, kind);
    QFETCH(bool, taken);
    // kLimit, 1 MiB, becomes the client's maxReplyBytes below.
    constexpr qint64 kLimit = 1 << 20;
    qint64 sent = 0;
    bool closed = false;
    QTcpSocket* peer = nullptr;
    const QByteArray chunk(64 * 1024, 'x');
    QByteArray headerLines;
    // Each header line is 10 + 54 + 2 = 66 bytes, so one write of 1000 lines is 66000 bytes.
    for (int i = 0; i < 1000; ++i) headerLines += "X-Filler: " + QByteArray(54, 'h') + "\r\n";
    QTcpServer listener;  // after what its socket's handlers use: it goes first
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    // feed writes one more piece only after the socket's queue has emptied. Each bytesWritten
    // therefore adds one piece, and the server never queues far ahead of the client. In the limit
    // case sent starts at 1, so after 15 chunks it is 983041 and after 16 it is 1048577. That is
    // exactly 16 × 64 KiB = kLimit of body.
    auto feed = [&] {
        if (!peer || peer->state() != QAbstractSocket::ConnectedState || peer->bytesToWrite() > 0) return;
        if (kind == "limit" && sent >= kLimit) return;
        peer->write(kind == "headers" ? headerLines : chunk);
        sent += kind == "headers" ? headerLines.size() : chunk.size();
    };
    connect(&listener, &QTcpServer::newConnection, this, [&] {
        peer = listener.nextPendingConnection();
        connect(peer, &QTcpSocket::disconnected, this, [&] { closed = true; });
        connect(peer, &QTcpSocket::bytesWritten, this, feed);
        // Only the first readyRead answers: sent = 1 marks the status line as written, and later
        // request bytes are drained and ignored.
        connect(peer, &QTcpSocket::readyRead, this, [&] {
            peer->readAll();
            if (sent > 0) return;
            // The body case announces 2^40 bytes, so no end can be waited for. The headers case
            // sends only a status line, then header lines with no blank line after them.
            peer->write(kind == "headers" ? QByteArray("HTTP/1.1 200 OK\r\n")
                                          : "HTTP/1.1 200 OK\r\nContent-Length: " +
                                                QByteArray::number(kind == "limit" ? kLimit : 1LL << 40) + "\r\n\r\n");
            sent = 1;
            feed();
        });
    });
    HttpOptions o = patient();
    o.maxReplyBytes = kLimit;
    HttpClient http(o);
    const HttpReply r = http.post(QStringLiteral("http://127.0.0.1:%1/p").arg(listener.serverPort()), "<root/>");
    if (taken) {
        QVERIFY2(r.success(), qPrintable(r.error));
        QCOMPARE(r.body.size(), kLimit);
        return;
    }
    QVERIFY(!r.ok);
    if (kind == "body") QVERIFY2(r.error.startsWith(QStringLiteral("服务器的答复过长（")), qPrintable(r.error));
    QVERIFY(r.body.size() <= kLimit);
    // closed turns true only when the client drops the connection. Waiting for it shows the client
    // stopped reading instead of draining the endless stream.
    QTRY_VERIFY_WITH_TIMEOUT(closed, 120000);  // the client hung up: nothing more is read
    // Fewer than 64 × kLimit bytes may have been written before the hang-up.
    QVERIFY(sent < 64 * kLimit);
}

void TestHttp::timeoutsFromSettings() {
    Settings s;
    const HttpOptions d = HttpOptions::fromSettings(s);
    QVERIFY(d.connectTimeoutMs > 0);
    QVERIFY(d.stallTimeoutMs > 0);
    // The settings hold seconds as decimal strings, turned into milliseconds: 2.5 gives 2500 and
    // 0.5 gives 500.
    s.set("http", "connect_timeout", "2.5");
    s.set("http", "stall_timeout", "0.5");
    s.set("http", "ca_file", "/x/ca.pem");
    const HttpOptions o = HttpOptions::fromSettings(s);
    QCOMPARE(o.connectTimeoutMs, 2500);
    QCOMPARE(o.stallTimeoutMs, 500);
    QCOMPARE(o.caFile, QString("/x/ca.pem"));
    // Without a setting the reply limit is 64 MiB.
    QCOMPARE(d.maxReplyBytes, 64 * 1024 * 1024);
    s.set("http", "max_reply_size", "1000");
    QCOMPARE(HttpOptions::fromSettings(s).maxReplyBytes, 1000);
    s.set("http", "stall_timeout", "0");  // never "no limit"
    QCOMPARE(HttpOptions::fromSettings(s).stallTimeoutMs, d.stallTimeoutMs);
    // limits beyond what the milliseconds can hold are the largest, never a wrapped one
    s.set("http", "connect_timeout", "1e12");
    s.set("http", "total_timeout", "1e12");
    QCOMPARE(HttpOptions::fromSettings(s).connectTimeoutMs, INT_MAX);
    // The overall limit is a qint64 and is capped at 366 days in milliseconds, not at INT_MAX.
    QCOMPARE(HttpOptions::fromSettings(s).totalTimeoutMs, 366LL * 86400 * 1000);
    // urlComponent escapes the separators /, & and = too, unlike encodeUrl, so the value fits
    // inside one query parameter.
    QCOMPARE(urlComponent(QString::fromUtf8("a b&c=d/一")), QString("a%20b%26c%3Dd%2F%E4%B8%80"));
}

// A server that sends a byte every 0.3 s never stalls; the overall limit (a setting) ends
// the request all the same, in both programs' clients, and says so. Without its own
// limit the whole body arrives.
void TestHttp::overallLimitStopsATricklingServer_data() {
    QTest::addColumn<QString>("client");
    QTest::addColumn<QString>("limit");  // [http] total_timeout; "" the shipped default
    QTest::addColumn<int>("bytes");
    // 200 bytes at 0.3 s each take 60 s, far past the 1.5 s limit.
    QTest::newRow("requests, limit 1.5 s") << "http" << "1.5" << 200;
    QTest::newRow("ranged download, limit 1.5 s") << "range" << "1.5" << 200;
    // 12 bytes take about 3.6 s, well inside the default overall limit of 1800000 ms.
    QTest::newRow("requests, stall limit alone") << "http" << "" << 12;
    QTest::newRow("ranged download, stall limit alone") << "range" << "" << 12;
}

void TestHttp::overallLimitStopsATricklingServer() {
    QFETCH(QString, client);
    QFETCH(QString, limit);
    QFETCH(int, bytes);
    QJsonObject trickle = httpReply(200, QString(bytes, 'x'));
    trickle["trickle"] = 0.3;
    ExamServer server(QJsonObject{{"/trickle", trickle}});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    Settings s;
    // A stall limit that never fires leaves the overall limit as the only thing that can end the
    // request.
    s.set("http", "stall_timeout", "120");  // far more than the 0.3 s between two bytes
    if (!limit.isEmpty()) s.set("http", "total_timeout", limit);
    const HttpOptions options = HttpOptions::fromSettings(s);
    QCOMPARE(options.totalTimeoutMs, limit.isEmpty() ? qint64(1800000) : qint64(1500));
    const QString url = server.baseUrl() + "/trickle";
    bool ok = false;
    QString error;
    QByteArray got;
    if (client == "http") {
        const HttpReply r = HttpClient(options).get(url);
        ok = r.ok;
        error = r.error;
        got = r.body;
    } else {
        // RangeClient is built from the same HttpOptions, so it must honour the same overall
        // limit.
        upd::RangeClient ranged(options);
        const upd::RangeReply r = ranged.get(url, "", [&](const char* data, size_t n) {
            got.append(data, qsizetype(n));
            return true;
        });
        ok = r.ok;
        error = r.error;
    }
    if (limit.isEmpty()) {
        QVERIFY2(ok, qPrintable(error));
        QCOMPARE(got, QByteArray(bytes, 'x'));
        return;
    }
    QVERIFY(!ok);
    QVERIFY2(error.startsWith(QString::fromUtf8("请求超过了允许的总时间，已停止（Operation timed out after")) &&
                 error.endsWith(u'）'),
             qPrintable(error));
    QVERIFY(got.size() < bytes);  // the whole body takes 60 s
}

// Uploads and downloads of a known size report their progress up to the whole size, on
// the caller's thread; a client without its own function reports to the thread's scope.
void TestHttp::progressOfKnownSizes() {
    const QByteArray content = pattern(3 * 1024 * 1024 + 5);
    ExamServer server(QJsonObject{{"/p", httpReply(200, "ok")},
                                  {"/big", QJsonObject{{"body_base64", QString::fromLatin1(content.toBase64())}}}});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    // Records the test's own thread, to compare the thread of every progress call and sink call
    // against it.
    QThread* const caller = QThread::currentThread();
    QList<std::pair<qint64, qint64>> seen;
    bool onCaller = true;
    // onCaller only ever goes from true to false, so one call from another thread fails the check
    // for good.
    auto record = [&](qint64 done, qint64 total) {
        onCaller = onCaller && QThread::currentThread() == caller;
        seen.append({done, total});
    };
    // Progress must end at (size, size), and its done count must never go back.
    auto check = [&](qint64 size) {
        QVERIFY(!seen.isEmpty());
        QCOMPARE(seen.last(), std::make_pair(size, size));
        for (int i = 1; i < seen.size(); ++i) QVERIFY(seen[i].first >= seen[i - 1].first);
        QVERIFY(onCaller);
    };

    HttpClient own(patient());
    own.setProgress(record);
    QVERIFY(own.post(server.baseUrl() + "/p", content).success());
    check(content.size());
    seen.clear();
    qint64 at = 0;
    QVERIFY(own.post(server.baseUrl() + "/p", content.size(), [&](char* buf, qint64 max) {
                   const qint64 n = qMin<qint64>(max, content.size() - at);
                   memcpy(buf, content.constData() + at, size_t(n));
                   at += n;
                   return n;
               }).success());
    check(content.size());

    seen.clear();
    HttpClient plain(patient());
    {
        // The scope is active only while it is in scope. plain has no function of its own, so its
        // progress goes to the record.
        HttpProgressScope scope(record);
        QByteArray got;
        const HttpReply r = plain.get(server.baseUrl() + "/big", {}, [&](const char* d, qint64 n) {
            onCaller = onCaller && QThread::currentThread() == caller;  // sinks too
            got.append(d, n);
            return true;
        });
        QVERIFY2(r.success(), qPrintable(r.error));
        QCOMPARE(got, content);
        check(content.size());
    }
    // outside the scope nothing is reported
    seen.clear();
    // Here the scope is gone, so the same upload must report nothing.
    QVERIFY(plain.post(server.baseUrl() + "/p", content).success());
    QVERIFY(seen.isEmpty());
}

// On the application's thread a request waits with the event loop running: the server
// holds its answer until a timer of this thread, seeing the request arrived, releases it.
// Without a running loop the answer would never come.
void TestHttp::waitKeepsTheEventLoopRunning() {
    QJsonObject held = httpReply(200, "late");
    // hold names a gate: the server keeps the answer until release is called with the same name.
    held["hold"] = "answer";
    ExamServer server(QJsonObject{{"/held", held}});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    bool released = false;
    QTimer timer;
    // The timer releases the answer only after the server has recorded the request, and only once.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (released || server.requests().isEmpty()) return;
        server.release("answer");
        released = true;
    });
    // The timer fires only if this thread's event loop runs while post waits.
    timer.start(20);
    HttpClient http(patient());
    const HttpReply r = http.post(server.baseUrl() + "/held", "x");
    QVERIFY2(r.success(), qPrintable(r.error));
    QCOMPARE(r.body, QByteArray("late"));
    QVERIFY(released);
}

QTEST_GUILESS_MAIN(TestHttp)
#include "tst_http.moc"
