// The archiver program rar.exe: packing, unpacking, refusals, and how callers pass the
// password. Runs the real binary; hostile archives are made here with libarchive.
#include "archiver/archive.h"
#include "archiver/archiver_cli.h"
#include "archiver/commandline.h"
#include "archiver/crc32.h"
#include "platform/settings.h"
#include "support/files.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace archiver;

namespace {

// Path to the built archiver, fixed at compile time from PROJECT_BINARY_DIR; initTestCase stops
// the whole run when this file is not executable, since nearly every case starts it as a child
// process.
const QString kRarExe = QStringLiteral(PROJECT_BINARY_DIR "/bin/rar.exe");
// Folder of committed hostile archives; the trailing slash lets callers append a bare file name,
// as in kHostile + file.
const QString kHostile = QStringLiteral(TESTS_SOURCE_DIR "/archiver/hostile/");
// One password is shared by packing, unpacking and the library calls;
// passwordNotVisibleInRunningProcess looks for exactly these bytes in the child's /proc command
// line.
const QString kPassword = QStringLiteral("morvenstal731946");
// A non-ASCII file name, so each round trip also checks that UTF-8 names survive packing and
// unpacking.
const QString kChinese = QStringLiteral("考生答案.txt");

// Repeatable pseudo-random bytes from an xorshift32 generator (shifts 13, 17, 5) with a fixed
// seed, so every call with the same size gives the same data; a shorter result is always a prefix
// of a longer one.
QByteArray binaryBytes(int size) {
    QByteArray b(size, '\0');
    quint32 x = 2463534242u;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Only the low eight bits of the generator state become each byte.
        b[i] = char(x);
    }
    return b;
}

// A hand-in work folder: the folder 12_34 (answer files) and question.mdb.
void makeHandInTree(const QString& root) {
    // The tree covers a plain text file, a non-ASCII name, a zero-length file, a 300000-byte
    // binary two folders deep and a folder with nothing in it.
    writeFile(root + "/12_34/a.txt", "hello\n");
    writeFile(root + "/12_34/sub/" + kChinese, QStringLiteral("中文答案\n").toUtf8());
    writeFile(root + "/12_34/sub/zero.bin", {});
    writeFile(root + "/12_34/sub/deep/bin.dat", binaryBytes(300000));
    // No file is written below "empty", so the folder has to be made on its own with mkpath.
    QDir().mkpath(root + "/12_34/empty");
    writeFile(root + "/question.mdb", binaryBytes(5000));
}

// Copies the test process's environment without the archiver's password variable, so a value
// inherited from the shell cannot satisfy a bare "-p"; the packFailures row that expects exit code
// 2 for "-p" depends on this.
QProcessEnvironment cleanEnvironment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QLatin1String(kPasswordVariable));
    return env;
}

// Result of one child run; code stays -1 when the child timed out or crashed, and err holds its
// stderr decoded as UTF-8.
struct Run {
    int code = -1;
    QString err;
};

// Starts the program in workDir with the given environment and waits up to 120 seconds; stdout is
// never read.
Run runProgram(const QString& program, const QStringList& args, const QString& workDir,
               const QProcessEnvironment& env = cleanEnvironment()) {
    QProcess p;
    p.setProgram(program);
    p.setArguments(args);
    p.setWorkingDirectory(workDir);
    p.setProcessEnvironment(env);
    // Stdin is the null device, so any question the program asks reads end of file instead of
    // waiting for input; overwritesWithoutAsking depends on this.
    p.setStandardInputFile(QProcess::nullDevice());
    p.start();
    // On timeout the child is killed and the default Run is returned, with code -1 and an empty
    // err.
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    // The exit code means something only after a normal exit, so a crash also reports -1.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardError())};
}

// Runs the built rar.exe; every case that checks the program's own behaviour goes through here.
Run rar(const QStringList& args, const QString& workDir, const QProcessEnvironment& env = cleanEnvironment()) {
    return runProgram(kRarExe, args, workDir, env);
}

// Sorted entry names as stored ("/" after folders).
QStringList storedNames(const QString& path, const QString& password = {}) {
    // Opens the file as a ZIP only; if opening fails the list is empty, and reading stops at the
    // first header that does not come back ARCHIVE_OK, so a damaged archive lists only the names
    // before the damage.
    QStringList names;
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    // The passphrase is registered before the archive is opened and only when one is given.
    if (!password.isEmpty()) archive_read_add_passphrase(a, password.toUtf8().constData());
    if (archive_read_open_filename(a, QFile::encodeName(path).constData(), 10240) == ARCHIVE_OK) {
        archive_entry* e;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
            QString name = QString::fromUtf8(archive_entry_pathname_utf8(e));
            // Folder entries may come with or without a trailing slash; adding one here lets the
            // expected lists write every folder as "name/".
            if (archive_entry_filetype(e) == AE_IFDIR && !name.endsWith('/')) name += '/';
            names << name;
        }
    }
    archive_read_free(a);
    // Sorting makes the comparison independent of the order entries are stored in.
    names.sort();
    return names;
}

// One entry of a ZIP built by hand: kind selects file, folder or link, and data holds either the
// content or the link target.
struct Crafted {
    QString name;
    char kind;  // 'f' file, 'd' folder, 'l' link
    QByteArray data;  // file content or link target
};

// A ZIP with exactly these entries, names as given.
void writeZip(const QString& path, const QList<Crafted>& entries) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    QCOMPARE(archive_write_open_filename(a, QFile::encodeName(path).constData()), ARCHIVE_OK);
    for (const Crafted& c : entries) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname_utf8(e, c.name.toUtf8().constData());
        if (c.kind == 'd') {
            archive_entry_set_filetype(e, AE_IFDIR);
            // Folders get mode 0755 and carry no data.
            archive_entry_set_perm(e, 0755);
        } else if (c.kind == 'l') {
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_perm(e, 0777);
            // A link stores its target in the header; no data is written after it.
            archive_entry_set_symlink(e, c.data.constData());
        } else {
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, 0644);
            // The size has to be in the header before the data is written, and archive_write_data
            // writes no more than that size.
            archive_entry_set_size(e, c.data.size());
        }
        QCOMPARE(archive_write_header(a, e), ARCHIVE_OK);
        // Only regular files get data after their header.
        if (c.kind == 'f') archive_write_data(a, c.data.constData(), size_t(c.data.size()));
        archive_entry_free(e);
    }
    // Closing writes the end of the ZIP; the results of close and free are not checked.
    archive_write_close(a);
    archive_write_free(a);
}

// Collects the files the tests count as leftovers: any path containing ".part-", any entry whose
// name starts with ".pack-", or any file name containing ".dat.". Subfolders are searched, and
// hidden files are included because ".pack-" names start with a dot.
QStringList partFiles(const QString& root) {
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        if (p.contains(".part-") || p.contains("/.pack-") || QFileInfo(p).fileName().contains(".dat.")) out << p;
    }
    return out;
}

// Links below root whose real target lies outside it (or that cannot be resolved).
QStringList linksLeavingRoot(const QString& root) {
    QStringList out;
    // The root is resolved as well, so it still matches when the temporary folder itself lies
    // behind a link.
    const QString realRoot = QFileInfo(root).canonicalFilePath();
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        // Only links are checked; a regular file below root cannot point anywhere else.
        if (!it.fileInfo().isSymLink()) continue;
        const QString real = QFileInfo(p).canonicalFilePath();
        // canonicalFilePath is empty when the target does not exist, so a dangling link is
        // reported too. The "/" after realRoot keeps "/x/out2" from passing as being inside
        // "/x/out".
        if (real.isEmpty() || !(real == realRoot || real.startsWith(realRoot + '/'))) out << p;
    }
    return out;
}

// Every entry of a ZIP: name -> (type, encrypted, link target).
struct StoredEntry {
    unsigned type = 0;
    bool encrypted = false;
    QByteArray link;
};
// Unlike storedNames, names are kept exactly as stored, with no slash added, and a later entry
// with the same name replaces an earlier one in the map. No passphrase is given, so only the
// headers are read; link is empty for anything that is not a link.
QMap<QString, StoredEntry> storedEntries(const QString& path) {
    QMap<QString, StoredEntry> out;
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    if (archive_read_open_filename(a, QFile::encodeName(path).constData(), 10240) == ARCHIVE_OK) {
        archive_entry* e;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
            const char* link = archive_entry_symlink(e);
            out[QString::fromUtf8(archive_entry_pathname_utf8(e))] = {unsigned(archive_entry_filetype(e)),
                                                                      archive_entry_is_encrypted(e) != 0,
                                                                      link ? QByteArray(link) : QByteArray()};
        }
    }
    archive_read_free(a);
    return out;
}

}  // namespace

// Each private slot is a QtTest case, and the _data slots supply its rows. rarDir_ holds the RAR
// fixtures made once in initTestCase, and readsRar, refusals and observedReading all read from it.
class TestArchiver : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void handInRoundTrip_data();
    void handInRoundTrip();
    void otherToolsUnpackOurEncryptedArchive_data();
    void otherToolsUnpackOurEncryptedArchive();
    void entryNames_data();
    void entryNames();
    void addToExistingArchiveKeepsOtherEntries();
    void packFailures_data();
    void packFailures();
    void readsRar_data();
    void readsRar();
    void refusals_data();
    void refusals();
    void hostileArchives_data();
    void hostileArchives();
    void observedReading_data();
    void observedReading();
    void namesNearTheLimitUnpack();
    void packStoresInsideLinksAsLinks();
    void packRefusesLinksLeadingOut_data();
    void packRefusesLinksLeadingOut();
    void passwordArchiveEncryptsEveryFile();
    void failedFileLeavesOldFileAndNoPart();
    void checksumMatchesZlib();
    void overwritesWithoutAsking();
    void commandLine_data();
    void commandLine();
    void callerHelperKeepsPasswordOffCommandLine();
    void passwordNotVisibleInRunningProcess();

private:
    // A temporary folder that lives for the whole run and is removed when the test object is
    // destroyed.
    QTemporaryDir rarDir_;
};

// Checks the binary first, then runs make_rar.py with python3 to write the RAR fixtures into
// rarDir_. If initTestCase fails, QtTest runs none of the other cases.
void TestArchiver::initTestCase() {
    QVERIFY2(QFileInfo(kRarExe).isExecutable(), qPrintable(kRarExe));
    const Run gen = runProgram("/usr/bin/python3", {TESTS_SOURCE_DIR "/archiver/make_rar.py", rarDir_.path()},
                               rarDir_.path());
    QVERIFY2(gen.code == 0, qPrintable(gen.err));
}

// Pack a hand-in work folder with rar.exe, unpack a copy elsewhere, compare the trees.
void TestArchiver::handInRoundTrip_data() {
    // Each row packs with packSwitches and unpacks with unpackArgs. envPassword, when not empty,
    // goes into the password variable, and encrypted says whether the archive should need a
    // password.
    QTest::addColumn<QStringList>("packSwitches");
    QTest::addColumn<QStringList>("unpackArgs");  // ARCHIVE stands for the archive name
    QTest::addColumn<QString>("envPassword");
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("no password") << QStringList{} << QStringList{"x", "ARCHIVE"} << "" << false;
    QTest::newRow("password on command line, switch first")
        << QStringList{"-p" + kPassword} << QStringList{"x", "-p" + kPassword, "ARCHIVE"} << "" << true;
    QTest::newRow("password switch after the archive name")
        << QStringList{"-p" + kPassword} << QStringList{"x", "ARCHIVE", "-p" + kPassword} << "" << true;
    // A bare "-p" on both sides makes the program take the password from the environment variable,
    // which the test fills from envPassword.
    QTest::newRow("password in the environment")
        << QStringList{"-p"} << QStringList{"x", "ARCHIVE", "-p"} << kPassword << true;
    QTest::newRow("Chinese password") << QStringList{"-p考试密码"} << QStringList{"x", "-p考试密码", "ARCHIVE"} << ""
                                      << true;
}

// Packs the tree in work into 12-34.dat, checks the stored names, and checks that an encrypted
// archive fails without its password. It then unpacks a copy named move12.dat in a second folder
// and compares the two trees.
void TestArchiver::handInRoundTrip() {
    QFETCH(QStringList, packSwitches);
    QFETCH(QStringList, unpackArgs);
    QFETCH(QString, envPassword);
    QFETCH(bool, encrypted);
    QTemporaryDir dir;
    const QString work = dir.path() + "/TMP", tmp = dir.path() + "/tmp";
    makeHandInTree(work);
    QProcessEnvironment env = cleanEnvironment();
    if (!envPassword.isEmpty()) env.insert(kPasswordVariable, envPassword);

    Run run = rar(QStringList{"a"} + packSwitches + QStringList{"12-34.dat", "12_34", "question.mdb"}, work, env);
    QVERIFY2(run.code == 0, qPrintable(run.err));
    // A successful pack must not leave a temporary file next to the archive.
    QVERIFY(partFiles(work).isEmpty());
    // Works out the password for reading the names. For "password on command line",
    // packSwitches.first() is "-p" + kPassword and mid(2) drops the "-p"; the environment row uses
    // envPassword; the row without a password gets "".
    const QString password = encrypted ? (envPassword.isEmpty() ? packSwitches.first().mid(2) : envPassword) : "";
    QCOMPARE(storedNames(work + "/12-34.dat", password),
             (QStringList{"12_34/", "12_34/a.txt", "12_34/empty/", "12_34/sub/", "12_34/sub/deep/",
                          "12_34/sub/deep/bin.dat", "12_34/sub/zero.bin", "12_34/sub/" + kChinese, "question.mdb"}));
    if (encrypted) {  // without the password the data cannot be read
        QTemporaryDir other;
        // extract returns an error text that is empty on success, so a non-empty result means
        // unpacking without the password failed.
        QVERIFY(!extract(work + "/12-34.dat", other.path()).isEmpty());
    }

    QVERIFY(QDir().mkpath(tmp));
    QVERIFY(QFile::copy(work + "/12-34.dat", tmp + "/move12.dat"));
    // The anchored pattern replaces only an argument that is exactly ARCHIVE.
    unpackArgs.replaceInStrings(QRegularExpression("^ARCHIVE$"), "move12.dat");
    run = rar(unpackArgs, tmp, env);
    QVERIFY2(run.code == 0, qPrintable(run.err));
    // Each side leaves out its own archive, so only the unpacked content is compared with the
    // packed source.
    QCOMPARE(fileTree(tmp, {"move12.dat"}), fileTree(work, {"12-34.dat"}));
}

void TestArchiver::otherToolsUnpackOurEncryptedArchive_data() {
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QStringList>("args");  // OUT and ARCHIVE stand for the paths
    QTest::newRow("bsdtar") << "bsdtar" << QStringList{"-x", "--passphrase", kPassword, "-f", "ARCHIVE", "-C", "OUT"};
    QTest::newRow("7zz") << "7zz" << QStringList{"x", "-p" + kPassword, "-oOUT", "ARCHIVE"};
}

void TestArchiver::otherToolsUnpackOurEncryptedArchive() {
    QFETCH(QString, tool);
    QFETCH(QStringList, args);
    // The case is skipped when the tool cannot be found on PATH.
    const QString program = QStandardPaths::findExecutable(tool);
    if (program.isEmpty()) QSKIP("tool not installed");
    QTemporaryDir dir;
    const QString src = dir.path() + "/src", out = dir.path() + "/out";
    makeHandInTree(src);
    QVERIFY(QDir().mkpath(out));
    PackOptions options;
    options.password = kPassword;
    // Packs through the library rather than the program; the archive goes next to src, so it does
    // not become part of the tree compared at the end.
    QCOMPARE(pack(dir.path() + "/h.dat", {"12_34", "question.mdb"}, src, options), QString());
    // The pattern is not anchored here, because 7zz takes its output folder joined to its switch:
    // "-oOUT" becomes "-o" followed by the out path.
    args.replaceInStrings(QRegularExpression("ARCHIVE"), dir.path() + "/h.dat");
    args.replaceInStrings(QRegularExpression("OUT"), out);
    const Run run = runProgram(program, args, dir.path());
    QVERIFY2(run.code == 0, qPrintable(run.err));
    QCOMPARE(fileTree(out), fileTree(src));
}

// Names stored for the inputs and switches of the callers' command lines.
void TestArchiver::entryNames_data() {
    // BASE is replaced by the absolute temporary folder; backslashes in the rows check that
    // Windows-style separators are accepted.
    QTest::addColumn<QStringList>("args");  // BASE stands for the absolute path of the base folder
    QTest::addColumn<QStringList>("expected");
    // With -r and -ep1, "stamp\*" stores what is inside stamp, including subfolders, without the
    // "stamp/" prefix.
    const QStringList all{"BrenmoralT/", "BrenmoralT/client.ini", "BrenmoralT/wemb/", "BrenmoralT/wemb/x.mdb",
                          "CZKT/", "CZKT/1.doc", "问题描述.txt"};
    QTest::newRow("-r -ep1 folder\\*") << QStringList{"a", "-r", "-ep1", "out.dat", "BASE\\stamp\\*"} << all;
    QTest::newRow("switches after the archive name")
        << QStringList{"a", "out.dat", "-r", "BASE/stamp/*", "-ep1"} << all;
    // Without -r the wildcard keeps only the files directly in stamp, so both folders are dropped.
    QTest::newRow("-ep1 folder\\* without -r: files only")
        << QStringList{"a", "-ep1", "out.dat", "BASE\\stamp\\*"} << QStringList{"问题描述.txt"};
    QTest::newRow("relative folder keeps its path")
        << QStringList{"a", "out.dat", "stamp\\CZKT"} << QStringList{"stamp/CZKT/", "stamp/CZKT/1.doc"};
    QTest::newRow("-ep1 drops the folders above")
        << QStringList{"a", "-ep1", "out.dat", "stamp/BrenmoralT/wemb"} << QStringList{"wemb/", "wemb/x.mdb"};
    QTest::newRow("absolute path loses its root")
        << QStringList{"a", "out.dat", "BASE/stamp/CZKT/1.doc"} << QStringList{"BASE/stamp/CZKT/1.doc"};
    // "-.dat" starts with a dash but is taken as the archive name, and "_" is a folder holding the
    // file f.
    QTest::newRow("names made of separators") << QStringList{"a", "-.dat", "_"} << QStringList{"_/", "_/f"};
}

void TestArchiver::entryNames() {
    QFETCH(QStringList, args);
    QFETCH(QStringList, expected);
    QTemporaryDir dir;
    const QString base = dir.path();
    writeFile(base + "/stamp/问题描述.txt", "desc\r\n");
    writeFile(base + "/stamp/BrenmoralT/client.ini", "[initInfo]\n");
    writeFile(base + "/stamp/BrenmoralT/wemb/x.mdb", "db");
    writeFile(base + "/stamp/CZKT/1.doc", "doc");
    writeFile(base + "/_/f", "f");
    args.replaceInStrings("BASE", base);
    // Matching "BASE/" leaves the rows without BASE untouched.
    expected.replaceInStrings("BASE/", base.mid(1) + "/");
    const Run run = rar(args, base);
    QVERIFY2(run.code == 0, qPrintable(run.err));
    // The archive is the first argument ending in ".dat"; in the row "switches after the archive
    // name" that is "out.dat" at index 1.
    QCOMPARE(storedNames(base + "/" + args.at(args.indexOf(QRegularExpression(R"(.*\.dat$)")))), expected);
}

// An existing archive gets the new entries; entries of other names stay.
void TestArchiver::addToExistingArchiveKeepsOtherEntries() {
    QTemporaryDir dir;
    const QString d = dir.path();
    writeFile(d + "/a.txt", "old a");
    writeFile(d + "/b.txt", "b");
    // "-pk" sets the password "k"; both packs into bak.dat use it.
    QCOMPARE(rar({"a", "-pk", "bak.dat", "a.txt", "b.txt"}, d).code, 0);
    writeFile(d + "/a.txt", "new a");
    writeFile(d + "/c.txt", "c");
    // The second pack replaces a.txt, adds c.txt and has to carry b.txt over from the existing
    // archive.
    QCOMPARE(rar({"a", "-pk", "bak.dat", "a.txt", "c.txt"}, d).code, 0);
    QCOMPARE(storedNames(d + "/bak.dat", "k"), (QStringList{"a.txt", "b.txt", "c.txt"}));
    QCOMPARE(extract(d + "/bak.dat", d + "/out", "k"), QString());
    QCOMPARE(readFile(d + "/out/a.txt"), QByteArray("new a"));
    QCOMPARE(readFile(d + "/out/b.txt"), QByteArray("b"));

    // Another password cannot read the old entries: the archive stays as it was.
    const QByteArray before = readFile(d + "/bak.dat");
    const Run run = rar({"a", "-pother", "bak.dat", "c.txt"}, d);
    QVERIFY(run.code != 0);
    QCOMPARE(readFile(d + "/bak.dat"), before);
    // The refused pack must not leave a temporary file either.
    QVERIFY(partFiles(d).isEmpty());
}

// Exit code 1 marks a failure while running, such as a missing input; 2 marks an unusable command
// line.
void TestArchiver::packFailures_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::newRow("missing input") << QStringList{"a", "h.dat", "12_34", "nothere.mdb"} << 1;
    // Depends on cleanEnvironment removing the password variable before the child starts.
    QTest::newRow("-p without the environment variable") << QStringList{"a", "-p", "h.dat", "12_34"} << 2;
    QTest::newRow("no inputs") << QStringList{"a", "h.dat"} << 2;
    QTest::newRow("unknown switch") << QStringList{"a", "-y", "h.dat", "12_34"} << 2;
    // Only "a" and "x" are used as commands in these tests; "e" counts as unknown.
    QTest::newRow("unknown command") << QStringList{"e", "h.dat"} << 2;
}

// A failed packing says why on one line and leaves no archive, whole or partial.
void TestArchiver::packFailures() {
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QTemporaryDir dir;
    makeHandInTree(dir.path());
    const Run run = rar(args, dir.path());
    QCOMPARE(run.code, code);
    // The error has to fit on one line: after trimming, stderr holds no newline.
    QCOMPARE(run.err.trimmed().count('\n'), 0);
    QVERIFY(run.err.startsWith("rar.exe: "));
    // Neither the archive nor any temporary file may remain.
    QVERIFY(!QFile::exists(dir.path() + "/h.dat"));
    QVERIFY(partFiles(dir.path()).isEmpty());
}

void TestArchiver::readsRar_data() {
    QTest::addColumn<QString>("file");
    QTest::newRow("RAR 4") << "rar4.rar";
    QTest::newRow("RAR 5") << "rar5.rar";
}

void TestArchiver::readsRar() {
    QFETCH(QString, file);
    QTemporaryDir dir;
    // The fixture gets the name move12.dat, as in the hand-in flow; the password comes after the
    // archive name.
    QVERIFY(QFile::copy(rarDir_.filePath(file), dir.filePath("move12.dat")));
    const Run run = rar({"x", "move12.dat", "-p" + kPassword}, dir.path());
    QVERIFY2(run.code == 0, qPrintable(run.err));
    // The expected question.mdb is four rounds of the bytes 0 to 255, 1024 bytes in all.
    QByteArray mdb;
    for (int i = 0; i < 4; ++i)
        for (int c = 0; c < 256; ++c) mdb.append(char(c));
    // "<dir>" stands for a folder in fileTree's map.
    const QMap<QString, QByteArray> expected{{"12_34", "<dir>"},
                                             {"12_34/a.txt", "hello\n"},
                                             {"12_34/empty", "<dir>"},
                                             {"12_34/" + kChinese, QStringLiteral("中文\n").toUtf8()},
                                             {"question.mdb", mdb}};
    QCOMPARE(fileTree(dir.path(), {"move12.dat"}), expected);
}

// Each refused or failed unpacking exits non-zero with one line on stderr, writes nothing
// outside the target and leaves no partial file.
void TestArchiver::refusals_data() {
    // kind picks how refusals() makes the archive: a hand-built ZIP, a packed archive that is then
    // damaged, random bytes, no file at all, or else a file of that name from rarDir_. An empty
    // message matches any error, since contains("") is always true.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("message");
    QTest::newRow("../ entry") << "dotdot" << "" << "..";
    QTest::newRow("..\\ entry") << "backslash-dotdot" << "" << "..";
    QTest::newRow("absolute path") << "absolute" << "" << "absolute";
    QTest::newRow("link leaving the target") << "link-out" << "" << "link";
    QTest::newRow("link to an absolute path") << "link-absolute" << "" << "link";
    // Each link looks harmless alone: sub/up points to ".." and so resolves to out. But way points
    // to "sub/up/..", which is out/.., that is work, outside the target.
    QTest::newRow("links that combine into a way out") << "link-chain" << "" << "outside";
    // The truncated archive is encrypted and the corrupted one is not, so the two rows fail in
    // different paths.
    QTest::newRow("truncated archive") << "truncated" << kPassword << "";
    QTest::newRow("corrupted data") << "corrupted" << "" << "";
    QTest::newRow("wrong password") << "ours" << "wrong" << "wrong password";
    QTest::newRow("password missing") << "ours" << "" << "no password";
    QTest::newRow("missing archive") << "missing" << "" << "cannot find";
    QTest::newRow("not an archive") << "garbage" << "" << "";
    QTest::newRow("RAR 4 checksum error") << "rar4_badcrc.rar" << "" << "checksum";
    QTest::newRow("RAR 5 checksum error") << "rar5_badcrc.rar" << "" << "checksum";
    QTest::newRow("encrypted RAR 4") << "rar4_encrypted.rar" << kPassword << "encrypted RAR";
    QTest::newRow("encrypted RAR 5") << "rar5_encrypted.rar" << kPassword << "encrypted RAR";
    QTest::newRow("RAR 5 with encrypted headers") << "rar5_headers_encrypted.rar" << kPassword << "encrypted RAR";
}

// The sandbox holds keep.txt outside work, the archive sits in work, and the target is work/out.
// Every row must leave the sandbox outside work unchanged, keep everything inside work under out,
// and leave no partial file.
void TestArchiver::refusals() {
    QFETCH(QString, kind);
    QFETCH(QString, password);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString sandbox = dir.path(), work = sandbox + "/work", archivePath = work + "/move12.dat";
    QVERIFY(QDir().mkpath(work + "/out"));
    writeFile(sandbox + "/keep.txt", "outside");

    if (kind == "dotdot") {
        writeZip(archivePath, {{"ok.txt", 'f', "ok"}, {"../evil.txt", 'f', "x"}});
    } else if (kind == "backslash-dotdot") {
        writeZip(archivePath, {{"a\\..\\..\\evil.txt", 'f', "x"}});
    } else if (kind == "absolute") {
        // An absolute entry name that points at the sandbox itself.
        writeZip(archivePath, {{sandbox + "/evil.txt", 'f', "x"}});
    } else if (kind == "link-out") {
        // From out, "../.." leads to the sandbox, so evil.txt written through the link would land
        // beside keep.txt.
        writeZip(archivePath, {{"link", 'l', "../.."}, {"link/evil.txt", 'f', "x"}});
    } else if (kind == "link-absolute") {
        writeZip(archivePath, {{"link", 'l', sandbox.toUtf8()}, {"link/evil.txt", 'f', "x"}});
    } else if (kind == "link-chain") {
        writeZip(archivePath, {{"sub", 'd', {}}, {"sub/up", 'l', ".."}, {"way", 'l', "sub/up/.."}});
    } else if (kind == "truncated" || kind == "corrupted" || kind == "ours") {
        const QString src = sandbox + "/src";
        writeFile(src + "/first.txt", "complete");
        // big.bin is 1048576 random bytes plus 200000 'a' bytes, so it makes up most of the
        // archive and the middle byte lies in its data.
        writeFile(src + "/big.bin", binaryBytes(1 << 20) + QByteArray(200000, 'a'));
        PackOptions options;
        options.password = kind == "corrupted" ? "" : kPassword;
        QCOMPARE(pack(archivePath, {"first.txt", "big.bin"}, src, options), QString());
        QByteArray bytes = readFile(archivePath);
        if (kind == "truncated") bytes.truncate(bytes.size() / 2);
        // XOR with 0x55 flips four bits, so the middle byte is always changed.
        if (kind == "corrupted") bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x55);
        writeFile(archivePath, bytes);
    } else if (kind == "garbage") {
        writeFile(archivePath, binaryBytes(4000));
    } else if (kind != "missing") {
        QVERIFY(QFile::copy(rarDir_.filePath(kind), archivePath));
    }
    // The snapshot leaves out work, where output is allowed.
    const QMap<QString, QByteArray> before = fileTree(sandbox, {"work"});

    QStringList args{"x", "move12.dat", "out"};
    // The password switch, when there is one, comes after the destination.
    if (!password.isEmpty()) args << "-p" + password;
    const Run run = rar(args, work);
    QVERIFY2(run.code != 0, qPrintable(run.err));
    QVERIFY2(run.err.startsWith("rar.exe: ") && run.err.trimmed().count('\n') == 0, qPrintable(run.err));
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    QCOMPARE(fileTree(sandbox, {"work"}), before);
    // Apart from the archive, every name in work has to start with "out".
    QStringList inWork = fileTree(work).keys();
    inWork.removeAll("move12.dat");
    for (const QString& name : inWork) QVERIFY2(name.startsWith("out"), qPrintable(name));
    QVERIFY(partFiles(work).isEmpty());
    // big.bin must not exist in out, even partly, after the damaged-archive rows.
    QVERIFY(!QFile::exists(work + "/out/big.bin"));
    const QFileInfo way(work + "/out/way");
    // exists() follows links, so isSymLink is checked too, to catch "way" left behind as a
    // dangling link.
    QVERIFY(!way.exists() && !way.isSymLink());
}

// The committed hostile archives (also the fuzzing seeds): rar.exe refuses each with one
// line, nothing lands outside the target, no partial file or link leading out stays, and
// the library reports the kind of the failure.
void TestArchiver::hostileArchives_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("password");
    // Non-empty settings go under an [archiver] heading in a settings file; the child gets its
    // path in EXAMWS_SETTINGS, and the library call loads the same file.
    QTest::addColumn<QByteArray>("settings");  // [archiver] lines, or "" for the defaults
    QTest::addColumn<QString>("message");
    QTest::addColumn<ErrorKind>("kind");
    QTest::newRow("RAR 5 walk wrapping onto itself") << "rar5_loop.rar" << "" << QByteArray() << "broken" << ErrorKind::Damaged;
    QTest::newRow("RAR 4 walk wrapping onto itself") << "rar4_loop.rar" << "" << QByteArray() << "broken" << ErrorKind::Damaged;
    QTest::newRow("link chain, then a failing entry")
        << "link_escape_then_fail.zip" << "" << QByteArray() << "outside" << ErrorKind::Unsafe;
    QTest::newRow("dangling link completed later, then a failing entry")
        << "link_chain_then_fail.zip" << "" << QByteArray() << "\"..\"" << ErrorKind::Unsafe;
    // 1048576 bytes is 1 MiB, and the message has to quote the limit exactly.
    QTest::newRow("total size over the limit")
        << "bomb.zip" << "" << QByteArray("max_unpacked_size=1048576\n") << "limit of 1048576 bytes"
        << ErrorKind::LimitExceeded;
    QTest::newRow("expansion ratio over the limit")
        << "bomb.zip" << "" << QByteArray("max_expansion_ratio=100\nratio_checked_from=1048576\n") << "100 times"
        << ErrorKind::LimitExceeded;
    QTest::newRow("ZIP named pipe") << "fifo.zip" << "" << QByteArray() << "pipe" << ErrorKind::Unsafe;
    QTest::newRow("ZIP device") << "device.zip" << "" << QByteArray() << "device" << ErrorKind::Unsafe;
    QTest::newRow("RAR 5 named pipe") << "rar5_fifo.rar" << "" << QByteArray() << "pipe" << ErrorKind::Unsafe;
    QTest::newRow("ZIP name with NUL") << "nul_name.zip" << "" << QByteArray() << "NUL" << ErrorKind::Unsafe;
    QTest::newRow("RAR 5 name with NUL") << "rar5_nul_name.rar" << "" << QByteArray() << "NUL" << ErrorKind::Unsafe;
    QTest::newRow("file, then a file below it")
        << "file_then_folder.zip" << "" << QByteArray() << "into a folder" << ErrorKind::Unsafe;
    QTest::newRow("folder, then a file of its name")
        << "folder_then_file.zip" << "" << QByteArray() << "replace a folder" << ErrorKind::Unsafe;
    QTest::newRow("wrong password, unencrypted empty file first")
        << "empty_unencrypted.zip" << "wrong" << QByteArray() << "wrong password" << ErrorKind::WrongPassword;
}

// Runs rar.exe on a committed archive and requires exit code 1, one line of stderr, nothing
// changed outside work and no link leading out of out. It then has the library unpack the same
// file into another folder with the same limits and checks the ErrorKind and the message.
void TestArchiver::hostileArchives() {
    QFETCH(QString, file);
    QFETCH(QString, password);
    QFETCH(QByteArray, settings);
    QFETCH(QString, message);
    QFETCH(ErrorKind, kind);
    QTemporaryDir dir;
    const QString sandbox = dir.path(), work = sandbox + "/work", out = work + "/out";
    QVERIFY(QDir().mkpath(out));
    writeFile(sandbox + "/keep.txt", "outside");
    QVERIFY(QFile::copy(kHostile + file, work + "/move12.dat"));
    QProcessEnvironment env = cleanEnvironment();
    // Without settings, the limits come from a default-constructed Settings; a row with settings
    // replaces them, so the program and the library work under the same limits.
    ExtractLimits limits = ExtractLimits::fromSettings(platform::Settings());
    if (!settings.isEmpty()) {
        const QString ini = writeSettingsFile(sandbox + "/settings.ini", "[archiver]\n" + settings);
        env.insert("EXAMWS_SETTINGS", ini);
        limits = ExtractLimits::fromSettings(platform::Settings::load(ini));
    }
    const QMap<QString, QByteArray> before = fileTree(sandbox, {"work"});

    QStringList args{"x", "move12.dat", "out"};
    if (!password.isEmpty()) args << "-p" + password;
    const Run run = rar(args, work, env);
    QVERIFY2(run.code == 1, qPrintable(run.err));
    QVERIFY2(run.err.startsWith("rar.exe: ") && run.err.trimmed().count('\n') == 0, qPrintable(run.err));
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    QCOMPARE(fileTree(sandbox, {"work"}), before);
    // Apart from out, work may still hold only the archive.
    QCOMPARE(fileTree(work, {"out"}).keys(), QStringList{"move12.dat"});
    QVERIFY(partFiles(work).isEmpty());
    QCOMPARE(linksLeavingRoot(out), QStringList());
    // For a wrong password nothing at all may be unpacked.
    if (kind == ErrorKind::WrongPassword) QCOMPARE(fileTree(out), (QMap<QString, QByteArray>{}));

    QTemporaryDir again;
    const ExtractResult result = extractArchive(work + "/move12.dat", again.path(), password, limits);
    QCOMPARE(result.kind, kind);
    QVERIFY(result.error.contains(message));
}

// An extraction that shows the archive's bytes to its caller: the observer sees the whole
// file in order, from the descriptor given, whatever the unpacking made of it; a verdict
// against it leaves nothing of the run behind; an observer that stops ends the run.
void TestArchiver::observedReading_data() {
    // The other archive names are looked up first in kHostile and then in rarDir_.
    QTest::addColumn<QString>("archive");  // "big": one 5 MiB entry, more than one read block
    QTest::addColumn<QString>("verdict");  // accept, reject, or stop after the first block
    QTest::addColumn<ErrorKind>("kind");
    QTest::newRow("accepted") << "big" << "accept" << ErrorKind::None;
    QTest::newRow("rejected") << "big" << "reject" << ErrorKind::Rejected;
    // An observer that returns false ends the run, and the result counts as Damaged.
    QTest::newRow("observer stops") << "big" << "stop" << ErrorKind::Damaged;
    QTest::newRow("RAR 4 accepted") << "rar4.rar" << "accept" << ErrorKind::None;
    QTest::newRow("broken, accepted") << "rar5_loop.rar" << "accept" << ErrorKind::Damaged;
    QTest::newRow("broken, rejected") << "rar5_loop.rar" << "reject" << ErrorKind::Rejected;
    // With rarOnly set, a ZIP is refused as WrongFormat.
    QTest::newRow("not a RAR") << "nul_name.zip" << "accept" << ErrorKind::WrongFormat;
}

// The archive file is opened and its name removed, so the extraction can read only through
// options.fd. observe collects every byte it is given; verify is called with the read error and
// rejects by returning a message.
void TestArchiver::observedReading() {
    QFETCH(QString, archive);
    QFETCH(QString, verdict);
    QFETCH(ErrorKind, kind);
    QTemporaryDir dir;
    const QString path = dir.filePath("a.rar"), out = dir.filePath("out");
    if (archive == "big") {
        // Runs python3 with make_rar from the tests folder to write a RAR 5 holding d/big.bin: the
        // bytes 0 to 255 repeated 20480 times, which is 5242880 bytes or 5 MiB.
        const Run gen = runProgram("/usr/bin/python3",
                                   {"-c", "import sys; sys.path.insert(0, sys.argv[1]); import make_rar; "
                                          "open(sys.argv[2], 'wb').write(make_rar.rar5([('d/big.bin', bytes(range(256)) * 20480)]))",
                                    TESTS_SOURCE_DIR "/archiver", path},
                                   dir.path());
        QVERIFY2(gen.code == 0, qPrintable(gen.err));
    } else {
        QVERIFY(QFile::copy(QFileInfo::exists(kHostile + archive) ? kHostile + archive : rarDir_.filePath(archive), path));
    }
    // A file that was already there; after a rejected run, out has to hold exactly this file and
    // nothing else.
    writeFile(out + "/old.txt", "there before");
    const QByteArray bytes = readFile(path);
    // O_CLOEXEC keeps this descriptor from passing to any process started later.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    QVERIFY(QFile::remove(path));  // read from the descriptor, not from the name

    QByteArray seen;
    int verdicts = 0;
    ExtractOptions options;
    options.fd = fd;
    options.rarOnly = true;
    options.observe = [&](const char* data, size_t n) {
        seen.append(data, qsizetype(n));
        // For "stop" the observer returns false on its first call, so seen ends up holding only
        // the first block.
        return verdict != "stop";
    };
    options.verify = [&](int readError) {
        ++verdicts;
        // && binds before ?:, so the test rejects only when the read succeeded and the row says
        // reject; an empty string accepts.
        return readError == 0 && verdict == "reject" ? QStringLiteral("not the signed file") : QString();
    };
    const ExtractResult result = extractArchive(path, out, options);
    ::close(fd);
    QVERIFY2(result.kind == kind, qPrintable(result.error));
    // verify runs exactly once, even for broken archives and archives in the wrong format.
    QCOMPARE(verdicts, 1);
    // After a stop, seen has to be a non-empty, proper prefix of the file's bytes.
    if (verdict == "stop") QVERIFY(!seen.isEmpty() && bytes.startsWith(seen) && seen.size() < bytes.size());
    else QCOMPARE(seen, bytes);
    if (kind == ErrorKind::Rejected) QCOMPARE(result.error, QStringLiteral("not the signed file"));
    const QMap<QString, QByteArray> tree = fileTree(out);
    // An accepted run adds at least one entry to old.txt.
    if (kind == ErrorKind::None) QVERIFY(tree.size() > 1);
    if (kind == ErrorKind::Rejected) QCOMPARE(tree, (QMap<QString, QByteArray>{{"old.txt", "there before"}}));
    // 5 * 1024 * 1024 equals 256 * 20480, the size make_rar was given.
    if (archive == "big" && kind == ErrorKind::None) QCOMPARE(tree.value("d/big.bin").size(), 5 * 1024 * 1024);
    QVERIFY(partFiles(out).isEmpty());
}

// Names up to the file-name limit pack and unpack: the temporary names always fit.
void TestArchiver::namesNearTheLimitUnpack() {
    QTemporaryDir dir;
    // U+8003 takes three bytes in UTF-8, so "eighty" is 80 * 3 + 4 = 244 bytes; "longest" is 255
    // one-byte characters.
    const QString eighty = QString(80, QChar(0x8003)) + ".txt", longest(255, 'n');
    // The committed archive already holds both names, with known contents.
    QCOMPARE(extract(kHostile + "long_names.zip", dir.path() + "/committed"), QString());
    QCOMPARE(readFile(dir.path() + "/committed/" + eighty), QByteArray("eighty\n"));
    QCOMPARE(readFile(dir.path() + "/committed/" + longest), QByteArray("255\n"));

    writeFile(dir.path() + "/src/12_34/" + eighty, "answer");
    writeFile(dir.path() + "/src/12_34/" + longest, "longest");
    // 250 + 4 = 254 bytes, one under the 255 of "longest".
    const QString archiveName = QString(250, 'h') + ".dat";  // the archive's name too
    Run run = rar({"a", "-pk", archiveName, "12_34"}, dir.path() + "/src");
    QVERIFY2(run.code == 0, qPrintable(run.err));
    // The archive and the destination are given as absolute paths, and the program runs from a
    // third folder.
    run = rar({"x", "-pk", dir.path() + "/src/" + archiveName, dir.path() + "/out"}, dir.path());
    QVERIFY2(run.code == 0, qPrintable(run.err));
    // The unpacked tree has to equal the source without the archive.
    QCOMPARE(fileTree(dir.path() + "/out"), fileTree(dir.path() + "/src", {archiveName}));
}

// A link inside the packed folder is stored as a link (relative, whatever its form on
// disk) and unpacks as one; nothing is followed.
void TestArchiver::packStoresInsideLinksAsLinks() {
    // Six links are packed: to a file, to a folder, one up a level, one with an absolute path into
    // the tree, and two dangling ones. Each has to be stored as a link with a relative target, and
    // the folder behind to_folder must not be stored a second time.
    QTemporaryDir dir;
    const QString src = dir.path() + "/src";
    writeFile(src + "/12_34/a.txt", "a");
    writeFile(src + "/12_34/sub/b.txt", "b");
    QVERIFY(QFile::link("a.txt", src + "/12_34/to_file"));
    QVERIFY(QFile::link("sub", src + "/12_34/to_folder"));
    QVERIFY(QFile::link("../a.txt", src + "/12_34/sub/up"));
    // The absolute target src/12_34/sub/b.txt lies in the packed folder and is expected back as
    // "sub/b.txt", relative to the link's own folder.
    QVERIFY(QFile::link(src + "/12_34/sub/b.txt", src + "/12_34/absolute"));
    QVERIFY(QFile::link("later.txt", src + "/12_34/dangling"));
    QVERIFY(QFile::link("../removed.txt", src + "/12_34/sub/gone"));
    const Run run = rar({"a", "h.dat", "12_34"}, src);
    QVERIFY2(run.code == 0, qPrintable(run.err));
    const QMap<QString, StoredEntry> stored = storedEntries(src + "/h.dat");
    const QMap<QString, QByteArray> links{{"12_34/to_file", "a.txt"},
                                          {"12_34/to_folder", "sub"},
                                          {"12_34/sub/up", "../a.txt"},
                                          {"12_34/absolute", "sub/b.txt"},
                                          {"12_34/dangling", "later.txt"},
                                          {"12_34/sub/gone", "../removed.txt"}};
    for (auto it = links.begin(); it != links.end(); ++it) {
        QCOMPARE(stored.value(it.key()).type, unsigned(AE_IFLNK));
        QCOMPARE(stored.value(it.key()).link, it.value());
    }
    // The link to a folder is not followed, so no entry exists below it.
    QVERIFY(!stored.contains("12_34/to_folder/b.txt"));

    QCOMPARE(extract(src + "/h.dat", dir.path() + "/out"), QString());
    // After unpacking, the links work again: b.txt is read through to_folder.
    QCOMPARE(readFile(dir.path() + "/out/12_34/to_folder/b.txt"), QByteArray("b"));
    QCOMPARE(readFile(dir.path() + "/out/12_34/absolute"), QByteArray("b"));
    QCOMPARE(readFile(dir.path() + "/out/12_34/sub/up"), QByteArray("a"));
    QVERIFY(QFileInfo(dir.path() + "/out/12_34/to_folder").isSymLink());
    // A dangling link stays a link after unpacking.
    QVERIFY(QFileInfo(dir.path() + "/out/12_34/sub/gone").isSymLink());
}

void TestArchiver::packRefusesLinksLeadingOut_data() {
    // For "relative way out", the link sits in src/12_34, so ".." is src, "../.." is the temporary
    // folder, and the path ends at outside/secret.txt.
    QTest::addColumn<QString>("target");  // OUTSIDE stands for a folder beside the packed one
    QTest::newRow("file outside") << "OUTSIDE/secret.txt";
    QTest::newRow("folder outside") << "OUTSIDE";
    QTest::newRow("relative way out") << "../../outside/secret.txt";
    QTest::newRow("dangling outside") << "OUTSIDE/missing";
}

// A link leading outside the packed folder stops the packing with a clear message and no
// archive: following it would put what lies outside into the archive.
void TestArchiver::packRefusesLinksLeadingOut() {
    QFETCH(QString, target);
    QTemporaryDir dir;
    const QString src = dir.path() + "/src";
    writeFile(dir.path() + "/outside/secret.txt", "secret");
    writeFile(src + "/12_34/a.txt", "a");
    QVERIFY(QFile::link(target.replace("OUTSIDE", dir.path() + "/outside"), src + "/12_34/link"));
    // An older h.dat has to survive the refused pack unchanged.
    writeFile(src + "/h.dat", "previous");
    const Run run = rar({"a", "h.dat", "12_34"}, src);
    QCOMPARE(run.code, 1);
    QVERIFY2(run.err.contains("refused link") && run.err.contains("outside the packed folder"), qPrintable(run.err));
    QCOMPARE(readFile(src + "/h.dat"), QByteArray("previous"));
    QVERIFY(partFiles(src).isEmpty());
    // h.dat is the only file in src; 12_34 is a folder and is not listed.
    QCOMPARE(QDir(src).entryList(QDir::Files | QDir::Hidden), QStringList{"h.dat"});
}

// Every file of a password archive is encrypted, empty ones included (also those kept
// from an earlier archive); a wrong password leaves nothing behind.
void TestArchiver::passwordArchiveEncryptsEveryFile() {
    QTemporaryDir dir;
    const QString src = dir.path() + "/src";
    writeFile(src + "/12_34/empty.txt", {});
    writeFile(src + "/12_34/a.txt", "a");
    writeFile(src + "/first_empty", {});
    // The first pack creates the archive with an empty file; the second adds 12_34 and has to keep
    // first_empty encrypted.
    QCOMPARE(rar({"a", "-pk", "h.dat", "first_empty"}, src).code, 0);
    QCOMPARE(rar({"a", "-pk", "h.dat", "12_34"}, src).code, 0);
    const QMap<QString, StoredEntry> stored = storedEntries(src + "/h.dat");
    QCOMPARE(stored.keys(), (QStringList{"12_34/", "12_34/a.txt", "12_34/empty.txt", "first_empty"}));
    for (auto it = stored.begin(); it != stored.end(); ++it)
        if (it.value().type == AE_IFREG) QVERIFY2(it.value().encrypted, qPrintable(it.key()));

    const ExtractResult wrong = extractArchive(src + "/h.dat", dir.path() + "/wrong", "x",
                                               ExtractLimits::fromSettings(platform::Settings()));
    QCOMPARE(wrong.kind, ErrorKind::WrongPassword);
    // A wrong password must not even create the target folder.
    QVERIFY(!QFileInfo::exists(dir.path() + "/wrong"));
    QCOMPARE(extract(src + "/h.dat", dir.path() + "/right", "k"), QString());
    QCOMPARE(fileTree(dir.path() + "/right"), fileTree(src, {"h.dat"}));
}

// The checksum of stored RAR entries gives zlib's result for every length and alignment,
// in one call or passed on from block to block.
void TestArchiver::checksumMatchesZlib() {
    // Offsets 0 to 16 and sizes 0 to 399 cover every alignment and short tail. Both functions get
    // the same non-zero starting value.
    const QByteArray data = binaryBytes(1 << 20);
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData());
    for (size_t offset = 0; offset < 17; ++offset)
        for (size_t size = 0; size < 400; ++size)
            QCOMPARE(crc32Update(0x5a5a5a5a, p + offset, size), uint32_t(crc32(0x5a5a5a5a, p + offset, uInt(size))));
    uint32_t chained = 0;
    // Block sizes grow as step * 3 % 70001 + 1, giving 1, 4, 13, 40, 121 and so on, always below
    // 70002; min cuts the last block at the end of the data.
    for (size_t at = 0, step = 1; at < size_t(data.size()); at += step, step = step * 3 % 70001 + 1)
        chained = crc32Update(chained, p + at, std::min(step, size_t(data.size()) - at));
    // Passing the CRC from block to block has to match a single zlib call over the whole megabyte.
    QCOMPARE(chained, uint32_t(crc32(0, p, uInt(data.size()))));
}

// A file whose data fails half-way does not replace the old file of that name.
void TestArchiver::failedFileLeavesOldFileAndNoPart() {
    // 2 << 20 is 2 MiB of random data, packed with the password. Cutting the archive to three
    // quarters ends it inside that data, so the file fails part-way.
    QTemporaryDir dir;
    const QString src = dir.path() + "/src", out = dir.path() + "/out";
    writeFile(src + "/big.bin", binaryBytes(2 << 20));
    QCOMPARE(pack(dir.path() + "/h.dat", {"big.bin"}, src, {kPassword}), QString());
    QByteArray bytes = readFile(dir.path() + "/h.dat");
    bytes.truncate(bytes.size() * 3 / 4);
    writeFile(dir.path() + "/h.dat", bytes);
    writeFile(out + "/big.bin", "previous");

    QVERIFY(!extract(dir.path() + "/h.dat", out, kPassword).isEmpty());
    // The tree holds only the old big.bin: no new content and no temporary file.
    QCOMPARE(fileTree(out), (QMap<QString, QByteArray>{{"big.bin", "previous"}}));
}

// Unpacking over earlier files replaces them without a question (stdin is closed).
void TestArchiver::overwritesWithoutAsking() {
    // The archive path is passed with a backslash separator. Stale files are replaced, and a file
    // not in the archive is kept, so the destination is not cleared first.
    QTemporaryDir dir;
    const QString work = dir.path() + "/TMP", tmp = dir.path() + "/tmp";
    makeHandInTree(work);
    QCOMPARE(rar({"a", "-p" + kPassword, "12-34.dat", "12_34", "question.mdb"}, work).code, 0);
    writeFile(tmp + "/question.mdb", "stale");
    writeFile(tmp + "/12_34/a.txt", "stale");
    writeFile(tmp + "/12_34/other.txt", "kept");
    const Run run = rar({"x", "-p" + kPassword, work + "\\12-34.dat", tmp}, dir.path());
    QVERIFY2(run.code == 0, qPrintable(run.err));
    QCOMPARE(readFile(tmp + "/question.mdb"), readFile(work + "/question.mdb"));
    QCOMPARE(readFile(tmp + "/12_34/a.txt"), QByteArray("hello\n"));
    QCOMPARE(readFile(tmp + "/12_34/other.txt"), QByteArray("kept"));
}

// These rows call parseCommandLine directly, without starting a process; error holds part of the
// expected error text, or "" when parsing has to succeed.
void TestArchiver::commandLine_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error");  // part of the error, or "" for none
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("fromEnvironment");
    QTest::newRow("add with every switch") << QStringList{"a", "-pS3cret", "-r", "-ep1", "b.dat", "d\\*"} << ""
                                           << "b.dat" << QStringList{"d\\*"} << "S3cret" << false;
    QTest::newRow("switches in upper case") << QStringList{"A", "-R", "-EP1", "b.dat", "d"} << ""
                                            << "b.dat" << QStringList{"d"} << "" << false;
    QTest::newRow("password after the archive") << QStringList{"x", "m.dat", "-pK"} << "" << "m.dat" << QStringList{}
                                                << "K" << false;
    // A bare "-p" leaves password empty and sets passwordFromEnvironment; the destination "dest"
    // ends up in names.
    QTest::newRow("-p alone") << QStringList{"x", "-p", "m.dat", "dest"} << "" << "m.dat" << QStringList{"dest"}
                              << "" << true;
    QTest::newRow("-.dat is a name") << QStringList{"a", "-.dat", "_", "question.mdb"} << "" << "-.dat"
                                     << QStringList{"_", "question.mdb"} << "" << false;
    // "--" ends the switches, so "-r" becomes the archive name and "-x" a name.
    QTest::newRow("-- ends the switches") << QStringList{"a", "-p", "--", "-r", "-x"} << "" << "-r"
                                          << QStringList{"-x"} << "" << true;
    QTest::newRow("two destinations") << QStringList{"x", "m.dat", "d1", "d2"} << "destination" << "" << QStringList{}
                                      << "" << false;
    QTest::newRow("no archive") << QStringList{"x", "-pK"} << "archive" << "" << QStringList{} << "" << false;
    QTest::newRow("unknown switch") << QStringList{"x", "-o+", "m.dat"} << "switch" << "" << QStringList{} << ""
                                    << false;
}

// When a row expects an error, only the error text is checked and the other fields are ignored.
void TestArchiver::commandLine() {
    QFETCH(QStringList, args);
    QFETCH(QString, error);
    QFETCH(QString, archive);
    QFETCH(QStringList, names);
    QFETCH(QString, password);
    QFETCH(bool, fromEnvironment);
    CommandLine cl;
    const QString got = parseCommandLine(args, cl);
    if (!error.isEmpty()) {
        QVERIFY2(got.contains(error), qPrintable(got));
        return;
    }
    QCOMPARE(got, QString());
    QCOMPARE(cl.archive, archive);
    QCOMPARE(cl.names, names);
    QCOMPARE(cl.password, password);
    QCOMPARE(cl.passwordFromEnvironment, fromEnvironment);
}

void TestArchiver::callerHelperKeepsPasswordOffCommandLine() {
    // The base environment already holds an inherited password, so the test can see the helper
    // replace it or remove it.
    QProcessEnvironment base;
    base.insert("PATH", "/usr/bin");
    base.insert(kPasswordVariable, "inherited");

    const Invocation add = addCommand("12-34.dat", {"12_34", "question.mdb"}, kPassword, {true, true}, base);
    // The password travels as a bare "-p" plus the environment variable, and "--" comes before the
    // archive name so that names starting with "-" are not read as switches; {true, true} yields
    // "-r" and "-ep1".
    QCOMPARE(add.arguments, (QStringList{"a", "-p", "-r", "-ep1", "--", "12-34.dat", "12_34", "question.mdb"}));
    QCOMPARE(add.environment.value(kPasswordVariable), kPassword);
    QCOMPARE(add.environment.value("PATH"), QString("/usr/bin"));

    const Invocation plain = extractCommand("move12.dat", {}, {}, base);
    QCOMPARE(plain.arguments, (QStringList{"x", "--", "move12.dat"}));
    // Without a password, the inherited variable is removed rather than passed on.
    QVERIFY(!plain.environment.contains(kPasswordVariable));

    // The helper's calls work with the real program.
    QTemporaryDir dir;
    makeHandInTree(dir.path() + "/w");
    const Invocation pack = addCommand("h.dat", {"12_34", "question.mdb"}, kPassword);
    QCOMPARE(rar(pack.arguments, dir.path() + "/w", pack.environment).code, 0);
    const Invocation unpack = extractCommand(dir.path() + "/w/h.dat", dir.path() + "/o", kPassword);
    // The unpack call must not carry the password in its arguments.
    QVERIFY(!unpack.arguments.join(' ').contains(kPassword));
    QCOMPARE(rar(unpack.arguments, dir.path(), unpack.environment).code, 0);
    QCOMPARE(fileTree(dir.path() + "/o"), fileTree(dir.path() + "/w", {"h.dat"}));
}

// While the archiver runs (held by an archive that arrives through a pipe), its command
// line holds no password and its environment is readable by its owner only.
void TestArchiver::passwordNotVisibleInRunningProcess() {
    QTemporaryDir dir;
    makeHandInTree(dir.path() + "/w");
    PackOptions options;
    options.password = kPassword;
    QCOMPARE(pack(dir.path() + "/h.dat", {"12_34", "question.mdb"}, dir.path() + "/w", options), QString());
    const QString fifo = dir.path() + "/pipe.dat";
    // Mode 0600 lets only the owner open the pipe.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    const Invocation call = extractCommand(fifo, dir.path() + "/o", kPassword);
    QProcess p;
    p.setProgram(kRarExe);
    p.setArguments(call.arguments);
    p.setProcessEnvironment(call.environment);
    p.start();
    QVERIFY(p.waitForStarted());

    // Open the pipe's writing end once the archiver holds its reading end: by then the
    // child runs the archiver, not the starting process's image.
    int fd = -1;
    while (fd < 0 && p.state() == QProcess::Running) {
        // Opening the write end without blocking fails while no reader has the pipe open; it
        // succeeds once rar.exe holds the reading end. Between tries the loop waits 20 ms.
        fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) p.waitForFinished(20);
    }
    // If the child exits first, fd stays -1 and its stderr is shown.
    QVERIFY2(fd >= 0, p.readAllStandardError().constData());
    const QString proc = QStringLiteral("/proc/%1").arg(p.processId());
    const QByteArray cmdline = readFile(proc + "/cmdline");
    QVERIFY(cmdline.contains("rar.exe"));
    QVERIFY(!cmdline.contains(kPassword.toUtf8()));
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(proc + "/environ").constData(), &st), 0);
    // The mask 0077 keeps the group and other bits; all of them have to be clear.
    QCOMPARE(st.st_mode & 0077, 0u);
    ::fcntl(fd, F_SETFL, 0);
    const QByteArray bytes = readFile(dir.path() + "/h.dat");
    // The whole archive goes in one write, and closing the write end gives the reader end of file.
    QCOMPARE(::write(fd, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
    ::close(fd);
    QVERIFY(p.waitForFinished(60000));
    QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
    // h.dat lives outside w, so the unpacked tree equals w as a whole.
    QCOMPARE(fileTree(dir.path() + "/o"), fileTree(dir.path() + "/w"));
}

// QTEST_GUILESS_MAIN supplies main with a QCoreApplication and runs every private slot.
QTEST_GUILESS_MAIN(TestArchiver)
#include "tst_archiver.moc"
