// The archive routines of the old library over the archiver's extraction, which makes the
// same checks for every archive the programs unpack; here its outcomes become the old
// library's result codes and messages.
#include "updater/rarextract.h"

#include "platform/paths.h"

#include "updater/diskspace.h"
#include "updater/updater.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

namespace upd {

namespace {
// What a failed write into folder (rc its errno) says beside the library's text when the
// disk is full.
QString noRoomLeft(int rc, const QString& folder) {
    return diskFull(rc, folder) ? diskFullNote(folder) + QStringLiteral("，未能解压完") : QString();
}
}  // namespace

void RarFatal(Updater& u, const QString& message) {
    u.ws.ui->messageBox(message, platform::MsgButtons::Ok, platform::MsgIcon::Exclamation,
                        QStringLiteral("解压缩错误"));
    u.end(QStringLiteral("archive error: ") + message);
}

void RarOpenError(Updater& u, int code, const QString& archivePath) {
    switch (code) {
    case kRarNoMemory: RarFatal(u, QStringLiteral("内存不足"));
    case kRarBadData: RarFatal(u, archivePath + QStringLiteral(": archive header broken"));
    case kRarBadArchive: RarFatal(u, archivePath + QStringLiteral(" 不是rar文件"));
    case kRarOpen: RarFatal(u, QStringLiteral("不能打开 ") + archivePath);
    default: return;
    }
}

void RarProcessError(Updater& u, int code, const QString& cause) {
    static const char* const texts[] = {"CRC error",        "Bad volume",       "Unknown archive format",
                                        "Volume open error", "File create error", "File close error",
                                        "Read error",        "Write error"};
    if (code >= 12 && code <= 19)
        RarFatal(u, QString::fromLatin1(texts[code - 12]) + (cause.isEmpty() ? QString() : QStringLiteral("\n") + cause));
}

bool RarExtract(Updater& u, int mode, const QString& archivePath, const QString& destFolder,
                const QString& password, int fd, archiver::ExtractOptions options) {
    (void)password;  // the update package carries none; encrypted archives are refused
    if (fd < 0 && !QFileInfo(archivePath).isFile()) RarOpenError(u, kRarOpen, archivePath);
    errno = 0;
    if (mode == 0 && !platform::makeFolders(destFolder, 0755)) {
        const int rc = errno ? errno : EIO;
        RarProcessError(u, kRarCreate, noRoomLeft(rc, destFolder));
    }

    using Mode = archiver::ExtractOptions::Mode;
    options.mode = mode == 0 ? Mode::Unpack : mode == 1 ? Mode::Test : Mode::Walk;
    options.fd = fd;
    options.rarOnly = true;  // told after a check of the package, so that a damaged one is refused as such
    options.limits = archiver::ExtractLimits::fromSettings(u.ws.settings);
    options.onEntry = [&u] { u.doEvents(); };
    const archiver::ExtractResult r = archiver::extractArchive(archivePath, destFolder, options);
    if (r.ok()) return true;
    log(QStringLiteral("解压 %1：%2").arg(archivePath, r.error));
    using Kind = archiver::ErrorKind;
    using Step = archiver::ExtractStep;
    switch (r.kind) {
    case Kind::None: return true;
    case Kind::Rejected: throw PackageRejected{r.error};
    case Kind::NotFound: RarOpenError(u, kRarOpen, archivePath); break;
    case Kind::WrongFormat: RarOpenError(u, kRarBadArchive, archivePath); break;
    case Kind::Damaged:
        if (r.entries == 0) RarOpenError(u, kRarBadData, archivePath);
        if (r.step == Step::Header) RarFatal(u, QStringLiteral("File header broken"));
        RarProcessError(u, kRarRead);
        break;
    case Kind::Checksum: RarProcessError(u, kRarBadData); break;
    case Kind::Unsafe:
    case Kind::LimitExceeded: RarProcessError(u, kRarCreate); break;
    case Kind::WriteFailed:
        RarProcessError(u, r.step == Step::Write ? kRarWrite : r.step == Step::Close ? kRarClose : kRarCreate,
                        noRoomLeft(r.systemError ? r.systemError : EIO, destFolder));
        break;
    case Kind::WrongPassword:
    case Kind::Unsupported: RarFatal(u, archivePath + QStringLiteral(": 加密的rar文件无法解压"));
    }
    return false;
}

}  // namespace upd
