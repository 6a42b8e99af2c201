#pragma once
// The proof that a run's unpacked tree is exactly what its package makes of it, by
// streaming: each entry is decompressed into memory and compared with the tree's file read
// in chunks. It writes nothing, so it needs no room, and it reads the package and the tree
// once each, whatever the number of folders. The installation's own check and the
// recovery share it.
#include <QString>
#include <QStringList>

#include <functional>

namespace upd {
namespace installing {

struct TreeProof {
    enum class Outcome {
        Same,     // every file is the package's, and nothing else is in the tree
        Differs,  // `differing` and `extra` say where
        NotMade,  // a read failed (of the package or of the tree): nothing is known
    } outcome = Outcome::NotMade;
    QStringList differing;  // files of the package that the tree lacks or holds otherwise
    QStringList extra;      // entries of the tree that the package does not make
    int rc = 0;             // NotMade: the errno of the failed read (EIO when the library says no more)
    QString why;            // NotMade: what could not be read
    QString at;             // NotMade: the folder of the failed read
};

// `packageFd` is the package (read from its start, its offset left alone), already shown
// to be the one the manifest signs; `tree` the folder it was unpacked into and made ready
// (client data, the launcher's own names and links taken out, the package beside as
// setup.rar). `tick` runs once per entry.
[[nodiscard]] TreeProof proveTree(int packageFd, const QString& tree, const std::function<void()>& tick = {});

// The tree put right where a proof found it differs: extra entries removed, each differing
// file written again from its entry under a scratch name and renamed over (never written
// in place: the program folder may share its data). 0, or the errno with *why saying
// what failed (ENOSPC: no room for a file).
[[nodiscard]] int repairTree(int packageFd, const QString& tree, const TreeProof& proof, QString* why);

// Whether an entry at these relative names never enters an installed tree: client data at
// any depth, the launcher's own working names at the top.
bool keptOutOfTree(const QStringList& parts);

}  // namespace installing
}  // namespace upd
