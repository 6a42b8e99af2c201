#include "updater/startup.h"

#include "platform/accounts.h"
#include "platform/dirwalk.h"
#include "platform/errortexts.h"
#include "platform/fd.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "updater/diskspace.h"
#include "updater/filesystem.h"
#include "updater/serverset.h"
#include "updater/updater.h"
#include "workstation/componentregistry.h"
#include "workstation/config.h"
#include "workstation/userfolders.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <optional>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cstdio>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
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

namespace {
// Why a folder named by the launcher's setting `key` (or its default) may not be used,
// naming the setting; "" when it may.
QString settingFolderProblem(Updater& u, const QString& key, const QString& folder) {
    const QString problem = platform::Settings::folderTrustProblem(folder);
    if (problem.isEmpty()) return {};
    const QString setting = QStringLiteral("updater/") + key;
    return u.setting(key).isEmpty() ? QStringLiteral("设置 %1 未设置时使用的%2").arg(setting, problem)
                                    : QStringLiteral("设置 %1 指定的%2").arg(setting, problem);
}
}  // namespace

QString systemFolderProblem(Updater& u) {
    const QString folder = GetSystemFolder(u);
    // Made as the copies would make it; judged once it is there.
    // A folder that cannot be made is refused by the judgement below, which says why.
    if (!QFileInfo::exists(folder) && !QFileInfo(folder).isSymLink()) (void)platform::makeFolders(folder, 0755);
    const QString why = settingFolderProblem(u, QStringLiteral("system_folder"), folder);
    return why.isEmpty() ? why : why + QStringLiteral("。本次不向其中复制文件，也不注册其中的组件。");
}

QString registrationProgram(Updater& u) {
    const QString p = u.path(QStringLiteral("regcomponent"));
    if (!QFileInfo(p).isExecutable()) return {};
    if (const QString why = u.entryProblem(p); !why.isEmpty()) {
        log(QStringLiteral("注册程序未运行：") + why);
        return {};
    }
    return p;
}

bool RegisterComponent(Updater& u, const QString& libPath, bool unregister, QString* why) {
    if (!isPresent(libPath)) {
        if (why) *why = QStringLiteral("%1 不存在").arg(libPath);
        return false;
    }
    const QString program = registrationProgram(u);
    if (program.isEmpty()) {
        log(QStringLiteral("%1 中没有注册程序").arg(u.programFolder()));
        if (why) *why = QStringLiteral("程序文件夹中没有注册程序 regcomponent");
        return false;
    }
    const QStringList args{unregister ? QStringLiteral("unregister") : QStringLiteral("register"),
                           QFileInfo(libPath).absoluteFilePath(), QStringLiteral("--registry"),
                           ws::components::registryFile(u.ws.settings)};
    const platform::ChildResult r = platform::runAndWait(program, args, u.programFolder(), kRegistrationLimitMs);
    using S = platform::ChildResult::Status;
    const bool ok = r.status == S::Finished && r.exitCode == 0;
    const QString how = r.status == S::TimedOut        ? QStringLiteral("超过时限，已结束")
                        : r.status == S::Crashed       ? QStringLiteral("异常终止")
                        : r.status == S::FailedToStart ? QStringLiteral("未能启动")
                        : ok                           ? QStringLiteral("完成")
                                                       : QStringLiteral("失败");
    log(QStringLiteral("注册 %1：%2（退出码 %3）").arg(libPath, how).arg(r.exitCode));
    if (!ok && why)
        *why = r.status == S::TimedOut        ? QStringLiteral("注册程序超过 %1 秒未结束").arg(kRegistrationLimitMs / 1000)
               : r.status == S::Crashed       ? QStringLiteral("注册程序异常终止")
               : r.status == S::FailedToStart ? QStringLiteral("注册程序无法启动")
               : r.exitCode == 2              ? QStringLiteral("组件库无法加载")
               : r.exitCode == 3              ? QStringLiteral("组件库没有注册入口")
               : r.exitCode == 6 || (r.exitCode == 4 && diskFull(EIO, QFileInfo(args[3]).absolutePath()))
                   ? QStringLiteral("组件注册表【%1】无法写入，%2").arg(args[3], diskFullNote(QFileInfo(args[3]).absolutePath()))
               : r.exitCode == 4 ? QStringLiteral("组件注册表【%1】无法写入").arg(args[3])
               : r.exitCode == 5 ? QStringLiteral("组件注册表【%1】不可信，注册无效").arg(args[3])
                                 : QStringLiteral("注册程序失败（退出码 %1）").arg(r.exitCode);
    return ok;
}

void startRegistration(Updater& u, const QString& libPath) {
    const QString program = registrationProgram(u);
    const QStringList args{QStringLiteral("register"), QFileInfo(libPath).absoluteFilePath(),
                           QStringLiteral("--registry"), ws::components::registryFile(u.ws.settings)};
    const QString why = program.isEmpty() ? QStringLiteral("程序文件夹中没有注册程序 regcomponent") : u.startTrusted(program, args);
    if (!why.isEmpty()) log(QStringLiteral("未能启动 %1 的注册：%2").arg(libPath, why));
}

namespace {
// The marker key of the desktop entries this launcher writes: the client folder it is for.
constexpr char kClientKey[] = "X-Telquist-Client=";

QString desktopValue(const QString& text) { return QString(text).replace(u'\\', QStringLiteral("\\\\")); }

// Whether `name` in the open desktop folder is an entry this launcher wrote for this
// client folder: the user's own regular file, carrying the marker key for this folder, or
// (written before the marker) exactly the Exec line written for it.
bool ownDesktopEntry(int dir, const QString& name, const struct stat& st, const QString& folder, const QString& exec) {
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size > 65536) return false;
    platform::Fd in;
    in.fd = platform::openFileAt(dir, name, O_RDONLY);
    if (in.fd < 0) return false;
    QByteArray bytes(qsizetype(st.st_size), '\0');
    const ssize_t n = ::read(in.fd, bytes.data(), std::size_t(bytes.size()));
    if (n != ssize_t(bytes.size())) return false;
    const QStringList lines = QString::fromUtf8(bytes).split(u'\n');
    return lines.contains(QLatin1String(kClientKey) + desktopValue(folder)) ||
           lines.contains(QStringLiteral("Exec=") + exec);
}
}  // namespace

void CreateDesktopShortcut(Updater& u, QString* refused) {
    // What an untrusted client folder names changes nothing outside it.
    if (!u.folderProblem().isEmpty()) return;
    const QString name = ws::GetIniValue(u.clientIni(), QStringLiteral("initInfo"), QStringLiteral("shortcut"));
    if (name.isEmpty()) return;
    if (!platform::isSafePathComponent(name) || name.startsWith(u'.') ||
        std::any_of(name.begin(), name.end(), [](QChar c) { return c.unicode() < 0x20; })) {
        log(QStringLiteral("桌面快捷方式的名称不可用：%1").arg(name));
        return;
    }
    QString desktop = u.setting(QStringLiteral("desktop_folder"));
    if (desktop.isEmpty()) desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (desktop.isEmpty() || !QFileInfo(desktop).isDir()) return;
    // Opened first, then judged: the folder written in is the one that was judged.
    platform::Fd dir;
    dir.fd = platform::openFolderAt(AT_FDCWD, desktop);
    if (dir.fd < 0) return;
    QString why = settingFolderProblem(u, QStringLiteral("desktop_folder"), desktop);
    struct stat opened {}, judged {};
    if (why.isEmpty() && (::fstat(dir.fd, &opened) != 0 || ::stat(QFile::encodeName(desktop).constData(), &judged) != 0 ||
                          opened.st_dev != judged.st_dev || opened.st_ino != judged.st_ino))
        why = QStringLiteral("桌面文件夹【%1】在检查时被替换").arg(desktop);
    if (!why.isEmpty()) {
        why += QStringLiteral("。本次不写入桌面快捷方式。");
        log(why);
        if (refused) *refused = why;
        return;
    }
    const QString target = QDir(u.programFolder()).absoluteFilePath(QStringLiteral("Telquist.exe"));
    const QString linkName = name + QStringLiteral(".desktop");
    // Only an entry this launcher wrote for this client folder is replaced; any other of
    // that name (the user's own, a link, another client folder's) stays as it is.
    struct stat there {};
    if (platform::entryStat(dir.fd, linkName, &there)) {
        if (!ownDesktopEntry(dir.fd, linkName, there, u.programFolder(), execQuoted(target))) {
            log(QStringLiteral("桌面上已有【%1/%2】，它不是升级程序为客户端文件夹【%3】建立的快捷方式，保持原样，未写入新的快捷方式")
                    .arg(desktop, linkName, u.programFolder()));
            return;
        }
    } else if (errno != ENOENT) {
        log(QStringLiteral("无法读取桌面上的【%1/%2】：%3").arg(desktop, linkName, platform::systemErrorText(errno)));
        return;
    }
    const QByteArray entry = (QStringLiteral("[Desktop Entry]\nType=Application\nVersion=1.0\nName=") + name +
                              QStringLiteral("\nExec=") + execQuoted(target) + QStringLiteral("\nPath=") +
                              desktopValue(u.programFolder()) + QStringLiteral("\nTerminal=false\n") +
                              QLatin1String(kClientKey) + desktopValue(u.programFolder()) + u'\n')
                                 .toUtf8();
    // Written beside the link under a fresh name and renamed over it: a link is never seen
    // half written.
    QString temp;
    platform::Fd out;
    for (int attempt = 0; attempt < 16 && out.fd < 0; ++attempt) {
        temp = QStringLiteral(".%1.%2").arg(linkName).arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
        out.fd = platform::openFileAt(dir.fd, temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (out.fd < 0 && errno != EEXIST) break;
    }
    if (out.fd < 0) {
        log(QStringLiteral("无法在【%1】写入桌面快捷方式：%2").arg(desktop, platform::systemErrorText(errno)));
        return;
    }
    const bool written = platform::writeAll(out.fd, entry.constData(), std::size_t(entry.size())) &&
                         ::fchmod(out.fd, 0744) == 0 && ::fsync(out.fd) == 0;
    const int rc = written ? platform::renameAt(dir.fd, temp, dir.fd, linkName) : errno;
    if (rc != 0) {
        if (!platform::removeEntryAt(dir.fd, desktop, temp))
            log(QStringLiteral("未能删除临时文件【%1/%2】").arg(desktop, temp));
        log(QStringLiteral("无法在【%1】写入桌面快捷方式：%2").arg(desktop, platform::systemErrorText(rc)));
    }
}

void Main(Updater& u, const std::function<void()>& showMain) {
    int counter = 1;
    const QString system = GetSystemFolder(u);
    const QString dll = u.path(QStringLiteral("DLL"));
    const QString noreg = u.path(QStringLiteral("noreg"));
    platform::PendingError scratch;
    CFileSystem fs(scratch);
    auto waitText = [&] { u.ws.ui->setWaitMessage(QStringLiteral("正在初始化......") + QString::number(counter)); };
    // What was not used and why: logged at once, shown in the wait box and the status line
    // at the end, and again when the window shows.
    QStringList& notes = u.form.startNotes;
    notes.clear();
    auto note = [&](const QString& why) {
        log(why);
        notes << why;
    };
    auto finish = [&] {
        QString desktop;
        if (u.folderProblem().isEmpty()) CreateDesktopShortcut(u, &desktop);
        if (!desktop.isEmpty()) notes << desktop;
        if (!notes.isEmpty()) {
            u.form.Label2 = notes.join(u'\n');
            u.ws.ui->setWaitMessage(u.form.Label2);
        }
        showMain();
    };

    // Without the single start's lock another launcher of this user may be acting here:
    // the exam client starts, and nothing is updated.
    if (clientFolderProblem(u.programFolder()).isEmpty() && !u.lockProblem.isEmpty()) {
        note(refusedFolderText(u, u.lockProblem));
        startExamClient(u);
        u.end(QStringLiteral("exam client started without the lock"));
    }
    // Nothing of a folder that others can change is copied, registered or written.
    if (const QString problem = u.folderProblem(); !problem.isEmpty()) {
        note(refusedFolderText(u, problem));
        finish();
        return;
    }
    if (const QString settings = u.ws.settings.problem(); !settings.isEmpty()) note(settings);
    // The system folder and the registry's folder are judged when first needed: nothing is
    // copied into, loaded from or registered in a folder that others can change.
    std::optional<bool> systemOk, registryOk;
    auto systemUsable = [&] {
        if (!systemOk) {
            const QString why = systemFolderProblem(u);
            if (!why.isEmpty()) note(why);
            systemOk = why.isEmpty();
        }
        return *systemOk;
    };
    auto registryUsable = [&] {
        if (!registryOk) {
            const QString why = ws::components::registryProblem(ws::components::registryFile(u.ws.settings));
            if (!why.isEmpty()) note(why + QStringLiteral("。本次不注册组件。"));
            registryOk = why.isEmpty();
        }
        return *registryOk;
    };
    auto exists = [](const QString& path) { return QFileInfo::exists(path) || QFileInfo(path).isSymLink(); };
    // Inside it, only the user's own entries that no one else can write are used; the
    // others are named and left alone.
    QStringList refused;
    auto usable = [&](const QString& path) {
        const QString why = u.entryProblem(path);
        if (why.isEmpty()) return true;
        log(QStringLiteral("未使用：") + why);
        refused << why;
        return false;
    };
    const bool dllUsable = usable(dll);
    const bool noregUsable = usable(noreg);

    const QString scrrun = dll + QStringLiteral("/scrrun.dll");
    if (dllUsable && exists(scrrun) && usable(scrrun) && systemUsable() && fs.CopyFolderOrFile(scrrun, system + u'/') != 0)
        note(QStringLiteral("文件 scrrun.dll 未能复制到系统文件夹【%1】：%2").arg(system, scratch.description));
    if (isPresent(system + QStringLiteral("/scrrun.dll")) && systemUsable() && registryUsable())
        startRegistration(u, system + QStringLiteral("/scrrun.dll"));

    if (dllUsable && QFileInfo(dll).isDir()) {
        waitText();
        for (const QString& name : filesOf(dll)) {
            const QString inSystem = system + u'/' + name;
            if (!usable(dll + u'/' + name)) {
                // left alone
            } else if (inPlace(name)) {
                if (registryUsable()) startRegistration(u, dll + u'/' + name);
            } else if (!systemUsable() || !registryUsable()) {
                // named once above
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
    if (noregUsable && QFileInfo(noreg).isDir()) {
        waitText();
        for (const QString& name : filesOf(noreg)) {
            if (usable(noreg + u'/' + name) && systemUsable() && !isPresent(system + u'/' + name) &&
                fs.CopyFolderOrFile(noreg + u'/' + name, system + u'/') != 0)
                u.ws.ui->messageBox(QStringLiteral("文件") + name + QStringLiteral("复制失败，请重试"));
            ++counter;
            u.doEvents();
            waitText();
        }
    }
    if (!refused.isEmpty()) notes << QStringLiteral("以下文件未使用：") + refused.join(QStringLiteral("；"));
    finish();
}

namespace {
// The client folder's part of the lock's names: a hash of its absolute path.
QByteArray folderId(const QString& programFolder) {
    return QCryptographicHash::hash(QFile::encodeName(QFileInfo(programFolder).absoluteFilePath()),
                                    QCryptographicHash::Sha256)
        .toHex()
        .left(32);
}

// The lock's name in the abstract socket namespace: the user and the client folder's
// absolute path, so that one user's launchers on one client folder meet there whatever
// their environment.
QByteArray lockName(const QString& programFolder) {
    return "examws-telquist-" + QByteArray::number(qulonglong(::geteuid())) + '-' + folderId(programFolder);
}

sockaddr_un lockAddress(const QByteArray& name, socklen_t* length) {
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // a leading NUL: abstract, no file anywhere; the kernel frees it when the process ends
    std::memcpy(addr.sun_path + 1, name.constData(), std::size_t(name.size()));
    *length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + std::size_t(name.size()));
    return addr;
}

// The file lock in the user's private state folder, which no other account can open:
// the lock of a user whose abstract name another account holds. With `create` the folder
// and the file are made when missing; without, a missing file is no lock (-1, no why).
// -1 with *busy when a launcher of this user holds it, or with *why when none can be had.
int takeFileLock(const QString& fileName, bool create, bool* busy, QString* why) {
    *busy = false;
    if (create && !ws::makeStateFolder()) {
        *why = QStringLiteral("没有可用的私有状态文件夹【%1】").arg(ws::stateFolder());
        return -1;
    }
    platform::Fd dir;
    QString folderWhy;
    dir.fd = platform::openPrivateFolder(AT_FDCWD, {}, ws::stateFolder(), create, &folderWhy);
    if (dir.fd < 0) {
        if (create) *why = folderWhy;
        return -1;
    }
    platform::Fd file;
    file.fd = platform::openFileAt(dir.fd, fileName, O_RDWR | (create ? O_CREAT : 0), 0600);
    if (file.fd < 0) {
        if (create || errno != ENOENT)
            *why = QStringLiteral("锁文件【%1/%2】无法打开：%3").arg(ws::stateFolder(), fileName, platform::systemErrorText(errno));
        return -1;
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !platform::ownFileProblem(st).isEmpty()) {
        *why = QStringLiteral("锁文件【%1/%2】%3").arg(ws::stateFolder(), fileName, platform::ownFileProblem(st));
        return -1;
    }
    if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) *busy = true;
        else *why = QStringLiteral("锁文件【%1/%2】无法加锁：%3").arg(ws::stateFolder(), fileName, platform::systemErrorText(errno));
        return -1;
    }
    const int fd = file.fd;
    file.fd = -1;
    return fd;
}
}  // namespace

InstanceLock::NameState InstanceLock::bindName() {
    socklen_t length = 0;
    const sockaddr_un addr = lockAddress(name_, &length);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        nameNote_ = QStringLiteral("无法建立升级程序的运行锁（%1）").arg(platform::systemErrorText(errno));
        return NameState::None;
    }
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), length) == 0 && ::listen(fd_, SOMAXCONN) == 0)
        return NameState::Held;
    const int e = errno;
    ::close(fd_);
    fd_ = -1;
    if (e != EADDRINUSE) {
        nameNote_ = QStringLiteral("无法建立升级程序的运行锁（%1）").arg(platform::systemErrorText(e));
        return NameState::None;
    }
    // Taken: by a launcher of ours when its holder is this user. It listens from the
    // moment it binds, so a refused connection is retried only for that moment.
    for (int attempt = 0; attempt < 50; ++attempt) {
        platform::Fd probe;
        probe.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (probe.fd < 0) break;
        if (::connect(probe.fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0) {
            ucred peer {};
            socklen_t size = sizeof peer;
            if (::getsockopt(probe.fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid())
                return NameState::Ours;
            nameNote_ = QStringLiteral("升级程序的运行锁被其他账户（%1）占用").arg(platform::userName(peer.uid));
            return NameState::Foreign;
        }
        if (errno != ECONNREFUSED && errno != EAGAIN) break;
        ::usleep(10000);
    }
    nameNote_ = QStringLiteral("升级程序的运行锁被其他程序占用");
    return NameState::Foreign;
}

InstanceLock::InstanceLock(const QString& programFolder)
    : name_(lockName(programFolder)), fileName_(QStringLiteral("Telquist-%1.lock").arg(QString::fromLatin1(folderId(programFolder)))) {
    bool busy = false;
    QString why;
    switch (bindName()) {
    case NameState::Ours:
        state_ = State::Running;
        return;
    case NameState::Held:
        // A launcher of this user that found the name taken by another account holds the
        // file lock instead: while it does, this one does not act. (No file is made here.)
        fileFd_ = takeFileLock(fileName_, false, &busy, &why);
        if (busy) {
            ::close(fd_);
            fd_ = -1;
            state_ = State::Running;
            return;
        }
        state_ = State::Held;
        listenForAsks();
        return;
    case NameState::Foreign:
    case NameState::None:
        break;
    }
    // Another account holds the name (or no socket can be had): a lock only this user can take.
    fileFd_ = takeFileLock(fileName_, true, &busy, &why);
    if (busy) {
        state_ = State::Running;
        return;
    }
    if (fileFd_ < 0) {
        note_ = nameNote_ + QStringLiteral("，私有状态文件夹中的锁也无法取得（%1）。为免两个升级程序同时改动客户端文件夹，"
                                           "本次不升级，直接启动考试客户端")
                                .arg(why);
        return;
    }
    // The name may have come free meanwhile, and a launcher of this user may have bound it
    // without seeing this file lock: then that one acts.
    const QString before = nameNote_;
    switch (bindName()) {
    case NameState::Ours:
        ::close(fileFd_);
        fileFd_ = -1;
        state_ = State::Running;
        return;
    case NameState::Held:
        listenForAsks();
        break;
    case NameState::Foreign:
    case NameState::None:
        break;
    }
    state_ = State::Held;
    note_ = before + QStringLiteral("，改用私有状态文件夹中的锁文件【%1/%2】").arg(ws::stateFolder(), fileName_);
    log(note_);
}

void InstanceLock::listenForAsks() {
    if (fd_ < 0 || !QCoreApplication::instance()) return;
    asked_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(asked_.get(), &QSocketNotifier::activated, [this] { acceptAndClose(); });
}

void InstanceLock::acceptAndClose() const {
    // Those who asked have their answer: a held connection would only fill the queue.
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(c);
}

InstanceLock::~InstanceLock() {
    asked_.reset();
    if (fd_ >= 0) ::close(fd_);
    if (fileFd_ >= 0) ::close(fileFd_);
}

}  // namespace upd
