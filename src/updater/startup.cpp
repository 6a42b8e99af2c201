#include "updater/startup.h"

#include "platform/paths.h"
#include "platform/process.h"
#include "updater/filesystem.h"
#include "updater/updater.h"
#include "workstation/componentregistry.h"
#include "workstation/config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace upd {

namespace {
constexpr int kRegistrationLimitMs = 10000;


// The files directly in a folder, in name order (the old folder collection's order).
QStringList filesOf(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// "Scripting run-time" names that are registered where they lie.
bool inPlace(const QString& name) {
    return name == QLatin1String("Tarrowin.dll") || name == QLatin1String("Quendal.dll");
}

// One value of a .desktop file's Exec key: quoted, with the characters that the format
// escapes inside quotes, and "\" once more for the file's own escaping.
QString execQuoted(const QString& path) {
    QString q;
    for (const QChar c : path) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') q += u'\\';
        q += c;
    }
    q.replace(u'\\', QStringLiteral("\\\\"));
    q.replace(u'%', QStringLiteral("%%"));
    return u'"' + q + u'"';
}
}  // namespace

bool isPresent(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && !info.fileName().startsWith(u'.');
}

QString GetSystemFolder(Updater& u) {
    QString folder = u.setting(QStringLiteral("system_folder"));
    if (folder.isEmpty()) {
        QString data = QFile::decodeName(qgetenv("XDG_DATA_HOME"));
        if (data.isEmpty()) data = QDir::homePath() + QStringLiteral("/.local/share");
        folder = data + QStringLiteral("/examws/system");
    }
    while (folder.size() > 1 && folder.endsWith(u'/')) folder.chop(1);
    return folder;
}

QString registrationProgram(Updater& u) {
    const QString p = u.path(QStringLiteral("regcomponent"));
    return QFileInfo(p).isExecutable() ? p : QString();
}

bool RegisterComponent(Updater& u, const QString& libPath, bool unregister, QString* why) {
    if (!isPresent(libPath)) {
        if (why) *why = QStringLiteral("%1 不存在").arg(libPath);
        return false;
    }
    const QString program = registrationProgram(u);
    if (program.isEmpty()) {
        log(QStringLiteral("no registration program in %1").arg(u.programFolder()));
        if (why) *why = QStringLiteral("程序文件夹中没有注册程序 regcomponent");
        return false;
    }
    const QStringList args{unregister ? QStringLiteral("unregister") : QStringLiteral("register"),
                           QFileInfo(libPath).absoluteFilePath(), QStringLiteral("--registry"),
                           ws::components::registryFile(u.ws.settings)};
    const platform::ChildResult r = platform::runAndWait(program, args, u.programFolder(), kRegistrationLimitMs);
    using S = platform::ChildResult::Status;
    const bool ok = r.status == S::Finished && r.exitCode == 0;
    const char* how = r.status == S::TimedOut        ? "over the time limit, ended"
                      : r.status == S::Crashed       ? "crashed"
                      : r.status == S::FailedToStart ? "not started"
                      : ok                           ? "done"
                                                     : "failed";
    log(QStringLiteral("registration of %1: %2 (exit %3)").arg(libPath, QLatin1String(how)).arg(r.exitCode));
    if (!ok && why)
        *why = r.status == S::TimedOut        ? QStringLiteral("注册程序超过 %1 秒未结束").arg(kRegistrationLimitMs / 1000)
               : r.status == S::Crashed       ? QStringLiteral("注册程序异常终止")
               : r.status == S::FailedToStart ? QStringLiteral("注册程序无法启动")
               : r.exitCode == 2              ? QStringLiteral("组件库无法加载")
               : r.exitCode == 3              ? QStringLiteral("组件库没有注册入口")
               : r.exitCode == 4 ? QStringLiteral("组件注册表【%1】无法写入").arg(args[3])
               : r.exitCode == 5 ? QStringLiteral("组件注册表【%1】不可信，注册无效").arg(args[3])
                                 : QStringLiteral("注册程序失败（退出码 %1）").arg(r.exitCode);
    return ok;
}

void startRegistration(Updater& u, const QString& libPath) {
    const QString program = registrationProgram(u);
    const QStringList args{QStringLiteral("register"), QFileInfo(libPath).absoluteFilePath(),
                           QStringLiteral("--registry"), ws::components::registryFile(u.ws.settings)};
    if (program.isEmpty() || !u.start(program, args)) log(QStringLiteral("registration of %1 not started").arg(libPath));
}

void CreateDesktopShortcut(Updater& u) {
    const QString name = ws::GetIniValue(u.clientIni(), QStringLiteral("initInfo"), QStringLiteral("shortcut"));
    if (name.isEmpty()) return;
    if (!platform::isSafePathComponent(name) || name.startsWith(u'.') ||
        std::any_of(name.begin(), name.end(), [](QChar c) { return c.unicode() < 0x20; })) {
        log(QStringLiteral("desktop link name refused: %1").arg(name));
        return;
    }
    QString desktop = u.setting(QStringLiteral("desktop_folder"));
    if (desktop.isEmpty()) desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (desktop.isEmpty() || !QFileInfo(desktop).isDir()) return;
    const QString target = QDir(u.programFolder()).absoluteFilePath(QStringLiteral("Telquist.exe"));
    QString entry = QStringLiteral("[Desktop Entry]\nType=Application\nVersion=1.0\nName=") + name +
                    QStringLiteral("\nExec=") + execQuoted(target) + QStringLiteral("\nPath=") +
                    QString(u.programFolder()).replace(u'\\', QStringLiteral("\\\\")) +
                    QStringLiteral("\nTerminal=false\n");
    // Written beside the link and renamed over it: a link is never seen half written.
    QSaveFile out(desktop + u'/' + name + QStringLiteral(".desktop"));
    if (!out.open(QIODevice::WriteOnly)) return;
    out.write(entry.toUtf8());
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                       QFileDevice::ReadGroup | QFileDevice::ReadOther);
    out.commit();
}

void Main(Updater& u, const std::function<void()>& showMain) {
    int counter = 1;
    const QString system = GetSystemFolder(u);
    const QString dll = u.path(QStringLiteral("DLL"));
    const QString noreg = u.path(QStringLiteral("noreg"));
    platform::PendingError scratch;
    CFileSystem fs(scratch);
    auto waitText = [&] { u.ws.ui->setWaitMessage(QStringLiteral("正在初始化......") + QString::number(counter)); };

    fs.CopyFolderOrFile(dll + QStringLiteral("/scrrun.dll"), system + u'/');
    if (isPresent(system + QStringLiteral("/scrrun.dll"))) startRegistration(u, system + QStringLiteral("/scrrun.dll"));

    if (QFileInfo(dll).isDir()) {
        waitText();
        for (const QString& name : filesOf(dll)) {
            const QString inSystem = system + u'/' + name;
            if (inPlace(name)) {
                startRegistration(u, dll + u'/' + name);
            } else if (!(isPresent(inSystem) && RegisterComponent(u, inSystem, false))) {
                if (fs.CopyFolderOrFile(dll + u'/' + name, system + u'/') == 0)
                    startRegistration(u, inSystem);
                else
                    u.ws.ui->messageBox(QStringLiteral("文件") + name + QStringLiteral("注册失败，请重试"));
            }
            ++counter;
            u.doEvents();
            waitText();
        }
    }
    if (QFileInfo(noreg).isDir()) {
        waitText();
        for (const QString& name : filesOf(noreg)) {
            if (!isPresent(system + u'/' + name) && fs.CopyFolderOrFile(noreg + u'/' + name, system + u'/') != 0)
                u.ws.ui->messageBox(QStringLiteral("文件") + name + QStringLiteral("复制失败，请重试"));
            ++counter;
            u.doEvents();
            waitText();
        }
    }
    CreateDesktopShortcut(u);
    showMain();
}

InstanceLock::InstanceLock(const QString& programFolder) {
    const QByteArray file = QFile::encodeName(programFolder + QStringLiteral("/Telquist.lock"));
    fd_ = ::open(file.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace upd
