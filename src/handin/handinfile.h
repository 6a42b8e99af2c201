#pragma once
// The hand-in file <stu_no>-<exm_no>.dat of the candidate still in the exam: scored
// anew, packed with the archive password (the answer folder as <stu_no>_<exm_no> and the
// layout's workstation database as question.mdb), copied into databak and offered on
// tab 3 for handing in.
#include <QString>

namespace ws {

class Workstation;

void genHandInFileTest1(Workstation& ws);
void genHandInFileTest2(Workstation& ws);

namespace handin {

// What a packing run needs besides the candidate: the database that goes in as
// question.mdb, the work folder and the packer.
struct PackPlan {
    QString dbFile;       // copied into the work folder as question.mdb
    QString workFolder;   // emptied first
    QString packer;       // the archiver's full path
    QString backupFolder; // the new file is copied into it
};

// Steps after the scoring: work folder, answer copy, database copy, packing (exit status
// checked: a partial archive is removed and never copied), copy into backupFolder.
// Returns "" or the failed step's text; raises a run-time failure (packer missing).
[[nodiscard]] QString packHandInFile(Workstation& ws, const PackPlan& plan, const QString& stuNo, const QString& exmNo);

// The check of a candidate and exam number before they name a folder and a file.
bool namesUsable(const QString& stuNo, const QString& exmNo);

}  // namespace handin
}  // namespace ws
