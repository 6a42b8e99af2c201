/*
 * Reads and extends the central directory of a ZIP file with plain positioned reads and writes.
 * readEnd finds the end record within the file's last 22 + 0xffff bytes and follows its ZIP64
 * locator. scanZip then walks each central record, checks the matching local header's name as
 * well, and flags names holding NUL and Unix pipe, device or socket modes. appendEncryptedEmpty
 * uses readEnd on an archive already written and rewrites everything from the old directory's
 * offset: new local headers, the old directory followed by new records, and a new end record.
 */
#include "archiver/zipdir.h"

#include "platform/fd.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QPasswordDigestor>
#include <QRandomGenerator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace archiver {
namespace {

constexpr uint32_t kEndSig = 0x06054b50, kEnd64Sig = 0x06064b50, kLocator64Sig = 0x07064b50;
constexpr uint32_t kCentralSig = 0x02014b50, kLocalSig = 0x04034b50;
// 0xffffffff in a 32-bit size or offset field means the real value is in the ZIP64 extra field.
constexpr uint64_t kMax32 = 0xffffffffu;

uint16_t get16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const unsigned char* p) { return get16(p) | uint32_t(get16(p + 2)) << 16; }
uint64_t get64(const unsigned char* p) { return get32(p) | uint64_t(get32(p + 4)) << 32; }

// Appends little-endian, low byte first.
void put16(std::string& s, uint32_t v) {
    s += char(v & 0xff);
    s += char((v >> 8) & 0xff);
}
void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xffff);
    put16(s, v >> 16);
}
void put64(std::string& s, uint64_t v) {
    put32(s, uint32_t(v));
    put32(s, uint32_t(v >> 32));
}

// Loops over short reads; reaching the end of the file before n bytes returns false, just as an
// error does.
bool readAt(int fd, uint64_t pos, void* buf, size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        const ssize_t got = ::pread(fd, p, n, off_t(pos));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        pos += uint64_t(got);
        n -= size_t(got);
    }
    return true;
}

// Writes at pos with pwrite, so the fd's own offset does not move.
bool writeAll(int fd, const std::string& data, uint64_t pos) {
    const char* p = data.data();
    size_t n = data.size();
    while (n > 0) {
        const ssize_t put = ::pwrite(fd, p, n, off_t(pos));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        pos += uint64_t(put);
        n -= size_t(put);
    }
    return true;
}

using platform::Fd;

// Finds the end record (and its ZIP64 form) of the file open as `fd`.
void readEnd(int fd, uint64_t fileSize, ZipDirectory& dir) {
    // The end record is 22 bytes plus a comment of up to 0xffff bytes. The scan goes backwards
    // from the last position where 22 bytes fit, so the signature nearest the end wins.
    const uint64_t tail = std::min<uint64_t>(fileSize, 22 + 0xffff);
    std::vector<unsigned char> buf(tail);
    // Files under 22 bytes leave found false.
    if (tail < 22 || !readAt(fd, fileSize - tail, buf.data(), buf.size())) return;
    for (uint64_t i = tail - 22 + 1; i-- > 0;) {
        const unsigned char* e = buf.data() + i;
        if (get32(e) != kEndSig) continue;
        const uint64_t endPos = fileSize - tail + i;
        dir.found = true;
        dir.count = get16(e + 10);
        dir.size = get32(e + 12);
        dir.offset = get32(e + 16);
        unsigned char loc[20];
        // A ZIP64 locator is the 20 bytes just before the end record. Its 64-bit position must
        // point to a ZIP64 end signature, or the directory is broken.
        if (endPos >= 20 && readAt(fd, endPos - 20, loc, sizeof loc) && get32(loc) == kLocator64Sig) {
            const uint64_t at = get64(loc + 8);
            unsigned char rec[56];
            if (at > fileSize || !readAt(fd, at, rec, sizeof rec) || get32(rec) != kEnd64Sig) {
                dir.broken = true;
                return;
            }
            dir.count = get64(rec + 32);
            dir.size = get64(rec + 40);
            dir.offset = get64(rec + 48);
        }
        // Checking offset before size keeps the subtraction from wrapping; e.g. a 1000-byte file
        // with offset 900 and size 200 is broken.
        if (dir.offset > fileSize || dir.size > fileSize - dir.offset) dir.broken = true;
        return;
    }
}

// The local header offset of a central record, from its ZIP64 field when the record says so.
uint64_t localOffset(const unsigned char* rec, const unsigned char* extra, size_t extraLen) {
    // The ZIP64 field (id 0x0001) is searched only when the 32-bit offset is 0xffffffff. Its
    // 8-byte values come in the order uncompressed, compressed, offset, and each is present only
    // if its own 32-bit field is 0xffffffff, hence the skips. A missing or short field falls back
    // to the 32-bit value.
    uint64_t offset = get32(rec + 42);
    if (offset != kMax32) return offset;
    for (size_t i = 0; i + 4 <= extraLen;) {
        const uint16_t id = get16(extra + i), len = get16(extra + i + 2);
        if (i + 4 + len > extraLen) break;
        if (id == 0x0001) {
            size_t at = i + 4;
            if (get32(rec + 24) == kMax32) at += 8;  // uncompressed size
            if (get32(rec + 20) == kMax32) at += 8;  // compressed size
            if (at + 8 <= i + 4 + len) return get64(extra + at);
            break;
        }
        i += 4 + len;
    }
    return offset;
}

// Only the first name with a NUL is kept. Building a std::string from the pointer stops at that
// NUL, which memchr has just found inside the name.
void noteName(ZipDirectory& dir, const unsigned char* name, size_t len) {
    if (dir.nulInName || len == 0 || !std::memchr(name, 0, len)) return;
    dir.nulInName = true;
    dir.nulName = std::string(reinterpret_cast<const char*>(name));
}

// Packs local time into DOS date (high 16 bits) and time (low 16 bits); seconds are halved, so 31
// is stored as 15. A year before 1980, or a failed conversion, gives the fixed value on the next
// line.
uint32_t dosTime(int64_t t) {
    time_t tt = time_t(t);
    struct tm tm;
    if (!::localtime_r(&tt, &tm) || tm.tm_year < 80) return (1 << 21) | (1 << 16);  // 1980-01-01
    return uint32_t((tm.tm_year - 80) << 25 | (tm.tm_mon + 1) << 21 | tm.tm_mday << 16 | tm.tm_hour << 11 |
                    tm.tm_min << 5 | tm.tm_sec / 2);
}

// Any byte of 0x80 or above sets the UTF-8 name flag 0x0800 below.
bool ascii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (unsigned char)c < 0x80; });
}

}  // namespace

// A path that is not a regular file or cannot be opened, or that has no end record, leaves found
// false. The directory is read whole; readEnd has already bounded its size by the file size.
ZipDirectory scanZip(const std::string& path) {
    ZipDirectory dir;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return dir;
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return dir;
    const uint64_t fileSize = uint64_t(st.st_size);
    readEnd(f.fd, fileSize, dir);
    if (!dir.found || dir.broken) return dir;

    // The directory is read in blocks; each record names its local header.
    std::vector<unsigned char> cd(dir.size);
    if (!readAt(f.fd, dir.offset, cd.data(), cd.size())) {
        dir.broken = true;
        return dir;
    }
    std::vector<unsigned char> local;
    size_t pos = 0;
    for (uint64_t n = 0; n < dir.count; ++n) {
        // Fewer than 46 bytes left, or a wrong signature, before count records have been seen
        // makes the directory broken.
        if (cd.size() - pos < 46 || get32(cd.data() + pos) != kCentralSig) {
            dir.broken = true;
            return dir;
        }
        const unsigned char* rec = cd.data() + pos;
        const size_t nameLen = get16(rec + 28), extraLen = get16(rec + 30), commentLen = get16(rec + 32);
        // Name, extra and comment must fit in the rest of the directory. The three lengths are
        // 16-bit, so their sum cannot overflow.
        if (cd.size() - pos - 46 < nameLen + extraLen + commentLen) {
            dir.broken = true;
            return dir;
        }
        noteName(dir, rec + 46, nameLen);
        // The Unix mode is the high 16 bits of the external attributes, used only when byte 5
        // (host system) is 3. Only the first such entry is recorded.
        const uint32_t type = (get32(rec + 38) >> 16) & S_IFMT;
        if (rec[5] == 3 && !dir.special &&
            (type == S_IFIFO || type == S_IFCHR || type == S_IFBLK || type == S_IFSOCK)) {
            dir.special = true;
            dir.specialName.assign(reinterpret_cast<const char*>(rec + 46), nameLen);
        }
        const uint64_t at = localOffset(rec, rec + 46 + nameLen, extraLen);
        unsigned char head[30];
        // A local header that is out of range, cannot be read or lacks its signature is passed
        // over. Only its name (length at offset 26) is checked.
        if (at <= fileSize && readAt(f.fd, at, head, sizeof head) && get32(head) == kLocalSig) {
            local.resize(get16(head + 26));
            if (readAt(f.fd, at + 30, local.data(), local.size())) noteName(dir, local.data(), local.size());
        }
        pos += 46 + nameLen + extraLen + commentLen;
    }
    return dir;
}

// Nothing is written for an empty list. The old directory is kept in memory, and the file is cut
// at its offset. Locals, directory and end record are then written from there, so the new local
// headers take the directory's old place and the old records keep their offsets.
std::string appendEncryptedEmpty(int fd, const std::vector<EmptyEntry>& entries, const std::string& password) {
    if (entries.empty()) return {};
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::strerror(errno);
    ZipDirectory dir;
    readEnd(fd, uint64_t(st.st_size), dir);
    if (!dir.found || dir.broken) return "the archive just written has no readable directory";
    std::string central(dir.size, '\0');
    if (!readAt(fd, dir.offset, central.data(), central.size())) return std::strerror(errno);

    std::string locals;
    const QByteArray pass = QByteArray::fromStdString(password);
    for (const EmptyEntry& e : entries) {
        // AE-2 without data: salt, password check value, and the authentication code of
        // the empty cipher text.
        quint32 random[4];
        // Sixteen random bytes from the system generator form each entry's salt.
        QRandomGenerator::system()->fillRange(random);
        const QByteArray salt(reinterpret_cast<const char*>(random), sizeof random);
        // PBKDF2-HMAC-SHA1 with 1000 rounds gives 66 bytes. Bytes 32 to 63 key the HMAC and bytes
        // 64 and 65 are the password check value; the first 32 go unused, since there is no data.
        const QByteArray keys = QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha1, pass, salt, 1000, 66);
        const QByteArray mac =
            QMessageAuthenticationCode::hash({}, keys.mid(32, 32), QCryptographicHash::Sha1).left(10);
        // The body is salt, check value and the 10-byte HMAC-SHA1 of empty data: 16 + 2 + 10 = 28
        // bytes, written as the compressed size.
        const std::string body = salt.toStdString() + keys.mid(64, 2).toStdString() + mac.toStdString();

        const uint16_t flags = 0x0001 | (ascii(e.name) ? 0 : 0x0800);
        std::string extra;  // modification time, then the AES record
        // A timestamp record (0x5455, 5 bytes: flag 1 then the 32-bit time), then record 0x9901 of
        // 7 bytes: version 2, "AE", strength 3 and real method 0.
        put16(extra, 0x5455);
        put16(extra, 5);
        extra += char(1);
        put32(extra, uint32_t(e.mtime));
        put16(extra, 0x9901);
        put16(extra, 7);
        put16(extra, 2);  // AE-2: no CRC
        extra += "AE";
        extra += char(3);  // AES-256
        put16(extra, 0);   // stored

        // Each local header starts where the old directory began, plus the entries already placed.
        const uint64_t offset = dir.offset + locals.size();
        std::string head;
        put32(head, kLocalSig);
        put16(head, 20);
        put16(head, flags);
        put16(head, 99);
        put32(head, dosTime(e.mtime));
        put32(head, 0);
        put32(head, uint32_t(body.size()));
        put32(head, 0);
        put16(head, uint16_t(e.name.size()));
        put16(head, uint16_t(extra.size()));
        locals += head + e.name + extra + body;

        std::string cdExtra = extra;
        // From 0xffffffff on, the offset goes into a ZIP64 field in the central copy only. The
        // 32-bit field holds 0xffffffff, and localOffset finds the value first because both size
        // fields stay below that mark.
        if (offset >= kMax32) {
            put16(cdExtra, 0x0001);
            put16(cdExtra, 8);
            put64(cdExtra, offset);
        }
        std::string rec;
        put32(rec, kCentralSig);
        put16(rec, 3 * 256 + 20);  // made on Unix
        put16(rec, 20);
        put16(rec, flags);
        put16(rec, 99);
        put32(rec, dosTime(e.mtime));
        put32(rec, 0);
        put32(rec, uint32_t(body.size()));
        put32(rec, 0);
        put16(rec, uint16_t(e.name.size()));
        put16(rec, uint16_t(cdExtra.size()));
        put16(rec, 0);  // comment
        put16(rec, 0);  // disk
        put16(rec, 0);  // internal attributes
        // The Unix mode goes in the high 16 bits of the external attributes.
        put32(rec, e.mode << 16);
        put32(rec, uint32_t(std::min<uint64_t>(offset, kMax32)));
        central += rec + e.name + cdExtra;
    }

    const uint64_t cdOffset = dir.offset + locals.size();
    const uint64_t count = dir.count + entries.size();
    std::string end;
    // A ZIP64 end record and locator are added when the count, offset or size reaches its 16- or
    // 32-bit limit, and the plain end record carries capped values. E.g. for 70000 entries the
    // ZIP64 record holds 70000 and the plain one 0xffff.
    if (count >= 0xffff || cdOffset >= kMax32 || central.size() >= kMax32) {
        const uint64_t end64 = cdOffset + central.size();
        put32(end, kEnd64Sig);
        // Length of the ZIP64 record after its first 12 bytes: 56 - 12 = 44.
        put64(end, 44);
        put16(end, 3 * 256 + 45);
        put16(end, 45);
        put32(end, 0);
        put32(end, 0);
        put64(end, count);
        put64(end, count);
        put64(end, central.size());
        put64(end, cdOffset);
        put32(end, kLocator64Sig);
        put32(end, 0);
        put64(end, end64);
        put32(end, 1);
    }
    put32(end, kEndSig);
    put16(end, 0);
    put16(end, 0);
    put16(end, uint16_t(std::min<uint64_t>(count, 0xffff)));
    put16(end, uint16_t(std::min<uint64_t>(count, 0xffff)));
    put32(end, uint32_t(std::min<uint64_t>(central.size(), kMax32)));
    put32(end, uint32_t(std::min<uint64_t>(cdOffset, kMax32)));
    put16(end, 0);

    const std::string tail = locals + central + end;
    // The file is cut at the old directory's start, and the whole new tail is then written from
    // there.
    if (::ftruncate(fd, off_t(dir.offset)) != 0 || !writeAll(fd, tail, dir.offset)) return std::strerror(errno);
    return {};
}

}  // namespace archiver
