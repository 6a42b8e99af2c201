#include "workstation/userfolders.h"

#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace ws {

namespace {
// An absolute path from the environment; "" when unset or relative (XDG ignores those).
QString absoluteEnv(const char* name) {
    const QString value = QFile::decodeName(qgetenv(name));
    return QDir::isAbsolutePath(value) ? value : QString();
}

bool ownPrivateFolder(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}
}  // namespace

QString stateFolder() {
    QString state = absoluteEnv("XDG_STATE_HOME");
    if (state.isEmpty()) state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/examws");
}

bool makeStateFolder() {
    if (absoluteEnv("XDG_STATE_HOME").isEmpty() && !QFileInfo(QDir::homePath()).isDir()) return false;
    return platform::makeFolders(stateFolder(), 0700);
}

void RuntimeFolderForQt::lend(Lent& var, const QString& value) {
    var.before = qgetenv(var.name);
    qputenv(var.name, QFile::encodeName(value));
    var.set = true;
}

RuntimeFolderForQt::RuntimeFolderForQt() {
    const QString runtime = absoluteEnv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && ownPrivateFolder(runtime)) return;
    const QString folder = stateFolder();
    if (makeStateFolder() && ownPrivateFolder(folder)) {
        lend(runtime_, folder);
        return;
    }
    // Qt's own choice would be <temporary folder>/runtime-<user>, made on the spot: with a
    // file for the temporary folder nothing can be made below it, so Qt finds none and goes
    // on. (It must exist: a missing one would leave Qt with "/".)
    lend(temp_, QStringLiteral("/dev/null"));
}

void RuntimeFolderForQt::restore() {
    for (Lent* var : {&runtime_, &temp_}) {
        if (!var->set) continue;
        if (var->before.isNull()) qunsetenv(var->name);
        else qputenv(var->name, var->before);
        var->set = false;
    }
}

}  // namespace ws
