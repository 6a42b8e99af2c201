// A second real server: anonymous login behind a multi-line greeting, transfers in both
// modes into its upload folder, listing and folder creation.
#include "ftp/ftpconnection.h"
#include "ftp/ftpsupport.h"
#include "support/ftpservers.h"
#include "support/scriptedui.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

using ftp::CFtpConnection;

// Runs against one vsftpd server started in initTestCase. Each test opens its own connection
// through connected().
class TestFtpVsftpd : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void anonymousLoginBehindMultiLineGreeting();
    void transfers_data();
    void transfers();

private:
    // Gives a connection that has already tried to log in. A failed login only logs a warning, so
    // callers check FtpGetLastError or fail at a later step.
    std::unique_ptr<CFtpConnection> connected(QStringList* messages = nullptr);
    VsftpdServer server_;
    QTemporaryDir local_;
    // Receives the ReplyMessage connections made in connected(). Qt ends each one when its
    // CFtpConnection is destroyed.
    QObject context_;
};

void TestFtpVsftpd::initTestCase() {
    if (!VsftpdServer::available()) QSKIP("vsftpd is not installed");
    // A server that will not start skips the whole test case rather than failing it.
    if (!server_.start()) QSKIP(qPrintable("vsftpd did not start: " + server_.error()));
}

std::unique_ptr<CFtpConnection> TestFtpVsftpd::connected(QStringList* messages) {
    auto c = std::make_unique<CFtpConnection>();
    if (messages)
        connect(c.get(), &CFtpConnection::ReplyMessage, &context_, [messages](const QString& m) { *messages << m; });
    c->setFtpServer("127.0.0.1");
    c->setFtpPort(server_.port());
    c->setTimeout(5);  // user and password stay empty: anonymous
    if (!c->Connect()) qWarning() << "login failed" << c->FtpGetLastError() << c->GetFtpErrorDescription();
    return c;
}

void TestFtpVsftpd::anonymousLoginBehindMultiLineGreeting() {
    QStringList messages;
    auto c = connected(&messages);
    QVERIFY(c->FtpGetLastError() == 0);
    QCOMPARE(c->UserName(), QString("anonymous"));
    QCOMPARE(c->CurrentDirectory(), QString("/"));
    // The greeting's first line is in the 220- continuation form. Reaching USER afterwards shows
    // the client read the whole greeting.
    QVERIFY(messages.join("").contains("220-Examination file store"));
    QVERIFY(messages.contains("USER anonymous\r\n"));
    QVERIFY(c->CloseConnection());
}

void TestFtpVsftpd::transfers_data() {
    QTest::addColumn<bool>("passive");
    QTest::newRow("passive") << true;
    QTest::newRow("active") << false;
}

void TestFtpVsftpd::transfers() {
    QFETCH(bool, passive);
    // 70000 random bytes, with CR, LF and NUL sequences placed at offset 100. Any line-ending
    // translation during a transfer changes the bytes and fails both comparisons.
    QByteArray content(70000, Qt::Uninitialized);
    for (char& ch : content) ch = char(QRandomGenerator::global()->bounded(256));
    content.replace(100, 6, QByteArray("\r\n\0\r\n\n", 6));
    const QString name = passive ? "passive.dat" : "active.dat";
    QFile f(local_.filePath(name));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();

    auto c = connected();
    c->setPassiveMode(passive);
    QVERIFY(c->SetCurrentDirectory("upload"));
    // Names are per row, so the passive and active rows do not collide in the shared upload
    // folder.
    QVERIFY(c->CreateDirectory(name + ".d"));
    QVERIFY(c->UploadFile(f.fileName(), name, 1, 0));
    // Reads the stored file directly from the server's folder, so the upload is checked apart from
    // the download.
    QFile stored(server_.uploadDir() + "/" + name);
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QCOMPARE(stored.readAll(), content);

    const QString back = local_.filePath(name + ".back");
    QVERIFY(c->DownloadFile(name, back, 1, 0));
    QFile got(back);
    QVERIFY(got.open(QIODevice::ReadOnly));
    QCOMPARE(got.readAll(), content);

    ScriptedUi ui;
    QCOMPARE(ftp::GetFtpFileSize(*c, name, true, ui), qint64(content.size()));
    // ScriptedUi records each prompt. An empty list means the size query needed no user
    // interaction.
    QVERIFY(ui.calls.isEmpty());
}

QTEST_GUILESS_MAIN(TestFtpVsftpd)
#include "tst_ftpvsftpd.moc"
