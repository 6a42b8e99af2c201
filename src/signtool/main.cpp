// signtool keygen SECRET_KEY_FILE PUBLIC_KEY_FILE
//     writes a new key pair (base64; the secret key file with mode 0600); the public key
//     is what the launcher's setting updater/public_key holds.
// signtool sign PACKAGE SECRET_KEY_FILE VERSION UPDATE_TIME ITEM_ID RELEASE [OUT]
//     writes the signed manifest of the package (default PACKAGE.sig); RELEASE is the
//     release number, which must grow from one release to the next.
// docs/update-packages.md describes the keys and the manifest.
#include "platform/durable.h"
#include "updater/package.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {
int fail(const QString& text) {
    std::fprintf(stderr, "signtool: %s\n", text.toLocal8Bit().constData());
    return 1;
}

// The file replaced as a whole with exactly `mode`; "" or why not.
QString writeFile(const QString& path, const QByteArray& bytes, mode_t mode) {
    const int rc = platform::replaceFile(path, bytes, mode, false);
    return rc ? QStringLiteral("cannot write %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(rc))) : QString();
}
}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList a = app.arguments();
    if (a.size() == 4 && a[1] == "keygen") {
        QByteArray pub, sec;
        if (!upd::makeKeyPair(&pub, &sec)) return fail(QStringLiteral("cannot make a key pair"));
        if (const QString why = writeFile(a[2], sec.toBase64() + '\n', 0600); !why.isEmpty()) return fail(why);
        if (const QString why = writeFile(a[3], pub.toBase64() + '\n', 0644); !why.isEmpty()) return fail(why);
        return 0;
    }
    if ((a.size() == 8 || a.size() == 9) && a[1] == "sign") {
        const qint64 release = upd::releaseFromText(a[7].toUtf8());
        if (release < 1)
            return fail(QStringLiteral("RELEASE must be a whole number from 1 to %1 without sign or leading zeros")
                            .arg(upd::kMaxRelease));
        QFile keyFile(a[3]);
        if (!keyFile.open(QIODevice::ReadOnly)) return fail(QStringLiteral("cannot read %1").arg(a[3]));
        const QByteArray secret = upd::decodeKey(keyFile.read(4096), 64);
        if (secret.isEmpty()) return fail(QStringLiteral("%1 holds no secret key").arg(a[3]));
        const int fd = ::open(QFile::encodeName(a[2]).constData(), O_RDONLY | O_CLOEXEC);
        upd::Manifest m;
        const bool read = fd >= 0 && upd::digestFd(fd, &m.size, &m.sha256);
        if (fd >= 0) ::close(fd);
        if (!read) return fail(QStringLiteral("cannot read %1").arg(a[2]));
        m.version = a[4];
        m.updateTime = a[5];
        m.itemId = a[6];
        m.release = release;
        const QByteArray sig = upd::signManifest(m, secret);
        if (sig.isEmpty()) return fail(QStringLiteral("a value holds a line break"));
        const QString out = a.size() == 9 ? a[8] : a[2] + QStringLiteral(".sig");
        if (const QString why = writeFile(out, sig, 0644); !why.isEmpty()) return fail(why);
        return 0;
    }
    std::fprintf(stderr, "usage: signtool keygen SECRET_KEY_FILE PUBLIC_KEY_FILE\n"
                         "       signtool sign PACKAGE SECRET_KEY_FILE VERSION UPDATE_TIME ITEM_ID RELEASE [OUT]\n");
    return 64;
}
