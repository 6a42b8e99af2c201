#pragma once
// The causes that a generic failure box names beside its own words: a full disk, and
// entries of another account that the user cannot remove. Each note is Chinese and says
// what to do next; the system's words stay in the log.
#include <QString>
#include <QStringList>

namespace ws {

class CFileSystem;

// Whether the file system that holds path (or the nearest folder above it that exists)
// has no free block or no free inode left for the user.
[[nodiscard]] bool diskFullAt(const QString& path);

// The note that names the full disk of folder.
QString diskFullNote(const QString& folder);

// The note for a failure with the system's error code err (0 when unknown) during an
// operation that writes into folders: it names the full disk when err says the disk is
// full (the first folder), or when one of the folders lies on a disk that is full now;
// "" otherwise.
QString fullDiskCause(int err, const QStringList& folders);

// What to change when a removal left entries of other accounts ("" when it left none of
// them): the fix never makes them the user's own.
QString foreignEntriesFix(const QString& failureText);

// The cause of a failed CFileSystem step as the operator reads it: the full disk when
// that was the cause, else the step's failure text with the fix for other accounts'
// entries.
QString fileStepCause(const CFileSystem& fs, const QStringList& folders);

// text, then each non-empty note on a line of its own (a note already in text is not
// repeated).
QString withNotes(const QString& text, const QStringList& notes);

}  // namespace ws
