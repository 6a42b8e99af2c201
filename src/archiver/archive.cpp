#include "archiver/archive.h"

#include <QDir>
#include <QFile>

#include "archiver/rarscan.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace archiver {
namespace {

constexpr size_t kBlock = 64 * 1024;

// Thrown inside this file only; the public functions turn it into their result text.
struct Failure {
    QString message;
};

[[noreturn]] void fail(const QString& message) { throw Failure{message}; }

QString systemError(int err) { return QString::fromLocal8Bit(std::strerror(err)); }
std::string bytes(const QString& s) { return QFile::encodeName(s).toStdString(); }
QString text(const std::string& s) { return QFile::decodeName(QByteArray::fromStdString(s)); }

QString libError(archive* a) {
    const char* s = archive_error_string(a);
    return s ? QString::fromUtf8(s) : QStringLiteral("unknown error");
}

struct Reader {
    archive* a = archive_read_new();
    ~Reader() { archive_read_free(a); }
};

struct Writer {
    archive* a;
    explicit Writer(archive* w) : a(w) {}
    ~Writer() { archive_write_free(a); }
};

struct Entry {
    archive_entry* e = archive_entry_new();
    ~Entry() { archive_entry_free(e); }
};

// A file that is removed at the end of its scope unless kept.
struct TempFile {
    std::string path;
    ~TempFile() {
        if (!path.empty()) ::unlink(path.c_str());
    }
    void keep() { path.clear(); }
};

// Opens an archive for reading in every format that the archiver reads.
void openForReading(Reader& r, const QString& archivePath, const QString& password) {
    archive_read_support_format_zip(r.a);
    archive_read_support_format_rar(r.a);
    archive_read_support_format_rar5(r.a);
    if (!password.isEmpty()) archive_read_add_passphrase(r.a, password.toUtf8().constData());
    if (archive_read_open_filename(r.a, bytes(archivePath).c_str(), kBlock) != ARCHIVE_OK)
        fail(QStringLiteral("cannot open archive %1: %2").arg(archivePath, libError(r.a)));
}

bool isRar(archive* a) {
    const int base = archive_format(a) & ARCHIVE_FORMAT_BASE_MASK;
    return base == ARCHIVE_FORMAT_RAR || base == ARCHIVE_FORMAT_RAR_V5;
}

QString entryName(archive_entry* e) {
    if (const char* u = archive_entry_pathname_utf8(e)) return QString::fromUtf8(u);
    if (const char* raw = archive_entry_pathname(e)) return text(raw);
    return {};
}

// Reads the next header; false at the end. A failure names the archive's problem.
bool nextHeader(archive* a, archive_entry** e) {
    const int r = archive_read_next_header(a, e);
    if (r == ARCHIVE_EOF) return false;
    if (r < ARCHIVE_WARN) {
        const QString why = libError(a);
        if (isRar(a) && why.contains(QStringLiteral("ncrypt")))
            fail(QStringLiteral("encrypted RAR archives cannot be read (only unencrypted RAR is supported)"));
        fail(QStringLiteral("cannot read archive: %1").arg(why));
    }
    if (isRar(a) && archive_entry_is_encrypted(*e))
        fail(QStringLiteral("encrypted RAR archives cannot be read (only unencrypted RAR is supported)"));
    return true;
}

struct Copied {
    uint64_t size = 0;
    uLong crc = crc32(0, nullptr, 0);
};

// Copies the current entry's data from a reader to a writer in fixed-size blocks.
Copied copyData(archive* from, archive* to, const QString& name) {
    Copied copied;
    std::vector<char> buf(kBlock);
    for (;;) {
        const la_ssize_t n = archive_read_data(from, buf.data(), buf.size());
        if (n == 0) return copied;
        if (n < 0) {
            QString why = libError(from);
            if (why.contains(QLatin1String("Incorrect passphrase"))) why = QStringLiteral("wrong password");
            else if (why.contains(QLatin1String("Passphrase required")))
                why = QStringLiteral("the archive is encrypted and no password was given");
            fail(QStringLiteral("cannot extract %1: %2").arg(name, why));
        }
        if (archive_write_data(to, buf.data(), size_t(n)) != n)
            fail(QStringLiteral("cannot write %1: %2").arg(name, libError(to)));
        copied.size += uint64_t(n);
        copied.crc = crc32(copied.crc, reinterpret_cast<const Bytef*>(buf.data()), uInt(n));
    }
}

// ---------------------------------------------------------------- packing

struct Item {
    std::string diskPath;
    QString name;  // stored name, "/"-separated, no trailing "/"
    struct stat st;
};

// The stored form of a path given on the command line: no root, no ".", no leading "..".
QString storedPath(QString path) {
    path.replace('\\', '/');
    QStringList parts = QDir::cleanPath(path).split('/', Qt::SkipEmptyParts);
    while (!parts.isEmpty() && (parts.first() == ".." || parts.first() == ".")) parts.removeFirst();
    return parts.join('/');
}

class Collector {
public:
    Collector(fs::path workDir, const PackOptions& options, const std::string& archivePath)
        : workDir_(std::move(workDir)), options_(options) {
        struct stat st;
        if (::stat(archivePath.c_str(), &st) == 0) {
            archiveDev_ = st.st_dev;
            archiveIno_ = st.st_ino;
            archiveExists_ = true;
        }
    }

    void addInput(const QString& input) {
        QString in = input;
        in.replace('\\', '/');
        const bool contents = in == QLatin1String("*") || in.endsWith(QLatin1String("/*"));
        const QString pathPart = contents ? in.chopped(1) : in;
        fs::path disk = pathPart.isEmpty() ? workDir_ : fs::path(bytes(pathPart));
        if (disk.is_relative()) disk = workDir_ / disk;
        struct stat st;
        if (::stat(disk.c_str(), &st) != 0)
            fail(QStringLiteral("cannot find %1: %2").arg(input, systemError(errno)));

        if (contents) {
            if (!S_ISDIR(st.st_mode)) fail(QStringLiteral("%1 is not a folder").arg(pathPart));
            const QString prefix = options_.excludeBase ? QString() : storedPath(pathPart);
            addChildren(disk, prefix, options_.recurse, {});
            return;
        }
        QString name = storedPath(in);
        if (options_.excludeBase) name = name.section('/', -1);
        if (S_ISDIR(st.st_mode)) {
            if (!name.isEmpty()) addItem(disk, name, st);
            addChildren(disk, name, true, {});
        } else {
            if (name.isEmpty()) fail(QStringLiteral("no name to store for %1").arg(input));
            addItem(disk, name, st);
        }
    }

    std::vector<Item> items;
    std::set<QString> names;

private:
    void addItem(const fs::path& disk, const QString& name, const struct stat& st) {
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            fail(QStringLiteral("%1 is neither a file nor a folder").arg(text(disk.string())));
        if (archiveExists_ && st.st_dev == archiveDev_ && st.st_ino == archiveIno_) return;
        if (!names.insert(name).second) return;  // the first input of a name wins
        items.push_back(Item{disk.string(), name, st});
    }

    // `ancestors` holds the folders on the way down, so a link back up cannot loop.
    void addChildren(const fs::path& dir, const QString& prefix, bool subfolders,
                     std::vector<std::pair<dev_t, ino_t>> ancestors) {
        struct stat dst;
        if (::stat(dir.c_str(), &dst) != 0)
            fail(QStringLiteral("cannot read %1: %2").arg(text(dir.string()), systemError(errno)));
        const std::pair<dev_t, ino_t> id{dst.st_dev, dst.st_ino};
        if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end())
            fail(QStringLiteral("%1 links back to a folder above it").arg(text(dir.string())));
        ancestors.push_back(id);

        std::error_code ec;
        std::vector<fs::path> children;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            children.push_back(it->path());
        if (ec) fail(QStringLiteral("cannot read %1: %2").arg(text(dir.string()), QString::fromStdString(ec.message())));
        std::sort(children.begin(), children.end());

        for (const fs::path& child : children) {
            struct stat st;
            if (::stat(child.c_str(), &st) != 0)
                fail(QStringLiteral("cannot read %1: %2").arg(text(child.string()), systemError(errno)));
            const QString leaf = text(child.filename().string());
            const QString name = prefix.isEmpty() ? leaf : prefix + '/' + leaf;
            if (S_ISDIR(st.st_mode)) {
                if (!subfolders) continue;
                addItem(child, name, st);
                addChildren(child, name, true, ancestors);
            } else {
                addItem(child, name, st);
            }
        }
    }

    fs::path workDir_;
    PackOptions options_;
    bool archiveExists_ = false;
    dev_t archiveDev_ = 0;
    ino_t archiveIno_ = 0;
};

void writeItem(archive* w, const Item& item) {
    Entry entry;
    archive_entry_set_pathname_utf8(entry.e, item.name.toUtf8().constData());
    archive_entry_set_filetype(entry.e, S_ISDIR(item.st.st_mode) ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry.e, item.st.st_mode & 07777);
    archive_entry_set_mtime(entry.e, item.st.st_mtim.tv_sec, item.st.st_mtim.tv_nsec);
    archive_entry_set_size(entry.e, S_ISDIR(item.st.st_mode) ? 0 : item.st.st_size);
    if (archive_write_header(w, entry.e) < ARCHIVE_WARN)
        fail(QStringLiteral("cannot add %1: %2").arg(item.name, libError(w)));
    if (S_ISDIR(item.st.st_mode)) return;

    const int fd = ::open(item.diskPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(QStringLiteral("cannot read %1: %2").arg(text(item.diskPath), systemError(errno)));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::vector<char> buf(kBlock);
    off_t left = item.st.st_size;
    while (left > 0) {
        const ssize_t n = ::read(fd, buf.data(), size_t(std::min<off_t>(left, off_t(buf.size()))));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(QStringLiteral("cannot read %1: %2").arg(text(item.diskPath), systemError(errno)));
        if (n == 0) fail(QStringLiteral("%1 became shorter while it was packed").arg(text(item.diskPath)));
        if (archive_write_data(w, buf.data(), size_t(n)) != n)
            fail(QStringLiteral("cannot add %1: %2").arg(item.name, libError(w)));
        left -= n;
    }
}

// Copies the entries of an existing archive that no new item replaces.
void keepOldEntries(archive* w, const QString& archivePath, const QString& password,
                    const std::set<QString>& replaced) {
    Reader r;
    openForReading(r, archivePath, password);
    archive_entry* e = nullptr;
    while (nextHeader(r.a, &e)) {
        QString name = entryName(e);
        name.replace('\\', '/');
        while (name.endsWith('/')) name.chop(1);
        const bool dir = archive_entry_filetype(e) == AE_IFDIR;
        if (replaced.count(name)) {
            if (!dir && archive_read_data_skip(r.a) < ARCHIVE_WARN)
                fail(QStringLiteral("cannot read archive %1: %2").arg(archivePath, libError(r.a)));
            continue;
        }
        archive_entry_set_pathname_utf8(e, name.toUtf8().constData());
        if (archive_write_header(w, e) < ARCHIVE_WARN)
            fail(QStringLiteral("cannot keep %1: %2").arg(name, libError(w)));
        if (!dir) copyData(r.a, w, name);
    }
}

// ---------------------------------------------------------------- extracting

// The components of an entry name below the target; refuses names that leave it.
QStringList safeComponents(QString name) {
    name.replace('\\', '/');
    const bool drive = name.size() >= 2 && name.at(1) == ':' && name.at(0).isLetter();
    if (name.startsWith('/') || drive) fail(QStringLiteral("refused absolute path in archive: %1").arg(name));
    QStringList parts;
    for (const QString& part : name.split('/', Qt::SkipEmptyParts)) {
        if (part == QLatin1String("..")) fail(QStringLiteral("refused \"..\" in archive entry: %1").arg(name));
        if (part != QLatin1String(".")) parts << part;
    }
    return parts;
}

// A link's target, read from the folder that holds the link, must stay below the target.
void checkLinkTarget(const QStringList& linkParts, QString target) {
    target.replace('\\', '/');
    const bool drive = target.size() >= 2 && target.at(1) == ':' && target.at(0).isLetter();
    if (target.isEmpty() || target.startsWith('/') || drive)
        fail(QStringLiteral("refused link %1 to %2 outside the target").arg(linkParts.join('/'), target));
    qsizetype depth = linkParts.size() - 1;
    for (const QString& part : target.split('/', Qt::SkipEmptyParts)) {
        if (part == QLatin1String(".")) continue;
        depth += part == QLatin1String("..") ? -1 : 1;
        if (depth < 0)
            fail(QStringLiteral("refused link %1 to %2 outside the target").arg(linkParts.join('/'), target));
    }
}

bool isBelow(const fs::path& path, const fs::path& root) {
    const std::string p = path.string(), r = root.string();
    if (r == "/") return true;
    return p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/');
}

std::string partName(const std::string& finalPath) {
    static std::atomic<unsigned> counter{0};
    const fs::path p(finalPath);
    return (p.parent_path() / ("." + p.filename().string() + ".part-" + std::to_string(::getpid()) + "-" +
                               std::to_string(counter++)))
        .string();
}

void extractAll(const QString& archivePath, const QString& destination, const QString& password) {
    if (!QFileInfo::exists(archivePath)) fail(QStringLiteral("cannot find archive %1").arg(archivePath));
    if (!QDir().mkpath(destination)) fail(QStringLiteral("cannot create folder %1").arg(destination));
    std::error_code ec;
    // Canonical, so the only links on the way to an entry are those of the archive.
    const fs::path root = fs::canonical(fs::path(bytes(destination)), ec);
    if (ec) fail(QStringLiteral("cannot open folder %1: %2").arg(destination, QString::fromStdString(ec.message())));

    const RarScan rar = scanRar(bytes(archivePath));
    if (rar.encrypted) fail(QStringLiteral("encrypted RAR archives cannot be read (only unencrypted RAR is supported)"));
    size_t index = 0;  // of the entry, to find its RAR file header

    Reader r;
    openForReading(r, archivePath, password);
    Writer disk(archive_write_disk_new());
    archive_write_disk_set_options(disk.a, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                               ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    std::vector<fs::path> links;

    archive_entry* e = nullptr;
    while (nextHeader(r.a, &e)) {
        const size_t entryIndex = index++;
        const QString name = entryName(e);
        const QStringList parts = safeComponents(name);
        const auto type = archive_entry_filetype(e);
        if (parts.isEmpty()) {
            if (type != AE_IFDIR) archive_read_data_skip(r.a);
            continue;
        }
        if (archive_entry_hardlink(e))
            fail(QStringLiteral("refused link entry %1: links between entries are not supported").arg(name));
        const std::string target = (root / bytes(parts.join('/'))).string();

        if (type == AE_IFDIR) {
            archive_entry_set_pathname(e, target.c_str());
            if (archive_write_header(disk.a, e) < ARCHIVE_WARN ||
                archive_write_finish_entry(disk.a) < ARCHIVE_WARN)
                fail(QStringLiteral("cannot create folder %1: %2").arg(name, libError(disk.a)));
        } else if (type == AE_IFLNK) {
            const char* to = archive_entry_symlink_utf8(e);
            if (!to) to = archive_entry_symlink(e);
            checkLinkTarget(parts, to ? QString::fromUtf8(to) : QString());
            archive_entry_set_pathname(e, target.c_str());
            if (archive_write_header(disk.a, e) < ARCHIVE_WARN ||
                archive_write_finish_entry(disk.a) < ARCHIVE_WARN)
                fail(QStringLiteral("cannot create link %1: %2").arg(name, libError(disk.a)));
            links.push_back(target);
        } else if (type == AE_IFREG) {
            // Written under a temporary name, renamed when complete.
            TempFile part{partName(target)};
            archive_entry_set_pathname(e, part.path.c_str());
            if (archive_write_header(disk.a, e) < ARCHIVE_WARN)
                fail(QStringLiteral("cannot create %1: %2").arg(name, libError(disk.a)));
            const Copied copied = copyData(r.a, disk.a, name);
            if (rar.isRar && entryIndex < rar.files.size()) {
                const RarScan::File& header = rar.files[entryIndex];
                if (header.hasCrc && !header.dir && header.size == copied.size && header.crc != copied.crc)
                    fail(QStringLiteral("cannot extract %1: checksum error, the archive is damaged").arg(name));
            }
            if (archive_write_finish_entry(disk.a) < ARCHIVE_WARN)
                fail(QStringLiteral("cannot write %1: %2").arg(name, libError(disk.a)));
            if (::rename(part.path.c_str(), target.c_str()) != 0)
                fail(QStringLiteral("cannot write %1: %2").arg(name, systemError(errno)));
            part.keep();
        } else {
            fail(QStringLiteral("refused entry %1: neither a file, a folder nor a link").arg(name));
        }
    }
    if (archive_write_close(disk.a) < ARCHIVE_WARN)
        fail(QStringLiteral("cannot finish extraction: %1").arg(libError(disk.a)));

    // Links made from the archive's own entries could still combine into a way out.
    for (const fs::path& link : links) {
        const fs::path resolved = fs::weakly_canonical(link, ec);
        if (ec || !isBelow(resolved, root)) {
            for (const fs::path& l : links) ::unlink(l.c_str());
            fail(QStringLiteral("refused link %1 that leads outside the target").arg(text(link.string())));
        }
    }
}

}  // namespace

QString pack(const QString& archivePath, const QStringList& inputs, const QString& workDir,
             const PackOptions& options) {
    try {
        if (inputs.isEmpty()) fail(QStringLiteral("no files to add"));
        fs::path work(bytes(workDir.isEmpty() ? QDir::currentPath() : workDir));
        fs::path target(bytes(archivePath));
        if (target.is_relative()) target = work / target;
        if (fs::is_directory(target)) fail(QStringLiteral("%1 is a folder").arg(archivePath));

        Collector collector(work, options, target.string());
        for (const QString& input : inputs) collector.addInput(input);

        TempFile tmp{target.string() + ".XXXXXX"};
        const int fd = ::mkstemp(tmp.path.data());
        if (fd < 0) {
            const int err = errno;
            tmp.keep();
            fail(QStringLiteral("cannot create %1: %2").arg(archivePath, systemError(err)));
        }
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);

        Writer w(archive_write_new());
        archive_write_set_format_zip(w.a);
        archive_write_set_bytes_in_last_block(w.a, 1);
        if (archive_write_set_options(w.a, "zip:hdrcharset=UTF-8") < ARCHIVE_WARN)
            fail(QStringLiteral("cannot store UTF-8 names: %1").arg(libError(w.a)));
        if (!options.password.isEmpty()) {
            if (archive_write_set_options(w.a, "zip:encryption=aes256") < ARCHIVE_WARN ||
                archive_write_set_passphrase(w.a, options.password.toUtf8().constData()) != ARCHIVE_OK)
                fail(QStringLiteral("cannot encrypt: %1").arg(libError(w.a)));
        }
        if (archive_write_open_fd(w.a, fd) != ARCHIVE_OK)
            fail(QStringLiteral("cannot write %1: %2").arg(archivePath, libError(w.a)));

        if (fs::exists(target)) keepOldEntries(w.a, text(target.string()), options.password, collector.names);
        for (const Item& item : collector.items) writeItem(w.a, item);
        if (archive_write_close(w.a) != ARCHIVE_OK)
            fail(QStringLiteral("cannot write %1: %2").arg(archivePath, libError(w.a)));
        if (::fsync(fd) != 0 || ::rename(tmp.path.c_str(), target.c_str()) != 0)
            fail(QStringLiteral("cannot write %1: %2").arg(archivePath, systemError(errno)));
        tmp.keep();
        return {};
    } catch (const Failure& f) {
        return f.message;
    } catch (const std::exception& e) {
        return QString::fromLocal8Bit(e.what());
    }
}

QString extract(const QString& archivePath, const QString& destination, const QString& password) {
    try {
        extractAll(archivePath, destination.isEmpty() ? QDir::currentPath() : destination, password);
        return {};
    } catch (const Failure& f) {
        return f.message;
    } catch (const std::exception& e) {
        return QString::fromLocal8Bit(e.what());
    }
}

}  // namespace archiver
