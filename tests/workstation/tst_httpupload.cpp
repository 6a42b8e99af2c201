/*
 * Exercises HttpUploadFile, which posts one file as multipart form data to a URL and returns the
 * server's answer as text, and GetFileHash, against a local ExamServer that records each request
 * and what it stored. Each test writes a file into a fresh ClientFolder, builds the URL, calls the
 * upload and then checks the reply, the workstation's pending error and the recorded request.
 * Data-driven slots pair an _data table with the test that fetches its columns by name.
 */
#include "platform/http.h"
#include "support/clientfolder.h"
#include "support/examserver.h"
#include "support/files.h"
#include "workstation/httpupload.h"

#include <QDir>
#include <QTcpServer>
#include <QtTest>

using namespace ws;

namespace {

// The boundary line as it appears in the body, which carries two more leading dashes than the
// boundary parameter in the Content-Type header.
const QByteArray kBoundaryLine = "------WebKitFormBoundaryaEHpMn3lywBtjPfE";

// The address a caller builds: page, size and hash of the file, then its own keys.
QString uploadUrl(const ExamServer& server, const QString& file, const QString& extra = {}) {
    // Size and hash are read when the URL is built, so the file must exist at that moment;
    // fileVanished relies on this to build a valid URL before deleting the file.
    return server.baseUrl() + "/recfile2.ashx?size=" + QString::number(QFileInfo(file).size()) +
           "&hash=" + GetFileHash(file, CALG_MD5) + extra;
}

}  // namespace

class TestHttpUpload : public QObject {
    Q_OBJECT
private slots:
    void init();
    void body_data();
    void body();
    void fileNameCannotAddHeader();
    void queryValues();
    void replies_data();
    void replies();
    void fileVanished();
    void largeFileArrivesWhole();
    void fileHash_data();
    void fileHash();
    void fileHashErrors();

private:
    std::unique_ptr<ClientFolder> client_;
};

// QtTest runs init before every test function, so each test gets its own client folder with proid
// P01 and its own workstation.
void TestHttpUpload::init() {
    client_ = std::make_unique<ClientFolder>(ClientFolder::Bare, QMap<QString, QString>{{"proid", "P01"}});
    patientHttp(client_->ws());
}

void TestHttpUpload::body_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("type");
    QTest::newRow("archive") << "tmp" << "move2024001.dat" << pattern(1000) << "application/zip";
    QTest::newRow("empty file") << "tmp" << "empty.dat" << QByteArray() << "application/zip";
    // The content holds the closing boundary text itself, yet the recorded body must still match
    // the expected one exactly, so the content has to be sent unchanged.
    QTest::newRow("boundary inside the content")
        << "tmp" << "b.dat" << ("x\r\n" + kBoundaryLine + "--\r\ny") << "application/zip";
    QTest::newRow("blanks and chinese in folder and name")
        << QString::fromUtf8("问题 数据/第一 考场") << QString::fromUtf8("bak_考场1_07.dat") << pattern(40000)
        << "application/zip";
}

void TestHttpUpload::body() {
    QFETCH(QString, folder);
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, type);
    const QString file = writeFile(client_->path(folder + "/" + name), content);
    ExamServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    Workstation& w = client_->ws();
    // A pending error is set first, so the later check shows that a successful upload clears it.
    w.err.set(5, "earlier failure");

    const QString reply = HttpUploadFile(w, uploadUrl(server, file, "&room=R1"), file, type);
    QCOMPARE(reply, QString("yes"));
    QVERIFY(!w.err.isSet());

    // For the empty-file row this comes to 42 bytes of boundary line and CRLF, 65 of disposition,
    // 33 of content type and blank line, and 46 of CRLF plus closing boundary, so the
    // Content-Length must read 186.
    const QByteArray expected = kBoundaryLine + "\r\n" +
        "Content-Disposition:form-data;name=\"file\"; filename=\"" + name.toUtf8() + "\"\r\n" +
        "Content-Type: " + type.toUtf8() + "\r\n\r\n" + content + "\r\n" + kBoundaryLine + "--\r\n";
    const auto reqs = server.requests();
    QCOMPARE(reqs.size(), 1);
    const RecordedRequest& r = reqs[0];
    QCOMPARE(r.method, QString("POST"));
    QCOMPARE(r.path, QString("/recfile2.ashx"));
    QCOMPARE(r.body, expected);
    QCOMPARE(r.header("Content-Type"), QByteArray("multipart/form-data; boundary=----WebKitFormBoundaryaEHpMn3lywBtjPfE"));
    QCOMPARE(r.header("Content-Length"), QByteArray::number(expected.size()));
    // The body must go out in one piece under a fixed Content-Length, with neither an Expect
    // header nor chunked transfer encoding.
    QVERIFY(!r.hasHeader("Expect"));
    QVERIFY(!r.hasHeader("Transfer-Encoding"));
    QCOMPARE(r.param("room"), QString("R1"));
    // The server compares the size and hash query values with the bytes it received.
    QVERIFY(r.upload.value("size_ok").toBool());
    QVERIFY(r.upload.value("hash_ok").toBool());
    QCOMPARE(r.upload.value("file_name").toString(), name);
    QFile stored(r.upload.value("stored").toString());
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QCOMPARE(stored.readAll(), content);
}

void TestHttpUpload::fileNameCannotAddHeader() {
    // The name holds a double quote, a CR and an LF.
    const QString name = "a\"b\r\nX-Evil: 1.dat";
    const QString file = writeFile(client_->path("tmp/" + name), "data");
    ExamServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    QCOMPARE(HttpUploadFile(client_->ws(), uploadUrl(server, file), file, "application/zip"), QString("yes"));
    const RecordedRequest r = server.requests().last();
    // The quote becomes %22 and CR LF become %0D%0A, so the name stays inside its one header line,
    // while the colon and blank are kept as they are.
    const QByteArray disposition = "Content-Disposition:form-data;name=\"file\"; filename=\"a%22b%0D%0AX-Evil: 1.dat\"\r\n";
    QVERIFY2(r.body.contains(disposition), r.body.constData());
    QVERIFY(!r.body.contains("\r\nX-Evil"));
}

void TestHttpUpload::queryValues() {
    const QString file = writeFile(client_->path("tmp/h.dat"), "hand-in");
    ExamServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    // a value prepared with urlComponent stays one value, whatever it holds
    const QString cls = QString::fromUtf8("一班&proid=X #2");
    // The encoded cls holds an ampersand, an equals sign, a blank and a hash sign; the server must
    // read it back whole, and proid as P01 rather than X.
    QCOMPARE(HttpUploadFile(client_->ws(), uploadUrl(server, file, "&cls=" + platform::urlComponent(cls) + "&proid=P01"),
                            file, "application/zip"),
             QString("yes"));
    RecordedRequest r = server.requests().last();
    QCOMPARE(r.param("cls"), cls);
    QCOMPARE(r.param("proid"), QString("P01"));

    // a caller's raw blanks and Chinese still make a valid request
    const QString room = QString::fromUtf8("第一 考场");
    QCOMPARE(HttpUploadFile(client_->ws(), uploadUrl(server, file, "&room=" + room), file, "application/zip"),
             QString("yes"));
    r = server.requests().last();
    QCOMPARE(r.param("room"), room);
    QVERIFY(r.upload.value("hash_ok").toBool());
}

void TestHttpUpload::replies_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expected");  // ending in "*": the text begins so
    QTest::newRow("stored") << "ok" << "yes";
    QTest::newRow("other words of the server") << "words" << QString::fromUtf8("房间不存在");
    QTest::newRow("empty reply") << "empty" << "";
    // the server's page of any status is its reply, except that an error never reads "yes"
    QTest::newRow("page does not exist") << "missing" << "<html><body>404 Not Found</body></html>";
    QTest::newRow("server error page") << "error500" << QString::fromUtf8("<html><body>服务器错误</body></html>");
    QTest::newRow("error status without body") << "empty500" << "";
    // Whenever an error status carries yes, here with blanks and another case, the reply is the
    // status line instead of the body.
    QTest::newRow("error status with yes and blanks") << "yes503" << "HTTP/1.1 503 Service Unavailable";
    QTest::newRow("error status with yes") << "yes500" << "HTTP/1.1 500 Internal Server Error";
    // The redirect is not followed; its status line is the reply.
    QTest::newRow("redirect with yes") << "yes302" << "HTTP/1.1 302 Found";
    // A hash that does not match the file makes the server answer bad, which comes back unchanged.
    QTest::newRow("hash refused") << "badhash" << "bad";
    // the transport's failure as the operator reads it
    QTest::newRow("connection refused") << "refused" << "无法连接到服务器（*";
    QTest::newRow("unresolvable host") << "dns" << "无法解析服务器名称或地址（*";
    QTest::newRow("never answers") << "hang" << "操作超时（*";
    QTest::newRow("closes without reply") << "drop" << "服务器没有返回任何数据（*";
}

void TestHttpUpload::replies() {
    QFETCH(QString, kind);
    QFETCH(QString, expected);
    const QString file = writeFile(client_->path("tmp/move1.dat"), pattern(5000));
    // Each kind names one page of this server; kinds without a page replace the URL below.
    ExamServer server(withFailingPages(QJsonObject{
        {"/ok", QJsonObject{{"upload", true}, {"body", "yes"}}},
        {"/words", httpReply(200, QString::fromUtf8("房间不存在"))},
        {"/empty", httpReply(200, "")},
        {"/missing", httpReply(404, "<html><body>404 Not Found</body></html>")},
        {"/error500", httpReply(500, QString::fromUtf8("<html><body>服务器错误</body></html>"))},
        {"/empty500", httpReply(500, "")},
        {"/yes500", httpReply(500, "yes")},
        {"/yes503", httpReply(503, " YES\r\n")},
        {"/yes302", httpReply(302, "yes", {{"Location", "/elsewhere"}})}}));
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    const QString query = "?size=5000&hash=" + GetFileHash(file);
    QString url = server.baseUrl() + "/" + kind + query;
    if (kind == "badhash") url = server.baseUrl() + "/recfile.ashx?size=5000&hash=00";
    if (kind == "refused") url = unreachableUrl(kind, "/x" + query);
    if (kind == "dns") url = unreachableUrl(kind, "/recfile.ashx" + query);
    Workstation& w = client_->ws();
    // a server that never answers is what the stall limit is for
    if (kind == "hang") w.settings.set("http", "stall_timeout", "2");
    w.err.set(5, "earlier failure");

    const QString reply = HttpUploadFile(w, url, file, "application/zip");
    // Only the prefix is compared, because the text after it carries detail of the transport
    // failure.
    if (expected.endsWith('*')) {
        QVERIFY2(reply.startsWith(expected.chopped(1)), qPrintable(reply));
    } else {
        QCOMPARE(reply, expected);
    }
    // Every outcome, transport failures included, leaves the pending error cleared.
    QVERIFY(!w.err.isSet());
}

void TestHttpUpload::fileVanished() {
    const QString file = writeFile(client_->path(QString::fromUtf8("tmp/考生 文件.dat")), "x");
    ExamServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    const QString url = uploadUrl(server, file);
    QVERIFY(QFile::remove(file));
    client_->ws().err.set(5, "earlier failure");
    const QString reply = HttpUploadFile(client_->ws(), url, file, "application/zip");
    QVERIFY(!reply.isEmpty());
    QVERIFY(reply != "yes");
    QVERIFY(!client_->ws().err.isSet());
    // Neither the vanished file nor a folder in its place reaches the server; each reply is a
    // non-empty text other than yes.
    QVERIFY(server.requests().isEmpty());
    // a folder in place of the file
    QVERIFY(!HttpUploadFile(client_->ws(), url, client_->path("tmp"), "application/zip").isEmpty());
    QVERIFY(server.requests().isEmpty());
}

void TestHttpUpload::largeFileArrivesWhole() {
    // That is 6291459 bytes, and the single Z breaks the repeating pattern, so a part sent twice
    // or out of order would change the MD5 the server reports.
    QByteArray content = pattern(6 * 1024 * 1024 + 3);
    content[123457] = 'Z';
    const QString file = writeFile(client_->path("tmp/large.dat"), content);
    ExamServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    QCOMPARE(HttpUploadFile(client_->ws(), uploadUrl(server, file), file, "application/zip"), QString("yes"));
    const RecordedRequest r = server.requests().last();
    QCOMPARE(r.upload.value("size").toInteger(), qint64(content.size()));
    QCOMPARE(r.upload.value("md5").toString(), md5Hex(content));
}

void TestHttpUpload::fileHash_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("digest");
    // digests of bytes i % 251, from another MD5 implementation
    QTest::newRow("empty") << qint64(0) << "D41D8CD98F00B204E9800998ECF8427E";
    // Sizes 32768 and 32769 check a read of exactly one block and one with a one-byte tail.
    QTest::newRow("one whole block") << qint64(32768) << "A9AB613DCFCD605013ECCD686ACE8922";
    QTest::newRow("block and one byte") << qint64(32769) << "E13563E392DD9C0CAC420E2C736F374A";
}

void TestHttpUpload::fileHash() {
    QFETCH(qint64, size);
    QFETCH(QString, digest);
    const QString file = writeFile(client_->path(QString::fromUtf8("数据 目录/f.dat")), pattern(size));
    QCOMPARE(GetFileHash(file, CALG_MD5), digest);
}

void TestHttpUpload::fileHashErrors() {
    Workstation& w = client_->ws();
    w.err.set(7, "kept");
    const QString missing = client_->path("tmp/none.dat");
    // Both a missing path and the client's program path must raise VbError number 53.
    for (const QString& path : {missing, client_->program()}) {
        try {
            // The digest is discarded; only the exception counts.
            GetFileHash(path, CALG_MD5);
            QFAIL("no error raised");
        } catch (const platform::VbError& e) {
            QCOMPARE(e.number(), 53);
        }
    }
    QCOMPARE(w.err.number, 7);  // the digest neither clears nor sets the pending error
}

// The test runs without a GUI application object.
QTEST_GUILESS_MAIN(TestHttpUpload)
#include "tst_httpupload.moc"
