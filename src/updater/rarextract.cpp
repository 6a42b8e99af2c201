#include "updater/rarextract.h"

#include "archiver/rarscan.h"
#include "archiver/crc32.h"
#include "updater/filesystem.h"
#include "updater/updater.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <set>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace upd {

namespace {
constexpr size_t kBlock = 1024 * 1024;  // the reader's reads of the package

void log(const QString& text) { std::fprintf(stderr, "Telquist: %s\n", text.toLocal8Bit().constData()); }

struct Reader {
    archive* a = archive_read_new();
    ~Reader() { archive_read_free(a); }
};

// RAR 4 and RAR 5 marker blocks.
bool hasRarSignature(int fd, const QString& path) {
    char head[8] = {0};
    ssize_t n = 0;
    if (fd >= 0) {
        n = ::pread(fd, head, sizeof head, 0);
    } else {
        QFile f(path);
        if (f.open(QIODevice::ReadOnly)) n = f.read(head, sizeof head);
    }
    return n >= 7 && std::memcmp(head, "Rar!\x1a\x07", 6) == 0 &&
           (head[6] == 0 || (n == 8 && head[6] == 1 && head[7] == 0));
}

QString entryName(archive_entry* e) {
    if (const char* u = archive_entry_pathname_utf8(e)) return QString::fromUtf8(u);
    if (const char* raw = archive_entry_pathname(e)) return QFile::decodeName(raw);
    return {};
}

// The name's parts below the destination; empty with `why` set when it would leave it.
QStringList partsBelow(QString name, QString* why) {
    name.replace(u'\\', u'/');
    if (name.startsWith(u'/') || (name.size() >= 2 && name[1] == u':' && name[0].isLetter())) {
        *why = QStringLiteral("absolute path");
        return {};
    }
    QStringList parts;
    for (const QString& p : name.split(u'/', Qt::SkipEmptyParts)) {
        if (p == QLatin1String("..")) {
            *why = QStringLiteral("\"..\" in the name");
            return {};
        }
        if (p != QLatin1String(".")) parts << p;
    }
    if (parts.isEmpty()) *why = QStringLiteral("empty name");
    return parts;
}

bool below(const fs::path& p, const fs::path& root) {
    const std::string s = p.string(), r = root.string();
    return s == r || (s.size() > r.size() && s.compare(0, r.size(), r) == 0 && s[r.size()] == '/');
}

// The folder that will hold an entry, made when missing and checked, links resolved, to
// lie inside root; once per folder, remembered in `checked` (emptied whenever a link is
// made).
bool parentInside(const fs::path& target, const fs::path& root, std::set<std::string>* checked) {
    const fs::path parent = target.parent_path();
    if (checked->count(parent.string())) return true;
    std::error_code ec;
    fs::create_directories(parent, ec);
    const fs::path real = fs::canonical(parent, ec);
    if (ec || !below(real, root)) return false;
    checked->insert(parent.string());
    return true;
}

enum class DataResult { Ok, Crc, Read, Write };

DataResult readData(archive* a, int out, uint32_t* crc, uint64_t* size) {
    static const char zeros[4096] = {};
    auto take = [&](const char* p, size_t n) {
        if (out >= 0 && !writeAll(out, p, n)) return false;
        *crc = archiver::crc32Update(*crc, reinterpret_cast<const unsigned char*>(p), n);
        *size += n;
        return true;
    };
    for (;;) {
        // The reader's own buffer: no copy of the data on its way to the file.
        const void* block = nullptr;
        size_t n = 0;
        la_int64_t offset = 0;
        const int rc = archive_read_data_block(a, &block, &n, &offset);
        if (rc == ARCHIVE_EOF) return DataResult::Ok;
        if (rc != ARCHIVE_OK) {
            const QString why = QString::fromUtf8(archive_error_string(a) ? archive_error_string(a) : "");
            log(QStringLiteral("read: ") + why);
            return why.contains(QLatin1String("CRC"), Qt::CaseInsensitive) ||
                           why.contains(QLatin1String("checksum"), Qt::CaseInsensitive)
                       ? DataResult::Crc
                       : DataResult::Read;
        }
        if (offset < 0 || uint64_t(offset) < *size) return DataResult::Read;
        while (uint64_t(offset) > *size)  // a gap reads as zeros
            if (!take(zeros, size_t(qMin<uint64_t>(sizeof zeros, uint64_t(offset) - *size)))) return DataResult::Write;
        if (n > 0 && !take(static_cast<const char*>(block), n)) return DataResult::Write;
    }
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

void RarProcessError(Updater& u, int code) {
    static const char* const texts[] = {"CRC error",        "Bad volume",       "Unknown archive format",
                                        "Volume open error", "File create error", "File close error",
                                        "Read error",        "Write error"};
    if (code >= 12 && code <= 19) RarFatal(u, QString::fromLatin1(texts[code - 12]));
}

bool RarExtract(Updater& u, int mode, const QString& archivePath, const QString& destFolder,
                const QString& password, int fd) {
    (void)password;  // the update package carries none; encrypted archives are refused below
    if (fd < 0 && !QFileInfo(archivePath).isFile()) RarOpenError(u, kRarOpen, archivePath);
    if (!hasRarSignature(fd, archivePath)) RarOpenError(u, kRarBadArchive, archivePath);

    // What libarchive's reader does not tell: encryption, and the checksums of stored data.
    const archiver::RarScan scan =
        archiver::scanRar(fd >= 0 ? QStringLiteral("/proc/self/fd/%1").arg(fd).toStdString()
                                  : QFile::encodeName(archivePath).toStdString());
    if (scan.encrypted) RarFatal(u, archivePath + QStringLiteral(": 加密的rar文件无法解压"));

    Reader r;
    archive_read_support_format_rar(r.a);
    archive_read_support_format_rar5(r.a);
    int opened;
    int dupFd = -1;
    if (fd >= 0) {
        dupFd = ::dup(fd);
        ::lseek(dupFd, 0, SEEK_SET);
        opened = archive_read_open_fd(r.a, dupFd, kBlock);
    } else {
        opened = archive_read_open_filename(r.a, QFile::encodeName(archivePath).constData(), kBlock);
    }
    struct Closer {
        int fd;
        ~Closer() { if (fd >= 0) ::close(fd); }
    } closer{dupFd};
    if (opened != ARCHIVE_OK) RarOpenError(u, kRarBadData, archivePath);

    fs::path root;
    if (mode == 0) {
        std::error_code ec;
        QDir().mkpath(destFolder);
        root = fs::canonical(fs::path(QFile::encodeName(destFolder).toStdString()), ec);
        if (ec) RarProcessError(u, kRarCreate);
    }
    size_t index = 0;
    bool first = true;
    std::vector<fs::path> links;
    std::set<std::string> insideFolders;
    archive_entry* e = nullptr;
    for (;;) {
        const int h = archive_read_next_header(r.a, &e);
        if (h == ARCHIVE_EOF) break;
        if (h < ARCHIVE_WARN) {
            log(QStringLiteral("header: ") + QString::fromUtf8(archive_error_string(r.a) ? archive_error_string(r.a) : ""));
            if (first) RarOpenError(u, kRarBadData, archivePath);
            RarFatal(u, QStringLiteral("File header broken"));
        }
        first = false;
        const size_t entryIndex = index++;
        u.doEvents();
        const QString name = entryName(e);
        const auto type = archive_entry_filetype(e);
        const bool hasCrc = entryIndex < scan.files.size() && scan.files[entryIndex].hasCrc && !scan.files[entryIndex].dir;
        auto checkCrc = [&](uint32_t crc, uint64_t size) {
            if (hasCrc && scan.files[entryIndex].size == size && scan.files[entryIndex].crc != crc)
                RarProcessError(u, kRarBadData);
        };
        if (mode == 1) {
            uint32_t crc = 0;
            uint64_t size = 0;
            const DataResult d = readData(r.a, -1, &crc, &size);
            if (d == DataResult::Crc) RarProcessError(u, kRarBadData);
            if (d != DataResult::Ok) RarProcessError(u, kRarRead);
            checkCrc(crc, size);
            continue;
        }
        if (mode != 0) {
            archive_read_data_skip(r.a);
            continue;
        }
        QString why;
        const QStringList parts = partsBelow(name, &why);
        if (parts.isEmpty() && type == AE_IFDIR) continue;  // "." or the root itself
        const fs::path target = root / QFile::encodeName(parts.join(u'/')).toStdString();
        if (why.isEmpty() && archive_entry_hardlink(e)) why = QStringLiteral("link between entries");
        if (why.isEmpty() && type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK)
            why = QStringLiteral("neither a file, a folder nor a link");
        if (why.isEmpty() && !parentInside(target, root, &insideFolders)) why = QStringLiteral("its folder lies outside");
        if (!why.isEmpty()) {
            log(QStringLiteral("refused entry %1: %2").arg(name, why));
            RarProcessError(u, kRarCreate);
        }
        std::error_code ec;
        if (type == AE_IFDIR) {
            fs::create_directories(target, ec);
            if (ec || !below(fs::canonical(target, ec), root)) RarProcessError(u, kRarCreate);
            continue;
        }
        if (type == AE_IFLNK) {
            const char* to = archive_entry_symlink_utf8(e);
            if (!to) to = archive_entry_symlink(e);
            const std::string linkTo = to ? QFile::encodeName(QString::fromUtf8(to).replace(u'\\', u'/')).toStdString() : "";
            // Where the link leads, read from its own folder with every link before it
            // resolved, must stay inside; a dangling one too.
            const fs::path leads = fs::weakly_canonical(fs::canonical(target.parent_path(), ec) / linkTo, ec);
            if (linkTo.empty() || linkTo[0] == '/' || ec || !below(leads, root)) {
                log(QStringLiteral("refused link %1 leading outside").arg(name));
                RarProcessError(u, kRarCreate);
            }
            fs::remove(target, ec);
            insideFolders.clear();  // a folder's path may now lead through this link
            if (::symlink(linkTo.c_str(), target.c_str()) != 0) RarProcessError(u, kRarCreate);
            links.push_back(target);
            continue;
        }
        // A file: written under a temporary name beside it, renamed when complete.
        const std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".partXXXXXX")).string();
        std::vector<char> tmpName(tmpl.begin(), tmpl.end());
        tmpName.push_back('\0');
        const int out = ::mkstemp(tmpName.data());
        if (out < 0) RarProcessError(u, kRarCreate);
        struct Part {
            const char* path;
            bool keep = false;
            ~Part() { if (!keep) ::unlink(path); }
        } partFile{tmpName.data()};
        uint32_t crc = 0;
        uint64_t size = 0;
        const DataResult d = readData(r.a, out, &crc, &size);
        const mode_t mode = archive_entry_perm(e) & 0777;
        ::fchmod(out, mode ? mode | S_IRUSR | S_IWUSR : 0644);
        const bool closed = ::close(out) == 0;
        if (d == DataResult::Crc) RarProcessError(u, kRarBadData);
        if (d == DataResult::Read) RarProcessError(u, kRarRead);
        if (d == DataResult::Write) RarProcessError(u, kRarWrite);
        checkCrc(crc, size);
        if (!closed) RarProcessError(u, kRarClose);
        if (fs::is_directory(fs::symlink_status(target, ec))) RarProcessError(u, kRarCreate);
        if (::rename(tmpName.data(), target.c_str()) != 0) RarProcessError(u, kRarCreate);
        partFile.keep = true;
    }
    // Links made from the archive's own entries could still combine into a way out.
    for (const fs::path& link : links) {
        std::error_code ec;
        const fs::path resolved = fs::weakly_canonical(link, ec);
        if (ec || !below(resolved, root)) {
            for (const fs::path& l : links) ::unlink(l.c_str());
            log(QStringLiteral("refused link %1 leading outside").arg(QFile::decodeName(link.c_str())));
            RarProcessError(u, kRarCreate);
        }
    }
    return true;
}

}  // namespace upd
