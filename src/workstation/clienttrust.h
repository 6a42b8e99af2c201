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
// the folder it writes into) must not run: each folder (or the setting that names it) that
// is untrusted, then `notDone` (for the first), then why and what to change at every entry
// that fails, so that one round of the fixes is enough. The client folder's part also
// names the programs in it that the operations start (the archiver, the scoring helper)
// when they fail, and says that the folder belongs to one account, the one that uses both
// this tool and the launcher, or that the administrator decides. "" when it may run.
// `title` gets a box title that says which kind of folder failed.
QString refusal(const Workstation& ws, Acts acts, const QString& target, const QString& notDone,
                QString* title = nullptr);

// The operator's message when this user cannot write what such an operation writes into:
// the client folder, its work and record folders, the answer folder. It names every such
// folder, its owner and what to change, said to whoever can change it: never to run this
// program as another account or root; a folder of root's may be given by root (only what
// root installed), another account's only as the administrator decides, what that account
// left in it staying its own. "" when all can be written.
QString writeRefusal(const Workstation& ws, Acts acts, const QString& notDone);

// False, after one box that names every folder that fails, why and what to change, when
// the operation must not run: a folder fails the trust rule, or the user cannot write it.
bool mayAct(Workstation& ws, Acts acts, const QString& target = {});

// Wraps every entry of the table that writes, removes or runs anything in those folders,
// so that none of them runs past the rule; the entries that only read stay as they are.
void gateOperations(Operations& ops);

}  // namespace ws
