#pragma once
// The wait box: a modeless, title-less box with an hourglass pointer that tells the
// operator a long operation is running. Both programs carry it; they differ only in the
// place and font of the text.
#include <QWidget>

class QLabel;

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

    static int twipsToPixels(int twips);

protected:
    bool event(QEvent* e) override;

private:
    void fitToLabel();  // the Activate rule: width from the label, label to 600 twips
    QLabel* label1_;
};

}  // namespace ws
