// The answer-folder check over a real answer folder and workstation database.
#include "platform/database.h"
#include "platform/errors.h"
#include "scoring/answerfolders.h"
#include "support/clientfolder.h"
#include "support/files.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <unistd.h>

using platform::Database;

namespace {

// Tests ws::checkAnswerFolders, which reads the question and result rows for one candidate and
// exam from the workstation database and checks each row's answer location under CZKT. It returns
// "yes", or the message for the first row that fails. Check writes one question row and one result
// row per input row into the Test2 client folder's database. Each test then builds files and
// folders below CZKT before calling run(). The table-driven cases cover what each qst_type needs;
// the other tests cover row order, other candidates, links, deep trees, odd names and failures
// that throw platform::VbError.
struct Check {
    ClientFolder client{ClientFolder::Test2};
    // rows: "qst_no|type|key" of candidate S1, exam E1 ("NULL" key for a null)
    explicit Check(const QStringList& rows) {
        Database db(client.test2Db());
        for (const QString& r : rows) {
            const QStringList f = r.split('|');
            // A "NULL" field becomes a null QString variant, so the column holds SQL NULL rather
            // than the text; "Q1|22|NULL" relies on this to reach the throwing path.
            const QVariant key = f[2] == "NULL" ? QVariant(QMetaType(QMetaType::QString)) : QVariant(f[2]);
            db.exec("INSERT INTO question (qst_no, qst_type, qst_asw) VALUES (?, ?, ?)", {f[0], f[1].toInt(), key});
            // Every result row belongs to S1 and E1, so a run for any other candidate or exam
            // finds no rows.
            db.exec("INSERT INTO result (stu_no, exm_no, qst_no) VALUES ('S1', 'E1', ?)", {f[0]});
        }
    }
    void file(const QString& rel) { writeFile(client.czkt() + '/' + rel, "x"); }
    // mkpath creates missing parents too; folder("") just makes CZKT itself.
    void folder(const QString& rel) { QDir().mkpath(client.czkt() + '/' + rel); }
    QString run() { return ws::checkAnswerFolders(client.ws(), "S1", "E1"); }
};

// Expected messages for a missing answer folder and for a folder with no accepted file; both name
// Q1 because most cases use a single row.
const QString kMissing = QStringLiteral("试题【Q1】答题文件夹不存在");
const QString kNoFile = QStringLiteral("试题【Q1】未找到答题文件");

}  // namespace

class TestAnswerFolders : public QObject {
    Q_OBJECT
private slots:
    void requirements_data();
    void requirements();
    void firstFailureInRowOrder();
    void otherCandidateOrExam();
    void linksAreNotFollowed();
    void answerFolderItselfALink();
    void failuresRaise();
    void deepTreeAndOddNames();
};

void TestAnswerFolders::requirements_data() {
    QTest::addColumn<QString>("row");
    QTest::addColumn<QStringList>("files");    // files made below CZKT (a trailing "/" makes a folder)
    QTest::addColumn<QString>("result");
    QTest::newRow("21 key folder") << "Q1|21|W1" << QStringList{"W1/"} << "yes";
    // The key is matched against the folder name without regard to case: key w1 finds folder W1.
    QTest::newRow("21 key folder, other case") << "Q1|21|w1" << QStringList{"W1/"} << "yes";
    QTest::newRow("21 missing") << "Q1|21|W1" << QStringList{"W2/"} << kMissing;
    // An empty key points at CZKT itself, which exists once any entry is made below it.
    QTest::newRow("21 empty key: CZKT itself") << "Q1|21|" << QStringList{"x/"} << "yes";
    QTest::newRow("21 key names a file") << "Q1|21|W1" << QStringList{"W1"} << "yes";
    // For a key such as W2\a.doc only the folder part W2 is used, and a matching file counts at
    // any depth and in any letter case.
    QTest::newRow("22 docx upper case deep") << "Q1|22|W2\\a.doc" << QStringList{"W2/d/e/Report.DOCX"} << "yes";
    QTest::newRow("22 .bak does not count") << "Q1|22|W2\\a.doc" << QStringList{"W2/a.doc.bak"} << kNoFile;
    QTest::newRow("22 folder missing") << "Q1|22|W2\\a.doc" << QStringList{"W3/a.doc"} << kMissing;
    // A folder whose name ends in .doc is not an answer file.
    QTest::newRow("22 folder named .doc holds nothing") << "Q1|22|W2" << QStringList{"W2/x.doc/"} << kNoFile;
    QTest::newRow("23 xlsx") << "Q1|23|W3" << QStringList{"W3/b.xlsx"} << "yes";
    QTest::newRow("24 only dbf and txt") << "Q1|24|W4" << QStringList{"W4/b.xls"} << kNoFile;
    QTest::newRow("24 dbf") << "Q1|24|W4" << QStringList{"W4/b.dbf"} << "yes";
    QTest::newRow("27 pptx") << "Q1|27|W7" << QStringList{"W7/s.pptx"} << "yes";
    QTest::newRow("28 all seven") << "Q1|28|W8" << QStringList{"W8/s.ppt"} << "yes";
    // With a leading backslash the folder part is empty, so the whole of CZKT is searched.
    QTest::newRow("28 leading backslash: all of CZKT") << "Q1|28|\\x" << QStringList{"other/s.txt"} << "yes";
    // Type 25 ignores its key and needs a NET folder; its name is matched without case, as "net"
    // in answerFolderItselfALink shows.
    QTest::newRow("25 net, any key") << "Q1|25|whatever" << QStringList{"NET/"} << "yes";
    QTest::newRow("25 net missing") << "Q1|25|" << QStringList{"x/"} << kMissing;
    QTest::newRow("41 sql") << "Q1|41|" << QStringList{"sql/"} << "yes";
    QTest::newRow("37 access") << "Q1|37|" << QStringList{"Access/"} << "yes";
    QTest::newRow("33 no requirement") << "Q1|33|x" << QStringList{} << "yes";
    QTest::newRow("42 no requirement") << "Q1|42|x" << QStringList{} << "yes";
    QTest::newRow("objective rows not looked at") << "Q1|6|x" << QStringList{} << "yes";
    // Keys that climb with .. or start at the root are resolved inside CZKT, so they name no
    // existing folder.
    QTest::newRow("21 key with .. stays inside") << "Q1|21|..\\answers" << QStringList{"x/"} << kMissing;
    QTest::newRow("21 absolute key stays inside") << "Q1|21|/etc" << QStringList{"x/"} << kMissing;
}

void TestAnswerFolders::requirements() {
    QFETCH(QString, row);
    QFETCH(QStringList, files);
    QFETCH(QString, result);
    Check c({row});
    // A trailing "/" picks folder() over file().
    for (const QString& f : files) f.endsWith('/') ? c.folder(f) : c.file(f);
    QCOMPARE(c.run(), result);
}

void TestAnswerFolders::firstFailureInRowOrder() {
    // Neither row is satisfied, and the Q2 message shows that rows are checked in insertion order,
    // not by qst_no.
    Check c({"Q2|29|x", "Q1|30|x"});
    c.folder("x");
    QCOMPARE(c.run(), QStringLiteral("试题【Q2】答题文件夹不存在"));
}

void TestAnswerFolders::otherCandidateOrExam() {
    Check c({"Q1|21|W1"});
    // With no rows for the pair, nothing is required and the result is "yes".
    QCOMPARE(ws::checkAnswerFolders(c.client.ws(), "S2", "E1"), QStringLiteral("yes"));
    QCOMPARE(ws::checkAnswerFolders(c.client.ws(), "S1", "E2"), QStringLiteral("yes"));
}

void TestAnswerFolders::linksAreNotFollowed() {
    // a link to a folder outside that holds a .doc: neither the link as the answer's folder
    // nor a link inside it lets the check read outside the answer folder
    Check c({"Q1|22|W2"});
    const QString outside = c.client.root() + "/outside";
    writeFile(outside + "/secret.doc", "x");
    c.folder("");
    QVERIFY(QFile::link(outside, c.client.czkt() + "/W2"));
    // A link standing in for the answer folder counts as a missing folder.
    QCOMPARE(c.run(), kMissing);
    QFile::remove(c.client.czkt() + "/W2");
    c.folder("W2");
    QVERIFY(QFile::link(outside, c.client.czkt() + "/W2/inner"));
    QVERIFY(QFile::link(outside + "/secret.doc", c.client.czkt() + "/W2/file.doc"));
    // The folder exists, but the linked folder and the linked .doc inside it are skipped, so no
    // file is found.
    QCOMPARE(c.run(), kNoFile);
}

void TestAnswerFolders::answerFolderItselfALink() {
    // CZKT is a link (through a linked folder, too) to the real answers elsewhere: they
    // count; a link inside them is still refused
    Check c({"Q1|21|W1", "Q2|22|W2", "Q3|25|", "Q4|22|W4"});
    const QString real = c.client.root() + "/volume/real";
    QVERIFY(QDir().mkpath(real + "/W1"));
    writeFile(real + "/W2/sub/a.DOCX", "x");
    QVERIFY(QDir().mkpath(real + "/net"));
    writeFile(c.client.root() + "/outside/secret.doc", "x");
    QVERIFY(QDir().mkpath(real + "/W4"));
    QVERIFY(QFile::link(c.client.root() + "/outside", real + "/W4/inner"));
    QVERIFY(QFile::link(c.client.root() + "/volume", c.client.root() + "/volume-link"));
    QDir(c.client.czkt()).removeRecursively();
    // CZKT is replaced by a link reached through another linked folder; the trailing slash is part
    // of the target.
    QVERIFY(QFile::link(c.client.root() + "/volume-link/real/", c.client.czkt()));
    // Q1 to Q3 pass through the link, but Q4's only .doc lies behind a link inside W4, so Q4 is
    // the first to fail.
    QCOMPARE(c.run(), QStringLiteral("试题【Q4】未找到答题文件"));
    writeFile(real + "/W4/b.txt", "x");
    QCOMPARE(c.run(), QStringLiteral("yes"));
    // a link that leads nowhere is an answer folder that does not exist
    QDir(c.client.root() + "/volume").removeRecursively();
    // Once the target is gone, CZKT is a dangling link, and the first row reports a missing
    // folder.
    QCOMPARE(c.run(), QStringLiteral("试题【Q1】答题文件夹不存在"));
}

void TestAnswerFolders::failuresRaise() {
    {  // a type that needs the key's folder with an empty or null key
        Check c({"Q1|22|NULL"});
        c.folder("x");
        QVERIFY_THROWS_EXCEPTION(platform::VbError, c.run());
    }
    {  // the entry is a file where a folder is needed
        Check c({"Q1|22|W2"});
        c.file("W2");
        QVERIFY_THROWS_EXCEPTION(platform::VbError, c.run());
    }
    // Skipped when running as root, because root can list the folder anyway.
    if (::geteuid() != 0) {  // a folder that cannot be listed
        Check c({"Q1|22|W2"});
        c.file("W2/locked/a.txt");
        // With write but no read or execute permission, listing the folder fails, and the check
        // must raise.
        QFile::setPermissions(c.client.czkt() + "/W2/locked", QFileDevice::WriteOwner);
        QVERIFY_THROWS_EXCEPTION(platform::VbError, c.run());
        // Restores the owner's rights so the tree can be removed afterwards.
        QFile::setPermissions(c.client.czkt() + "/W2/locked", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    {  // no database
        Check c({"Q1|21|W1"});
        // Deleting the database makes run() raise rather than report "yes".
        QFile::remove(c.client.test2Db());
        QVERIFY_THROWS_EXCEPTION(platform::VbError, c.run());
    }
}

void TestAnswerFolders::deepTreeAndOddNames() {
    Check c({"Q1|22|W2"});
    QString deep = c.client.czkt() + "/W2";
    // 200 nested d folders test a deep walk that holds no answer file yet.
    for (int i = 0; i < 200; ++i) deep += "/d";
    QVERIFY(QDir().mkpath(deep));
    // a name that is not valid UTF-8 beside the answer
    const QByteArray odd = QFile::encodeName(c.client.czkt() + "/W2/") + QByteArray("\xff\xfe.txt");
    FILE* f = std::fopen(odd.constData(), "w");
    QVERIFY(f);
    std::fclose(f);
    // The .txt file with an undecodable name still counts as an answer.
    QCOMPARE(c.run(), QStringLiteral("yes"));
    // The decoded name may not map back to the same bytes, so the raw bytes are unlinked as well.
    QFile::remove(QFile::decodeName(odd));
    ::unlink(odd.constData());
    // The empty 200-level tree alone gives no answer file.
    QCOMPARE(c.run(), kNoFile);
    writeFile(deep + "/answer.docx", "x");
    // A file at the bottom of the deep tree is still found.
    QCOMPARE(c.run(), QStringLiteral("yes"));
}

QTEST_MAIN(TestAnswerFolders)
#include "tst_answerfolders.moc"
