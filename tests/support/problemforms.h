#pragma once
// The problem-data description windows that are on the screen.
#include "answerdata/frmbakdes.h"

#include <QList>

QList<ws::frmBakDes*> openProblemForms();
