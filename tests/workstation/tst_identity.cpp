// Machine identity: the text rules over made-up sysfs trees and identify blocks, and
// the formats of what this machine gives.
#include "platform/textcodec.h"
#include "support/clientfolder.h"
#include "workstation/getmac.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace ws;

namespace {

// Creates any absent parent folders first, then writes the bytes exactly as given, with no newline
// added. If the file cannot be opened, nothing is written and nothing is reported, so the problem
// only shows up later as a wrong compare.
void put(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) f.write(bytes);
}

// An identify block as the drive delivers it: each field's byte pairs swapped.
QByteArray driveBlock(const QByteArray& serial20, const QByteArray& model40) {
    // A 512-byte block of zero bytes. The serial goes at byte 20 and the model at byte 54, and
    // leftJustified with truncation on pads each with zero bytes or cuts it to its width of 20 or
    // 40.
    QByteArray id(512, '\0');
    id.replace(20, 20, serial20.leftJustified(20, '\0', true));
    id.replace(54, 40, model40.leftJustified(40, '\0', true));
    // Swaps the two bytes of every pair in both fields, so identifyText has to swap them back:
    // "S1" lands as '1','S' at bytes 20 and 21.
    for (int at : {20, 54})
        for (int i = at; i < at + (at == 20 ? 20 : 40); i += 2) std::swap(id[i], id[i + 1]);
    return id;
}

}  // namespace

class TestIdentity : public QObject {
    Q_OBJECT
private slots:
    void identifyText_data();
    void identifyText();
    void adapterChoice_data();
    void adapterChoice();
    void identifyFromSysfs();
    void thisMachine();
};

// Mode picks the text: 2 gives the serial, 1 the model, and 0 or 3 give the model and serial
// joined by a comma.
void TestIdentity::identifyText_data() {
    QTest::addColumn<QByteArray>("serial");
    QTest::addColumn<QByteArray>("model");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("expected");
    // Eight blanks come before fifteen characters, and right(20) keeps five of those blanks, which
    // the expected text drops. The model is twenty characters followed by twenty blanks that fill
    // its forty bytes, and those blanks go too.
    const QByteArray serial = "        WD-WCC4N1234567";
    const QByteArray model = "WDC WD10EZEX-08WN4A0                    ";
    QTest::newRow("serial, leading blanks gone") << serial.right(20) << model << 2 << "WD-WCC4N1234567";
    QTest::newRow("model") << serial.right(20) << model << 1 << "WDC WD10EZEX-08WN4A0";
    QTest::newRow("mode 0: model,serial") << QByteArray("S1") << QByteArray("M1") << 0 << "M1,S1";
    QTest::newRow("mode 3: model,serial") << QByteArray("S1") << QByteArray("M1") << 3 << "M1,S1";
    // These two blanks are followed by zero padding, and the expected text keeps them, unlike the
    // fully blank-padded model above.
    QTest::newRow("blanks before zero bytes stay") << QByteArray("S") << QByteArray("ST500  ") << 1 << "ST500  ";
    // Six bytes: two letters, the two bytes of one double-byte character, 255, then "C". Only the
    // three single-byte letters survive.
    QTest::newRow("double-byte and 255 dropped")
        << (QByteArray("AB") + platform::toGbk(QStringLiteral("中")) + "\xff" + "C") << QByteArray() << 2 << "ABC";
    // An empty block still gives the comma in mode 0.
    QTest::newRow("empty block") << QByteArray() << QByteArray() << 0 << ",";
}

void TestIdentity::identifyText() {
    QFETCH(QByteArray, serial);
    QFETCH(QByteArray, model);
    QFETCH(int, mode);
    QFETCH(QString, expected);
    QCOMPARE(identity::identifyText(driveBlock(serial, model), mode), expected);
}

void TestIdentity::adapterChoice_data() {
    QTest::addColumn<QStringList>("adapters");  // name:ifindex:address:real
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("name");
    // Loopback has index 1 and an all-zero address, and no row expects it to be chosen.
    const QStringList lo{"lo:1:00:00:00:00:00:00:0"};
    // eth0 is real but its address is all zero, and ifb0 has an address but is virtual, so eth1
    // wins with its address upper-cased and joined by dashes.
    QTest::newRow("real before virtual, zero skipped")
        << (lo + QStringList{"ifb0:2:aa:a6:19:9c:e8:53:0", "eth0:3:00:00:00:00:00:00:1", "eth1:5:0a:1b:2c:3d:4e:5f:1"})
        << "0A-1B-2C-3D-4E-5F" << "eth1";
    // enp3 is listed second yet chosen: among real adapters the lowest ifindex decides, so 3 comes
    // before 9.
    QTest::newRow("lowest index of the real ones")
        << (lo + QStringList{"enp9:9:02:00:00:00:00:09:1", "enp3:3:02:00:00:00:00:03:1"}) << "02-00-00-00-00-03" << "enp3";
    // Three bytes are padded with 00 up to six pairs; the next row's eight bytes keep only the
    // first six.
    QTest::newRow("short address gives six pairs") << QStringList{"ib0:2:0a:0b:0c:1"} << "0A-0B-0C-00-00-00" << "ib0";
    QTest::newRow("long address cut to six") << QStringList{"ib0:2:01:02:03:04:05:06:07:08:1"} << "01-02-03-04-05-06" << "ib0";
    // A virtual adapter is used when it is the only one with a usable address.
    QTest::newRow("only a virtual one") << (lo + QStringList{"veth0:4:0e:00:00:00:00:01:0"}) << "0E-00-00-00-00-01" << "veth0";
    QTest::newRow("nothing but loopback") << lo << "" << "";
}

void TestIdentity::adapterChoice() {
    QFETCH(QStringList, adapters);
    QFETCH(QString, expected);
    QFETCH(QString, name);
    QTemporaryDir d;
    for (const QString& a : adapters) {
        // The address holds colons too, so the name and ifindex are taken from the front and the
        // real flag from the back before the rest is joined again. For example,
        // "eth1:5:0a:1b:2c:3d:4e:5f:1" gives eth1, 5, real and 0a:1b:2c:3d:4e:5f.
        QStringList f = a.split(':');
        const QString dir = d.path() + '/' + f.takeFirst();
        put(dir + QStringLiteral("/ifindex"), f.takeFirst().toLatin1() + '\n');
        const bool real = f.takeLast() == QLatin1String("1");
        put(dir + QStringLiteral("/address"), f.join(':').toLatin1() + '\n');
        // Only the folder named lo gets type 772; every other adapter gets 1.
        put(dir + QStringLiteral("/type"), dir.endsWith(QLatin1String("/lo")) ? "772\n" : "1\n");
        // A device subfolder is what marks an adapter real in this tree; virtual ones have none.
        if (real) QDir().mkpath(dir + QStringLiteral("/device"));
    }
    QString chosen;
    // The second argument receives the chosen adapter's name, which is empty when nothing is
    // chosen.
    QCOMPARE(identity::macFromSysfs(d.path(), &chosen), expected);
    QCOMPARE(chosen, name);
}

void TestIdentity::identifyFromSysfs() {
    QTemporaryDir d;
    put(d.path() + QStringLiteral("/vda/serial"), "996633556244094");  // virtio: no newline, no model
    // The model carries a trailing blank and newline. The serial comes only from vpd_pg80, as four
    // header bytes followed by twenty characters with blanks around them, and both come back
    // trimmed.
    put(d.path() + QStringLiteral("/sda/device/model"), "Samsung SSD 860 \n");
    QByteArray page("\x00\x80\x00\x14", 4);
    page += "   S3Z9NB0K123456A  ";
    put(d.path() + QStringLiteral("/sda/device/vpd_pg80"), page);
    put(d.path() + QStringLiteral("/nvme0n1/device/serial"), "PHLJ912345  \n");
    put(d.path() + QStringLiteral("/nvme0n1/device/model"), "INTEL SSDPEKNW512G8\n");
    // A disk folder with no files at all gives an empty block.
    QDir().mkpath(d.path() + QStringLiteral("/loop0"));
    // Reads a disk folder into a block and renders it, so the sysfs reader has to produce the same
    // layout that identifyText takes from a drive.
    const auto text = [&](const char* disk, int mode) {
        return identity::identifyText(identity::identifyFromSysfs(d.path() + '/' + QLatin1String(disk)), mode);
    };
    QCOMPARE(text("vda", 2), QStringLiteral("996633556244094"));
    // With no model file the model is empty, so mode 0 starts with the comma.
    QCOMPARE(text("vda", 0), QStringLiteral(",996633556244094"));
    QCOMPARE(text("sda", 0), QStringLiteral("Samsung SSD 860,S3Z9NB0K123456A"));
    QCOMPARE(text("nvme0n1", 0), QStringLiteral("INTEL SSDPEKNW512G8,PHLJ912345"));
    QVERIFY(identity::identifyFromSysfs(d.path() + QStringLiteral("/loop0")).isEmpty());
}

void TestIdentity::thisMachine() {
    // Six upper-case hex pairs joined by dashes.
    static const QRegularExpression mac(QStringLiteral("^([0-9A-F]{2}-){5}[0-9A-F]{2}$"));
    // The call may throw a VbError instead of returning.
    try {
        QVERIFY2(mac.match(GetMacAddress()).hasMatch(), qPrintable(GetMacAddress()));
    } catch (const platform::VbError& e) {
        QCOMPARE(e.number(), 9);  // a machine without any adapter
    }
    static const QRegularExpression ip(QStringLiteral("^(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})$"));
    const auto m = ip.match(GetLocalIP());
    QVERIFY2(m.hasMatch(), qPrintable(GetLocalIP()));
    // The pattern allows up to 999 in a part, so each part is checked against 255 here.
    for (int i = 1; i <= 4; ++i) QVERIFY(m.captured(i).toInt() <= 255);

    ClientFolder cf(ClientFolder::Bare, {});
    // An error is left pending before the call, and the check after it expects none to be set.
    cf.ws().err.set(5556, QStringLiteral("earlier"));
    const QString serial = GetHardDiskInfo(cf.ws(), 0, 2);
    QVERIFY(!cf.ws().err.isSet());
    QCOMPARE(serial, serial.trimmed());
    // Every character lies in 1..254, so no zero byte and no 255 reach the text.
    for (const QChar c : serial) QVERIFY(c.unicode() >= 1 && c.unicode() <= 254);
    // diskOrder gives the disk names. When the first disk has a serial file under /sys/block, the
    // returned serial has to equal that file's trimmed contents.
    const QStringList disks = identity::diskOrder(QStringLiteral("/sys"), cf.program());
    if (!disks.isEmpty() && QFileInfo::exists(QStringLiteral("/sys/block/") + disks.first() + QStringLiteral("/serial"))) {
        QFile f(QStringLiteral("/sys/block/") + disks.first() + QStringLiteral("/serial"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(serial, QString::fromLatin1(f.readAll()).trimmed());
    }
    const QString both = GetHardDiskInfo(cf.ws(), 0, 0);
    // Mode 0 may come back empty; otherwise it ends with a comma and the same serial.
    QVERIFY(both.isEmpty() || both.endsWith(',' + serial));
    // Indexes 4, -1 and 300 all give empty text rather than an error.
    QCOMPARE(GetHardDiskInfo(cf.ws(), 4, 2), QString());
    QCOMPARE(GetHardDiskInfo(cf.ws(), -1, 2), QString());
    QCOMPARE(GetHardDiskInfo(cf.ws(), 300, 0), QString());
}

// Runs without a GUI application.
QTEST_GUILESS_MAIN(TestIdentity)
#include "tst_identity.moc"
