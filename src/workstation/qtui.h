#pragma once
// The Qt implementation of the user interface service: real message boxes, the
// open-file dialog, the folder-choice dialog Frmxz, the wait box frmPleaseWait, the
// busy pointer and the file manager.
#include "platform/ui.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QString>
#include <QWidget>

namespace ws {

class FrmPleaseWait;

class QtUserInterface : public platform::UserInterface {
public:
    // title: the program's title, used by boxes that name none.
    explicit QtUserInterface(QString title);
    ~QtUserInterface() override;
    // The window that dialogs belong to (the main window once it is shown).
    void setParentWindow(QWidget* window);

    // Which program's wait box (they differ in the place and font of the text).
    enum class WaitVariant { Quillet, Telquist };
    void setWaitVariant(WaitVariant v) { variant_ = v; }

    platform::MsgResult messageBox(const QString& text, platform::MsgButtons buttons, platform::MsgIcon icon,
                                   const QString& title, int defaultButton) override;
    QString chooseOpenFile(const QString& filter) override;
    QString chooseFolder(const QString& purpose) override;
    void setWaitMessage(const QString& text) override;
    void hideWait() override;
    void setWaitProgress(qint64 done, qint64 total) override;
    void beginWaitStep(const QString& text) override;
    void endWaitStep() override;
    void setBusy(bool busy) override;
    void openFolder(const QString& path) override;

    // The wait box while it is shown (nullptr otherwise).
    FrmPleaseWait* waitBox() const;

    // While it lives, the wait box (which stays above other windows) is out of the way of a
    // modal window; it is back afterwards, as the work goes on. No interface: nothing.
    class WaitBoxAside {
    public:
        explicit WaitBoxAside(QtUserInterface* ui);
        ~WaitBoxAside();
        WaitBoxAside(const WaitBoxAside&) = delete;
        WaitBoxAside& operator=(const WaitBoxAside&) = delete;

    private:
        QPointer<FrmPleaseWait> wait_;
    };
    // While it lives, the boxes and dialogs of the work belong to `window` (a form that runs
    // work of its own beside the main window), whichever window is active meanwhile. Any
    // other interface: nothing.
    class AskingWindow {
    public:
        AskingWindow(platform::UserInterface* ui, QWidget* window);
        ~AskingWindow();
        AskingWindow(const AskingWindow&) = delete;
        AskingWindow& operator=(const AskingWindow&) = delete;

    private:
        QtUserInterface* ui_;
        QPointer<QWidget> previous_;
    };
    // The old filter form "描述(*.dat)|*.dat" as a Qt name filter.
    static QString toQtFilter(const QString& filter);

private:
    // The window a dialog belongs to: the modal form in front, else the window whose work
    // runs when it said so, else the active window,
    // else the window whose work the wait box shows, else the main window.
    QWidget* dialogParent() const;
    // Puts the box up for a step that lasts while the operation shows none.
    void showStepBox();
    void openWaitBox(const QString& text, const QString& step);
    void closeWaitBox();
    QObject timers_;  // ends the step timers with the service
    QString title_;
    QPointer<QWidget> parent_;
    // The window that was in front when the wait box came up: the one whose work it shows.
    QPointer<QWidget> asker_;
    // The window whose work runs, when that window said so (AskingWindow).
    QPointer<QWidget> owner_;
    QPointer<FrmPleaseWait> wait_;
    QStringList steps_;          // the services' steps under way, innermost last
    bool stepOwnsBox_ = false;   // the box is up for a step, not for the operation
    QElapsedTimer stepStarted_;  // since the outermost step began
    QElapsedTimer sincePaint_;   // since progress last let the windows repaint
    // the operation's own progress, shown again when a step that reported its own ends
    qint64 opDone_ = 0, opTotal_ = -1;
    WaitVariant variant_ = WaitVariant::Quillet;
    int busyDepth_ = 0;
};

}  // namespace ws
