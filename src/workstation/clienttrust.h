#pragma once
// Quillet acts in the client folder, the answer folder and the folders that settings name
// only when they pass the trust rule that the launcher applies (Settings::folderTrustProblem):
// another account that can write there could swap a link in and turn a removal, copy or run
// against the user's own files.
#include <QString>

namespace ws {

class Workstation;
struct Operations;

// Why the client folder may not be acted in; "" when it may.
QString clientFolderProblem(const Workstation& ws);

// Why the answer folder CZKT may not be used (judged where it is, or while it is missing at
// the nearest folder above it, where it would be made). "" when it may be used.
QString answerFolderProblem(const Workstation& ws);

// Why `folder` may not be written into when it lies in the folder that paths/default_folder
// or paths/answer_root names (the named folder, or the folder the target lies in, fails the
// rule); "" for any other folder (the operator chose it) and when it may be used.
QString defaultFolderProblem(const Workstation& ws, const QString& folder);

// The folders an operation acts in, besides the client folder.
enum class Acts { ClientOnly, WithAnswers };

// The operator's message when an operation that acts in those folders (and in `target`,
// the folder it writes into) must not run: which folder (or the setting that names it) is
// untrusted, then `notDone`, then why and what to change. "" when it may run. `title` gets a
// box title that says which kind of folder failed.
QString refusal(const Workstation& ws, Acts acts, const QString& target, const QString& notDone,
                QString* title = nullptr);

// The operator's message when this user cannot write what such an operation writes into:
// the client folder, its work and record folders, the answer folder. It names the folder,
// its owner and what to change, said to whoever can change it. "" when all can be written.
QString writeRefusal(const Workstation& ws, Acts acts, const QString& notDone);

// False, after one box that names the folder, why and what to change, when the operation
// must not run: a folder fails the trust rule, or the user cannot write it.
bool mayAct(Workstation& ws, Acts acts, const QString& target = {});

// Wraps every entry of the table that writes, removes or runs anything in those folders,
// so that none of them runs past the rule; the entries that only read stay as they are.
void gateOperations(Operations& ops);

}  // namespace ws
