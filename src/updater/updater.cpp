#include "updater/updater.h"

#include "platform/dirwalk.h"
#include "platform/errortexts.h"
#include "platform/fd.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "workstation/userfolders.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdio>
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
    if (QString why = folderProblem(); !why.isEmpty()) return why;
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

QString Updater::folderProblem() const { return clientFolderProblem(ws.programFolder); }

QString Updater::entryProblem(const QString& path) const {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return errno == ENOENT ? QString() : QStringLiteral("【%1】无法读取：%2").arg(path, platform::systemErrorText(errno));
    if (QString why = platform::ownEntryProblem(st, path); !why.isEmpty()) return why;
    const QString why =
        S_ISDIR(st.st_mode) ? platform::Settings::folderTrustProblem(path) : platform::Settings::trustProblem(path);
    return why.isEmpty() || why.contains(path) ? why : QStringLiteral("【%1】%2").arg(path, why);
}

QString refusedFolderText(const Updater& u, const QString& problem) {
    QString text = QStringLiteral("客户端%1。本次不注册组件、不下载、不安装、不清理。").arg(problem);
    if (const QString settings = u.ws.settings.problem(); !settings.isEmpty()) text += settings;
    return text;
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
