/*
 * Collects the visible top-level windows that are frmBakDes forms.
 */
#include "support/problemforms.h"

#include <QApplication>

QList<ws::frmBakDes*> openProblemForms() {
    QList<ws::frmBakDes*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* f = qobject_cast<ws::frmBakDes*>(w); f && f->isVisible()) out << f;
    return out;
}
