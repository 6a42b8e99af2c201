// The ranged download of the update package against the stand-in server's byte ranges
// and its scripted misbehaviour.
#include "updater/clientfixture.h"

#include "updater/diskspace.h"
#include "updater/download.h"
#include "updater/rangeclient.h"
#include "updater/rarextract.h"
#include "updater/upgrade.h"

#include <QJsonArray>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {
// Path of the update package under the server's base address and under the served folder; `ranges`
// and `packageRequests` match request paths against it exactly, so the manifest path with ".sig"
// is never counted as the package.
const QString kPackage = "/uploads/soft/setup.rar";

// Serves `package` from a temporary folder, with entries in `script` overriding single "METHOD
// path" requests. The manifest is written only when `sig` is not null, so the default leaves the
// server with no ".sig" file at all, while a literal such as "sig" serves those bytes.
struct Served {
    QTemporaryDir files;
    std::unique_ptr<ExamServer> server;
    explicit Served(const QByteArray& package, const QJsonObject& script = {}, const QByteArray& sig = {}) {
        writeFile(files.path() + kPackage, package);
        if (!sig.isNull()) writeFile(files.path() + kPackage + ".sig", sig);
        server = std::make_unique<ExamServer>(ExamServer::Options{script, files.path(), {}, {}});
    }
};

// Range headers of the package GETs in the order the server received them. The manifest GET and
// the HEAD are left out, so the list's size is the number of range requests made.
QStringList ranges(const ExamServer& s) {
    QStringList out;
    for (const auto& r : s.requests())
        if (r.method == "GET" && r.path == kPackage) out << QString::fromLatin1(r.header("Range"));
    return out;
}

// The client's tmp folder is made first because the download writes the package and its manifest
// there. gcweb is the bare base address, so the package is fetched at base + kPackage.
void download(UpdaterClient& c, const ExamServer& s) {
    QDir().mkpath(c.client.path("tmp"));
    c.u->form.gcweb = s.baseUrl();
    upd::DownloadSetup(*c.u);
}

// Includes hidden entries, so an empty list means the failed download left nothing at all in tmp,
// dot files included.
QStringList tmpEntries(UpdaterClient& c) { return QDir(c.client.path("tmp")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden); }

// Uses up the file system of `folder`: every inode but `keepInodes` (empty files), or,
// with blocks, every block (one file written until the disk is full). False when the
// disk does not fill as a small tmpfs does.
bool fillDisk(const QString& folder, bool blocks, int keepInodes = 0) {
    // Names of the files made so far, kept so that the last `keepInodes` of them can be deleted
    // again to free exactly that many inodes.
    QStringList made;
    // Capped at 100000 files: a file system still not full by then does not act like the small
    // tmpfs these tests mount, and the loop falls through to false.
    for (int i = 0; i < 100000; ++i) {
        const QByteArray name = QFile::encodeName(folder + QString("/fill-%1").arg(i));
        // O_EXCL with a fresh name makes each open take a new inode, so ENOSPC here means the
        // inodes, or the blocks for a directory entry, have run out.
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            // Any other error, such as EACCES, means the folder cannot be filled this way, and the
            // test's QVERIFY fails instead of going on with a half-full disk.
            if (errno != ENOSPC) return false;
            // Frees `keepInodes` inodes by deleting the newest files first. It returns false when
            // fewer files were made than are to be kept free, e.g. keepInodes 3 with only 2 files
            // made.
            for (int k = 0; k < keepInodes; ++k)
                if (made.isEmpty() || !QFile::remove(made.takeLast())) return false;
            return true;
        }
        made << QFile::decodeName(name);
        // In block mode the first file takes every block. A 64 KiB chunk is written over and over
        // until write stops making progress.
        if (blocks) {
            const QByteArray chunk(64 * 1024, 'f');
            for (;;) {
                const ssize_t n = ::write(fd, chunk.constData(), size_t(chunk.size()));
                // A short write still counts as progress. Only a return of 0 or -1 ends the loop,
                // so the last few bytes before the disk is full are used too.
                if (n > 0) continue;
                const int e = errno;
                ::close(fd);
                // Success only when the write failed with ENOSPC; a return of 0, or any other
                // errno, leaves the disk in an unknown state and gives false.
                return n < 0 && e == ENOSPC;
            }
        }
        ::close(fd);
    }
    return false;
}

// Shared rows for the three full-disk tests: "no inode left" fills with empty files, "no block
// left" with one file holding all the space.
void fullDiskRows() {
    QTest::addColumn<bool>("blocks");
    QTest::newRow("no inode left") << false;
    QTest::newRow("no block left") << true;
}

// The client's program folder moved onto a small tmpfs (its content copied back).
struct ProgramOnTmpfs {
    // Holds a copy of the program folder, because mounting over that folder hides what it held.
    // "cp -a" with "/." copies hidden entries and keeps modes and owners.
    QTemporaryDir saved;
    std::unique_ptr<pkgtest::Tmpfs> fs;
    explicit ProgramOnTmpfs(UpdaterClient& c) {
        // If saving fails, `fs` stays empty, so `mounted()` is false and the calling test skips
        // rather than run on a folder it could not restore.
        if (QProcess::execute("cp", {"-a", c.program() + "/.", saved.path()}) != 0) return;
        // A 16 MiB tmpfs with 1000 inodes mounted over the program folder's own path, so the
        // launcher's paths are unchanged and only the disk behind them is small.
        fs = std::make_unique<pkgtest::Tmpfs>(c.program(), "size=16m,nr_inodes=1000");
        // The saved content is copied onto the new mount. If that copy fails, the mount object is
        // dropped, so the test sees no mount and skips.
        if (fs->mounted() && QProcess::execute("cp", {"-a", saved.path() + "/.", c.program()}) != 0) fs.reset();
    }
    bool mounted() const { return fs && fs->mounted(); }
};
}  // namespace

class TstUpdaterDownload : public QObject {
    Q_OBJECT
private slots:
    void rangeSequences_data();
    void rangeSequences();
    void misbehaviour_data();
    void misbehaviour();
    void lengthRefused_data();
    void lengthRefused();
    void sizeBoundary_data();
    void sizeBoundary();
    void oldPackageReplaced();
    void signatureFetchedCapped();
    void oneConnection();
    void certificatesChecked();
    void tricklingServerStopped();
    // QtTest calls each `_data` slot before its test and runs the test once per row; all three
    // full-disk tests take the same two rows.
    void fullDiskNamesTmp_data() { fullDiskRows(); }
    void fullDiskNamesTmp();
    void fullDiskAtStart_data() { fullDiskRows(); }
    void fullDiskAtStart();
    void fullDiskWhileUnpacking_data() { fullDiskRows(); }
    void fullDiskWhileUnpacking();
    void offerJudged_data();
    void offerJudged();
    void notNewerReleaseNotFetched_data();
    void notNewerReleaseNotFetched();
};

// The rows fix three range sizes by total length. Up to 1024 bytes each range is one byte (1024
// gives 1024 requests). Up to 1024000 bytes it is 1024 bytes (1025 gives 0-1023 and 1024-1024;
// 1024000 gives 1000). Beyond that it is 1024000 bytes (1024001 gives 2; 2500000 gives 3, the last
// 2048000-2499999).
void TstUpdaterDownload::rangeSequences_data() {
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("last");
    // An empty package asks for no range, so neither first nor last is compared.
    QTest::newRow("0") << 0 << 0 << "" << "";
    QTest::newRow("1") << 1 << 1 << "bytes=0-0" << "bytes=0-0";
    QTest::newRow("1024") << 1024 << 1024 << "bytes=0-0" << "bytes=1023-1023";
    QTest::newRow("1025") << 1025 << 2 << "bytes=0-1023" << "bytes=1024-1024";
    QTest::newRow("1024000") << 1024000 << 1000 << "bytes=0-1023" << "bytes=1022976-1023999";
    QTest::newRow("1024001") << 1024001 << 2 << "bytes=0-1023999" << "bytes=1024000-1024000";
    QTest::newRow("2500000") << 2500000 << 3 << "bytes=0-1023999" << "bytes=2048000-2499999";
}

void TstUpdaterDownload::rangeSequences() {
    QFETCH(int, total);
    QFETCH(int, count);
    QFETCH(QString, first);
    QFETCH(QString, last);
    const QByteArray package = noise(total, 7);
    Served s(package);
    UpdaterClient c;
    download(c, *s.server);
    const QStringList got = ranges(*s.server);
    QCOMPARE(got.size(), count);
    if (count) {
        QCOMPARE(got.first(), first);
        QCOMPARE(got.last(), last);
    }
    // The middle range of the three-range case, checked so that the ranges are contiguous and not
    // merely right at both ends.
    if (total == 2500000) QCOMPARE(got[1], QStringLiteral("bytes=1024000-2047999"));
    // the signed manifest is asked for first, then the package's length
    QCOMPARE(s.server->requests().size(), count + 2);
    QCOMPARE(s.server->requests()[0].method + " " + s.server->requests()[0].path, "GET " + kPackage + ".sig");
    QCOMPARE(s.server->requests()[1].method + " " + s.server->requests()[1].path, "HEAD " + kPackage);
    QCOMPARE(readFile(c.client.path("tmp/setup.rar")), package);
    QCOMPARE(c.u->form.Label2, QStringLiteral("升级下载完成，正在升级..."));
    // The bar reads 100 after any bytes; with nothing to fetch it stays at 0.
    QCOMPARE(c.u->form.ProgressBar1, total ? 100.0f : 0.0f);
    QVERIFY(c.ui().messages().isEmpty());
    QVERIFY(!QFile::exists(c.client.path("tmp/setup.rar.part")));
}

void TstUpdaterDownload::misbehaviour_data() {
    // The reply to the second range request. The script's array gives the server's replies to
    // successive package GETs in turn, the first one served normally.
    QTest::addColumn<QJsonValue>("second");  // the reply to the second range request
    const QJsonObject serve{{"serve", true}};
    auto fault = [&](const char* f) { return QJsonValue(QJsonObject{{"serve", true}, {"fault", f}}); };
    QTest::newRow("200 with the whole file") << fault("whole");
    QTest::newRow("wrong Content-Range") << fault("wrong_range");
    QTest::newRow("another total") << fault("other_total");
    QTest::newRow("short body") << fault("short");
    QTest::newRow("long body") << fault("long");
    QTest::newRow("dropped connection") << QJsonValue(QJsonObject{{"drop", true}});
    QTest::newRow("error page") << QJsonValue(httpReply(500, "<html>error</html>"));
    QTest::newRow("206 without Content-Range") << QJsonValue(QJsonObject{{"status", 206}, {"body_base64", QString(QByteArray(1024, 'x').toBase64())}});
}

void TstUpdaterDownload::misbehaviour() {
    QFETCH(QJsonValue, second);
    const QJsonObject serve{{"serve", true}};
    // With 3000 bytes each range is 1024 bytes, so the misbehaving reply answers bytes=1024-2047,
    // after the first range has been written.
    Served s(noise(3000, 3), QJsonObject{{"GET " + kPackage, QJsonArray{serve, second}}}, "sig");
    UpdaterClient c;
    download(c, *s.server);
    // stopped at the bad range (a dropped request may be sent once more on a new connection)
    QVERIFY(ranges(*s.server).size() >= 2 && ranges(*s.server).size() <= 3);
    QCOMPARE(c.ui().messages(), QStringList{"下载失败"});
    QCOMPARE(c.ui().callsOf("msg")[0].icon, platform::MsgIcon::Critical);
    QCOMPARE(c.ui().callsOf("msg")[0].title, QStringLiteral("温馨提示"));
    QCOMPARE(c.u->form.Label2, QStringLiteral("升级文件下载失败"));
    // The manifest "sig" fetched before the ranges is removed as well, together with any partial
    // package.
    QCOMPARE(tmpEntries(c), QStringList{});  // no package, no part, no signature
}

void TstUpdaterDownload::lengthRefused_data() {
    QTest::addColumn<QJsonValue>("head");
    QTest::addColumn<QString>("limit");
    // Each row replaces only the HEAD reply; "limit", when not empty, sets the largest package
    // allowed in the station's settings.
    QTest::newRow("no Content-Length") << QJsonValue(QJsonObject{{"no_content_length", true}}) << "";
    QTest::newRow("not a number") << QJsonValue(QJsonObject{{"headers", QJsonObject{{"Content-Length", "12x"}}}, {"close", true}}) << "";
    QTest::newRow("negative") << QJsonValue(QJsonObject{{"headers", QJsonObject{{"Content-Length", "-5"}}}, {"close", true}}) << "";
    QTest::newRow("not found") << QJsonValue(httpReply(404, "<html/>")) << "";
    // The HEAD is answered normally with a length of 3000, which is one byte over the limit of
    // 2999 set in this row.
    QTest::newRow("over the limit") << QJsonValue(QJsonObject{{"serve", true}}) << "2999";
    // One byte above 2 GiB, a length that does not fit a 32-bit signed number.
    QTest::newRow("over 2 GiB") << QJsonValue(QJsonObject{{"headers", QJsonObject{{"Content-Length", "2147483649"}}}, {"close", true}}) << "";
}

void TstUpdaterDownload::lengthRefused() {
    QFETCH(QJsonValue, head);
    QFETCH(QString, limit);
    Served s(noise(3000, 1), QJsonObject{{"HEAD " + kPackage, head}});
    UpdaterClient c;
    if (!limit.isEmpty()) c.client.ws().settings.set("updater", "max_package_bytes", limit);
    // A package left by an earlier run must be gone afterwards too: tmpEntries is compared with an
    // empty list.
    writeFile(c.client.path("tmp/setup.rar"), "old");
    download(c, *s.server);
    // Every refusal happens at the HEAD, before any byte of the package is asked for.
    QVERIFY(ranges(*s.server).isEmpty());
    QCOMPARE(c.ui().messages(), QStringList{"下载失败"});
    QCOMPARE(tmpEntries(c), QStringList{});
}

void TstUpdaterDownload::sizeBoundary_data() {
    // A length must fit a 32-bit signed number, whatever the setting allows.
    QTest::addColumn<QString>("length");
    QTest::addColumn<QString>("limit");  // "" as the settings come
    QTest::addColumn<bool>("fetched");
    // 2147483648 is one more than the largest 32-bit signed number, 2147483647, so it is refused
    // even when the setting allows 4294967296.
    QTest::newRow("2 GiB") << "2147483648" << "" << false;
    QTest::newRow("2 GiB, a larger limit set") << "2147483648" << "4294967296" << false;
    QTest::newRow("a byte less") << "2147483647" << "" << true;
    QTest::newRow("a byte less, a larger limit set") << "2147483647" << "4294967296" << true;
    // The limit is inclusive: 3000 passes a limit of 3000, while 3001 is refused.
    QTest::newRow("at a smaller limit set") << "3000" << "3000" << true;
    QTest::newRow("a byte over a smaller limit set") << "3001" << "3000" << false;
}

void TstUpdaterDownload::sizeBoundary() {
    // No 2 GiB are sent: the server names the length, and its answer to the first range
    // (an error page) ends the download there.
    QFETCH(QString, length);
    QFETCH(QString, limit);
    QFETCH(bool, fetched);
    // The HEAD names the row's length and closes the connection; every package GET gets a 500
    // page, so at most one range is requested.
    Served s(noise(3000, 1), QJsonObject{{"HEAD " + kPackage, QJsonObject{{"headers", QJsonObject{{"Content-Length", length}}},
                                                                          {"close", true}}},
                                         {"GET " + kPackage, httpReply(500, "<html>error</html>")}});
    UpdaterClient c;
    if (!limit.isEmpty()) c.client.ws().settings.set("updater", "max_package_bytes", limit);
    download(c, *s.server);
    // 2147483647 is above 1024000 and so asks for a 1024000-byte first range; 3000 asks for 1024
    // bytes.
    QCOMPARE(ranges(*s.server), fetched ? QStringList{length.toLongLong() > 1024000 ? "bytes=0-1023999" : "bytes=0-1023"}
                                        : QStringList());
    // Only a refused length explains itself with the byte count and the limit; an accepted one
    // fails later on the 500 page.
    QCOMPARE(c.u->form.downloadError.startsWith("升级包有 " + length + " 字节，超过上限"), !fetched);
    // Both ways end in the same box, and tmp is left empty either way.
    QCOMPARE(c.ui().messages(), QStringList{"下载失败"});
    QCOMPARE(tmpEntries(c), QStringList{});
}

void TstUpdaterDownload::oldPackageReplaced() {
    Served s(QByteArray("fresh"));
    UpdaterClient c;
    // The old file is longer than "fresh", so an exact match shows that it was replaced, not
    // overwritten in place with its tail left behind.
    writeFile(c.client.path("tmp/setup.rar"), "an older and longer package");
    download(c, *s.server);
    QCOMPARE(readFile(c.client.path("tmp/setup.rar")), QByteArray("fresh"));
}

void TstUpdaterDownload::signatureFetchedCapped() {
    {
        // A small manifest is stored beside the package byte for byte.
        Served s(QByteArray("pkg"), {}, "manifest");
        UpdaterClient c;
        download(c, *s.server);
        QCOMPARE(readFile(c.client.path("tmp/setup.rar.sig")), QByteArray("manifest"));
    }
    {
        // A manifest of 64 KiB plus one byte is not stored, but the download of the package still
        // completes.
        Served s(QByteArray("pkg"), {}, QByteArray(64 * 1024 + 1, 'x'));
        UpdaterClient c;
        download(c, *s.server);
        QCOMPARE(c.u->form.Label2, QStringLiteral("升级下载完成，正在升级..."));
        QVERIFY(!QFile::exists(c.client.path("tmp/setup.rar.sig")));
    }
}

// The RangeClient on its own: a HEAD and five ranges must all go over a single connection.
void TstUpdaterDownload::oneConnection() {
    Served s(noise(5000, 2));
    upd::RangeClient http(platform::HttpOptions{});
    QByteArray got;
    const QString url = s.server->baseUrl() + kPackage;
    QVERIFY(http.head(url).ok);
    // Ranges of 1000 bytes at offsets 0, 1000, … 4000 cover bytes 0-4999 exactly, so their
    // concatenation equals the whole package. The callback returns true to keep receiving.
    for (int i = 0; i < 5; ++i) {
        const auto r = http.get(url, "bytes=" + QByteArray::number(i * 1000) + "-" + QByteArray::number(i * 1000 + 999),
                                [&](const char* d, size_t n) { got.append(d, qsizetype(n)); return true; });
        QVERIFY(r.ok);
        QCOMPARE(r.status, 206L);
    }
    QCOMPARE(got, noise(5000, 2));
    // One connection opened across six requests, the HEAD included.
    QCOMPARE(http.connectionsOpened(), 1L);
}

void TstUpdaterDownload::certificatesChecked() {
    QTemporaryDir dir;
    const QString cert = dir.filePath("c.pem"), key = dir.filePath("k.pem");
    if (QProcess::execute("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                               "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                               key, "-out", cert}) != 0)
        QSKIP("openssl cannot make a certificate here");
    QTemporaryDir files;
    writeFile(files.path() + kPackage, "pkg");
    ExamServer server(ExamServer::Options{{}, files.path(), cert, key});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    const QString url = server.baseUrl() + kPackage;
    QVERIFY(url.startsWith("https://"));
    // With default options the self-signed server is rejected.
    QVERIFY(!upd::RangeClient(platform::HttpOptions{}).head(url).ok);
    platform::HttpOptions trusting;
    // Naming the certificate itself as the CA file makes the same HEAD succeed. contentLength is
    // the raw header value, "3" for the three bytes "pkg".
    trusting.caFile = cert;
    const upd::RangeReply r = upd::RangeClient(trusting).head(url);
    QVERIFY2(r.ok, qPrintable(r.error));
    QCOMPARE(r.contentLength, QByteArray("3"));
    // the whole download refuses the unverified server
    UpdaterClient c;
    // The full download, set up from the station's default settings, fails against the same
    // server.
    download(c, server);
    QCOMPARE(c.ui().messages(), QStringList{"下载失败"});
}

void TstUpdaterDownload::tricklingServerStopped() {
    // A byte every 50 ms never stalls a range; the overall limit of a request stops it,
    // and the refusal of the missing package that follows says why.
    const QJsonObject trickle{{"status", 206},
                              {"body_base64", QString(QByteArray(1024, 'x').toBase64())},
                              {"headers", QJsonObject{{"Content-Range", "bytes 0-1023/3000"}}},
                              {"trickle", 0.05}};
    // The scripted 206 sends 1024 bytes at 50 ms each, about 51 s, so only the limit on a
    // request's total time can end it first. The manifest "sig" is served normally.
    Served s(noise(3000, 3), QJsonObject{{"GET " + kPackage, trickle}}, "sig");
    UpdaterClient c;
    // The total request limit is set to "1" in the station's settings. The public key comes from a
    // fresh test key pair.
    c.client.ws().settings.set("http", "total_timeout", "1");
    c.client.ws().settings.set("updater", "public_key", pkgtest::Keys().pub.toBase64());
    QElapsedTimer clock;
    clock.start();
    download(c, *s.server);
    // Well under the 51 s that the trickling range alone would take.
    QVERIFY(clock.elapsed() < 40000);  // the whole range would take 51 s
    QCOMPARE(c.ui().messages(), QStringList{"下载失败"});
    QVERIFY2(c.u->form.downloadError.startsWith("请求超过了允许的总时间"), qPrintable(c.u->form.downloadError));
    QCOMPARE(tmpEntries(c), QStringList{});
    // After the failed download, installing the absent package fails, and its status line quotes
    // the download's reason in parentheses.
    c.u->form.Text1 = pkgtest::kVersion;
    QVERIFY(!upd::InstallSetup(*c.u, c.client.path("tmp/setup.rar")));
    QVERIFY2(c.u->form.Label2.contains("（下载失败：请求超过了允许的总时间"), qPrintable(c.u->form.Label2));
}

void TstUpdaterDownload::fullDiskNamesTmp() {
    // The download's reason names the disk of tmp, the folder it writes into; the Part's
    // box stays as it is.
    QFETCH(bool, blocks);
    UpdaterClient c;
    const QString tmp = c.client.path("tmp");
    QVERIFY(QDir().mkpath(tmp));
    // The small tmpfs stays mounted for this test's scope; 256 KiB and 64 inodes are quick to
    // fill.
    const pkgtest::Tmpfs small(tmp, "size=256k,nr_inodes=64");
    if (!small.mounted()) QSKIP("no tmpfs can be mounted here (it needs root)");
    QVERIFY(fillDisk(tmp, blocks));
    Served s(noise(5000, 3), {}, "sig");
    c.u->form.gcweb = s.server->baseUrl();
    upd::DownloadSetup(*c.u);
    QCOMPARE(c.ui().messages(), QStringList{"下载失败"});
    const QString& why = c.u->form.downloadError;
    // The reason names the file being written and the note for tmp's disk; upd::diskFullNote is
    // given the folder, so the note is built from the same path.
    QVERIFY2(why.startsWith("无法写入 " + tmp + "/setup.rar") && why.contains(upd::diskFullNote(tmp)), qPrintable(why));
    QCOMPARE(c.u->form.Label2, QStringLiteral("升级文件下载失败"));
    QVERIFY(!QFileInfo::exists(tmp + "/setup.rar"));
    QVERIFY(!QFileInfo::exists(tmp + "/setup.rar.part"));
}

void TstUpdaterDownload::fullDiskAtStart() {
    // The address from client.ini cannot be written into project.mdb (SQLite cannot make
    // its journal): it is used for this run, and the log says that writing project.mdb
    // failed and which disk is full; the start goes on to the server test.
    QFETCH(bool, blocks);
    UpdaterClient c({{"item_id", "VONK"}, {"server", "http://127.0.0.1:9/new"}});
    // The program folder, with project.mdb and client.ini, now lies on a 16 MiB tmpfs that
    // fillDisk can use up.
    const ProgramOnTmpfs moved(c);
    if (!moved.mounted()) QSKIP("no tmpfs can be mounted here (it needs root)");
    QVERIFY(fillDisk(c.program(), blocks));
    QVERIFY(!endsUpdater(*c.u, [&] { upd::upgradeLoad(*c.u); }));
    QCOMPARE(c.ui().messages(), QStringList{"服务器连接失败，请核对服务器地址是否正确！"});
    // The address from client.ini, with the item id appended, is what this run uses.
    QCOMPARE(c.u->form.gcweb, QStringLiteral("http://127.0.0.1:9/new/VONK"));
    const QString log = QString::fromUtf8(readFile(upd::logFile()));
    QVERIFY2(log.contains("无法写入项目数据库【" + c.program() + "/project.mdb】") &&
                 log.contains(upd::diskFullNote(c.program())),
             qPrintable(log));
}

void TstUpdaterDownload::fullDiskWhileUnpacking() {
    // The unpack's own error names the folder it unpacks into, whether it could not make
    // that folder or a file below it, though what it made is gone by then.
    QFETCH(bool, blocks);
    UpdaterClient c;
    QTemporaryDir work;
    // Six 48 KiB files, 288 KiB in all, which is more than the whole 256 KiB disk.
    for (int i = 0; i < 6; ++i) writeFile(work.filePath(QString("src/f%1.bin").arg(i)), noise(48 * 1024, i));
    const QString package = work.filePath("setup.rar");
    QVERIFY(pkgtest::makePackage(package, "5", work.filePath("src")));
    const QString disk = work.filePath("disk");
    QVERIFY(QDir().mkpath(disk));
    const pkgtest::Tmpfs small(disk, "size=256k,nr_inodes=64");
    if (!small.mounted()) QSKIP("no tmpfs can be mounted here (it needs root)");
    // "made" is created before the disk is filled, so the second case's parent folder exists and
    // only "new" below it must be made.
    QVERIFY(QDir().mkpath(disk + "/made"));
    // inodes: none left for the folder itself, or room for it and two files; blocks: none
    for (const auto& [dest, keep] : {std::pair{disk + "/new", 0}, std::pair{disk + "/made/new", 3}}) {
        QVERIFY(fillDisk(disk, blocks, blocks ? 0 : keep));
        c.ui().reset();
        // RarExtract's error ends the launcher, so its return value is discarded and only the box
        // is checked.
        QVERIFY(endsUpdater(*c.u, [&] { (void)upd::RarExtract(*c.u, 0, package, dest, {}); }));  // it ends the launcher
        QCOMPARE(c.ui().messages().size(), 1);
        const QString message = c.ui().messages()[0];
        // The first line is one of the three unpack errors. The disk note is built from the
        // destination, even though what was made there has been deleted by then.
        QVERIFY2(message.contains(QRegularExpression("^(File create error|Write error|File close error)\n")) &&
                     message.contains(upd::diskFullNote(dest)),
                 qPrintable(message));
        QCOMPARE(c.ui().callsOf("msg")[0].title, QStringLiteral("解压缩错误"));
        // The fill files are removed so that the next case fills the disk afresh.
        for (const QString& f : QDir(disk).entryList({"fill-*"}, QDir::Files)) QFile::remove(disk + "/" + f);
    }
}

// The requests for the package itself (its length or its bytes), not for its manifest.
int packageRequests(const ExamServer& s, const QString& path) {
    int n = 0;
    for (const auto& r : s.requests()) n += r.path == path;
    return n;
}

// A station whose installed release (0: none recorded) and mixed mark (0: none) are given.
void station(UpdaterClient& c, qint64 installed, qint64 mixedMark) {
    c.projectExec("INSERT INTO versions (version, updatetime, versionT) VALUES ('3.1', 't', '1')");
    if (installed) {
        c.projectExec("CREATE TABLE versionrelease (versionT TEXT PRIMARY KEY, release INTEGER NOT NULL)");
        c.projectExec("INSERT INTO versionrelease (versionT, release) VALUES ('1', ?)", {installed});
    }
    if (mixedMark) {
        c.projectExec("UPDATE versions SET updatetime = NULL");
        c.projectExec("CREATE TABLE versionreinstall (versionT TEXT PRIMARY KEY, release INTEGER NOT NULL, version TEXT)");
        c.projectExec("INSERT INTO versionreinstall (versionT, release, version) VALUES ('1', ?, '3.2')", {mixedMark});
    }
}

void TstUpdaterDownload::offerJudged_data() {
    QTest::addColumn<qint64>("installed");
    QTest::addColumn<qint64>("mixedMark");
    QTest::addColumn<qint64>("offered");
    QTest::addColumn<QString>("manifest");  // signed, none, other key, other item, no key set
    QTest::addColumn<int>("verdict");
    // With no mixed mark the offer is Newer only when its release is above the installed one: 30
    // and 31 against 31 are not newer, 32 is. With no release recorded, release 1 is newer.
    QTest::newRow("older") << 31LL << 0LL << 30LL << "signed" << int(upd::Offer::NotNewer);
    QTest::newRow("the installed release") << 31LL << 0LL << 31LL << "signed" << int(upd::Offer::NotNewer);
    QTest::newRow("newer") << 31LL << 0LL << 32LL << "signed" << int(upd::Offer::Newer);
    QTest::newRow("no release recorded") << 0LL << 0LL << 1LL << "signed" << int(upd::Offer::Newer);
    // a mixed station gets the marked release (or a newer one) again, never an older one
    QTest::newRow("mixed, the marked release") << 6LL << 7LL << 7LL << "signed" << int(upd::Offer::Newer);
    QTest::newRow("mixed, marked and installed") << 7LL << 7LL << 7LL << "signed" << int(upd::Offer::Newer);
    QTest::newRow("mixed, the installed release") << 6LL << 7LL << 6LL << "signed" << int(upd::Offer::MixedRefused);
    QTest::newRow("mixed, older") << 6LL << 7LL << 5LL << "signed" << int(upd::Offer::MixedRefused);
    // what cannot be verified here says nothing: the installation refuses it with its reason
    QTest::newRow("older, no manifest") << 31LL << 0LL << 30LL << "none" << int(upd::Offer::Unchecked);
    QTest::newRow("older, another key") << 31LL << 0LL << 30LL << "other key" << int(upd::Offer::Unchecked);
    QTest::newRow("older, another item") << 31LL << 0LL << 30LL << "other item" << int(upd::Offer::Unchecked);
    QTest::newRow("older, no key set") << 31LL << 0LL << 30LL << "no key set" << int(upd::Offer::Unchecked);
}

void TstUpdaterDownload::offerJudged() {
    QFETCH(qint64, installed);
    QFETCH(qint64, mixedMark);
    QFETCH(qint64, offered);
    QFETCH(QString, manifest);
    QFETCH(int, verdict);
    const pkgtest::Keys keys, others;
    const QString version = QString("3.%1").arg(offered);
    // The manifest bytes per row; "none" gives a null array, so Served writes no ".sig" file.
    const QByteArray sig = manifest == "none"         ? QByteArray()
                           : manifest == "other key"  ? pkgtest::manifestOf(others, version, offered)
                           : manifest == "other item" ? pkgtest::manifestOf(keys, version, offered, "ZORN")
                                                      : pkgtest::manifestOf(keys, version, offered);
    Served s(noise(3000, 4), {}, sig);
    UpdaterClient c;
    station(c, installed, mixedMark);
    pkgtest::pending(c, keys, s.server->baseUrl());
    c.u->form.gcweb = s.server->baseUrl();
    // An empty public key in the settings stands for "no key set".
    if (manifest == "no key set") c.client.ws().settings.set("updater", "public_key", "");
    const upd::Offer offer = upd::checkOffer(*c.u);
    QCOMPARE(int(offer.verdict), verdict);
    // The offer carries the manifest bytes as fetched, null when there was none.
    QCOMPARE(offer.sig, sig);
    // the package itself is never asked for while its manifest is judged
    QCOMPARE(packageRequests(*s.server, kPackage), 0);
    QCOMPARE(packageRequests(*s.server, kPackage + ".sig"), 1);
    if (verdict == upd::Offer::NotNewer)
        QVERIFY2(offer.refusal.startsWith(QString("服务器提供的版本 %1（发布序号 %2）").arg(version).arg(offered)) &&
                     offer.refusal.contains(QString("本机已安装的版本 3.1（发布序号 %1）").arg(installed)),
                 qPrintable(offer.refusal));
    if (verdict == upd::Offer::MixedRefused)
        QVERIFY2(offer.refusal.contains("新旧混杂") && offer.refusal.contains("版本 3.2（发布序号 7）"), qPrintable(offer.refusal));

    // the download that follows fetches nothing for a refused offer, the package otherwise
    QDir().mkpath(c.client.path("tmp"));
    // tmp is made because downloadOffered writes the package and keeps the manifest there.
    upd::downloadOffered(*c.u, offer);
    // Newer and Unchecked offers go on to the package; NotNewer and MixedRefused fetch nothing.
    const bool fetched = verdict == upd::Offer::Newer || verdict == upd::Offer::Unchecked;
    QCOMPARE(packageRequests(*s.server, kPackage) > 0, fetched);
    QCOMPARE(QFile::exists(c.client.path("tmp/setup.rar")), fetched);
    // the manifest that was judged is the one kept, fetched once; a refused older release
    // leaves nothing, a mixed station's refusal keeps it for the installation to say again
    QCOMPARE(packageRequests(*s.server, kPackage + ".sig"), 1);
    // The judged manifest is kept unless the release is not newer. Unchecked offers keep it when
    // one was served, and mixed refusals keep it too.
    const bool kept = !sig.isNull() && verdict != upd::Offer::NotNewer;
    QCOMPARE(QFile::exists(c.client.path("tmp/setup.rar.sig")), kept);
    if (kept) QCOMPARE(readFile(c.client.path("tmp/setup.rar.sig")), sig);
    // A refused offer puts its refusal text on the status line, and no box is shown.
    if (!fetched) QCOMPARE(c.u->form.Label2, offer.refusal);
    QVERIFY(c.ui().messages().isEmpty());
}

void TstUpdaterDownload::notNewerReleaseNotFetched_data() {
    QTest::addColumn<qint64>("offered");
    QTest::addColumn<QString>("said");
    // The exact box and status line for each row: an older release, then the same release; both
    // say that nothing was downloaded.
    QTest::newRow("older") << 30LL
                           << "服务器提供的版本 3.0（发布序号 30）早于本机已安装的版本 3.1（发布序号 31），不能退回旧版本。"
                              "升级包未下载，本机程序保持不变。如需升级，请服务器管理员发布更新的版本后再启动升级程序。";
    QTest::newRow("the installed release")
        << 31LL
        << "服务器提供的版本 3.1（发布序号 31）与本机已安装的版本 3.1（发布序号 31）是同一发布，不是更新的版本。"
           "升级包未下载，本机程序保持不变。如需升级，请服务器管理员发布更新的版本后再启动升级程序。";
}

void TstUpdaterDownload::notNewerReleaseNotFetched() {
    // A hostile or stale server replays an older signed release: the start refuses it from
    // its manifest, says which two releases they are, fetches and installs nothing, does
    // not offer the upgrade, and goes on to the exam client as when the station is current.
    QFETCH(qint64, offered);
    QFETCH(QString, said);
    const pkgtest::Keys keys;
    // Release 30 is version 3.0; release 31 is the installed 3.1.
    const QString version = offered == 30 ? "3.0" : "3.1";
    QTemporaryDir files;
    // Served under "/VONK", because the start's address is the base address with the item id
    // appended.
    const QString package = "/VONK" + kPackage;
    writeFile(files.path() + package, noise(5000, 5));
    writeFile(files.path() + package + ".sig", pkgtest::manifestOf(keys, version, offered));
    // The version page offers the same version the manifest names.
    const QString reply = "<root><version_no>" + version + "</version_no><update_time>" + pkgtest::kTime +
                          "</update_time><soft_cmt>c</soft_cmt></root>";
    ExamServer server(ExamServer::Options{
        QJsonObject{{"POST /VONK/xmlRequest/XmlCheckServerStatus.aspx", httpReply(200, "<root/>")},
                    {"POST /VONK/xmlRequest/Xmlclientversion.aspx", httpReply(200, reply)}},
        files.path(), {}, {}});
    UpdaterClient c({{"item_id", "VONK"}, {"server", server.baseUrl()}});
    c.installStandIn("Telquist.dll");
    c.client.ws().settings.set("updater", "public_key", keys.pub.toBase64());
    // Installed release 31 with no mixed mark, so both rows are judged NotNewer.
    station(c, 31, 0);
    const QStringList rowsBefore = c.projectRows("SELECT * FROM versions");

    // The start ends the launcher after starting the exam client, as on a current station.
    QVERIFY(endsUpdater(*c.u, [&] { upd::upgradeLoad(*c.u); }));
    QCOMPARE(packageRequests(server, package), 0);
    QCOMPARE(packageRequests(server, package + ".sig"), 1);
    QCOMPARE(c.ui().messages(), QStringList{said});
    // An exclamation icon, unlike the critical icon of a failed download.
    QCOMPARE(c.ui().callsOf("msg")[0].icon, platform::MsgIcon::Exclamation);
    QCOMPARE(c.u->form.Label2, said);
    // The button and the check state are those of a current station, so no upgrade is offered.
    QCOMPARE(c.u->form.Command1, QStringLiteral("进入系统"));
    QCOMPARE(c.u->form.checkStatus, 0);
    QCOMPARE(c.projectRows("SELECT * FROM versions"), rowsBefore);
    QCOMPARE(tmpEntries(c), QStringList{});
    QTRY_COMPARE_WITH_TIMEOUT(c.started(), QStringList{"Telquist.dll||" + c.program()}, 20000);
}

QTEST_MAIN(TstUpdaterDownload)
#include "tst_updaterdownload.moc"
