#include "updater/updater.h"

#include "platform/dirwalk.h"
#include "platform/errortexts.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/settings.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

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

namespace {
// TEMPORARY until the settings' folder rule is merged.
QString interimFolderRule(const QString& folder) {
    QString p = QFileInfo(folder).absoluteFilePath();
    bool first = true;
    for (;;) {
        struct stat st {};
        if (::lstat(QFile::encodeName(p).constData(), &st) != 0) return QStringLiteral("【%1】不存在").arg(p);
        if (first && !S_ISDIR(st.st_mode)) return QStringLiteral("【%1】不是文件夹").arg(p);
        const bool sticky = !first && st.st_uid == 0 && (st.st_mode & S_ISVTX);
        if (st.st_uid != ::geteuid() && st.st_uid != 0) return QStringLiteral("【%1】属于其他用户").arg(p);
        if (!sticky && ((st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != ::getegid())))
            return QStringLiteral("【%1】可被其他用户写入").arg(p);
        if (p == QLatin1String("/")) return {};
        p = QFileInfo(p).absolutePath();
        first = false;
    }
}
template <class S = platform::Settings>
QString folderRule(const QString& folder) {
    if constexpr (requires { S::folderTrustProblem(folder); }) return S::folderTrustProblem(folder);
    else return interimFolderRule(folder);
}
}  // namespace

QString clientFolderProblem(const QString& folder) { return folderRule(folder); }

QString Updater::folderProblem() const { return clientFolderProblem(ws.programFolder); }

QString Updater::entryProblem(const QString& path) const {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return errno == ENOENT ? QString() : QStringLiteral("【%1】无法读取：%2").arg(path, platform::systemErrorText(errno));
    if (QString why = platform::ownEntryProblem(st, path); !why.isEmpty()) return why;
    return S_ISDIR(st.st_mode) ? folderRule(path) : platform::Settings::trustProblem(path);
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
