#pragma once
// The launcher's file-system helper: the workstation's CFileSystem with the launcher's
// rule that a copy, move, rename or delete never leaves an error pending; the caller
// learns of a failure from the returned number alone. Only a failed folder creation
// stays pending in the caller's context.
#include "platform/errors.h"

#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>

namespace upd {

class CFileSystem {
public:
    explicit CFileSystem(platform::PendingError& err) : err_(err) {}

    [[nodiscard]] std::int32_t DelFolderOrFile(const QString& strFileOrFolderName);
    [[nodiscard]] std::int32_t DelFolderOrFileToRecycled(const QString& strFileOrFolderName);
    [[nodiscard]] std::int32_t CopyFolderOrFile(const QString& strFileorFolderFrom, const QString& strFileorFolderto);
    [[nodiscard]] std::int32_t ReNameFolderOrFile(const QString& strFileorFolderFrom, const QString& strFileorFolderto);
    [[nodiscard]] std::int32_t MoveFolderOrFile(const QString& strFileorFolderFrom, const QString& strFileorFolderto);
    [[nodiscard]] std::int32_t CreateFolder(const QString& strfolder);
    // Empties by descriptor: a folder that is a link, another account's or writable by
    // others is not emptied, and entries of another account inside stay (left() names
    // them); the result is then not 0.
    [[nodiscard]] std::int32_t ClearOrCreateFolder(const QString& pcFolderName);
    // The copy that makes missing folders without asking.
    [[nodiscard]] std::int32_t CopyFolder(const QString& strFileorFolderFrom, const QString& strFileorFolderto);

    // What the last ClearOrCreateFolder left in place, one text per entry naming it.
    const QStringList& left() const { return left_; }

private:
    platform::PendingError& err_;
    QStringList left_;
};

}  // namespace upd
