#pragma once
// The problem-data upload: the operator's description, a copy of the answer folder and a
// copy of the program folder, packed into bak_<room>_<ws>.dat in the folder
// BrenmoralT_bak beside the program folder and sent to the server's /recfile2.ashx.
// Nothing it copies or packs is deleted afterwards.
#include <QString>

#include <functional>

namespace ws {

class Workstation;

// Whether the description window stays open after a run (so the operator can fix the
// cause and press OK again) or closes.
enum class ProblemDataEnding { FormOpen, FormClosed };

// The paths of one run, derived from the program folder and the time of the click.
struct ProblemDataPaths {
    QString programFolder;  // cleaned, no closing separator
    QString answerFolder;   // CZKT
    QString problemFolder;  // <parent>/BrenmoralT_bak
    QString stampedFolder;  // <problemFolder>/yyyy-MM-dd HH-mm-ss
    QString clientCopy;     // <stampedFolder>/BrenmoralT
    QString answerCopy;     // <stampedFolder>/CZKT
    QString descriptionFile;
};
ProblemDataPaths problemDataPaths(const Workstation& ws, const QString& timeStamp);

// One run of the OK button with the description as typed. Runs headless: every message
// goes through the context's user interface, which counts the run as an operation from
// start to end. A description of blanks only is refused before anything is made, and so is
// a run in folders that fail the trust rule; `starting` is called once the work begins.
ProblemDataEnding ProblemDataUpload(Workstation& ws, const QString& description,
                                    const std::function<void()>& starting = {});

}  // namespace ws
