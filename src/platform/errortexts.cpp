/*
 * Turns error codes from curl, DB-Library, the SQL Server and the system into operator-facing
 * texts, each followed in full-width brackets by the library's own words when there are any. Each
 * source has a table of code-to-text entries that lookup scans; described and withLibraryWords
 * join the chosen text with those words. A code missing from the curl or DB-Library table gets
 * that source's generic text, while SQL Server messages and system errors then give the library's
 * words alone.
 */
#include "platform/errortexts.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

struct Entry {
    int code;
    const char* text;  // UTF-8
};

// Scans the table in order and returns the first entry with the code, or nullptr when none
// matches; the caller decides what a miss means.
template <std::size_t N>
const char* lookup(const Entry (&table)[N], int code) {
    for (const Entry& e : table)
        if (e.code == code) return e.text;
    return nullptr;
}

// The results an operator meets; a redirect limit is listed though the clients follow
// no redirects today.
constexpr Entry kCurl[] = {
    {CURLE_UNSUPPORTED_PROTOCOL, "网址的协议不受支持，或服务器的答复不是 HTTP 答复"},
    {CURLE_FAILED_INIT, "无法创建网络请求"},
    {CURLE_URL_MALFORMAT, "服务器地址格式不正确"},
    {CURLE_COULDNT_RESOLVE_PROXY, "无法解析代理服务器的名称"},
    {CURLE_COULDNT_RESOLVE_HOST, "无法解析服务器名称或地址"},
    {CURLE_COULDNT_CONNECT, "无法连接到服务器"},
    {CURLE_WEIRD_SERVER_REPLY, "服务器的答复不是有效的 HTTP 答复"},
    {CURLE_HTTP2, "服务器的答复不是有效的 HTTP 答复"},
    {CURLE_PARTIAL_FILE, "连接在数据传完之前中断"},
    {CURLE_WRITE_ERROR, "写入本地文件失败"},
    {CURLE_READ_ERROR, "读取本地文件失败"},
    {CURLE_OUT_OF_MEMORY, "内存不足"},
    {CURLE_OPERATION_TIMEDOUT, "操作超时"},
    {CURLE_SSL_CONNECT_ERROR, "无法建立 SSL/TLS 安全连接"},
    {CURLE_ABORTED_BY_CALLBACK, "传输已中止"},
    {CURLE_TOO_MANY_REDIRECTS, "重定向次数过多"},
    {CURLE_FILESIZE_EXCEEDED, "服务器的答复过长"},
    {CURLE_GOT_NOTHING, "服务器没有返回任何数据"},
    {CURLE_SEND_ERROR, "向服务器发送数据失败，连接已断开"},
    {CURLE_RECV_ERROR, "从服务器接收数据失败，连接已断开"},
    {CURLE_SSL_CERTPROBLEM, "本机的安全证书有问题"},
    {CURLE_SSL_CIPHER, "无法建立 SSL/TLS 安全连接"},
    {CURLE_PEER_FAILED_VERIFICATION, "服务器的安全证书无效或不受信任"},
    {CURLE_SSL_CACERT_BADFILE, "无法读取受信任的证书文件"},
    {CURLE_SSL_CRL_BADFILE, "无法读取证书吊销列表文件"},
    {CURLE_SSL_ISSUER_ERROR, "服务器的安全证书无效或不受信任"},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, "服务器的安全证书无效或不受信任"},
    {CURLE_SSL_INVALIDCERTSTATUS, "服务器的安全证书无效或不受信任"},
    {CURLE_SSL_SHUTDOWN_FAILED, "无法正常关闭 SSL/TLS 安全连接"},
    {CURLE_SSL_CLIENTCERT, "服务器要求本机提供安全证书"},
};

// DB-Library's error numbers (sybdb.h) met while logging in.
constexpr Entry kDbLibrary[] = {
    {20002, "与 SQL Server 的连接失败"},                  // SYBEFCON
    {20003, "连接 SQL Server 超时"},                      // SYBETIME
    {20004, "从 SQL Server 读取数据失败"},                // SYBEREAD
    {20006, "向 SQL Server 写入数据失败"},                // SYBEWRIT
    {20008, "无法连接到 SQL Server"},                     // SYBESOCK
    {20009, "无法连接到 SQL Server，服务器不存在或不可用"},  // SYBECONN
    {20010, "内存不足"},                                  // SYBEMEM
    {20012, "找不到 SQL Server"},                         // SYBEINTF
    {20013, "找不到 SQL Server 所在的计算机"},            // SYBEUHST
    {20014, "登录失败，密码不正确"},                      // SYBEPWD
    {20017, "SQL Server 意外断开了连接"},                 // SYBESEOF
};

// EACCES and EPERM share one text; any errno not listed here is shown only in strerror's words.
constexpr Entry kErrno[] = {
    {ENOENT, "找不到指定的文件或文件夹"},
    {EACCES, "拒绝访问"},
    {EPERM, "拒绝访问"},
    {ECONNREFUSED, "服务器拒绝了连接"},
    {ETIMEDOUT, "连接超时"},
    {EHOSTUNREACH, "无法访问目标主机"},
    {ENETUNREACH, "无法访问网络"},
    {ENOSPC, "磁盘空间不足"},
    {EEXIST, "文件或文件夹已存在"},
    {EROFS, "文件系统是只读的"},
    {EDQUOT, "超出磁盘配额"},
    {ENOTDIR, "路径中的一项不是文件夹"},
    {EISDIR, "目标是一个文件夹"},
    {ENOTEMPTY, "文件夹不是空的"},
    {ENAMETOOLONG, "文件名或路径太长"},
    {EBUSY, "文件或文件夹正被使用"},
    {EIO, "磁盘读写错误"},
};

// A null text (a code missing from its table) falls back to the source's generic text, so a curl
// or DB-Library code always gets some description.
QString described(const char* text, const char* fallback, const QString& words) {
    return withLibraryWords(QString::fromUtf8(text ? text : fallback), words);
}

}  // namespace

QString withLibraryWords(const QString& description, const QString& words) {
    // Blank words add nothing: for example, "X" with "  abc " gives "X（abc）", and "X" with "  "
    // gives "X" unchanged.
    const QString w = words.trimmed();
    if (w.isEmpty()) return description;
    return description + QStringLiteral("（") + w + QStringLiteral("）");
}

QString curlErrorText(int code, const QString& words) {
    // When the caller passes no words, curl's own text for the code fills in, so the operator
    // still sees curl's wording.
    const QString w = words.trimmed().isEmpty() ? QString::fromUtf8(curl_easy_strerror(CURLcode(code))) : words;
    // curl words the overall limit (CURLOPT_TIMEOUT) so; a stall or a connect limit otherwise
    if (code == CURLE_OPERATION_TIMEDOUT && w.startsWith(QLatin1String("Operation timed out after")))
        return withLibraryWords(QStringLiteral("请求超过了允许的总时间，已停止"), w);
    // A code missing from kCurl gets the generic network-failure text, with curl's words in
    // brackets.
    return described(lookup(kCurl, code), "网络请求失败", w);
}

QString dbLibraryErrorText(int dberr, const QString& words) {
    return described(lookup(kDbLibrary, dberr), "SQL Server 客户端出错", words);
}

// Only message 18456, the failed login, gets a text of its own.
QString sqlServerMessageText(int msgno, const QString& words) {
    // the server's other messages are its own words, in the server's language
    if (msgno == 18456) return withLibraryWords(QStringLiteral("登录 SQL Server 失败，用户名或密码不正确"), words);
    // Every other message number returns the words unchanged, even when they are empty.
    return words;
}

QString systemErrorText(int err) {
    // strerror's text is in the locale's encoding, which is why it is decoded with fromLocal8Bit
    // rather than as UTF-8.
    const QString words = QString::fromLocal8Bit(std::strerror(err));
    const char* text = lookup(kErrno, err);
    return text ? withLibraryWords(QString::fromUtf8(text), words) : words;
}

}  // namespace platform
