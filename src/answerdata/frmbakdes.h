#pragma once
// The description window of the problem-data upload: the operator types the candidate
// number and what went wrong, OK packs and sends the workstation's data with it.
#include <QDialog>

class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace ws {

class Workstation;

class frmBakDes : public QDialog {
    Q_OBJECT
public:
    explicit frmBakDes(Workstation& ws, QWidget* parent = nullptr);

protected:
    // Closing is refused while the window's run works (it is disabled then): the run would
    // lose its window from under it.
    void closeEvent(QCloseEvent* event) override;

private:
    void btnOKClick();

    Workstation& ws_;
    QLabel* labDes;
    QPlainTextEdit* txtDes;
    QFrame* Line1;
    QPushButton* btnOK;
    QPushButton* btnCancel;
};

// The entry of the layout-dependent button in the TEST2 layout: shows the window, a
// window of its own centred on the screen, and returns at once, so the main window stays
// usable while the window is open and idle, and the window stays open and working when
// the main window closes. A second opening brings the open window to the front; a closed
// window is gone, so the next opening starts empty.
void openProblemDataForm(Workstation& ws);

}  // namespace ws
