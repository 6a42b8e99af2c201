#include "updater/updater.h"

#include "platform/dirwalk.h"
#include "platform/errortexts.h"
#include "platform/fd.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/accounts.h"
#include "platform/settings.h"
#include "updater/diskspace.h"
#include "workstation/userfolders.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace upd {

Updater::Updater(ws::Workstation& w) : ws(w) {
    exit = [](const QString&) {
        // "Ends at once": no further event of any window runs. The lock and every file
        // handle go with the process.
        std::fflush(nullptr);
        ::_exit(0);
    };
    start = [this](const QString& program, const QStringList& args) {
        return platform::startDetached(program, args, ws.programFolder);
    };
}

QString Updater::startTrusted(const QString& program, const QStringList& args) {
    // The programs run in the client folder and take what lies there: it must pass as a
    // folder too (a sticky folder that others may write does not).
    if (QString why = clientFolderProblem(ws.programFolder); !why.isEmpty()) return why;
    QString real;
    if (QString why = platform::programProblem(program, &real); !why.isEmpty()) return why;
    if (!start(real, args)) return QStringLiteral("程序【%1】无法启动").arg(program);
    return {};
}

QString Updater::clientIni() const { return path(QStringLiteral("client.ini")); }

QString Updater::path(const QString& rel) const { return platform::clientPath(ws.programFolder, rel); }

void Updater::end(const QString& reason) {
    ended = true;
    endReason = reason;
    if (exit) exit(reason);
    throw Ended{reason};
}

QString clientFolderProblem(const QString& folder) { return platform::Settings::folderTrustProblem(folder); }

QString Updater::folderProblem() const {
    const QString why = clientFolderProblem(ws.programFolder);
    return why.isEmpty() ? lockProblem : why;
}

QString Updater::entryProblem(const QString& path) const {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return errno == ENOENT ? QString() : QStringLiteral("【%1】无法读取：%2").arg(path, platform::systemErrorText(errno));
    if (QString why = platform::ownEntryProblem(st, path); !why.isEmpty()) return why;
    const QString why =
        S_ISDIR(st.st_mode) ? platform::Settings::folderTrustProblem(path) : platform::Settings::trustProblem(path);
    return why.isEmpty() || why.contains(path) ? why : QStringLiteral("【%1】%2").arg(path, why);
}

namespace {
// The system's words for an errno without the driver's English (that goes to the log).
QString chineseText(int error) {
    const QString text = platform::systemErrorText(error);
    const qsizetype at = text.indexOf(u'（');
    return at > 0 ? text.left(at) : text;
}

QString modeText(const struct stat& st) { return QString::number(st.st_mode & 07777, 8).rightJustified(4, u'0'); }

// An entry judged alone, for when the folder above it already fails the rule (the rule's
// own walk would stop at that folder and name only it). A link or another account's
// entry is never made the user's own: it goes, and a trusted copy comes back. One that
// group or others may write loses those bits (a private group would not need it, but
// the fix is safe either way).
QString entryAloneProblem(const QString& path, const struct stat& st, bool rootOk) {
    if (rootOk && st.st_uid == 0 && !S_ISLNK(st.st_mode)) {
        // root's entry passes the rule as the user's own does
    } else if (const QString why = platform::ownEntryProblem(st, path); !why.isEmpty())
        return why + QStringLiteral("：请删除它，再从安装包或由管理员放回可信的副本");
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return (st.st_uid == ::geteuid() ? QStringLiteral("【%1】组或其他用户可以写入（权限 %2）：例如用 chmod go-w %1 改正")
                                         : QStringLiteral("【%1】组或其他用户可以写入（权限 %2）：须由管理员执行 chmod go-w %1"))
            .arg(path, modeText(st));
    return {};
}

// The files directly in a folder, in name order.
QStringList filesIn(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}
}  // namespace

QStringList clientFolderFixes(const Updater& u) {
    QStringList out;
    const QString folderWhy = clientFolderProblem(u.programFolder());
    if (!folderWhy.isEmpty()) out << folderWhy;
    // True when the entry fails; its fix is added. Programs and the files written are
    // judged by the trust rule (root's pass, as when they are started or written); the
    // folders DLL and noreg and their files must be the user's own, as the start-up uses them.
    enum class Rule { Trust, Written, Own };
    auto judge = [&](const QString& path, Rule rule, bool aboveFails) {
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
            if (errno == ENOENT) return false;
            out << QStringLiteral("【%1】无法读取：%2").arg(path, chineseText(errno));
            return true;
        }
        QString why;
        if (aboveFails) {
            why = entryAloneProblem(path, st, rule != Rule::Own);
        } else if (rule == Rule::Own) {
            why = u.entryProblem(path);
        } else if (rule == Rule::Written) {
            why = u.writeTargetProblem(path);
        } else {
            why = S_ISDIR(st.st_mode) ? platform::Settings::folderTrustProblem(path) : platform::Settings::trustProblem(path);
            if (!why.isEmpty() && !why.contains(path)) why = QStringLiteral("【%1】%2").arg(path, why);
        }
        if (!why.isEmpty()) out << why;
        return !why.isEmpty();
    };
    const bool folderFails = !folderWhy.isEmpty();
    for (const char* name : {"Telquist.dll", "start.exe", "regcomponent"})
        judge(u.path(QLatin1String(name)), Rule::Trust, folderFails);
    for (const char* name : {"client.ini", "project.mdb"}) judge(u.path(QLatin1String(name)), Rule::Written, folderFails);
    judge(u.path(QStringLiteral("tmp")), Rule::Own, folderFails);
    for (const char* name : {"DLL", "noreg"}) {
        const QString folder = u.path(QLatin1String(name));
        const bool fails = judge(folder, Rule::Own, folderFails);
        // A folder that is a link or another account's goes as a whole; in the user's own
        // folder each file is judged too.
        struct stat st {};
        if (::lstat(QFile::encodeName(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            !platform::ownEntryProblem(st, folder).isEmpty())
            continue;
        for (const QString& file : filesIn(folder)) judge(folder + u'/' + file, Rule::Own, fails || folderFails);
    }
    return out;
}

QString Updater::writeTargetProblem(const QString& path) const {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return errno == ENOENT ? QString() : QStringLiteral("【%1】无法读取：%2").arg(path, chineseText(errno));
    if (S_ISLNK(st.st_mode)) return QStringLiteral("【%1】是链接，升级程序不通过链接写入").arg(path);
    const QString why = platform::Settings::trustProblem(path);
    return why.isEmpty() || why.contains(path) ? why : QStringLiteral("【%1】%2").arg(path, why);
}

QString refusedFolderText(const Updater& u, const QString& problem) {
    QString text;
    if (!u.lockProblem.isEmpty() && problem == u.lockProblem) {
        text = problem;
    } else {
        text = QStringLiteral("客户端文件夹【%1】不可信，本次未在其中写入任何文件（不注册组件、不下载、不安装、不清理，"
                              "不写 client.ini 和 project.mdb，不建桌面快捷方式）。")
                   .arg(u.programFolder());
        QStringList fixes = clientFolderFixes(u);
        if (fixes.isEmpty()) fixes << problem;
        text += QStringLiteral("须做完以下全部改动，客户端才能使用：");
        for (int i = 0; i < fixes.size(); ++i) text += u'\n' + QString::number(i + 1) + QStringLiteral(". ") + fixes[i];
    }
    if (const QString settings = u.ws.settings.problem(); !settings.isEmpty()) text += u'\n' + settings;
    return text;
}

QString readOnlyFolderText(const Updater& u, int error) {
    const QString folder = u.programFolder();
    log(QStringLiteral("客户端文件夹【%1】不能写入：%2").arg(folder, QString::fromLocal8Bit(std::strerror(error))));
    if (error == EROFS)
        return QStringLiteral("客户端文件夹【%1】所在的文件系统是只读挂载的，无法升级；本次未下载、未安装，客户端照常使用。"
                              "请由管理员以可写方式挂载后再升级")
            .arg(folder);
    struct stat st {};
    const QString owner = ::stat(QFile::encodeName(folder).constData(), &st) == 0 ? platform::userName(st.st_uid)
                                                                                  : QStringLiteral("？");
    return QStringLiteral("当前用户不能写入客户端文件夹【%1】（所有者 %2，当前用户 %3），无法升级；本次未下载、未安装，"
                          "客户端照常使用。请由管理员升级，或由管理员决定该文件夹供哪个账户使用")
        .arg(folder, owner, platform::userName(::geteuid()));
}

QString writeClientIni(const Updater& u, const QList<ws::IniKey>& keys) {
    const QString folder = u.programFolder();
    if (const QString why = u.folderProblem(); !why.isEmpty()) return why;
    platform::Fd dir;
    dir.fd = platform::openFolderAt(AT_FDCWD, folder);
    if (dir.fd < 0) return QStringLiteral("客户端文件夹【%1】无法打开：%2").arg(folder, chineseText(errno));
    // Judged by path, used by descriptor: the folder judged must be the one opened.
    struct stat opened {}, judged {};
    if (::fstat(dir.fd, &opened) != 0 || ::stat(QFile::encodeName(folder).constData(), &judged) != 0 ||
        opened.st_dev != judged.st_dev || opened.st_ino != judged.st_ino)
        return QStringLiteral("客户端文件夹【%1】在检查时被替换").arg(folder);
    if (const QString why = clientFolderProblem(folder); !why.isEmpty()) return why;
    const QString ini = u.clientIni();
    const QString name = QFileInfo(ini).fileName();
    struct stat st {};
    if (!platform::entryStat(dir.fd, name, &st))
        return errno == ENOENT ? QStringLiteral("【%1】不存在").arg(ini)
                               : QStringLiteral("【%1】无法读取：%2").arg(ini, chineseText(errno));
    if (const QString why = u.writeTargetProblem(ini); !why.isEmpty()) return why;
    if (!S_ISREG(st.st_mode)) return QStringLiteral("【%1】不是普通文件").arg(ini);
    // The descriptor's own name: the file is replaced in the folder that was judged.
    const QString through = QStringLiteral("/proc/self/fd/%1/%2").arg(dir.fd).arg(name);
    int error = 0;
    if (ws::SetIniValues(through, keys, &error)) return {};
    log(QStringLiteral("client.ini 未写入：%1").arg(QString::fromLocal8Bit(std::strerror(error))));
    if (diskFull(error, folder)) return QStringLiteral("【%1】无法写入，%2").arg(ini, diskFullNote(folder));
    if (error) return QStringLiteral("【%1】无法写入：%2").arg(ini, chineseText(error));
    return QStringLiteral("【%1】无法写入：值中含换行，或文件无法按原编码写回").arg(ini);
}

QString logFile() { return ws::stateFolder() + QStringLiteral("/telquist.log"); }

QString Updater::setting(const QString& key) const { return ws.settings.value(QStringLiteral("updater"), key).trimmed(); }

void log(const QString& text) {
    std::fprintf(stderr, "Telquist: %s\n", text.toLocal8Bit().constData());
    // The file is best effort: a log that cannot be written never stops the launcher.
    const QString folder = ws::stateFolder();
    if (!ws::makeStateFolder()) return;
    platform::Fd dir;
    dir.fd = platform::openPrivateFolder(AT_FDCWD, {}, folder, true, nullptr);
    if (dir.fd < 0) return;
    platform::Fd file;
    file.fd = platform::openFileAt(dir.fd, QStringLiteral("telquist.log"), O_WRONLY | O_APPEND | O_CREAT, 0600);
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !platform::ownFileProblem(st).isEmpty()) return;
    if ((st.st_mode & 077) != 0) ::fchmod(file.fd, 0600);
    const QByteArray line = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8() +
                            " Telquist[" + QByteArray::number(qint64(::getpid())) + "]: " + text.toUtf8() + '\n';
    platform::writeAll(file.fd, line.constData(), std::size_t(line.size()));
}

void guard(Updater& u, const std::function<void()>& handler) {
    try {
        handler();
    } catch (const Ended&) {
    } catch (const platform::VbError& e) {
        log(e.description());
    } catch (const std::exception& e) {
        log(QString::fromLocal8Bit(e.what()));
    }
    (void)u;
}

}  // namespace upd
