// The control connection against a scripted peer: what real servers do not send.
#include "ftp/ftpconnection.h"
#include "platform/errors.h"
#include "support/files.h"
#include "support/ftpservers.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

using ftp::CFtpConnection;
namespace ftperr = ftp::ftperr;

namespace {

// One array element per string; in a script each element is one piece of what the peer sends.
QJsonArray pieces(const QStringList& list) {
    QJsonArray a;
    for (const QString& s : list) a.append(s);
    return a;
}

// expect is the command the peer waits for. reply is left out when empty, for silent steps and
// steps whose replies come from keys in more, such as pasv or after.
QJsonObject step(const QString& expect, const QStringList& reply = {}, QJsonObject more = {}) {
    more["expect"] = expect;
    if (!reply.isEmpty()) more["reply"] = pieces(reply);
    return more;
}

// The three steps every logged-in test starts with; the 257 to PWD gives the connection its
// starting directory.
QJsonArray login() {
    return {step("USER", {"331 Password required.\r\n"}), step("PASS", {"230 Logged in.\r\n"}),
            step("PWD", {"257 \"/\" is the current directory.\r\n"})};
}

QJsonObject script(const QStringList& greeting, const QJsonArray& steps) {
    QJsonObject s;
    s["greeting"] = pieces(greeting);
    s["steps"] = steps;
    return s;
}

// Concatenates two step lists, so that tests can append their own steps after login().
QJsonArray operator+(QJsonArray a, const QJsonArray& b) {
    for (const auto& v : b) a.append(v);
    return a;
}

const QStringList kGreeting = {"220 Exam file store ready.\r\n"};
// What the peer records for login() with the user and password that connectionTo() sets: each verb
// with its argument.
const QStringList kLoginCommands = {"USER u", "PASS p", "PWD"};

// Records the events of a connection; the connections end with the recorder.
struct Recorder {
    // Every StateChanged value in order, repeats included.
    QList<int> states;
    QStringList messages;
    // Receiver of both connections, so they are cut when the Recorder is destroyed. Each test
    // declares its Recorder after the connection it watches, so the Recorder goes first.
    QObject context;
    void attach(CFtpConnection& c) {
        QObject::connect(&c, &CFtpConnection::StateChanged, &context, [this](int s) { states << s; });
        QObject::connect(&c, &CFtpConnection::ReplyMessage, &context, [this](const QString& m) { messages << m; });
    }
};

// Passive mode, loopback host, user u and password p. The short default timeout keeps silent-peer
// tests brief; tests that must not fail by timing out pass 30.
std::unique_ptr<CFtpConnection> connectionTo(quint16 port, short timeout = 2,
                                             const platform::Settings& settings = {}) {
    auto c = std::make_unique<CFtpConnection>(settings);
    c->setPassiveMode(true);  // the peer's steps speak PASV
    c->setFtpServer("127.0.0.1");
    c->setFtpPort(port);
    c->setUserName("u");
    c->setPassword("p");
    c->setTimeout(timeout);
    return c;
}

}  // namespace

class TestFtpControl : public QObject {
    Q_OBJECT
private slots:
    void connectWithoutServer();
    void loginEventsAndMultiLinePass();
    void loginFailures_data();
    void loginFailures();
    void repliesInPieces_data();
    void repliesInPieces();
    void refusedOrUnknownHostFailsAtOnce_data();
    void refusedOrUnknownHostFailsAtOnce();
    void replyWithoutCodeIsRaised();
    void refusedCommandLeavesConnectionUsable();
    void silenceEndsWithTimeout();
    void namesWithLineBreaksAreNotSent_data();
    void namesWithLineBreaksAreNotSent();
    void loginFieldsWithLineBreaksAreNotSent();
    void quitOnCloseAndOnDestruction();
    void reply426DuringDownload();
    void closeRefusedDuringDownload();
    void dosListing();
    void failedListingLeavesNothingBehind();
    void listingConfirmedButDataLeftOpen();
    void passiveReplyWithoutParentheses();
    void uploadFromTheStartSendsRestZero();
    void passiveNumbersOutOfRange_data();
    void passiveNumbersOutOfRange();
    void serverSendsTooMuch_data();
    void serverSendsTooMuch();
};

void TestFtpControl::connectWithoutServer() {
    // Default-constructed, with no server set: Connect fails before any state change or message is
    // emitted.
    CFtpConnection c;
    Recorder r;
    r.attach(c);
    QVERIFY(!c.Connect());
    QVERIFY(!c.Busy());
    QVERIFY(r.messages.isEmpty());
    QVERIFY(r.states.isEmpty());
}

// The last line of a multi-line 230 arrives later than its first: PWD must wait for it.
void TestFtpControl::loginEventsAndMultiLinePass() {
    ScriptedFtpPeer peer;
    QVERIFY(peer.start(script(kGreeting, {step("USER", {"331 Password required.\r\n"}),
                                          step("PASS", {"230-Welcome.\r\n230-Uploads go to your room.\r\n",
                                                        "230 Logged in.\r\n"}),
                                          step("PWD", {"257 \"/exam/room\" is the current directory.\r\n"})})));
    auto c = connectionTo(peer.port());
    Recorder r;
    r.attach(*c);
    QVERIFY(c->Connect());
    QCOMPARE(c->CurrentDirectory(), QString("/exam/room"));
    QVERIFY(!c->Busy());
    QVERIFY(r.states.contains(CFtpConnection::Connected));
    // The states 2, 3 and 4 must be reported in this order during login.
    const qsizetype i2 = r.states.indexOf(2), i3 = r.states.indexOf(3), i4 = r.states.indexOf(4);
    QVERIFY(i2 < i3 && i3 < i4);
    // Messages show the PASS line with the password masked; the password itself never appears in
    // them.
    QVERIFY(r.messages.contains("PASS **********\r\n"));
    QVERIFY(!r.messages.join("").contains("PASS p"));
    QCOMPARE(peer.commands(), kLoginCommands);
}

void TestFtpControl::loginFailures_data() {
    QTest::addColumn<QStringList>("greeting");
    QTest::addColumn<QJsonArray>("steps");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("text");
    // A 120 or 421 greeting fails with its own error; no greeting at all ends in TimedOut with an
    // empty description.
    QTest::newRow("greeting 120") << QStringList{"120 Ready in 5 minutes.\r\n"} << QJsonArray() << ftperr::Greeting120
                                  << "";
    QTest::newRow("greeting 421") << QStringList{"421 Too many users.\r\n"} << QJsonArray() << ftperr::Reply421 << "";
    QTest::newRow("no greeting") << QStringList() << QJsonArray() << ftperr::TimedOut << "";
    // A 530 to USER or to PASS gives the same error and description.
    QTest::newRow("user refused") << kGreeting << QJsonArray{step("USER", {"530 Not allowed.\r\n"})}
                                  << ftperr::Reply530 << "Not logged in.";
    QTest::newRow("wrong password") << kGreeting
                                    << QJsonArray{step("USER", {"331 Password required.\r\n"}),
                                                  step("PASS", {"530 Login incorrect.\r\n"})}
                                    << ftperr::Reply530 << "Not logged in.";
}

// Timeout 1 keeps the no-greeting row short; in every failure LoggedIn is never reported and the
// connection is not left busy.
void TestFtpControl::loginFailures() {
    QFETCH(QStringList, greeting);
    QFETCH(QJsonArray, steps);
    QFETCH(int, error);
    QFETCH(QString, text);
    ScriptedFtpPeer peer;
    QVERIFY(peer.start(script(greeting, steps)));
    auto c = connectionTo(peer.port(), 1);
    Recorder r;
    r.attach(*c);
    QVERIFY(!c->Connect());
    QCOMPARE(c->FtpGetLastError(), error);
    QCOMPARE(c->GetFtpErrorDescription(), text);
    QVERIFY(!c->Busy());
    QVERIFY(!r.states.contains(CFtpConnection::LoggedIn));
}

// Replies split across packets, several in one packet, and multi-line replies are read
// whole; what follows a reply stays for the next command.
void TestFtpControl::repliesInPieces_data() {
    QTest::addColumn<QStringList>("greeting");
    QTest::addColumn<QStringList>("userReply");
    // USER is answered 230 at once here, so no PASS is sent, and the peer's record lacks it.
    QTest::newRow("code split") << QStringList{"22", "0 Ready.\r\n"} << QStringList{"230 In.\r\n"};
    QTest::newRow("line end split") << QStringList{"220 Ready.\r", "\n"} << QStringList{"2", "30 In.\r\n"};
    QTest::newRow("multi-line greeting in pieces")
        << QStringList{"220-Welcome\r\n220-to the", " exam store\r\n220 Ready.\r\n"}
        << QStringList{"230-Hello\r\n", "230 In.\r\n"};
    // A continuation line that starts with a space is text, even when it holds a reply code.
    QTest::newRow("continuation line with a 426 in its text")
        << QStringList{"220-Notice:\r\n", " 426 is only text here\r\n", "220 Ready.\r\n"} << QStringList{"230 In.\r\n"};
}

void TestFtpControl::repliesInPieces() {
    QFETCH(QStringList, greeting);
    QFETCH(QStringList, userReply);
    ScriptedFtpPeer peer;
    QVERIFY(peer.start(script(greeting, {step("USER", userReply), step("PWD", {"257 \"/a b\" is current.\r\n"}),
                                         step("CWD", {"250 OK.\r\n"})})));
    auto c = connectionTo(peer.port());
    QVERIFY(c->Connect());
    // The quoted 257 path keeps its space; the CWD that follows shows that no leftover piece is
    // read as its reply.
    QCOMPARE(c->CurrentDirectory(), QString("/a b"));
    QVERIFY(c->SetCurrentDirectory("x"));
    QCOMPARE(peer.commands(), QStringList({"USER u", "PWD", "CWD x"}));
}

void TestFtpControl::refusedOrUnknownHostFailsAtOnce_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("error");
    QTest::newRow("refused") << "127.0.0.1" << ftperr::ConnectionRefused;
    // The .invalid domain never resolves, which gives HostNotFound.
    QTest::newRow("unknown host") << "no-such-host.invalid" << ftperr::HostNotFound;
}

void TestFtpControl::refusedOrUnknownHostFailsAtOnce() {
    QFETCH(QString, host);
    QFETCH(int, error);
    // Nothing listens on freeLoopbackPort(), and the timeout of 30 means that a quick failure can
    // only come from refusal or a failed lookup.
    auto c = connectionTo(freeLoopbackPort(), 30);
    c->setFtpServer(host);
    QVERIFY(!c->Connect());
    QCOMPARE(c->FtpGetLastError(), error);  // not the time-out's 58
    QVERIFY(!c->GetFtpErrorDescription().isEmpty());
    QVERIFY(!c->Busy());
}

void TestFtpControl::replyWithoutCodeIsRaised() {
    ScriptedFtpPeer peer;
    // CWD is answered with a line that carries no reply code.
    QVERIFY(peer.start(script(kGreeting, login() + QJsonArray{step("CWD", {"Directory changed\r\n"})})));
    auto c = connectionTo(peer.port());
    QVERIFY(c->Connect());
    // A reply without a code is raised as a VbError rather than returned as false; its description
    // also becomes the connection's last error description.
    try {
        (void)c->SetCurrentDirectory("room");
        QFAIL("no error raised");
    } catch (const platform::VbError& e) {
        QCOMPARE(e.number(), 13 - 2147220504);
        QCOMPARE(e.source(), QString("CFtpConnection.ProcessCWDCommand"));
        QCOMPARE(c->GetFtpErrorDescription(), e.description());
    }
    // Even after the throw, the connection is not left busy.
    QVERIFY(!c->Busy());
}

void TestFtpControl::refusedCommandLeavesConnectionUsable() {
    ScriptedFtpPeer peer;
    QVERIFY(peer.start(script(kGreeting, login() + QJsonArray{step("MKD", {"550 Folder exists.\r\n"}),
                                                             step("PWD", {"257 no quotes here\r\n"}),
                                                             step("CWD", {"250 OK.\r\n"})})));
    auto c = connectionTo(peer.port());
    QVERIFY(c->Connect());
    // A 550 fails only this command; the connection stays logged in.
    QVERIFY(!c->CreateDirectory("room"));
    QCOMPARE(c->FtpGetLastError(), ftperr::Reply550);
    QCOMPARE(c->GetFtpErrorDescription(),
             QString("Requested action not taken. File unavailable (e.g., file not found, no access)."));
    // a 257 without a quoted path is no directory, and records nothing
    QCOMPARE(c->GetCurrentDirectory(), QString());
    // The last error is still Reply550: the failed PWD left it unchanged.
    QCOMPARE(c->FtpGetLastError(), ftperr::Reply550);
    // After both failures, CWD still succeeds on the same connection.
    QVERIFY(c->SetCurrentDirectory("room"));
}

void TestFtpControl::silenceEndsWithTimeout() {
    ScriptedFtpPeer peer;
    // The first CWD step never replies; the second answers normally.
    QVERIFY(peer.start(script(kGreeting, login() + QJsonArray{step("CWD", {}, {{"silent", true}}),
                                                             step("CWD", {"250 OK.\r\n"})})));
    auto c = connectionTo(peer.port(), 1);
    QVERIFY(c->Connect());
    // With timeout 1 the command gives up, reports TimedOut and frees the connection for the next
    // command.
    QVERIFY(!c->SetCurrentDirectory("a"));
    QCOMPARE(c->FtpGetLastError(), ftperr::TimedOut);
    QVERIFY(!c->Busy());
    QVERIFY(c->SetCurrentDirectory("b"));
}

void TestFtpControl::namesWithLineBreaksAreNotSent_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("name");
    // CR LF, a lone LF and NUL can each split or cut a command line; the CR LF name would add a
    // DELE line.
    const QString crlf = "a\r\nDELE important.dat", lf = "a\nb", nul = QString("a") + QChar(0) + "b";
    for (const char* op : {"CWD", "MKD", "RMD", "DELE", "RNFR", "RNTO", "RETR", "STOR"}) {
        QTest::addRow("%s CR LF", op) << op << crlf;
        QTest::addRow("%s LF", op) << op << lf;
        QTest::addRow("%s NUL", op) << op << nul;
    }
}

void TestFtpControl::namesWithLineBreaksAreNotSent() {
    QFETCH(QString, operation);
    QFETCH(QString, name);
    ScriptedFtpPeer peer;
    QVERIFY(peer.start(script(kGreeting, login())));
    auto c = connectionTo(peer.port());
    QVERIFY(c->Connect());
    // A real local file exists, so the STOR failure comes from the remote name and not from a
    // missing source.
    QTemporaryDir dir;
    const QString local = dir.filePath("local.dat");
    QFile f(local);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("data");
    f.close();
    bool result = true;
    // For RNTO the bad name is the target, yet not even "RNFR b" reaches the peer: both names are
    // checked before anything is sent.
    if (operation == "CWD") result = c->SetCurrentDirectory(name);
    else if (operation == "MKD") result = c->CreateDirectory(name);
    else if (operation == "RMD") result = c->RemoveDirectory(name);
    else if (operation == "DELE") result = c->DeleteFile(name);
    else if (operation == "RNFR") result = c->RenameFile(name, "b");
    else if (operation == "RNTO") result = c->RenameFile("b", name);
    else if (operation == "RETR") result = c->DownloadFile(name, local, 1, 0);
    else if (operation == "STOR") result = c->UploadFile(local, name, 1, 0);
    // Every operation is refused with Reply553 before sending; after reset the peer has seen only
    // login and the QUIT sent on destruction.
    QVERIFY(!result);
    QCOMPARE(c->FtpGetLastError(), ftperr::Reply553);
    QVERIFY(!c->Busy());
    c.reset();
    QCOMPARE(peer.commands(), kLoginCommands + QStringList{"QUIT"});
}

void TestFtpControl::loginFieldsWithLineBreaksAreNotSent() {
    ScriptedFtpPeer peer;
    QVERIFY(peer.start(script(kGreeting, login())));
    auto c = connectionTo(peer.port());
    // A line break in the password is refused with Reply501 before USER is sent; the peer then
    // sees only the QUIT sent on destruction.
    c->setPassword("p\r\nDELE important.dat");
    QVERIFY(!c->Connect());
    QCOMPARE(c->FtpGetLastError(), ftperr::Reply501);
    c.reset();
    QCOMPARE(peer.commands(), QStringList{"QUIT"});
}

void TestFtpControl::quitOnCloseAndOnDestruction() {
    ScriptedFtpPeer peer;
    QVERIFY(peer.start(script(kGreeting, login())));
    auto c = connectionTo(peer.port());
    QVERIFY(c->Connect());
    // CloseConnection sends QUIT and reports success.
    QVERIFY(c->CloseConnection());
    QCOMPARE(peer.commands(), kLoginCommands + QStringList{"QUIT"});

    ScriptedFtpPeer peer2;
    QVERIFY(peer2.start(script(kGreeting, login())));
    c = connectionTo(peer2.port());
    QVERIFY(c->Connect());
    // Destroying a connection that is still logged in sends QUIT as well.
    c.reset();
    QCOMPARE(peer2.commands(), kLoginCommands + QStringList{"QUIT"});
}

// A 426 on the control connection ends the download, its local file and the control
// connection. The 227 names another host: the data connection still goes to the peer.
void TestFtpControl::reply426DuringDownload() {
    ScriptedFtpPeer peer;
    // The peer sends part of the data, leaves the data connection open, and then answers 426 on
    // the control connection.
    QVERIFY(peer.start(script(
        kGreeting, login() + QJsonArray{step("TYPE", {"200 Type set.\r\n"}), step("PASV", {}, {{"pasv", "10.9.8.7"}}),
                                        step("RETR", {"150 Opening.\r\n"},
                                             {{"data", "partial data"}, {"keep_data_open", true},
                                              {"after", pieces({"426 Connection broken.\r\n"})}})})));
    auto c = connectionTo(peer.port());
    Recorder r;
    r.attach(*c);
    QVERIFY(c->Connect());
    QTemporaryDir dir;
    const QString local = dir.filePath("got.dat");
    QVERIFY(!c->DownloadFile("answer.dat", local, 1, 0));
    QCOMPARE(c->FtpGetLastError(), ftperr::Reply426);
    QCOMPARE(c->GetFtpErrorDescription(), QString("Connection closed; transfer aborted."));
    QVERIFY(!c->Busy());
    // The bytes received before the 426 stay in the local file.
    QCOMPARE(readFile(local), QByteArray("partial data"));
    // The data connection goes to the control peer's address, and the address in the 227 never
    // shows in the messages.
    QVERIFY(std::any_of(r.messages.begin(), r.messages.end(),
                        [](const QString& m) { return m.startsWith("Connecting to: 127.0.0.1:"); }));
    QVERIFY(!r.messages.join("").contains("10.9.8.7:"));
    // the control connection is closed: the next command fails at once
    QVERIFY(!c->SetCurrentDirectory("x"));
    QCOMPARE(c->FtpGetLastError(), ftperr::WrongState);
    QVERIFY(!c->CloseConnection());  // QUIT cannot be sent either
}

void TestFtpControl::closeRefusedDuringDownload() {
    // Large enough that DownloadProgress fires while the transfer is still running.
    const QByteArray content(100000, 'z');
    ScriptedFtpPeer peer;
    QVERIFY(peer.start(script(
        kGreeting, login() + QJsonArray{step("TYPE", {"200 Type set.\r\n"}), step("PASV", {}, {{"pasv", "127.0.0.1"}}),
                                        step("RETR", {"150 Opening.\r\n"},
                                             {{"data_b64", QString::fromLatin1(content.toBase64())},
                                              {"after", pieces({"226 Done.\r\n"})}})})));
    auto c = connectionTo(peer.port());
    QVERIFY(c->Connect());
    bool closeResult = true;
    int closeError = 0;
    bool asked = false;
    // Only the first progress signal calls CloseConnection from inside the transfer; asked keeps
    // later signals from calling it again.
    connect(c.get(), &CFtpConnection::DownloadProgress, this, [&](qint64) {
        if (asked) return;
        asked = true;
        closeResult = c->CloseConnection();
        closeError = c->FtpGetLastError();
    });
    QTemporaryDir dir;
    const QString local = dir.filePath("got.dat");
    // The refused close lets the download finish with every byte.
    QVERIFY(c->DownloadFile("answer.dat", local, 1, 0));
    QVERIFY(asked);
    QVERIFY(!closeResult);
    QCOMPARE(closeError, ftperr::TransferInProgress);
    QCOMPARE(readFile(local), content);
}

void TestFtpControl::dosListing() {
    // DOS-style listing: a directory whose name holds a space, and a file with its size.
    const QString listing = "03-05-24  02:07PM       <DIR>          my exam\r\n"
                            "03-05-24  02:07PM                12345 a.dat\r\n";
    ScriptedFtpPeer peer;
    QVERIFY(peer.start(script(
        kGreeting, login() + QJsonArray{step("PASV", {}, {{"pasv", "127.0.0.1"}}),
                                        step("LIST", {"125 Listing.\r\n"},
                                             {{"data", listing}, {"after", pieces({"226 Done.\r\n"})}})})));
    auto c = connectionTo(peer.port());
    Recorder r;
    r.attach(*c);
    QVERIFY(c->Connect());
    ftp::CFtpFiles files;
    QVERIFY(c->EnumFiles(files));
    QCOMPARE(files.Count(), 2);
    // Items are numbered from 1.
    QCOMPARE(files.Item(1).FileName(), QString("my exam"));
    QVERIFY(files.Item(1).IsDirectory());
    QCOMPARE(files.Item(2).FileSize(), qint64(12345));
    // A 125 starts the listing just as a 150 does: both listing states are reported, and LIST
    // appears in the messages.
    QVERIFY(r.states.contains(CFtpConnection::ListingStarted) && r.states.contains(CFtpConnection::ListingFinished));
    QVERIFY(r.messages.contains("LIST"));
}

// What a failed listing brought never shows in the next one.
void TestFtpControl::failedListingLeavesNothingBehind() {
    ScriptedFtpPeer peer;
    QVERIFY(peer.start(script(
        kGreeting, login() + QJsonArray{step("PASV", {}, {{"pasv", "127.0.0.1"}}),
                                        step("LIST", {"150 Listing.\r\n"},
                                             {{"data", "-rw-r--r-- 1 ftp ftp 3 Jan 1 2024 stale.dat\r\n"},
                                              {"after", pieces({"451 Aborted.\r\n"})}}),
                                        step("PASV", {}, {{"pasv", "127.0.0.1"}}),
                                        step("LIST", {"150 Listing.\r\n"},
                                             {{"data", "-rw-r--r-- 1 ftp ftp 3 Jan 1 2024 fresh.dat\r\n"},
                                              {"after", pieces({"226 Done.\r\n"})}})})));
    auto c = connectionTo(peer.port());
    QVERIFY(c->Connect());
    ftp::CFtpFiles files;
    QVERIFY(!c->EnumFiles(files));
    // The 451 after the stale data fails the first listing; the second one must hold only its own
    // entry.
    QVERIFY(c->EnumFiles(files));
    QCOMPARE(files.Count(), 1);
    QCOMPARE(files.Item(1).FileName(), QString("fresh.dat"));
}

void TestFtpControl::listingConfirmedButDataLeftOpen() {
    ScriptedFtpPeer peer;
    QVERIFY(peer.start(script(
        kGreeting, login() + QJsonArray{step("PASV", {}, {{"pasv", "127.0.0.1"}}),
                                        step("LIST", {"150 Listing.\r\n"},
                                             {{"data", "-rw-r--r-- 1 ftp ftp 3 Jan 1 2024 a.dat\r\n"},
                                              {"keep_data_open", true},
                                              {"after", pieces({"226 Done.\r\n"})}})})));
    // Timeout 1: the 226 arrives, but the data connection never closes.
    auto c = connectionTo(peer.port(), 1);
    QVERIFY(c->Connect());
    ftp::CFtpFiles files;
    // The listing still succeeds with its entry, while the last error records TimedOut from
    // waiting on the data connection.
    QVERIFY(c->EnumFiles(files));
    QCOMPARE(c->FtpGetLastError(), ftperr::TimedOut);
    QCOMPARE(files.Count(), 1);
    QCOMPARE(files.Item(1).FileName(), QString("a.dat"));
}

// A 100-byte passive upload from byte 0: TYPE (the mode changes), PASV, REST 0, STOR, and
// exactly the file's bytes on the data connection.
void TestFtpControl::uploadFromTheStartSendsRestZero() {
    ScriptedFtpPeer peer;
    QVERIFY(peer.start(script(kGreeting, login() + QJsonArray{step("TYPE", {"200 Type set to I.\r\n"}),
                                                           step("PASV", {}, QJsonObject{{"pasv", "127.0.0.1"}}),
                                                           step("REST", {"350 Restarting at 0.\r\n"}),
                                                           step("STOR", {"150 Ok to send data.\r\n"},
                                                                QJsonObject{{"receive", true},
                                                                            {"after", pieces({"226 Transfer complete.\r\n"})}})})));
    QTemporaryDir dir;
    const QString local = dir.filePath("hundred.dat");
    writeFile(local, QByteArray(100, 'x'));
    auto c = connectionTo(peer.port());
    Recorder r;
    r.attach(*c);
    QVERIFY(c->Connect());
    QVERIFY2(c->UploadFile(local, "hundred.dat", 1, 0), qPrintable(c->GetFtpErrorDescription()));
    QCOMPARE(peer.commands(), kLoginCommands + (QStringList{"TYPE I", "PASV", "REST 0", "STOR hundred.dat"}));
    // Retried, because the peer may count the uploaded bytes after UploadFile returns.
    QTRY_COMPARE(peer.events(), QStringList{"received 100"});
    // 10 comes from the end of the data and again from the end of the upload
    QList<int> transfer;
    // Keeps the states from OpeningData upward and drops any state equal to the one before it, so
    // the repeated 10 counts once.
    for (int s : r.states)
        if (s >= CFtpConnection::OpeningData && (transfer.isEmpty() || transfer.last() != s)) transfer << s;
    QCOMPARE(transfer, (QList<int>{CFtpConnection::OpeningData, CFtpConnection::DataReady,
                                   CFtpConnection::TransferStarted, CFtpConnection::TransferFinished}));
}

void TestFtpControl::passiveReplyWithoutParentheses() {
    ScriptedFtpPeer peer;
    // The 227 lacks the parentheses around its numbers.
    QVERIFY(peer.start(script(kGreeting, login() + QJsonArray{step("TYPE", {"200 Type set.\r\n"}),
                                                             step("PASV", {"227 Passive 127,0,0,1,4,5\r\n"})})));
    auto c = connectionTo(peer.port());
    QVERIFY(c->Connect());
    QTemporaryDir dir;
    // This malformed 227 is raised rather than returned as false, and no local file is created.
    try {
        (void)c->DownloadFile("a.dat", dir.filePath("a.dat"), 1, 0);
        QFAIL("no error raised");
    } catch (const platform::VbError& e) {
        QCOMPARE(e.number(), 13 - 2147220504);
        QCOMPARE(e.source(), QString("CFtpConnection.MakePassiveDataConnection"));
    }
    QVERIFY(!c->Busy());
    QVERIFY(!QFile::exists(dir.filePath("a.dat")));
}

void TestFtpControl::passiveNumbersOutOfRange_data() {
    QTest::addColumn<QString>("numbers");
    // In PASV the port is p1 × 256 + p2: 99999999 × 256 does not fit a port, 256 is no byte, and
    // port 0 = 0 × 256 + 0 cannot be connected to.
    QTest::newRow("port byte that overflows the port") << QString("127,0,0,1,99999999,1");
    QTest::newRow("port byte 256") << QString("127,0,0,1,256,0");
    QTest::newRow("negative port byte") << QString("127,0,0,1,-1,5");
    QTest::newRow("port 0") << QString("127,0,0,1,0,0");
    // 2147483647 in an address field is out of range, just like the bad port bytes.
    QTest::newRow("address byte out of range") << QString("127,0,0,2147483647,4,5");
}

// A 227 whose numbers are no bytes opens no data connection: error 28, nothing written.
void TestFtpControl::passiveNumbersOutOfRange() {
    QFETCH(QString, numbers);
    ScriptedFtpPeer peer;
    QVERIFY(peer.start(script(kGreeting, login() + QJsonArray{step("TYPE", {"200 Type set.\r\n"}),
                                                             step("PASV", {"227 Passive (" + numbers + ")\r\n"})})));
    auto c = connectionTo(peer.port());
    QVERIFY(c->Connect());
    QTemporaryDir dir;
    QVERIFY(!c->DownloadFile("a.dat", dir.filePath("a.dat"), 1, 0));
    QCOMPARE(c->FtpGetLastError(), ftperr::ArgumentOutOfRange);
    QVERIFY(!c->Busy());
    QVERIFY(!QFile::exists(dir.filePath("a.dat")));
}

void TestFtpControl::serverSendsTooMuch_data() {
    QTest::addColumn<QJsonObject>("server");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("entries");  // -1: the operation fails with the text below
    QTest::addColumn<QString>("text");

    // The reply limit is 65536 bytes; the listing limit, 1048576, is set in serverSendsTooMuch.
    const QString replyTooLong = "The server's reply is too long (more than 65536 bytes).";
    // A flood object names the text that the row's peer keeps repeating.
    const auto flood = [](const QString& text) { return QJsonObject{{"text", text}}; };
    const QString entry = "-rw-r--r-- 1 ftp ftp 3 Jan 1 2024 a.dat\r\n";
    const QJsonArray pasv = {step("PASV", {}, {{"pasv", "127.0.0.1"}})};

    // "250 " opens a reply whose line then never ends.
    QTest::newRow("endless reply line")
        << script(kGreeting, login() + QJsonArray{step("CWD", {"250 "}, {{"flood", flood(QString(1000, 'x'))}})})
        << "CWD" << -1 << replyTooLong;
    QJsonObject greeting = script({"220-Welcome.\r\n"}, login());
    // The greeting never reaches its final 220 line: continuation lines keep coming.
    greeting["flood"] = flood("220-More news.\r\n");
    QTest::newRow("endless multi-line greeting") << greeting << "Connect" << -1 << replyTooLong;
    QTest::newRow("endless listing")
        << script(kGreeting, login() + pasv +
                                 QJsonArray{step("LIST", {"150 Listing.\r\n"}, {{"data_flood", flood(entry)}})})
        << "LIST" << -1 << "The server's listing is too long (more than 1048576 bytes).";
    // The 226 comes before the data flood, so the listing limit still applies after the reply.
    QTest::newRow("endless listing after its 226")
        << script(kGreeting, login() + pasv +
                                 QJsonArray{step("LIST", {"150 Listing.\r\n", "226 Done.\r\n"},
                                                 {{"data_flood", flood(entry)}})})
        << "LIST" << -1 << "The server's listing is too long (more than 1048576 bytes).";
    QTest::newRow("endless reply during a download")
        << script(kGreeting, login() + QJsonArray{step("TYPE", {"200 Type set.\r\n"})} + pasv +
                                 QJsonArray{step("RETR", {"150 Opening.\r\n"}, {{"flood", flood("150-Still opening.\r\n")}})})
        << "RETR" << -1 << replyTooLong;

    // ~60 KiB of lines in one reply, in pieces, and a listing just under the limit set below
    QString lines;
    // Each line is 17 + 56 + 2 = 75 characters, so 800 lines make 60000 bytes, under the 65536
    // reply limit; they are sent as two pieces split at 30000.
    for (int i = 0; i < 800; ++i) lines += QString("250-Notice %1: ").arg(i, 4, 10, QChar('0')) + QString(56, '.') + "\r\n";
    QTest::newRow("long multi-line reply")
        << script(kGreeting, login() + QJsonArray{step("CWD", {lines.left(30000), lines.mid(30000), "250 Done.\r\n"})})
        << "CWD" << 0 << "";
    // Each entry is 41 bytes: 25575 entries make 1048575 bytes, one under the listing limit.
    const int count = 1048576 / int(entry.size());
    QTest::newRow("long listing")
        << script(kGreeting, login() + pasv +
                                 QJsonArray{step("LIST", {"150 Listing.\r\n"},
                                                 {{"data", entry.repeated(count)}, {"after", pieces({"226 Done.\r\n"})}})})
        << "LIST" << count << "";
}

// A server that sends without end is cut off at the limit: the operation fails with error 16,
// both connections are dropped (the server's sending breaks off) and the next command fails.
void TestFtpControl::serverSendsTooMuch() {
    QFETCH(QJsonObject, server);
    QFETCH(QString, operation);
    QFETCH(int, entries);
    QFETCH(QString, text);
    ScriptedFtpPeer peer;
    QVERIFY(peer.start(server));
    platform::Settings settings;
    // Matches the listing limit quoted in the rows' expected text.
    settings.set("ftp", "max_listing_bytes", "1048576");
    // Timeout 30, so a failure here can only come from a size limit.
    auto c = connectionTo(peer.port(), 30, settings);
    const bool connected = c->Connect();
    // Connect fails only in the row that floods the greeting.
    QCOMPARE(connected, operation != "Connect" || entries >= 0);
    ftp::CFtpFiles files;
    // For the Connect row, the result is Connect's own.
    bool result = connected;
    if (operation == "CWD") result = c->SetCurrentDirectory("room");
    else if (operation == "LIST") result = c->EnumFiles(files);
    QTemporaryDir dir;
    if (operation == "RETR") result = c->DownloadFile("a.dat", dir.filePath("a.dat"), 1, 0);
    QVERIFY(!c->Busy());
    if (entries >= 0) {
        QVERIFY(result);
        QCOMPARE(files.Count(), entries);
        return;
    }
    QVERIFY(!result);
    QCOMPARE(c->FtpGetLastError(), ftperr::MessageTooLong);
    QCOMPARE(c->GetFtpErrorDescription(), text);
    // Waits up to 60 seconds for the peer to report that its sending was cut off.
    QTRY_COMPARE_WITH_TIMEOUT(peer.events(), QStringList{"flood cut off"}, 60000);
    // Both connections were dropped, so the next command fails with WrongState.
    QVERIFY(!c->SetCurrentDirectory("next"));
    QCOMPARE(c->FtpGetLastError(), ftperr::WrongState);
}

QTEST_GUILESS_MAIN(TestFtpControl)
#include "tst_ftpcontrol.moc"
