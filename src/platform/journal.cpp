#include "platform/journal.h"

#include "platform/dirwalk.h"
#include "platform/errortexts.h"
#include "platform/fd.h"
#include "platform/paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// A record is a few hundred bytes; anything far larger is not one of ours.
constexpr qint64 kMaxRecordSize = 1 << 20;

QByteArray enc(const QString& p) { return QFile::encodeName(p); }

QString lockPath(const QString& recordFile) { return recordFile + QStringLiteral(".lock"); }

// Opens and locks `path` (made when `create`) without waiting. -1 when a living run holds
// it, it cannot be opened, or it was removed or replaced while it was being locked (the
// lock would then guard nothing).
int lockExclusive(const QString& path, bool create) {
    const QByteArray p = enc(path);
    const int fd = ::open(p.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
    if (fd < 0) return -1;
    struct stat held {}, named {};
    int e = 0;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) e = errno;
    else if (::fstat(fd, &held) != 0 || ::lstat(p.constData(), &named) != 0 || held.st_ino != named.st_ino ||
             held.st_dev != named.st_dev)
        e = EWOULDBLOCK;  // someone else is at it: as good as held
    if (e) {
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Why a record's lock file cannot be the lock of a run of ours: a link, no regular file, or
// another account's file. "" when it can (or is missing).
QString foreignLock(const QString& path) {
    struct stat st {};
    return ::lstat(enc(path).constData(), &st) == 0 ? ownFileProblem(st) : QString();
}

// Written beside the record (on disk when durable), then renamed over it and the rename
// made durable.
bool writeRecord(const QString& file, const QByteArray& bytes, bool durable) {
    const QByteArray tmp = enc(file + QStringLiteral(".new"));
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = writeAll(fd, bytes.constData(), size_t(bytes.size())) && (!durable || ::fdatasync(fd) == 0);
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.constData(), enc(file).constData()) == 0;
    if (!ok) ::unlink(tmp.constData());
    return ok && (!durable || syncFolder(QFileInfo(file).absolutePath()));
}

// The record goes for good (the removal made durable), then its lock file.
void removeRecord(const QString& file) {
    ::unlink(enc(file).constData());
    syncFolder(QFileInfo(file).absolutePath());
    ::unlink(enc(lockPath(file)).constData());
}

// The record as an object with an operation name; empty when it is no such thing.
QJsonObject readRecord(const QString& file) {
    const QFileInfo info(file);
    // A record someone else made is no record of ours.
    if (info.isSymLink() || !info.isFile() || info.size() > kMaxRecordSize || info.ownerId() != ::geteuid()) return {};
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(f.read(kMaxRecordSize), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return {};
    const QJsonObject record = doc.object();
    if (!isSafePathComponent(record.value(QStringLiteral("operation")).toString())) return {};
    return record;
}

// Renames the record out of the way (never deleted: someone may want to read it). The new
// name, or empty when it cannot be renamed.
QString setAside(const QDir& folder, const QString& name) {
    Fd dir;
    dir.fd = ::open(enc(folder.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const QString aside = dir.fd < 0 ? QString() : setAsideAt(dir.fd, name);
    if (!aside.isEmpty()) syncFolder(folder.path());
    return aside;
}

// A lock on the folder itself, held while one program recovers it: two recoveries at once
// (the two programs started together) would each take the other's probe of a record for
// a living run.
class FolderLock {
public:
    explicit FolderLock(int folderFd) : fd_(folderFd) {
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

}  // namespace

QString journalFolder(const QString& programFolder) { return programFolder + QStringLiteral("/.journal"); }

void crashPoint(const char* variable, const char* name) {
    const QByteArray at = qgetenv(variable);
    if (!at.isEmpty() && at == name) ::raise(SIGKILL);
}

JournalRecord::JournalRecord(QString file, int lockFd, QJsonObject record)
    : file_(std::move(file)), lockFd_(lockFd), record_(std::move(record)) {}

std::unique_ptr<JournalRecord> JournalRecord::begin(const QString& folder, const QString& operation, QJsonObject fields) {
    if (!isSafePathComponent(operation)) return nullptr;
    (void)makeFolders(folder, 0700);  // a folder that could not be made fails the check below
    {
        Fd checked;  // the user's own folder, not a link, that no one else may write to
        checked.fd = openPrivateFolder(AT_FDCWD, {}, folder, true, nullptr);
        if (checked.fd < 0) return nullptr;
    }
    // A lock file removed by a recovery's clean-up while it was being locked: a new name.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const QString file = folder + QStringLiteral("/%1-%2-%3.json")
                                          .arg(operation)
                                          .arg(::getpid())
                                          .arg(QDateTime::currentMSecsSinceEpoch() + attempt);
        if (QFileInfo::exists(file)) continue;
        const int fd = lockExclusive(lockPath(file), true);
        if (fd < 0) continue;
        fields.insert(QStringLiteral("operation"), operation);
        fields.insert(QStringLiteral("phase"), QStringLiteral("begun"));
        std::unique_ptr<JournalRecord> record(new JournalRecord(file, fd, fields));
        if (!record->write(true)) {
            record->finish();
            return nullptr;
        }
        return record;
    }
    return nullptr;
}

JournalRecord::~JournalRecord() {
    if (lockFd_ >= 0) ::close(lockFd_);  // the lock goes with it; an unfinished record stays
}

bool JournalRecord::write(bool durable) {
    return writeRecord(file_, QJsonDocument(record_).toJson(QJsonDocument::Compact), durable);
}

bool JournalRecord::setPhase(const QString& phase, bool durable) { return set(QStringLiteral("phase"), phase, durable); }

bool JournalRecord::set(const QString& key, const QJsonValue& value, bool durable) {
    record_.insert(key, value);
    return write(durable);
}

void JournalRecord::finish() {
    if (finished_) return;
    finished_ = true;
    removeRecord(file_);
}

RecoveryReport recoverRecords(const QString& folderPath,
                              const std::function<RecoveryOutcome(const QJsonObject& record, QString& note)>& handler) {
    RecoveryReport report;
    const QDir folder(folderPath);
    if (!QFileInfo::exists(folderPath) && !QFileInfo(folderPath).isSymLink()) return report;
    // Records are read only from the user's own folder that no one else may write to; a
    // link there is never followed. Such a folder is named, and never stops a start.
    QString why;
    const FolderLock folderLock(openPrivateFolder(AT_FDCWD, {}, folderPath, true, &why));
    if (!why.isEmpty()) {
        report.notes << QStringLiteral("操作记录文件夹%1，其中的记录未作处理：请把它改名移开（或由它的所有者或 root 删除它），"
                                       "程序会重新建立这个文件夹。").arg(why);
        return report;
    }
    if (!folderLock.held()) {
        report.allDone = false;
        report.notes << QStringLiteral("操作记录文件夹【%1】无法锁定，未能检查上次中断的操作。").arg(folderPath);
        return report;
    }
    const QDir::Filters files = QDir::Files | QDir::Hidden | QDir::System;
    for (const QString& name : folder.entryList({QStringLiteral("*.json")}, files, QDir::Name)) {
        const QString file = folder.filePath(name);
        // A lock file that is not the user's own regular file guards no run of ours: it is
        // set aside and a fresh one taken, and the record is dealt with as any other.
        QString lockNote;
        if (const QString why = foreignLock(lockPath(file)); !why.isEmpty()) {
            const QString aside = setAside(folder, name + QStringLiteral(".lock"));
            if (aside.isEmpty()) {
                report.allDone = false;
                report.notes << QStringLiteral("操作记录【%1】的锁文件%2，且无法移开，该记录未处理：须由该锁文件的所有者或 root 删除它。")
                                    .arg(file, why);
                continue;
            }
            lockNote = QStringLiteral("操作记录【%1】的锁文件%2，已另存为【%3】。").arg(file, why, folder.filePath(aside));
        }
        const int fd = lockExclusive(lockPath(file), true);
        if (fd < 0) {
            if (errno == EWOULDBLOCK) continue;  // its run still lives
            report.allDone = false;
            report.notes << lockNote + QStringLiteral("操作记录【%1】的锁文件无法锁定：%2，该记录未处理。")
                                           .arg(file, systemErrorText(errno));
            continue;
        }
        if (!QFileInfo::exists(file) && !QFileInfo(file).isSymLink()) {  // it ended meanwhile
            ::unlink(enc(lockPath(file)).constData());
            ::close(fd);
            continue;
        }
        const QJsonObject record = readRecord(file);
        QString note;
        RecoveryOutcome outcome = RecoveryOutcome::Refused;
        if (record.isEmpty())
            note = QStringLiteral("发现一条无法读取的操作记录。");
        else
            outcome = handler(record, note);
        switch (outcome) {
        case RecoveryOutcome::Done:
            removeRecord(file);
            break;
        case RecoveryOutcome::Failed:
            report.allDone = false;
            break;
        case RecoveryOutcome::Refused:
        case RecoveryOutcome::SetAside:
            if (const QString aside = setAside(folder, name); !aside.isEmpty()) {
                note += outcome == RecoveryOutcome::SetAside
                            ? QStringLiteral("记录已另存为【%1】。").arg(folder.filePath(aside))
                            : QStringLiteral("未按该记录做任何改动，记录已另存为【%1】。").arg(folder.filePath(aside));
                ::unlink(enc(lockPath(file)).constData());
            } else {
                note += outcome == RecoveryOutcome::SetAside
                            ? QStringLiteral("记录【%1】无法移开，请手动处理。").arg(file)
                            : QStringLiteral("未按该记录做任何改动，记录【%1】也无法移开，请手动处理。").arg(file);
                report.allDone = false;
            }
            break;
        case RecoveryOutcome::NotMine:
            break;
        }
        ::close(fd);
        if (outcome != RecoveryOutcome::NotMine) report.notes << lockNote + note;
        else if (!lockNote.isEmpty()) report.notes << lockNote;
    }
    // Records being replaced when their run ended.
    for (const QString& name : folder.entryList({QStringLiteral("*.json.new")}, files)) {
        const QString record = folder.filePath(name.chopped(4));
        const int fd = lockExclusive(lockPath(record), true);
        if (fd < 0) continue;
        ::unlink(enc(folder.filePath(name)).constData());
        if (!QFileInfo::exists(record)) ::unlink(enc(lockPath(record)).constData());
        ::close(fd);
    }
    // Lock files of runs that ended before writing their record (or after removing it).
    for (const QString& lock : folder.entryList({QStringLiteral("*.json.lock")}, files)) {
        const QString record = folder.filePath(lock.chopped(5));
        if (QFileInfo::exists(record)) continue;
        const int fd = lockExclusive(folder.filePath(lock), false);
        if (fd < 0) continue;
        ::unlink(enc(folder.filePath(lock)).constData());
        ::close(fd);
    }
    return report;
}

}  // namespace platform
