#pragma once
// The login window: the first window of the maintenance tool. The right password opens
// the main window; Cancel or the title bar ends the program.
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace ws {

class Workstation;
class Frmbfhf;

class frmLogin : public QWidget {
    Q_OBJECT
public:
    explicit frmLogin(Workstation& ws, QWidget* parent = nullptr);

    // The Load event: run once before the window is first shown.
    void load();

signals:
    // The main window has been created, loaded and shown.
    void mainWindowOpened(ws::Frmbfhf* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // Says that the settings file was left unread and why; false when it was read.
    bool reportUnreadSettings();
    void cmdokClick();
    void cmdcancelClick();

    Workstation& ws_;
    QLabel* Label1;
    QLineEdit* Text1;
    QPushButton* Cmdok;
    QPushButton* Cmdcancel;
    bool reported_ = false;
};

}  // namespace ws
