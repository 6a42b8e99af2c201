// Transfers, listings and file commands against a real server (pyftpdlib) on loopback.
#include "ftp/ftpconnection.h"
#include "ftp/ftpsupport.h"
#include "platform/errors.h"
#include "support/files.h"
#include "support/ftpservers.h"
#include "support/scriptedui.h"

#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <memory>
#include <sys/resource.h>

using ftp::CFtpConnection;
namespace ftperr = ftp::ftperr;

namespace {

// The password contains a blank, so login has to send it whole.
const QString kUser = QStringLiteral("examiner");
const QString kPassword = QStringLiteral("s3cret pass");

// The same seed always gives the same bytes, so each run uploads identical content, and different
// seeds keep the test files distinct.
QByteArray randomBytes(qint64 size, quint32 seed) {
    QByteArray b(size, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    for (qint64 i = 0; i < size; ++i) b[i] = char(gen.bounded(256));
    return b;
}

// Records every signal from one connection in arrival order; the connections belong to context, so
// they end with the Recorder and the lambdas never use a destroyed this.
struct Recorder {
    QList<int> states;
    QStringList messages;
    QList<qint64> up, down;
    QObject context;
    void attach(CFtpConnection& c) {
        QObject::connect(&c, &CFtpConnection::StateChanged, &context, [this](int s) { states << s; });
        QObject::connect(&c, &CFtpConnection::ReplyMessage, &context, [this](const QString& m) { messages << m; });
        QObject::connect(&c, &CFtpConnection::UploadProgress, &context, [this](qint64 n) { up << n; });
        QObject::connect(&c, &CFtpConnection::DownloadProgress, &context, [this](qint64 n) { down << n; });
    }
    // messages also holds the command lines the tests look for, so a prefix match tells whether a
    // command such as STOR went out.
    bool sent(const QString& prefix) const {
        return std::any_of(messages.begin(), messages.end(), [&](const QString& m) { return m.startsWith(prefix); });
    }
};

// True when `wanted` appear in this order (others may come between).
bool inOrder(const QList<int>& states, const QList<int>& wanted) {
    // Each search starts at the previous match, so a wanted state that only appears earlier makes
    // the check fail.
    qsizetype at = 0;
    for (int w : wanted) {
        at = states.indexOf(w, at);
        if (at < 0) return false;
    }
    return true;
}

}  // namespace

class TestFtpTransfer : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void roundTrip_data();
    void roundTrip();
    void restartedUpload();
    void restartedDownload();
    void downloadReplacesALongerLocalFile();
    void downloadNeverWritesThroughALink();
    void wrongPassword();
    void storeRefused();
    void fileAndFolderCommands();
    void listingAndRemoteSize();
    void listingFailureIsShown();
    void cancelDownload();
    void missingLocalFileIsRaised();
    void unwritableLocalFileIsRaised();
    void localWriteFailsMidDownload();

private:
    // Gives a logged-in connection with a 5 s timeout; a failed login is only logged, so the
    // test's next step is what fails.
    std::unique_ptr<CFtpConnection> connected(bool passive = true, const platform::Settings& settings = {});
    QString remote(const QString& name) const { return root_.filePath(name); }

    QTemporaryDir root_, local_;
    PyFtpServer server_;
};

// Both temporary folders must exist before the server is started on the remote root; its output is
// shown if the start fails.
void TestFtpTransfer::initTestCase() {
    QVERIFY(root_.isValid() && local_.isValid());
    QVERIFY2(server_.start(root_.path(), kUser, kPassword), qPrintable(server_.output()));
}

std::unique_ptr<CFtpConnection> TestFtpTransfer::connected(bool passive, const platform::Settings& settings) {
    auto c = std::make_unique<CFtpConnection>(settings);
    // Loopback address with the port the server chose for this run.
    c->setFtpServer("127.0.0.1");
    c->setFtpPort(server_.port());
    c->setUserName(kUser);
    c->setPassword(kPassword);
    c->setTimeout(5);
    c->setPassiveMode(passive);
    if (!c->Connect()) qWarning() << "login failed" << c->FtpGetLastError() << c->GetFtpErrorDescription();
    return c;
}

void TestFtpTransfer::roundTrip_data() {
    QTest::addColumn<bool>("passive");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("blockSize");  // 0: the shipped settings
    QByteArray lineBreaks;
    // Each 11-byte unit mixes CR, LF, CR LF, LF CR, CR CR LF and a NUL; 3000 units make 33000
    // bytes, so any change to line endings or NULs in transit would alter the content.
    for (int i = 0; i < 3000; ++i) lineBreaks += QByteArray("a\r\nb\n\r", 6) + '\0' + "\r\r\n\n";
    // Sizes sit on and around 4096 and 65536, so transfers ending just before, on and just after a
    // block boundary are all covered.
    const QList<QPair<const char*, QByteArray>> contents = {
        {"0 bytes", {}},
        {"1 byte", "x"},
        {"4096 bytes", randomBytes(4096, 1)},
        {"4097 bytes", randomBytes(4097, 2)},
        {"4098 bytes", randomBytes(4098, 3)},
        {"8194 bytes", randomBytes(8194, 4)},
        {"10000 bytes", randomBytes(10000, 5)},
        {"65535 bytes", randomBytes(65535, 11)},
        {"65536 bytes", randomBytes(65536, 12)},
        {"65537 bytes", randomBytes(65537, 13)},
        {"131072 bytes", randomBytes(131072, 14)},
        {"CR LF and NUL", lineBreaks},
        {"3 MiB and 5 bytes", randomBytes(3 * 1024 * 1024 + 5, 6)},
    };
    // Every content runs once in passive and once in active mode.
    for (const auto& [name, bytes] : contents) {
        QTest::addRow("passive, %s", name) << true << bytes << 0;
        QTest::addRow("active, %s", name) << false << bytes << 0;
    }
    // blocks of 4097 bytes handed to the socket one at a time
    for (qint64 size : {0, 4097, 8194, 10000}) {
        // With 4097-byte blocks the sizes 0, 4097, 8194 and 10000 give no block, one, two, and two
        // full blocks plus 1806 bytes.
        QTest::addRow("passive, %lld bytes in 4097-byte blocks", size) << true << randomBytes(size, 15) << 4097;
        QTest::addRow("active, %lld bytes in 4097-byte blocks", size) << false << randomBytes(size, 16) << 4097;
    }
}

void TestFtpTransfer::roundTrip() {
    QFETCH(bool, passive);
    QFETCH(QByteArray, content);
    QFETCH(int, blockSize);
    platform::Settings settings;
    // A block size of 0 keeps default Settings; otherwise the block size is set and the upload
    // queue size is set to 0.
    if (blockSize) {
        settings.set("ftp", "upload_block_size", QString::number(blockSize));
        settings.set("ftp", "upload_queue_size", "0");
    }
    // The file name comes from the data tag with commas removed, so "passive, 1 byte" becomes "rt
    // passive 1 byte.dat" and every row uses its own blank-containing file names.
    const QString name = QString("rt %1.dat").arg(QString(QTest::currentDataTag()).replace(",", ""));
    const QString source = local_.filePath("up-" + name), target = local_.filePath("down-" + name);
    QVERIFY(tryWriteFile(source, content));

    auto c = connected(passive, settings);
    Recorder r;
    r.attach(*c);
    // The last argument is the restart point, 0 here, so the whole file is sent.
    QVERIFY(c->UploadFile(source, name, 1, 0));
    QCOMPARE(readFile(remote(name)), content);
    // The state signals must pass through opening the data connection, ready, started and finished
    // in this order.
    QVERIFY(inOrder(r.states, {CFtpConnection::OpeningData, CFtpConnection::DataReady,
                               CFtpConnection::TransferStarted, CFtpConnection::TransferFinished}));
    // the restart point is set to 0 after the data connection and before the STOR
    const qsizetype opened = r.messages.indexOf(QRegularExpression(passive ? "PASV\r\n" : "PORT .*\r\n"));
    const qsizetype rest = r.messages.indexOf("REST 0\r\n");
    const qsizetype stor = r.messages.indexOf(QRegularExpression("STOR .*\r\n"));
    // On failure all messages are shown joined by |, so the actual command order is visible.
    QVERIFY2(opened >= 0 && opened < rest && rest < stor, qPrintable(r.messages.join("|")));
    // The last progress value must be the total size; this is checked only for non-empty content,
    // since last() needs at least one value.
    if (!content.isEmpty()) QCOMPARE(r.up.last(), qint64(content.size()));
    QVERIFY(!c->Busy());

    QVERIFY(c->DownloadFile(name, target, 1, 0));
    QCOMPARE(readFile(target), content);
    if (!content.isEmpty()) QCOMPARE(r.down.last(), qint64(content.size()));

    ScriptedUi ui;
    // The upper-cased name still finds the file with true as third argument, and ui.calls staying
    // empty shows no message was shown.
    QCOMPARE(ftp::GetFtpFileSize(*c, name.toUpper(), true, ui), qint64(content.size()));
    QVERIFY(ui.calls.isEmpty());
    QVERIFY(c->CloseConnection());
}

// The server already holds the first 5000 bytes; REST 5000 makes the rest follow them, and upload
// progress counts on from the restart point up to the full 10000.
void TestFtpTransfer::restartedUpload() {
    const QByteArray content = randomBytes(10000, 7);
    QVERIFY(tryWriteFile(local_.filePath("restart.dat"), content));
    QVERIFY(tryWriteFile(remote("restart.dat"), content.left(5000)));
    auto c = connected();
    Recorder r;
    r.attach(*c);
    QVERIFY(c->UploadFile(local_.filePath("restart.dat"), "restart.dat", 1, 5000));
    QVERIFY(r.messages.contains("REST 5000\r\n"));
    QCOMPARE(readFile(remote("restart.dat")), content);
    QVERIFY(!r.up.isEmpty());
    QVERIFY(r.up.first() > 5000);  // counts on from the start point
    QCOMPARE(r.up.last(), qint64(10000));
}

// The first bytes of the local file stay; what followed them is replaced by the rest.
void TestFtpTransfer::restartedDownload() {
    const QByteArray content = randomBytes(10000, 8);
    QVERIFY(tryWriteFile(remote("resume.dat"), content));
    const QString local = local_.filePath("resume.dat");
    // The local file holds the right first 1000 bytes and 20000 filler bytes; afterwards it must
    // be exactly the server's 10000 bytes, so the filler beyond is gone.
    QVERIFY(tryWriteFile(local, content.left(1000) + QByteArray(20000, 'J')));
    auto c = connected(false);
    Recorder r;
    r.attach(*c);
    QVERIFY(c->DownloadFile("resume.dat", local, 1, 1000));
    QVERIFY(r.messages.contains("REST 1000\r\n"));
    QCOMPARE(readFile(local), content);
    // Download progress counts only the 9000 bytes received after the restart point, unlike upload
    // progress, which ends at the full size.
    QCOMPARE(r.down.last(), qint64(9000));
}

// A 5-byte download into a 50000-byte file must leave exactly 5 bytes, so no old tail may survive.
void TestFtpTransfer::downloadReplacesALongerLocalFile() {
    QVERIFY(tryWriteFile(remote("short.dat"), "short"));
    const QString local = local_.filePath("long.dat");
    QVERIFY(tryWriteFile(local, QByteArray(50000, 'L')));
    auto c = connected();
    QVERIFY(c->DownloadFile("short.dat", local, 1, 0));
    QCOMPARE(readFile(local), QByteArray("short"));
}

// A link at the local name is replaced by the downloaded file; a restart refuses to
// continue through it. The file it names stays as it was either way.
void TestFtpTransfer::downloadNeverWritesThroughALink() {
    QVERIFY(tryWriteFile(remote("linked.dat"), "from the server"));
    const QString elsewhere = local_.filePath("elsewhere.dat");
    QVERIFY(tryWriteFile(elsewhere, "kept"));
    const QString local = local_.filePath("linked.dat");
    // The local name is made a symbolic link to a file whose content must not change.
    QVERIFY(QFile::link(elsewhere, local));
    auto c = connected();
    try {
        (void)c->DownloadFile("linked.dat", local, 1, 2);
        QFAIL("no error raised");
    } catch (const platform::VbError& e) {
        // The restart at offset 2 is refused with this VbError number, and nothing is written
        // through the link.
        QCOMPARE(e.number(), 75 - 2147220504);
    }
    QCOMPARE(readFile(elsewhere), QByteArray("kept"));
    // The refused download may leave the session unusable; a failed directory change leads to a
    // fresh login before the second attempt.
    if (!c->SetCurrentDirectory("/")) QVERIFY(c->Connect());
    QVERIFY(c->DownloadFile("linked.dat", local, 1, 0));
    // The plain download replaces the link itself with a regular file.
    QVERIFY(!QFileInfo(local).isSymLink());
    QCOMPARE(readFile(local), QByteArray("from the server"));
    QCOMPARE(readFile(elsewhere), QByteArray("kept"));
}

// Built by hand because connected() would only log the failed login; the 530 reply's text becomes
// the error description.
void TestFtpTransfer::wrongPassword() {
    auto c = std::make_unique<CFtpConnection>();
    c->setFtpServer("127.0.0.1");
    c->setFtpPort(server_.port());
    c->setUserName(kUser);
    c->setPassword("wrong");
    c->setTimeout(5);
    QVERIFY(!c->Connect());
    QCOMPARE(c->FtpGetLastError(), ftperr::Reply530);
    QCOMPARE(c->GetFtpErrorDescription(), QString("Not logged in."));
    QVERIFY(!c->Busy());
}

void TestFtpTransfer::storeRefused() {
    QVERIFY(tryWriteFile(local_.filePath("refused.dat"), "abc"));
    auto c = connected();
    // The remote folder does not exist, so STOR is answered with 550; the call returns false and
    // leaves the connection idle.
    QVERIFY(!c->UploadFile(local_.filePath("refused.dat"), "no/such/folder/refused.dat", 1, 0));
    QCOMPARE(c->FtpGetLastError(), ftperr::Reply550);
    QVERIFY(!c->Busy());
    QVERIFY(c->CloseConnection());  // not refused: no transfer is left running
}

// Commands run relative to the current remote folder, and a 550 refusal, such as creating an
// existing folder, leaves the session usable.
void TestFtpTransfer::fileAndFolderCommands() {
    auto c = connected();
    QVERIFY(c->CreateDirectory("room 1"));
    QVERIFY(!c->CreateDirectory("room 1"));
    QCOMPARE(c->FtpGetLastError(), ftperr::Reply550);
    QVERIFY(c->SetCurrentDirectory("room 1"));  // still usable
    QCOMPARE(c->GetCurrentDirectory(), QString("/room 1"));
    // The file is put in place straight on disk under the server root, then renamed and deleted
    // over FTP.
    QVERIFY(tryWriteFile(remote("room 1/a.dat"), "a"));
    QVERIFY(c->RenameFile("a.dat", "b.dat"));
    QVERIFY(QFile::exists(remote("room 1/b.dat")));
    QVERIFY(!c->RenameFile("missing.dat", "c.dat"));
    QVERIFY(c->DeleteFile("b.dat"));
    QVERIFY(!QFile::exists(remote("room 1/b.dat")));
    QVERIFY(!c->SetCurrentDirectory("no such folder"));
    QCOMPARE(c->FtpGetLastError(), ftperr::Reply550);
    QVERIFY(c->SetParentAsCurrentDirectory());
    QCOMPARE(c->GetCurrentDirectory(), QString("/"));
    QVERIFY(c->RemoveDirectory("room 1"));
    QVERIFY(!QDir(remote("room 1")).exists());
}

void TestFtpTransfer::listingAndRemoteSize() {
    // mkpath creates list and its subfolder at once; the listing must report the blank-containing
    // file and folder names intact.
    QVERIFY(QDir(root_.path()).mkpath("list/sub dir"));
    QVERIFY(tryWriteFile(remote("list/my  exam file.dat"), randomBytes(1234, 9)));
    QVERIFY(tryWriteFile(remote("list/a.dat"), "12345"));
    // Each mode gets its own connection, since connected() sets the mode before logging in.
    for (bool passive : {true, false}) {
        auto c = connected(passive);
        QVERIFY(c->SetCurrentDirectory("list"));
        ftp::CFtpFiles files;
        QVERIFY(c->EnumFiles(files));
        QMap<QString, qint64> sizes;
        QStringList dirs;
        for (const ftp::CFtpFile& f : files) {
            if (f.IsDirectory()) dirs << f.FileName();
            else sizes[f.FileName()] = f.FileSize();
        }
        QCOMPARE(dirs, QStringList{"sub dir"});
        QCOMPARE(sizes.value("my  exam file.dat"), qint64(1234));
        QCOMPARE(sizes.value("a.dat"), qint64(5));
    }
    auto c = connected();
    QVERIFY(c->SetCurrentDirectory("list"));
    ScriptedUi ui;
    // With true the upper-cased name is found; with false even the exact name a.dat gives -1, as
    // does a missing file; none of these shows a message.
    QCOMPARE(ftp::GetFtpFileSize(*c, "MY  EXAM FILE.DAT", true, ui), qint64(1234));
    QCOMPARE(ftp::GetFtpFileSize(*c, "a.dat", false, ui), qint64(-1));
    QCOMPARE(ftp::GetFtpFileSize(*c, "none.dat", true, ui), qint64(-1));
    QVERIFY(ui.calls.isEmpty());
}

void TestFtpTransfer::listingFailureIsShown() {
    auto c = connected();
    // Closing first makes the lookup inside GetFtpFileSize fail in the wrong state, the one case
    // here that shows a message.
    QVERIFY(c->CloseConnection());
    ScriptedUi ui;
    QCOMPARE(ftp::GetFtpFileSize(*c, "a.dat", true, ui), qint64(-1));
    QCOMPARE(ui.messages().size(), 1);
    QCOMPARE(ui.calls[0].icon, platform::MsgIcon::Exclamation);
    // The message embeds the last error number and description, which must match what the
    // connection reports afterwards.
    QCOMPARE(ui.messages()[0], QString("错误：#%1\r\n\r\n%2").arg(c->FtpGetLastError()).arg(c->GetFtpErrorDescription()));
    QCOMPARE(c->FtpGetLastError(), ftperr::WrongState);
}

void TestFtpTransfer::cancelDownload() {
    // 32 MiB, so the transfer is still running when the first progress signal arrives.
    const QByteArray content = randomBytes(32 * 1024 * 1024, 10);
    QVERIFY(tryWriteFile(remote("big.dat"), content));
    auto c = connected();
    bool cancelled = false, cancelResult = false;
    // The first progress signal cancels from inside the download's own signal handling; later
    // signals are ignored, so CancelTransfer runs once.
    connect(c.get(), &CFtpConnection::DownloadProgress, this, [&](qint64) {
        if (cancelled) return;
        cancelled = true;
        cancelResult = c->CancelTransfer();
    });
    const QString local = local_.filePath("big.dat");
    // A cancelled download returns false and leaves only part of the file locally.
    QVERIFY(!c->DownloadFile("big.dat", local, 1, 0));
    QVERIFY(cancelled);
    QVERIFY(!c->Busy());
    QVERIFY(QFileInfo(local).size() < content.size());
    // On a loaded machine the server may have sent the whole file into the socket before
    // ABOR arrives and then answers it without 426; the download is cancelled either way.
    if (cancelResult) {  // the server answered ABOR with 426
        QCOMPARE(c->FtpGetLastError(), ftperr::Reply426);
        QVERIFY(!c->SetCurrentDirectory("/"));  // the 426 has closed the control connection
        QCOMPARE(c->FtpGetLastError(), ftperr::WrongState);
    }
}

// A missing source raises from UploadData before STOR is sent, so no remote file appears and the
// connection is not left busy.
void TestFtpTransfer::missingLocalFileIsRaised() {
    auto c = connected();
    Recorder r;
    r.attach(*c);
    try {
        (void)c->UploadFile(local_.filePath("not-there.dat"), "not-there.dat", 1, 0);
        QFAIL("no error raised");
    } catch (const platform::VbError& e) {
        QCOMPARE(e.number(), 53 - 2147220504);
        QCOMPARE(e.source(), QString("CFtpConnection.UploadData"));
    }
    QVERIFY(!c->Busy());
    QVERIFY(!r.sent("STOR"));
    QVERIFY(!QFile::exists(remote("not-there.dat")));
}

// The local folder does not exist, so writing the target fails within the RETR handling and
// raises.
void TestFtpTransfer::unwritableLocalFileIsRaised() {
    QVERIFY(tryWriteFile(remote("fine.dat"), randomBytes(200000, 17)));
    auto c = connected();
    try {
        (void)c->DownloadFile("fine.dat", local_.filePath("no/such/folder/fine.dat"), 1, 0);
        QFAIL("no error raised");
    } catch (const platform::VbError& e) {
        QCOMPARE(e.number(), 75 - 2147220504);
        QCOMPARE(e.source(), QString("CFtpConnection.ProcessRETRCommand"));
    }
    QVERIFY(!c->Busy());
    (void)c->CloseConnection();  // after a failed transfer: only that no download is left running counts
    QVERIFY(c->FtpGetLastError() != ftperr::TransferInProgress);  // no download is left running
}

// The local disk fills after the first megabyte: the download stops with a raised file
// error and leaves no transfer running; the same object then downloads the whole file
// (after logging in again when the server's 426 closed the control connection).
void TestFtpTransfer::localWriteFailsMidDownload() {
    QVERIFY(tryWriteFile(remote("large.dat"), randomBytes(4 * 1024 * 1024, 18)));
    auto c = connected();
    // RLIMIT_FSIZE caps files this process writes at 1 MiB; ignoring SIGXFSZ makes a write past
    // the cap fail instead of ending the process.
    rlimit before{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = before;
    limited.rlim_cur = 1024 * 1024;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
    int raised = 0;
    try {
        (void)c->DownloadFile("large.dat", local_.filePath("large.dat"), 1, 0);
    } catch (const platform::VbError& e) {
        raised = e.number();
    }
    // Limit and handler are restored before any QCOMPARE, because a failing comparison returns
    // from the slot and would leave them set for later tests.
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);
    QCOMPARE(raised, 75 - 2147220504);
    QVERIFY(!c->Busy());
    // The partial file holds exactly the 1 MiB the limit allowed.
    QCOMPARE(QFileInfo(local_.filePath("large.dat")).size(), qint64(1024 * 1024));
    // The failed download may have closed the control connection, so a fresh login is made only
    // when the directory change fails.
    if (!c->SetCurrentDirectory("/")) QVERIFY(c->Connect());
    QVERIFY(c->DownloadFile("large.dat", local_.filePath("large.dat"), 1, 0));
    // The same object now downloads the whole 4 MiB over the partial file.
    QCOMPARE(QFileInfo(local_.filePath("large.dat")).size(), qint64(4 * 1024 * 1024));
}

QTEST_GUILESS_MAIN(TestFtpTransfer)
#include "tst_ftptransfer.moc"
