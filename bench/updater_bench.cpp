// The launcher's download and installation, headless, for bench/updater_bench.sh:
//   updater_bench download BASE_URL PROGRAM_FOLDER
//   updater_bench install PROGRAM_FOLDER PUBLIC_KEY VERSION UPDATE_TIME ITEM_ID
//   updater_bench recover PROGRAM_FOLDER PUBLIC_KEY
// The package is PROGRAM_FOLDER/tmp/setup.rar; exit 0 when the step succeeded (the
// recovery: when the launcher may go on).
#include "platform/settings.h"
#include "support/scriptedui.h"
#include "updater/install.h"
#include "updater/updater.h"
#include "updater/upgrade.h"
#include "workstation/config.h"

#include <QCoreApplication>
#include <QDir>
#include <cstdio>


int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList a = app.arguments();
    ScriptedUi ui;  // records the boxes; the exit code tells the outcome
    platform::Settings settings = platform::Settings::load(platform::Settings::defaultFile());
    if (a.size() == 4 && a[1] == "download") {
        ws::Workstation w(a[3], settings, ui);
        upd::Updater u(w);
        QDir().mkpath(a[3] + "/tmp");
        u.form.gcweb = a[2];
        upd::DownloadSetup(u);
        return u.form.Label2 == QStringLiteral("升级下载完成，正在升级...") ? 0 : 1;
    }
    if (a.size() == 7 && a[1] == "install") {
        settings.set("updater", "public_key", a[3]);
        ws::Workstation w(a[2], settings, ui);
        upd::Updater u(w);
        u.exit = [](const QString&) {};
        u.form.Text1 = a[4];
        u.form.Text2 = a[5];
        u.form.item_id = a[6];
        u.form.strConnString = ws::ProjectDbConnStr(w);
        try {
            return upd::InstallSetup(u, a[2] + "/tmp/setup.rar") ? 0 : 1;
        } catch (const upd::Ended&) {
            return 0;
        }
    }
    if (a.size() == 4 && a[1] == "recover") {
        settings.set("updater", "public_key", a[3]);
        ws::Workstation w(a[2], settings, ui);
        upd::Updater u(w);
        u.exit = [](const QString&) {};
        return upd::recoverInstallation(u) ? 0 : 1;
    }
    std::fprintf(stderr, "usage: see the source\n");
    return 64;
}
