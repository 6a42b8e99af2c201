#pragma once
// The signed reference of an update package: a small manifest (size, SHA-256, version,
// update time, item id, release number) and its Ed25519 signature, published beside the
// package as setup.rar.sig. The signing tool writes it; the launcher checks it before it
// reads the package. docs/update-packages.md describes the format for other signers.
#include <QByteArray>
#include <QString>

namespace upd {

struct Manifest {
    qint64 size = 0;
    QByteArray sha256;  // lower-case hexadecimal
    QString version, updateTime, itemId;
    qint64 release = 0;  // grows from release to release: 1 or more
};

// The largest release number (18 decimal digits).
inline constexpr qint64 kMaxRelease = 999999999999999999LL;

// A release number as the manifest writes it (decimal, without sign, blanks or leading
// zeros, 1 to kMaxRelease); -1 when the text is not one.
[[nodiscard]] qint64 releaseFromText(const QByteArray& text);

// Largest .sig file that is read or fetched.
inline constexpr qint64 kMaxSigBytes = 64 * 1024;

// The .sig file's text: the manifest lines, then "signature=<base64>" over every byte
// before that line. Empty when a value holds a line break or NUL (it would add lines),
// the digest is not 64 lower-case hex digits or the release number is out of range.
[[nodiscard]] QByteArray signManifest(const Manifest& m, const QByteArray& secretKey);
// Checks the signature with the public key (32 bytes) and reads the manifest; "" when
// the file is sound, else why not. A signed manifest that breaks the format (say an
// upper-case digest) is refused as a format error.
[[nodiscard]] QString verifySig(const QByteArray& sigFile, const QByteArray& publicKey, Manifest* out);

// Reads the manifest lines of a .sig file held to the format, without checking the
// signature: only for one that was verified when it was kept.
[[nodiscard]] QString readManifest(const QByteArray& sigFile, Manifest* out);

// Key pairs: raw bytes (32 public, 64 secret).
[[nodiscard]] bool makeKeyPair(QByteArray* publicKey, QByteArray* secretKey);
// A key as stored in a file or a setting: base64 text. Empty when not of that length.
[[nodiscard]] QByteArray decodeKey(const QByteArray& text, int length);

// SHA-256 fed in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    [[nodiscard]] bool add(const char* data, size_t size);
    [[nodiscard]] QByteArray hex();  // lower-case; ends the digest
private:
    struct Ctx;
    Ctx* ctx_;
};

// The size and SHA-256 of an open file from its start; false when it cannot be read.
[[nodiscard]] bool digestFd(int fd, qint64* size, QByteArray* sha256hex);

}  // namespace upd
