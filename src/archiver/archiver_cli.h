#pragma once
// How callers start rar.exe. The password never goes on the command line, where every
// user could read it: the switch is "-p" alone and the password travels in the child's
// environment variable ARCHIVER_PASSWORD (only its owner can read /proc/<pid>/environ).
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace archiver {

inline constexpr char kPasswordVariable[] = "ARCHIVER_PASSWORD";

struct Invocation {
    QStringList arguments;            // for QProcess::setArguments
    QProcessEnvironment environment;  // for QProcess::setProcessEnvironment
};

struct AddSwitches {
    bool recurse = false;      // -r
    bool excludeBase = false;  // -ep1
};

// "a" [-p] [-r] [-ep1] -- archive names...; relative names are taken from the child's
// working folder. An empty password packs without encryption.
Invocation addCommand(const QString& archive, const QStringList& names, const QString& password = {},
                      AddSwitches switches = {},
                      const QProcessEnvironment& base = QProcessEnvironment::systemEnvironment());

// "x" [-p] -- archive [destination]; no destination: the child's working folder.
Invocation extractCommand(const QString& archive, const QString& destination = {}, const QString& password = {},
                          const QProcessEnvironment& base = QProcessEnvironment::systemEnvironment());

}  // namespace archiver
