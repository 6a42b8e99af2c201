#include "workstation/qtui.h"

#include "platform/inputblock.h"

#include "platform/process.h"
#include "workstation/frmpleasewait.h"
#include "workstation/frmxz.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QTreeView>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

namespace ws {

using platform::MsgButtons;
using platform::MsgIcon;
using platform::MsgResult;

namespace {

// The captions of the old boxes on the exam room's Chinese desktops.
QString captionOf(MsgResult r) {
    switch (r) {
    case MsgResult::Ok: return QStringLiteral("确定");
    case MsgResult::Cancel: return QStringLiteral("取消");
    case MsgResult::Abort: return QStringLiteral("中止(&A)");
    case MsgResult::Retry: return QStringLiteral("重试(&R)");
    case MsgResult::Ignore: return QStringLiteral("忽略(&I)");
    case MsgResult::Yes: return QStringLiteral("是(&Y)");
    case MsgResult::No: return QStringLiteral("否(&N)");
    }
    return {};
}

QMessageBox::StandardButton standardButtonOf(MsgResult r) {
    switch (r) {
    case MsgResult::Ok: return QMessageBox::Ok;
    case MsgResult::Cancel: return QMessageBox::Cancel;
    case MsgResult::Abort: return QMessageBox::Abort;
    case MsgResult::Retry: return QMessageBox::Retry;
    case MsgResult::Ignore: return QMessageBox::Ignore;
    case MsgResult::Yes: return QMessageBox::Yes;
    case MsgResult::No: return QMessageBox::No;
    }
    return QMessageBox::Ok;
}

QMessageBox::Icon iconOf(MsgIcon i) {
    switch (i) {
    case MsgIcon::None: return QMessageBox::NoIcon;
    case MsgIcon::Critical: return QMessageBox::Critical;
    case MsgIcon::Question: return QMessageBox::Question;
    case MsgIcon::Exclamation: return QMessageBox::Warning;
    case MsgIcon::Information: return QMessageBox::Information;
    }
    return QMessageBox::NoIcon;
}

// The file dialog's date column: the date as the Chinese desktop writes it.
class ChineseDates : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;
    QVariant data(const QModelIndex& index, int role) const override {
        if (index.column() == kDateColumn && role == Qt::DisplayRole) {
            const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
            if (files) return files->lastModified(mapToSource(index)).toString(QStringLiteral("yyyy/M/d H:mm"));
        }
        return QIdentityProxyModel::data(index, role);
    }
    static constexpr int kDateColumn = 3;
};

// A box at least as wide as its title needs on a window manager's title bar (the title,
// the bar's buttons and margins), so that a short text does not cut the title.
void keepTitleVisible(QMessageBox& box) {
    const QFontMetrics fm(QApplication::font("QMdiSubWindowTitleBar"));
    const int needed = fm.horizontalAdvance(box.windowTitle()) + 3 * fm.height() + 80;
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
        grid->addItem(new QSpacerItem(needed, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                      grid->columnCount());
}

}  // namespace

// "描述(*.dat)|*.dat|全部(*.*)|*.*" -> "描述 (*.dat);;全部 (*)"
QString QtUserInterface::toQtFilter(const QString& filter) {
    const QStringList parts = filter.split('|');
    QStringList out;
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QString desc = parts[i].trimmed();
        QString patterns = parts[i + 1].trimmed();
        // the description often shows its pattern already; Qt shows the pattern itself
        desc.remove(QRegularExpression(QStringLiteral("\\s*\\([^()]*\\)\\s*$")));
        QStringList pats = patterns.split(';', Qt::SkipEmptyParts);
        for (QString& p : pats) {
            p = p.trimmed();
            if (p == QLatin1String("*.*")) p = QStringLiteral("*");
        }
        out << QStringLiteral("%1 (%2)").arg(desc, pats.join(' '));
    }
    if (out.isEmpty() && !filter.isEmpty()) out << filter;
    return out.join(QStringLiteral(";;"));
}

QtUserInterface::QtUserInterface(QString title) : title_(std::move(title)) {}

QtUserInterface::~QtUserInterface() {
    delete wait_;
    while (busyDepth_ > 0) setBusy(false);
}

void QtUserInterface::setParentWindow(QWidget* window) { parent_ = window; }

QWidget* QtUserInterface::dialogParent() const {
    // A form that asks (the problem description, the SQL Server settings) owns its boxes.
    if (QWidget* modal = QApplication::activeModalWidget()) return modal;
    if (owner_ && owner_->isVisible()) return owner_;
    QWidget* active = QApplication::activeWindow();
    if (active && active != wait_ && active->isVisible()) return active;
    // The wait box took the focus (or has just gone): a form beside the main window that
    // runs the work still asks.
    if (asker_ && asker_->isVisible()) return asker_;
    return parent_;
}

MsgResult QtUserInterface::messageBox(const QString& text, MsgButtons buttons, MsgIcon icon,
                                      const QString& title, int defaultButton) {
    QMessageBox box(iconOf(icon), title.isEmpty() ? title_ : title, text, QMessageBox::NoButton, dialogParent());
    box.setObjectName(QStringLiteral("msgBox"));
    keepTitleVisible(box);
    const QList<MsgResult> answers = platform::buttonResults(buttons);
    QList<QPushButton*> made;
    for (const MsgResult r : answers) {
        made << box.addButton(standardButtonOf(r));
        made.last()->setText(captionOf(r));
    }
    if (defaultButton >= 0 && defaultButton < made.size()) box.setDefaultButton(made[defaultButton]);
    else box.setDefaultButton(made.first());
    // Escape answers with Cancel where there is one, otherwise with the only button.
    for (int i = 0; i < answers.size(); ++i)
        if (answers[i] == MsgResult::Cancel || answers.size() == 1) box.setEscapeButton(made[i]);
    {
        const WaitBoxAside aside(this);  // it must not cover the box's buttons
        platform::dropPendingInput();    // keys pressed during the work must not answer it
        box.exec();
    }
    const QAbstractButton* clicked = box.clickedButton();
    for (int i = 0; i < made.size(); ++i)
        if (made[i] == clicked) return answers[i];
    // closed without a button: the Cancel answer when offered, else the last button
    return answers.contains(MsgResult::Cancel) ? MsgResult::Cancel : answers.last();
}

QString QtUserInterface::chooseOpenFile(const QString& filter) {
    QFileDialog dlg(dialogParent());
    dlg.setObjectName(QStringLiteral("openFileDialog"));
    dlg.setOption(QFileDialog::DontUseNativeDialog);
    dlg.setProxyModel(new ChineseDates(&dlg));
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    // like the old dialog without option flags: a typed name need not exist
    dlg.setFileMode(QFileDialog::AnyFile);
    dlg.setNameFilter(toQtFilter(filter));
    // every column as wide as its content needs: name, size, kind, date
    if (auto* view = dlg.findChild<QTreeView*>(QStringLiteral("treeView"))) {
        const QFontMetrics fm(view->font());
        const int pad = 2 * fm.height();
        const int widths[] = {fm.horizontalAdvance(QStringLiteral("move20260001-E2026001.dat")) + pad,
                              fm.horizontalAdvance(QStringLiteral("999.9 MiB")) + pad,
                              fm.horizontalAdvance(QStringLiteral("Zip 归档文件")) + pad,
                              fm.horizontalAdvance(QStringLiteral("2026/12/31 23:59")) + pad};
        view->header()->setMinimumSectionSize(fm.height());
        for (int i = 0; i < 4; ++i) view->header()->resizeSection(i, widths[i]);
        dlg.resize(std::max(dlg.sizeHint().width(), view->header()->length() + 12 * fm.height()),
                   dlg.sizeHint().height() + 4 * fm.height());
    }
    platform::dropPendingInput();
    if (dlg.exec() != QDialog::Accepted) return {};
    const QStringList files = dlg.selectedFiles();
    return files.isEmpty() ? QString() : files.first();
}

QString QtUserInterface::chooseFolder(const QString& purpose) {
    Frmxz dlg(*this, dialogParent());
    dlg.pstrbz = purpose;
    platform::dropPendingInput();
    if (dlg.exec() != QDialog::Accepted) return {};
    return dlg.chosenFolder();
}

namespace {
// A step shorter than this shows no box of its own (a quick request, a small copy).
constexpr int kStepBoxAfterMs = 400;
// Progress lets the windows repaint at most this often (a copy reports every megabyte).
constexpr int kProgressPaintMs = 100;
}  // namespace

void QtUserInterface::openWaitBox(const QString& text, const QString& step) {
    if (QWidget* active = QApplication::activeWindow()) asker_ = active;
    wait_ = new FrmPleaseWait(variant_ == WaitVariant::Telquist ? FrmPleaseWait::Variant::Telquist
                                                                : FrmPleaseWait::Variant::Quillet);
    wait_->SetWaitMessage(text);
    wait_->setStep(step);
    wait_->showPainted();  // whole on the screen before the caller's work goes on
}

void QtUserInterface::setWaitMessage(const QString& text) {
    if (!wait_) {
        stepOwnsBox_ = false;
        openWaitBox(text, steps_.isEmpty() ? QString() : steps_.last());
        return;
    }
    if (stepOwnsBox_) {
        // the operation takes over the box a step put up: its text, the step beneath
        stepOwnsBox_ = false;
        wait_->setStep(steps_.isEmpty() ? QString() : steps_.last());
    }
    if (!wait_->isVisible()) wait_->showPainted();
    wait_->SetWaitMessage(text);
}

void QtUserInterface::setWaitProgress(qint64 done, qint64 total) {
    if (!steps_.isEmpty() && !wait_ && stepStarted_.isValid() && stepStarted_.elapsed() >= kStepBoxAfterMs)
        showStepBox();
    if (steps_.isEmpty()) {
        opDone_ = done;
        opTotal_ = total;
    }
    if (!wait_ || !wait_->isVisible()) return;
    wait_->setProgress(done, total);
    // Work that reports progress may hold the thread between reports (a file copy): the
    // windows repaint here now and then; user input stays dropped.
    static bool painting = false;
    if (painting || (sincePaint_.isValid() && sincePaint_.elapsed() < kProgressPaintMs)) return;
    painting = true;
    sincePaint_.start();
    platform::processEventsDroppingInput();
    painting = false;
}

void QtUserInterface::beginWaitStep(const QString& text) {
    if (steps_.isEmpty()) {
        stepStarted_.start();
        // waits that run the event loop (a request, the archiver) bring the box up on time
        QTimer::singleShot(kStepBoxAfterMs, &timers_, [this, started = stepStarted_] {
            if (!steps_.isEmpty() && stepStarted_ == started) showStepBox();
        });
    }
    steps_ << text;
    if (wait_ && wait_->isVisible()) {
        if (stepOwnsBox_) wait_->SetWaitMessage(text);
        else wait_->setStep(text);
    }
}

void QtUserInterface::endWaitStep() {
    if (steps_.isEmpty()) return;
    steps_.removeLast();
    if (!wait_) return;
    if (steps_.isEmpty()) {
        if (stepOwnsBox_) {
            closeWaitBox();
            return;
        }
        wait_->setStep({});
        wait_->setProgress(opDone_, opTotal_);
        return;
    }
    if (stepOwnsBox_) wait_->SetWaitMessage(steps_.last());
    else wait_->setStep(steps_.last());
}

void QtUserInterface::showStepBox() {
    if (wait_ || steps_.isEmpty()) return;
    stepOwnsBox_ = true;
    openWaitBox(steps_.last(), {});
}

void QtUserInterface::hideWait() { closeWaitBox(); }

void QtUserInterface::closeWaitBox() {
    stepOwnsBox_ = false;
    opDone_ = 0;
    opTotal_ = -1;
    if (wait_) {
        wait_->close();
        delete wait_;
    }
}

void QtUserInterface::setBusy(bool busy) {
    if (busy) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        ++busyDepth_;
    } else if (busyDepth_ > 0) {
        QApplication::restoreOverrideCursor();
        --busyDepth_;
    }
}

void QtUserInterface::openFolder(const QString& path) {
    // The desktop's own opener, started detached so that we never wait for it.
    for (const QString& opener : {QStringLiteral("xdg-open"), QStringLiteral("gio")}) {
        const QString program = QStandardPaths::findExecutable(opener);
        if (program.isEmpty()) continue;
        const QStringList args = opener == QLatin1String("gio") ? QStringList{QStringLiteral("open"), path}
                                                                  : QStringList{path};
        if (platform::startDetached(program, args)) return;
    }
}

FrmPleaseWait* QtUserInterface::waitBox() const { return wait_; }

QtUserInterface::AskingWindow::AskingWindow(platform::UserInterface* ui, QWidget* window)
    : ui_(dynamic_cast<QtUserInterface*>(ui)) {
    if (!ui_) return;
    previous_ = ui_->owner_;
    ui_->owner_ = window;
}

QtUserInterface::AskingWindow::~AskingWindow() {
    if (ui_) ui_->owner_ = previous_;
}

QtUserInterface::WaitBoxAside::WaitBoxAside(QtUserInterface* ui) {
    if (ui && ui->wait_ && ui->wait_->isVisible()) {
        wait_ = ui->wait_;
        wait_->hide();
    }
}

QtUserInterface::WaitBoxAside::~WaitBoxAside() {
    if (wait_) wait_->showPainted();
}

}  // namespace ws
