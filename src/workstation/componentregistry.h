#pragma once
// The component registry: which library provides a program identifier. One file,
// outside the program folder (setting components/registry), lines
// "program identifier=absolute library path". Registration writes it; scoring reads it.
#include "platform/settings.h"

#include <QMap>
#include <QString>
#include <QStringList>

namespace ws::components {

// The registry file that the settings name.
QString registryFile(const platform::Settings& settings);

// Why the registry file is not used ("" when it is, or when it is missing): it names the
// libraries the tools load, so one that someone else could have written or replaced
// (platform::Settings::trustProblem) is ignored.
[[nodiscard]] QString untrusted(const QString& file);

// Where the registry's path came from, as a message names it.
enum class Origin { Setting, CommandLine };

// Why the registry may not be written or used ("" when it may), naming it and where its
// path came from: its folder (or, while missing, the nearest folder above it) must pass
// the folder rule, and the file the file rule (as untrusted()). Makes nothing.
[[nodiscard]] QString registryProblem(const QString& file, Origin origin = Origin::Setting);

// Every entry of the file; empty when it is missing, unreadable or not trusted. Program identifiers
// compare without regard to case, as the old registry did.
QMap<QString, QString> readAll(const QString& file);

// The library path registered for progId; "" when none.
QString lookup(const QString& file, const QString& progId);

// Records each of progIds as provided by libraryPath (absolute), replacing earlier
// entries of those identifiers. Written under a lock, the file replaced as a whole
// (platform::replaceFile; mode 0600 when new); the entries of a file that is not trusted
// are dropped. False with `error` set when an identifier or the path holds '=', a line
// break or NUL, or when the registry could not be read or written: then it is as it was,
// and `cause` is the errno (0 for the refusals).
[[nodiscard]] bool add(const QString& file, const QStringList& progIds, const QString& libraryPath,
         QString* error = nullptr, int* cause = nullptr);

// Removes every entry that names libraryPath, as add() writes.
[[nodiscard]] bool removeLibrary(const QString& file, const QString& libraryPath, QString* error = nullptr,
                   int* cause = nullptr);

}  // namespace ws::components
