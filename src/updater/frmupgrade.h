#pragma once
// The launcher's main window frmUpgrade: shows Updater::form and runs the operations of
// its button and its server list. It becomes visible only when Load did not end the
// launcher.
#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;

namespace upd {

class Updater;

class FrmUpgrade : public QWidget {
    Q_OBJECT
public:
    explicit FrmUpgrade(Updater& u, QWidget* parent = nullptr);
    ~FrmUpgrade() override;

    // Runs Load; afterwards the caller shows the window unless the launcher ended.
    void load();
    // Shows Updater::form in the controls.
    void refresh();

    QLabel *Label2, *Label3, *Label4, *Label6, *Label7, *Label8, *Label9;
    QProgressBar *ProgressBar1, *ProgressBar2;
    QPushButton* Command1;
    QLineEdit *Text1, *Text2, *Text3;
    QCheckBox *checkStatus, *CheckServerStatus;
    QListWidget* List1;

private:
    void run(void (*op)(Updater&));
    void placeStatus();
    Updater& u_;
    bool busy_ = false;
    bool ownDialogHook_ = false;
};

}  // namespace upd
