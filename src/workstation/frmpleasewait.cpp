#include "workstation/frmpleasewait.h"

#include "platform/inputblock.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QProgressBar>
#include <QScreen>
#include <QTimer>
#include <QWindow>

namespace ws {

namespace {
constexpr int kDesignWidth = 4740, kDesignHeight = 675;
constexpr int kLabelTop = 240, kLabelLeftActive = 600;
const char* const kDesignText = "正在生成，请等待......";
constexpr int kProgressHeight = 4;
// How long showPainted waits for the window system to map the box at most.
constexpr int kExposeLimitMs = 3000;
// A run that counts its rows sets a text per row, hundreds a second: ten paints a second
// show it counting, so a step of the counter this soon after the last paint is painted
// with a later one (the text itself is set at once). Any other text is painted at once.
constexpr int kCounterPaintMs = 100;

QString stemOf(const QString& text) {
    qsizetype n = text.size();
    while (n > 0 && text.at(n - 1).isDigit()) --n;
    return text.left(n);
}
}  // namespace

int FrmPleaseWait::twipsToPixels(int twips) {
    // 1440 twips an inch; the box keeps its proportions on screens of any density.
    const QScreen* screen = QGuiApplication::primaryScreen();
    const qreal dpi = screen ? screen->logicalDotsPerInchX() : 96.0;
    return qRound(twips * dpi / 1440.0);
}

FrmPleaseWait::FrmPleaseWait(Variant variant, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("frmPleaseWait"));
    setAttribute(Qt::WA_ShowWithoutActivating, false);
    // the Load event: normal window state, hourglass over the box
    setWindowState(Qt::WindowNoState);
    setCursor(Qt::WaitCursor);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0xF4, 0xF7, 0xFC));
    setPalette(pal);

    label1_ = new QLabel(QString::fromUtf8(kDesignText), this);
    label1_->setObjectName(QStringLiteral("Label1"));
    label1_->setAttribute(Qt::WA_TranslucentBackground);
    QPalette lp = label1_->palette();
    lp.setColor(QPalette::WindowText, Qt::blue);
    label1_->setPalette(lp);
    int left = 1020;
    if (variant == Variant::Telquist) {
        left = 780;
        QFont f(QStringLiteral("宋体"));
        f.setPointSize(12);
        label1_->setFont(f);
    }
    label1_->adjustSize();
    label1_->move(twipsToPixels(left), twipsToPixels(kLabelTop));

    step_ = new QLabel(this);
    step_->setObjectName(QStringLiteral("lblStep"));
    step_->setAttribute(Qt::WA_TranslucentBackground);
    QPalette sp = step_->palette();
    sp.setColor(QPalette::WindowText, QColor(0x44, 0x44, 0x44));
    step_->setPalette(sp);

    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("progressBar"));
    progress_->setTextVisible(false);
    progress_->setRange(0, 1000);
    progress_->hide();

    // room for the step line under the text from the start: the box never grows downwards
    resize(twipsToPixels(kDesignWidth), twipsToPixels(kDesignHeight) + step_->fontMetrics().height() + 2);
    placeStep();
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

FrmPleaseWait::~FrmPleaseWait() {
    // the Unload event: back to the default pointer
    unsetCursor();
}

void FrmPleaseWait::SetWaitMessage(const QString& pcMsg) {
    const QString text = pcMsg.trimmed();
    if (!text.isEmpty()) label1_->setText(text);  // while held, this schedules no paint
    const QString stem = stemOf(label1_->text());
    const bool counterStep = isVisible() && !text.isEmpty() && stem.size() < text.size() && stem == paintedStem_ &&
                             painted_.isValid() && painted_.elapsed() < kCounterPaintMs;
    if (!counterStep) {
        if (!text.isEmpty()) label1_->adjustSize();
        if (isVisible()) paintNow();
        return;
    }
    if (!held_) {
        held_ = true;
        label1_->setUpdatesEnabled(false);
        QTimer::singleShot(kCounterPaintMs, this, [this] { releaseHeld(); });
    }
}

void FrmPleaseWait::setStep(const QString& text) {
    if (text == stepText_) return;
    stepText_ = text;
    placeStep();
    if (isVisible()) paintNow();
}

void FrmPleaseWait::placeStep() {
    const int left = label1_->x();
    const int top = label1_->y() + label1_->fontMetrics().height() + 2;
    const int width = std::max(0, this->width() - left - twipsToPixels(120));
    step_->setGeometry(left, top, width, step_->fontMetrics().height());
    step_->setText(step_->fontMetrics().elidedText(stepText_, Qt::ElideRight, width));
}

void FrmPleaseWait::releaseHeld() {
    if (!held_) return;
    held_ = false;
    label1_->adjustSize();
    label1_->setUpdatesEnabled(true);  // paints the newest text with the next events
    painted_.start();
}

void FrmPleaseWait::paintNow() {
    releaseHeld();
    paintedStem_ = stemOf(label1_->text());
    painted_.start();
    repaint();
    platform::processEventsDroppingInput();
}

void FrmPleaseWait::showPainted() {
    if (!fittedBeforeShow_ && !isVisible()) {
        fittedBeforeShow_ = true;
        fitToLabel();
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            move(screen->availableGeometry().center() - rect().center());
    }
    show();
    activateWindow();
    raise();
    // The window system maps the box a little after show(); a repaint before that draws
    // nothing, and a caller that then works on this thread leaves the box blank.
    QElapsedTimer waited;
    waited.start();
    QTimer tick;  // wakes the wait below now and then
    tick.start(20);
    while (!(windowHandle() && windowHandle()->isExposed()) && waited.elapsed() < kExposeLimitMs)
        platform::processEventsDroppingInput(true);
    platform::processEventsDroppingInput();  // activation fits the width
    repaint();
    platform::processEventsDroppingInput();
}

void FrmPleaseWait::setProgress(qint64 done, qint64 total) {
    if (total <= 0) {
        progress_->hide();
        return;
    }
    progress_->setValue(int(qBound<qint64>(0, done, total) * 1000 / total));
    if (progress_->isHidden()) progress_->show();
}

void FrmPleaseWait::resizeEvent(QResizeEvent* e) {
    progress_->setGeometry(0, height() - kProgressHeight, width(), kProgressHeight);
    placeStep();
    QWidget::resizeEvent(e);
}

void FrmPleaseWait::fitToLabel() {
    if (!(windowState() & (Qt::WindowMaximized | Qt::WindowMinimized))) {
        const QPoint c = geometry().center();
        resize(2 * label1_->x() + label1_->width(), height());
        move(c.x() - width() / 2, y());
    }
    label1_->move(twipsToPixels(kLabelLeftActive), label1_->y());
    placeStep();
}

bool FrmPleaseWait::event(QEvent* e) {
    if (e->type() == QEvent::WindowActivate) {
        // the first activation's rule was applied before the box was shown
        if (fittedBeforeShow_ && !activatedOnce_) activatedOnce_ = true;
        else fitToLabel();
    }
    return QWidget::event(e);
}

}  // namespace ws
