// The one way a file is replaced on its own: the whole new content, or the old file exactly
// as it was (bytes and mode) with nothing left beside it; and the files the programs
// replace (client.ini, the settings, the component registry) go that way. Neither a
// replacement nor a copy carries what another account chose into the user's file.
#include "platform/durable.h"
#include "platform/filecopy.h"
#include "platform/inifile.h"
#include "support/childsignals.h"
#include "support/files.h"
#include "updater/clientfixture.h"
#include "workstation/componentregistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

mode_t modeOf(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

QStringList entriesOf(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

// Writes into regular files fail past `bytes` (EFBIG) while it lives: a failing write that
// any user can make, in this process alone.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        oldSignal_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lower = old_;
        lower.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldSignal_);
    }

private:
    rlimit old_ {};
    void (*oldSignal_)(int) = nullptr;
};

const QByteArray kIni = "; kept\r\n[initInfo]\r\nserver=http://old\r\nunitno=u1\r\n\r\n[SQLSERVER]\r\nSERVERNAME=old\r\n";
const QByteArray kRegistry = "Other.thing=/opt/other/libother.so\nStand.quick=/opt/quick/libquick.so\n";

// One of the files the programs replace, written as they write it; the errno when it
// failed (-1 when it failed without one).
struct Writer {
    QByteArray old;
    mode_t mode;
    std::function<int(const QString&)> write;
};

Writer writerFor(const QString& name) {
    if (name == "client.ini")
        return {kIni, 0644, [](const QString& f) {
                    int e = 0;
                    return platform::ini::write(f, "initInfo", "server", "http://new-" + QString(300, 'x'), &e) ? 0 : e ? e : -1;
                }};
    if (name == "settings")
        return {kIni, 0600, [](const QString& f) {
                    int e = 0;
                    const bool ok = platform::ini::write(f, {{"SQLSERVER", "SERVERNAME", QString(200, 's')},
                                                             {"SQLSERVER", "SERVERPWD", QString(200, 'p')},
                                                             {"SQLSERVER", "CHECKED", "1"}},
                                                         &e);
                    return ok ? 0 : e ? e : -1;
                }};
    return {kRegistry, 0600, [](const QString& f) {
                int e = 0;
                const bool ok = ws::components::add(f, {"Tarrowin.judge"}, "/opt/judge/" + QString(200, 'j') + ".so", nullptr, &e);
                return ok ? 0 : e ? e : -1;
            }};
}

}  // namespace

class TestDurableWrite : public QObject {
    Q_OBJECT
private slots:
    void replaces_data();
    void replaces();
    void failedWriteLeavesTheOldFile_data();
    void failedWriteLeavesTheOldFile();
    void fullDiskLeavesTheOldFile_data();
    void fullDiskLeavesTheOldFile();
    void copyIsNeverWritableByOthers_data();
    void copyIsNeverWritableByOthers();
};

void TestDurableWrite::replaces_data() {
    QTest::addColumn<QString>("before");  // "", "file MODE", "other MODE", "link", "dangling", "folder"
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("mode");  // of what the path names afterwards
    QTest::newRow("new file: the mode asked for") << "" << 0 << 0600;
    QTest::newRow("file keeps its mode") << "file 0640" << 0 << 0640;
    QTest::newRow("read-only file keeps its mode") << "file 0444" << 0 << 0444;
    QTest::newRow("own set-ID file: set-ID and sticky bits dropped") << "file 07755" << 0 << 0755;
    // the user's new file, with the mode asked for (0600), not the other account's 0777
    QTest::newRow("another account's file: mode of a new file") << "other 06777" << 0 << 0600;
    QTest::newRow("link: the file it names is replaced") << "link" << 0 << 0604;
    QTest::newRow("link to nothing") << "dangling" << ENOENT << 0;
    QTest::newRow("folder in its place") << "folder" << EISDIR << 0;
}

void TestDurableWrite::replaces() {
    QFETCH(QString, before);
    QFETCH(int, result);
    QFETCH(int, mode);
    QTemporaryDir dir;
    const QString file = dir.filePath("f.ini"), target = dir.filePath("target.ini");
    const QStringList w = before.split(u' ');
    if (w[0] == "other" && ::geteuid() != 0) QSKIP("a file of another account needs root to make");
    if (w[0] == "file" || w[0] == "other") {
        writeFile(file, "old");
        if (w[0] == "other") QCOMPARE(::chown(QFile::encodeName(file).constData(), 65534, 65534), 0);
        QCOMPARE(::chmod(QFile::encodeName(file).constData(), mode_t(w[1].toUInt(nullptr, 8))), 0);
    } else if (w[0] == "link" || w[0] == "dangling") {
        if (w[0] == "link") {
            writeFile(target, "old");
            QCOMPARE(::chmod(QFile::encodeName(target).constData(), 0604), 0);
        }
        QVERIFY(QFile::link("target.ini", file));
    } else if (w[0] == "folder") {
        QVERIFY(QDir().mkdir(file));
    }
    const QStringList entries = entriesOf(dir.path());
    QCOMPARE(platform::replaceFile(file, "new\n", 0600), result);
    // nothing left beside it, and no new name
    QCOMPARE(entriesOf(dir.path()), w[0].isEmpty() ? QStringList{"f.ini"} : entries);
    if (result) return;
    QCOMPARE(readFile(file), QByteArray("new\n"));
    QCOMPARE(modeOf(w[0] == "link" ? target : file), mode_t(mode));
    if (w[0] == "link") QVERIFY(QFileInfo(file).isSymLink());
}

void TestDurableWrite::failedWriteLeavesTheOldFile_data() {
    QTest::addColumn<QString>("writer");
    for (const char* name : {"client.ini", "settings", "registry"}) QTest::newRow(name) << name;
}

// A write that fails part way (a short write, then EFBIG) leaves the file as it was.
void TestDurableWrite::failedWriteLeavesTheOldFile() {
    QFETCH(QString, writer);
    const Writer w = writerFor(writer);
    QTemporaryDir dir;
    const QString file = dir.filePath("file.ini");
    writeFile(file, w.old);
    QCOMPARE(::chmod(QFile::encodeName(file).constData(), w.mode), 0);
    // the lock file beside the registry is the registry's own
    if (writer == "registry") QVERIFY(ws::components::removeLibrary(file, "/none"));
    const QStringList entries = entriesOf(dir.path());
    int rc = 0;
    {
        FileSizeLimit limit(rlim_t(w.old.size() + 16));
        rc = w.write(file);
    }
    QCOMPARE(rc, EFBIG);
    QCOMPARE(readFile(file), w.old);
    QCOMPARE(modeOf(file), w.mode);
    QCOMPARE(entriesOf(dir.path()), entries);
    QVERIFY(w.write(file) == 0);  // and once there is room, it is written
}

void TestDurableWrite::fullDiskLeavesTheOldFile_data() {
    QTest::addColumn<QString>("writer");
    QTest::addColumn<bool>("inodes");  // no inode left, else no block
    for (const char* name : {"client.ini", "settings", "registry"}) {
        QTest::addRow("%s, no block left", name) << name << false;
        QTest::addRow("%s, no inode left", name) << name << true;
    }
}

void TestDurableWrite::fullDiskLeavesTheOldFile() {
    QFETCH(QString, writer);
    QFETCH(bool, inodes);
    const Writer w = writerFor(writer);
    QTemporaryDir dir;
    const QString disk = dir.filePath("disk");
    QVERIFY(QDir().mkdir(disk));
    pkgtest::Tmpfs tmpfs(disk, inodes ? "size=4m,nr_inodes=64,mode=0700" : "size=256k,mode=0700");
    if (!tmpfs.mounted()) QSKIP("a small file system needs root");
    const QString file = disk + "/file.ini";
    writeFile(file, w.old);
    QCOMPARE(::chmod(QFile::encodeName(file).constData(), w.mode), 0);
    if (writer == "registry") QVERIFY(ws::components::removeLibrary(file, "/none"));
    fillUp(disk + "/filler", inodes);
    const QStringList entries = entriesOf(disk);
    QCOMPARE(w.write(file), ENOSPC);
    QCOMPARE(readFile(file), w.old);
    QCOMPARE(modeOf(file), w.mode);
    QCOMPARE(entriesOf(disk), entries);
}

void TestDurableWrite::copyIsNeverWritableByOthers_data() {
    QTest::addColumn<int>("umask");
    QTest::addColumn<int>("source");  // mode of the file copied
    QTest::addColumn<int>("copy");
    QTest::newRow("umask 000, file others may write") << 0 << 0666 << 0644;
    QTest::newRow("umask 000, set-ID program others may write") << 0 << 06777 << 0755;
    QTest::newRow("umask 002, group file") << 02 << 0664 << 0644;
    QTest::newRow("umask 022, private file") << 022 << 0640 << 0640;
    QTest::newRow("umask 077, program") << 077 << 0755 << 0700;
}

// The copy runs in a child of this test that starts with the umask of the row (the
// process reads its umask once).
void TestDurableWrite::copyIsNeverWritableByOthers() {
    QFETCH(int, umask);
    QFETCH(int, source);
    QFETCH(int, copy);
    QTemporaryDir dir;
    const QString from = writeFile(dir.filePath("from/file"), "bytes");
    QCOMPARE(::chmod(QFile::encodeName(from).constData(), mode_t(source)), 0);
    if (::geteuid() == 0) QCOMPARE(::chown(QFile::encodeName(from).constData(), 65534, 65534), 0);
    QVERIFY(QDir().mkpath(dir.filePath("to")));
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("EXAMWS_TEST_COPY", from);
    env.insert("EXAMWS_TEST_COPY_TO", dir.filePath("to"));
    child.setProcessEnvironment(env);
    support::endsWithTest(child, [umask] { ::umask(mode_t(umask)); });
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitCode(), 0);
    QCOMPARE(child.readAllStandardOutput().trimmed(), QByteArray::number(copy, 8) + ' ' +
                                                          QByteArray::number((0777 & ~(umask | 022)) | 0700, 8));
    QCOMPARE(int(modeOf(dir.filePath("to/file"))), copy);
    QCOMPARE(readFile(dir.filePath("to/file")), QByteArray("bytes"));
}

// In the child of copyIsNeverWritableByOthers: copies the file, then prints the copy's
// mode and the mode of a folder a copy makes from a folder of mode 0777.
int copyAsChild() {
    const QByteArray from = qgetenv("EXAMWS_TEST_COPY"), to = qgetenv("EXAMWS_TEST_COPY_TO");
    const int src = ::open(from.constData(), O_RDONLY | O_CLOEXEC);
    const int dir = ::open(to.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (src < 0 || dir < 0 || platform::copyFileAt(src, dir, "file") != 0) return 1;
    struct stat st {};
    if (::fstatat(dir, "file", &st, AT_SYMLINK_NOFOLLOW) != 0) return 2;
    std::printf("%o %o\n", unsigned(st.st_mode & 07777), unsigned(platform::copyFolderMode(0777)));
    return 0;
}

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsSet("EXAMWS_TEST_COPY")) return copyAsChild();
    QCoreApplication app(argc, argv);
    TestDurableWrite test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_durablewrite.moc"
