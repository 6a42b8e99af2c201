// The launcher: wiring only. One launcher at a time per client folder; the start-up
// registers the components, and the main window's Load decides the rest.
#include "platform/paths.h"
#include "platform/settings.h"
#include "updater/frmupgrade.h"
#include "updater/install.h"
#include "updater/serverset.h"
#include "updater/startup.h"
#include "updater/updater.h"
#include "workstation/qtui.h"
#include "workstation/translations.h"
#include "workstation/userfolders.h"
#include "workstation/workstation.h"

#include <QApplication>

int main(int argc, char** argv) {
    ws::RuntimeFolderForQt runtimeFolder;
    QApplication app(argc, argv);
    runtimeFolder.restore();
    QApplication::setApplicationName(QStringLiteral("Telquist"));
    ws::loadQtTranslations(app);

    ws::QtUserInterface ui(QStringLiteral("Telquist"));
    ui.setWaitVariant(ws::QtUserInterface::WaitVariant::Telquist);
    ws::Workstation station(platform::executableFolder(),
                            platform::Settings::load(platform::Settings::defaultFile()), ui);

    upd::InstanceLock lock(station.programFolder);
    if (lock.state() == upd::InstanceLock::State::Running) {
        upd::log(QStringLiteral("升级程序已在运行，请勿重复启动！"));
        static_cast<platform::UserInterface&>(ui).messageBox(QStringLiteral("升级程序已在运行，请勿重复启动！"),
                                                             platform::MsgButtons::Ok, platform::MsgIcon::Exclamation);
        return 1;
    }
    // A lock that cannot be had never keeps the exam client from starting.
    if (!lock.held()) upd::log(lock.note());

    upd::Updater updater(station);
    if (!lock.held()) updater.lockProblem = lock.note();
    // Before anything else: an installation cut short is completed or rolled back, with
    // no server needed. One that cannot be dealt with keeps the client from starting. In
    // a client folder that others can change nothing is recovered (the start-up logs why,
    // once).
    if (updater.folderProblem().isEmpty() && !upd::recoverInstallation(updater)) return 1;
    upd::FrmUpgrade window(updater);
    ui.setParentWindow(&window);
    updater.showServerSet = [&] {
        ui.hideWait();  // the start-up's wait box would stand over the dialog
        upd::FrmServerSet dialog(updater, &window);
        dialog.exec();
    };
    upd::guard(updater, [&] {
        upd::Main(updater, [&] {
            window.load();
            if (updater.ended) return;
            // The window shows only when Load did not end the launcher; the start-up's
            // wait box goes with it, so closing the window ends the program.
            ui.hideWait();
            window.show();
        });
    });
    if (updater.ended) return 0;
    return app.exec();
}
