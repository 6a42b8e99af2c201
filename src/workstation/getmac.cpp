/*
 * Reads the machine's identity from Linux sysfs and /dev: the address of the highest-ranked
 * network adapter, a local IPv4 address, and model and serial text of a disk. macFromSysfs ranks
 * the adapters, and GetLocalIP reuses the name of the first one to choose its address.
 * GetHardDiskInfo lists the disks with diskOrder, gets a 512-byte identify block from
 * readIdentify, and passes it to identifyText. The identify block keeps its text fields with each
 * byte pair swapped: both the ioctl path and identifyFromSysfs produce that order, and
 * identifyText swaps the pairs back before reading.
 */
#include "workstation/getmac.h"

#include "platform/errors.h"
#include "platform/textcodec.h"
#include "workstation/workstation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkInterface>

#include <algorithm>
#include <fcntl.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace ws {

namespace {

// Byte offsets and lengths of the serial, firmware and model fields in the identify block; every
// length is even, so swapPairs covers whole words.
constexpr int kSerialAt = 20, kSerialLen = 20;
constexpr int kFirmwareAt = 46, kFirmwareLen = 8;
constexpr int kModelAt = 54, kModelLen = 40;

// At most 4096 bytes; a file that cannot be opened gives an empty array, so callers treat a
// missing file like an empty one.
QByteArray readSmall(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.read(4096);
}

// Strips trailing newlines and NULs, e.g. "772\n" becomes "772".
QByteArray sysfsText(const QString& path) {
    QByteArray b = readSmall(path);
    while (!b.isEmpty() && (b.endsWith('\n') || b.endsWith('\0'))) b.chop(1);
    return b;
}

// Swaps bytes at and at+1, at+2 and at+3, and so on, inside the field and inside the array; a last
// odd byte stays put, and a second call restores the original order.
void swapPairs(QByteArray& b, int at, int len) {
    for (int i = at; i + 1 < at + len && i + 1 < b.size(); i += 2) std::swap(b[i], b[i + 1]);
}

// Only spaces are trimmed; tabs and NULs stay.
QByteArray trimBlanks(const QByteArray& b) {
    qsizetype s = 0, e = b.size();
    while (s < e && b[s] == ' ') ++s;
    while (e > s && b[e - 1] == ' ') --e;
    return b.mid(s, e - s);
}

// Keeps the single-byte characters 1 to 254 of the GBK code page; zero bytes, 255 and
// every double-byte character are dropped.
QString keepSingleBytes(const QByteArray& b) {
    QByteArray kept;
    for (qsizetype i = 0; i < b.size(); ++i) {
        const auto c = static_cast<unsigned char>(b[i]);
        // A GBK lead byte followed by a valid trail byte is skipped with it: "AB\xB0\xA1C" keeps
        // "ABC". A lead byte at the end, or one with a bad trail, is kept as one byte.
        if (c >= 0x81 && c <= 0xFE && i + 1 < b.size()) {
            const auto t = static_cast<unsigned char>(b[i + 1]);
            if (t >= 0x40 && t <= 0xFE && t != 0x7F) { ++i; continue; }
        }
        if (c == 0 || c == 0xFF) continue;
        kept += static_cast<char>(c);
    }
    return platform::fromGbk(kept);
}

// real is true when the sysfs entry has a device link.
struct Adapter { QString name; int index; QByteArray address; bool real; };

// Uses the first six bytes, zero-padded, as upper-case hex joined by hyphens: {0x0a, 0x1b} gives
// "0A-1B-00-00-00-00".
QString formatMac(QByteArray a) {
    a = a.left(6);
    while (a.size() < 6) a += '\0';
    QStringList pairs;
    for (const char c : a) pairs << QStringLiteral("%1").arg(static_cast<unsigned char>(c), 2, 16, QLatin1Char('0')).toUpper();
    return pairs.join('-');
}

// The whole disk that a block device (a partition, a mapped device) lives on.
QString diskOfDevice(const QString& sysRoot, const QString& devPath, int depth = 0) {
    // The depth limit ends a chain of slave links that never reaches a disk.
    if (depth > 8) return {};
    QFileInfo fi(devPath);
    QString path = fi.canonicalFilePath();
    if (path.isEmpty()) return {};
    // A partition's directory lies inside its disk's directory, so the parent is taken.
    if (QFileInfo::exists(path + QStringLiteral("/partition"))) path = QFileInfo(path).absolutePath();
    const QStringList slaves = QDir(path + QStringLiteral("/slaves")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    // A stacked device (slaves but no device link) is followed down its first slave.
    if (!slaves.isEmpty() && !QFileInfo::exists(path + QStringLiteral("/device")))
        return diskOfDevice(sysRoot, path + QStringLiteral("/slaves/") + slaves.first(), depth + 1);
    return QFileInfo(path).fileName();
}

}  // namespace

namespace identity {

QString macFromSysfs(const QString& netRoot, QString* interfaceName) {
    std::vector<Adapter> adapters;
    for (const QString& name : QDir(netRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
        const QString dir = netRoot + '/' + name;
        if (sysfsText(dir + QStringLiteral("/type")) == "772") continue;  // loopback
        const QByteArray text = sysfsText(dir + QStringLiteral("/address"));
        QByteArray bytes;
        // "aa:bb:cc" is read as hex parts; parts that do not parse are dropped.
        for (const QByteArray& part : text.split(':')) {
            bool ok = false;
            const int v = part.toInt(&ok, 16);
            if (ok) bytes += static_cast<char>(v);
        }
        // Adapters with no address or an all-zero one are skipped.
        if (bytes.isEmpty() || bytes.count('\0') == bytes.size()) continue;
        bool ok = false;
        int index = sysfsText(dir + QStringLiteral("/ifindex")).toInt(&ok);
        // A missing or unreadable ifindex sorts the adapter after all numbered ones.
        if (!ok) index = INT_MAX;
        adapters.push_back({name, index, bytes, QFileInfo::exists(dir + QStringLiteral("/device"))});
    }
    // Adapters with a device come before virtual ones, then lower ifindex wins, then the name
    // breaks ties.
    std::stable_sort(adapters.begin(), adapters.end(), [](const Adapter& a, const Adapter& b) {
        if (a.real != b.real) return a.real;
        return a.index != b.index ? a.index < b.index : a.name < b.name;
    });
    if (adapters.empty()) return {};
    if (interfaceName) *interfaceName = adapters.front().name;
    return formatMac(adapters.front().address);
}

QStringList diskOrder(const QString& sysRoot, const QString& folder) {
    QStringList disks;
    for (const QString& d : QDir(sysRoot + QStringLiteral("/block")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::Name)) {
        // virtual devices (loop, ram, zram, mapped) have no device; optical drives are no disks
        if (!QFileInfo::exists(sysRoot + QStringLiteral("/block/") + d + QStringLiteral("/device"))) continue;
        if (d.startsWith(QLatin1String("sr"))) continue;
        disks << d;
    }
    struct stat st {};
    // Major number 0 means the filesystem has no block device, so the name-sorted order is kept.
    if (::stat(QFile::encodeName(folder).constData(), &st) == 0 && major(st.st_dev) != 0) {
        // /sys/dev/block/MAJOR:MINOR links to the device's sysfs directory.
        const QString dev = QStringLiteral("%1/dev/block/%2:%3").arg(sysRoot).arg(major(st.st_dev)).arg(minor(st.st_dev));
        const QString own = diskOfDevice(sysRoot, dev);
        // The folder's disk moves to the front only if it passed the filters above.
        if (disks.removeAll(own) > 0) disks.prepend(own);
    }
    return disks;
}

QByteArray identifyFromSysfs(const QString& blockDir) {
    QByteArray serial = sysfsText(blockDir + QStringLiteral("/serial"));
    if (serial.isEmpty()) serial = sysfsText(blockDir + QStringLiteral("/device/serial"));
    if (serial.isEmpty()) {
        // the unit serial number page of a SCSI or SATA disk: 4 header bytes, then the text
        const QByteArray page = readSmall(blockDir + QStringLiteral("/device/vpd_pg80"));
        // Byte 3 gives the text length; mid stops at the end of the page.
        if (page.size() > 4) serial = page.mid(4, static_cast<unsigned char>(page[3]));
    }
    const QByteArray model = sysfsText(blockDir + QStringLiteral("/device/model"));
    const QByteArray firmware = sysfsText(blockDir + QStringLiteral("/device/firmware_rev"));
    // Neither serial nor model: an empty block, which GetHardDiskInfo returns as "".
    if (serial.isEmpty() && model.isEmpty()) return {};
    // laid out as the drive delivers it: blank-padded fields, two characters a word
    QByteArray id(512, '\0');
    // Each field is cut or blank-padded to its length, then swapped into the drive's order.
    auto place = [&id](const QByteArray& text, int at, int len) {
        const QByteArray field = text.left(len).leftJustified(len, ' ');
        id.replace(at, len, field);
        swapPairs(id, at, len);
    };
    place(serial, kSerialAt, kSerialLen);
    place(firmware, kFirmwareAt, kFirmwareLen);
    place(model, kModelAt, kModelLen);
    return id;
}

QByteArray readIdentify(const QString& sysRoot, const QString& devRoot, const QString& disk) {
    // the drive's own identify block where the driver hands it out (ATA disks, root)
    const int fd = ::open(QFile::encodeName(devRoot + '/' + disk).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        QByteArray id(512, '\0');
        // If the ioctl fails, or the device cannot be opened, the sysfs path is used instead.
        const bool ok = ::ioctl(fd, HDIO_GET_IDENTITY, id.data()) == 0;
        ::close(fd);
        if (ok) {
            // The kernel hands the text fields out already in reading order; put them back
            // in the drive's own order, which identifyText expects.
            swapPairs(id, kSerialAt, kSerialLen);
            swapPairs(id, kFirmwareAt, kFirmwareLen);
            swapPairs(id, kModelAt, kModelLen);
            return id;
        }
    }
    return identifyFromSysfs(sysRoot + QStringLiteral("/block/") + disk);
}

QString identifyText(const QByteArray& identify, int mode) {
    // Only the first 256 bytes are read, and a shorter block is zero-padded; every field lies
    // within them.
    QByteArray rec = identify.left(256);
    rec.append(QByteArray(256 - rec.size(), '\0'));
    swapPairs(rec, kModelAt, kModelLen);
    swapPairs(rec, kFirmwareAt, kFirmwareLen);
    swapPairs(rec, kSerialAt, kSerialLen);
    const QByteArray serial = trimBlanks(rec.mid(kSerialAt, kSerialLen));
    const QByteArray model = trimBlanks(rec.mid(kModelAt, kModelLen));
    QByteArray text;
    // Mode 1 gives the model, mode 2 the serial, any other mode "model,serial".
    if (mode == 1) text = model;
    else if (mode == 2) text = serial;
    else text = model + ',' + serial;
    return keepSingleBytes(text);
}

}  // namespace identity

QString GetMacAddress() {
    const QString mac = identity::macFromSysfs(QStringLiteral("/sys/class/net"));
    // With no usable adapter, the failure is raised through platform::raise rather than returning
    // "".
    if (mac.isEmpty()) platform::raise(9, QStringLiteral("下标越界"), QStringLiteral("GetMacAddress"));
    return mac;
}

QString GetLocalIP() {
    QString preferred;
    identity::macFromSysfs(QStringLiteral("/sys/class/net"), &preferred);
    QString fallback;
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        const auto flags = iface.flags();
        if (!(flags & QNetworkInterface::IsUp) || (flags & QNetworkInterface::IsLoopBack)) continue;
        for (const QNetworkAddressEntry& e : iface.addressEntries()) {
            if (e.ip().protocol() != QAbstractSocket::IPv4Protocol || e.ip().isLoopback()) continue;
            if (iface.name() == preferred) return e.ip().toString();
            if (fallback.isEmpty()) fallback = e.ip().toString();
        }
    }
    return fallback.isEmpty() ? QStringLiteral("127.0.0.1") : fallback;
}

QString GetHardDiskInfo(Workstation& ws, int driveNo, int mode) {
    // err is cleared even when the function returns early.
    ws.err.clear();
    // Only drive numbers 0 to 3 are accepted. They index diskOrder, so 0 is the disk holding the
    // program folder when it was found.
    if (driveNo < 0 || driveNo > 3) return {};
    const QStringList disks = identity::diskOrder(QStringLiteral("/sys"), ws.programFolder);
    if (driveNo >= disks.size()) return {};
    const QByteArray id = identity::readIdentify(QStringLiteral("/sys"), QStringLiteral("/dev"), disks[driveNo]);
    if (id.isEmpty()) return {};
    return identity::identifyText(id, mode);
}

}  // namespace ws
