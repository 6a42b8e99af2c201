#pragma once
// Handing in a chosen hand-in file (tab 3): unpack, deliver, send the result message,
// record the hand-in in the workstation database, end the browsers and the exam client.
// The second scoring of a hand-in file (tab 6) unpacks the same way.
#include <QString>

namespace ws {

class Workstation;

void handInFromFile(Workstation& ws, const QString& filePath);

// Unpacks a hand-in file into the work folder `twice` and puts its answer files into the
// answer folder; true when that was done, otherwise false after a message that says why
// (nothing when the operator declined). Answers already in the answer folder that differ
// from the file's are first moved to a folder beside it (its path in keptAside).
[[nodiscard]] bool unpackTwiceFile(Workstation& ws, const QString& filePath, QString* keptAside = nullptr);
// Scores a hand-in file again and packs a new one into databak/twice. Refused while an
// exam runs on this workstation: the scoring replaces the answer folder.
void genTwiceHandInFile(Workstation& ws, const QString& filePath);

namespace handin {

enum class Unpacked { Done, NoPacker, FolderFailed, NotUnpacked, HoldsLink };
// Clears workFolder (made when missing), copies the program folder's rar.exe and the file
// (as move<stuNo>.dat) into it and unpacks there. Done only when the archiver succeeded
// and left question.mdb and a folder <stuNo>_<exam>. Shows the missing packer's box.
// HoldsLink: the unpacked tree holds a link (its relative path in `link`); the work folder
// is emptied again and nothing else has been touched. FolderFailed: `failure` says which
// step failed and why; the work folder is left as far as it got.
[[nodiscard]] Unpacked unpackHandIn(Workstation& ws, const QString& filePath, const QString& workFolder, const QString& stuNo,
                      QString* link = nullptr, QString* failure = nullptr);

// True when the layout's workstation database has a candidate whose exam has not ended.
bool examRunningHere(Workstation& ws);

}  // namespace handin
}  // namespace ws
