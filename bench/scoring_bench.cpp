// Benchmarks of the scoring side (run by bench/scoring_bench.sh):
//   scoring_bench component [N]   N judgements through the helper program against the
//                                 same stand-in library called in this process
//   scoring_bench run             one TEST2 scoring run of 500 questions (400 objective,
//                                 100 through the stand-in) over 5,000 log rows
#include "platform/database.h"
#include "scoring/judgecomponent.h"
#include "scoring/judgerun.h"
#include "scoring/scoringcomponent.h"
#include "support/clientfolder.h"
#include "support/judgecomponent.h"
#include "workstation/logtable.h"
#include "workstation/qtui.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTextStream>

#include <dlfcn.h>
#include <cstdio>

namespace {

const char* const kConn = "Provider=x;Data Source=%1;Jet OLEDB:Database Password=p;admin";

// Fills result rows S1/E1/Q1..Qn for the component to write into.
void addRows(const QString& db, int n) {
    platform::Database d(db);
    d.begin();
    for (int i = 1; i <= n; ++i)
        d.exec("INSERT INTO result (stu_no, exm_no, qst_no, exm_pnt) VALUES ('S1', 'E1', ?, 10)", {QString("Q%1").arg(i)});
    d.commit();
}

// n judgements made by turns in this process (the library loaded here) and through the
// helper program as the scoring runs make them; the stand-in writes no row, so that
// disk flushes do not drown the difference. Nanoseconds of each way; -1 when the
// library cannot be loaded.
struct Costs {
    qint64 inProcessNs = -1, hostedNs = 0;
};

Costs judgeBothWays(ClientFolder& client, StandInComponent& standIn, int n) {
    standIn.script({"*|nowrite|7|fine"});
    const QByteArray conn = QString(kConn).arg(client.test2Db()).toUtf8();
    void* lib = dlopen(kJudgeStandIn.toUtf8().constData(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) { std::fprintf(stderr, "%s\n", dlerror()); return {}; }
    auto create = reinterpret_cast<decltype(&examws_create)>(dlsym(lib, "examws_create"));
    auto release = reinterpret_cast<decltype(&examws_release)>(dlsym(lib, "examws_release"));
    auto judge = reinterpret_cast<decltype(&examws_JudgeQst)>(dlsym(lib, "examws_JudgeQst"));
    auto str = reinterpret_cast<decltype(&examws_GetResultStr)>(dlsym(lib, "examws_GetResultStr"));
    auto point = reinterpret_cast<decltype(&examws_GetResultPoint)>(dlsym(lib, "examws_GetResultPoint"));
    // The two ways take turns, question by question, so that a change in the machine's
    // load falls on both alike.
    Costs c{0, 0};
    QElapsedTimer t;
    for (int i = 1; i <= n; ++i) {
        const QByteArray q = QString("Q%1").arg(i).toUtf8();
        t.start();
        examws_component* obj = create("Tarrowin.judge");
        judge(obj, conn.constData(), "/a", "S1", q.constData(), 1, 1, "E1");
        char buf[256];
        double p = 0;
        str(obj, buf, sizeof buf);
        point(obj, &p);
        str(obj, buf, sizeof buf);
        release(obj);
        c.inProcessNs += t.nsecsElapsed();

        t.start();
        {
            ws::ScoringComponent obj(client.ws());
            const auto r =
                obj.JudgeQstAndResults(true, QString::fromUtf8(conn), "/a", "S1", QString::fromUtf8(q), true, true, "E1");
            if (r.judged.error || r.resultPoint.error || r.resultPoint.value != 7) {
                std::fprintf(stderr, "the helper did not judge %s\n", q.constData());
                return {};
            }
        }
        c.hostedNs += t.nsecsElapsed();
    }
    dlclose(lib);
    return c;
}

int componentBench(int n) {
    ClientFolder client;
    StandInComponent standIn(client);
    qunsetenv("EXAMWS_JUDGE_CALLS");  // the call record is for tests; it would only add noise here
    addRows(client.test2Db(), n);
    const Costs c = judgeBothWays(client, standIn, n);
    if (c.inProcessNs < 0) return 1;
    const double inProcess = c.inProcessNs / 1e6;
    const double hosted = c.hostedNs / 1e6;
    std::printf("questions          %d\n", n);
    std::printf("in process         %.1f ms  (%.3f ms per question)\n", inProcess, inProcess / n);
    std::printf("through the helper %.1f ms  (%.3f ms per question)\n", hosted, hosted / n);
    std::printf("added per question %.3f ms  (goal < 5 ms)\n", (hosted - inProcess) / n);
    return 0;
}

// The UI of the run: the real wait box (painted on the offscreen platform, as the
// window's thread paints it for every row) and message boxes answered at once; notes
// when each pass shows its first wait text.
class PassClock : public ws::QtUserInterface {
public:
    PassClock() : ws::QtUserInterface(QStringLiteral("Quillet")) {}
    QElapsedTimer clock;
    QList<QPair<int, qint64>> starts;  // pass, ns
    platform::MsgResult messageBox(const QString& text, platform::MsgButtons, platform::MsgIcon, const QString&,
                                   int) override {
        std::fprintf(stderr, "message: %s\n", qPrintable(text));
        return platform::MsgResult::Ok;
    }
    void setWaitMessage(const QString& text) override {
        const int pass = text.startsWith(QString::fromUtf8("正在进行成绩复核")) ? 2
                         : text.startsWith(QString::fromUtf8("正在进行成绩验收")) ? 3
                                                                                   : 1;
        if (starts.isEmpty() || starts.last().first != pass) starts.append({pass, clock.nsecsElapsed()});
        QElapsedTimer t;
        t.start();
        ws::QtUserInterface::setWaitMessage(text);
        waitNs += t.nsecsElapsed();
    }
    qint64 waitNs = 0;
};

int runBench() {
    ClientFolder client;
    PassClock ui;
    client.ws().ui = &ui;
    StandInComponent standIn(client);
    qunsetenv("EXAMWS_JUDGE_CALLS");
    // one component question reports a failure text, so that pass 3 runs too
    standIn.script({"QOP100|ok|3|解析失败", "*|ok|7|fine"});
    const QString db = client.test2Db();
    {
        platform::Database d(db);
        d.begin();
        d.exec("INSERT INTO exam (exm_no, test_id) VALUES ('E1', 1)");
        d.exec("INSERT INTO version_t (test_id, multipleType) VALUES (1, 0)");
        d.exec("INSERT INTO stu_exm (stu_no, exm_no, exm_type) VALUES ('S1', 'E1', 2)");
        d.exec("INSERT INTO student0 (stu_no) VALUES ('S1')");
        const int types[] = {1, 3, 5, 6};
        const char* keys[] = {"B", "ABC", "C", "北京||Beijing//1949"};
        const char* answers[] = {"b", "AB", "D", "Beijing//1950"};
        for (int i = 1; i <= 400; ++i) {
            const QString q = QString("QOB%1").arg(i);
            d.exec("INSERT INTO question (qst_no, qst_type, qst_asw, qst_pnt, qst_itemnum) VALUES (?, ?, ?, 2, 4)",
                   {q, types[i % 4], keys[i % 4]});
            d.exec("INSERT INTO result (stu_no, exm_no, qst_no, rst_asw, exm_pnt, rst_key) VALUES ('S1', 'E1', ?, ?, 2, 'k')",
                   {q, answers[i % 4]});
        }
        for (int i = 1; i <= 100; ++i) {
            const QString q = QString("QOP%1").arg(i);
            d.exec("INSERT INTO question (qst_no, qst_type, qst_asw, qst_pnt) VALUES (?, 33, 'x', 10)", {q});
            d.exec("INSERT INTO result (stu_no, exm_no, qst_no, exm_pnt, rst_key) VALUES ('S1', 'E1', ?, 5, 'k')", {q});
        }
        d.commit();
    }
    ws::AddLogTableOrFields(db);
    {
        platform::Database d(db);
        d.begin();
        for (int i = 0; i < 5000; ++i)
            d.exec("INSERT INTO log (stu_no, log_time, log_cmt) VALUES ('S0', '2026/01/01 08:00:00', ?)",
                   {QString("earlier log row %1 ").arg(i).repeated(8)});
        d.commit();
    }
    // The run starts from the main window of the tool, which is on the screen by then: the
    // window system connection, style and fonts are loaded before the first wait text.
    QWidget mainWindow;
    auto* caption = new QLabel(QString::fromUtf8("评分"), &mainWindow);
    caption->adjustSize();
    mainWindow.show();
    QCoreApplication::processEvents();
    ui.clock.start();
    const qint64 before = ws::ScoringComponent::timeSpentNs();
    const bool ok = ws::judgeStudent(client.ws(), "S1", "");
    const qint64 total = ui.clock.nsecsElapsed();
    const qint64 component = ws::ScoringComponent::timeSpentNs() - before;
    if (!ok) { std::fprintf(stderr, "the run failed: %s\n", qPrintable(client.ws().err.description)); return 1; }
    std::printf("questions 500 (400 objective, 100 through the stand-in), log rows before 5000\n");
    for (int i = 0; i < ui.starts.size(); ++i) {
        const qint64 end = i + 1 < ui.starts.size() ? ui.starts[i + 1].second : total;
        std::printf("pass %d            %.1f ms\n", ui.starts[i].first, (end - ui.starts[i].second) / 1e6);
    }
    // What the helper adds to each object (its round trips), measured right after the run
    // with as many objects as the run made.
    const int objects = 100 * int(ui.starts.size());
    const Costs c = judgeBothWays(client, standIn, objects);
    const double helper = c.inProcessNs < 0 ? 0 : std::max<qint64>(0, c.hostedNs - c.inProcessNs) / 1e6;
    std::printf("whole run         %.1f ms\n", total / 1e6);

    std::printf("in the component  %.1f ms (%.1f%%: the helper's start and calls, the component's work in them)\n",
                component / 1e6, 100.0 * component / total);
    std::printf("  of which the helper's round trips about %.1f ms (%d objects, measured after the run)\n", helper,
                objects);
    std::printf("program's own     %.1f ms (%.1f%%, goal < 10%%), of which the wait box's texts %.1f ms\n", (total - component) / 1e6,
                100.0 * (total - component) / total, ui.waitNs / 1e6);
    std::printf("own and the helper's round trips %.1f ms (%.1f%%)\n", (total - component) / 1e6 + helper,
                100.0 * ((total - component) / 1e6 + helper) / (total / 1e6));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (mode == "component") return componentBench(argc > 2 ? std::atoi(argv[2]) : 200);
    if (mode == "run") return runBench();
    std::fprintf(stderr, "usage: scoring_bench component [N] | run\n");
    return 2;
}
