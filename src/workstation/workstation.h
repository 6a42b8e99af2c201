#pragma once
// The context that every operation takes: program folder, settings, services, the
// pending error and the main window's shared state. Operations never touch a widget;
// the window copies its boxes into `state` before an operation and shows it afterwards.
#include "platform/errors.h"
#include "platform/settings.h"
#include "platform/ui.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <array>
#include <functional>
#include <memory>

namespace ftp {
class CFtpConnection;
}

namespace ws {

// A drop-down list: items, the selected index (-1 none) and whether it can be used.
struct ComboState {
    QStringList items;
    int index = -1;
    bool enabled = true;
    QString text() const { return index >= 0 && index < items.size() ? items[index] : QString(); }
    void clear() { items.clear(); index = -1; }
};

// One row of the score grid of tab 4.
using GridRow = QStringList;

// The controls and public variables of the main window that operations read and write.
struct MainState {
    int selectedTab = 0;
    std::array<bool, 7> tabEnabled{true, true, true, true, true, true, true};

    // tab 0
    QString upStuBakNo, upWsNow;
    ComboState comWsNew;
    // tab 1
    QString txtStuNo, Txtfile;
    // tab 2
    QString txtBackupFile;
    // tab 3
    QString txtUploadFile, label7Caption;
    bool label7Visible = true;
    // tab 4
    QStringList gridHeaders;
    QList<GridRow> gridRows;
    // tab 5
    QString stuGenNo, txtGenPath;
    // tab 6
    QString txtFilePath;
    // outside the tabs
    QString TextStuno;
    QString btnRestoreClientCaption;
    bool btnRestoreClientVisible = false;

    // public variables
    QString gcstrStuNo, gcWeb;
    // the FTP connection of the last hand-in delivery over FTP; a new one replaces it
    std::shared_ptr<ftp::CFtpConnection> goFtpConnection;
};

class Workstation;

// The tab operations of the subsystems above this library, filled by the program's main().
// An entry that is empty does nothing.
struct Operations {
    using Op0 = std::function<void(Workstation&)>;
    using Op1 = std::function<void(Workstation&, const QString&)>;
    using Op2 = std::function<void(Workstation&, const QString&, const QString&)>;

    Op0 cloudChangeWs;
    Op1 backupStuDataTest1, backupStuDataTest2;
    Op1 restoreStuDataTest1, restoreStuDataTest2;
    Op1 handInFromFile;
    Op1 genTwiceHandInFile;
    Op2 genAnswerMaterialTest1, genAnswerMaterialTest2;
    Op0 genHandInFileTest1, genHandInFileTest2;
    std::function<void(Workstation&, int quiet)> loadCurrentStu;
    Op0 loadWsList;
    std::function<void(Workstation&, int tab)> refreshTab;
    Op0 restoreClient;      // btnRestoreClient, TEST1 layout
    Op0 uploadProblemData;  // btnRestoreClient, TEST2 layout
    std::function<int(Workstation&, const QString& testId)> getShowScore;
};

class Workstation {
public:
    Workstation(QString programFolder, platform::Settings settings, platform::UserInterface& ui)
        : programFolder(std::move(programFolder)), settings(std::move(settings)), ui(&ui) {}

    QString programFolder;
    platform::Settings settings;
    platform::UserInterface* ui;
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
    platform::PendingError err;
    MainState state;
    Operations ops;

    // Runs a statement "on error resume next" against this context's pending error.
    template <class F>
    bool resume(F&& statement) { return platform::resumeNext(err, std::forward<F>(statement)); }
};

}  // namespace ws
