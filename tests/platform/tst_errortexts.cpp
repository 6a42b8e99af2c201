// The operator's texts of library failures: Chinese first, the library's words kept
// after it in parentheses.
#include "platform/errortexts.h"

#include <QtTest>
#include <curl/curl.h>

#include <cerrno>
#include <cstring>

using namespace platform;

// Each _data slot fills a table of named columns and rows, and its paired slot runs once per row,
// reading the columns back by name with QFETCH.
class TestErrorTexts : public QObject {
    Q_OBJECT
private slots:
    void curlTexts_data();
    void curlTexts();
    void dbLibraryTexts_data();
    void dbLibraryTexts();
    void systemTexts_data();
    void systemTexts();
};

// The two CURLE_OPERATION_TIMEDOUT rows differ only in their words, so the text is chosen from the
// words as well as the code. Words beginning "Operation timed out after" get the overall-limit
// text. "Connection timed out" gets the plain timeout text.
void TestErrorTexts::curlTexts_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("words");
    QTest::addColumn<QString>("expected");
    QTest::newRow("refused") << int(CURLE_COULDNT_CONNECT)
                             << "Failed to connect to 127.0.0.1 port 9: Couldn't connect to server"
                             << "无法连接到服务器（Failed to connect to 127.0.0.1 port 9: Couldn't connect to server）";
    QTest::newRow("unknown host") << int(CURLE_COULDNT_RESOLVE_HOST) << "Could not resolve host: x.invalid"
                                  << "无法解析服务器名称或地址（Could not resolve host: x.invalid）";
    QTest::newRow("untrusted certificate") << int(CURLE_PEER_FAILED_VERIFICATION) << "SSL certificate problem"
                                           << "服务器的安全证书无效或不受信任（SSL certificate problem）";
    QTest::newRow("connection reset") << int(CURLE_RECV_ERROR) << "Recv failure: Connection reset by peer"
                                      << "从服务器接收数据失败，连接已断开（Recv failure: Connection reset by peer）";
    QTest::newRow("overall limit") << int(CURLE_OPERATION_TIMEDOUT)
                                   << "Operation timed out after 1500 milliseconds with 4 out of 200 bytes received"
                                   << "请求超过了允许的总时间，已停止（Operation timed out after 1500 milliseconds with 4 "
                                      "out of 200 bytes received）";
    QTest::newRow("connect limit") << int(CURLE_OPERATION_TIMEDOUT) << "Connection timed out after 3001 milliseconds"
                                   << "操作超时（Connection timed out after 3001 milliseconds）";
    // an empty error buffer: the library's text of the code takes its place
    QTest::newRow("timeout, no buffer") << int(CURLE_OPERATION_TIMEDOUT) << ""
                                        << "操作超时（" + QString::fromUtf8(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) + "）";
    // A code with no text of its own gets the generic request-failure text, still followed by the
    // library's words in full-width parentheses.
    QTest::newRow("fallback") << int(CURLE_LDAP_CANNOT_BIND) << "LDAP: cannot bind"
                              << "网络请求失败（LDAP: cannot bind）";
}

// The whole string is compared, so any change to the wording, to the parentheses or to the order
// of description and words fails the row.
void TestErrorTexts::curlTexts() {
    QFETCH(int, code);
    QFETCH(QString, words);
    QFETCH(QString, expected);
    QCOMPARE(curlErrorText(code, words), expected);
}

// The expected column is a template whose %1 is filled with the words the slot passes. One table
// then serves both the check with words and the check without them.
void TestErrorTexts::dbLibraryTexts_data() {
    QTest::addColumn<bool>("serverMessage");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("expected");  // "%1" = the words
    QTest::newRow("unreachable") << false << 20009 << "无法连接到 SQL Server，服务器不存在或不可用（%1）";
    QTest::newRow("timeout") << false << 20003 << "连接 SQL Server 超时（%1）";
    // 20099 has no text of its own in this table, so it expects the generic client-error text.
    QTest::newRow("unknown number") << false << 20099 << "SQL Server 客户端出错（%1）";
    QTest::newRow("login refused") << true << 18456 << "登录 SQL Server 失败，用户名或密码不正确（%1）";
    // A server-message number with no text of its own expects the words alone: no description and
    // no parentheses.
    QTest::newRow("other server message") << true << 4060 << "%1";
}

void TestErrorTexts::dbLibraryTexts() {
    QFETCH(bool, serverMessage);
    QFETCH(int, number);
    QFETCH(QString, expected);
    const QString words = QStringLiteral("the library's words (Connection refused)");
    // The row's flag chooses which of the two functions is under test. Both receive identical
    // words.
    QCOMPARE(serverMessage ? sqlServerMessageText(number, words) : dbLibraryErrorText(number, words),
             expected.arg(words));
    // no words: the description alone, no empty parentheses
    if (!serverMessage) QCOMPARE(dbLibraryErrorText(number, QString()), expected.section(u'（', 0, 0));
}

void TestErrorTexts::systemTexts_data() {
    QTest::addColumn<int>("err");
    // An empty description marks a code with no text of its own, expected to give the system's
    // words unchanged.
    QTest::addColumn<QString>("description");  // "" = the system's words alone
    QTest::newRow("missing") << ENOENT << "找不到指定的文件或文件夹";
    QTest::newRow("permission") << EPERM << "拒绝访问";
    QTest::newRow("disk full") << ENOSPC << "磁盘空间不足";
    QTest::newRow("read-only file system") << EROFS << "文件系统是只读的";
    QTest::newRow("a file where a folder must be") << ENOTDIR << "路径中的一项不是文件夹";
    QTest::newRow("fallback") << EDOM << "";
}

void TestErrorTexts::systemTexts() {
    QFETCH(int, err);
    QFETCH(QString, description);
    // The expected words come from strerror in the local 8-bit encoding, so the expectation
    // follows whatever locale the test runs under.
    const QString words = QString::fromLocal8Bit(std::strerror(err));
    QCOMPARE(systemErrorText(err), description.isEmpty() ? words : description + "（" + words + "）");
}

QTEST_MAIN(TestErrorTexts)
#include "tst_errortexts.moc"
