#include "workstation/userfolders.h"

#include "platform/paths.h"

#include <QDir>
#include <QFile>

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

QString runtimeFolder() {
    const QString runtime = absoluteEnv("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && ownPrivateFolder(runtime) ? runtime + QStringLiteral("/examws") : stateFolder();
}

RuntimeFolderForQt::RuntimeFolderForQt() {
    const QString runtime = absoluteEnv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && ownPrivateFolder(runtime)) return;
    const QString folder = stateFolder();
    platform::makeFolders(folder, 0700);
    if (!ownPrivateFolder(folder)) return;  // Qt says why it makes its own then
    before_ = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folder));
    lent_ = true;
}

void RuntimeFolderForQt::restore() {
    if (!lent_) return;
    if (before_.isNull()) qunsetenv("XDG_RUNTIME_DIR");
    else qputenv("XDG_RUNTIME_DIR", before_);
    lent_ = false;
}

}  // namespace ws
