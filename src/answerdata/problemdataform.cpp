#include "answerdata/problemdataform.h"

#include "answerdata/frmbakdes.h"

#include <QApplication>
#include <QEvent>

namespace ws {

namespace {

// The window is disabled while its run works; a close request then (the title bar's close
// box) would take the window away from under the run.
class RefuseCloseWhileDisabled : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close) {
            const auto* form = qobject_cast<QWidget*>(watched);
            if (form && !form->isEnabled()) {
                event->ignore();
                return true;
            }
        }
        return false;
    }
};

}  // namespace

void openProblemDataForm(Workstation& ws) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* open = qobject_cast<frmBakDes*>(w);
        if (open && open->isVisible()) {
            open->raise();
            open->activateWindow();
            return;
        }
    }
    // A window of the main window: it goes with it.
    auto* form = new frmBakDes(ws, QApplication::activeWindow());
    form->setAttribute(Qt::WA_DeleteOnClose);
    form->installEventFilter(new RefuseCloseWhileDisabled(form));
    form->show();
}

}  // namespace ws
