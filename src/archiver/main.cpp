// rar.exe: the archiver of hand-in, answer-data and problem-data archives.
//
//   rar.exe a [-p|-p<password>] [-r] [-ep1] <archive> <file|folder|folder\*>...
//   rar.exe x [-p|-p<password>] <archive> [<destination folder>]
//
// Switches may stand anywhere after the command; "--" ends them. "\" and "/" both separate.
// Packing writes ZIP (AES-256 when a password is given); unpacking reads ZIP and RAR.
//
// Password: "-p<password>" takes the password from the command line (for lines typed by
// hand). Programs must not do that, since every user can read a command line: they pass
// "-p" alone and put the password into the child's environment variable ARCHIVER_PASSWORD
// (archiver_cli.h builds such calls). "-p" without that variable set is an error.
//
// Exit status: 0 done, 1 failed, 2 wrong command line; a failure prints one line on stderr.
#include "archiver/archiver_cli.h"
#include "archiver/commandline.h"

#include <QDir>
#include <QStringList>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>

int main(int argc, char** argv) {
    // Names are UTF-8 whatever the caller's locale says.
    std::setlocale(LC_ALL, "");
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");

    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    const QString envPassword = qEnvironmentVariable(archiver::kPasswordVariable);
    ::unsetenv(archiver::kPasswordVariable);

    if (args.isEmpty()) {
        std::fputs("usage: rar.exe a [-p] [-r] [-ep1] ARCHIVE FILE... | rar.exe x [-p] ARCHIVE [FOLDER]\n", stderr);
        return archiver::UsageError;
    }
    QString error;
    const int code = archiver::runCommandLine(args, QDir::currentPath(), envPassword, error);
    if (code != archiver::Success)
        std::fprintf(stderr, "rar.exe: %s\n", error.simplified().toLocal8Bit().constData());
    return code;
}
