#include "workstation/userfolders.h"

#include "platform/dirwalk.h"
#include "platform/fd.h"
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <fcntl.h>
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
    // No folder of the user's own (no home, a read-only one): a folder made for this run
    // in the temporary folder, under a fresh random name, 0700 and judged the user's own
    // before it is used; it goes again in restore(). Qt then finds a private runtime
    // folder and says nothing.
    const QString made = makeRunFolder();
    if (!made.isEmpty()) {
        made_ = made;
        lend(runtime_, made);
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
    if (!made_.isEmpty()) {
        // Qt keeps nothing in it past the application object's making; what it left goes too
        if (!platform::removeTree(made_)) qWarning("runtime folder left: %s", qPrintable(made_));
        made_.clear();
    }
}

QString RuntimeFolderForQt::makeRunFolder() {
    const QString base = QDir::tempPath();
    platform::Fd dir{platform::openFolderAt(AT_FDCWD, base)};
    if (dir.fd < 0) return {};
    for (int i = 0; i < 8; ++i) {
        const QString name =
            QStringLiteral("examws-run-%1").arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
        struct stat st {};
        if (platform::entryStat(dir.fd, name, &st) || errno != ENOENT) continue;  // taken: another name
        platform::Fd made{platform::openOrMakeFolderAt(dir.fd, name, 0700)};
        if (made.fd < 0 || ::fstat(made.fd, &st) != 0) continue;
        // someone else's folder of that name (made between the look and the make) is left alone
        if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) continue;
        return base + u'/' + name;
    }
    return {};
}

}  // namespace ws
