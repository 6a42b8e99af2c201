#include "workstation/componentregistry.h"

#include "platform/dirwalk.h"
#include "platform/durable.h"
#include "platform/errortexts.h"
#include "platform/paths.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <functional>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace ws::components {

namespace {

QString key(const QString& progId) { return progId.trimmed().toLower(); }

bool unsafe(const QString& s) {
    return s.isEmpty() || s.contains(u'=') || s.contains(u'\n') || s.contains(u'\r') ||
           s.contains(QChar(0));
}

// Serialises writers of one registry (two registrations may run side by side).
class FileLock {
public:
    explicit FileLock(const QString& file) {
        fd_ = platform::openFilePath(file + QStringLiteral(".lock"), O_RDWR | O_CREAT, 0600);
        if (fd_ < 0) errno_ = errno;
        else ::flock(fd_, LOCK_EX);
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    int error() const { return errno_; }

private:
    int fd_ = -1;
    int errno_ = 0;
};

bool failed(const QString& what, int err, QString* error, int* cause) {
    if (error) *error = what + QStringLiteral("：") + platform::systemErrorText(err);
    if (cause) *cause = err;
    return false;
}

using Entries = QList<std::pair<QString, QString>>;

// Entries in file order, identifiers as written; none for a file that is missing or not
// trusted. 0, or the errno when a trusted file could not be read (its entries are not
// known, so nothing may be written over them).
int readEntries(const QString& file, Entries& out) {
    out.clear();
    QString real;  // read where the check resolved it, whatever a link on the way now says
    if (!platform::Settings::trustProblem(file, &real).isEmpty() || real.isEmpty()) return 0;
    QFile f(real);
    if (!f.open(QIODevice::ReadOnly)) return QFileInfo::exists(real) ? EIO : 0;
    const QByteArray bytes = f.readAll();
    if (f.error() != QFileDevice::NoError) return EIO;
    const QList<QByteArray> lines = bytes.split('\n');
    for (const QByteArray& raw : lines) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#')) continue;
        const qsizetype eq = line.indexOf(u'=');
        if (eq <= 0) continue;
        out.append({line.left(eq).trimmed(), line.mid(eq + 1).trimmed()});
    }
    return 0;
}

bool writeEntries(const QString& file, const Entries& entries, QString* error, int* cause) {
    // the folder is there: the caller holds the lock file beside the registry
    QByteArray text;
    for (const auto& [id, path] : entries) text += id.toUtf8() + '=' + path.toUtf8() + '\n';
    if (const int rc = platform::replaceFile(file, text, 0600))
        return failed(QStringLiteral("无法写入组件注册表"), rc, error, cause);
    return true;
}

// The entries under the lock, changed by `change`; the file written only when it changed.
bool update(const QString& file, const std::function<bool(Entries&)>& change, QString* error, int* cause) {
    FileLock lock(file);
    if (!lock.ok()) return failed(QStringLiteral("无法锁定组件注册表"), lock.error(), error, cause);
    Entries entries;
    if (const int rc = readEntries(file, entries))
        return failed(QStringLiteral("无法读取组件注册表"), rc, error, cause);
    if (!change(entries)) return true;
    return writeEntries(file, entries, error, cause);
}

}  // namespace

QString untrusted(const QString& file) {
    const QString why = platform::Settings::trustProblem(file);
    return why.isEmpty() ? QString() : QStringLiteral("组件注册文件 %1 未被使用：%2").arg(file, why);
}

QString registryProblem(const QString& file, Origin origin) {
    const QString from = origin == Origin::CommandLine ? QStringLiteral("命令行 --registry")
                                                       : QStringLiteral("设置 components/registry");
    // Folders still to be made are made for this user alone when written: the nearest one
    // there is judged, and nothing is made before then.
    const QString folder = platform::nearestExisting(QFileInfo(file).absolutePath());
    if (const QString why = platform::Settings::folderTrustProblem(folder); !why.isEmpty())
        return QStringLiteral("组件注册文件 %1（%2）所在的%3").arg(file, from, why);
    // a folder in its place is a registry that cannot be written, said as such by the writer
    if (const QString why = QFileInfo(file).isDir() ? QString() : platform::Settings::trustProblem(file); !why.isEmpty())
        return QStringLiteral("组件注册文件 %1（%2）不可信：%3").arg(file, from, why);
    return {};
}

QString registryFile(const platform::Settings& settings) {
    const QString configured = settings.value(QStringLiteral("components"), QStringLiteral("registry"));
    if (!configured.isEmpty()) return configured;
    return QFileInfo(platform::Settings::defaultFile()).absolutePath() +
           QStringLiteral("/components.ini");
}

QMap<QString, QString> readAll(const QString& file) {
    QMap<QString, QString> map;
    Entries entries;
    readEntries(file, entries);
    for (const auto& [id, path] : entries) map.insert(key(id), path);
    return map;
}

QString lookup(const QString& file, const QString& progId) {
    return readAll(file).value(key(progId));
}

bool add(const QString& file, const QStringList& progIds, const QString& libraryPath,
         QString* error, int* cause) {
    if (cause) *cause = 0;
    if (unsafe(libraryPath) || !QFileInfo(libraryPath).isAbsolute()) {
        if (error) *error = QStringLiteral("组件库的路径不是普通的绝对路径");
        return false;
    }
    for (const QString& id : progIds) {
        if (unsafe(id.trimmed())) {
            if (error) *error = QStringLiteral("程序标识无效");
            return false;
        }
    }
    // for this user alone: a registry in a folder that others can write would not be used
    const QString folder = QFileInfo(file).absolutePath();
    errno = 0;
    if (!platform::makeFolders(folder, 0700))
        return failed(QStringLiteral("无法创建组件注册表的文件夹"), errno ? errno : EIO, error, cause);
    return update(file, [&](Entries& entries) {
        for (const QString& id : progIds) {
            entries.removeIf([&](const auto& e) { return key(e.first) == key(id); });
            entries.append({id.trimmed(), libraryPath});
        }
        return true;
    }, error, cause);
}

bool removeLibrary(const QString& file, const QString& libraryPath, QString* error, int* cause) {
    if (cause) *cause = 0;
    if (!QFileInfo::exists(file)) return true;
    return update(file, [&](Entries& entries) {
        const auto before = entries.size();
        entries.removeIf([&](const auto& e) { return e.second == libraryPath; });
        return entries.size() != before;
    }, error, cause);
}

}  // namespace ws::components
