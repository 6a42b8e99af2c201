#pragma once
// Answer trees that come out of an archive (a restore, a hand-in file, a second scoring)
// are checked before they are moved into an answer folder. The exam client never writes a
// link there, so any link is refused: wherever the tree finally lands, nothing in it can
// then lead outside that folder.
#include <QString>

namespace ws {

// The path (relative to folder) of the first symbolic link (or other entry that is neither
// a file nor a folder) found in the tree below folder, links never followed; "" when there
// is none. A folder that cannot be read is
// reported by its own path, as a tree that cannot be vouched for.
QString linkInAnswerTree(const QString& folder);

// The folder as the file system resolves it: the configured answer folder may itself be a
// link (a station keeps its answers on another volume). "" when it does not exist.
QString resolvedFolder(const QString& folder);

// The operator's message for a refused tree: names the archive entry.
QString answerTreeLinkMessage(const QString& relativePath);

// How much an answer folder holds, as the questions about replacing it say it: whole KB
// rounded up below a megabyte, MB with one decimal above ("12 KB", "3.4 MB").
QString answerSizeText(qint64 bytes);

}  // namespace ws
