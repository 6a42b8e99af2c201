#pragma once
// One entry of a remote directory listing, and the entries of a listing in order.
#include <QDateTime>
#include <QString>
#include <QVariant>
#include <vector>

namespace ftp {

// The date an entry has when its listing date cannot be read (30 December 1899).
QDateTime zeroDate();

class CFtpFile {
public:
    bool IsDirectory() const { return isDirectory_; }
    void setIsDirectory(bool vData) { isDirectory_ = vData; }
    qint64 FileSize() const { return fileSize_; }
    void setFileSize(qint64 vData) { fileSize_ = vData; }
    QDateTime LastWriteTime() const { return lastWriteTime_; }
    void setLastWriteTime(const QDateTime& vData) { lastWriteTime_ = vData; }
    QString FileName() const { return fileName_; }
    void setFileName(const QString& vData) { fileName_ = vData; }
    // Target of a symbolic link.
    QString filePath() const { return filePath_; }
    void setFilePath(const QString& vData) { filePath_ = vData; }
    QString Permissions() const { return permissions_; }
    void setPermissions(const QString& vData) { permissions_ = vData; }
    QString Owner() const { return owner_; }
    void setOwner(const QString& vData) { owner_ = vData; }
    QString Group() const { return group_; }
    void setGroup(const QString& vData) { group_ = vData; }

private:
    bool isDirectory_ = false;
    qint64 fileSize_ = 0;
    QDateTime lastWriteTime_ = zeroDate();
    QString fileName_, filePath_, permissions_, owner_, group_;
};

// Entries in listing order, without keys; positions count from 1.
class CFtpFiles {
public:
    // The key is accepted for the callers' sake and not used.
    CFtpFile& Add(const CFtpFile& oFtpFile, const QVariant& vKey = {});
    // Raises error 9 for a position outside 1..Count, error 5 for a key (entries have none).
    CFtpFile& Item(const QVariant& vntIndexKey);
    const CFtpFile& Item(const QVariant& vntIndexKey) const;
    CFtpFile& operator()(const QVariant& vntIndexKey) { return Item(vntIndexKey); }
    int Count() const { return int(items_.size()); }
    void Remove(const QVariant& vntIndexKey);

    auto begin() { return items_.begin(); }
    auto end() { return items_.end(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    std::size_t position(const QVariant& vntIndexKey) const;
    std::vector<CFtpFile> items_;
};

}  // namespace ftp
