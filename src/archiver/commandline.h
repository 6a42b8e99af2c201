#pragma once
// The command lines of rar.exe: parsing and running them.
#include <QString>
#include <QStringList>

namespace archiver {

struct CommandLine {
    enum Command { Add, Extract };
    Command command = Add;
    bool hasPassword = false;
    bool passwordFromEnvironment = false;  // "-p" alone
    QString password;                      // "-p<password>"
    bool recurse = false;                  // -r
    bool excludeBase = false;              // -ep1
    QString archive;
    QStringList names;  // Add: the inputs; Extract: at most the destination folder
};

// Exit codes of rar.exe.
enum ExitCode { Success = 0, Failed = 1, UsageError = 2 };

// Parses the arguments after the program name. Returns "" or what is wrong.
[[nodiscard]] QString parseCommandLine(const QStringList& args, CommandLine& out);

// Parses and runs a command line in `workDir`; `error` receives the one-line reason of a
// failure. `environmentPassword` is the value of the password variable (null when unset).
[[nodiscard]] int runCommandLine(const QStringList& args, const QString& workDir, const QString& environmentPassword,
                   QString& error);

}  // namespace archiver
