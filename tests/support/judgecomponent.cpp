#include "support/judgecomponent.h"

#include "support/files.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

QString trustedCopy(const QString& builtLibrary) {
    // One folder of the user's (mode 0700) for every test program of the run (the suite
    // names it, and removes it at its end), so that a test program killed in a test leaves
    // nothing behind; a copy is replaced by renaming when the library was built again.
    const QFileInfo built(builtLibrary);
    if (!built.exists()) return builtLibrary;
    QString folder = qEnvironmentVariable("EXAMWS_TEST_LIBRARIES");
    if (folder.isEmpty()) folder = QDir::tempPath() + QStringLiteral("/examws-test-libraries-%1").arg(::getuid());
    const QByteArray dir = QFile::encodeName(folder);
    ::mkdir(dir.constData(), 0700);
    struct stat st {};
    // lstat does not follow a link, so only a real folder owned by this user with no group or
    // other permission bits is used.
    if (::lstat(dir.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return builtLibrary;
    // The first 16 hex digits of a SHA-256 of the built path keep libraries of the same name from
    // different build trees apart.
    const QByteArray tag = QCryptographicHash::hash(builtLibrary.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    const QString copy = QFile::decodeName(dir) + '/' + QString::fromLatin1(tag) + '-' + built.fileName();
    const QFileInfo existing(copy);
    // The copy carries the built file's modification time, so equal size and time mean it is
    // current and is reused.
    if (existing.exists() && existing.size() == built.size() && existing.lastModified() == built.lastModified())
        return copy;
    // The process id keeps concurrent test programs from writing the same partial file; rename
    // then replaces the copy in one step.
    const QString part = copy + QStringLiteral(".part-%1").arg(::getpid());
    QFile::remove(part);
    QFile f(part);
    if (!QFile::copy(builtLibrary, part) || !f.open(QIODevice::ReadWrite) ||
        !f.setFileTime(built.lastModified(), QFileDevice::FileModificationTime) ||
        !f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther)) {
        QFile::remove(part);
        return builtLibrary;
    }
    f.close();
    if (::rename(QFile::encodeName(part).constData(), QFile::encodeName(copy).constData()) != 0) {
        QFile::remove(part);
        return builtLibrary;
    }
    return copy;
}

StandInComponent::StandInComponent(ClientFolder& client, const QString& library) : client_(client) {
    registry_ = client.root() + "/components.ini";
    scriptFile_ = client.root() + "/judge-script.txt";
    callsFile_ = client.root() + "/judge-calls.txt";
    writeSettingsFile(registry_, ("Tarrowin.judge=" + library + "\n").toUtf8());
    // An empty script and no call record, so each component starts with no script lines and
    // calls() empty.
    writeFile(scriptFile_, "");
    QFile::remove(callsFile_);
    auto& settings = client.ws().settings;
    settings.set("components", "registry", registry_);
    QFile::remove(client.path("judgehost"));
    // Copied with the helper's own permissions so that the copy stays executable.
    if (!QFile::copy(kJudgeHost, client.path("judgehost")) ||
        !QFile::setPermissions(client.path("judgehost"), QFile::permissions(kJudgeHost)))
        qFatal("cannot install the judgement helper");
    qputenv("EXAMWS_JUDGE_SCRIPT", scriptFile_.toUtf8());
    qputenv("EXAMWS_JUDGE_CALLS", callsFile_.toUtf8());
}

StandInComponent::~StandInComponent() {
    qunsetenv("EXAMWS_JUDGE_SCRIPT");
    qunsetenv("EXAMWS_JUDGE_CALLS");
}

void StandInComponent::script(const QStringList& lines) { writeFile(scriptFile_, (lines.join('\n') + '\n').toUtf8()); }

QStringList StandInComponent::calls() const { return readLines(callsFile_); }

QStringList StandInComponent::callsOf(const QString& name) const {
    QStringList out;
    for (const QString& c : calls())
        if (c == name || c.startsWith(name + '|')) out << c;
    return out;
}
