#pragma once
// Whether the candidate's operation answers are in the answer folder CZKT.
#include "workstation/workstation.h"

#include <QString>

namespace ws {

// "yes" when every operation question of stuNo in exam exmNo has what its type expects in
// the answer folder, else the message of the first one that has not. Raises a VbError
// when the database cannot be read, a key is needed but empty, or a folder cannot be
// listed. The answer folder itself may be a link; links below it are never followed and
// a key never leads outside it.
QString checkAnswerFolders(Workstation& ws, const QString& stuNo, const QString& exmNo);

// True when folder or a folder below it holds a file whose extension (lower-cased) is one
// of the "|"-separated kinds. Raises when a folder cannot be listed.
bool checkFileExt(const QString& folder, const QString& kinds);

}  // namespace ws
