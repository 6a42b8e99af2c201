#include "updater/updater.h"

#include "platform/dirwalk.h"
#include "platform/errortexts.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/settings.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <sys/stat.h>
#include <cstdio>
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

QString refusedFolderText(const QString& problem) {
    return QStringLiteral("客户端文件夹不可信：%1。本次不注册组件、不下载、不安装、不清理。").arg(problem);
}

QString Updater::setting(const QString& key) const { return ws.settings.value(QStringLiteral("updater"), key).trimmed(); }

void log(const QString& text) { std::fprintf(stderr, "Telquist: %s\n", text.toLocal8Bit().constData()); }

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
