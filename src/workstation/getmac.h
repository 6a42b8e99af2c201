#pragma once
// The workstation's identity for the hand-in messages: the network adapter's physical
// address, the local IP address and the model or serial number of the disk.
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace ws {

class Workstation;

// Six upper-case hex pairs joined by "-" ("0A", never "A"), of the first real adapter:
// loopback, all-zero and virtual interfaces are passed over (a virtual one is taken only
// when there is nothing else). Raises 9 "下标越界" when there is no adapter at all.
QString GetMacAddress();

// The dotted IPv4 address of that adapter, else of the first interface that is up;
// "127.0.0.1" when the machine has no network.
QString GetLocalIP();

// The disk's identify data: drive 0 is the disk that holds the program folder, 1 to 3
// the other disks. mode 1 the model, 2 the serial number, any other "model,serial".
// "" when the drive cannot be read (or is not 0 to 3). Clears the pending error.
QString GetHardDiskInfo(Workstation& ws, int driveNo, int mode);

namespace identity {

// The address text by the rule of GetMacAddress over a /sys/class/net tree; "" none.
QString macFromSysfs(const QString& netRoot, QString* interfaceName = nullptr);

// The disks in drive-number order below sysRoot (/sys): the disk of `folder` first.
QStringList diskOrder(const QString& sysRoot, const QString& folder);

// A 512-byte identify block in the drive's word order, read through the disk driver
// where it allows that, else made from the serial and model that sysfs shows.
QByteArray readIdentify(const QString& sysRoot, const QString& devRoot, const QString& disk);
QByteArray identifyFromSysfs(const QString& blockDir);

// The text of an identify block: the fields' byte pairs swapped into text order, each
// trimmed of blanks (zero bytes stay and are then dropped with every character outside
// the code page's single-byte codes 1 to 254).
QString identifyText(const QByteArray& identify, int mode);

}  // namespace identity
}  // namespace ws
