#include "workstation/closeproc.h"

#include "workstation/workstation.h"

#include <QDir>
#include <QFile>
#include <QHash>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <unistd.h>
#include <vector>

namespace ws {

namespace {

QString baseName(const QString& path) { return path.mid(path.lastIndexOf('/') + 1); }

std::vector<std::uint32_t> processIds() {
    std::vector<std::uint32_t> ids;
    // read as raw names: a listing through QDir stats and sorts every entry of /proc
    DIR* proc = ::opendir("/proc");
    if (!proc) return ids;
    while (const dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        const unsigned long id = std::strtoul(e->d_name, &end, 10);
        if (*end == '\0' && id <= UINT32_MAX) ids.push_back(static_cast<std::uint32_t>(id));
    }
    ::closedir(proc);
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace

QString processExeName(std::uint32_t pid) {
    const QString dir = QStringLiteral("/proc/%1").arg(pid);
    // the real file, not the 15-character command name of the kernel
    QByteArray target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(QFile::encodeName(dir + QStringLiteral("/exe")).constData(), target.data(),
                                 target.size());
    if (n > 0) {
        QString path = QFile::decodeName(target.left(n));
        if (path.endsWith(QLatin1String(" (deleted)"))) path.chop(10);
        return baseName(path);
    }
    QFile cmd(dir + QStringLiteral("/cmdline"));
    if (!cmd.open(QIODevice::ReadOnly)) return {};
    QByteArray argv0 = cmd.read(PATH_MAX);
    argv0.truncate(argv0.indexOf('\0') < 0 ? argv0.size() : argv0.indexOf('\0'));
    const QString first = QFile::decodeName(argv0).section(' ', 0, 0);
    return baseName(first);
}

std::uint32_t FindProcessId(const QString& exeName) {
    if (exeName.isEmpty()) return 0;
    std::uint32_t found = 0;
    for (const std::uint32_t id : processIds()) {
        const QString name = processExeName(id);
        if (!name.isEmpty() && name.compare(exeName, Qt::CaseInsensitive) == 0) found = id;
    }
    return found;
}

std::int16_t KillProcess(const QString& exeName, std::uint32_t processId) {
    const std::uint32_t id = exeName.isEmpty() ? processId : FindProcessId(exeName);
    // 0 would signal our own process group, and ids beyond pid_t whole groups
    if (id == 0 || id > static_cast<std::uint32_t>(INT_MAX)) return 0;
    return ::kill(static_cast<pid_t>(id), SIGKILL) == 0 ? 1 : 0;
}

void CloseProcessList(const QString& names) {
    // One walk over the processes for the whole list (a walk per name costs a readlink
    // per process and name). Each name ends its last-started process, as KillProcess
    // does; a name listed twice ends the one before that as well.
    QStringList wanted;
    for (const QString& name : names.split('|')) {
        const QString n = name.trimmed();
        if (!n.isEmpty()) wanted << n.toCaseFolded();
    }
    if (wanted.isEmpty()) return;
    QHash<QString, std::vector<std::uint32_t>> found;  // newest first
    for (const QString& n : wanted) found.insert(n, {});
    const std::vector<std::uint32_t> ids = processIds();
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
        if (*it > static_cast<std::uint32_t>(INT_MAX)) continue;
        const QString name = processExeName(*it).toCaseFolded();
        const auto f = found.find(name);
        if (!name.isEmpty() && f != found.end()) f->push_back(*it);
    }
    QHash<QString, std::size_t> used;
    for (const QString& n : wanted) {
        const std::vector<std::uint32_t>& list = found[n];
        std::size_t& next = used[n];
        if (next < list.size()) ::kill(static_cast<pid_t>(list[next++]), SIGKILL);
    }
}

void CloseBrowsers(Workstation& ws) {
    CloseProcessList(ws.settings.value(QStringLiteral("processes"), QStringLiteral("browsers")));
}

void CloseOfficeApps(Workstation& ws) {
    CloseProcessList(ws.settings.value(QStringLiteral("processes"), QStringLiteral("office")));
}

}  // namespace ws
