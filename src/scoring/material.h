#pragma once
// The original answer material of a candidate's operation questions, written into a
// chosen folder (tab 5 of the main window).
#include "workstation/workstation.h"

#include <QString>

namespace ws {

// TEST2 layout: the files stored in Filedata.dat, below <target>/<stu_no>; the target
// ("" = tmp in the program folder) is emptied first, after the operator's Yes. A target
// that is the home, program or answer folder, or a folder above one of them, is refused.
void genAnswerMaterialTest2(Workstation& ws, const QString& stuNo, const QString& targetFolder);

// TEST1 layout: the material folders of the client's installation copied into the target.
void genAnswerMaterialTest1(Workstation& ws, const QString& stuNo, const QString& targetFolder);

// Writes the stored entries of question qstNo below destination. Raises on a failure
// other than a file whose access is denied (that question's other entries are skipped).
void SaveQuestionFiles(Workstation& ws, const QString& qstNo, const QString& destination);

// Makes the folders of relativePath below destination (for a file, all but its last
// part). relativePath receives its "\" form. Raises when a part is absolute, "..", or
// not a plain name, or when a folder cannot be made.
void CreateFolderChain(Workstation& ws, QString& relativePath, const QString& destination, int kind);

}  // namespace ws
