// The file-system helper against real files: its table of operations, the folder
// clearing rules and the failures that must leave the pending error.
#include "workstation/cfilesystem.h"
#include "platform/dirwalk.h"
#include "platform/errortexts.h"
#include "support/childsignals.h"
#include "support/clientfolder.h"
#include "workstation/workstation.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>

using ws::CFileSystem;

namespace {

// "a/b.txt=text" makes a file, "a/c/" a folder.
void makeTree(const QString& root, const QStringList& spec) {
    // Each spec entry makes one path below root: a trailing slash makes a folder, anything else a
    // file whose content is the text after the first '=' or, with no '=', the relative path
    // itself. For example "s/A.DAT=1" writes "1" and "a.bin" writes "a.bin". A failed QVERIFY here
    // records the failure and leaves only this helper, not the calling test.
    for (const QString& s : spec) {
        if (s.endsWith('/')) { QVERIFY(QDir().mkpath(root + '/' + s)); continue; }
        const qsizetype eq = s.indexOf('=');
        const QString rel = eq < 0 ? s : s.left(eq);
        const QString path = root + '/' + rel;
        // QFile::open does not make folders, so the file's parent chain is made first; an entry
        // like "CZKT/第1题/答案.docx=w" needs both "CZKT" and "CZKT/第1题".
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write((eq < 0 ? rel : s.mid(eq + 1)).toUtf8());
    }
}

// Every entry below root: "dir/" for folders, "file=content" for files; sorted.
QStringList tree(const QString& root) {
    // The listing is how every test compares trees. Folders end in "/" and files read
    // "name=content". Hidden entries count, so ".hidden" in clearOrCreate must really go. Without
    // FollowSymlinks the iterator does not descend into a linked folder, but the link itself is
    // listed as a folder because isDir follows it.
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        const QString rel = QDir(root).relativeFilePath(p);
        if (QFileInfo(p).isDir()) { out << rel + '/'; continue; }
        QFile f(p);
        // The open result is not checked, so an entry that cannot be read, such as a dangling
        // link, is listed with empty content, as "dangling=".
        f.open(QIODevice::ReadOnly);
        out << rel + '=' + QString::fromUtf8(f.readAll());
    }
    // Sorting makes the comparison independent of the order in which the iterator meets entries;
    // the expected lists in the rows are written in this sorted order.
    out.sort();
    return out;
}

}  // namespace

// Each private slot is one QTest case, and a slot named x_data supplies the rows that slot x reads
// with QFETCH.
class TestCFileSystem : public QObject {
    Q_OBJECT
private slots:
    void copy_data();
    void copy();
    void copyFailures_data();
    void copyFailures();
    void linksAmongMatchesStayLinks();
    void failedCopyKeepsOldTarget();
    void largeFileStreams();
    void deleteEntries_data();
    void deleteEntries();
    void moveAndRename();
    void toRecycleBin();
    void createFolder();
    void clearOrCreate_data();
    void clearOrCreate();
    void clearOrCreateRefuses_data();
    void clearOrCreateRefuses();
    void failureGivesTheSystemsReason_data();
    void failureGivesTheSystemsReason();
    void unreadableFolderFailsTheCopy();
    void copyTellsTheWaitBox();
    void treeCopyKeepsLinksInside_data();
    void treeCopyKeepsLinksInside();
    void emptyingNeverGoesThroughALink_data();
    void emptyingNeverGoesThroughALink();
    void folderSwappedForALinkMidWalk();
    void anotherAccountsEntryIsLeftAndNamed();
    void copySetsItsModeBeforeItTakesTheName();
    void copyIsTheUsersOwnFile_data();
    void copyIsTheUsersOwnFile();

private:
    // The work folder's name holds CJK characters and a space, so every path the helper is given
    // has both. It is only a name here; makeTree or mkpath creates it.
    QString base(QTemporaryDir& d) { return d.path() + QStringLiteral("/考试 数据"); }
};

// Rows: the tree before, the source and target relative to the work folder ("/" kept
// at the end), the tree after.
// Through the context a copy tells the wait box what it does, with its bytes as progress,
// and a delete what it does; each step ends with its call.
void TestCFileSystem::copyTellsTheWaitBox() {
    // The wait-box calls are read back from c.ui, which records the steps begun, those still open,
    // the progress pairs and any other calls.
    ClientFolder c(ClientFolder::Bare, {});
    makeTree(c.path("src"), {"a.bin", "sub/", "sub/b.bin"});
    // 3 << 20 is 3,145,728 bytes per file, so the two files make 6,291,456 bytes. The last
    // progress pair must reach that total.
    QByteArray big(3 << 20, 'x');
    for (const char* f : {"src/a.bin", "src/sub/b.bin"}) {
        QFile out(c.path(f));
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(big) == big.size());
    }
    ws::CFileSystem fs(c.ws());
    QCOMPARE(fs.CopyFolderOrFile(c.path("src") + "/*", c.path("dst")), 0);
    QCOMPARE(c.ui.steps, QStringList({"正在复制文件......", "正在写入磁盘......"}));
    // No step is left open: each step the copy began, it also ended.
    QCOMPARE(c.ui.openSteps, 0);
    QVERIFY(!c.ui.progress.isEmpty());
    const qint64 total = 2 * big.size();
    QCOMPARE(c.ui.progress.last(), std::make_pair(total, total));
    // Every progress pair, not only the last, carries the same whole total as its second value;
    // only the first value grows.
    for (const auto& [done, all] : c.ui.progress) QCOMPARE(all, total);
    QVERIFY(c.ui.calls.isEmpty());  // the operation's own wait text is left alone
    // The recorder is emptied so the delete's steps are checked on their own, without the copy's
    // two.
    c.ui.reset();
    QCOMPARE(fs.ClearOrCreateFolder(c.path("dst")), 0);
    QCOMPARE(c.ui.steps, QStringList{"正在删除文件......"});
    QCOMPARE(c.ui.openSteps, 0);
}

void TestCFileSystem::copy_data() {
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QStringList>("after");
    // This tree is shared by several rows. It holds an empty folder "空/" so each copy must also
    // make empty folders, and a nested CJK path.
    const QStringList czkt{"CZKT/第1题/答案.docx=w", "CZKT/a.txt=a", "CZKT/空/"};
    // The target's folders "tmp/x 1" are missing and are made; the last name is taken as the
    // file's new name.
    QTest::newRow("file to a full file name")
        << QStringList{"src/q.mdb=db"} << "src/q.mdb" << "tmp/x 1/question.mdb"
        << QStringList{"src/", "src/q.mdb=db", "tmp/", "tmp/x 1/", "tmp/x 1/question.mdb=db"};
    QTest::newRow("file into an existing folder")
        << QStringList{"src/q.mdb=db", "tmp/"} << "src/q.mdb" << "tmp"
        << QStringList{"src/", "src/q.mdb=db", "tmp/", "tmp/q.mdb=db"};
    QTest::newRow("file onto an existing file")
        << QStringList{"src/q.mdb=new", "tmp/q.mdb=old"} << "src/q.mdb" << "tmp/q.mdb"
        << QStringList{"src/", "src/q.mdb=new", "tmp/", "tmp/q.mdb=new"};
    // An existing folder as target receives the source folder under its own name, here as
    // bak/CZKT.
    QTest::newRow("folder into an existing folder")
        << (czkt + QStringList{"bak/"}) << "CZKT" << "bak"
        << QStringList{"CZKT/", "CZKT/a.txt=a", "CZKT/空/", "CZKT/第1题/", "CZKT/第1题/答案.docx=w",
                       "bak/", "bak/CZKT/", "bak/CZKT/a.txt=a", "bak/CZKT/空/", "bak/CZKT/第1题/",
                       "bak/CZKT/第1题/答案.docx=w"};
    // bak/CZKT/a.txt is overwritten with "a", while bak/CZKT/keep, which the source lacks, stays.
    QTest::newRow("folder merged, same names replaced")
        << (czkt + QStringList{"bak/CZKT/a.txt=old", "bak/CZKT/keep=k"}) << "CZKT" << "bak"
        << QStringList{"CZKT/", "CZKT/a.txt=a", "CZKT/空/", "CZKT/第1题/", "CZKT/第1题/答案.docx=w",
                       "bak/", "bak/CZKT/", "bak/CZKT/a.txt=a", "bak/CZKT/keep=k", "bak/CZKT/空/",
                       "bak/CZKT/第1题/", "bak/CZKT/第1题/答案.docx=w"};
    // Backslash separators are accepted on both sides, and "\*" copies the content straight into
    // "tmp/stu 1", which does not exist before.
    QTest::newRow("folder content into a missing folder")
        << czkt << "CZKT\\*" << "tmp\\stu 1"
        << QStringList{"CZKT/", "CZKT/a.txt=a", "CZKT/空/", "CZKT/第1题/", "CZKT/第1题/答案.docx=w",
                       "tmp/", "tmp/stu 1/", "tmp/stu 1/a.txt=a", "tmp/stu 1/空/", "tmp/stu 1/第1题/",
                       "tmp/stu 1/第1题/答案.docx=w"};
    // Copying the content of an empty folder still succeeds and leaves the target folder made and
    // empty.
    QTest::newRow("content of an empty folder")
        << QStringList{"CZKT/"} << "CZKT/*" << "tmp"
        << QStringList{"CZKT/", "tmp/"};
    // The pattern matches regardless of case: "*.dat" takes A.DAT and b.dat but not c.txt.
    QTest::newRow("pattern picks any case")
        << QStringList{"s/A.DAT=1", "s/b.dat=2", "s/c.txt=3"} << "s/*.dat" << "t"
        << QStringList{"s/", "s/A.DAT=1", "s/b.dat=2", "s/c.txt=3", "t/", "t/A.DAT=1", "t/b.dat=2"};
    // The closing separator marks a missing target as a folder, so the file lands at
    // tmp/new/rar.exe rather than at a file named "new".
    QTest::newRow("missing folder named with a closing separator")
        << QStringList{"rar.exe=r"} << "rar.exe" << "tmp/new/"
        << QStringList{"rar.exe=r", "tmp/", "tmp/new/", "tmp/new/rar.exe=r"};
    // A missing target without a closing separator is the new name of the folder itself: the
    // result is "copy of/a", not "copy of/CZKT/a".
    QTest::newRow("single folder to a new name")
        << QStringList{"CZKT/a=1"} << "CZKT" << "copy of"
        << QStringList{"CZKT/", "CZKT/a=1", "copy of/", "copy of/a=1"};
}

void TestCFileSystem::copy() {
    QFETCH(QStringList, before);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QStringList, after);
    QTemporaryDir d;
    const QString root = base(d);
    makeTree(root, before);
    platform::PendingError err;
    // A pending error is set beforehand so the check below shows that a successful copy clears it;
    // number 5556 only has to differ from anything the helper sets.
    err.set(5556, QStringLiteral("earlier"));
    CFileSystem fs(err);
    QCOMPARE(fs.CopyFolderOrFile(root + '/' + from, root + '/' + to), 0);
    QVERIFY(!err.isSet());  // a successful call wipes what the caller had pending
    QCOMPARE(tree(root), after);
}

void TestCFileSystem::copyFailures_data() {
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::newRow("missing source") << "nothing.dat" << "tmp";
    QTest::newRow("pattern in a missing folder") << "nothing/*" << "tmp";
    // file.txt is a regular file, so no folder "file.txt/x" can be made for the target.
    QTest::newRow("target below a file") << "CZKT/a.txt" << "file.txt/x/a.txt";
    QTest::newRow("folder into itself") << "CZKT" << "CZKT/sub";
    QTest::newRow("file onto itself") << "CZKT/a.txt" << "CZKT/a.txt";
    // The closing separator asks for a folder, but a file stands at that name.
    QTest::newRow("folder onto a file") << "CZKT" << "file.txt/";
    // the missing folders of a target are made one name at a time, never through a link
    QTest::newRow("target through a dangling link") << "CZKT/a.txt" << "dangling/x/a.txt";
}

void TestCFileSystem::copyFailures() {
    QFETCH(QString, from);
    QFETCH(QString, to);
    QTemporaryDir d;
    const QString root = base(d);
    // Every row starts from this tree, which includes CZKT/sub so that "folder into itself" has a
    // real target inside its source.
    makeTree(root, {"CZKT/a.txt=a", "CZKT/sub/", "file.txt=f"});
    // The link's target is d/made, outside the work folder; the check further down proves that
    // making the target's folders never created anything through it.
    QVERIFY(QFile::link(d.filePath("made"), root + QStringLiteral("/dangling")));
    const QStringList before = tree(root);
    platform::PendingError err;
    CFileSystem fs(err);
    const int rc = fs.CopyFolderOrFile(root + '/' + from, root + '/' + to);
    QVERIFY(!QFileInfo::exists(d.filePath("made")));
    QVERIFY(rc != 0);
    // The returned code is neither 0 nor CFileSystem::ShellError, while the pending error carries
    // 999 and the fixed copy text.
    QVERIFY(rc != CFileSystem::ShellError);
    QCOMPARE(err.number, 999);
    QCOMPARE(err.description, QStringLiteral("文件复制API错"));
    // Every other row must leave the tree exactly as before; the tree is not compared for "folder
    // into itself".
    if (QByteArray(QTest::currentDataTag()) != "folder into itself") QCOMPARE(tree(root), before);
}

void TestCFileSystem::linksAmongMatchesStayLinks() {
    QTemporaryDir d;
    const QString root = base(d);
    makeTree(root, {"CZKT/a=1", "outside/big=b"});
    QVERIFY(QFile::link(root + QStringLiteral("/outside"), root + QStringLiteral("/CZKT/link")));
    platform::PendingError err;
    CFileSystem fs(err);
    QCOMPARE(fs.CopyFolderOrFile(root + QStringLiteral("/CZKT/*"), root + QStringLiteral("/tmp")), 0);
    QCOMPARE(QFileInfo(root + QStringLiteral("/tmp/link")).symLinkTarget(), root + QStringLiteral("/outside"));
    // emptying the copy removes the link, never what it points to
    QCOMPARE(fs.ClearOrCreateFolder(root + QStringLiteral("/tmp")), 0);
    QVERIFY(QFileInfo::exists(root + QStringLiteral("/outside/big")));
    // a named link is followed: its content is copied
    QCOMPARE(fs.CopyFolderOrFile(root + QStringLiteral("/CZKT/link"), root + QStringLiteral("/tmp/")), 0);
    QVERIFY(!QFileInfo(root + QStringLiteral("/tmp/link")).isSymLink());
    QVERIFY(QFileInfo::exists(root + QStringLiteral("/tmp/link/big")));
}

void TestCFileSystem::failedCopyKeepsOldTarget() {
    QTemporaryDir d;
    const QString root = base(d);
    makeTree(root, {"t/big.dat=old content"});
    {
        QFile f(root + QStringLiteral("/big.dat"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(3 << 20, 'x'));
    }
    // The disk fills up half-way: a file-size limit makes every write past 1 MiB fail.
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit lim = old;
    // 1 << 20 is 1,048,576 bytes, a third of the 3 MiB source, so each copy fails part-way through
    // its data.
    lim.rlim_cur = 1 << 20;
    QVERIFY(::setrlimit(RLIMIT_FSIZE, &lim) == 0);
    platform::PendingError err;
    CFileSystem fs(err);
    const int file = fs.CopyFolderOrFile(root + QStringLiteral("/big.dat"), root + QStringLiteral("/t/big.dat"));
    // The second copy goes into a missing folder u/, so a failure there must also leave nothing
    // half-written.
    const int tree1 = fs.CopyFolderOrFile(root + QStringLiteral("/big.dat"), root + QStringLiteral("/u/"));
    ::setrlimit(RLIMIT_FSIZE, &old);
    QVERIFY(file != 0);
    QVERIFY(tree1 != 0);
    QCOMPARE(err.number, 999);
    // the old target is intact, and nothing half-written is left under any name
    QCOMPARE(tree(root + QStringLiteral("/t")), QStringList{"big.dat=old content"});
    // An empty list holds whether u was never made or was made and then emptied; only a leftover
    // file would fail.
    QCOMPARE(tree(root + QStringLiteral("/u")), QStringList{});
}

void TestCFileSystem::largeFileStreams() {
    QTemporaryDir d;
    const QString root = base(d);
    QVERIFY(QDir().mkpath(root));
    QByteArray data;
    // (5 << 20) / 16 = 327,680 numbers, each padded to 16 characters, give 5,242,880 bytes; with
    // "tail" the file is 5,242,884 bytes. Every 16-byte slot differs, so a chunk lost, repeated or
    // misplaced would change the content.
    for (int i = 0; i < (5 << 20) / 16; ++i) data += QByteArray::number(i).rightJustified(16, '.');
    data += "tail";
    {
        QFile f(root + QStringLiteral("/rar.exe"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(data);
        f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
    }
    platform::PendingError err;
    CFileSystem fs(err);
    // tmp/ does not exist; the closing separator makes it a folder, so the copy is tmp/rar.exe.
    QCOMPARE(fs.CopyFolderOrFile(root + QStringLiteral("/rar.exe"), root + QStringLiteral("/tmp/")), 0);
    QFile c(root + QStringLiteral("/tmp/rar.exe"));
    QVERIFY(c.open(QIODevice::ReadOnly));
    QVERIFY(c.readAll() == data);
    QVERIFY(c.permissions() & QFileDevice::ExeOwner);  // a copied program still runs
}

void TestCFileSystem::deleteEntries_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("ok");
    QTest::addColumn<QStringList>("after");
    // Only the named file goes; B.TXT, the subfolder and the file outside d stay.
    QTest::newRow("file") << "d/a.txt" << 1 << QStringList{"d/", "d/B.TXT=B.TXT", "d/sub/", "d/sub/c=c", "keep=keep"};
    QTest::newRow("folder tree") << "d" << 1 << QStringList{"keep=keep"};
    // "\*" removes what is in d but keeps d itself.
    QTest::newRow("content only") << "d\\*" << 1 << QStringList{"d/", "keep=keep"};
    // The pattern matches regardless of case, so a.txt and B.TXT both go, while the folder sub and
    // its file c stay.
    QTest::newRow("pattern, any case") << "d/*.txt" << 1 << QStringList{"d/", "d/sub/", "d/sub/c=c", "keep=keep"};
    // A missing name fails with 0 in the ok column, and the tree stays exactly as built.
    QTest::newRow("missing") << "d/none" << 0
                             << QStringList{"d/", "d/B.TXT=B.TXT", "d/a.txt=d/a.txt", "d/sub/", "d/sub/c=c", "keep=keep"};
}

void TestCFileSystem::deleteEntries() {
    QFETCH(QString, target);
    QFETCH(int, ok);
    QFETCH(QStringList, after);
    QTemporaryDir d;
    const QString root = base(d);
    makeTree(root, {"d/a.txt=d/a.txt", "d/B.TXT=B.TXT", "d/sub/c=c", "keep=keep"});
    // read-only folders of the user's, the one named and one inside, are deleted from too
    for (const char* f : {"/d/sub", "/d"})
        QFile::setPermissions(root + QLatin1String(f), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    platform::PendingError err;
    CFileSystem fs(err);
    const int rc = fs.DelFolderOrFile(root + '/' + target);
    // Write bits are given back whatever the outcome, so tree() can read what is left and
    // QTemporaryDir can remove it; on a folder already deleted the call simply fails.
    for (const char* f : {"/d", "/d/sub"})
        QFile::setPermissions(root + QLatin1String(f), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QCOMPARE(rc == 0, ok == 1);
    // The pending error is set exactly when the call fails, and for a failure it carries the
    // delete text checked next.
    QCOMPARE(err.isSet(), ok == 0);
    if (!ok) QCOMPARE(err.description, QStringLiteral("文件删除API错"));
    QCOMPARE(tree(root), after);
}

void TestCFileSystem::moveAndRename() {
    QTemporaryDir d;
    const QString root = base(d);
    makeTree(root, {"CZKT/a=1", "CZKT/s/b=2", "bak/CZKT/a=old", "bak/CZKT/k=k", "f.txt=f"});
    platform::PendingError err;
    CFileSystem fs(err);
    // into an existing folder of the same name: merged, the source gone
    QCOMPARE(fs.MoveFolderOrFile(root + QStringLiteral("/CZKT"), root + QStringLiteral("/bak")), 0);
    QCOMPARE(fs.MoveFolderOrFile(root + QStringLiteral("/f.txt"), root + QStringLiteral("/bak/新 名.txt")), 0);
    QCOMPARE(tree(root), (QStringList{"bak/", "bak/CZKT/", "bak/CZKT/a=1", "bak/CZKT/k=k", "bak/CZKT/s/",
                                      "bak/CZKT/s/b=2", "bak/新 名.txt=f"}));
    QCOMPARE(fs.ReNameFolderOrFile(root + QStringLiteral("/bak/CZKT"), root + QStringLiteral("/bak/答题")), 0);
    // section('=', 0, 0) drops the "=2", leaving the path bak/答题/s/b to check.
    QVERIFY(QFileInfo::exists(root + QStringLiteral("/bak/答题/s/b=2").section('=', 0, 0)));
    // Each failed operation sets its own description; the move and the rename are told apart by
    // their texts.
    QVERIFY(fs.MoveFolderOrFile(root + QStringLiteral("/none"), root + QStringLiteral("/bak")) != 0);
    QCOMPARE(err.description, QStringLiteral("文件移动API错"));
    QVERIFY(fs.ReNameFolderOrFile(root + QStringLiteral("/none"), root + QStringLiteral("/x")) != 0);
    QCOMPARE(err.description, QStringLiteral("文件改名API错"));
}

void TestCFileSystem::toRecycleBin() {
    QTemporaryDir d;
    const QString root = base(d);
    makeTree(root, {"old/a=1"});
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    // XDG_DATA_HOME points into the temporary folder so the trash goes to d/share/Trash, following
    // the freedesktop trash layout, and the user's real trash is left alone.
    qputenv("XDG_DATA_HOME", QFile::encodeName(d.path() + QStringLiteral("/share")));
    platform::PendingError err;
    CFileSystem fs(err);
    const int rc = fs.DelFolderOrFileToRecycled(root + QStringLiteral("/old"));
    // The same path, now gone, must fail; its pending text is what is checked at the end.
    const int missing = fs.DelFolderOrFileToRecycled(root + QStringLiteral("/old"));
    // The variable is restored before any check, because a failing QCOMPARE returns at once and
    // would leave it changed for the later tests.
    if (saved.isNull()) qunsetenv("XDG_DATA_HOME"); else qputenv("XDG_DATA_HOME", saved);
    QCOMPARE(rc, 0);
    QVERIFY(!QFileInfo::exists(root + QStringLiteral("/old")));
    QVERIFY(QFileInfo::exists(d.path() + QStringLiteral("/share/Trash/files/old/a")));
    QFile info(d.path() + QStringLiteral("/share/Trash/info/old.trashinfo"));
    QVERIFY(info.open(QIODevice::ReadOnly));
    // The trash info records the original path percent-encoded with "/" kept; the space and CJK
    // characters of the work folder make the encoding visible.
    QVERIFY(info.readAll().contains("Path=" + QUrl::toPercentEncoding(root + QStringLiteral("/old"), "/")));
    QVERIFY(missing != 0);
    QCOMPARE(err.description, QStringLiteral("文件删除到回收站API错"));
}

void TestCFileSystem::createFolder() {
    QTemporaryDir d;
    platform::PendingError err;
    CFileSystem fs(err);
    QCOMPARE(fs.CreateFolder(d.path() + QStringLiteral("/新 建")), 0);
    QVERIFY(QFileInfo(d.path() + QStringLiteral("/新 建")).isDir());
    // Creating a folder that exists fails, and the pending number equals the value returned.
    const int exists = fs.CreateFolder(d.path() + QStringLiteral("/新 建"));
    QVERIFY(exists != 0);
    QCOMPARE(err.number, exists);
    const int noParent = fs.CreateFolder(d.path() + QStringLiteral("/无/子"));
    // A missing parent fails with 76 both returned and pending, and the parent is not made along
    // the way.
    QCOMPARE(noParent, 76);
    QCOMPARE(err.number, 76);
    QVERIFY(!QFileInfo::exists(d.path() + QStringLiteral("/无")));
}

void TestCFileSystem::clearOrCreate_data() {
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QString>("name");  // "<root>" stands for the work folder
    QTest::addColumn<int>("result");    // -1: any value but 0
    QTest::addColumn<int>("pending");
    QTest::addColumn<QStringList>("after");
    // The hidden file shows that clearing removes hidden entries too; x sits beside tmp and must
    // stay.
    const QStringList full{"tmp/a.txt=a", "tmp/sub/b=b", "tmp/.hidden=h", "x=x"};
    QTest::newRow("folder with files and subfolders") << full << "<root>/tmp" << 0 << 0 << QStringList{"tmp/", "x=x"};
    // Surrounding blanks and a closing backslash are trimmed, so this row ends like the plain one.
    QTest::newRow("blanks and a closing separator")
        << full << "  <root>\\tmp\\  " << 0 << 0 << QStringList{"tmp/", "x=x"};
    QTest::newRow("empty folder") << QStringList{"tmp/"} << "<root>/tmp" << 0 << 0 << QStringList{"tmp/"};
    QTest::newRow("missing folder, parent there") << QStringList{"x=x"} << "<root>/tmp" << 0 << 0
                                                  << QStringList{"tmp/", "x=x"};
    // A missing parent gives a nonzero result, pending 76, and nothing is made.
    QTest::newRow("missing parent") << QStringList{"x=x"} << "<root>/no/tmp" << -1 << 76 << QStringList{"x=x"};
    // A file at the name is neither removed nor replaced by a folder; 999 is returned and pending,
    // with the delete text.
    QTest::newRow("name of a file") << QStringList{"tmp=file"} << "<root>/tmp" << 999 << 999
                                    << QStringList{"tmp=file"};
}

void TestCFileSystem::clearOrCreate() {
    QFETCH(QStringList, before);
    QFETCH(QString, name);
    QFETCH(int, result);
    QFETCH(int, pending);
    QFETCH(QStringList, after);
    QTemporaryDir d;
    const QString root = base(d);
    QVERIFY(QDir().mkpath(root));
    makeTree(root, before);
    platform::PendingError err;
    // Pending 5555 is set first, so a row expecting pending 0 shows that success clears an earlier
    // error.
    err.set(5555, QStringLiteral("earlier"));
    CFileSystem fs(err);
    const int rc = fs.ClearOrCreateFolder(QString(name).replace(QStringLiteral("<root>"), root));
    if (result < 0) QVERIFY(rc != 0); else QCOMPARE(rc, result);
    QCOMPARE(err.number, pending);
    if (pending == 999) QCOMPARE(err.description, QStringLiteral("文件删除API错"));
    QCOMPARE(tree(root), after);
}

void TestCFileSystem::clearOrCreateRefuses_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("empty") << "";
    QTest::newRow("blanks") << "   ";
    QTest::newRow("root") << "/";
    QTest::newRow("root with blanks") << " / ";
    QTest::newRow("mount point") << "/proc/";
    // judged by where the link leads, not by its name
    QTest::newRow("link to a mount point") << "link:/proc";
}

void TestCFileSystem::clearOrCreateRefuses() {
    QFETCH(QString, name);
    QTemporaryDir d;
    if (name.startsWith(QLatin1String("link:"))) {
        QVERIFY(QFile::link(name.mid(5), d.path() + QStringLiteral("/tmp")));
        name = d.path() + QStringLiteral("/tmp");
    }
    platform::PendingError err;
    CFileSystem fs(err);
    QVERIFY(fs.ClearOrCreateFolder(name) != 0);
    // A refusal is still a failure: the call returns nonzero and leaves an error pending.
    QVERIFY(err.isSet());
}

void TestCFileSystem::failureGivesTheSystemsReason_data() {
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("path");  // below the work folder, which holds "file.txt" and "CZKT/a.txt"
    QTest::addColumn<int>("err");       // 0: no system call failed
    QTest::newRow("copy of a missing source") << "copy" << "nothing.dat" << ENOENT;
    QTest::newRow("clearing a file") << "clear" << "file.txt" << ENOTDIR;
    QTest::newRow("creating an existing folder") << "create" << "CZKT" << EEXIST;
    QTest::newRow("creating below a missing folder") << "create" << "no/sub" << ENOENT;
    // Refusing "/" happens before any system call, so systemError stays 0 and failureText is only
    // the fixed cause.
    QTest::newRow("clearing the root is refused") << "clear" << "/" << 0;
}

// The pending error keeps the operation's fixed cause; the system's reason follows it in
// failureText and is gone after the next success.
void TestCFileSystem::failureGivesTheSystemsReason() {
    QFETCH(QString, op);
    QFETCH(QString, path);
    QFETCH(int, err);
    QTemporaryDir d;
    const QString root = base(d);
    makeTree(root, {"CZKT/a.txt=a", "file.txt=f"});
    // Absolute paths, as in the root row, are used as given; the rest are taken below the work
    // folder.
    const QString p = path.startsWith('/') ? path : root + '/' + path;
    platform::PendingError pending;
    CFileSystem fs(pending);
    const int rc = op == "copy" ? fs.CopyFolderOrFile(p, root + QStringLiteral("/out/"))
                   : op == "clear" ? fs.ClearOrCreateFolder(p)
                                   : fs.CreateFolder(p);
    QVERIFY(rc != 0);
    QCOMPARE(fs.systemError(), err);
    QCOMPARE(fs.failureText(),
             err ? pending.description + QStringLiteral("，") + platform::systemErrorText(err) : pending.description);
    // A later success, here emptying CZKT, resets systemError to 0.
    QCOMPARE(fs.ClearOrCreateFolder(root + QStringLiteral("/CZKT")), 0);
    QCOMPARE(fs.systemError(), 0);
}

void TestCFileSystem::treeCopyKeepsLinksInside_data() {
    QTest::addColumn<QString>("link");    // below CZKT
    QTest::addColumn<QString>("target");  // as stored; "@" stands for the test's folder
    QTest::addColumn<QString>("copied");  // the copy's link target; "" refused
    QTest::newRow("relative, inside") << "sub/l" << "../a" << "../a";
    QTest::newRow("to the tree itself") << "l" << "." << ".";
    QTest::newRow("dangling, inside") << "l" << "gone/x" << "gone/x";
    // An absolute target inside the tree is rewritten as relative: from sub/l, "@/CZKT/a" becomes
    // "../a", so the copy points into the copy.
    QTest::newRow("absolute, inside") << "sub/l" << "@/CZKT/a" << "../a";
    QTest::newRow("relative, outside") << "l" << "../outside" << "";
    QTest::newRow("absolute, outside") << "l" << "@/outside/big" << "";
    // A link leading out of the tree is refused even though nothing exists at its target.
    QTest::newRow("dangling, outside") << "l" << "../nothing/here" << "";
    // s points to ".", so CZKT/s is CZKT itself and "s/.." leads to the work folder, which is
    // outside the tree.
    QTest::newRow("through a link inside") << "l" << "s/.." << "";
}

void TestCFileSystem::treeCopyKeepsLinksInside() {
    QFETCH(QString, link);
    QFETCH(QString, target);
    QFETCH(QString, copied);
    QTemporaryDir d;
    const QString root = base(d);
    makeTree(root, {"CZKT/a=1", "CZKT/sub/", "outside/big=b"});
    QVERIFY(QFile::link(QStringLiteral("."), root + QStringLiteral("/CZKT/s")));  // s -> . stays inside
    target.replace('@', root);
    // ::symlink stores the target bytes exactly as the row gives them, relative or absolute, so
    // each row tests the stored form.
    QVERIFY(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(root + "/CZKT/" + link).constData()) == 0);
    platform::PendingError err;
    CFileSystem fs(err);
    QString escaping;
    // On refusal the path of the offending link is written to escaping; on success escaping stays
    // empty.
    const int rc = fs.CopyTreeLinksInside(root + QStringLiteral("/CZKT"), root + QStringLiteral("/tmp/"), &escaping);
    if (copied.isEmpty()) {
        QVERIFY(rc != 0);
        QCOMPARE(escaping, root + "/CZKT/" + link);
        QVERIFY(err.isSet());
        return;
    }
    QCOMPARE(rc, 0);
    QVERIFY(escaping.isEmpty());
    // Both sides are the full paths the copied link and the expected target lead to, so "../a"
    // from tmp/CZKT/sub compares against tmp/CZKT/sub/../a.
    QCOMPARE(QFile::decodeName(QFile::encodeName(QFileInfo(root + "/tmp/CZKT/" + link).symLinkTarget())),
             QFileInfo(root + "/tmp/CZKT/" + QFileInfo(link).path() + "/" + copied).absoluteFilePath());
    QCOMPARE(QFile(root + QStringLiteral("/tmp/CZKT/a")).exists(), true);
}

// A folder that cannot be read is a failure of the copy, not an empty folder: the copy
// of the answer folder must never succeed without its files. Root reads every folder,
// so the copy runs in a child that has given up root.
void TestCFileSystem::unreadableFolderFailsTheCopy() {
    QTemporaryDir d;
    // In Qt's permission flags, 0x7777 sets read, write and execute for owner, user, group and
    // others; uid 65534 needs that to reach the work folders once root is given up.
    const QFile::Permissions open = QFile::Permissions(0x7777);
    QVERIFY(QFile::setPermissions(d.path(), open));
    const QString root = base(d);
    makeTree(root, {"CZKT/secret/a.txt=a", "CZKT/b.txt=b", "out/"});
    QVERIFY(QFile::setPermissions(root, open));
    QVERIFY(QFile::setPermissions(root + "/out", open));
    const QString folder = root + "/CZKT/secret";
    // The folder is given no permissions, so a process that is not root can neither list nor enter
    // it.
    QVERIFY(QFile::setPermissions(folder, QFile::Permissions()));
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // The group is changed before the user, because after setuid the process may no longer
        // change its group; exit code 3 reports that the drop itself failed.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        support::tieToTest();
        platform::PendingError err;
        CFileSystem fs(err);
        const int whole = fs.CopyFolderOrFile(root + "/CZKT", root + "/out/");
        // The pending number is captured now, because the pattern copy that follows can change it.
        const bool pendingSet = err.number == CFileSystem::ShellError;
        // A pattern inside the unreadable folder must fail too, not match nothing and succeed.
        const int pattern = fs.CopyFolderOrFile(folder + "/*", root + "/out/x/");
        ::_exit(whole != 0 && pendingSet && pattern != 0 ? 0 : 1);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    // Owner permissions come back before the status is checked, so a failed check does not leave a
    // folder that QTemporaryDir cannot remove.
    QVERIFY(QFile::setPermissions(folder, QFile::Permissions(0x7700)));
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
}

// Another account that can write the work folder makes `tmp` a link to a folder of the
// user's: emptying `tmp` removes nothing there, and the failure names the link.
void TestCFileSystem::emptyingNeverGoesThroughALink_data() {
    QTest::addColumn<QString>("op");
    QTest::newRow("clear or create") << "clear";
    QTest::newRow("delete the content") << "delete";
    QTest::newRow("delete the content, any name") << "delete *.*";
}

void TestCFileSystem::emptyingNeverGoesThroughALink() {
    QFETCH(QString, op);
    QTemporaryDir d;
    const QString root = base(d);
    makeTree(root, {"mine/a.doc=a", "mine/sub/b=b"});
    // tmp is a link to the user's folder mine, which holds a file and a subfolder.
    QVERIFY(QFile::link(root + QStringLiteral("/mine"), root + QStringLiteral("/tmp")));
    platform::PendingError err;
    CFileSystem fs(err);
    const QString tmp = root + QStringLiteral("/tmp");
    const int rc = op == "clear" ? fs.ClearOrCreateFolder(tmp)
                                 : fs.DelFolderOrFile(tmp + (op == "delete" ? QStringLiteral("/*") : QStringLiteral("\\*.*")));
    QVERIFY(rc != 0);
    // ELOOP is what opening a path without following its last link reports when that last part is
    // a link.
    QCOMPARE(fs.systemError(), ELOOP);
    QCOMPARE(err.number, 999);
    QCOMPARE(err.description, QStringLiteral("文件删除API错"));
    QVERIFY2(fs.failureText().contains(QStringLiteral("【%1】是链接").arg(tmp)), qPrintable(fs.failureText()));
    QCOMPARE(tree(root + QStringLiteral("/mine")), (QStringList{"a.doc=a", "sub/", "sub/b=b"}));
    QVERIFY(QFileInfo(tmp).isSymLink());
}

// A folder that the walk has seen as a folder becomes a link before it is entered: the
// link goes, what it points to stays.
void TestCFileSystem::folderSwappedForALinkMidWalk() {
    QTemporaryDir d;
    const QString root = base(d);
    makeTree(root, {"tmp/sub/x=x", "tmp/y=y", "mine/a.doc=a", "mine/sub/b=b"});
    const QString sub = root + QStringLiteral("/tmp/sub");
    bool swapped = false;
    // On the first call for tmp/sub, the real folder is moved to "away" and a link to mine is put
    // at its name, after the walk has already seen sub as a folder.
    platform::setRemovalHook([&](const QString& folder) {
        if (folder != sub || swapped) return;
        swapped = QFile::rename(sub, root + QStringLiteral("/away")) && QFile::link(root + QStringLiteral("/mine"), sub);
    });
    platform::PendingError err;
    CFileSystem fs(err);
    const int rc = fs.ClearOrCreateFolder(root + QStringLiteral("/tmp"));
    // The hook is cleared before any check, so a failing check cannot leave it set for the later
    // tests.
    platform::setRemovalHook({});
    QVERIFY(swapped);
    QCOMPARE(rc, 0);
    // away keeps x because it was moved out before removal, mine is whole, and tmp is empty; the
    // link at tmp/sub is gone.
    QCOMPARE(tree(root), (QStringList{"away/", "away/x=x", "mine/", "mine/a.doc=a", "mine/sub/", "mine/sub/b=b", "tmp/"}));
}

// An entry of another account in a work folder stays with everything below it; the user's
// own entries go, and the failure names what was left and why.
void TestCFileSystem::anotherAccountsEntryIsLeftAndNamed() {
    if (::geteuid() != 0) QSKIP("giving entries to another account needs root");
    constexpr uid_t kNobody = 65534;
    QTemporaryDir d;
    const QString root = base(d);
    makeTree(root, {"tmp/foreign/theirs=t", "tmp/own/o=o", "tmp/f=f"});
    // Only the folder changes owner; the file theirs inside it stays root's but must stay as well,
    // because it lies below a foreign entry.
    QCOMPARE(::chown(QFile::encodeName(root + QStringLiteral("/tmp/foreign")).constData(), kNobody, kNobody), 0);
    platform::PendingError err;
    CFileSystem fs(err);
    const int rc = fs.ClearOrCreateFolder(root + QStringLiteral("/tmp"));
    QVERIFY(rc != 0);
    QCOMPARE(fs.systemError(), EPERM);
    QCOMPARE(err.number, 999);
    // own and f are removed, while foreign and everything below it remain.
    QCOMPARE(tree(root + QStringLiteral("/tmp")), (QStringList{"foreign/", "foreign/theirs=t"}));
    const QString left = QStringLiteral("【%1/tmp/foreign】属于其他用户 nobody（uid 65534），未删除").arg(root);
    QCOMPARE(fs.failureText(), QStringLiteral("文件删除API错，") + left);
}

// The copy's mode and times are set on the new file before it takes the target's name, so
// nothing is changed by path afterwards: a link standing at the name is replaced, and the
// user's file it pointed to keeps its mode.
void TestCFileSystem::copySetsItsModeBeforeItTakesTheName() {
    QTemporaryDir d;
    const QString root = base(d);
    makeTree(root, {"src/a.txt=new", "t/", "mine=mine"});
    const QByteArray src = QFile::encodeName(root + QStringLiteral("/src/a.txt"));
    const QByteArray mine = QFile::encodeName(root + QStringLiteral("/mine"));
    QCOMPARE(::chmod(src.constData(), 0640), 0);
    QCOMPARE(::chmod(mine.constData(), 0600), 0);
    // Both access and modification times are set to 1,000,000,000 seconds, far from now, so a
    // copied time cannot match by chance.
    const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    QCOMPARE(::utimensat(AT_FDCWD, src.constData(), past, 0), 0);
    // At the target name stands a link to mine, a file of the user's with mode 0600.
    QVERIFY(QFile::link(root + QStringLiteral("/mine"), root + QStringLiteral("/t/a.txt")));
    // every change of attributes in the target folder, in order
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    QVERIFY(::inotify_add_watch(watch, QFile::encodeName(root + QStringLiteral("/t")).constData(),
                                IN_ATTRIB | IN_MOVED_TO) >= 0);
    platform::PendingError err;
    CFileSystem fs(err);
    QCOMPARE(fs.CopyFolderOrFile(root + QStringLiteral("/src/a.txt"), root + QStringLiteral("/t/a.txt")), 0);
    QStringList events;
    alignas(struct inotify_event) char buf[8192];
    // The watch is non-blocking, so reading ends when no events are left; each record is the
    // header followed by e->len name bytes.
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            const auto* e = reinterpret_cast<const struct inotify_event*>(p);
            // Only events for the name a.txt count; events on other names in t are not recorded.
            if (e->len && QByteArray(e->name) == "a.txt") events << ((e->mask & IN_MOVED_TO) ? "moved in" : "attributes");
            p += sizeof(struct inotify_event) + e->len;
        }
    }
    ::close(watch);
    // The only event on a.txt is the move onto it: no attribute change was made by that name after
    // it arrived.
    QCOMPARE(events, QStringList{"moved in"});
    struct stat st {};
    QCOMPARE(::lstat(QFile::encodeName(root + QStringLiteral("/t/a.txt")).constData(), &st), 0);
    // lstat shows a regular file, so the link was replaced rather than written through.
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(st.st_mode & 07777, mode_t(0640));
    // The source's modification time is carried over to the copy.
    QCOMPARE(st.st_mtim.tv_sec, past[1].tv_sec);
    QCOMPARE(::stat(mine.constData(), &st), 0);
    // stat reads mine, which must keep its 0600 mode.
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    QCOMPARE(tree(root), (QStringList{"mine=mine", "src/", "src/a.txt=new", "t/", "t/a.txt=new"}));
}

// A copy is the user's own file with the source's read, write and execute bits under the
// user's umask: another account's set-user-ID or set-group-ID program, or a file anyone
// may write, never runs as the user or stays writable by others once copied. As root the
// sources are nobody's; otherwise the user's own, whose bits are copied the same way.
void TestCFileSystem::copyIsTheUsersOwnFile_data() {
    QTest::addColumn<QString>("what");  // "file" or "folder": a folder holding every mode
    QTest::addColumn<int>("mode");      // of the file, or of the folder
    // The modes cover set-user-ID, set-group-ID, writable by all, and two ordinary modes.
    for (const int mode : {04755, 02755, 0666, 0755, 0644}) QTest::addRow("file %04o", mode) << "file" << mode;
    // 03777 is a set-group-ID, sticky folder writable by all; 02755 is set-group-ID without write
    // for others.
    QTest::newRow("folder 03777 holding each mode") << "folder" << 03777;
    QTest::newRow("folder 02755 holding each mode") << "folder" << 02755;
}

void TestCFileSystem::copyIsTheUsersOwnFile() {
    QFETCH(QString, what);
    QFETCH(int, mode);
    // POSIX has no call that only reads the umask, so it is set and at once put back, keeping the
    // old value.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    QTemporaryDir d;
    const QString root = base(d);
    const QString src = root + QStringLiteral("/theirs/x");
    const QList<int> inside{04755, 02755, 0666, 0755, 0644};
    QStringList spec{what == "file" ? QStringLiteral("theirs/x=program") : QStringLiteral("theirs/x/")};
    // Each file inside is named by its mode in four octal digits: 04755 gives "4755" and 0644
    // gives "0644", which is parsed back below.
    if (what == "folder")
        for (const int m : inside) spec << QStringLiteral("theirs/x/%1=program").arg(m, 4, 8, QLatin1Char('0'));
    makeTree(root, spec);
    // owner first: a change of owner takes the set-ID bits away
    const auto give = [&](const QString& path, int m) {
        const QByteArray p = QFile::encodeName(path);
        // The owner changes only as root; otherwise the user's own file keeps its owner and only
        // the mode is set.
        if (::geteuid() == 0) QCOMPARE(::chown(p.constData(), 65534, 65534), 0);
        QCOMPARE(::chmod(p.constData(), mode_t(m)), 0);
        struct stat st {};
        QCOMPARE(::stat(p.constData(), &st), 0);
        // The mode must have stuck exactly, so the rows really start from set-ID or world-writable
        // sources.
        QCOMPARE(int(st.st_mode & 07777), m);
    };
    if (what == "folder")
        for (const int m : inside) give(src + QStringLiteral("/%1").arg(m, 4, 8, QLatin1Char('0')), m);
    give(src, mode);

    platform::PendingError err;
    CFileSystem fs(err);
    // mine/ does not exist; the closing separator makes it a folder, so the copy lands at mine/x.
    QCOMPARE(fs.CopyFolderOrFile(src, root + QStringLiteral("/mine/")), 0);
    QStringList copies{root + QStringLiteral("/mine/x")};
    if (what == "folder")
        for (const int m : inside) copies << root + QStringLiteral("/mine/x/%1").arg(m, 4, 8, QLatin1Char('0'));
    for (const QString& copy : copies) {
        struct stat st {};
        QCOMPARE(::lstat(QFile::encodeName(copy).constData(), &st), 0);
        QCOMPARE(st.st_uid, ::geteuid());
        // The top copy takes the row's mode; each inner file's mode comes back from its octal
        // name.
        const int from = copy == copies.first() ? mode : QFileInfo(copy).fileName().toInt(nullptr, 8);
        // never writable by group or others, whatever the umask
        const mode_t off = mask | 022;
        // Under umask 022: 04755 gives 0755 with the set-ID bit gone, 0666 gives 0644, and the
        // folder 03777 gives 0755 with owner rwx forced. Under umask 077, 0755 becomes 0700.
        const int expected = S_ISDIR(st.st_mode) ? (from & 0777 & ~off) | 0700 : from & 0777 & ~off;
        QVERIFY2(int(st.st_mode & 07777) == expected,
                 qPrintable(QStringLiteral("%1: %2, not %3").arg(copy).arg(st.st_mode & 07777, 4, 8).arg(expected, 4, 8)));
    }
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestCFileSystem)
#include "tst_cfilesystem.moc"
