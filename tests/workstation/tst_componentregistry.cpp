// The registration program when the registry cannot be written: it fails with the reason
// (a full disk named as such, and where the registry's path came from), and the registry,
// other components' entries included, stays as it was.
#include "support/files.h"
#include "support/judgecomponent.h"
#include "updater/clientfixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray kRegistry = "Other.thing=/opt/other/libother.so\n";

// Gives the permission bits, with set-id and sticky bits kept by the 07777 mask, without following
// a symlink; a failed lstat gives 0, so a missing registry never equals 0600.
mode_t modeOf(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

class TestComponentRegistry : public QObject {
    Q_OBJECT
private slots:
    void registrationThatCannotWrite_data();
    void registrationThatCannotWrite();
};

void TestComponentRegistry::registrationThatCannotWrite_data() {
    // The full-disk row expects exit code 6 and a message that names a full disk; the other row
    // expects code 4 and a general failure to update.
    QTest::addColumn<bool>("fullDisk");  // else a write that fails past a file size limit
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said");
    QTest::newRow("full disk") << true << 6 << "所在的磁盘已满";
    QTest::newRow("write fails") << false << 4 << "未能更新";
}

void TestComponentRegistry::registrationThatCannotWrite() {
    QFETCH(bool, fullDisk);
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    QTemporaryDir dir;
    const QString folder = dir.filePath("registry");
    QVERIFY(QDir().mkdir(folder));
    // Keeps the folder private even when the tmpfs cannot be mounted and the second row runs on
    // the plain temporary folder.
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    pkgtest::Tmpfs tmpfs(folder, "size=256k,mode=0700");
    // Only the full-disk row needs the 256k file system; the file-size row goes on without it.
    if (fullDisk && !tmpfs.mounted()) QSKIP("a small file system needs root");
    const QString registry = writeSettingsFile(folder + "/components.ini", kRegistry);
    QProcess reg;
    if (fullDisk) {
        // Fills the small file system in 4096-byte chunks until write returns 0 or -1, so the
        // registration finds no room. The filler is made before the snapshot, so it counts as
        // already present.
        const int fd = ::open(QFile::encodeName(folder + "/filler").constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(fd >= 0);
        const QByteArray chunk(4096, 'f');
        while (::write(fd, chunk.constData(), size_t(chunk.size())) > 0) {
        }
        ::close(fd);
    } else {
        // This runs in the child before exec. Ignoring SIGXFSZ makes a write past the limit fail
        // instead of killing the program. The limit of 35 + 8 = 43 bytes leaves room for the
        // current entry but not for another.
        reg.setChildProcessModifier([] {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{rlim_t(kRegistry.size() + 8), rlim_t(kRegistry.size() + 8)};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        });
    }
    const QStringList before = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    // The path is passed with --registry, so the message must say the path came from the command
    // line.
    reg.start(QStringLiteral(PROJECT_BINARY_DIR "/bin/regcomponent"), {"register", kJudgeStandIn, "--registry", registry});
    QVERIFY(reg.waitForFinished(60000));
    const QString err = QString::fromUtf8(reg.readAllStandardError());
    QCOMPARE(reg.exitStatus(), QProcess::NormalExit);
    QCOMPARE(reg.exitCode(), exitCode);
    // The message must hold the path, then its source, then the reason, in that order.
    QVERIFY2(err.contains(registry + "（命令行 --registry）" + said), qPrintable(err));
    QCOMPARE(readFile(registry), kRegistry);
    QCOMPARE(modeOf(registry), mode_t(0600));
    // nothing left beside it but the lock file
    QStringList after = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    // A lock file may be left; any other new entry, such as a temporary copy, fails the
    // comparison.
    after.removeAll("components.ini.lock");
    QCOMPARE(after, before);
}

QTEST_GUILESS_MAIN(TestComponentRegistry)
#include "tst_componentregistry.moc"
