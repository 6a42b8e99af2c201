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

private:
    void btnOKClick();

    Workstation& ws_;
    QLabel* labDes;
    QPlainTextEdit* txtDes;
    QFrame* Line1;
    QPushButton* btnOK;
    QPushButton* btnCancel;
};

// The entry of the layout-dependent button in the TEST2 layout: shows a fresh window
// (empty description) and returns when it is closed.
void uploadProblemData(Workstation& ws);

}  // namespace ws
