#include "updater/frmupgrade.h"

#include "platform/inputblock.h"
#include "updater/serverset.h"
#include "updater/updater.h"
#include "updater/upgrade.h"
#include "workstation/frmbfhf.h"
#include "workstation/frmpleasewait.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>

namespace upd {

namespace {
int tw(int twips) { return ws::FrmPleaseWait::twipsToPixels(twips); }

// The status line's place in its row (twips).
const QRect kStatusRow(3480, 90, 2655, 510);
constexpr int kDesignWidth = 8025, kDesignHeight = 1710, kMargin = 240;
// Below the second progress bar (960 + 255).
constexpr int kBelowBars = 1320;
// Storage and flags lie below the shown area, whatever its height.
constexpr int kStorageTop = 2000;

template <class W>
W* place(W* w, const char* name, int left, int top, int width, int height) {
    ws::named(w, name);
    w->setGeometry(tw(left), tw(top), tw(width), tw(height));
    return w;
}
}  // namespace

FrmUpgrade::FrmUpgrade(Updater& u, QWidget* parent) : QWidget(parent, ws::kFixedBorderFlags), u_(u) {
    setObjectName(QStringLiteral("frmUpgrade"));
    setWindowTitle(QStringLiteral("Telquist 升级程序"));
    // Centred even while hidden: the dialogs and message boxes of Load centre on it.
    ws::fixWindowSize(this, QSize(tw(kDesignWidth), tw(kDesignHeight)));
    Label6 = place(new QLabel(QStringLiteral("服务器状态："), this), "Label6", 240, 240, 1095, 255);
    Label9 = place(new QLabel(this), "Label9", 1560, 240, 1695, 255);
    // The status line may carry a reason: it wraps into the row's spare height, centred on
    // the row, and shows the whole text as its tip; a longer one is placed by placeStatus.
    Label2 = place(new QLabel(this), "Label2", kStatusRow.left(), kStatusRow.top(), kStatusRow.width(),
                   kStatusRow.height());
    Label2->setWordWrap(true);
    Label2->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    Label3 = place(new QLabel(QStringLiteral("下载进度："), this), "Label3", 240, 600, 1095, 255);
    ProgressBar1 = place(new QProgressBar(this), "ProgressBar1", 1200, 600, 4935, 255);
    Label4 = place(new QLabel(QStringLiteral("升级进度："), this), "Label4", 240, 960, 1095, 255);
    ProgressBar2 = place(new QProgressBar(this), "ProgressBar2", 1200, 960, 4935, 255);
    Command1 = place(new QPushButton(this), "Command1", 6360, 555, 1335, 615);
    // Storage and flags below the shown area (kStorageTop).
    Label7 = place(new QLabel(this), "Label7", 240, kStorageTop, 135, 135);
    Label7->setStyleSheet(QStringLiteral("background:red"));
    Label8 = place(new QLabel(this), "Label8", 240, kStorageTop, 135, 135);
    Label8->setStyleSheet(QStringLiteral("background:green"));
    Text1 = place(new QLineEdit(this), "Text1", 600, kStorageTop, 500, 255);
    Text2 = place(new QLineEdit(this), "Text2", 1200, kStorageTop, 500, 255);
    Text3 = place(new QLineEdit(this), "Text3", 1800, kStorageTop, 500, 255);
    checkStatus = place(new QCheckBox(this), "checkStatus", 2400, kStorageTop, 255, 255);
    CheckServerStatus = place(new QCheckBox(this), "CheckServerStatus", 2800, kStorageTop, 255, 255);
    List1 = place(new QListWidget(this), "List1", 3200, kStorageTop, 3000, 1200);
    for (QProgressBar* bar : {ProgressBar1, ProgressBar2}) {
        bar->setRange(0, 100);
        bar->setTextVisible(false);
    }
    u_.doEvents = [this] {
        refresh();
        platform::processEventsDroppingInput();
    };
    ownDialogHook_ = !u_.showServerSet;
    if (ownDialogHook_)
        u_.showServerSet = [this] {
            FrmServerSet dialog(u_, this);
            dialog.exec();
        };
    connect(Command1, &QPushButton::clicked, this, [this] { run(command1Click); });
    connect(List1, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        if (busy_) return;
        busy_ = true;
        const int row = List1->row(item);
        guard(u_, [&] { list1Click(u_, row); });
        busy_ = false;
        refresh();
    });
    refresh();
}

FrmUpgrade::~FrmUpgrade() {
    u_.doEvents = [] {};  // the context may outlive the window
    if (ownDialogHook_) u_.showServerSet = nullptr;
}

void FrmUpgrade::run(void (*op)(Updater&)) {
    if (busy_ || u_.ended) return;  // a click while the action runs does not start it again
    busy_ = true;
    Command1->setEnabled(false);
    guard(u_, [&] { op(u_); });
    busy_ = false;
    Command1->setEnabled(true);
    refresh();
    if (u_.ended) hide();
}

void FrmUpgrade::load() {
    run(upgradeLoad);
    if (u_.ended) return;
    // What the start-up left unused stays in sight below whatever Load said.
    UpgradeState& f = u_.form;
    for (const QString& note : f.startNotes)
        if (!f.Label2.contains(note)) f.Label2 += u'\n' + note;
    refresh();
}

// The status line stays in its row while its text fits there; a longer one (a reason)
// takes the window's width below the progress bars, and the window grows until all of it
// shows. A short text puts both back.
void FrmUpgrade::placeStatus() {
    QRect r(tw(kStatusRow.left()), tw(kStatusRow.top()), tw(kStatusRow.width()), tw(kStatusRow.height()));
    if (Label2->heightForWidth(r.width()) > r.height()) {
        const int wide = width() - 2 * tw(kMargin);
        r = QRect(tw(kMargin), tw(kBelowBars), wide, Label2->heightForWidth(wide));
    }
    Label2->setGeometry(r);
    const int height = std::max(tw(kDesignHeight), r.bottom() + 1 + tw(kMargin));
    if (height == this->height()) return;
    setFixedSize(width(), height);
    const int below = std::max(tw(kStorageTop), height + tw(kStorageTop - kDesignHeight));
    for (QWidget* w : std::initializer_list<QWidget*>{Label7, Label8, Text1, Text2, Text3, checkStatus, CheckServerStatus, List1})
        w->move(w->x(), below);
}

void FrmUpgrade::refresh() {
    const UpgradeState& f = u_.form;
    if (Label2->text() != f.Label2) {
        Label2->setText(f.Label2);
        placeStatus();
    }
    Label2->setToolTip(f.Label2);
    Label9->setText(f.Label9);
    Label7->setVisible(f.Label7Visible);
    Label8->setVisible(f.Label8Visible);
    ProgressBar1->setValue(int(f.ProgressBar1));
    ProgressBar2->setValue(f.ProgressBar2);
    Command1->setText(f.Command1);
    Text1->setText(f.Text1);
    Text2->setText(f.Text2);
    Text3->setText(f.Text3);
    checkStatus->setChecked(f.checkStatus == 1);
    CheckServerStatus->setChecked(f.CheckServerStatus == 1);
    if (List1->count() != f.List1.size() || [&] {
            for (int i = 0; i < f.List1.size(); ++i)
                if (List1->item(i)->text() != f.List1[i]) return true;
            return false;
        }()) {
        List1->clear();
        List1->addItems(f.List1);
    }
}

}  // namespace upd
