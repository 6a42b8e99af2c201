// The descriptor walk: removal never follows a link (not even one swapped in while it
// runs), takes only the user's own entries and names what it leaves.
#include "platform/dirwalk.h"
#include "platform/pathops.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The account id handed to entries in othersEntriesStayAndAreNamed; the messages expected there
// name it as nobody with uid 65534.
constexpr uid_t kNobody = 65534;

// Makes any missing parent folders, then writes the bytes (one byte by default, which
// namesInAnOpenFolder relies on). A failing QVERIFY here returns only from this helper, though the
// test is still marked failed.
void put(const QString& path, const QByteArray& bytes = "x") {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A folder of the user's elsewhere with files that no removal may reach.
QString victim(const QTemporaryDir& tmp) {
    const QString v = tmp.filePath("victim");
    // Three files, keep0 to keep2; every test that plants a link to this folder or one of its
    // files checks afterwards that all three are still there.
    for (int i = 0; i < 3; ++i) put(v + QStringLiteral("/keep%1").arg(i));
    return v;
}

// Counts only the plain files directly in the victim folder, so any removal or truncation reached
// through a link shows up as a count below 3.
int victimFiles(const QTemporaryDir& tmp) { return int(QDir(tmp.filePath("victim")).entryList(QDir::Files).size()); }
}  // namespace

// Each slot builds its own trees in a fresh temporary folder, so the slots do not depend on one
// another's order.
class TstDirWalk : public QObject {
    Q_OBJECT
private slots:
    // Runs after every slot, so the hook that folderSwappedForLinkDuringWalk installs never fires
    // in a later slot.
    void cleanup() { platform::setRemovalHook({}); }

    void removesTreeWithoutFollowingLinks() {
        QTemporaryDir tmp;
        victim(tmp);
        const QString tree = tmp.filePath("tree");
        put(tree + "/a/b/c/file");
        put(tree + "/top");
        QVERIFY(QFile::link(tmp.filePath("victim"), tree + "/a/to-folder"));
        QVERIFY(QFile::link(tmp.filePath("victim/keep0"), tree + "/a/b/to-file"));
        QVERIFY(QDir().mkpath(tree + "/readonly/inner"));
        put(tree + "/readonly/inner/f");
        // A folder whose mode denies writing must still be emptied and removed; the removal must
        // be complete even with this entry.
        QVERIFY(::chmod(QFile::encodeName(tree + "/readonly").constData(), 0500) == 0);
        platform::Removal report;
        QVERIFY(platform::removeTree(tree, &report));
        QVERIFY(report.complete());
        QVERIFY(!QFileInfo::exists(tree));
        QCOMPARE(victimFiles(tmp), 3);
        // A missing tree is gone already; a link given as the tree is removed, not followed.
        QVERIFY(platform::removeTree(tree));
        QVERIFY(QFile::link(tmp.filePath("victim"), tmp.filePath("alias")));
        QVERIFY(platform::removeTree(tmp.filePath("alias")));
        // Only the link itself is gone; the folder it named keeps its three files.
        QVERIFY(!QFileInfo(tmp.filePath("alias")).isSymLink());
        QCOMPARE(victimFiles(tmp), 3);
    }

    void folderSwappedForLinkDuringWalk() {
        QTemporaryDir tmp;
        victim(tmp);
        const QString tree = tmp.filePath("tree");
        put(tree + "/swapped/file");
        put(tree + "/other/file");
        QStringList seen;
        // The hook gets each folder's path before the walk opens it. For "swapped" it moves the
        // real folder away and puts a link to victim at the same name, so a walk that opened by
        // name and followed links would empty victim.
        platform::setRemovalHook([&](const QString& folder) {
            seen << QFileInfo(folder).fileName();
            if (!folder.endsWith("/swapped")) return;
            // Between the walk's look at the folder and its opening of it.
            QVERIFY(QDir().rename(folder, tmp.filePath("moved")));
            QVERIFY(QFile::link(tmp.filePath("victim"), folder));
        });
        QVERIFY(platform::removeTree(tree));
        QVERIFY(seen.contains("swapped"));
        // Neither the tree nor the link planted in it may remain.
        QVERIFY(!QFileInfo::exists(tree) && !QFileInfo(tree).isSymLink());
        QCOMPARE(victimFiles(tmp), 3);
        QVERIFY(QFileInfo::exists(tmp.filePath("moved/file")));  // moved out before the walk got there
    }

    void clearKeepsFolderAndRefusesLink() {
        QTemporaryDir tmp;
        victim(tmp);
        const QString folder = tmp.filePath("work");
        put(folder + "/sub/f");
        put(folder + "/g");
        QVERIFY(platform::clearFolder(folder));
        QVERIFY(QFileInfo(folder).isDir());
        QVERIFY(QDir(folder).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));

        QVERIFY(QFile::link(tmp.filePath("victim"), tmp.filePath("linked")));
        platform::Removal report;
        // A link given as the folder is refused, and the report holds exactly one message naming
        // the link's path and containing the link marker text checked below.
        QVERIFY(!platform::clearFolder(tmp.filePath("linked"), &report));
        QCOMPARE(report.left.size(), 1);
        QVERIFY2(report.left.first().contains(tmp.filePath("linked")) && report.left.first().contains("链接"),
                 qPrintable(report.left.first()));
        QCOMPARE(victimFiles(tmp), 3);
    }

    void othersEntriesStayAndAreNamed() {
        // Handing entries to another account with chown needs root, so the slot is skipped
        // otherwise.
        if (::geteuid() != 0) QSKIP("needs root to give entries to another account");
        QTemporaryDir tmp;
        const QString tree = tmp.filePath("tree");
        put(tree + "/mine/a");
        put(tree + "/theirs/b");
        put(tree + "/mine/their-file");
        put(tree + "/foreign-folder/c");
        for (const char* p : {"/theirs", "/theirs/b", "/mine/their-file"})
            QVERIFY(::lchown(QFile::encodeName(tree + p).constData(), kNobody, kNobody) == 0);
        QVERIFY(::chown(QFile::encodeName(tree + "/foreign-folder").constData(), kNobody, kNobody) == 0);
        // Even though anyone may write to it, a folder of another account is neither entered nor
        // emptied.
        QVERIFY(::chmod(QFile::encodeName(tree + "/foreign-folder").constData(), 0777) == 0);
        platform::Removal report;
        QVERIFY(!platform::removeTree(tree, &report));
        // Three entries are named: theirs (its file b is not counted, as the folder is not
        // entered), mine/their-file and foreign-folder; mine itself stays only because their-file
        // is still in it.
        QCOMPARE(report.left.size(), 3);
        for (const char* p : {"/theirs", "/mine/their-file", "/foreign-folder"})
            QVERIFY2(report.left.contains(QStringLiteral("【%1%2】属于其他用户 nobody（uid 65534），未删除").arg(tree, p)),
                     qPrintable(report.left.join('\n')));
        QCOMPARE(report.error, EPERM);
        QVERIFY(QFileInfo::exists(tree + "/theirs/b"));
        QVERIFY(QFileInfo::exists(tree + "/mine/their-file"));
        QVERIFY(QFileInfo::exists(tree + "/foreign-folder/c"));  // not entered, not emptied
        QVERIFY(!QFileInfo::exists(tree + "/mine/a"));

        platform::Removal cleared;
        QVERIFY(!platform::clearFolder(tree + "/foreign-folder", &cleared));
        // The message has the same form as the removal one, but with the clearing wording at the
        // end.
        QCOMPARE(cleared.left, QStringList{QStringLiteral("【%1/foreign-folder】属于其他用户 nobody（uid 65534），未清空").arg(tree)});
        QVERIFY(QFileInfo::exists(tree + "/foreign-folder/c"));
    }

    void chainOpensOneNameAtATime() {
        QTemporaryDir tmp;
        victim(tmp);
        QVERIFY(QDir().mkpath(tmp.filePath("root/a")));
        QVERIFY(QFile::link(tmp.filePath("victim"), tmp.filePath("root/a/link")));
        put(tmp.filePath("root/file"));
        const int root = ::open(QFile::encodeName(tmp.filePath("root")).constData(), O_RDONLY | O_DIRECTORY);
        QVERIFY(root >= 0);
        {
            platform::FolderChain chain(root, tmp.filePath("root"));
            // With the second argument true, the missing folders under a are made one name at a
            // time below the root descriptor.
            QVERIFY(chain.open("a/new/deeper", true) >= 0);
            QVERIFY(QFileInfo(tmp.filePath("root/a/new/deeper")).isDir());
            // A link met part way gives -1 with ELOOP, and why() names the path up to the link;
            // nothing is made inside victim.
            QCOMPARE(chain.open("a/link/x", true), -1);
            QCOMPARE(errno, ELOOP);
            QVERIFY(chain.why().contains(tmp.filePath("root/a/link")));
            QVERIFY(!QFileInfo::exists(tmp.filePath("victim/x")));
            // A plain file used as a folder gives ENOTDIR.
            QCOMPARE(chain.open("file/x"), -1);
            QCOMPARE(errno, ENOTDIR);
        }
        ::close(root);
    }

    // A path's missing folders are made below the nearest existing one, never through a
    // link planted among them; what stands in the way is named by its code.
    void makeFolderPathNeverThroughALink_data() {
        QTest::addColumn<QString>("rel");
        QTest::addColumn<int>("expected");
        QTest::newRow("new tree") << "root/a/b/c" << 0;
        QTest::newRow("exists") << "root" << 0;
        QTest::newRow("link in the missing part") << "root/link/x/y" << ELOOP;
        QTest::newRow("link as the last name") << "root/link" << ELOOP;
        QTest::newRow("file in the way") << "root/file/x" << ENOTDIR;
    }
    void makeFolderPathNeverThroughALink() {
        QFETCH(QString, rel);
        QFETCH(int, expected);
        QTemporaryDir tmp;
        victim(tmp);
        QVERIFY(QDir().mkpath(tmp.filePath("root")));
        put(tmp.filePath("root/file"));
        // a dangling link: the folder it names does not exist yet
        QVERIFY(QFile::link(tmp.filePath("victim/made"), tmp.filePath("root/link")));
        QCOMPARE(platform::makeFolderPath(tmp.filePath(rel), 0755), expected);
        if (expected == 0) QVERIFY(QFileInfo(tmp.filePath(rel)).isDir());
        QVERIFY(!QFileInfo::exists(tmp.filePath("victim/made")));
    }

    // A file opened, linked, renamed and removed by name in a folder: a link at the name is
    // never followed, and removal takes the one name only.
    void namesInAnOpenFolder() {
        QTemporaryDir tmp;
        victim(tmp);
        QVERIFY(QDir().mkpath(tmp.filePath("dir/sub")));
        put(tmp.filePath("dir/sub/inside"));
        QVERIFY(QFile::link(tmp.filePath("victim/keep0"), tmp.filePath("dir/planted")));
        // Opening for writing with truncation refuses a link at the last name with ELOOP, and
        // keep0 keeps its one byte.
        QCOMPARE(platform::openFilePath(tmp.filePath("dir/planted"), O_WRONLY | O_TRUNC), -1);
        QCOMPARE(errno, ELOOP);
        QCOMPARE(QFileInfo(tmp.filePath("victim/keep0")).size(), qint64(1));

        const int dir = platform::openFolderAt(AT_FDCWD, tmp.filePath("dir"));
        QVERIFY(dir >= 0);
        // Only the link itself is removed; the file it names stays.
        QCOMPARE(platform::removeNameAt(dir, "planted"), 0);
        QCOMPARE(victimFiles(tmp), 3);
        // With the folder flag, a non-empty folder is left in place and ENOTEMPTY is returned.
        QCOMPARE(platform::removeNameAt(dir, "sub", true), ENOTEMPTY);
        // The link is stored with its relative text, so it names dir/sub/inside once read from
        // inside dir.
        QCOMPARE(platform::makeLinkAt("sub/inside", dir, "rel"), 0);
        QCOMPARE(QFileInfo(tmp.filePath("dir/rel")).symLinkTarget(), tmp.filePath("dir/sub/inside"));
        QCOMPARE(platform::makeFolderAt(dir, "new", 0700), 0);
        // Making the same folder a second time gives EEXIST instead of succeeding quietly.
        QCOMPARE(platform::makeFolderAt(dir, "new", 0700), EEXIST);
        QCOMPARE(platform::removeNameAt(dir, "gone"), ENOENT);
        ::close(dir);
    }

    // By path, the last name is taken as it stands: a link there is renamed, removed or
    // refused, and what it names stays as it was.
    void pathOperationsTakeTheLastName() {
        QTemporaryDir tmp;
        victim(tmp);
        QVERIFY(QDir().mkpath(tmp.filePath("dir")));
        QVERIFY(QFile::link(tmp.filePath("victim"), tmp.filePath("dir/link")));
        // A link at the name counts as an existing entry, so no folder is made through it.
        QCOMPARE(platform::makeFolder(tmp.filePath("dir/link"), 0700), EEXIST);
        // With the folder flag, the link is not taken for the folder it names.
        QCOMPARE(platform::removeName(tmp.filePath("dir/link"), true), ENOTDIR);
        // The rename moves the link itself, and its target is unchanged.
        QCOMPARE(platform::renamePath(tmp.filePath("dir/link"), tmp.filePath("dir/moved")), 0);
        QCOMPARE(QFileInfo(tmp.filePath("dir/moved")).symLinkTarget(), tmp.filePath("victim"));
        QCOMPARE(platform::removeName(tmp.filePath("dir/moved")), 0);
        QCOMPARE(victimFiles(tmp), 3);
        QCOMPARE(platform::makeFolder(tmp.filePath("dir/new"), 0700), 0);
        QCOMPARE(platform::removeName(tmp.filePath("dir/new"), true), 0);
        // Unlike makeFolderPath, makeFolder does not make missing parents, so a missing parent
        // gives ENOENT.
        QCOMPARE(platform::makeFolder(tmp.filePath("missing/new"), 0700), ENOENT);
    }
};

// Runs the slots without a GUI application object; the moc include that follows is needed because
// the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TstDirWalk)
#include "tst_dirwalk.moc"
