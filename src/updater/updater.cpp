#include "updater/updater.h"

#include "platform/paths.h"
#include "platform/process.h"

#include <QCoreApplication>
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
