#include "answerdata/frmbakdes.h"

#include "answerdata/problemdata.h"
#include "workstation/frmbfhf.h"
#include "workstation/qtui.h"
#include "workstation/workstation.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

namespace ws {

namespace {

const QSize kDesignSize(316, 254);    // 4740 x 3810 twips
const QSize kTextBoxSize(281, 121);   // 4215 x 1815 twips

}  // namespace

frmBakDes::frmBakDes(Workstation& ws, QWidget* parent)
    // A window of its own, not a dialog of the main window: it neither stays above that
    // window nor goes with it, and it keeps the program running while it is open.
    : QDialog(parent, Qt::Window | kFixedBorderFlags),
      ws_(ws) {
    setObjectName(QStringLiteral("frmBakDes"));
    setWindowTitle(QStringLiteral("备份说明"));
    QFont font;
    font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("WenQuanYi Micro Hei")});
    font.setPointSizeF(8.25);
    setFont(font);

    labDes = new QLabel(QStringLiteral("        本功能用于备份上传存在问题考生的数据，请在下框中输入考生的考号及问题描述。"), this);
    labDes->setObjectName(QStringLiteral("labDes"));
    labDes->setWordWrap(true);

    txtDes = new QPlainTextEdit(this);
    txtDes->setObjectName(QStringLiteral("txtDes"));
    txtDes->setMinimumSize(kTextBoxSize);
    txtDes->setTabChangesFocus(true);

    Line1 = new QFrame(this);
    Line1->setObjectName(QStringLiteral("Line1"));
    Line1->setFrameShape(QFrame::HLine);
    Line1->setFrameShadow(QFrame::Sunken);

    btnOK = new QPushButton(QStringLiteral("确 定"), this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnCancel = new QPushButton(QStringLiteral("关 闭"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    // Enter belongs to the description (it holds several lines), not to a default button.
    btnOK->setAutoDefault(false);
    btnCancel->setAutoDefault(false);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(labDes);
    layout->addWidget(txtDes, 1);
    layout->addWidget(Line1);
    layout->addLayout(buttons);

    connect(btnOK, &QPushButton::clicked, this, &frmBakDes::btnOKClick);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

    txtDes->setFocus();
    fixWindowSize(this, kDesignSize);
}

void frmBakDes::btnOKClick() {
    // The description file is read on Windows desks too: line breaks as CR LF, like the
    // file's own line ends.
    QString text = txtDes->toPlainText();
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\n', QStringLiteral("\r\n"));

    ProblemDataEnding ending = ProblemDataEnding::FormOpen;
    {
        // the run's boxes stand over this window, whichever window the operator clicks meanwhile
        const QtUserInterface::AskingWindow asking(ws_.ui, this);
        // disabled only once the work begins: the operator must be able to correct the
        // description after being asked for it
        runGuarded("frmBakDes.btnOK_Click",
                   [&] { ending = ProblemDataUpload(ws_, text, [this] { setEnabled(false); }); });
    }
    setEnabled(true);
    if (ending == ProblemDataEnding::FormClosed) accept();
}

void frmBakDes::closeEvent(QCloseEvent* event) {
    if (!isEnabled()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void openProblemDataForm(Workstation& ws) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* open = qobject_cast<frmBakDes*>(w);
        if (open && open->isVisible()) {
            open->raise();
            open->activateWindow();
            return;
        }
    }
    // No parent: the form opens centred on the screen and lives on when the main window
    // closes.
    auto* form = new frmBakDes(ws);
    form->setAttribute(Qt::WA_DeleteOnClose);
    form->show();
    form->activateWindow();
}

}  // namespace ws
