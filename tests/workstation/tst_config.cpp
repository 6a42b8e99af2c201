/*
 * Exercises the workstation's INI access and the settings built on it. GetIniValue and SetIniValue
 * are run on raw temporary files, GBK-encoded ones included. Item ids, database paths, the test1
 * layout choice, answer-folder paths, connection strings and the default folder are read from
 * ClientFolder fixtures. The last test decides whether a settings file is used from its mode, its
 * folder's mode and its owner. Each slot makes its own temporary folder. The one process-wide
 * change, the group lookup, is undone right after Settings::load.
 */
#include "platform/inifile.h"
#include "support/clientfolder.h"
#include "workstation/config.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ws;

class TestConfig : public QObject {
    Q_OBJECT
private slots:
    void iniRead_data();
    void iniRead();
    void iniWriteKeepsOtherLines();
    void iniWriteOnlyIntoExistingFile();
    void iniGbkFileStaysGbk();
    void itemIdAndPaths();
    void layoutDecision_data();
    void layoutDecision();
    void czktPath_data();
    void czktPath();
    void connectionStrings();
    void defaultFolder();
    void settingsFileTrust_data();
    void settingsFileTrust();
};

// An expected "" covers both a missing key and an empty value; these rows cannot tell the two
// apart.
void TestConfig::iniRead_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << QByteArray("[initInfo]\r\nserver=http://a\r\n") << "initInfo" << "server" << "http://a";
    QTest::newRow("case-insensitive names") << QByteArray("[INITINFO]\nSERVER=x\n") << "initInfo" << "server" << "x";
    QTest::newRow("blanks trimmed") << QByteArray("[s]\n  item_id  =   abc   \n") << "s" << "item_id" << "abc";
    QTest::newRow("quotes removed") << QByteArray("[s]\nk=\" a b \"\n") << "s" << "k" << "a b";
    QTest::newRow("missing key") << QByteArray("[s]\nk=1\n") << "s" << "other" << "";
    QTest::newRow("missing section") << QByteArray("[s]\nk=1\n") << "t" << "k" << "";
    QTest::newRow("empty value") << QByteArray("[s]\nk=\n") << "s" << "k" << "";
    // A duplicate key gives its first value, not its last.
    QTest::newRow("first key wins") << QByteArray("[s]\nk=1\nk=2\n") << "s" << "k" << "1";
    // A key is looked up only inside the named section, so k from [a] is not found in [b].
    QTest::newRow("key of another section") << QByteArray("[a]\nk=1\n[b]\nj=2\n") << "b" << "k" << "";
    // Only the first '=' splits a line; the rest belongs to the value.
    QTest::newRow("value with =") << QByteArray("[s]\nk=a=b\n") << "s" << "k" << "a=b";
    QTest::newRow("chinese utf8") << QByteArray("[s]\nk=考场一\n") << "s" << "k" << QString::fromUtf8("考场一");
    // Values are read at most 255 bytes long: 300 'x' give 255.
    QTest::newRow("cut at 255 bytes") << ("[s]\nk=" + QByteArray(300, 'x') + "\n") << "s" << "k" << QString(255, 'x');
}

void TestConfig::iniRead() {
    QFETCH(QByteArray, content);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    QFile f(dir.filePath("a.ini"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The file is written raw, so its line endings and bytes are exactly the row's.
    f.write(content);
    f.close();
    QCOMPARE(GetIniValue(f.fileName(), section, key), expected);
}

void TestConfig::iniWriteKeepsOtherLines() {
    QTemporaryDir dir;
    const QString file = dir.filePath("client.ini");
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("; comment\r\n[initInfo]\r\nserver=http://old\r\nproid=7\r\n\r\n[other]\r\nx=1\r\n");
    f.close();
    // A key spelled in another case replaces the existing line, and the expected bytes show the
    // line taking the new spelling, SERVER=.
    QVERIFY(SetIniValue(file, "initInfo", "SERVER", "http://new"));
    // A new key goes after the section's last key and before its blank line: unitno follows proid.
    QVERIFY(SetIniValue(file, "initInfo", "unitno", "u1"));
    // An empty value keeps the key as "proid=" rather than removing it.
    QVERIFY(SetIniValue(file, "initInfo", "proid", ""));
    // A missing section is appended at the end after a blank line, with the file's CRLF endings.
    QVERIFY(SetIniValue(file, "added", "k", "v"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("; comment\r\n[initInfo]\r\nSERVER=http://new\r\nproid=\r\nunitno=u1\r\n\r\n"
                                     "[other]\r\nx=1\r\n\r\n[added]\r\nk=v\r\n"));
    QCOMPARE(GetIniValue(file, "initInfo", "proid"), QString());
    // a value that would add lines is refused
    QVERIFY(!SetIniValue(file, "initInfo", "server", "a\r\n[evil]\r\nx=1"));
    QCOMPARE(GetIniValue(file, "initInfo", "server"), QString("http://new"));
    // cut to 256 characters
    QVERIFY(SetIniValue(file, "other", "long", QString(300, 'y')));
    // 300 characters are stored as 256. readAll maps section to key to value.
    QVERIFY(platform::ini::readAll(file)["other"]["long"].size() == 256);
}

void TestConfig::iniWriteOnlyIntoExistingFile() {
    QTemporaryDir dir;
    const QString file = dir.filePath("client.ini");
    // SetIniValue never creates a file: a missing file gives false and stays missing.
    QVERIFY(!SetIniValue(file, "initInfo", "server", "x"));
    QVERIFY(!QFile::exists(file));
    QVERIFY(!SetIniValue(dir.path(), "initInfo", "server", "x"));  // a folder is no INI file
}

void TestConfig::iniGbkFileStaysGbk() {
    QTemporaryDir dir;
    const QString file = dir.filePath("client.ini");
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[initInfo]\r\nunitname=\xbf\xbc\xb3\xa1\r\n");  // 考场 in GBK
    f.close();
    // Reading decodes the GBK bytes to Unicode text.
    QCOMPARE(GetIniValue(file, "initInfo", "unitname"), QString::fromUtf8("考场"));
    // The new value is encoded in GBK to match the file, giving \xbf\xbc here, and the existing
    // bytes are kept as they were.
    QVERIFY(SetIniValue(file, "initInfo", "proname", QString::fromUtf8("考")));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("[initInfo]\r\nunitname=\xbf\xbc\xb3\xa1\r\nproname=\xbf\xbc\r\n"));
    f.close();
    // a GBK file is never rewritten into bytes that read as other text: its new bytes would
    // read as UTF-8, it holds a byte GBK cannot write again, or the value has no GBK form
    const QList<std::pair<QByteArray, QString>> unwritable{
        {"\xef\xbb\xbf[fzsection]\n\n\xe5\r\n", "v"},
        {"[initInfo]\r\nunitname=\xbf\xbc\xa1\r\n", "v"},
        {"[initInfo]\r\nunitname=\xbf\xbc\r\n", QString::fromUtf8("\xf0\x9f\x99\x82")}};
    // Each case's file is written fresh. The write to a key it lacks must fail, and the file must
    // hold the same bytes as before.
    for (const auto& [content, value] : unwritable) {
        // Truncate keeps a shorter case from inheriting the tail of a longer one.
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
        f.close();
        QVERIFY2(!SetIniValue(file, "FzSection", "fzKey", value), content.constData());
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), content);
        f.close();
    }
}

void TestConfig::itemIdAndPaths() {
    ClientFolder missing(ClientFolder::Bare, {{"proid", "P1"}});
    // A missing or empty item_id gives VONK; a padded one is trimmed to ks01.
    QCOMPARE(GetItemId(missing.ws()), QString("VONK"));
    QCOMPARE(GetProId(missing.ws()), QString("P1"));
    // The test2 database lies at <item id>/test2/question.mdb inside the client folder.
    QCOMPARE(Test2DbPath(missing.ws()), missing.path("VONK/test2/question.mdb"));
    ClientFolder empty(ClientFolder::Bare, {{"item_id", ""}});
    QCOMPARE(GetItemId(empty.ws()), QString("VONK"));
    ClientFolder blanks(ClientFolder::Bare, {{"item_id", "  ks01  "}});
    QCOMPARE(GetItemId(blanks.ws()), QString("ks01"));
    QCOMPARE(Test2DbPath(blanks.ws()), blanks.path("ks01/test2/question.mdb"));
    ClientFolder noIni(ClientFolder::Bare, {});
    QCOMPARE(GetItemId(noIni.ws()), QString("VONK"));
    QCOMPARE(GetProId(noIni.ws()), QString());
    // names on disk in another case are found
    QDir().mkpath(noIni.path("vonk/TEST2"));
    // Once vonk/TEST2 exists, its on-disk spelling is returned instead of VONK/test2.
    QCOMPARE(Test2DbPath(noIni.ws()), noIni.path("vonk/TEST2/question.mdb"));
    // With no wemb folder present, the test1 path uses the lower-case names.
    QCOMPARE(Test1DbPath(noIni.ws()), noIni.path("wemb/test1/question.mdb"));
}

void TestConfig::layoutDecision_data() {
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("isDir");
    QTest::addColumn<bool>("test1");
    QTest::newRow("none") << "" << true << false;
    // The test1 layout is chosen when an entry named wemb, in any case, exists, whether folder or
    // file. A longer name such as wemb2 does not count.
    QTest::newRow("wemb folder") << "wemb" << true << true;
    QTest::newRow("WEMB folder") << "WEMB" << true << true;
    QTest::newRow("wemb file counts too") << "wemb" << false << true;
    QTest::newRow("other name") << "wemb2" << true << false;
}

void TestConfig::layoutDecision() {
    QFETCH(QString, entry);
    QFETCH(bool, isDir);
    QFETCH(bool, test1);
    ClientFolder c(ClientFolder::Bare);
    if (!entry.isEmpty()) {
        if (isDir) QVERIFY(QDir().mkpath(c.path(entry)));
        else c.writeFile(entry, "x");
    }
    QCOMPARE(IsTest1Layout(c.ws()), test1);
}

void TestConfig::czktPath_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("suffix");
    // Kind "0" gives /answers/CZKT and "1" the same with a trailing slash. Any other text, "" and
    // "00" included, gives an empty path, so the kind is compared as text, not parsed as a number.
    QTest::newRow("0") << "0" << "/answers/CZKT";
    QTest::newRow("1") << "1" << "/answers/CZKT/";
    QTest::newRow("2") << "2" << "";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("00") << "00" << "";
}

void TestConfig::czktPath() {
    QFETCH(QString, kind);
    QFETCH(QString, suffix);
    ClientFolder c(ClientFolder::Bare);
    QCOMPARE(CzktPath(c.ws(), kind), suffix.isEmpty() ? QString() : c.root() + suffix);
    // without a configured root the mount point of the program folder is used
    c.ws().settings.set("paths", "answer_root", "");
    const QString got = CzktPath(c.ws(), kind);
    if (!suffix.isEmpty()) {
        // "/answers" is 8 characters, so the remaining suffix is "/CZKT" or "/CZKT/". For example,
        // a result of /media/x/CZKT/ passes for kind "1".
        QVERIFY2(got.endsWith(suffix.mid(QString("/answers").size())), qPrintable(got));
        // Everything before CZKT must be a prefix of the program folder, as a mount point of it
        // would be.
        QVERIFY(c.program().startsWith(got.left(got.indexOf("CZKT"))));
    }
}

void TestConfig::connectionStrings() {
    ClientFolder c(ClientFolder::Test2, {{"item_id", "ks"}});
    const QString pw = c.ws().settings.value("database", "password");
    // The password comes from the fixture's settings, and the connection string must carry it
    // verbatim.
    QVERIFY(!pw.isEmpty());
    QCOMPARE(Test2DbConnStr(c.ws()), "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + c.path("ks/test2/question.mdb") +
                                         ";Jet OLEDB:Database Password=" + pw + ";admin");
    // Passing the default path explicitly gives the same string as passing none.
    QCOMPARE(Test2DbConnStr(c.ws(), Test2DbPath(c.ws())), Test2DbConnStr(c.ws()));
    const QString other = "/x/y.mdb";
    // Given the same path, every builder yields the identical string, so they differ only in their
    // default database.
    for (const QString& s : {ProjectDbConnStr(c.ws(), other), Test1DbConnStr(c.ws(), other), FiledataConnStr(c.ws(), other),
                             TmpDbConnStr(c.ws(), other)})
        QCOMPARE(s, Test2DbConnStr(c.ws(), other));
    // The trailing ';' checks that the path ends there, with nothing appended to it.
    QVERIFY(ProjectDbConnStr(c.ws()).contains(c.path("project.mdb") + ";"));
    QVERIFY(TmpDbConnStr(c.ws()).contains(c.path("tmp/question.mdb") + ";"));
    QVERIFY(FiledataConnStr(c.ws()).contains(c.path("ks/test2/Filedata.dat") + ";"));
}

void TestConfig::defaultFolder() {
    ClientFolder c(ClientFolder::Bare);
    c.ws().settings.set("paths", "default_folder", "");
    // An empty default_folder falls back to TMP under the home folder.
    QCOMPARE(DefaultFolder(c.ws()), QDir::homePath() + "/TMP");  // never a shared folder such as /tmp
    c.ws().settings.set("paths", "default_folder", "/srv/backups");
    QCOMPARE(DefaultFolder(c.ws()), QString("/srv/backups"));
}

void TestConfig::settingsFileTrust_data() {
    QTest::addColumn<int>("fileMode");    // -1: no file
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<QString>("owner");   // "" this user, else a user name to give the file to
    QTest::addColumn<QString>("problem"); // part of the reason; "" when the file is used
    QTest::newRow("0600 in a private folder") << 0600 << 0700 << "" << "";
    // 0644 in a 0755 folder is accepted, because only the owner can write either.
    QTest::newRow("0644, nobody else writes") << 0644 << 0755 << "" << "";
    QTest::newRow("no file: the defaults") << -1 << 0700 << "" << "";
    // the file's group has another member (see the lookup below)
    QTest::newRow("group can write") << 0620 << 0700 << "" << "其他用户可以写入它（权限 0620，组 team";
    QTest::newRow("anyone can write") << 0606 << 0700 << "" << "其他用户可以写入它（权限 0606）";
    QTest::newRow("folder others can write") << 0600 << 0777 << "" << "其他用户可以写入它所在的文件夹";
    // only a folder of root's may be shared with the sticky bit (the test's folder is root's when it runs as root)
    QTest::newRow("shared folder with sticky bit")
        << 0600 << 01777 << "" << (::geteuid() == 0 ? "" : "其他用户可以写入它所在的文件夹");
    QTest::newRow("another user's file") << 0600 << 0755 << "nobody" << "它属于其他用户 nobody（uid";
}

void TestConfig::settingsFileTrust() {
    QFETCH(int, fileMode);
    QFETCH(int, folderMode);
    QFETCH(QString, owner);
    QFETCH(QString, problem);
    QTemporaryDir dir;
    const QString folder = dir.path() + "/examws", file = folder + "/settings.ini";
    QVERIFY(QDir().mkpath(folder));
    if (fileMode >= 0) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Distinct values let the checks below tell the file's contents from the defaults.
        f.write("[login]\npassword_hash=pbkdf2-sha256$1$00$00\n[handin]\narchive_password=theirs\n");
        f.close();
        // chmod after writing gives the exact mode whatever the umask.
        QCOMPARE(::chmod(QFile::encodeName(file).constData(), mode_t(fileMode)), 0);
    }
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), mode_t(folderMode)), 0);
    if (!owner.isEmpty()) {
        const passwd* pw = ::getpwnam(owner.toUtf8().constData());
        // The row is skipped when the user is unknown, maps to the test's own uid, or cannot be
        // given the file without root.
        if (!pw || pw->pw_uid == ::geteuid() || ::chown(QFile::encodeName(file).constData(), pw->pw_uid, pw->pw_gid) != 0)
            QSKIP("giving a file to another user needs root");
    }
    // whatever this machine's groups are, the file's group is shared with another user
    const auto before = platform::Settings::setGroupLookup([](unsigned) {
        // Ignores the gid it is given. The group named team has the test's own uid and uid 4242 as
        // members.
        return platform::Settings::Group{true, "team", {{"owner", qint64(::geteuid())}, {"intruder", 4242}}};
    });
    // The trust checks happen during load, so the lookup must be in place before this call.
    const platform::Settings s = platform::Settings::load(file);
    // Restores the previous lookup returned by setGroupLookup, so other code sees the machine's
    // groups again.
    platform::Settings::setGroupLookup(before);
    const bool used = fileMode >= 0 && problem.isEmpty();
    // A refused or missing file leaves the values of a default-constructed Settings; the defaults
    // hold no password hash.
    QCOMPARE(s.value("handin", "archive_password"), used ? QString("theirs") : platform::Settings().value("handin", "archive_password"));
    QCOMPARE(s.value("login", "password_hash").isEmpty(), !used);
    if (problem.isEmpty()) {
        // A missing file is no problem: the defaults are used without a reason.
        QCOMPARE(s.problem(), QString());
    } else {
        // The reason begins with a fixed prefix naming the file and contains the row's fragment.
        QVERIFY2(s.problem().startsWith("设置文件 " + file + " 未被使用：") && s.problem().contains(problem),
                 qPrintable(s.problem()));
    }
}

QTEST_MAIN(TestConfig)
#include "tst_config.moc"
