#include "handin/smbshare.h"

#include "platform/ondemandlibrary.h"

#include <QByteArray>
#include <QFile>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libsmbclient.h>
#include <sys/stat.h>

namespace handin {

// Held in a unique_ptr, so its address, handed to the library as user data, stays fixed for the
// object's life. ctx stays null until initialisation succeeds.
struct SmbShare::Context {
    SMBCCTX* ctx = nullptr;
    QByteArray user, password;
};

namespace {

// The functions of the share client that the road calls, through the library loaded on
// the road's first use.
struct Smbc {
    // Each member starts null and is paired with the exported function of the same name in
    // smbcLibrary(). The constructor calls through them only after load succeeded.
    decltype(&::smbc_new_context) new_context = nullptr;
    decltype(&::smbc_init_context) init_context = nullptr;
    decltype(&::smbc_free_context) free_context = nullptr;
    decltype(&::smbc_getOptionUserData) getOptionUserData = nullptr;
    decltype(&::smbc_setOptionUserData) setOptionUserData = nullptr;
    decltype(&::smbc_setFunctionAuthDataWithContext) setFunctionAuthDataWithContext = nullptr;
    decltype(&::smbc_setOptionNoAutoAnonymousLogin) setOptionNoAutoAnonymousLogin = nullptr;
    decltype(&::smbc_setOptionUseKerberos) setOptionUseKerberos = nullptr;
    decltype(&::smbc_setOptionFallbackAfterKerberos) setOptionFallbackAfterKerberos = nullptr;
    decltype(&::smbc_setTimeout) setTimeout = nullptr;
    decltype(&::smbc_setDebug) setDebug = nullptr;
    decltype(&::smbc_getFunctionStat) getFunctionStat = nullptr;
    decltype(&::smbc_getFunctionMkdir) getFunctionMkdir = nullptr;
    decltype(&::smbc_getFunctionCreat) getFunctionCreat = nullptr;
    decltype(&::smbc_getFunctionWrite) getFunctionWrite = nullptr;
    decltype(&::smbc_getFunctionClose) getFunctionClose = nullptr;
    decltype(&::smbc_getFunctionUnlink) getFunctionUnlink = nullptr;
    decltype(&::smbc_getFunctionRename) getFunctionRename = nullptr;
};
// One table for the whole process, shared by every SmbShare.
Smbc smbc;

// The library object is a function-local static built on the first call. Its list pairs each
// exported name with the member of smbc it fills.
platform::OnDemandLibrary& smbcLibrary() {
    using L = platform::OnDemandLibrary;
    static L library("libsmbclient.so.0", QStringLiteral("共享文件夹客户端库"),
                     {L::function("smbc_new_context", smbc.new_context),
                      L::function("smbc_init_context", smbc.init_context),
                      L::function("smbc_free_context", smbc.free_context),
                      L::function("smbc_getOptionUserData", smbc.getOptionUserData),
                      L::function("smbc_setOptionUserData", smbc.setOptionUserData),
                      L::function("smbc_setFunctionAuthDataWithContext", smbc.setFunctionAuthDataWithContext),
                      L::function("smbc_setOptionNoAutoAnonymousLogin", smbc.setOptionNoAutoAnonymousLogin),
                      L::function("smbc_setOptionUseKerberos", smbc.setOptionUseKerberos),
                      L::function("smbc_setOptionFallbackAfterKerberos", smbc.setOptionFallbackAfterKerberos),
                      L::function("smbc_setTimeout", smbc.setTimeout),
                      L::function("smbc_setDebug", smbc.setDebug),
                      L::function("smbc_getFunctionStat", smbc.getFunctionStat),
                      L::function("smbc_getFunctionMkdir", smbc.getFunctionMkdir),
                      L::function("smbc_getFunctionCreat", smbc.getFunctionCreat),
                      L::function("smbc_getFunctionWrite", smbc.getFunctionWrite),
                      L::function("smbc_getFunctionClose", smbc.getFunctionClose),
                      L::function("smbc_getFunctionUnlink", smbc.getFunctionUnlink),
                      L::function("smbc_getFunctionRename", smbc.getFunctionRename)});
    return library;
}

// Copies value into a C buffer of size bytes, truncating so the terminator always fits: size 4 and
// "abcdef" give "abc" plus '\0'. A size of zero or less writes nothing.
void copyInto(char* target, int size, const QByteArray& value) {
    if (size <= 0) return;
    const int n = std::min<int>(size - 1, value.size());
    std::memcpy(target, value.constData(), n);
    target[n] = '\0';
}

// The library asks for credentials through this callback. The server, share and workgroup
// arguments are ignored, so the same user and password from Context go to every server. A context
// without user data leaves the buffers as the library passed them.
void authCallback(SMBCCTX* ctx, const char*, const char*, char*, int, char* user, int userLen, char* password,
                  int passwordLen) {
    auto* c = static_cast<SmbShare::Context*>(smbc.getOptionUserData(ctx));
    if (!c) return;
    copyInto(user, userLen, c->user);
    copyInto(password, passwordLen, c->password);
}

// Percent-encodes one path level, so a space becomes %20 and characters such as '#' cannot cut the
// URL short.
QString segment(const QString& s) { return QString::fromLatin1(QUrl::toPercentEncoding(s)); }

}  // namespace

QString SmbShare::baseUrl(const QString& address) {
    QString a = address.trimmed();
    QString host, rest;
    if (a.startsWith(QLatin1String("smb://"), Qt::CaseInsensitive)) {
        const QUrl u(a);
        if (!u.isValid() || u.host().isEmpty()) return {};
        host = u.host();
        // port() is -1 when the address names none, so only an explicit port is kept.
        if (u.port() > 0) host += ':' + QString::number(u.port());
        rest = u.path();
    } else {
        a.replace('\\', '/');
        if (!a.startsWith(QLatin1String("//"))) return {};
        a = a.mid(2);
        host = a.section('/', 0, 0);
        rest = a.section('/', 1);
        if (host.isEmpty() || host.contains(QLatin1Char('@'))) return {};
    }
    QStringList parts;
    for (const QString& p : rest.split('/', Qt::SkipEmptyParts)) {
        if (p == QLatin1String(".") || p == QLatin1String("..")) return {};
        parts << segment(p);
    }
    if (parts.isEmpty()) return {};  // no share
    return QStringLiteral("smb://") + host + '/' + parts.join('/');
}

// Each failure returns with base_ empty, which valid() reports. The address is checked before the
// library is loaded, so a bad address fails without touching the library.
SmbShare::SmbShare(const QString& address, const QString& user, const QString& password, int timeoutSeconds)
    : ctx_(std::make_unique<Context>()) {
    base_ = baseUrl(address);
    if (base_.isEmpty()) {
        error_ = QStringLiteral("共享地址不正确：") + address;
        return;
    }
    // load writes its message into error_. libraryMissing_ lets callers tell this case from a bad
    // address.
    if (!smbcLibrary().load(&error_)) {
        base_.clear();
        libraryMissing_ = true;
        return;
    }
    ctx_->user = user.toUtf8();
    ctx_->password = password.toUtf8();
    SMBCCTX* c = smbc.new_context();
    if (!c) {
        fail(QStringLiteral("smbc_new_context"), errno);
        base_.clear();
        return;
    }
    // The user data and the callback are set before init_context, so the first authentication
    // already finds the credentials.
    smbc.setOptionUserData(c, ctx_.get());
    smbc.setFunctionAuthDataWithContext(c, authCallback);
    // Automatic anonymous login is switched off and Kerberos is not used, with fallback to the
    // password set, so the callback's user and password are what get offered.
    smbc.setOptionNoAutoAnonymousLogin(c, 1);
    smbc.setOptionUseKerberos(c, 0);
    smbc.setOptionFallbackAfterKerberos(c, 1);
    // The library takes milliseconds: 30 seconds become 30000, and zero or a negative value gives
    // 60000.
    smbc.setTimeout(c, timeoutSeconds > 0 ? timeoutSeconds * 1000 : 60000);
    smbc.setDebug(c, 0);
    // smbc_init_context returns null on failure. The context is then freed here and ctx_->ctx
    // stays null.
    if (!smbc.init_context(c)) {
        fail(QStringLiteral("smbc_init_context"), errno);
        smbc.free_context(c, 1);
        base_.clear();
        return;
    }
    // Stored only after initialisation, so a non-null ctx means an initialised context.
    ctx_->ctx = c;
}

// Once the context is gone, the stored password bytes are overwritten with zeros.
SmbShare::~SmbShare() {
    if (ctx_ && ctx_->ctx) smbc.free_context(ctx_->ctx, 1);  // shuts every server connection down
    if (ctx_) {
        ctx_->password.fill('\0');
    }
}

// Splits relPath on '/', drops empty levels and encodes each one: "cls//a b/" gives base_ +
// "/cls/a%20b", and an empty path gives base_ itself.
QString SmbShare::url(const QString& relPath) const {
    QStringList parts;
    for (const QString& p : relPath.split('/', Qt::SkipEmptyParts)) parts << segment(p);
    return parts.isEmpty() ? base_ : base_ + '/' + parts.join('/');
}

// An err of 0 is reported as EIO, so a call that failed without setting errno still yields a
// message.
void SmbShare::fail(const QString& what, int err) {
    error_ = what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(err ? err : EIO));
}

// A missing entry gives Missing without touching error_. Any other stat failure sets error_ and
// gives Unknown, as does an object without a context.
SmbShare::Entry SmbShare::stat(const QString& relPath) {
    if (!ctx_->ctx) return Entry::Unknown;
    struct stat st {};
    const QByteArray u = url(relPath).toUtf8();
    // errno is cleared so that a failure leaving errno unset is not read as a stale ENOENT.
    errno = 0;
    if (smbc.getFunctionStat(ctx_->ctx)(ctx_->ctx, u.constData(), &st) != 0) {
        const int e = errno;
        if (e == ENOENT) return Entry::Missing;
        fail(relPath, e);
        return Entry::Unknown;
    }
    return S_ISDIR(st.st_mode) ? Entry::Folder : Entry::File;
}

bool SmbShare::makeFolder(const QString& relPath) {
    if (!ctx_->ctx) return false;
    const QByteArray u = url(relPath).toUtf8();
    if (smbc.getFunctionMkdir(ctx_->ctx)(ctx_->ctx, u.constData(), 0755) != 0) {
        fail(relPath, errno);
        return false;
    }
    return true;
}

// The data go to a hidden temporary name, so for a.zip they go to .a.zip.part. That file is
// renamed to name only after every byte is written and it is closed. Any failure up to the rename
// removes the temporary. SizeDiffers comes back when the final file cannot be stat'ed or its size
// differs from the local file's.
SmbShare::PutResult SmbShare::put(const QString& localFile, const QString& folder, const QString& name,
                                  const std::function<void(qint64 written)>& progress) {
    if (!ctx_->ctx) return PutResult::Failed;
    QFile in(localFile);
    if (!in.open(QIODevice::ReadOnly)) {
        error_ = localFile + QStringLiteral(": ") + in.errorString();
        return PutResult::Failed;
    }
    SMBCCTX* c = ctx_->ctx;
    const QString tmpName = QStringLiteral(".") + name + QStringLiteral(".part");
    const QByteArray tmpUrl = url(folder + '/' + tmpName).toUtf8();
    const QByteArray finalUrl = url(folder + '/' + name).toUtf8();

    SMBCFILE* f = smbc.getFunctionCreat(c)(c, tmpUrl.constData(), 0644);
    if (!f) {
        fail(name, errno);
        return PutResult::Failed;
    }
    bool ok = true;
    qint64 written = 0;
    // One 1 MiB buffer. progress gets the running total after each piece: 1048576, 2097152, and so
    // on up to the file's size.
    QByteArray buf(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 n = in.read(buf.data(), buf.size());
        if (n < 0) {
            error_ = localFile + QStringLiteral(": ") + in.errorString();
            ok = false;
            break;
        }
        if (n == 0) break;
        qint64 done = 0;
        // A write may take fewer bytes than asked, so the rest is sent again. A zero or negative
        // return stops the loop.
        while (done < n) {
            const ssize_t w = smbc.getFunctionWrite(c)(c, f, buf.data() + done, size_t(n - done));
            if (w <= 0) {
                fail(name, errno);
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
        written += n;
        if (progress) progress(written);
    }
    // The handle is always closed. A close failure counts only when nothing failed before, so
    // error_ keeps the first cause.
    if (smbc.getFunctionClose(c)(c, f) != 0 && ok) {
        fail(name, errno);
        ok = false;
    }
    if (ok) {
        // rename does not replace an existing file on every server
        if (stat(folder + '/' + name) == Entry::File) smbc.getFunctionUnlink(c)(c, finalUrl.constData());
        // The temporary is moved to the final URL within the same context.
        if (smbc.getFunctionRename(c)(c, tmpUrl.constData(), c, finalUrl.constData()) != 0) {
            fail(name, errno);
            ok = false;
        }
    }
    if (!ok) {
        // Reached on every failure from the reading, writing, closing or renaming above, so the
        // temporary does not stay behind.
        smbc.getFunctionUnlink(c)(c, tmpUrl.constData());
        return PutResult::Failed;
    }
    struct stat st {};
    // Compared against the local file's size as QFile reports it.
    if (smbc.getFunctionStat(c)(c, finalUrl.constData(), &st) != 0 || st.st_size != in.size()) {
        error_ = name + QStringLiteral(": size differs");
        return PutResult::SizeDiffers;
    }
    return PutResult::Done;
}

}  // namespace handin
