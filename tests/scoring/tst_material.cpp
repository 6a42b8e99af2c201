// The original answer material of both layouts, written from real databases.
#include "platform/database.h"
#include "scoring/material.h"
#include "support/clientfolder.h"
#include "support/files.h"

#include <QDir>
#include <QtTest>

using platform::Database;
using platform::MsgResult;

namespace {

// A TEST2 client with Filedata.dat: Q21 (a folder chain, an empty file, a folder) and
// Q22 (a "\" path), the candidate S1 answered Q21 in two exams, Q22 and an objective Q5.
struct Test2Material {
    ClientFolder client{ClientFolder::Test2};
    QString filedata = client.path("VONK/test2/Filedata.dat");
    QString target = client.root() + "/material";
    // Seeds Filedata.dat with stored entries for Q21, Q22 and Q5, then seeds the TEST2 database
    // with the three questions and their results. The constructor only prepares data; nothing is
    // generated until run() is called.
    Test2Material() {
        createDatabase(filedata, "filedata.sql");
        Database f(filedata);
        // expected() calls noise(70000, 7) again, so both calls must give equal bytes for the
        // comparison of S1/a/b/c.txt to hold.
        const QByteArray bytes = noise(70000, 7);
        f.exec("INSERT INTO FileConTentS VALUES ('Q21', 'a/b/c.txt', 1, ?)", {bytes});
        // Flag 0 with NULL content comes out as the folder S1/a/d in expected(), so 0 marks a
        // folder entry.
        f.exec("INSERT INTO FileConTentS VALUES ('Q21', 'a/d', 0, NULL)");
        // Flag 1 with NULL content comes out as an empty file S1/e.txt, not as a missing one.
        f.exec("INSERT INTO FileConTentS VALUES ('Q21', 'e.txt', 1, NULL)");
        // The C++ literal gives the SQL path x\y.bin, which expected() lists as S1/x/y.bin: a
        // backslash separates folders just as "/" does.
        f.exec("INSERT INTO FileConTentS VALUES ('Q22', 'x\\y.bin', 1, X'00FF00')");
        // Q5 is type 5 (see below), and never.txt is absent from expected(), so this objective
        // question's stored file is not written.
        f.exec("INSERT INTO FileConTentS VALUES ('Q5', 'never.txt', 1, X'41')");
        Database db(client.test2Db());
        db.exec("INSERT INTO question (qst_no, qst_type, qst_dir) VALUES ('Q21', 21, 'd21'), ('Q22', 22, 'd22'), ('Q5', 5, '')");
        // S1 answered Q21 in both E1 and E2, yet each Q21 file appears once in expected(). S2's
        // Q22 answer must not add an S2 folder when run("S1", ...) is called.
        db.exec("INSERT INTO result (stu_no, exm_no, qst_no) VALUES ('S1', 'E1', 'Q21'), ('S1', 'E2', 'Q21'), "
                "('S1', 'E1', 'Q22'), ('S1', 'E1', 'Q5'), ('S2', 'E1', 'Q22')");
        // A stale entry outside S1's folder: tests that compare with expected() show the run
        // removes it, while refused runs must leave it in place.
        writeFile(target + "/old/stale.txt", "old");
    }
    // In fileTree's map a folder is "<dir>", and a file is its content. All output sits under a
    // folder named after the candidate.
    QMap<QString, QByteArray> expected() const {
        return {{"S1", "<dir>"}, {"S1/a", "<dir>"}, {"S1/a/b", "<dir>"}, {"S1/a/b/c.txt", noise(70000, 7)},
                {"S1/a/d", "<dir>"}, {"S1/e.txt", ""}, {"S1/x", "<dir>"}, {"S1/x/y.bin", QByteArray("\x00\xff\x00", 3)}};
    }
    void run(const QString& stuNo, const QString& folder) { ws::genAnswerMaterialTest2(client.ws(), stuNo, folder); }
};

}  // namespace

class TestMaterial : public QObject {
    Q_OBJECT
private slots:
    void test2WritesStoredFiles();
    void test2DefaultTargetIsTmp();
    void test2AsksBeforeRemovingOtherContent_data();
    void test2AsksBeforeRemovingOtherContent();
    void test2NothingTouched();
    void test2RefusesPathsLeavingTheFolder_data();
    void test2RefusesPathsLeavingTheFolder();
    void test2RefusesGuardedTargets();
    void test1CopiesMaterialFolders();
    void test1Failures();
};

void TestMaterial::test2WritesStoredFiles() {
    Test2Material t;
    // The answer is queued before the run, because the run asks its Yes/No question synchronously.
    t.client.ui.answer(MsgResult::Yes);
    t.run("S1", t.target);
    QCOMPARE(fileTree(t.target), t.expected());
    // Exactly two boxes: the confirmation question and then the success message.
    QCOMPARE(t.client.ui.messages().size(), 2);
    QVERIFY(t.client.ui.messages()[0].startsWith("真的要为考生S1重新生成原始素材吗？"));
    QCOMPARE(t.client.ui.messages()[1], QStringLiteral("答题文件夹生成成功！"));
    const UiCall ask = t.client.ui.callsOf("msg")[0];
    QCOMPARE(ask.buttons, platform::MsgButtons::YesNo);
    QCOMPARE(ask.title, QStringLiteral("确认"));
    QCOMPARE(t.client.ui.callsOf("msg")[1].title, QStringLiteral("成功"));
    QCOMPARE(t.client.ui.callsOf("openFolder").size(), 1);
    QCOMPARE(t.client.ui.callsOf("openFolder")[0].text, t.target);
}

void TestMaterial::test2DefaultTargetIsTmp() {
    Test2Material t;
    // A leftover file in the default tmp folder: the exact comparison below shows the run empties
    // tmp before writing.
    writeFile(t.client.path("tmp/left.txt"), "x");
    t.client.ui.answer(MsgResult::Yes);
    // An empty folder argument makes the run use the client's tmp folder.
    t.run("S1", "");
    QCOMPARE(fileTree(t.client.path("tmp")), t.expected());
}

void TestMaterial::test2AsksBeforeRemovingOtherContent_data() {
    QTest::addColumn<QStringList>("present");  // files in the target before the run
    QTest::addColumn<bool>("warned");
    QTest::addColumn<bool>("yes");
    // Each row lists the files present before the run, whether the question warns, and whether the
    // answer is Yes. Only the candidate's own earlier folder gives the plain question with Yes as
    // the default.
    QTest::newRow("only the candidate's earlier material") << QStringList{"S1/old.txt"} << false << true;
    QTest::newRow("a backup, kept by No") << QStringList{"move20260001.dat", "S1/old.txt"} << true << false;
    QTest::newRow("a backup, removed by Yes") << QStringList{"move20260001.dat"} << true << true;
}

// The target is often the folder the backups go to: emptying it asks first, naming what
// would go, with No as the default.
void TestMaterial::test2AsksBeforeRemovingOtherContent() {
    QFETCH(QStringList, present);
    QFETCH(bool, warned);
    QFETCH(bool, yes);
    Test2Material t;
    // Drops old/stale.txt from the constructor, so the target holds only the row's files.
    QDir(t.target).removeRecursively();
    for (const QString& f : present) writeFile(t.target + "/" + f, "before");
    const auto before = fileTree(t.target);
    t.client.ui.answer(yes ? MsgResult::Yes : MsgResult::No);
    t.run("S1", t.target);
    const UiCall ask = t.client.ui.callsOf("msg")[0];
    QCOMPARE(ask.buttons, platform::MsgButtons::YesNo);
    // When other content would be deleted, the default turns to No, so a bare Enter keeps it.
    QCOMPARE(ask.defaultResult, warned ? MsgResult::No : MsgResult::Yes);
    if (warned) {
        QVERIFY2(ask.text.contains(t.target) && ask.text.contains("move20260001.dat") && ask.text.contains("全部删除"),
                 qPrintable(ask.text));
        // The warning names the other content, such as the backup file, but does not list the
        // candidate's own folder S1 among what would go.
        QVERIFY2(!ask.text.contains("S1、") && !ask.text.contains("（S1"), qPrintable(ask.text));
    } else {
        QCOMPARE(ask.text, QStringLiteral("真的要为考生S1重新生成原始素材吗？"));
    }
    // No leaves every file as it was; Yes yields exactly the new material and nothing else.
    QCOMPARE(fileTree(t.target), yes ? t.expected() : before);
}

void TestMaterial::test2NothingTouched() {
    Test2Material t;
    const auto before = fileTree(t.target);
    // An empty candidate number stops the run at the one prompt box, before any question.
    t.run("", t.target);  // no candidate
    QCOMPARE(t.client.ui.messages(), QStringList{"请输入要生成原始答题素材的考号"});
    QCOMPARE(t.client.ui.callsOf("msg")[0].title, QStringLiteral("答题原始素材生成"));
    // The reset clears the recorded calls, so the count below covers only the second run.
    t.client.ui.reset();
    t.client.ui.answer(MsgResult::No);
    t.run("S1", t.target);
    // Only the question is shown; answering No writes nothing and shows no result box.
    QCOMPARE(t.client.ui.messages().size(), 1);
    QCOMPARE(fileTree(t.target), before);
}

void TestMaterial::test2RefusesPathsLeavingTheFolder_data() {
    QTest::addColumn<QString>("filepath");
    QTest::newRow("dot dot") << "../escaped.txt";
    QTest::newRow("dot dot inside") << "a/../../escaped.txt";
    QTest::newRow("absolute") << "/escaped.txt";
    QTest::newRow("drive") << "C:\\escaped.txt";
    QTest::newRow("backslash dot dot") << "a\\..\\..\\escaped.txt";
}

void TestMaterial::test2RefusesPathsLeavingTheFolder() {
    QFETCH(QString, filepath);
    Test2Material t;
    // Adds one escaping path to S1's answered Q22, next to the valid entries.
    Database(t.filedata).exec("INSERT INTO FileConTentS VALUES ('Q22', ?, 1, X'41')", {filepath});
    t.client.ui.answer(MsgResult::Yes);
    t.run("S1", t.target);
    // Two boxes: the question, then an error. The error must come from the path check, not from a
    // success message.
    QCOMPARE(t.client.ui.messages().size(), 2);
    QVERIFY2(t.client.ui.messages()[1].startsWith("答题文件夹生成出错:["), qPrintable(t.client.ui.messages()[1]));
    // The file must be absent in every place the path could resolve to: the client root, inside
    // the target, and the filesystem root.
    QVERIFY(!QFile::exists(t.client.root() + "/escaped.txt"));
    QVERIFY(!QFile::exists(t.target + "/escaped.txt"));
    QVERIFY(!QFile::exists("/escaped.txt"));
    QVERIFY(t.client.ui.callsOf("openFolder").isEmpty());
}

// A target that holds the answer, program or home folder, or a candidate number that is no
// folder name, is refused before the question: no answer could make it possible.
void TestMaterial::test2RefusesGuardedTargets() {
    Test2Material t;
    writeFile(t.client.czkt() + "/keep.txt", "answer");
    const auto program = fileTree(t.client.program());
    // a home folder of the test's own, so that a fault here could never reach the real one
    const QByteArray realHome = qgetenv("HOME");
    const QString home = t.client.root() + "/home";
    writeFile(home + "/mine.txt", "mine");
    qputenv("HOME", home.toUtf8());
    // Five targets that are, or contain, protected folders, plus the candidate number "..", which
    // is no folder name, with a normal target.
    const QList<std::pair<QString, QString>> cases{{"S1", t.client.program()}, {"S1", t.client.root()},
                                                   {"S1", t.client.czkt()},    {"S1", t.client.root() + "/answers"},
                                                   {"S1", home},               {"..", t.target}};
    for (const auto& [stuNo, target] : cases) {
        t.client.ui.reset();
        t.run(stuNo, target);
        // No answer is queued, so a question would land in unexpected; it must stay empty.
        QVERIFY2(t.client.ui.unexpected.isEmpty(), qPrintable(target));  // no question asked
        QCOMPARE(t.client.ui.messages().size(), 1);
        QVERIFY2(t.client.ui.messages()[0].startsWith("答题文件夹生成出错:["), qPrintable(target));
        QCOMPARE(t.client.ui.callsOf("msg")[0].title, QStringLiteral("错误"));
        // No wait box is shown for a refused run.
        QVERIFY(t.client.ui.waitTexts().isEmpty());
    }
    // HOME is restored before the comparisons, since a failing QCOMPARE returns from the function
    // at once.
    qputenv("HOME", realHome);
    QCOMPARE(fileTree(t.client.program()), program);
    QCOMPARE(readFile(t.client.czkt() + "/keep.txt"), QByteArray("answer"));
    QCOMPARE(readFile(home + "/mine.txt"), QByteArray("mine"));
    // Refusals happen before any deletion, so even the target's stale file survives.
    QCOMPARE(readFile(t.target + "/old/stale.txt"), QByteArray("old"));
}

void TestMaterial::test1CopiesMaterialFolders() {
    ClientFolder client(ClientFolder::Test1);
    Database db(client.test1Db());
    // S1 has two unfinished type-2 exams, but results exist only for E1. S9's type-1 exam belongs
    // to another candidate.
    db.exec("INSERT INTO stu_exm (stu_no, exm_no, exm_type, exm_endtime) VALUES ('S1', 'E0', 2, NULL), ('S1', 'E1', 2, NULL), "
            "('S9', 'E9', 1, NULL)");
    // ' d1 ' keeps surrounding spaces: only1.txt from d1 appearing below shows the folder name is
    // trimmed. The blank Q23 folder and the type-5 Q5 contribute nothing.
    db.exec("INSERT INTO question (qst_no, qst_type, qst_dir) VALUES ('Q21', 21, ' d1 '), ('Q22', 22, 'd2'), "
            "('Q23', 23, '  '), ('Q5', 5, 'd5')");
    db.exec("INSERT INTO result (stu_no, exm_no, qst_no) VALUES ('S1', 'E1', 'Q22'), ('S1', 'E1', 'Q21'), "
            "('S1', 'E1', 'Q23'), ('S1', 'E1', 'Q5')");
    client.writeFile("wemb/test1/data/exam/d1/x.doc", "from d1");
    client.writeFile("wemb/test1/data/exam/d1/sub/only1.txt", "1");
    client.writeFile("wemb/test1/data/exam/d2/x.doc", "from d2");
    client.writeFile("wemb/test1/data/exam/d5/never.txt", "5");
    const QString target = client.root() + "/out";
    writeFile(target + "/kept.txt", "kept");
    ws::genAnswerMaterialTest1(client.ws(), "S1", target);
    // x.doc holds d2's content even though Q22's result row is inserted first, so d2 is copied
    // after d1 and overwrites it. kept.txt shows TEST1 does not empty the target, and files go
    // straight into it, with no candidate folder.
    QCOMPARE(fileTree(target), (QMap<QString, QByteArray>{
                                   {"kept.txt", "kept"}, {"x.doc", "from d2"}, {"sub", "<dir>"}, {"sub/only1.txt", "1"}}));
    QCOMPARE(client.ui.messages(), QStringList{"生成成功！"});
    QCOMPARE(client.ui.callsOf("openFolder")[0].text, target);

    // a candidate who is not in that exam: nothing to copy, still a success
    client.ui.reset();
    ws::genAnswerMaterialTest1(client.ws(), "S2", client.root() + "/out2");
    QCOMPARE(client.ui.messages(), QStringList{"生成成功！"});
    // With nothing to copy, the target folder is not even created.
    QVERIFY(!QFile::exists(client.root() + "/out2"));
}

void TestMaterial::test1Failures() {
    ClientFolder client(ClientFolder::Test1);
    Database db(client.test1Db());
    // no unfinished exam of type 2
    db.exec("INSERT INTO stu_exm (stu_no, exm_no, exm_type, exm_endtime) VALUES ('S1', 'E1', 2, '2026/01/01')");
    ws::genAnswerMaterialTest1(client.ws(), "S1", client.root() + "/out");
    QCOMPARE(client.ui.messages().size(), 1);
    QVERIFY(client.ui.messages()[0].startsWith("生成出错:["));
    QCOMPARE(client.ui.callsOf("msg")[0].icon, platform::MsgIcon::Critical);

    // a material folder that is missing: the copy fails, two boxes
    client.ui.reset();
    db.exec("INSERT INTO stu_exm (stu_no, exm_no, exm_type, exm_endtime) VALUES ('S1', 'E2', 2, NULL)");
    // One folder that does not exist and one that climbs out of the exam folder. Either way the
    // copy fails.
    db.exec("INSERT INTO question (qst_no, qst_type, qst_dir) VALUES ('Q21', 21, 'gone'), ('Q22', 21, '../..')");
    db.exec("INSERT INTO result (stu_no, exm_no, qst_no) VALUES ('S1', 'E2', 'Q21'), ('S1', 'E2', 'Q22')");
    ws::genAnswerMaterialTest1(client.ws(), "S1", client.root() + "/out");
    QCOMPARE(client.ui.messages().size(), 2);
    // A failed copy shows a general box first, then the detailed error, and no folder is opened.
    QCOMPARE(client.ui.messages()[0], QStringLiteral("生成过程出错，请重新开始！"));
    QVERIFY(client.ui.messages()[1].startsWith("生成出错:["));
    QVERIFY(client.ui.callsOf("openFolder").isEmpty());
}

QTEST_MAIN(TestMaterial)
#include "tst_material.moc"
