/*
 * Refreshes the data behind one tab of the workstation form. Tabs 0 and 3 look up the newest
 * unfinished exam row, and tab 1 reloads the workstation list through ws.ops. Tab 4 fills
 * ws.state.gridRows with scores from the second-layout database. Queries go through
 * platform::Database, using the connection string that matches the current layout. Any
 * std::exception is caught in RefreshTab and written to stderr; the tab keeps whatever state was
 * set before the failure.
 */
#include "workstation/tabrefresh.h"

#include "platform/database.h"
#include "workstation/config.h"
#include "workstation/logtable.h"
#include "workstation/shell.h"
#include "workstation/workstation.h"

#include <QTextStream>
#include <cmath>

namespace ws {
namespace {

using platform::Database;

// The first layout reads its own database; every other layout reads the second one.
QString layoutConnStr(Workstation& ws) { return IsTest1Layout(ws) ? Test1DbConnStr(ws) : Test2DbConnStr(ws); }

// stu_no of the newest stu_exm row without end time, "" when there is none.
QString newestUnfinished(Workstation& ws, bool onlyType2) {
    Database db(layoutConnStr(ws), true);
    // The newest row is the one with the highest id; onlyType2 also requires exm_type=2.
    const QString sql = QStringLiteral("select stu_no from stu_exm where exm_endtime is null%1 order by id desc limit 1")
                            .arg(onlyType2 ? QStringLiteral(" and exm_type=2") : QString());
    return db.scalar(sql).toString();
}

// The old whole-number conversion: "150" and "150.0" are 150, a half goes to the even
// neighbour; a text that is no number fails the refresh.
int toWhole(const QVariant& v, const char* what) {
    bool ok = false;
    // "150.0" gives 150; nearbyint under the default rounding mode turns 2.5 into 2 and 3.5 into
    // 4. Values beyond ±32767 raise 13.
    const double d = v.toString().trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(d) || std::fabs(d) > 32767.0)
        platform::raise(13, QStringLiteral("类型不匹配 (%1)").arg(QLatin1String(what)));
    return static_cast<int>(std::nearbyint(d));
}

void fillScoreGrid(Workstation& ws) {
    Database db(Test2DbConnStr(ws), true);
    // Without an exm_pointType column on exam, every row reads as type '100', so scores are shown
    // as stored.
    const bool scaled = FieldExists(QStringLiteral("exm_pointType"), db.exec(QStringLiteral("select * from exam")).record());
    const QString scale = scaled ? QStringLiteral("exam.exm_pointType, exam.exm_pointLen")
                                 : QStringLiteral("'100' as exm_pointType");
    const QString sql = QStringLiteral(
        "select student0.stu_no, student0.stu_name, stu_exm.exm_starttime, stu_exm.exm_endtime, "
        "case when stu_exm.exm_endtime is null then '未交卷' when student0.stu_pnt=999 then '未公布' "
        "else student0.stu_pnt end as exm_point, %1, student0.test_id "
        "from (student0 inner join stu_exm on student0.stu_no=stu_exm.stu_no) "
        "inner join exam on stu_exm.exm_no=exam.exm_no").arg(scale);
    const auto records = db.rows(sql);

    QList<GridRow> rows;
    for (const QSqlRecord& r : records) {
        const QVariant point = r.value(QStringLiteral("exm_point"));
        QString text = point.toString();
        // Rows that have not been handed in, or whose score is 999, keep their text as it came
        // from the query.
        const bool isScore = !point.isNull() && text != QStringLiteral("未交卷") && text != QStringLiteral("未公布");
        if (isScore) {
            // asked anew for every row: the server may publish a test's scores at any moment
            const QString testId = r.value(QStringLiteral("test_id")).toString();
            const int showScore = ws.ops.getShowScore ? ws.ops.getShowScore(ws, testId) : 0;
            const QString pointType = r.value(QStringLiteral("exm_pointType")).toString().trimmed();
            // A showScore of 0, or no getShowScore operation at all, hides the score.
            if (showScore == 0) {
                text = QStringLiteral("未公布");
            } else if (!pointType.isEmpty() && pointType != QStringLiteral("100")) {
                const QVariant len = r.value(QStringLiteral("exm_pointLen"));
                // This error reaches the catch in RefreshTab, so the grid keeps its earlier rows.
                if (len.isNull()) platform::raise(94, QStringLiteral("无效使用 Null"));
                // Example: a point of 85, type 150 and length 1 give 85 * 150 / 100 = 127.5, which
                // RoundTo(·, 1) keeps, shown as "127.5".
                const double scaledScore =
                    RoundTo(RoundTo(point.toDouble(), 0) * toWhole(pointType, "exm_pointType") / 100.0,
                            toWhole(len, "exm_pointLen"));
                text = SingleToText(static_cast<float>(scaledScore));
            }
        }
        // Columns 0 to 3 are stu_no, name, start time and end time; each cell is cut to 50
        // characters.
        rows.append({r.value(0).toString().left(50), r.value(1).toString().left(50), r.value(2).toString().left(50),
                     r.value(3).toString().left(50), text.left(50)});
    }
    // The grid is replaced only after every row has been built.
    ws.state.gridRows = rows;
}

}  // namespace

void RefreshTab(Workstation& ws, int tab) {
    try {
        const bool test1 = IsTest1Layout(ws);
        switch (tab) {
        case 0: {
            const QString stuNo = newestUnfinished(ws, test1);
            // When no row is found, the earlier upStuBakNo stays; the first layout counts only
            // exm_type=2 rows.
            if (!stuNo.isEmpty()) ws.state.upStuBakNo = stuNo;
            break;
        }
        case 1:
            if (ws.ops.loadWsList) ws.ops.loadWsList(ws);
            break;
        case 3: {
            const QString stuNo = newestUnfinished(ws, false);
            if (!stuNo.isEmpty()) {
                ws.state.TextStuno = stuNo;
                ws.state.label7Caption = QStringLiteral("重新生成考生[") + stuNo + QStringLiteral("]手动交卷文件");
                ws.state.label7Visible = true;
            }
            break;
        }
        case 4:
            // The score grid is filled only in the second layout.
            if (!test1) fillScoreGrid(ws);
            break;
        default:
            break;
        }
    } catch (const std::exception& e) {
        // The error is only logged; the caller gets no sign that the refresh failed.
        QTextStream(stderr) << "tab refresh " << tab << ": " << e.what() << "\n";
    }
}

}  // namespace ws
