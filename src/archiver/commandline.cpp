/*
 * Parses an archiver command line into a CommandLine and then runs it through pack() or extract().
 * parseCommandLine resets the output, reads the command word, then splits the remaining arguments
 * into switches and positional names. runCommandLine then settles where the password comes from
 * and makes the extract paths absolute before calling the archive code.
 */
#include "archiver/commandline.h"

#include "archiver/archive.h"
#include "archiver/archiver_cli.h"

namespace archiver {

QString parseCommandLine(const QStringList& args, CommandLine& out) {
    // Resetting first means a failed parse never leaves values from an earlier call in `out`.
    out = CommandLine{};
    if (args.isEmpty()) return QStringLiteral("no command given");
    const QString command = args.first().toLower();
    if (command == QLatin1String("a")) out.command = CommandLine::Add;
    else if (command == QLatin1String("x")) out.command = CommandLine::Extract;
    else return QStringLiteral("unknown command \"%1\" (a: add, x: extract)").arg(args.first());

    QStringList positional;
    bool switches = true;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        // A switch is "-" followed by a letter, so names such as "-.dat" stay names.
        if (switches && arg == QLatin1String("--")) {
            // After "--", every later argument is positional, a second "--" or "-r" included.
            switches = false;
        } else if (switches && arg.size() >= 2 && arg.at(0) == '-' && arg.at(1).isLetter()) {
            const QString lower = arg.toLower();
            if (lower == QLatin1String("-r")) {
                out.recurse = true;
            } else if (lower == QLatin1String("-ep1")) {
                out.excludeBase = true;
            } else if (lower == QLatin1String("-p")) {
                out.hasPassword = true;
                out.passwordFromEnvironment = true;
                out.password.clear();
            } else if (lower.startsWith(QLatin1String("-p"))) {
                out.hasPassword = true;
                out.passwordFromEnvironment = false;
                out.password = arg.mid(2);
            } else {
                return QStringLiteral("unknown switch %1").arg(arg);
            }
        } else {
            positional << arg;
        }
    }
    if (positional.isEmpty()) return QStringLiteral("no archive name given");
    // The first positional argument is the archive; for Extract, what remains is at most the
    // destination.
    out.archive = positional.takeFirst();
    if (out.command == CommandLine::Add && positional.isEmpty()) return QStringLiteral("no files to add");
    if (out.command == CommandLine::Extract && positional.size() > 1)
        return QStringLiteral("more than one destination folder given");
    out.names = positional;
    return {};
}

int runCommandLine(const QStringList& args, const QString& workDir, const QString& environmentPassword,
                   QString& error) {
    CommandLine cl;
    error = parseCommandLine(args, cl);
    if (!error.isEmpty()) return UsageError;
    QString password = cl.password;
    if (cl.passwordFromEnvironment) {
        // An empty or unset variable is refused, so "-p" never quietly packs or extracts without a
        // password.
        if (environmentPassword.isEmpty()) {
            error = QStringLiteral("-p given without a password in %1").arg(QLatin1String(kPasswordVariable));
            return UsageError;
        }
        password = environmentPassword;
    }
    QString archive = cl.archive;
    archive.replace('\\', '/');
    if (cl.command == CommandLine::Add) {
        PackOptions options;
        options.password = password;
        options.recurse = cl.recurse;
        options.excludeBase = cl.excludeBase;
        error = pack(archive, cl.names, workDir, options);
    } else {
        // For Extract, relative paths are joined to workDir after backslashes become slashes, so
        // "sub\a.rar" run in "/home/u" becomes "/home/u/sub/a.rar".
        if (!archive.startsWith('/')) archive = workDir + '/' + archive;
        QString destination = cl.names.isEmpty() ? workDir : cl.names.first();
        destination.replace('\\', '/');
        if (!destination.startsWith('/')) destination = workDir + '/' + destination;
        error = extract(archive, destination, password);
    }
    // Any failure reported by pack or extract maps to Failed, while parse and password problems
    // have already returned UsageError.
    return error.isEmpty() ? Success : Failed;
}

}  // namespace archiver
