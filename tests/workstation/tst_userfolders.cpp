// The runtime folder lent to Qt while the application object is made: without a home of
// the user's own, Qt still finds a private folder and warns about nothing, and the folder
// goes again afterwards.
#include "workstation/userfolders.h"

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {
QStringList warnings;
void collect(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type != QtDebugMsg) warnings << text;
}

// Sets an environment variable (null: unsets it) for a scope, then puts it back.
struct EnvScope {
    const char* name;
    QByteArray before;
    bool was;
    EnvScope(const char* n, const QByteArray& value) : name(n), before(qgetenv(n)), was(qEnvironmentVariableIsSet(n)) {
        if (value.isNull()) qunsetenv(n);
        else qputenv(n, value);
    }
    ~EnvScope() {
        if (was) qputenv(name, before);
        else qunsetenv(name);
    }
};
}  // namespace

class TestUserFolders : public QObject {
    Q_OBJECT
private slots:
    void runtimeFolderWithoutHome_data();
    void runtimeFolderWithoutHome();
};

void TestUserFolders::runtimeFolderWithoutHome_data() {
    QTest::addColumn<QByteArray>("home");
    QTest::newRow("home is /dev/null") << QByteArray("/dev/null");
    QTest::newRow("home is a file of ours") << QByteArray("file");
}

void TestUserFolders::runtimeFolderWithoutHome() {
    QFETCH(QByteArray, home);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    if (home == "file") {
        QFile f(tmp.filePath("not-a-home"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        home = QFile::encodeName(f.fileName());
    }
    const QString temp = tmp.filePath("temp");
    QVERIFY(QDir().mkpath(temp));
    const EnvScope h("HOME", home), t("TMPDIR", QFile::encodeName(temp)), r("XDG_RUNTIME_DIR", QByteArray()),
        s("XDG_STATE_HOME", QByteArray());

    warnings.clear();
    const QtMessageHandler before = qInstallMessageHandler(collect);
    QString runtime;
    {
        ws::RuntimeFolderForQt lent;
        runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
        lent.restore();
    }
    qInstallMessageHandler(before);

    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    // a private folder of the run in the temporary folder, gone again; the environment as it was
    QVERIFY2(runtime.startsWith(temp + "/examws-run-"), qPrintable(runtime));
    QVERIFY(!QFileInfo::exists(runtime));
    QCOMPARE(QDir(temp).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    QVERIFY(!qEnvironmentVariableIsSet("XDG_RUNTIME_DIR"));
    QCOMPARE(qgetenv("TMPDIR"), QFile::encodeName(temp));
}

QTEST_GUILESS_MAIN(TestUserFolders)
#include "tst_userfolders.moc"
