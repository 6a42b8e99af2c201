#pragma once
// The multipart upload of one file to the examination server, and the file digest that
// goes with it in the page address.
#include <QByteArray>
#include <QString>

namespace ws {

class Workstation;

// The boundary of every upload.
inline constexpr char kUploadBoundary[] = "----WebKitFormBoundaryaEHpMn3lywBtjPfE";
// CryptoAPI's identifier of MD5, the only digest the callers ask for.
inline constexpr int CALG_MD5 = 0x8003;

// The bytes before and after the file's content in the body.
QByteArray UploadBodyHead(const QString& fileName, const QString& contentType);
QByteArray UploadBodyTail();

// Posts the file as the part "file" of a multipart/form-data request to url and returns
// the reply text; every failure comes back as its description instead. The body is
// streamed from the file. A reply with a status outside 2xx never reads "yes".
// Clears ws.err and leaves none pending.
[[nodiscard]] QString HttpUploadFile(Workstation& ws, const QString& url, const QString& filePath, const QString& contentType);

// The digest of the file as upper-case hexadecimal. Raises error 53 when no file is
// there, the file system's error when it cannot be read, and an error for an algorithm
// other than MD5.
QString GetFileHash(const QString& filePath, int algId = CALG_MD5);

}  // namespace ws
