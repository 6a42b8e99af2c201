#pragma once
// A connection to a Windows share through libsmbclient (loaded on first use), standing in
// for the drive m: of the delivery. The credentials stay in memory and reach the library only through its
// authentication callback; the connection is dropped when the object goes.
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace handin {

class SmbShare {
public:
    // address: \\host\share[\dir], //host/share[/dir] or smb://host[:port]/share[/dir].
    SmbShare(const QString& address, const QString& user, const QString& password, int timeoutSeconds);
    ~SmbShare();
    SmbShare(const SmbShare&) = delete;
    SmbShare& operator=(const SmbShare&) = delete;

    // False when the address names no host and share or the share client could not be
    // loaded (error() tells why).
    bool valid() const { return !base_.isEmpty(); }
    // The share client library could not be loaded; error() is the message for the user.
    bool libraryMissing() const { return libraryMissing_; }
    QString error() const { return error_; }

    enum class Entry { Missing, Folder, File, Unknown };
    // What stands at a path below the share's root (its levels joined by "/").
    Entry stat(const QString& relPath);
    [[nodiscard]] bool makeFolder(const QString& relPath);
    // Writes the local file under a temporary name in folder, then renames it to name
    // (replacing a file of that name); the size on the share is checked against the
    // local one. False with error() on any failure; nothing stays under a half name.
    // progress, when given, gets the bytes written so far after each piece.
    enum class PutResult { Done, Failed, SizeDiffers };
    [[nodiscard]] PutResult put(const QString& localFile, const QString& folder, const QString& name,
                  const std::function<void(qint64 written)>& progress = {});

    // The URL of the share's root, without credentials ("smb://host:port/share/dir").
    static QString baseUrl(const QString& address);

    struct Context;  // the library's context and the credentials it asks for

private:
    QString url(const QString& relPath) const;
    void fail(const QString& what, int err);

    std::unique_ptr<Context> ctx_;
    QString base_;
    QString error_;
    bool libraryMissing_ = false;
};

}  // namespace handin
