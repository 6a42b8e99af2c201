#pragma once
// Packing into ZIP (AES-256 when a password is given) and unpacking ZIP and RAR, the work
// behind rar.exe. Both stream file data in fixed-size blocks.
#include <QString>
#include <QStringList>

namespace archiver {

struct PackOptions {
    QString password;          // empty: no encryption
    bool recurse = false;      // -r: a "folder\*" input also takes its subfolders
    bool excludeBase = false;  // -ep1: names start below the folder that holds each input
};

// Adds `inputs` (files, folders, or "folder\*" / "*" for a folder's contents; "\" and "/"
// both separate) to `archive`. Relative paths are taken from `workDir`. A named folder is
// added with its whole tree. When `archive` already exists, its entries stay unless an
// input replaces one of the same name. The archive is written under a temporary name and
// renamed at the end, so a failure leaves the old file (or none) in place.
// Returns "" on success, otherwise the reason.
QString pack(const QString& archive, const QStringList& inputs, const QString& workDir,
             const PackOptions& options = {});

// Extracts every entry of `archive` (ZIP, RAR 4, RAR 5) below `destination` (created when
// missing), overwriting files of the same name. Refuses absolute names, "..", links and
// names that would lead outside `destination`. Each file is written under a temporary
// name and renamed when complete. Returns "" on success, otherwise the reason.
QString extract(const QString& archive, const QString& destination, const QString& password = {});

}  // namespace archiver
