#pragma once
// The wait box: a modeless, title-less box with an hourglass pointer that tells the
// operator a long operation is running. Both programs carry it; they differ only in the
// place and font of the text.
#include <QElapsedTimer>
#include <QWidget>

class QLabel;
class QProgressBar;

namespace ws {

class FrmPleaseWait : public QWidget {
    Q_OBJECT
public:
    enum class Variant { Quillet, Telquist };
    explicit FrmPleaseWait(Variant variant = Variant::Quillet, QWidget* parent = nullptr);
    ~FrmPleaseWait() override;

    // Sets Label1 to the trimmed text unless that is empty, and repaints at once: the
    // caller keeps the window's thread busy, so paint events are run here (user input is
    // left queued).
    void SetWaitMessage(const QString& pcMsg);
    QLabel* label() const { return label1_; }
    // Shows the box and returns once it is on the screen and painted: the caller's work
    // may keep the window's thread busy right after.
    void showPainted();
    // A thin bar along the bottom edge shows done of total; hidden while total is unknown.
    void setProgress(qint64 done, qint64 total);
    QProgressBar* progressBar() const { return progress_; }
    // The line under the text: what a service does for the work now (packing, copying,
    // waiting for the server); "" leaves it empty. Cut to the box's width, never widening it.
    void setStep(const QString& text);
    QLabel* stepLabel() const { return step_; }

    static int twipsToPixels(int twips);

protected:
    bool event(QEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    void fitToLabel();  // the Activate rule: width from the label, label to 600 twips
    void placeStep();
    void paintNow();
    void releaseHeld();
    QElapsedTimer painted_;  // since the text was last painted
    QString paintedStem_;    // that text without its counter
    bool held_ = false;      // counter steps wait for the next paint
    // The first activation's width is given before the box is first shown, so that the box
    // never changes its size on the screen right after it appeared.
    bool fittedBeforeShow_ = false;
    bool activatedOnce_ = false;
    QString stepText_;
    QLabel* label1_;
    QLabel* step_;
    QProgressBar* progress_;
};

}  // namespace ws
