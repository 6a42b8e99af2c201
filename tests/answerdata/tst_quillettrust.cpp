// The tool's operations over a client folder, an answer folder or a configured default
// folder that another account could write: none of them runs, nothing on disk changes, and
// the box names the folder with the rule's own reason. Read-only entries stay usable.
#include "answerdata/backup.h"
#include "answerdata/clientreset.h"
#include "answerdata/cloudchange.h"
#include "answerdata/frmbakdes.h"
#include "answerdata/journal.h"
#include "answerdata/restore.h"
#include "handin/handinfile.h"
#include "handin/handinfromfile.h"
#include "platform/journal.h"
#include "platform/settings.h"
#include "scoring/material.h"
#include "support/candidate.h"
#include "support/clientfolder.h"
#include "support/files.h"
#include "support/problemforms.h"
#include "workstation/clienttrust.h"
#include "workstation/frmbfhf.h"
#include "workstation/frmlogin.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace ws;
using platform::MsgResult;
using platform::Settings;

namespace {

const QString kNotRun = QStringLiteral("，本操作未执行：");
constexpr uid_t kOtherUser = 4242;  // no account of this machine's test runs

// Every entry that acts in the client folder, called through the table as the main window
// calls it; `target` is the folder box of the operations that write into a chosen folder.
using Call = std::function<void(Operations&, Workstation&, const QString& target)>;
struct Entry {
    Call call;
    bool usesAnswers;
};
const QMap<QString, Entry>& entries() {
    static const QMap<QString, Entry> all{
        {"cloudChangeWs", {[](Operations& o, Workstation& w, const QString&) { o.cloudChangeWs(w); }, true}},
        {"backupStuDataTest1", {[](Operations& o, Workstation& w, const QString& t) { o.backupStuDataTest1(w, t); }, true}},
        {"backupStuDataTest2", {[](Operations& o, Workstation& w, const QString& t) { o.backupStuDataTest2(w, t); }, true}},
        {"restoreStuDataTest1", {[](Operations& o, Workstation& w, const QString& t) { o.restoreStuDataTest1(w, t + "/move1.dat"); }, true}},
        {"restoreStuDataTest2", {[](Operations& o, Workstation& w, const QString& t) { o.restoreStuDataTest2(w, t + "/move1.dat"); }, true}},
        {"handInFromFile", {[](Operations& o, Workstation& w, const QString& t) { o.handInFromFile(w, t + "/1.dat"); }, true}},
        {"genTwiceHandInFile", {[](Operations& o, Workstation& w, const QString& t) { o.genTwiceHandInFile(w, t + "/1.dat"); }, true}},
        {"genAnswerMaterialTest1", {[](Operations& o, Workstation& w, const QString& t) { o.genAnswerMaterialTest1(w, kCandidateNo, t); }, true}},
        {"genAnswerMaterialTest2", {[](Operations& o, Workstation& w, const QString& t) { o.genAnswerMaterialTest2(w, kCandidateNo, t); }, true}},
        {"genHandInFileTest1", {[](Operations& o, Workstation& w, const QString&) { o.genHandInFileTest1(w); }, true}},
        {"genHandInFileTest2", {[](Operations& o, Workstation& w, const QString&) { o.genHandInFileTest2(w); }, true}},
        {"restoreClient", {[](Operations& o, Workstation& w, const QString&) { o.restoreClient(w); }, false}},
        {"uploadProblemData", {[](Operations& o, Workstation& w, const QString&) { o.uploadProblemData(w); }, true}},
    };
    return all;
}

// The program's table of the entries above, gated as the program gates it.
void wireGated(Operations& ops) {
    ops.cloudChangeWs = cloudChangeWs;
    ops.backupStuDataTest1 = backupStuDataTest1;
    ops.backupStuDataTest2 = backupStuDataTest2;
    ops.restoreStuDataTest1 = restoreStuDataTest1;
    ops.restoreStuDataTest2 = restoreStuDataTest2;
    ops.handInFromFile = handInFromFile;
    ops.genTwiceHandInFile = genTwiceHandInFile;
    ops.genAnswerMaterialTest1 = genAnswerMaterialTest1;
    ops.genAnswerMaterialTest2 = genAnswerMaterialTest2;
    ops.genHandInFileTest1 = genHandInFileTest1;
    ops.genHandInFileTest2 = genHandInFileTest2;
    ops.restoreClient = restoreClient;
    ops.uploadProblemData = openProblemDataForm;
    gateOperations(ops);
}

// A TEST2 client with the fixture candidate, its answers, the archiver and a folder of the
// user's to write into.
struct Station {
    Station() {
        loadCandidate(c.test2Db());
        createDatabase(c.path("initdb/question.mdb"), "question.sql");
        writeFile(c.czkt() + "/Q0101/答案.docx", "answer");
        QVERIFY(installRar(c));
        target = c.root() + "/mine";
        QDir().mkpath(target);
        writeFile(target + "/move1.dat", "not an archive");
        writeFile(target + "/1.dat", "not a hand-in");
        Workstation& w = c.ws();
        w.state.txtStuNo = w.state.upStuBakNo = w.state.stuGenNo = w.state.TextStuno = kCandidateNo;
        wireGated(w.ops);
    }
    QMap<QString, QByteArray> tree() const { return fileTree(c.root()); }

    ClientFolder c{ClientFolder::Test2};
    QString target;
};

}  // namespace

class TestQuilletTrust : public QObject {
    Q_OBJECT
private slots:
    void untrustedFolderRunsNothing_data();
    void untrustedFolderRunsNothing();
    void readOnlyEntriesStayOpen();
    void trustedFoldersRun();
    void startChangesNothing();
    void configuredDefaultFolder();
    void foreignLinkInSharedClient();
};

void TestQuilletTrust::untrustedFolderRunsNothing_data() {
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("folder");  // which folder others may write
    QTest::addColumn<int>("mode");
    for (const QString& name : entries().keys()) {
        QTest::newRow(qPrintable(name + " client 0777")) << name << "client" << 0777;
        QTest::newRow(qPrintable(name + " client 1777")) << name << "client" << 01777;
        QTest::newRow(qPrintable(name + " client 2770")) << name << "client group" << 02770;
        QTest::newRow(qPrintable(name + " answer root 0777")) << name << "answers" << 0777;
    }
}

void TestQuilletTrust::untrustedFolderRunsNothing() {
    QFETCH(QString, entry);
    QFETCH(QString, folder);
    QFETCH(int, mode);
    Station s;
    const QString open = folder == "answers" ? s.c.root() + "/answers" : s.c.program();
    if (folder == "client group") {
        // a group of more than the owner: one with another account as its member
        Settings::setGroupLookup([](unsigned) {
            Settings::Group g;
            g.found = true;
            g.name = "shared";
            g.members = {{"me", qint64(::geteuid())}, {"other", qint64(kOtherUser)}};
            return g;
        });
    }
    const auto restore = qScopeGuard([&] {
        Settings::setGroupLookup({});
        ::chmod(QFile::encodeName(open).constData(), 0755);
    });
    const QMap<QString, QByteArray> before = s.tree();
    QCOMPARE(::chmod(QFile::encodeName(open).constData(), mode), 0);

    const QString why = Settings::folderTrustProblem(folder == "answers" ? s.c.czkt() : s.c.program());
    QVERIFY(!why.isEmpty());
    entries()[entry].call(s.c.ws().ops, s.c.ws(), s.target);

    if (folder == "answers" && !entries()[entry].usesAnswers) {
        // the reset touches the client's databases only: it asks its question as ever
        QCOMPARE(s.c.ui.messages().size(), 1);
        QVERIFY(s.c.ui.messages().first().startsWith(QStringLiteral("确定要重置客户端吗？")));
        return;
    }
    const QString expected = folder == "answers"
                                 ? QStringLiteral("设置 paths/answer_root 指定的文件夹 ") + s.c.root() +
                                       QStringLiteral("/answers 不可信") + kNotRun + why
                                 : QStringLiteral("客户端文件夹不可信") + kNotRun + why;
    QCOMPARE(s.c.ui.messages(), QStringList{expected});
    QCOMPARE(s.c.ui.calls.size(), 1);  // nothing asked, waited for or opened before it
    QVERIFY(openProblemForms().isEmpty());
    QCOMPARE(s.tree(), before);
}

// Tab refreshes and the lists only read: they are not gated and run in any folder.
void TestQuilletTrust::readOnlyEntriesStayOpen() {
    ClientFolder c;
    QStringList reached;
    Operations& ops = c.ws().ops;
    ops.refreshTab = [&](Workstation&, int) { reached << "refreshTab"; };
    ops.loadCurrentStu = [&](Workstation&, int) { reached << "loadCurrentStu"; };
    ops.loadWsList = [&](Workstation&) { reached << "loadWsList"; };
    ops.getShowScore = [&](Workstation&, const QString&) { reached << "getShowScore"; return 1; };
    gateOperations(ops);
    QCOMPARE(::chmod(QFile::encodeName(c.program()).constData(), 0777), 0);
    const auto restore = qScopeGuard([&] { ::chmod(QFile::encodeName(c.program()).constData(), 0755); });
    ops.refreshTab(c.ws(), 0);
    ops.loadCurrentStu(c.ws(), 0);
    ops.loadWsList(c.ws());
    ops.getShowScore(c.ws(), "1");
    QCOMPARE(reached, QStringList({"refreshTab", "loadCurrentStu", "loadWsList", "getShowScore"}));
    QVERIFY(c.ui.calls.isEmpty());
}

// The folders the test helpers make (a private temporary folder, as the user's) pass, and
// the gated entries run: each reaches its own first question.
void TestQuilletTrust::trustedFoldersRun() {
    Station s;
    QCOMPARE(clientFolderProblem(s.c.ws()), QString());
    QCOMPARE(answerFolderProblem(s.c.ws()), QString());
    s.c.ws().ops.restoreClient(s.c.ws());
    QVERIFY(s.c.ui.messages().value(0).startsWith(QStringLiteral("确定要重置客户端吗？")));
    s.c.ui.reset();
    s.c.ws().settings.set("paths", "default_folder", s.target);
    s.c.ws().ops.backupStuDataTest2(s.c.ws(), s.target);
    QCOMPARE(s.c.ui.messages().value(0), QStringLiteral("真得要生成备份数据吗?"));
}

// The start's recovery and the login window's log table act in the client folder too: in
// an untrusted one they change nothing, and the recovery says why.
void TestQuilletTrust::startChangesNothing() {
    ClientFolder c;
    const QString record = platform::journalFolder(c.program()) + "/restore-1.json";
    writeFile(record, R"({"operation":"restore","phase":"begun","stuNo":"20260001","layout":2})");
    QCOMPARE(::chmod(QFile::encodeName(c.program()).constData(), 01777), 0);
    const auto restore = qScopeGuard([&] { ::chmod(QFile::encodeName(c.program()).constData(), 0755); });
    const QMap<QString, QByteArray> before = fileTree(c.root());

    QVERIFY(!recoverInterruptedWork(c.ws()));
    QCOMPARE(c.ui.messages(), QStringList{QStringLiteral("客户端文件夹不可信，未检查和处理上次中断的操作：") +
                                          Settings::folderTrustProblem(c.program())});
    frmLogin(c.ws()).load();
    QCOMPARE(fileTree(c.root()), before);
}

// paths/default_folder in a folder others can write: OK neither makes it nor backs up into
// it; a folder the operator chose instead is not the setting's and is used.
void TestQuilletTrust::configuredDefaultFolder() {
    Station s;
    const QString shared = s.c.root() + "/shared";
    QDir().mkpath(shared);
    QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 0777), 0);
    const QString named = shared + "/TMP";
    s.c.ws().settings.set("paths", "default_folder", named);

    Frmbfhf window(s.c.ws());
    window.load();
    window.SSTab1->setCurrentIndex(1);
    QCOMPARE(window.Txtfile->text(), named);
    window.Command3->click();
    QVERIFY(!QFileInfo::exists(named));
    QCOMPARE(s.c.ui.messages().value(0), QStringLiteral("设置 paths/default_folder 指定的文件夹 ") + named +
                                             QStringLiteral(" 不可信") + kNotRun +
                                             Settings::folderTrustProblem(shared));
    QVERIFY(!QFileInfo::exists(s.target + "/move" + kCandidateNo + ".dat"));

    s.c.ui.reset();
    window.Txtfile->setText(s.target);
    window.txtStuNo->setText(kCandidateNo);
    window.Command3->click();
    QCOMPARE(s.c.ui.messages().value(0), QStringLiteral("真得要生成备份数据吗?"));
}

// As root: the program folder root's and 1777, another account has made tmp a link to a
// folder of the user's. Moving a candidate's answers (which empties tmp) must not start.
void TestQuilletTrust::foreignLinkInSharedClient() {
    if (::geteuid() != 0) QSKIP("needs root to give the link to another account");
    Station s;
    s.c.ui.answer(MsgResult::Yes, QStringLiteral("真得要生成备份数据吗?"));
    const QString victim = s.c.root() + "/victim";
    for (int i = 0; i < 3; ++i) writeFile(victim + QString("/kept%1.txt").arg(i), "the user's own");
    QDir(s.c.path("tmp")).removeRecursively();
    QVERIFY(QFile::link(victim, s.c.path("tmp")));
    QCOMPARE(::lchown(QFile::encodeName(s.c.path("tmp")).constData(), kOtherUser, kOtherUser), 0);
    QCOMPARE(::chmod(QFile::encodeName(s.c.program()).constData(), 01777), 0);
    const auto restore = qScopeGuard([&] { ::chmod(QFile::encodeName(s.c.program()).constData(), 0755); });
    const QMap<QString, QByteArray> before = fileTree(s.c.root());

    s.c.ws().ops.backupStuDataTest2(s.c.ws(), s.target);
    s.c.ws().ops.cloudChangeWs(s.c.ws());

    QCOMPARE(fileTree(s.c.root()), before);
    QCOMPARE(fileTree(victim).size(), 3);
    const QString refusal = QStringLiteral("客户端文件夹不可信") + kNotRun + Settings::folderTrustProblem(s.c.program());
    QCOMPARE(s.c.ui.messages(), QStringList({refusal, refusal}));
}

QTEST_MAIN(TestQuilletTrust)
#include "tst_quillettrust.moc"
