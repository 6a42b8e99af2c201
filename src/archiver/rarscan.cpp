/*
 * Walks the block headers of a RAR 4 or RAR 5 file from just after its signature, recording each
 * file header's name, size, directory flag and checksum, and noting encryption or damage in a
 * RarScan. scanRar checks that the path is a regular file, reads the signature and hands the open
 * stream to the walker for that format. Each walker reads only headers with positioned reads and
 * jumps over data areas. Every step goes through advance, so a position that would leave the file
 * ends the walk with broken set, and so does any failed read.
 */
#include "archiver/rarscan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <sys/stat.h>

namespace archiver {
namespace {

// Deleter for the unique_ptr alias below, so the stream is closed on every return path of scanRar.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Seeks, then reads exactly n bytes; a short read at the end of the file fails just as a seek or
// read error does.
bool readAt(FILE* f, uint64_t pos, void* buf, size_t n) {
    return fseeko(f, off_t(pos), SEEK_SET) == 0 && std::fread(buf, 1, n, f) == n;
}

// The top byte is widened to uint32_t before the 24-bit shift, so it is not shifted into the sign
// bit of int.
uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

// RAR 5 variable-length integer from a header buffer.
struct Cursor {
    // Reading position and one past the end of the buffer. No read goes past end: a read that
    // would do so clears ok and yields 0, so a caller can read a run of fields and check ok once.
    const unsigned char* p;
    const unsigned char* end;
    bool ok = true;
    // Seven bits per byte, low group first, with a set top bit meaning more bytes follow; e.g.
    // bytes 0x85 0x01 give 5 | 1 << 7 = 133. At most ten bytes are taken, and running out of
    // bytes, or still seeing the top bit after ten, clears ok.
    uint64_t vint() {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p >= end) break;
            const unsigned char b = *p++;
            v |= uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) return v;
        }
        ok = false;
        return 0;
    }
    uint32_t u32() {
        if (end - p < 4) {
            ok = false;
            return 0;
        }
        const uint32_t v = le32(p);
        p += 4;
        return v;
    }
    // When fewer than n bytes remain, p stays where it is and only ok is cleared.
    void skip(uint64_t n) {
        if (uint64_t(end - p) < n) ok = false;
        else p += n;
    }
};

// The next header's position, or 0 when a block of `length` bytes at `pos` would leave the
// file (sizes come from the file and may be anything, including values that wrap).
uint64_t advance(uint64_t pos, uint64_t length, uint64_t fileSize) {
    // pos is checked against fileSize before fileSize - pos is taken, so the subtraction cannot
    // wrap. A zero length also gives 0, so the walk cannot stay in place. Landing exactly on
    // fileSize is allowed, and the walkers treat it as the end.
    if (length == 0 || pos > fileSize || length > fileSize - pos) return 0;
    return pos + length;
}

// Starts after the 7-byte signature. Each header begins with 7 bytes: type at offset 2, flags at 3
// and header size at 5. The walk jumps the header size plus any 32-bit data size found at offset
// 7.
void scanRar4(FILE* f, uint64_t fileSize, RarScan& scan) {
    uint64_t pos = 7;
    unsigned char h[36];
    for (;;) {
        // Reaching the exact end of the file ends the walk without an error, even with no closing
        // header.
        if (pos == fileSize) return;
        if (!readAt(f, pos, h, 7)) {
            scan.broken = true;
            return;
        }
        const unsigned type = h[2];
        const unsigned flags = le16(h + 3);
        const unsigned size = le16(h + 5);
        // A size under the 7 fixed bytes would make the header overlap itself.
        if (size < 7) {
            scan.broken = true;
            return;
        }
        uint64_t dataSize = 0;
        if (type == 0x73 && (flags & 0x0080)) scan.encrypted = true;  // encrypted headers
        // Type 0x7b ends the walk with nothing more read.
        if (type == 0x7b) return;
        if (type == 0x74) {
            // 0x74 headers are read as file entries. They need 32 fixed bytes, and 36 when the
            // header is that long, so the high data-size word at offset 32 can be read too.
            if (size < 32 || !readAt(f, pos, h, size >= 36 ? 36 : 32)) {
                scan.broken = true;
                return;
            }
            dataSize = le32(h + 7);
            // Flag 0x0100 adds the high halves of data size (at 32) and unpacked size (at 36),
            // which moves the name from offset 32 to 40.
            if ((flags & 0x0100) && size >= 36) dataSize |= uint64_t(le32(h + 32)) << 32;
            if (flags & 0x0004) scan.encrypted = true;
            RarScan::File file;
            // A directory needs all three bits of 0x00e0 set, and a directory gets no checksum.
            file.dir = (flags & 0x00e0) == 0x00e0;
            file.size = le32(h + 11);
            if ((flags & 0x0100) && size >= 40) {
                unsigned char hi[4];
                if (readAt(f, pos + 36, hi, 4)) file.size |= uint64_t(le32(hi)) << 32;
            }
            file.hasCrc = !file.dir;
            file.crc = le32(h + 16);
            const unsigned nameOffset = (flags & 0x0100) ? 40 : 32;
            const unsigned nameSize = le16(h + 26);
            std::string name(nameSize, '\0');
            // The name must lie inside the header; e.g. size 50 with flag 0x0100 leaves room for
            // up to 10 name bytes from offset 40.
            if (nameOffset + nameSize > size || !readAt(f, pos + nameOffset, name.data(), name.size())) {
                scan.broken = true;
                return;
            }
            // A Unicode name (0x0200) legitimately holds a NUL between its two forms.
            file.badName = !(flags & 0x0200) && name.find('\0') != std::string::npos;
            // Building from c_str stops at the first NUL, so a Unicode name keeps only its first
            // form.
            file.name = name.c_str();
            scan.files.push_back(file);
        } else if (flags & 0x8000) {
            unsigned char add[4];
            // For other types, a data size is present only with flag 0x8000. It sits right after
            // the 7 fixed bytes, so the header must be at least 11 bytes.
            if (size < 11 || !readAt(f, pos + 7, add, 4)) {
                scan.broken = true;
                return;
            }
            dataSize = le32(add);
        }
        const uint64_t next = advance(pos, size, fileSize);
        // Header, then data; e.g. pos 20, size 40 and data 100 give 160. A zero data size skips
        // the second step, which advance would reject.
        pos = next && dataSize ? advance(next, dataSize, fileSize) : next;
        if (pos == 0) {
            scan.broken = true;
            return;
        }
    }
}

// Starts after the 8-byte signature. Each block is a 4-byte CRC, a vint header size, and then that
// many header bytes holding type, flags and the optional extra and data sizes.
void scanRar5(FILE* f, uint64_t fileSize, RarScan& scan) {
    uint64_t pos = 8;
    for (;;) {
        if (pos == fileSize) return;
        unsigned char start[7] = {};
        // The size field may be shorter than 3 bytes at the very end of the file.
        if (!readAt(f, pos, start, size_t(std::min<uint64_t>(7, fileSize - pos)))) {
            scan.broken = true;
            return;
        }
        // The size vint is decoded only from the bytes after the CRC that lie inside the file. At
        // most 3 such bytes fit in start, so a size needing more bytes clears ok.
        Cursor sc{start + 4, start + std::min<uint64_t>(7, fileSize - pos)};
        const uint64_t headerSize = sc.vint();
        const uint64_t sizeLength = uint64_t(sc.p - (start + 4));
        // Header sizes of 0 or over 2 MiB are refused before the buffer is allocated. The whole
        // block, CRC and size field included, must end inside the file.
        if (!sc.ok || headerSize == 0 || headerSize > 2 * 1024 * 1024 ||
            !advance(pos, 4 + sizeLength + headerSize, fileSize)) {
            scan.broken = true;
            return;
        }
        std::vector<unsigned char> header(headerSize);
        if (!readAt(f, pos + 4 + sizeLength, header.data(), header.size())) {
            scan.broken = true;
            return;
        }
        Cursor c{header.data(), header.data() + header.size()};
        const uint64_t type = c.vint();
        const uint64_t flags = c.vint();
        // The extra and data sizes are present only with flags 0x0001 and 0x0002; an absent one
        // reads as 0.
        const uint64_t extraSize = (flags & 0x0001) ? c.vint() : 0;
        const uint64_t dataSize = (flags & 0x0002) ? c.vint() : 0;
        if (!c.ok) {
            scan.broken = true;
            return;
        }
        if (type == 4) {  // archive encryption header: every header after it is encrypted
            scan.encrypted = true;
            return;
        }
        // Type 5 ends the walk.
        if (type == 5) return;
        // Type 2 headers are read as file entries. Every field is read in order, even the ones not
        // kept, because each vint's length moves the cursor.
        if (type == 2) {
            RarScan::File file;
            const uint64_t fileFlags = c.vint();
            file.dir = fileFlags & 0x0001;
            file.size = c.vint();
            c.vint();                           // attributes
            if (fileFlags & 0x0002) c.u32();    // modification time
            if (fileFlags & 0x0004) {
                file.hasCrc = true;
                file.crc = c.u32();
            }
            c.vint();  // compression
            c.vint();  // host system
            const uint64_t nameSize = c.vint();
            // The name length is checked against what is left of the header before any bytes are
            // copied.
            if (c.ok && nameSize <= uint64_t(c.end - c.p)) {
                const std::string name(reinterpret_cast<const char*>(c.p), size_t(nameSize));
                file.badName = name.find('\0') != std::string::npos;
                file.name = name.c_str();
                c.p += nameSize;
            } else {
                c.ok = false;
            }
            // A malformed file header, or an extra size larger than the header, ends the walk
            // without the entry and without broken.
            if (!c.ok || extraSize > header.size()) return;
            // The extra area is the last extraSize bytes of the header. A record's size counts
            // from its type onward, so the cursor goes back to recordStart before skipping. An
            // oversized record clears ok and ends the loop.
            Cursor extra{header.data() + header.size() - extraSize, header.data() + header.size()};
            while (extra.ok && extra.p < extra.end) {
                const uint64_t recordSize = extra.vint();
                const unsigned char* recordStart = extra.p;
                const uint64_t recordType = extra.vint();
                if (!extra.ok) break;
                if (recordType == 0x01) scan.encrypted = true;
                extra.p = recordStart;
                extra.skip(recordSize);
            }
            scan.files.push_back(file);
        }
        const uint64_t next = advance(pos, 4 + sizeLength + headerSize, fileSize);
        // As in RAR 4, a zero data size moves only past the header.
        pos = dataSize == 0 ? next : advance(next, dataSize, fileSize);
        if (pos == 0) {
            scan.broken = true;
            return;
        }
    }
}

}  // namespace

// A file that is not a RAR file, cannot be opened or holds under 7 bytes gives a RarScan with
// isRar false and nothing else set. Seven bytes are enough to test the RAR 4 signature; RAR 5
// compares all 8.
RarScan scanRar(const std::string& path) {
    RarScan scan;
    // Only a regular file: reading the start of a pipe would take it from the reader.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return scan;
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) return scan;
    unsigned char sig[8];
    if (std::fread(sig, 1, 8, f.get()) < 7) return scan;
    if (std::memcmp(sig, "Rar!\x1a\x07\x00", 7) == 0) {
        scan.isRar = true;
        scanRar4(f.get(), uint64_t(st.st_size), scan);
    } else if (std::memcmp(sig, "Rar!\x1a\x07\x01\x00", 8) == 0) {
        scan.isRar = true;
        scanRar5(f.get(), uint64_t(st.st_size), scan);
    }
    return scan;
}

}  // namespace archiver
