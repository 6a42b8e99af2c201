#pragma once
// Records of the operations that swap an answer folder or move a candidate's rows between
// databases (restore, backup, workstation change), so that a run cut short (the tool
// killed, the power gone) is completed or rolled back at the next start.
//
// A record is a small file in the program folder's ".journal" folder, written before the
// operation's first change and replaced (durably) at each phase; it is removed last. While
// its operation runs, the record's lock file is locked, so that a second instance of the
// tool never "recovers" an operation that is still running.
#include <QJsonObject>
#include <QString>
#include <memory>

namespace ws {

class Workstation;

class Journal {
public:
    // Writes the first record of an operation ("restore", "backup", "cloudchange") with its
    // fields and phase "begun". Null when the record cannot be written (the operation must
    // not start then).
    static std::unique_ptr<Journal> begin(Workstation& ws, const QString& operation, QJsonObject fields);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Replace the record with the new phase (and fields); true once it is written (and on
    // disk when durable: a step whose undoing depends on the record must wait for it; a
    // note that only helps the clean-up after a kill need not).
    bool setPhase(const QString& phase, bool durable = true);
    bool set(const QString& key, const QJsonValue& value, bool durable = true);
    QJsonValue value(const QString& key) const { return record_.value(key); }
    // The operation is over: the record goes.
    void finish();

private:
    Journal(QString file, int lockFd, QJsonObject record);
    bool write(bool durable);
    QString file_;
    int lockFd_;
    QJsonObject record_;
    bool finished_ = false;
};

// The folder that holds the records.
QString journalFolder(const Workstation& ws);

// Completes or rolls back what the records left behind by earlier runs describe, cleans
// their swap folders and temporary copies, and tells the operator in one message what
// was found and done. Nothing to do: no message. Returns false when a record could not
// be dealt with (the message says what is left to do by hand); the operation that
// called it must not start then.
bool recoverInterruptedWork(Workstation& ws);

// A point at which the tests can kill the running tool (environment variable
// QUILLET_TEST_CRASH_AT=<name>); nothing happens otherwise.
void crashPoint(const char* name);

// Makes a rename or removal in a folder durable.
bool syncFolder(const QString& folder);

}  // namespace ws
