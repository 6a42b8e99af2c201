#include "answerdata/journal.h"

#include "answerdata/movearchive.h"
#include "answerdata/restore.h"
#include "workstation/workstation.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace ws {

namespace {

QByteArray enc(const QString& p) { return QFile::encodeName(p); }

int openLock(const QString& recordFile) {
    return ::open(enc(recordFile + QStringLiteral(".lock")).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

// Written beside the record (on disk when durable), then renamed over it and the rename
// made durable.
bool writeRecord(const QString& file, const QByteArray& bytes, bool durable) {
    const QByteArray tmp = enc(file + QStringLiteral(".new"));
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, bytes.constData(), bytes.size()) == bytes.size() && (!durable || ::fdatasync(fd) == 0);
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.constData(), enc(file).constData()) == 0;
    if (!ok) ::unlink(tmp.constData());
    return ok && (!durable || syncFolder(QFileInfo(file).absolutePath()));
}

// The record goes for good (the removal made durable), then its lock file.
void removeRecord(const QString& file) {
    QFile::remove(file);
    syncFolder(QFileInfo(file).absolutePath());
    QFile::remove(file + QStringLiteral(".lock"));
}

}  // namespace

bool syncFolder(const QString& folder) {
    const int fd = ::open(enc(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

void crashPoint(const char* name) {
    static const QByteArray at = qgetenv("QUILLET_TEST_CRASH_AT");
    if (!at.isEmpty() && at == name) ::raise(SIGKILL);
}

QString journalFolder(const Workstation& ws) { return ws.programFolder + QStringLiteral("/.journal"); }

Journal::Journal(QString file, int lockFd, QJsonObject record)
    : file_(std::move(file)), lockFd_(lockFd), record_(std::move(record)) {}

std::unique_ptr<Journal> Journal::begin(Workstation& ws, const QString& operation, QJsonObject fields) {
    const QString folder = journalFolder(ws);
    if (!QDir().mkpath(folder)) return nullptr;
    const QString file = folder + QStringLiteral("/%1-%2-%3.json")
                                      .arg(operation)
                                      .arg(::getpid())
                                      .arg(QDateTime::currentMSecsSinceEpoch());
    const int fd = openLock(file);
    if (fd < 0) return nullptr;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    fields.insert(QStringLiteral("operation"), operation);
    fields.insert(QStringLiteral("phase"), QStringLiteral("begun"));
    std::unique_ptr<Journal> j(new Journal(file, fd, fields));
    if (!j->write(true)) {
        j->finish();
        return nullptr;
    }
    return j;
}

Journal::~Journal() {
    if (lockFd_ >= 0) ::close(lockFd_);  // the lock goes with it; an unfinished record stays
}

bool Journal::write(bool durable) {
    return writeRecord(file_, QJsonDocument(record_).toJson(QJsonDocument::Compact), durable);
}

bool Journal::setPhase(const QString& phase, bool durable) { return set(QStringLiteral("phase"), phase, durable); }

bool Journal::set(const QString& key, const QJsonValue& value, bool durable) {
    record_.insert(key, value);
    return write(durable);
}

void Journal::finish() {
    if (finished_) return;
    finished_ = true;
    removeRecord(file_);
}

bool recoverInterruptedWork(Workstation& ws) {
    const QDir folder(journalFolder(ws));
    if (!folder.exists()) return true;
    QStringList notes;
    bool allDone = true;
    for (const QString& name : folder.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
        const QString file = folder.filePath(name);
        const int fd = openLock(file);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {  // its operation is still running
            ::close(fd);
            continue;
        }
        QFile f(file);
        const QJsonObject record =
            f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
        f.close();
        const QString operation = record.value(QStringLiteral("operation")).toString();
        QString note;
        bool done = false;
        if (operation == QLatin1String("restore")) {
            done = recoverRestore(ws, record, note);
        } else if (operation == QLatin1String("backup") || operation == QLatin1String("cloudchange")) {
            done = recoverMoveArchive(ws, record, note);
        } else {
            done = true;  // nothing was changed before a record was complete
            note = QStringLiteral("发现一条不完整的操作记录，已删除。");
        }
        if (done) removeRecord(file);
        ::close(fd);
        allDone = allDone && done;
        notes << note;
    }
    for (const QString& stale : folder.entryList({QStringLiteral("*.json.new")}, QDir::Files))
        QFile::remove(folder.filePath(stale));
    // Lock files of runs that ended before writing their record (or after removing it).
    for (const QString& lock : folder.entryList({QStringLiteral("*.json.lock")}, QDir::Files)) {
        const QString record = folder.filePath(lock.chopped(5));
        if (QFileInfo::exists(record)) continue;
        const int fd = ::open(enc(folder.filePath(lock)).constData(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) QFile::remove(folder.filePath(lock));
        ::close(fd);
    }
    if (notes.isEmpty()) return true;
    ws.ui->setBusy(false);
    ws.ui->messageBox(QStringLiteral("上次有操作未完成就被中断，现已处理：\n") + notes.join(u'\n'),
                      platform::MsgButtons::Ok,
                      allDone ? platform::MsgIcon::Information : platform::MsgIcon::Critical,
                      QStringLiteral("中断的操作"));
    return allDone;
}

}  // namespace ws
