/*
 * Builds and checks the signed manifest that sits beside an update package. signManifest writes a
 * magic line and six key=value lines in a fixed order, then appends a libsodium Ed25519 detached
 * signature over every byte before the signature line. verifySig splits the file at the last
 * "\nsignature=", checks the signature over that exact body, then hands the whole file to
 * readManifest, which parses it strictly into a Manifest. Sha256 hides an OpenSSL digest context
 * behind a pointer so data can be fed in pieces, and digestFd uses it to hash a whole descriptor.
 * The key helpers create raw key pairs and decode base64 keys of an exact length.
 */
#include "updater/package.h"

#include <QList>

#include <algorithm>
#include <openssl/evp.h>
#include <sodium.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace upd {

namespace {
// readManifest requires this exact text as the first line, so a file whose first line differs is
// refused as a format error.
const QByteArray kMagic = "examws-update-manifest 2";
// readManifest expects key i on line i + 2, in the same order signManifest writes them, and
// kKeyCount must equal this array's length.
const char* const kKeys[] = {"size", "sha256", "version", "update_time", "item_id", "release"};
constexpr int kKeyCount = 6;

// sodium_init returns 0 on first success and 1 when the library is already initialised, so calling
// it before each operation is cheap and only a negative result fails.
bool ready() { return sodium_init() >= 0; }

// A value holding a line break or NUL would split into extra lines and shift the fixed layout that
// readManifest checks line by line.
bool lineSafe(const QString& s) {
    return !s.contains(u'\n') && !s.contains(u'\r') && !s.contains(QChar(0));
}

bool lowerHex(const QByteArray& s, int length) {
    return s.size() == length &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A decimal number without sign, blanks or leading zeros, of at most `digits` digits; -1
// when the text is not one.
qint64 plainDecimal(const QByteArray& s, int digits) {
    // With 18 digits the result always fits in qint64. For example "0" gives 0, "007" gives -1,
    // and "12a" gives -1 at the next check.
    if (s.isEmpty() || s.size() > digits || (s.size() > 1 && s[0] == '0')) return -1;
    if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return -1;
    return s.toLongLong();
}
}  // namespace

qint64 releaseFromText(const QByteArray& text) {
    // "0" passes plainDecimal but is turned into -1 here, and the 18-digit cap equals kMaxRelease.
    const qint64 n = plainDecimal(text, 18);
    return n >= 1 ? n : -1;
}

bool makeKeyPair(QByteArray* publicKey, QByteArray* secretKey) {
    if (!ready()) return false;
    publicKey->resize(crypto_sign_PUBLICKEYBYTES);
    secretKey->resize(crypto_sign_SECRETKEYBYTES);
    return crypto_sign_keypair(reinterpret_cast<unsigned char*>(publicKey->data()),
                               reinterpret_cast<unsigned char*>(secretKey->data())) == 0;
}

QByteArray decodeKey(const QByteArray& text, int length) {
    // trimmed drops surrounding blanks and newlines, and AbortOnBase64DecodingErrors turns any
    // stray character into a failure, so a bad key comes back empty.
    const auto r = QByteArray::fromBase64Encoding(text.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    return r && r.decoded.size() == length ? r.decoded : QByteArray();
}

QByteArray signManifest(const Manifest& m, const QByteArray& secretKey) {
    if (!ready() || secretKey.size() != crypto_sign_SECRETKEYBYTES) return {};
    if (!lineSafe(m.version) || !lineSafe(m.updateTime) || !lineSafe(m.itemId)) return {};
    // These are the same limits readManifest imposes, so every manifest this signs can be read
    // back.
    if (!lowerHex(m.sha256, 64) || m.size < 0 || m.release < 1 || m.release > kMaxRelease) return {};
    // Every line ends in '\n', so the body ends with a newline; readManifest drops that last byte
    // before splitting.
    QByteArray body = kMagic + '\n';
    body += "size=" + QByteArray::number(m.size) + '\n';
    body += "sha256=" + m.sha256 + '\n';
    body += "version=" + m.version.toUtf8() + '\n';
    body += "update_time=" + m.updateTime.toUtf8() + '\n';
    body += "item_id=" + m.itemId.toUtf8() + '\n';
    body += "release=" + QByteArray::number(m.release) + '\n';
    QByteArray sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(body.constData()), body.size(),
                         reinterpret_cast<const unsigned char*>(secretKey.constData()));
    // The signature covers the body including its final newline, which is exactly what verifySig
    // slices off as "body".
    return body + "signature=" + sig.toBase64() + '\n';
}

QString verifySig(const QByteArray& sigFile, const QByteArray& publicKey, Manifest* out) {
    if (!ready()) return QStringLiteral("签名库无法初始化");
    if (publicKey.size() != crypto_sign_PUBLICKEYBYTES) return QStringLiteral("公钥无效");
    if (sigFile.isEmpty() || sigFile.size() > kMaxSigBytes) return QStringLiteral("签名文件为空或过大");
    // Values cannot hold line breaks, so the last match is the signature line. at is the index of
    // its '\n', at + 1 keeps that newline in the body, and at + 11 skips the 11 characters of
    // "\nsignature=".
    const qsizetype at = sigFile.lastIndexOf("\nsignature=");
    if (at < 0) return QStringLiteral("签名文件格式不正确");
    const QByteArray body = sigFile.left(at + 1);
    QByteArray sigText = sigFile.mid(at + 11);
    if (sigText.endsWith('\n')) sigText.chop(1);
    const QByteArray sig = decodeKey(sigText, crypto_sign_BYTES);
    if (sig.isEmpty()) return QStringLiteral("签名文件格式不正确");
    // The signature is checked over the raw body bytes before any parsing, so any altered byte
    // fails here.
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.constData()),
                                    reinterpret_cast<const unsigned char*>(body.constData()), body.size(),
                                    reinterpret_cast<const unsigned char*>(publicKey.constData())) != 0)
        return QStringLiteral("签名无效");
    // Signed, yet held to the format: a signer that writes anything else made a mistake,
    // and is told so rather than having its package refused later as damaged.
    return readManifest(sigFile, out);
}

QString readManifest(const QByteArray& sigFile, Manifest* out) {
    // The split is repeated here because a kept file may be read without going through verifySig.
    const qsizetype at = sigFile.lastIndexOf("\nsignature=");
    if (at < 0 || sigFile.size() > kMaxSigBytes) return QStringLiteral("签名文件格式不正确");
    const QByteArray body = sigFile.left(at + 1);
    const auto formatError = [](const QString& what) { return QStringLiteral("签名文件格式不正确：%1").arg(what); };
    // Dropping the trailing '\n' avoids an empty last element; a sound body then yields 7
    // elements, the magic line plus six keys.
    const QList<QByteArray> lines = body.left(body.size() - 1).split('\n');
    if (lines.isEmpty() || lines[0] != kMagic) return formatError(QStringLiteral("第一行应为 ") + QString::fromLatin1(kMagic));
    // The message counts kKeyCount + 2 lines (8) because the signature line is part of the file.
    if (lines.size() != kKeyCount + 1) return formatError(QStringLiteral("应有 %1 行").arg(kKeyCount + 2));
    QByteArray values[kKeyCount];
    for (int i = 0; i < kKeyCount; ++i) {
        const QByteArray prefix = QByteArray(kKeys[i]) + '=';
        if (!lines[i + 1].startsWith(prefix)) return formatError(QStringLiteral("第 %1 行应为 %2").arg(i + 2).arg(QString::fromLatin1(prefix)));
        values[i] = lines[i + 1].mid(prefix.size());
    }
    Manifest m;
    m.size = plainDecimal(values[0], 18);
    if (m.size < 0) return formatError(QStringLiteral("size 应为十进制字节数"));
    if (!lowerHex(values[1], 64)) return formatError(QStringLiteral("sha256 应为 64 位小写十六进制数字"));
    m.sha256 = values[1];
    // The text values are only decoded from UTF-8 and have no further format of their own.
    m.version = QString::fromUtf8(values[2]);
    m.updateTime = QString::fromUtf8(values[3]);
    m.itemId = QString::fromUtf8(values[4]);
    m.release = releaseFromText(values[5]);
    if (m.release < 1) return formatError(QStringLiteral("release 应为不小于 1 的十进制整数"));
    // A null out lets a caller only validate the file.
    if (out) *out = m;
    return {};
}

// OpenSSL's digest uses the processor's SHA instructions where it has them: several times
// faster than a portable one on a package of some hundred megabytes.
struct Sha256::Ctx {
    // Members initialise in order, so ok is false when allocation or digest initialisation fails.
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    bool ok = c && EVP_DigestInit_ex(c, EVP_sha256(), nullptr) == 1;
    ~Ctx() { EVP_MD_CTX_free(c); }
};

Sha256::Sha256() : ctx_(new Ctx) {}
Sha256::~Sha256() { delete ctx_; }

bool Sha256::add(const char* data, size_t size) {
    // Once any update fails, ok stays false, so every later add and hex reports failure.
    return ctx_->ok = ctx_->ok && EVP_DigestUpdate(ctx_->c, data, size) == 1;
}

QByteArray Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ctx_->ok || EVP_DigestFinal_ex(ctx_->c, digest, &length) != 1 || length != 32) return {};
    // A finalised context is not reused, so a second hex() returns empty.
    ctx_->ok = false;
    return QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex();
}

bool digestFd(int fd, qint64* size, QByteArray* sha256hex) {
    // Rewinds first so the digest and size cover the file from its start, whatever the current
    // offset.
    if (::lseek(fd, 0, SEEK_SET) != 0) return false;
    Sha256 sha;
    qint64 total = 0;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // The 1 MiB buffer is left unfilled because read overwrites it.
    QByteArray buf(1 << 20, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), size_t(buf.size()));
        if (n < 0) {
            // A read interrupted by a signal is retried rather than treated as failure.
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        if (!sha.add(buf.constData(), size_t(n))) return false;
        total += n;
    }
    *size = total;
    *sha256hex = sha.hex();
    // An empty hex means the digest failed; the final rewind leaves the descriptor at the start
    // for the caller.
    return !sha256hex->isEmpty() && ::lseek(fd, 0, SEEK_SET) == 0;
}

}  // namespace upd
