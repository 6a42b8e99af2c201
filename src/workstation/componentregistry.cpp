#include "workstation/componentregistry.h"

#include "platform/paths.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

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
        fd_ = ::open(QFile::encodeName(file + QStringLiteral(".lock")).constData(),
                     O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Entries in file order, identifiers as written.
QList<std::pair<QString, QString>> readEntries(const QString& file) {
    QList<std::pair<QString, QString>> out;
    QString real;  // read where the check resolved it, whatever a link on the way now says
    if (!platform::Settings::trustProblem(file, &real).isEmpty() || real.isEmpty()) return out;
    QFile f(real);
    if (!f.open(QIODevice::ReadOnly)) return out;
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (const QByteArray& raw : lines) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#')) continue;
        const qsizetype eq = line.indexOf(u'=');
        if (eq <= 0) continue;
        out.append({line.left(eq).trimmed(), line.mid(eq + 1).trimmed()});
    }
    return out;
}

bool writeEntries(const QString& file, const QList<std::pair<QString, QString>>& entries,
                  QString* error) {
    // the folder is there: the caller holds the lock file beside the registry
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly)) {
        if (error) *error = out.errorString();
        return false;
    }
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QByteArray text;
    for (const auto& [id, path] : entries) text += id.toUtf8() + '=' + path.toUtf8() + '\n';
    out.write(text);
    if (!out.commit()) {
        if (error) *error = out.errorString();
        return false;
    }
    return true;
}

}  // namespace

QString untrusted(const QString& file) {
    const QString why = platform::Settings::trustProblem(file);
    return why.isEmpty() ? QString() : QStringLiteral("组件注册文件 %1 未被使用：%2").arg(file, why);
}

QString registryProblem(const QString& file) {
    // Folders still to be made are made for this user alone when written: the nearest one
    // there is judged, and nothing is made before then.
    const QString folder = platform::nearestExisting(QFileInfo(file).absolutePath());
    if (const QString why = platform::Settings::folderTrustProblem(folder); !why.isEmpty())
        return QStringLiteral("组件注册文件 %1（设置 components/registry）所在的%2").arg(file, why);
    // a folder in its place is a registry that cannot be written, said as such by the writer
    if (const QString why = QFileInfo(file).isDir() ? QString() : platform::Settings::trustProblem(file); !why.isEmpty())
        return QStringLiteral("组件注册文件 %1（设置 components/registry）不可信：%2").arg(file, why);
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
    for (const auto& [id, path] : readEntries(file)) map.insert(key(id), path);
    return map;
}

QString lookup(const QString& file, const QString& progId) {
    return readAll(file).value(key(progId));
}

bool add(const QString& file, const QStringList& progIds, const QString& libraryPath,
         QString* error) {
    if (unsafe(libraryPath) || !QFileInfo(libraryPath).isAbsolute()) {
        if (error) *error = QStringLiteral("library path is not a plain absolute path");
        return false;
    }
    for (const QString& id : progIds) {
        if (unsafe(id.trimmed())) {
            if (error) *error = QStringLiteral("invalid program identifier");
            return false;
        }
    }
    // for this user alone: a registry in a folder that others can write would not be used
    platform::makeFolders(QFileInfo(file).absolutePath(), 0700);
    FileLock lock(file);
    if (!lock.ok()) {
        if (error) *error = QStringLiteral("cannot lock the component registry");
        return false;
    }
    auto entries = readEntries(file);
    for (const QString& id : progIds) {
        entries.removeIf([&](const auto& e) { return key(e.first) == key(id); });
        entries.append({id.trimmed(), libraryPath});
    }
    return writeEntries(file, entries, error);
}

bool removeLibrary(const QString& file, const QString& libraryPath, QString* error) {
    if (!QFileInfo::exists(file)) return true;
    FileLock lock(file);
    if (!lock.ok()) {
        if (error) *error = QStringLiteral("cannot lock the component registry");
        return false;
    }
    auto entries = readEntries(file);
    const auto before = entries.size();
    entries.removeIf([&](const auto& e) { return e.second == libraryPath; });
    if (entries.size() == before) return true;
    return writeEntries(file, entries, error);
}

}  // namespace ws::components
