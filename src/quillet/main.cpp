// The maintenance tool: wiring only. The login window opens first; the program ends
// when its last window closes.
#include "answerdata/backup.h"
#include "answerdata/candidatelists.h"
#include "answerdata/clientreset.h"
#include "answerdata/cloudchange.h"
#include "answerdata/frmbakdes.h"
#include "answerdata/journal.h"
#include "answerdata/restore.h"
#include "handin/examsettings.h"
#include "handin/handinfile.h"
#include "handin/handinfromfile.h"
#include "platform/paths.h"
#include "scoring/material.h"
#include "platform/settings.h"
#include "workstation/clienttrust.h"
#include "workstation/frmbfhf.h"
#include "workstation/frmlogin.h"
#include "workstation/qtui.h"
#include "workstation/tabrefresh.h"
#include "workstation/translations.h"
#include "workstation/userfolders.h"
#include "workstation/workstation.h"

#include <QApplication>

namespace {

// The tab operations of the answer-data, scoring and hand-in libraries. Each library
// adds its entries here as it arrives; an entry left empty does nothing.
void wireOperations(ws::Operations& ops) {
    ops.refreshTab = ws::RefreshTab;
    ops.backupStuDataTest1 = ws::backupStuDataTest1;
    ops.backupStuDataTest2 = ws::backupStuDataTest2;
    ops.cloudChangeWs = ws::cloudChangeWs;
    ops.restoreStuDataTest1 = ws::restoreStuDataTest1;
    ops.restoreStuDataTest2 = ws::restoreStuDataTest2;
    ops.loadCurrentStu = ws::loadCurrentStu;
    ops.loadWsList = ws::loadWsList;
    ops.restoreClient = ws::restoreClient;
    ops.uploadProblemData = ws::openProblemDataForm;
    ops.genAnswerMaterialTest1 = ws::genAnswerMaterialTest1;
    ops.genAnswerMaterialTest2 = ws::genAnswerMaterialTest2;
    ops.getShowScore = [](ws::Workstation& w, const QString& testId) { return int(ws::getShowScore(w, testId)); };
    ops.handInFromFile = ws::handInFromFile;
    ops.genTwiceHandInFile = ws::genTwiceHandInFile;
    ops.genHandInFileTest1 = ws::genHandInFileTest1;
    ops.genHandInFileTest2 = ws::genHandInFileTest2;
}

}  // namespace

int main(int argc, char** argv) {
    ws::RuntimeFolderForQt runtimeFolder;
    QApplication app(argc, argv);
    runtimeFolder.restore();
    QApplication::setApplicationName(QStringLiteral("Quillet"));
    ws::loadQtTranslations(app);
    // Chinese captions rely on a CJK font (fonts-wqy-microhei); the default font is
    // left to fontconfig so that such a font is found.

    ws::QtUserInterface ui(QStringLiteral("Quillet"));
    ws::Workstation station(platform::executableFolder(),
                            platform::Settings::load(platform::Settings::defaultFile()), ui);
    wireOperations(station.ops);
    ws::gateOperations(station.ops);
    // A restore or backup cut short by the last run is finished or undone first. What
    // could not be dealt with is said in its box, and each tab's operation checks again.
    if (!ws::recoverInterruptedWork(station)) qWarning("work cut short by an earlier run is left for the operator");

    ws::frmLogin login(station);
    QObject::connect(&login, &ws::frmLogin::mainWindowOpened,
                     [&ui](ws::Frmbfhf* window) { ui.setParentWindow(window); });
    login.load();
    login.show();
    return app.exec();
}
