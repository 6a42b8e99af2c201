// The descriptor walk: removal never follows a link (not even one swapped in while it
// runs), takes only the user's own entries and names what it leaves.
#include "platform/dirwalk.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr uid_t kNobody = 65534;

void put(const QString& path, const QByteArray& bytes = "x") {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A folder of the user's elsewhere with files that no removal may reach.
QString victim(const QTemporaryDir& tmp) {
    const QString v = tmp.filePath("victim");
    for (int i = 0; i < 3; ++i) put(v + QStringLiteral("/keep%1").arg(i));
    return v;
}

int victimFiles(const QTemporaryDir& tmp) { return int(QDir(tmp.filePath("victim")).entryList(QDir::Files).size()); }
}  // namespace

class TstDirWalk : public QObject {
    Q_OBJECT
private slots:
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
        platform::setRemovalHook([&](const QString& folder) {
            seen << QFileInfo(folder).fileName();
            if (!folder.endsWith("/swapped")) return;
            // Between the walk's look at the folder and its opening of it.
            QVERIFY(QDir().rename(folder, tmp.filePath("moved")));
            QVERIFY(QFile::link(tmp.filePath("victim"), folder));
        });
        QVERIFY(platform::removeTree(tree));
        QVERIFY(seen.contains("swapped"));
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
        QVERIFY(!platform::clearFolder(tmp.filePath("linked"), &report));
        QCOMPARE(report.left.size(), 1);
        QVERIFY2(report.left.first().contains(tmp.filePath("linked")) && report.left.first().contains("链接"),
                 qPrintable(report.left.first()));
        QCOMPARE(victimFiles(tmp), 3);
    }

    void othersEntriesStayAndAreNamed() {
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
        QVERIFY(::chmod(QFile::encodeName(tree + "/foreign-folder").constData(), 0777) == 0);
        platform::Removal report;
        QVERIFY(!platform::removeTree(tree, &report));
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
            QVERIFY(chain.open("a/new/deeper", true) >= 0);
            QVERIFY(QFileInfo(tmp.filePath("root/a/new/deeper")).isDir());
            QCOMPARE(chain.open("a/link/x", true), -1);
            QCOMPARE(errno, ELOOP);
            QVERIFY(chain.why().contains(tmp.filePath("root/a/link")));
            QVERIFY(!QFileInfo::exists(tmp.filePath("victim/x")));
            QCOMPARE(chain.open("file/x"), -1);
            QCOMPARE(errno, ENOTDIR);
        }
        ::close(root);
    }
};

QTEST_GUILESS_MAIN(TstDirWalk)
#include "tst_dirwalk.moc"
