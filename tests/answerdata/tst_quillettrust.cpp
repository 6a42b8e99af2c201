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
#include "platform/accounts.h"
#include "platform/journal.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "scoring/material.h"
#include "support/childsignals.h"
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

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

// Said with a client folder's refusal over owners and modes: which account it must belong to.
const QString kOneAccount = QStringLiteral("客户端文件夹只能属于一个用户：本工具和升级程序须由同一个用户（不能是 root）使用；"
                                           "若还有其他用户的程序使用这个文件夹，须由管理员决定它归哪个用户。");

// The gate's box over an untrusted client folder: the folder named once with one "不可信".
QString clientRefusal(const ClientFolder& c, const QString& notDone) {
    // the programs it would start there are named too when they fail (group-writable under
    // a umask such as 002)
    QStringList programs;
    for (const QString name : {"rar.exe", "judgehost"})
        if (const QString path = platform::findFileNoCase(c.program(), name); !path.isEmpty()) programs << path;
    return QStringLiteral("客户端文件夹 ") + c.program() + QStringLiteral(" 不可信") + notDone +
           Settings::folderTrustReason(c.program(), programs) + QStringLiteral("。") + kOneAccount;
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
        // the answer folders as a station has them, whatever the umask: a row that fails
        // the client folder alone must see that refusal alone
        for (const QString& folder : {c.root() + "/answers", c.czkt()})
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
        Workstation& w = c.ws();
        w.state.txtStuNo = w.state.upStuBakNo = w.state.stuGenNo = w.state.TextStuno = kCandidateNo;
        wireGated(w.ops);
    }
    QMap<QString, QByteArray> tree() const { return fileTree(c.root()); }

    ClientFolder c{ClientFolder::Test2};
    QString target;
};

// As root: becomes nobody, keeping only the right to look through every folder (as a
// station's user looks through the folders root installed), never to write them.
bool becomeNobodyWhoMaySearch() {
    if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
        ::setuid(65534) != 0)
        return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    data[0].effective = data[0].permitted = 1u << CAP_DAC_READ_SEARCH;
    return ::syscall(SYS_capset, &header, data) == 0;
}

// What the scripted interface saw while `act` ran as a user who cannot write the client
// folder: as root, in a child that has become nobody (the folder stays root's, 0755, as
// root installs it); else in a child, with the test's own folder made read-only. The
// number of calls, then the boxes.
std::pair<int, QStringList> runWithoutWrite(ClientFolder& c, const std::function<void()>& act) {
    const QByteArray program = QFile::encodeName(c.program());
    if (::geteuid() != 0 && ::chmod(program.constData(), 0555) != 0) return {-1, {}};
    const auto restore = qScopeGuard([&] {
        if (::geteuid() != 0) ::chmod(program.constData(), 0755);
    });
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {-1, {}};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        if (::geteuid() == 0 && !becomeNobodyWhoMaySearch()) ::_exit(3);
        support::tieToTest();
        act();
        const QByteArray out =
            QByteArray::number(c.ui.calls.size()) + '\x1e' + c.ui.messages().join(u'\x1f').toUtf8();
        const bool written = ::write(pipeFds[1], out.constData(), size_t(out.size())) == out.size();
        ::_exit(written ? 0 : 4);
    }
    ::close(pipeFds[1]);
    QByteArray got;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        got.append(buf, n);
    }
    ::close(pipeFds[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {-1, {}};
    const qsizetype split = got.indexOf('\x1e');
    const QString boxes = QString::fromUtf8(got.mid(split + 1));
    return {got.left(split).toInt(), boxes.isEmpty() ? QStringList{} : boxes.split(u'\x1f')};
}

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
    void targetsInsideNamedFolders_data();
    void targetsInsideNamedFolders();
    void readOnlyClientFolder_data();
    void readOnlyClientFolder();
    void foreignWorkFolder_data();
    void foreignWorkFolder();
    void foreignLinkInSharedClient();
    void sharedClientFixedInOneRound();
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

    const QString why = Settings::folderTrustReason(folder == "answers" ? s.c.czkt() : s.c.program());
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
                                       QStringLiteral("/answers 不可信") + kNotRun.chopped(1) +
                                       QStringLiteral("（所查的是其中的文件夹 ") + s.c.czkt() + QStringLiteral("）：") + why
                                 : clientRefusal(s.c, kNotRun);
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
    // nothing was interrupted: the box is titled for the folder and names it
    QCOMPARE(c.ui.messages(), QStringList{clientRefusal(c, QStringLiteral("，未检查和处理上次中断的操作："))});
    QCOMPARE(c.ui.callsOf("msg").value(0).title, QStringLiteral("客户端文件夹不可信"));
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
                                             Settings::folderTrustReason(shared));
    QVERIFY(!QFileInfo::exists(s.target + "/move" + kCandidateNo + ".dat"));

    s.c.ui.reset();
    window.Txtfile->setText(s.target);
    window.txtStuNo->setText(kCandidateNo);
    window.Command3->click();
    QCOMPARE(s.c.ui.messages().value(0), QStringLiteral("真得要生成备份数据吗?"));
}

// A target inside a folder that settings name is judged with it: inside an untrusted
// default folder it is refused like the folder, and a folder others can write inside a
// trusted one is refused by its own name. A folder elsewhere is the operator's choice.
void TestQuilletTrust::targetsInsideNamedFolders_data() {
    QTest::addColumn<QString>("setting");  // paths key set to the named folder ("" none)
    QTest::addColumn<QString>("named");    // under the test's root
    QTest::addColumn<int>("namedMode");
    QTest::addColumn<QString>("target");   // under the test's root; made 0755 unless "open"
    QTest::addColumn<QString>("refused");  // "named": the setting's folder; "target": the target's; "" runs
    QTest::newRow("inside a default folder others can write")
        << "default_folder" << "shared" << 0777 << "shared/out" << "named";
    QTest::newRow("deep inside a default folder others can write")
        << "default_folder" << "shared" << 0777 << "shared/a/b" << "named";
    QTest::newRow("open folder inside the default folder")
        << "default_folder" << "mine2" << 0755 << "mine2/open" << "target";
    QTest::newRow("open folder inside the answer root") << "answer_root" << "answers" << 0755 << "answers/open" << "target";
    QTest::newRow("own folder inside the default folder") << "default_folder" << "mine2" << 0755 << "mine2/out" << "";
    QTest::newRow("open folder elsewhere: the operator's choice") << "" << "" << 0755 << "elsewhere/open" << "";
}

void TestQuilletTrust::targetsInsideNamedFolders() {
    QFETCH(QString, setting);
    QFETCH(QString, named);
    QFETCH(int, namedMode);
    QFETCH(QString, target);
    QFETCH(QString, refused);
    Station s;
    const QString root = s.c.root();
    named = root + u'/' + named;
    target = root + u'/' + target;
    QVERIFY(QDir().mkpath(target));
    if (target.endsWith("/open")) QCOMPARE(::chmod(QFile::encodeName(target).constData(), 0777), 0);
    if (!setting.isEmpty()) {
        QCOMPARE(::chmod(QFile::encodeName(named).constData(), mode_t(namedMode)), 0);
        s.c.ws().settings.set("paths", setting, named);
    }
    const auto restore = qScopeGuard([&] {
        if (!setting.isEmpty()) ::chmod(QFile::encodeName(named).constData(), 0755);
    });
    const QMap<QString, QByteArray> before = s.tree();

    s.c.ws().ops.backupStuDataTest2(s.c.ws(), target);

    if (refused.isEmpty()) {
        QCOMPARE(s.c.ui.messages().value(0), QStringLiteral("真得要生成备份数据吗?"));
        return;
    }
    const QString what = QStringLiteral("设置 paths/%1 指定的文件夹 %2").arg(setting, named);
    const QString expected = refused == "named"
                                 ? what + QStringLiteral(" 不可信") + kNotRun + Settings::folderTrustReason(named)
                                 : what + QStringLiteral(" 中的文件夹 ") + target + QStringLiteral(" 不可信") + kNotRun +
                                       Settings::folderTrustReason(target);
    QCOMPARE(s.c.ui.messages(), QStringList{expected});
    QCOMPARE(s.tree(), before);
}

// A client folder that this user may only read (root's, as root installs it): every
// operation that writes does nothing and says so in one box that names the folder, its
// owner and what to change, and asks for no retry.
void TestQuilletTrust::readOnlyClientFolder_data() {
    QTest::addColumn<QString>("entry");
    for (const QString& name : entries().keys()) QTest::newRow(qPrintable(name)) << name;
}

void TestQuilletTrust::readOnlyClientFolder() {
    QFETCH(QString, entry);
    Station s;
    const QMap<QString, QByteArray> before = s.tree();
    const auto [calls, boxes] =
        runWithoutWrite(s.c, [&] { entries()[entry].call(s.c.ws().ops, s.c.ws(), s.target); });
    QCOMPARE(s.tree(), before);
    QCOMPARE(calls, 1);  // nothing asked, waited for or opened before it
    QCOMPARE(boxes.size(), 1);
    const bool root = ::geteuid() == 0;
    const QString me = root ? QStringLiteral("nobody") : platform::userName(::geteuid());
    const QString owner = platform::userName(::geteuid());
    const QString box = boxes.first();
    QVERIFY2(box.startsWith(QStringLiteral("用户 %1 不能写入客户端文件夹 %2（所有者 %3，权限 %4）")
                                .arg(me, s.c.program(), owner, root ? "0755" : "0555")) &&
                 box.contains(QStringLiteral("本操作未执行。")),
             qPrintable(box));
    // root's folder: the administrator decides whose it is, as the launcher uses it too; only
    // what root installed may be given, and nobody is told to run a program as root
    const QString fix = root ? QStringLiteral("%1 须属于使用它的那一个用户，由管理员决定归哪个用户：若归用户 nobody，须由 root 执行 "
                                              "find %1 -user root -exec chown -h nobody {} +")
                                   .arg(s.c.program())
                             : QStringLiteral("请用 chmod u+wx %1").arg(s.c.program());
    QVERIFY2(box.contains(fix), qPrintable(box));
    QCOMPARE(box.contains(kOneAccount), root);
    QVERIFY2(!box.contains(QStringLiteral("运行本程序")) && !box.contains(QStringLiteral("chown -R")), qPrintable(box));
    QVERIFY2(!box.contains(QStringLiteral("重新")) && !box.contains(QStringLiteral("重试")), qPrintable(box));
}

// The client's work folder tmp, which operations empty, is not the user's: nothing runs,
// and the box says who must change what.
void TestQuilletTrust::foreignWorkFolder_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("says");
    QTest::newRow("another account's") << "chown" << "属于其他用户（uid 4242），本操作未执行：须由 root 或它的所有者删除它，或由用户 %1 把它改名移开；程序会重新建立这个文件夹。";
    QTest::newRow("a link") << "link" << "是链接，本操作未执行：请删除该链接，程序会重新建立这个文件夹。";
}

void TestQuilletTrust::foreignWorkFolder() {
    QFETCH(QString, kind);
    QFETCH(QString, says);
    if (kind == "chown" && ::geteuid() != 0) QSKIP("giving a folder to another account needs root");
    Station s;
    const QString tmp = s.c.path("tmp");
    QDir(tmp).removeRecursively();
    if (kind == "link") {
        QVERIFY(QDir().mkpath(s.target + "/elsewhere"));
        QVERIFY(QFile::link(s.target + "/elsewhere", tmp));
    } else {
        QVERIFY(QDir().mkpath(tmp));
        QCOMPARE(::chown(QFile::encodeName(tmp).constData(), kOtherUser, kOtherUser), 0);
    }
    const QMap<QString, QByteArray> before = s.tree();
    s.c.ws().ops.cloudChangeWs(s.c.ws());
    s.c.ws().ops.restoreStuDataTest2(s.c.ws(), s.target + "/move1.dat");
    const QString box = QStringLiteral("客户端的工作文件夹 %1 ").arg(tmp) + says.replace("%1", platform::userName(::geteuid()));
    QCOMPARE(s.c.ui.messages(), QStringList({box, box}));
    QCOMPARE(s.tree(), before);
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
    // one box with every fix: the folder, and the link another account put in it
    const QString refusal = clientRefusal(s.c, kNotRun) + QStringLiteral("\n客户端的工作文件夹 ") + s.c.path("tmp") +
                            QStringLiteral(" 是属于其他用户（uid 4242）的链接，也须改正：须由 root 或它的所有者删除该链接，"
                                           "程序会重新建立这个文件夹。");
    QCOMPARE(s.c.ui.messages(), QStringList({refusal, refusal}));
}

// As root: a client folder its group shares with another account, holding an archiver that
// account put there. The one box names both, each with its fix; the archiver is to be
// replaced, never given to the user; carried out once, the operation runs.
void TestQuilletTrust::sharedClientFixedInOneRound() {
    if (::geteuid() != 0) QSKIP("needs root to give the archiver to another account");
    Station s;
    const QString rar = s.c.path("rar.exe");
    const QByteArray program = QFile::encodeName(s.c.program());
    QCOMPARE(::chown(QFile::encodeName(rar).constData(), kOtherUser, kOtherUser), 0);
    Settings::setGroupLookup([](unsigned) {
        Settings::Group g;
        g.found = true;
        g.name = "shared";
        g.members = {{"me", qint64(::geteuid())}, {"other", qint64(kOtherUser)}};
        return g;
    });
    const auto restore = qScopeGuard([&] {
        Settings::setGroupLookup({});
        ::chmod(program.constData(), 0755);
    });
    QCOMPARE(::chmod(program.constData(), 02770), 0);

    s.c.ws().ops.cloudChangeWs(s.c.ws());
    QCOMPARE(s.c.ui.messages().size(), 1);
    const QString box = s.c.ui.messages().first();
    const QString folderFix = QStringLiteral("例如用 chmod go-w %1 改正").arg(s.c.program());
    const QString rarCause = QStringLiteral("其中的文件 %1 属于其他用户（uid 4242）").arg(rar);
    const QString rarFix = QStringLiteral("请删除 %1，再从可信的来源（安装包或管理员）放回一份只有用户 root 可以写入的副本").arg(rar);
    QVERIFY2(box.contains(folderFix) && box.contains(rarCause) && box.contains(rarFix) && box.contains(kOneAccount),
             qPrintable(box));
    QVERIFY2(!box.contains(QStringLiteral("chown")), qPrintable(box));

    // the fixes, once: the folder closed to the group, the archiver replaced by a trusted copy
    QCOMPARE(::chmod(program.constData(), 02750), 0);
    QVERIFY(QFile::remove(rar));
    QVERIFY(installRar(s.c));
    s.c.ui.reset();
    s.c.ws().ops.cloudChangeWs(s.c.ws());
    // the operation's own first step: no station chosen
    QCOMPARE(s.c.ui.messages(), QStringList{QStringLiteral("请选择要换到的考试机号！")});
}

QTEST_MAIN(TestQuilletTrust)
#include "tst_quillettrust.moc"
