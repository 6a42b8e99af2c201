#include "archiver/archive.h"

#include <QDir>
#include <QFile>

#include "archiver/crc32.h"
#include "archiver/rarscan.h"
#include "archiver/readahead.h"
#include "archiver/zipdir.h"
#include "platform/dirwalk.h"
#include "platform/durable.h"
#include "platform/fd.h"
#include "platform/filecopy.h"
#include "platform/settings.h"

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace archiver {
namespace {

constexpr size_t kBlock = 64 * 1024;

// Thrown inside this file only; the public functions turn it into their result.
struct Failure {
    QString message;
    ErrorKind kind = ErrorKind::Damaged;
    int systemError = 0;
};

[[noreturn]] void fail(const QString& message, ErrorKind kind = ErrorKind::Damaged) { throw Failure{message, kind}; }

QString systemError(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// A write, create or close in the destination failed with err: the caller gets the errno
// too, since once the run's partial files are gone the disk may no longer look full.
[[noreturn]] void failWrite(const QString& what, int err) {
    throw Failure{QStringLiteral("%1: %2").arg(what, systemError(err)), ErrorKind::WriteFailed, err};
}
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

using platform::Fd;

// A file of an open folder (a descriptor of its own) that is removed at the end of its
// scope unless kept.
struct TempFile {
    Fd dir;
    QString name;
    ~TempFile() {
        if (!name.isEmpty()) (void)platform::removeNameAt(dir.fd, name);  // a leftover part is all a failure leaves
    }
    void keep() { name.clear(); }
};

// A new file beside others in the open folder dir, under a short name of its own ("<prefix><pid>-<n>"),
// so that it fits wherever the final name fits; never through a link.
int createUnique(int dir, const char* prefix, mode_t mode, QString& name) {
    static std::atomic<unsigned> counter{0};
    static const QString pid = QString::number(::getpid());
    for (;;) {
        name = QLatin1String(prefix) + pid + u'-' + QString::number(counter++);
        const int fd = platform::openFileAt(dir, name, O_RDWR | O_CREAT | O_EXCL, mode);  // the packer reads its own directory back
        if (fd >= 0 || errno != EEXIST) return fd;
    }
}

const QString kEncryptedRar =
    QStringLiteral("encrypted RAR archives cannot be read (only unencrypted RAR is supported)");

// Opens an archive for reading in every format that the archiver reads.
void readEveryFormat(Reader& r, const QString& password) {
    archive_read_support_format_zip(r.a);
    archive_read_support_format_rar(r.a);
    archive_read_support_format_rar5(r.a);
    if (!password.isEmpty()) archive_read_add_passphrase(r.a, password.toUtf8().constData());
}

void openForReading(Reader& r, const QString& archivePath, const QString& password) {
    readEveryFormat(r, password);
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
        if (isRar(a) && why.contains(QStringLiteral("ncrypt"))) fail(kEncryptedRar, ErrorKind::Unsupported);
        fail(QStringLiteral("cannot read archive: %1").arg(why));
    }
    if (isRar(a) && archive_entry_is_encrypted(*e)) fail(kEncryptedRar, ErrorKind::Unsupported);
    return true;
}

// A failed data read of entry `name`, with the kind of the failure.
[[noreturn]] void failRead(archive* a, const QString& name) {
    const QString why = libError(a);
    if (why.contains(QLatin1String("Incorrect passphrase")))
        fail(QStringLiteral("cannot extract %1: wrong password").arg(name), ErrorKind::WrongPassword);
    if (why.contains(QLatin1String("Passphrase required")))
        fail(QStringLiteral("cannot extract %1: the archive is encrypted and no password was given").arg(name),
             ErrorKind::WrongPassword);
    if (why.contains(QLatin1String("CRC"), Qt::CaseInsensitive))
        fail(QStringLiteral("cannot extract %1: checksum error, the archive is damaged").arg(name),
             ErrorKind::Checksum);
    fail(QStringLiteral("cannot extract %1: %2").arg(name, why));
}

// Copies the current entry's data from a reader to a writer in fixed-size blocks.
void copyData(archive* from, archive* to, const QString& name) {
    std::vector<char> buf(kBlock);
    for (;;) {
        const la_ssize_t n = archive_read_data(from, buf.data(), buf.size());
        if (n == 0) return;
        if (n < 0) failRead(from, name);
        if (to && archive_write_data(to, buf.data(), size_t(n)) != n)
            fail(QStringLiteral("cannot write %1: %2").arg(name, libError(to)), ErrorKind::WriteFailed);
    }
}

bool isBelow(const fs::path& path, const fs::path& root) {
    const std::string p = path.string(), r = root.string();
    if (r == "/") return true;
    return p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/');
}

// ---------------------------------------------------------------- packing

struct Item {
    std::string diskPath;
    QString name;  // stored name, "/"-separated, no trailing "/"
    struct stat st;
    std::string linkTarget;  // links: the stored target, relative to the link's folder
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
        // An input named on the command line is taken where its links lead.
        struct stat st;
        if (::stat(disk.c_str(), &st) != 0)
            fail(QStringLiteral("cannot find %1: %2").arg(input, systemError(errno)), ErrorKind::NotFound);

        if (contents) {
            if (!S_ISDIR(st.st_mode)) fail(QStringLiteral("%1 is not a folder").arg(pathPart), ErrorKind::NotFound);
            const QString prefix = options_.excludeBase ? QString() : storedPath(pathPart);
            const fs::path tree = realFolder(disk);
            addChildren(tree, tree, prefix, options_.recurse, {});
            return;
        }
        QString name = storedPath(in);
        if (options_.excludeBase) name = name.section('/', -1);
        if (S_ISDIR(st.st_mode)) {
            const fs::path tree = realFolder(disk);
            if (!name.isEmpty()) addItem(tree, name, st);
            addChildren(tree, tree, name, true, {});
        } else {
            if (name.isEmpty()) fail(QStringLiteral("no name to store for %1").arg(input), ErrorKind::NotFound);
            addItem(disk, name, st);
        }
    }

    std::vector<Item> items;
    std::set<QString> names;

private:
    static fs::path realFolder(const fs::path& dir) {
        std::error_code ec;
        fs::path real = fs::canonical(dir, ec);
        if (ec) fail(QStringLiteral("cannot read %1: %2").arg(text(dir.string()), QString::fromStdString(ec.message())));
        return real;
    }

    void addItem(const fs::path& disk, const QString& name, const struct stat& st, std::string linkTarget = {}) {
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
            fail(QStringLiteral("%1 is neither a file nor a folder").arg(text(disk.string())), ErrorKind::Unsafe);
        if (archiveExists_ && st.st_dev == archiveDev_ && st.st_ino == archiveIno_) return;
        if (!names.insert(name).second) return;  // the first input of a name wins
        items.push_back(Item{disk.string(), name, st, std::move(linkTarget)});
    }

    // A link inside the packed folder `tree` is kept as a link when it leads to a place inside
    // that folder: following it would pack what lies outside, or stop at a dangling link.
    std::string storedLinkTarget(const fs::path& link, const fs::path& tree) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(link, ec);
        if (ec) fail(QStringLiteral("cannot read link %1: %2").arg(text(link.string()), QString::fromStdString(ec.message())));
        const fs::path resolved = fs::weakly_canonical(link.parent_path() / target, ec);
        if (ec || !isBelow(resolved, tree))
            fail(QStringLiteral("refused link %1 to %2: it leads outside the packed folder %3")
                     .arg(text(link.string()), text(target.string()), text(tree.string())),
                 ErrorKind::Unsafe);
        const fs::path relative = resolved.lexically_relative(link.parent_path());
        return relative.empty() ? std::string(".") : relative.string();
    }

    // `ancestors` holds the folders on the way down, so a mount that shows a folder above
    // it again cannot make the walk loop.
    void addChildren(const fs::path& tree, const fs::path& dir, const QString& prefix, bool subfolders,
                     std::vector<std::pair<dev_t, ino_t>> ancestors) {
        struct stat dst;
        if (::stat(dir.c_str(), &dst) != 0)
            fail(QStringLiteral("cannot read %1: %2").arg(text(dir.string()), systemError(errno)));
        const std::pair<dev_t, ino_t> id{dst.st_dev, dst.st_ino};
        if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end())
            fail(QStringLiteral("%1 leads back to a folder above it").arg(text(dir.string())));
        ancestors.push_back(id);

        std::error_code ec;
        std::vector<fs::path> children;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            children.push_back(it->path());
        if (ec) fail(QStringLiteral("cannot read %1: %2").arg(text(dir.string()), QString::fromStdString(ec.message())));
        std::sort(children.begin(), children.end());

        for (const fs::path& child : children) {
            struct stat st;
            if (::lstat(child.c_str(), &st) != 0)
                fail(QStringLiteral("cannot read %1: %2").arg(text(child.string()), systemError(errno)));
            const QString leaf = text(child.filename().string());
            const QString name = prefix.isEmpty() ? leaf : prefix + '/' + leaf;
            if (S_ISLNK(st.st_mode)) {
                addItem(child, name, st, storedLinkTarget(child, tree));
            } else if (S_ISDIR(st.st_mode)) {
                if (!subfolders) continue;
                addItem(child, name, st);
                addChildren(tree, child, name, true, ancestors);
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

// Empty files of a password archive wait for appendEncryptedEmpty(): the writer of
// libarchive would store them unencrypted.
void deferEmpty(std::vector<EmptyEntry>& empty, const QString& name, uint32_t mode, int64_t mtime) {
    empty.push_back(EmptyEntry{name.toUtf8().toStdString(), mode, mtime});
}

void writeItem(archive* w, const Item& item, bool encrypted, std::vector<EmptyEntry>& empty) {
    const mode_t type = item.st.st_mode & S_IFMT;
    if (encrypted && type == S_IFREG && item.st.st_size == 0) {
        deferEmpty(empty, item.name, item.st.st_mode, item.st.st_mtim.tv_sec);
        return;
    }
    Entry entry;
    archive_entry_set_pathname_utf8(entry.e, item.name.toUtf8().constData());
    archive_entry_set_filetype(entry.e, type == S_IFDIR ? AE_IFDIR : type == S_IFLNK ? AE_IFLNK : AE_IFREG);
    archive_entry_set_perm(entry.e, type == S_IFLNK ? 0777 : item.st.st_mode & 07777);
    archive_entry_set_mtime(entry.e, item.st.st_mtim.tv_sec, item.st.st_mtim.tv_nsec);
    archive_entry_set_size(entry.e, type == S_IFREG ? item.st.st_size : 0);
    if (type == S_IFLNK) archive_entry_copy_symlink(entry.e, item.linkTarget.c_str());
    if (archive_write_header(w, entry.e) < ARCHIVE_WARN)
        fail(QStringLiteral("cannot add %1: %2").arg(item.name, libError(w)), ErrorKind::WriteFailed);
    if (type != S_IFREG) return;

    Fd fd{::open(item.diskPath.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0) fail(QStringLiteral("cannot read %1: %2").arg(text(item.diskPath), systemError(errno)));
    static thread_local std::vector<char> buf(kBlock);  // one buffer for every file packed
    off_t left = item.st.st_size;
    while (left > 0) {
        const ssize_t n = ::read(fd.fd, buf.data(), size_t(std::min<off_t>(left, off_t(buf.size()))));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(QStringLiteral("cannot read %1: %2").arg(text(item.diskPath), systemError(errno)));
        if (n == 0) fail(QStringLiteral("%1 became shorter while it was packed").arg(text(item.diskPath)));
        if (archive_write_data(w, buf.data(), size_t(n)) != n)
            fail(QStringLiteral("cannot add %1: %2").arg(item.name, libError(w)), ErrorKind::WriteFailed);
        left -= n;
    }
}

// Copies the entries of an existing archive that no new item replaces.
void keepOldEntries(archive* w, const QString& archivePath, const QString& password,
                    const std::set<QString>& replaced, std::vector<EmptyEntry>& empty) {
    Reader r;
    openForReading(r, archivePath, password);
    archive_entry* e = nullptr;
    while (nextHeader(r.a, &e)) {
        QString name = entryName(e);
        name.replace('\\', '/');
        while (name.endsWith('/')) name.chop(1);
        const auto type = archive_entry_filetype(e);
        if (replaced.count(name)) {
            if (type == AE_IFREG && archive_read_data_skip(r.a) < ARCHIVE_WARN)
                fail(QStringLiteral("cannot read archive %1: %2").arg(archivePath, libError(r.a)));
            continue;
        }
        if (!password.isEmpty() && type == AE_IFREG && archive_entry_size(e) == 0) {
            copyData(r.a, nullptr, name);  // reading checks the password
            deferEmpty(empty, name, archive_entry_mode(e), archive_entry_mtime(e));
            continue;
        }
        archive_entry_set_pathname_utf8(e, name.toUtf8().constData());
        if (archive_write_header(w, e) < ARCHIVE_WARN)
            fail(QStringLiteral("cannot keep %1: %2").arg(name, libError(w)), ErrorKind::WriteFailed);
        if (type == AE_IFREG) copyData(r.a, w, name);
    }
}

// ---------------------------------------------------------------- extracting

// The components of an entry name below the target; refuses names that leave it.
QStringList safeComponents(QString name) {
    name.replace('\\', '/');
    const bool drive = name.size() >= 2 && name.at(1) == ':' && name.at(0).isLetter();
    if (name.startsWith('/') || drive)
        fail(QStringLiteral("refused absolute path in archive: %1").arg(name), ErrorKind::Unsafe);
    QStringList parts;
    for (const QString& part : name.split('/', Qt::SkipEmptyParts)) {
        if (part == QLatin1String(".."))
            fail(QStringLiteral("refused \"..\" in archive entry: %1").arg(name), ErrorKind::Unsafe);
        if (part != QLatin1String(".")) parts << part;
    }
    return parts;
}

[[noreturn]] void failLink(const QString& link, const QString& target) {
    fail(QStringLiteral("refused link %1 to %2 that leads outside the target").arg(link, target), ErrorKind::Unsafe);
}

// A link's target, read from the folder that holds the link, must stay below the target.
void checkLinkTarget(const QStringList& linkParts, QString target) {
    target.replace('\\', '/');
    const bool drive = target.size() >= 2 && target.at(1) == ':' && target.at(0).isLetter();
    if (target.isEmpty() || target.startsWith('/') || drive) failLink(linkParts.join('/'), target);
    qsizetype depth = linkParts.size() - 1;
    for (const QString& part : target.split('/', Qt::SkipEmptyParts)) {
        if (part == QLatin1String(".")) continue;
        depth += part == QLatin1String("..") ? -1 : 1;
        if (depth < 0) failLink(linkParts.join('/'), target);
    }
}

// Whether a dangling link could leave once its missing part appears: a ".." after the
// first component that does not resolve now (a later entry or run could make that
// component a link to anywhere inside, and the ".." would then climb from there).
bool danglingMayLeave(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    if (ec) return true;
    fs::path at = link.parent_path();
    bool missing = false;
    for (const fs::path& part : target) {
        if (part == "..") {
            if (missing) return true;
            at = at.parent_path();
        } else if (!part.empty() && part != "." && part != "/" && !missing) {
            at /= part;
            struct stat st;
            missing = ::stat(at.c_str(), &st) != 0;
        }
    }
    return false;
}

// Whether the link at `link` leads, or could later lead, outside `root`. Before the last
// entry a dangling link is judged by the part that exists; at the end also by what could
// complete it.
bool leadsOutside(const fs::path& link, const fs::path& root, bool final) {
    std::error_code ec;
    const fs::path real = fs::canonical(link, ec);
    if (!ec) return !isBelow(real, root);
    if (ec != std::errc::no_such_file_or_directory) return true;  // loops and the like
    if (final && danglingMayLeave(link)) return true;
    const fs::path weak = fs::weakly_canonical(link, ec);
    return ec || !isBelow(weak, root);
}

[[noreturn]] void failSpecial(const QString& name) {
    fail(QStringLiteral("refused entry %1: neither a file, a folder nor a link (a device, pipe or socket)").arg(name),
         ErrorKind::Unsafe);
}

class Extraction {
public:
    Extraction(const QString& archivePath, const QString& destination, const ExtractOptions& options)
        : archivePath_(archivePath), options_(options) {
        if (options.fd < 0 && !QFileInfo::exists(archivePath))
            fail(QStringLiteral("cannot find archive %1").arg(archivePath), ErrorKind::NotFound);
        if (options.mode != ExtractOptions::Mode::Unpack) return;  // nothing is written
        if (options.startWriteback) writeback_ = std::make_unique<platform::WritebackStarter>();
        madeRoot_ = !QFileInfo::exists(destination);
        if (const int rc = platform::makeFolderPath(destination, 0777))
            fail(QStringLiteral("cannot create folder %1: %2").arg(destination, systemError(rc)), ErrorKind::NotFound);
        std::error_code ec;
        // Canonical, so the only links on the way to an entry are those of the archive.
        root_ = fs::canonical(fs::path(bytes(destination)), ec);
        if (ec)
            fail(QStringLiteral("cannot open folder %1: %2").arg(destination, QString::fromStdString(ec.message())),
                 ErrorKind::NotFound);
        // Everything below is made, renamed and removed through this descriptor, one name
        // at a time, never through a link.
        rootFd_.fd = platform::openFolderAt(AT_FDCWD, text(root_.string()));
        if (rootFd_.fd < 0)
            fail(QStringLiteral("cannot open folder %1: %2").arg(destination, systemError(errno)), ErrorKind::NotFound);
        chain_ = std::make_unique<platform::FolderChain>(rootFd_.fd, text(root_.string()));
        knownDirs_.insert(root_.string());
    }

    void run();
    // After a failure: what must not stay behind.
    void cleanUp(ErrorKind kind);
    // With an observer: the reading run on to the file's end; its errno.
    int finishReading();
    ExtractStep step() const { return step_; }
    size_t entries() const { return entries_; }

private:
    void open(Reader& r);
    int startReading();  // the reading thread for observe; errno when the file cannot be opened
    std::string source() const;  // the archive as a path the scanners open
    uint64_t readData(archive* r, const QString& name, const RarScan::File* rar, int out);
    void checkZipDirectory();
    void makeParents(const QStringList& parts, const QString& name);
    // Makes parts[i] in the folder of parts[0..i-1]; 0, or -1 with errno.
    int makeFolder(const QStringList& parts, qsizetype i, mode_t mode);
    void writeFolder(archive_entry* e, const QStringList& parts, const std::string& target, const QString& name);
    void writeLink(archive_entry* e, const QStringList& parts, const std::string& target, const QString& name);
    void writeFile(archive* r, archive_entry* e, const std::string& target, const QString& name, const RarScan::File* rar);
    void countBytes(uint64_t n, archive* r, const QString& name);
    void checkLinks(bool final);
    // The open folder that holds `rel` (a path below the root), and rel's last name.
    int parentOf(const std::string& rel, QString& name);
    int parentOfTarget(const std::string& target, QString& name) { return parentOf(target.substr(root_.string().size() + 1), name); }
    // Removes one thing the run made (a full path below the root); 0 or the errno.
    int removeMade(const std::string& path, bool folder);

    QString archivePath_;
    const ExtractOptions& options_;
    std::unique_ptr<platform::WritebackStarter> writeback_;
    Fd dupFd_;  // before the reading thread, which uses it until it is gone
    std::unique_ptr<ReadAhead> readAhead_;
    ExtractStep step_ = ExtractStep::Open;
    size_t entries_ = 0;
    fs::path root_;
    Fd rootFd_;
    std::unique_ptr<platform::FolderChain> chain_;
    bool madeRoot_ = false;
    uint64_t archiveSize_ = 0;  // 0: read from a pipe, the bytes read so far count
    uint64_t total_ = 0;
    std::unordered_set<std::string> knownDirs_;  // real folders checked or made by the run
    std::vector<std::string> madeDirs_, madeFiles_, madeLinks_;
    struct DirTime {
        std::string path;
        struct timespec mtime;
    };
    std::vector<DirTime> dirTimes_;
};

// What the ZIP reader does not show: names cut at a NUL byte, pipes read as plain files.
void Extraction::checkZipDirectory() {
    const ZipDirectory zip = scanZip(source());
    if (zip.nulInName)
        fail(QStringLiteral("refused entry %1: its name holds a NUL byte").arg(text(zip.nulName)), ErrorKind::Unsafe);
    if (zip.special) failSpecial(QString::fromUtf8(zip.specialName.c_str()));
}

int Extraction::parentOf(const std::string& rel, QString& name) {
    const size_t slash = rel.rfind('/');
    name = text(slash == std::string::npos ? rel : rel.substr(slash + 1));
    return chain_->open(slash == std::string::npos ? QString() : text(rel.substr(0, slash)));
}

int Extraction::makeFolder(const QStringList& parts, qsizetype i, mode_t mode) {
    const int dir = chain_->open(parts.mid(0, i).join(u'/'));
    if (dir < 0) return -1;
    if (const int rc = platform::makeFolderAt(dir, parts.at(i), mode)) {
        errno = rc;
        return -1;
    }
    return 0;
}

int Extraction::removeMade(const std::string& path, bool folder) {
    QString name;
    const int dir = parentOfTarget(path, name);
    return dir < 0 ? errno : platform::removeNameAt(dir, name, folder);
}

// Makes (or checks) the folders that hold an entry. A file or link on the way is refused:
// making a folder there would turn an extracted file into a folder.
void Extraction::makeParents(const QStringList& parts, const QString& name) {
    std::string path = root_.string();
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        path += '/';
        path += bytes(parts.at(i));
        if (knownDirs_.count(path)) continue;
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode))
                fail(QStringLiteral("refused entry %1: its path passes through the link %2").arg(name, parts.mid(0, i + 1).join('/')),
                     ErrorKind::Unsafe);
            if (!S_ISDIR(st.st_mode))
                fail(QStringLiteral("refused entry %1: it would turn the file %2 into a folder").arg(name, parts.mid(0, i + 1).join('/')),
                     ErrorKind::Unsafe);
        } else if (errno != ENOENT || makeFolder(parts, i, 0777) != 0) {
            failWrite(QStringLiteral("cannot create folder %1").arg(parts.mid(0, i + 1).join('/')), errno);
        } else {
            madeDirs_.push_back(path);
        }
        knownDirs_.insert(path);
    }
}

void Extraction::writeFolder(archive_entry* e, const QStringList& parts, const std::string& target, const QString& name) {
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            fail(QStringLiteral("refused folder %1: it would replace a file or link of that name").arg(name), ErrorKind::Unsafe);
    } else if (makeFolder(parts, parts.size() - 1, (archive_entry_perm(e) & 0777) | 0700) != 0) {
        failWrite(QStringLiteral("cannot create folder %1").arg(name), errno);
    } else {
        madeDirs_.push_back(target);
    }
    knownDirs_.insert(target);
    // Set at the end, once nothing is written into the folder any more.
    if (archive_entry_mtime_is_set(e))
        dirTimes_.push_back({target, {archive_entry_mtime(e), archive_entry_mtime_nsec(e)}});
}

void Extraction::writeLink(archive_entry* e, const QStringList& parts, const std::string& target, const QString& name) {
    const char* to = archive_entry_symlink_utf8(e);
    if (!to) to = archive_entry_symlink(e);
    const QString linkText = to ? QString::fromUtf8(to) : QString();
    checkLinkTarget(parts, linkText);
    QString leaf;
    const int dir = parentOfTarget(target, leaf);
    if (dir < 0) failWrite(QStringLiteral("cannot create link %1").arg(name), errno);
    struct stat st;
    if (platform::entryStat(dir, leaf, &st)) {
        if (S_ISDIR(st.st_mode))
            fail(QStringLiteral("refused link %1: it would replace a folder of that name").arg(name), ErrorKind::Unsafe);
        if (const int rc = platform::removeNameAt(dir, leaf)) failWrite(QStringLiteral("cannot create link %1").arg(name), rc);
    }
    QString stored = linkText;
    stored.replace('\\', '/');
    if (const int rc = platform::makeLinkAt(QFile::encodeName(stored), dir, leaf))
        failWrite(QStringLiteral("cannot create link %1").arg(name), rc);
    madeLinks_.push_back(target);
    if (leadsOutside(target, root_, false)) failLink(name, linkText);
}

void Extraction::countBytes(uint64_t n, archive* r, const QString& name) {
    total_ += n;
    if (options_.limits.maxTotalSize && total_ > options_.limits.maxTotalSize)
        fail(QStringLiteral("refused %1: the archive unpacks to more than the limit of %2 bytes")
                 .arg(name)
                 .arg(options_.limits.maxTotalSize),
             ErrorKind::LimitExceeded);
    if (options_.limits.maxRatio && total_ > options_.limits.ratioFrom) {
        const uint64_t packed = archiveSize_ ? archiveSize_ : uint64_t(std::max<la_int64_t>(archive_filter_bytes(r, -1), 1));
        if (total_ / options_.limits.maxRatio > packed)
            fail(QStringLiteral("refused %1: the archive unpacks to more than %2 times its size")
                     .arg(name)
                     .arg(options_.limits.maxRatio),
                 ErrorKind::LimitExceeded);
    }
}

void Extraction::writeFile(archive* r, archive_entry* e, const std::string& target, const QString& name,
                           const RarScan::File* rar) {
    struct stat st;
    const bool existed = ::lstat(target.c_str(), &st) == 0;
    if (existed && S_ISDIR(st.st_mode))
        fail(QStringLiteral("refused file %1: it would replace a folder of that name").arg(name), ErrorKind::Unsafe);
    if (archive_entry_size_is_set(e) && options_.limits.maxTotalSize &&
        uint64_t(std::max<la_int64_t>(archive_entry_size(e), 0)) > options_.limits.maxTotalSize - std::min(total_, options_.limits.maxTotalSize))
        fail(QStringLiteral("refused %1: the archive unpacks to more than the limit of %2 bytes")
                 .arg(name)
                 .arg(options_.limits.maxTotalSize),
             ErrorKind::LimitExceeded);

    // Written under a temporary name, renamed when complete.
    step_ = ExtractStep::Create;
    // Beside the target under a short name of its own, one that no entry of the archive can
    // hold open.
    TempFile part;
    QString leaf;
    const int dir = parentOfTarget(target, leaf);
    if (dir < 0) failWrite(QStringLiteral("cannot create %1").arg(name), errno);
    part.dir.fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (part.dir.fd < 0) failWrite(QStringLiteral("cannot create %1").arg(name), errno);
    QString partName;
    Fd fd{createUnique(part.dir.fd, ".part-", archive_entry_perm(e) & 0777, partName)};
    if (fd.fd < 0) failWrite(QStringLiteral("cannot create %1").arg(name), errno);
    part.name = partName;
    readData(r, name, rar, fd.fd);
    if (archive_entry_mtime_is_set(e)) {
        const struct timespec times[2] = {{archive_entry_atime_is_set(e) ? archive_entry_atime(e) : archive_entry_mtime(e),
                                           archive_entry_atime_is_set(e) ? archive_entry_atime_nsec(e) : archive_entry_mtime_nsec(e)},
                                          {archive_entry_mtime(e), archive_entry_mtime_nsec(e)}};
        ::futimens(fd.fd, times);
    }
    if (writeback_) writeback_->add(fd.fd);
    step_ = ExtractStep::Close;
    const int closed = ::close(fd.fd);
    fd.fd = -1;
    if (closed != 0) failWrite(QStringLiteral("cannot write %1").arg(name), errno);
    step_ = ExtractStep::Create;
    if (const int rc = platform::renameAt(part.dir.fd, partName, part.dir.fd, leaf))
        failWrite(QStringLiteral("cannot write %1").arg(name), rc);
    part.keep();
    if (!existed) madeFiles_.push_back(target);
}

// Reads the current entry's data into out (none: -1, the data is only checked); the bytes
// of data.
uint64_t Extraction::readData(archive* r, const QString& name, const RarScan::File* rar, int out) {
    uint32_t crc = 0;
    uint64_t written = 0;
    for (;;) {
        const void* data = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        step_ = ExtractStep::Data;
        const int got = archive_read_data_block(r, &data, &size, &offset);
        if (got == ARCHIVE_EOF) break;
        if (got != ARCHIVE_OK) failRead(r, name);  // a bad CRC comes as a warning
        if (offset < 0 || uint64_t(offset) < written)
            fail(QStringLiteral("cannot extract %1: its data is out of order").arg(name));
        if (uint64_t(offset) > written) {  // a hole: zeros
            countBytes(uint64_t(offset) - written, r, name);
            if (rar) {
                static const std::vector<unsigned char> zeros(kBlock, 0);
                for (uint64_t left = uint64_t(offset) - written; left > 0;) {
                    const size_t n = size_t(std::min<uint64_t>(left, zeros.size()));
                    crc = crc32Update(crc, zeros.data(), n);
                    left -= n;
                }
            }
            written = uint64_t(offset);
        }
        countBytes(size, r, name);
        const char* p = static_cast<const char*>(data);
        for (size_t left = size; out >= 0 && left > 0;) {
            const ssize_t n = ::pwrite(out, p, left, off_t(written + (size - left)));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                step_ = ExtractStep::Write;
                failWrite(QStringLiteral("cannot write %1").arg(name), n < 0 ? errno : ENOSPC);
            }
            p += n;
            left -= size_t(n);
        }
        written += size;
        // libarchive checks the CRC of ZIP entries but not of stored RAR ones.
        if (rar) crc = crc32Update(crc, static_cast<const unsigned char*>(data), size);
    }
    if (rar && rar->hasCrc && !rar->dir && rar->size == written && rar->crc != crc)
        fail(QStringLiteral("cannot extract %1: checksum error, the archive is damaged").arg(name), ErrorKind::Checksum);
    return written;
}

// Links made from the archive's own entries could still combine into a way out.
void Extraction::checkLinks(bool final) {
    for (const std::string& link : madeLinks_) {
        if (!leadsOutside(link, root_, final)) continue;
        const QString shown = text(link.substr(root_.string().size() + 1));
        for (const std::string& l : madeLinks_) (void)removeMade(l, false);  // a link left here is judged again at the end
        madeLinks_.clear();
        fail(QStringLiteral("refused link %1 that leads outside the target").arg(shown), ErrorKind::Unsafe);
    }
}

std::string Extraction::source() const {
    return options_.fd >= 0 ? "/proc/self/fd/" + std::to_string(options_.fd) : bytes(archivePath_);
}

la_ssize_t readAheadBlock(archive* a, void* client, const void** buffer) {
    const long n = static_cast<ReadAhead*>(client)->next(buffer);
    if (n < 0) archive_set_error(a, EIO, "cannot read the archive");
    return n;
}

int Extraction::startReading() {
    int fd = options_.fd;
    if (fd < 0) {
        dupFd_.fd = ::open(bytes(archivePath_).c_str(), O_RDONLY | O_CLOEXEC);
        if (dupFd_.fd < 0) return errno;
        fd = dupFd_.fd;
    }
    readAhead_ = std::make_unique<ReadAhead>(fd, options_.observe);
    return 0;
}

int Extraction::finishReading() {
    if (!options_.observe) return 0;
    if (!readAhead_)  // the run ended before it read: the observer still sees the whole file
        if (const int err = startReading()) return err;
    return readAhead_->finish();
}

void Extraction::open(Reader& r) {
    readEveryFormat(r, options_.password);
    int opened;
    if (options_.observe) {
        if (const int err = startReading())
            fail(QStringLiteral("cannot open archive %1: %2").arg(archivePath_, systemError(err)), ErrorKind::NotFound);
        opened = archive_read_open2(r.a, readAhead_.get(), nullptr, readAheadBlock, nullptr, nullptr);
    } else if (options_.fd >= 0) {
        // A descriptor of its own: libarchive moves its offset.
        dupFd_.fd = ::fcntl(options_.fd, F_DUPFD_CLOEXEC, 0);
        if (dupFd_.fd < 0 || ::lseek(dupFd_.fd, 0, SEEK_SET) != 0)
            fail(QStringLiteral("cannot open archive %1: %2").arg(archivePath_, systemError(errno)), ErrorKind::NotFound);
        opened = archive_read_open_fd(r.a, dupFd_.fd, kBlock);
    } else {
        opened = archive_read_open_filename(r.a, bytes(archivePath_).c_str(), kBlock);
    }
    if (opened != ARCHIVE_OK) fail(QStringLiteral("cannot open archive %1: %2").arg(archivePath_, libError(r.a)));
}

void Extraction::run() {
    const RarScan rar = scanRar(source());
    step_ = ExtractStep::Header;
    if (rar.broken) fail(QStringLiteral("cannot read archive %1: its headers are broken").arg(archivePath_));
    if (rar.encrypted) fail(kEncryptedRar, ErrorKind::Unsupported);
    if (options_.rarOnly && !rar.isRar) fail(QStringLiteral("%1 is not a RAR archive").arg(archivePath_), ErrorKind::WrongFormat);
    if (!rar.isRar) checkZipDirectory();
    for (const RarScan::File& f : rar.files)
        if (f.badName) fail(QStringLiteral("refused entry %1: its name holds a NUL byte").arg(text(f.name)), ErrorKind::Unsafe);
    struct stat ast;
    if (::stat(source().c_str(), &ast) == 0 && S_ISREG(ast.st_mode)) archiveSize_ = uint64_t(std::max<off_t>(ast.st_size, 1));
    using Mode = ExtractOptions::Mode;

    Reader r;
    step_ = ExtractStep::Open;
    open(r);
    archive_entry* e = nullptr;
    for (;;) {
        step_ = ExtractStep::Header;
        if (!nextHeader(r.a, &e)) break;
        const size_t entryIndex = entries_++;
        if (options_.onEntry) options_.onEntry();
        const QString name = entryName(e);
        const auto type = archive_entry_filetype(e);
        const RarScan::File* header = rar.isRar && entryIndex < rar.files.size() ? &rar.files[entryIndex] : nullptr;
        if (options_.mode == Mode::Walk) continue;
        if (options_.mode == Mode::Test) {
            if (type == AE_IFREG) readData(r.a, name, header, -1);
            continue;
        }
        step_ = ExtractStep::Create;
        const QStringList parts = safeComponents(name);
        if (archive_entry_hardlink(e))
            fail(QStringLiteral("refused link entry %1: links between entries are not supported").arg(name), ErrorKind::Unsafe);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) failSpecial(name);
        if (parts.isEmpty()) {
            if (type == AE_IFDIR) continue;  // the target itself
            fail(QStringLiteral("refused entry \"%1\": it has no name").arg(name), ErrorKind::Unsafe);
        }
        makeParents(parts, name);
        const std::string target = root_.string() + '/' + bytes(parts.join('/'));
        if (type == AE_IFDIR) {
            writeFolder(e, parts, target, name);
        } else if (type == AE_IFLNK) {
            writeLink(e, parts, target, name);
        } else {
            writeFile(r.a, e, target, name, header);
        }
    }
    if (options_.mode != Mode::Unpack) return;
    step_ = ExtractStep::Create;
    checkLinks(true);
    for (const DirTime& d : dirTimes_) {
        const struct timespec times[2] = {d.mtime, d.mtime};
        ::utimensat(AT_FDCWD, d.path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
}

void Extraction::cleanUp(ErrorKind kind) {
    if (options_.mode != ExtractOptions::Mode::Unpack) return;
    try {
        checkLinks(true);
    } catch (const Failure&) {
    }
    if (kind == ErrorKind::WrongPassword || kind == ErrorKind::Rejected) {
        // Nothing of an archive that the password does not open, or the caller refuses, stays behind.
        // Best effort: the run has failed already, and what cannot go is the run's own.
        for (const std::string& f : madeFiles_) (void)removeMade(f, false);
        for (const std::string& l : madeLinks_) (void)removeMade(l, false);
        for (auto it = madeDirs_.rbegin(); it != madeDirs_.rend(); ++it) (void)removeMade(*it, true);
        chain_.reset();
        if (madeRoot_) {
            QString parentPath, rootName;
            const Fd parent{platform::openParent(text(root_.string()), &parentPath, &rootName)};
            if (parent.fd >= 0) (void)platform::removeNameAt(parent.fd, rootName, true);  // only when empty
        }
    }
}


}  // namespace

ExtractLimits ExtractLimits::fromSettings(const platform::Settings& settings) {
    const auto number = [&](const char* key) {
        return settings.value(QStringLiteral("archiver"), QLatin1String(key)).trimmed().toULongLong();
    };
    ExtractLimits limits;
    limits.maxTotalSize = number("max_unpacked_size");
    limits.maxRatio = number("max_expansion_ratio");
    limits.ratioFrom = number("ratio_checked_from");
    return limits;
}

ExtractLimits ExtractLimits::fromDefaultSettings() {
    return fromSettings(platform::Settings::load(platform::Settings::defaultFile()));
}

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

        // A short temporary name beside the archive, so that it fits wherever the archive's name fits.
        TempFile tmp;
        QString folderPath, archiveName, tmpName;
        tmp.dir.fd = platform::openParent(text(target.string()), &folderPath, &archiveName);
        if (tmp.dir.fd < 0) fail(QStringLiteral("cannot create %1: %2").arg(archivePath, systemError(errno)));
        const int fd = createUnique(tmp.dir.fd, ".pack-", 0600, tmpName);
        if (fd < 0) fail(QStringLiteral("cannot create %1: %2").arg(archivePath, systemError(errno)));
        tmp.name = tmpName;
        Fd closer{fd};
        ::fchmod(fd, 0666 & ~platform::processUmask());

        const bool encrypted = !options.password.isEmpty();
        std::vector<EmptyEntry> empty;
        {
            Writer w(archive_write_new());
            archive_write_set_format_zip(w.a);
            archive_write_set_bytes_in_last_block(w.a, 1);
            if (archive_write_set_options(w.a, "zip:hdrcharset=UTF-8") < ARCHIVE_WARN)
                fail(QStringLiteral("cannot store UTF-8 names: %1").arg(libError(w.a)));
            if (encrypted) {
                if (archive_write_set_options(w.a, "zip:encryption=aes256") < ARCHIVE_WARN ||
                    archive_write_set_passphrase(w.a, options.password.toUtf8().constData()) != ARCHIVE_OK)
                    fail(QStringLiteral("cannot encrypt: %1").arg(libError(w.a)));
            }
            if (archive_write_open_fd(w.a, fd) != ARCHIVE_OK)
                fail(QStringLiteral("cannot write %1: %2").arg(archivePath, libError(w.a)));

            if (fs::exists(target))
                keepOldEntries(w.a, text(target.string()), options.password, collector.names, empty);
            for (const Item& item : collector.items) writeItem(w.a, item, encrypted, empty);
            if (archive_write_close(w.a) != ARCHIVE_OK)
                fail(QStringLiteral("cannot write %1: %2").arg(archivePath, libError(w.a)));
        }
        const std::string appended = appendEncryptedEmpty(fd, empty, options.password.toUtf8().toStdString());
        if (!appended.empty()) fail(QStringLiteral("cannot write %1: %2").arg(archivePath, QString::fromStdString(appended)));
        if (::fsync(fd) != 0) fail(QStringLiteral("cannot write %1: %2").arg(archivePath, systemError(errno)));
        if (const int rc = platform::renameAt(tmp.dir.fd, tmpName, tmp.dir.fd, archiveName))
            fail(QStringLiteral("cannot write %1: %2").arg(archivePath, systemError(rc)));
        tmp.keep();
        return {};
    } catch (const Failure& f) {
        return f.message;
    } catch (const std::exception& e) {
        return QString::fromLocal8Bit(e.what());
    }
}

ExtractResult extractArchive(const QString& archivePath, const QString& destination, const QString& password,
                             const ExtractLimits& limits) {
    ExtractOptions options;
    options.password = password;
    options.limits = limits;
    return extractArchive(archivePath, destination, options);
}

ExtractResult extractArchive(const QString& archivePath, const QString& destination, const ExtractOptions& options) {
    const QString dest = destination.isEmpty() ? QDir::currentPath() : destination;
    try {
        Extraction extraction(archivePath, dest, options);
        ExtractResult result;
        try {
            extraction.run();
        } catch (const Failure& f) {
            result = {f.kind, f.message};
            result.systemError = f.systemError;
        } catch (const std::exception& e) {
            result = {ErrorKind::WriteFailed, QString::fromLocal8Bit(e.what())};
        }
        result.step = extraction.step();
        result.entries = extraction.entries();
        if (options.observe && options.verify) {
            // Judged on the whole file, whatever the unpacking made of it.
            const QString why = options.verify(extraction.finishReading());
            if (!why.isEmpty()) {
                result.kind = ErrorKind::Rejected;
                result.error = why;
            }
        }
        if (!result.ok()) extraction.cleanUp(result.kind);
        return result;
    } catch (const Failure& f) {
        return {f.kind, f.message};
    } catch (const std::exception& e) {
        return {ErrorKind::WriteFailed, QString::fromLocal8Bit(e.what())};
    }
}

QString extract(const QString& archivePath, const QString& destination, const QString& password) {
    return extractArchive(archivePath, destination, password, ExtractLimits::fromDefaultSettings()).error;
}

}  // namespace archiver
