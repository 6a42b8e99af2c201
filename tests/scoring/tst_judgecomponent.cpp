// The scoring component reached through the registry file and the judgement helper,
// with the stand-in component library.
#include "platform/database.h"
#include "platform/errors.h"
#include "platform/settings.h"
#include "scoring/hostprotocol.h"
#include "scoring/scoringcomponent.h"
#include "support/clientfolder.h"
#include "support/files.h"
#include "support/judgecomponent.h"

#include <QDir>
#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include "support/raised.h"

#include <QtTest>

#include <csignal>
#include <sys/stat.h>
#include <cstdio>

using platform::VbError;
using support::raised;

namespace {

// Starts this test program again as a tool that judges one question of the client's
// stand-in (runAsTool below), with an output limit when one is given.
void startAsTool(QProcess& tool, const ClientFolder& c, const StandInComponent& standIn, const QString& outputLimit = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("EXAMWS_TEST_TOOL_FOLDER", c.program());
    env.insert("EXAMWS_TEST_TOOL_REGISTRY", standIn.registryFile());
    if (!outputLimit.isEmpty()) env.insert("EXAMWS_TEST_TOOL_OUTPUT_LIMIT", outputLimit);
    tool.setProcessEnvironment(env);
    tool.start(QCoreApplication::applicationFilePath(), {});
}

}  // namespace

class TestJudgeComponent : public QObject {
    Q_OBJECT
private slots:
    void callsReachTheComponent();
    void creationFailures_data();
    void creationFailures();
    void crashAndHangFailOneQuestion_data();
    void crashAndHangFailOneQuestion();
    void batchedCallsAnswerEachInTurn_data() { crashAndHangFailOneQuestion_data(); }
    void batchedCallsAnswerEachInTurn();
    void componentThatWritesNothing();
    void helperKeptBetweenQuestions();
    void helperDiesWithTheTool();
    void componentOutputIsCapped();
    void untrustedFilesNameNoComponent_data();
    void untrustedFilesNameNoComponent();
    void helperLoadsOnlyTheCheckedFile();
    void helperOthersCanChangeNeverRuns_data();
    void helperOthersCanChangeNeverRuns();
};

void TestJudgeComponent::callsReachTheComponent() {
    ClientFolder c;
    StandInComponent standIn(c);
    platform::Database(c.test2Db()).exec("INSERT INTO result (stu_no, exm_no, qst_no) VALUES ('S1', 'E1', 'Q1')");
    standIn.script({"Q1|ok|7.5|结果'文本"});
    const QString connStr = "Provider=x;Data Source=" + c.test2Db() + ";Jet OLEDB:Database Password=p;w'd;admin";
    {
        ws::ScoringComponent component(c.ws());
        component.SetSqlServer_ServerInfo("host,1433", "sa", "pw|x");
        component.JudgeQst(connStr, "/answers/CZKT", "S1", "Q1", true, true, "E1");
        QCOMPARE(component.GetResultStr(), QStringLiteral("结果'文本"));
        QCOMPARE(component.GetResultPoint(), 7.5);
    }
    QCOMPARE(standIn.calls(), QStringList({"create|Tarrowin.judge", "sql|host,1433|sa|pw|x",
                                           "judge|" + connStr + "|/answers/CZKT|S1|Q1|1|1|E1", "str", "point", "release"}));
    const auto row = platform::Database(c.test2Db()).rows("SELECT rst_pnt, rst_asw FROM result")[0];
    QCOMPARE(row.value(0).toDouble(), 7.5);
    QCOMPARE(row.value(1).toString(), QStringLiteral("结果'文本"));
}

void TestJudgeComponent::creationFailures_data() {
    QTest::addColumn<QString>("registry");  // "%1" the stand-in, "%2" the client's root
    QTest::addColumn<bool>("hostInstalled");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("text");  // part of the error's text
    QTest::newRow("registry file missing") << "<none>" << true << "" << "组件未注册";
    QTest::newRow("registry file empty") << "" << true << "" << "组件未注册";
    QTest::newRow("other identifiers only") << "Other.judge=%1\n" << true << "" << "组件未注册";
    // a library that is not there when checked could be anything by the time it loads
    QTest::newRow("library missing") << "Tarrowin.judge=%2/gone.so\n" << true << "" << "组件库 %2/gone.so 不存在或无法访问";
    QTest::newRow("not a library") << "Tarrowin.judge=%2/judge-script.txt\n" << true << "" << "cannot load";
    QTest::newRow("library lacks a call") << "Tarrowin.judge=" + kJudgeStandInPartial + "\n" << true << "" << "examws_JudgeQst";
    QTest::newRow("component refuses the object") << "Tarrowin.judge=%1\n" << true << "create-fail|all" << "object refused";
    QTest::newRow("helper program missing") << "Tarrowin.judge=%1\n" << false << "" << "辅助程序";
}

void TestJudgeComponent::creationFailures() {
    QFETCH(QString, registry);
    QFETCH(bool, hostInstalled);
    QFETCH(QString, script);
    QFETCH(QString, text);
    ClientFolder c;
    StandInComponent standIn(c);
    if (!script.isEmpty()) standIn.script({script});
    const auto fill = [&](QString text) { return text.replace("%1", kJudgeStandIn).replace("%2", c.root()); };
    if (registry == "<none>") QFile::remove(standIn.registryFile());
    else writeSettingsFile(standIn.registryFile(), fill(registry).toUtf8());
    if (!hostInstalled) {
        QFile::remove(c.path("judgehost"));
        c.ws().settings.set("scoring", "host_program", "judgehost-not-installed");
    }
    const VbError e = raised([&] { ws::ScoringComponent component(c.ws()); });
    QCOMPARE(e.number(), 429);
    QVERIFY2(e.description().contains(fill(text)), qPrintable(e.description()));
}

void TestJudgeComponent::crashAndHangFailOneQuestion_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("text");
    QTest::newRow("crash") << "crash" << "异常终止";
    QTest::newRow("hang") << "hang" << "没有应答";
    QTest::newRow("early exit") << "exit" << "提前退出";
    QTest::newRow("failed call") << "callfail" << "judgement refused";
}

void TestJudgeComponent::crashAndHangFailOneQuestion() {
    QFETCH(QString, action);
    QFETCH(QString, text);
    ClientFolder c;
    StandInComponent standIn(c);
    c.ws().settings.set("scoring", "component_timeout", "5");
    standIn.script({"Q1|" + action, "Q2|nowrite|3|fine"});
    {
        ws::ScoringComponent component(c.ws());
        const VbError e = raised([&] { component.JudgeQst(c.test2Db(), "/a", "S1", "Q1", true, true, "E1"); });
        QCOMPARE(e.number(), 440);
        QVERIFY2(e.description().contains(text), qPrintable(e.description()));
        // the object is gone with its helper: later calls fail at once with the first cause,
        // the release passes quietly
        if (action != "callfail") {
            const VbError later = raised([&] { component.GetResultStr(); });
            QCOMPARE(later.number(), 440);
            QCOMPARE(later.description(), e.description());
        }
    }
    // the next question is judged as if nothing had happened
    ws::ScoringComponent next(c.ws());
    next.JudgeQst(c.test2Db(), "/a", "S1", "Q2", true, true, "E1");
    QCOMPARE(next.GetResultPoint(), 3.0);
}

// JudgeQst and the three result calls sent at once: the component sees them in order and
// each answer is the one its own call would have given.
void TestJudgeComponent::batchedCallsAnswerEachInTurn() {
    QFETCH(QString, action);
    QFETCH(QString, text);
    ClientFolder c;
    StandInComponent standIn(c);
    c.ws().settings.set("scoring", "component_timeout", "5");
    standIn.script({"Q1|" + action, "Q2|nowrite|3.5|fine"});
    {
        ws::ScoringComponent component(c.ws());
        const auto r = component.JudgeQstAndResults(true, c.test2Db(), "/a", "S1", "Q1", true, true, "E1");
        QVERIFY(r.judged.error);
        QCOMPARE(r.judged.error->number(), 440);
        QVERIFY2(r.judged.error->description().contains(text), qPrintable(r.judged.error->description()));
        for (const auto& e : {r.resultStr.error, r.resultPoint.error, r.secondResultStr.error}) {
            // a helper that went fails every later call with the first cause; a refused
            // judgement leaves them working
            QCOMPARE(bool(e), action != "callfail");
            if (e) QCOMPARE(e->description(), r.judged.error->description());
        }
    }
    ws::ScoringComponent next(c.ws());
    const auto r = next.JudgeQstAndResults(true, c.test2Db(), "/a", "S1", "Q2", true, true, "E1");
    QVERIFY(!r.judged.error && !r.resultStr.error && !r.resultPoint.error && !r.secondResultStr.error);
    QCOMPARE(r.resultStr.get(), QStringLiteral("fine"));
    QCOMPARE(r.resultPoint.get(), 3.5);
    QCOMPARE(r.secondResultStr.get(), QStringLiteral("fine"));
    QCOMPARE(standIn.calls().mid(standIn.calls().lastIndexOf("create|Tarrowin.judge")).join(';').count(";str;point;str"), 1);
}

void TestJudgeComponent::componentThatWritesNothing() {
    ClientFolder c;
    StandInComponent standIn(c);
    platform::Database(c.test2Db()).exec("INSERT INTO result (stu_no, exm_no, qst_no, rst_pnt) VALUES ('S1', 'E1', 'Q1', 1)");
    standIn.script({"Q1|nowrite|9|x"});
    ws::ScoringComponent component(c.ws());
    component.JudgeQst(c.test2Db(), "/a", "S1", "Q1", true, true, "E1");
    QCOMPARE(component.GetResultPoint(), 9.0);
    QCOMPARE(platform::Database(c.test2Db()).scalar("SELECT rst_pnt FROM result").toDouble(), 1.0);
}

// The helper programs this test process started (its children named judgehost).
QList<qint64> helperPids() {
    QList<qint64> out;
    const QString self = QString::number(QCoreApplication::applicationPid());
    for (const QString& task : QDir("/proc/" + self + "/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f("/proc/" + self + "/task/" + task + "/children");
        if (!f.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& pid : f.readAll().split(' ')) {
            if (pid.trimmed().isEmpty()) continue;
            QFile comm("/proc/" + pid.trimmed() + "/comm");
            if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "judgehost") out << pid.trimmed().toLongLong();
        }
    }
    return out;
}

void TestJudgeComponent::helperKeptBetweenQuestions() {
    ClientFolder c;
    StandInComponent standIn(c);
    standIn.script({"*|nowrite|1|x"});
    auto judgeOne = [&] {
        ws::ScoringComponent component(c.ws());
        component.JudgeQst(c.test2Db(), "/a", "S1", "Q1", true, true, "E1");
        return component.GetResultPoint();
    };
    QCOMPARE(judgeOne(), 1.0);
    const QList<qint64> first = helperPids();
    QCOMPARE(first.size(), 1);
    QCOMPARE(judgeOne(), 1.0);
    QCOMPARE(helperPids(), first);  // the same helper served the second object
    // a kept helper that has gone in the meantime is replaced without a failure
    ::kill(pid_t(first[0]), SIGKILL);
    QTRY_VERIFY(helperPids() != first);
    QCOMPARE(judgeOne(), 1.0);
    QCOMPARE(standIn.callsOf("create").size(), 3);
    QCOMPARE(standIn.callsOf("release").size(), 3);
}

void TestJudgeComponent::helperDiesWithTheTool() {
    ClientFolder c;
    StandInComponent standIn(c);
    standIn.script({"*|hang"});
    // this test program again, as a tool that judges a question that never ends
    QProcess tool;
    startAsTool(tool, c, standIn);
    QVERIFY(tool.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(standIn.callsOf("judge").size() == 1, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(tool.canReadLine(), 30000);
    const qint64 helper = tool.readLine().trimmed().toLongLong();
    QVERIFY(helper > 0);
    QVERIFY(QFile::exists(QString("/proc/%1").arg(helper)));
    tool.kill();  // the tool ends without a word
    tool.waitForFinished();
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(QString("/proc/%1").arg(helper)), 30000);
}

// A component that prints 100 MiB: the tool's own standard error gets the limit and one
// line that counts the rest.
void TestJudgeComponent::componentOutputIsCapped() {
    ClientFolder c;
    StandInComponent standIn(c);
    standIn.script({"*|spam|100"});
    QProcess tool;
    startAsTool(tool, c, standIn, "65536");
    QVERIFY(tool.waitForFinished(120000));
    QCOMPARE(tool.exitCode(), 0);
    const QByteArray err = tool.readAllStandardError();
    QVERIFY2(err.size() <= 65536 + 200, qPrintable(QString::number(err.size())));
    QCOMPARE(err.count('z'), 65536);
    QVERIFY2(err.contains(QString::number(100 * 1024 * 1024 - 65536).toUtf8()), err.right(200).constData());
    QCOMPARE(standIn.callsOf("release").size(), 1);  // the component ran on after its output was cut
}

void TestJudgeComponent::untrustedFilesNameNoComponent_data() {
    QTest::addColumn<QString>("what");  // the file that others can write
    QTest::addColumn<QString>("text");
    QTest::newRow("registry others can write") << "registry" << "组件注册文件";
    QTest::newRow("registry's folder world-writable") << "folder" << "所在的文件夹";
    QTest::newRow("settings file") << "settings" << "设置文件";
    // the library that the registry names: "%1" stands for its path
    QTest::newRow("library others can write") << "library" << "组件库 %1 未被使用：其他用户可以写入它（权限 0757）";
    QTest::newRow("library with an ACL entry for another user")
        << "library acl" << "组件库 %1 未被使用：其他用户可以写入它（权限 0775，ACL 条目 user:nobody:rw-）";
    QTest::newRow("library in a folder others can write")
        << "library folder" << "组件库 %1 未被使用：其他用户可以写入它所在的文件夹";
}

void TestJudgeComponent::untrustedFilesNameNoComponent() {
    QFETCH(QString, what);
    QFETCH(QString, text);
    ClientFolder c;
    StandInComponent standIn(c);
    QTemporaryDir shared;  // a folder of its own for the registry, so its mode can change
    const QString registry = shared.path() + "/components.ini";
    QVERIFY(QFile::copy(standIn.registryFile(), registry));
    c.ws().settings.set("components", "registry", registry);
    QVERIFY(QFile::setPermissions(registry, QFile::ReadOwner | QFile::WriteOwner));
    const QString library = shared.path() + "/lib/libjudge_standin.so";
    if (what.startsWith("library")) {
        QVERIFY(QDir().mkpath(QFileInfo(library).absolutePath()));
        // whatever the umask: only the step below may open the folder to others
        QVERIFY(::chmod(QFile::encodeName(QFileInfo(library).absolutePath()).constData(), 0755) == 0);
        QVERIFY(QFile::copy(kJudgeStandIn, library));
        writeSettingsFile(registry, ("Tarrowin.judge=" + library + "\n").toUtf8());
    }
    {
        ws::ScoringComponent trusted(c.ws());  // as set up, the component is there
    }
    if (what == "library") QVERIFY(::chmod(QFile::encodeName(library).constData(), 0757) == 0);
    if (what == "library acl") {
        QVERIFY(::chmod(QFile::encodeName(library).constData(), 0755) == 0);
        if (const QString why = setAcl(library, "user:nobody:rw"); !why.isEmpty()) QSKIP(qPrintable(why));
    }
    if (what == "library folder")
        QVERIFY(::chmod(QFile::encodeName(QFileInfo(library).absolutePath()).constData(), 0777) == 0);
    if (what == "registry")
        QVERIFY(::chmod(QFile::encodeName(registry).constData(), 0606) == 0);
    if (what == "folder") QVERIFY(::chmod(QFile::encodeName(shared.path()).constData(), 0777) == 0);
    if (what == "settings") {
        const QString file = writeSettingsFile(shared.path() + "/settings.ini", ("[components]\nregistry=" + registry + "\n").toUtf8());
        QVERIFY(::chmod(QFile::encodeName(file).constData(), 0666) == 0);
        c.ws().settings = platform::Settings::load(file);
        QVERIFY(c.ws().settings.value("components", "registry").isEmpty());
    }
    const VbError e = raised([&] { ws::ScoringComponent component(c.ws()); });
    QCOMPARE(e.number(), 429);
    const QString expected = text.contains("%1") ? text.arg(library) : text;
    QVERIFY2(e.description().contains(expected) && e.description().contains("未被使用"), qPrintable(e.description()));
    QCOMPARE(standIn.callsOf("create").size(), 1);
}

namespace {
// One message to the helper and its reply.
judgehost::Message exchange(QProcess& helper, const judgehost::Message& message) {
    const std::string frame = judgehost::encode(message);
    helper.write(frame.data(), qint64(frame.size()));
    std::string got;
    judgehost::Message reply;
    std::size_t used = 0;
    while (judgehost::decode(got, reply, used) != judgehost::Decoded::Complete) {
        if (!helper.waitForReadyRead(60000)) return {"<no reply>"};
        got += helper.readAllStandardOutput().toStdString();
    }
    return reply;
}

judgehost::Message create(QProcess& helper, const QString& library, const struct stat& st) {
    return exchange(helper, {"create", library.toStdString(), "Tarrowin.judge", std::to_string(st.st_dev),
                             std::to_string(st.st_ino)});
}
}  // namespace

// The helper loads the file that the tool checked (named by device and inode) and no
// other that has taken its place since.
void TestJudgeComponent::helperLoadsOnlyTheCheckedFile() {
    ClientFolder c;
    StandInComponent standIn(c);  // the stand-in's call record
    const QString library = c.root() + "/libjudge.so";
    QVERIFY(QFile::copy(kJudgeStandIn, library));
    struct stat checked {};
    QCOMPARE(::stat(QFile::encodeName(library).constData(), &checked), 0);
    // replaced after the check: another file renamed into its place
    QVERIFY(QFile::copy(kJudgeStandIn, library + ".new"));
    QCOMPARE(::rename(QFile::encodeName(library + ".new").constData(), QFile::encodeName(library).constData()), 0);
    QProcess helper;
    helper.start(kJudgeHost, {});
    QVERIFY(helper.waitForStarted());
    const auto mapped = [&] {
        QFile maps(QString("/proc/%1/maps").arg(helper.processId()));
        return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(QFile::encodeName(library));
    };
    const judgehost::Message refused = create(helper, library, checked);
    QCOMPARE(refused.size(), std::size_t(2));
    QCOMPARE(refused[0], std::string("err"));
    QVERIFY2(QString::fromStdString(refused[1]).contains("not the file that was checked"), refused[1].c_str());
    QVERIFY(!mapped());
    QVERIFY(standIn.callsOf("create").isEmpty());
    // the file that lies there now, checked, is loaded
    struct stat now {};
    QCOMPARE(::stat(QFile::encodeName(library).constData(), &now), 0);
    QCOMPARE(create(helper, library, now), judgehost::Message{"ok"});
    QVERIFY(mapped());
    QCOMPARE(standIn.callsOf("create").size(), 1);
    QCOMPARE(exchange(helper, {"release"}), judgehost::Message{"ok"});
    helper.closeWriteChannel();
    QVERIFY(helper.waitForFinished(60000));
    QCOMPARE(helper.exitCode(), 0);
}

// The helper program that host_program names runs as the user: in a folder that another
// account can change (a group folder with another member, root's group folder, a folder
// everyone may write, another account's own folder) it is refused, the error says the
// setting, the program and why, and nothing runs. Shared groups are fed to the trust rule,
// as an ordinary user cannot make one.
void TestJudgeComponent::helperOthersCanChangeNeverRuns_data() {
    QTest::addColumn<QString>("folder");
    QTest::newRow("group folder 2770, group shared") << "group 2770";
    QTest::newRow("root's folder 2775, group shared") << "root 2775";
    QTest::newRow("folder 1777") << "sticky 1777";
    QTest::newRow("another account's folder") << "other 0755";
}

void TestJudgeComponent::helperOthersCanChangeNeverRuns() {
    QFETCH(QString, folder);
    const bool root = ::geteuid() == 0;
    if (!root && (folder.startsWith("root") || folder.startsWith("other")))
        QSKIP("a folder of root's or another account's needs root to make");
    ClientFolder c;
    StandInComponent standIn(c);
    QTemporaryDir d;
    const QString helpers = d.path() + "/helpers", marker = d.path() + "/ran";
    QVERIFY(QDir().mkpath(helpers));
    const QString program = helpers + "/judgehost";
    writeFile(program, ("#!/bin/sh\necho ran > '" + marker + "'\n").toUtf8());
    const QByteArray f = QFile::encodeName(helpers), p = QFile::encodeName(program);
    struct Fed {
        platform::Settings::GroupLookup before;
        ~Fed() { platform::Settings::setGroupLookup(before); }
    } fed{platform::Settings::setGroupLookup([](unsigned) {
        platform::Settings::Group g;
        g.found = true;
        g.name = "team";
        g.members = {{"me", qint64(::geteuid())}, {"other", 4242}};
        return g;
    })};
    // in a folder everyone may write, the program is the one another account put there
    if (root && !folder.startsWith("group") && !folder.startsWith("root"))
        QCOMPARE(::chown(p.constData(), 65534, 65534), 0);
    if (folder.startsWith("root")) QCOMPARE(::chown(f.constData(), 0, 0), 0);
    if (folder.startsWith("other")) QCOMPARE(::chown(f.constData(), 65534, 65534), 0);
    QCOMPARE(::chmod(p.constData(), 0755), 0);
    QCOMPARE(::chmod(f.constData(), mode_t(folder.section(' ', 1).toUInt(nullptr, 8))), 0);
    c.ws().settings.set("scoring", "host_program", program);

    const VbError e = raised([&] { ws::ScoringComponent component(c.ws()); });
    QCOMPARE(e.number(), 429);
    const QString expected = "无法创建评分组件 Tarrowin.judge：设置 scoring/host_program 指定的评分辅助程序未启动：程序【" +
                             program + "】不可信：";
    QVERIFY2(e.description().startsWith(expected) &&
                 e.description().contains("请把评分辅助程序放在只有当前用户（或 root）可以写入的文件夹中"),
             qPrintable(e.description()));
    QVERIFY(!QFileInfo::exists(marker));
    QCOMPARE(standIn.calls(), QStringList());
}

// The tool of helperDiesWithTheTool and componentOutputIsCapped: prints its helper's pid
// and judges one question.
int runAsTool(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ScriptedUi ui;
    platform::Settings settings;
    settings.set("components", "registry", qEnvironmentVariable("EXAMWS_TEST_TOOL_REGISTRY"));
    if (qEnvironmentVariableIsSet("EXAMWS_TEST_TOOL_OUTPUT_LIMIT"))
        settings.set("scoring", "component_output_limit", qEnvironmentVariable("EXAMWS_TEST_TOOL_OUTPUT_LIMIT"));
    ws::Workstation station(qEnvironmentVariable("EXAMWS_TEST_TOOL_FOLDER"), settings, ui);
    ws::ScoringComponent component(station);
    const QList<qint64> helpers = helperPids();
    std::printf("%lld\n", helpers.isEmpty() ? 0LL : static_cast<long long>(helpers[0]));
    std::fflush(stdout);
    try {
        component.JudgeQst("x", "/a", "S1", "Q1", true, true, "E1");
    } catch (const VbError&) {
        // no database behind "x": the row is not written, the output was made all the same
    }
    return 0;
}

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsSet("EXAMWS_TEST_TOOL_FOLDER")) return runAsTool(argc, argv);
    QApplication app(argc, argv);
    TestJudgeComponent test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_judgecomponent.moc"
