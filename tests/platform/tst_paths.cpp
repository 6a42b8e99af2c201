// The shared path checks: one name below a folder, and "lies inside" through links and
// paths that do not exist yet.
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TstPaths : public QObject {
    Q_OBJECT
private slots:
    // Each row below is fed to safeComponent by name; a row's name is the text of its newRow
    // label, and "safe" is what isSafePathComponent must answer for it.
    void safeComponent_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("safe");
        QTest::newRow("plain") << "2024001" << true;
        QTest::newRow("dots inside") << "a..b" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("dot") << "." << false;
        QTest::newRow("dot dot") << ".." << false;
        QTest::newRow("slash") << "a/b" << false;
        // A backslash makes a name unsafe, so "..\x" is refused even though it is neither "." nor
        // "..".
        QTest::newRow("backslash") << "..\\x" << false;
        QTest::newRow("nul") << QString("a") + QChar(0) << false;
    }
    void safeComponent() {
        QFETCH(QString, name);
        QFETCH(bool, safe);
        QCOMPARE(platform::isSafePathComponent(name), safe);
    }

    void within() {
        // The folder is removed when tmp leaves scope, along with the link made below.
        QTemporaryDir tmp;
        const QString root = tmp.path();
        QVERIFY(QDir(root).mkpath("a/b"));
        QVERIFY(QFile::link(root + "/a", root + "/link"));
        QVERIFY(platform::isWithin(root + "/a", root + "/a"));
        // Parts that do not exist yet below an existing folder still count as inside it.
        QVERIFY(platform::isWithin(root + "/a/b/missing/x", root + "/a"));
        QVERIFY(platform::isWithin(root + "/link/b", root + "/a"));  // through the link
        // The trailing slash is ignored, and the folder is resolved through the link to "a" before
        // comparing.
        QVERIFY(platform::isWithin(root + "/a/", root + "/link"));
        QVERIFY(!platform::isWithin(root + "/ab", root + "/a"));     // a prefix, not a folder
        // The ".." is resolved first, so this path is "ab", a sibling of "a", not a child.
        QVERIFY(!platform::isWithin(root + "/a/../ab", root + "/a"));
        QVERIFY(!platform::isWithin(root + "/a", root + "/a/b"));
        QVERIFY(platform::isWithin(root, "/"));
        // The existing part is resolved through the link, and the missing tail is appended as
        // written.
        QCOMPARE(platform::resolvedPath(root + "/link/missing/y"), platform::resolvedPath(root + "/a") + "/missing/y");
    }
};

QTEST_GUILESS_MAIN(TstPaths)
#include "tst_paths.moc"
