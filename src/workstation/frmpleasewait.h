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

    static int twipsToPixels(int twips);

protected:
    bool event(QEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    void fitToLabel();  // the Activate rule: width from the label, label to 600 twips
    void paintNow();
    void releaseHeld();
    QElapsedTimer painted_;  // since the text was last painted
    QString paintedStem_;    // that text without its counter
    bool held_ = false;      // counter steps wait for the next paint
    QLabel* label1_;
    QProgressBar* progress_;
};

}  // namespace ws
