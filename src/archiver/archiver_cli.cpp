/*
 * Builds the arguments and environment for starting the archiver program as a child process. Both
 * builders pass the password through withPassword, so the argument list carries at most the bare
 * "-p" switch and any password travels only in the returned environment.
 */
#include "archiver/archiver_cli.h"

namespace archiver {
namespace {

// The password (or its absence) for the child; an inherited value never leaks through.
QProcessEnvironment withPassword(QProcessEnvironment env, const QString& password) {
    // Removing the variable first means an inherited value from `base` never reaches the child
    // when `password` is empty, and any existing value is replaced otherwise.
    env.remove(QLatin1String(kPasswordVariable));
    if (!password.isEmpty()) env.insert(QLatin1String(kPasswordVariable), password);
    return env;
}

}  // namespace

Invocation addCommand(const QString& archive, const QStringList& names, const QString& password,
                      AddSwitches switches, const QProcessEnvironment& base) {
    Invocation call;
    call.arguments << QStringLiteral("a");
    if (!password.isEmpty()) call.arguments << QStringLiteral("-p");
    if (switches.recurse) call.arguments << QStringLiteral("-r");
    if (switches.excludeBase) call.arguments << QStringLiteral("-ep1");
    // "--" ends the switches, so an archive or name starting with "-" stays a name; with a
    // password and recurse the list reads a -p -r -- archive names.
    call.arguments << QStringLiteral("--") << archive << names;
    call.environment = withPassword(base, password);
    return call;
}

Invocation extractCommand(const QString& archive, const QString& destination, const QString& password,
                          const QProcessEnvironment& base) {
    Invocation call;
    call.arguments << QStringLiteral("x");
    if (!password.isEmpty()) call.arguments << QStringLiteral("-p");
    call.arguments << QStringLiteral("--") << archive;
    if (!destination.isEmpty()) call.arguments << destination;
    call.environment = withPassword(base, password);
    return call;
}

}  // namespace archiver
