/*
 * Fills the candidate fields and the workstation-change list in ws.state. loadCurrentStu takes the
 * first result row whose answers are unjudged or unuploaded, copies its stu_no into txtStuNo,
 * stuGenNo and upStuBakNo, then hands over to loadWsList, which reads upStuBakNo. In the TEST2
 * layout loadWsList reads this workstation's number from project.mdb and the test of the
 * candidate's unfinished exam. It then posts both to the server's XmlGetAllWsNo.aspx and splits
 * the returned allwsno text into comWsNew. Database reads go through passOver, so a failed query
 * looks like an empty result, and every dead end leaves a single disabled notice in the list.
 */
#include "answerdata/candidatelists.h"

#include "answerdata/waitsteps.h"
#include "platform/database.h"
#include "platform/errors.h"
#include "workstation/config.h"
#include "workstation/postxml.h"
#include "workstation/workstation.h"
#include "workstation/xmlreply.h"

#include <QDomElement>

namespace ws {

using platform::MsgButtons;
using platform::MsgIcon;

namespace {

const QString kChoosePrompt = QStringLiteral("请选择要换到的考试机号");
const QString kNoneFree = QStringLiteral("无可用考试机");
const QString kUseServerPage = QStringLiteral("请到服务器端网页进行换机操作");

// A single disabled item at index 0 shows the notice and cannot be chosen as a target; every
// outcome except a real workstation list ends here.
void setNotice(ComboState& list, const QString& text) {
    list.items = QStringList{text};
    list.index = 0;
    list.enabled = false;
}

// A statement whose failure only means "nothing found".
template <class F>
void passOver(F&& statement) {
    // The failure lands in this local PendingError, which goes out of scope unread, so the caller
    // only sees whatever values the statement had set before it failed.
    platform::PendingError ignored;
    platform::resumeNext(ignored, std::forward<F>(statement));
}

QString currentCandidate(Workstation& ws) {
    QString stuNo;
    passOver([&] {
        platform::Database db(IsTest1Layout(ws) ? Test1DbConnStr(ws) : Test2DbConnStr(ws), true);
        // the first row in the table's own order, whatever its number holds
        const auto rows = db.rows(QStringLiteral("select stu_no from result where (rst_judged = 0 or rst_upload = 0) "
                                                 "order by rowid limit 1"));
        // A null stu_no counts as no row: stuNo stays empty and loadCurrentStu takes the
        // no-candidate branch, as it does when the query fails.
        if (!rows.empty() && !rows.front().isNull(0)) stuNo = rows.front().value(0).toString();
    });
    return stuNo;
}

}  // namespace

void loadCurrentStu(Workstation& ws, int quiet) {
    MainState& s = ws.state;
    QString stuNo;
    // The program's own selection takes effect also on a switched-off tab 0 (the TEST1
    // window selects tab 3 again right after), so the candidate boxes keep the candidate.
    s.selectedTab = 0;
    stuNo = currentCandidate(ws);
    if (!stuNo.isEmpty()) {
        s.txtStuNo = stuNo;
        s.stuGenNo = stuNo;
        s.upStuBakNo = stuNo;
        // loadWsList reads upStuBakNo, so the three fields must be filled before this call.
        loadWsList(ws);
    } else {
        s.txtStuNo.clear();
        s.stuGenNo.clear();
        s.upStuBakNo.clear();
        // With any non-zero quiet the list is emptied and disabled without a word; with quiet 0
        // the message is shown and comWsNew is left as it was.
        if (quiet != 0) {
            s.comWsNew.clear();
            s.comWsNew.enabled = false;
        } else {
            ws.ui->messageBox(QStringLiteral("没有考生正在本机考试！"), MsgButtons::Ok, MsgIcon::Critical,
                              QStringLiteral("云换机"));
        }
    }
    // Nothing from the lookups or from loadWsList stays pending after this call.
    ws.err.clear();
}

void loadWsList(Workstation& ws) {
    MainState& s = ws.state;
    ComboState& list = s.comWsNew;
    const QString ini = ClientIniPath(ws);

    if (IsTest1Layout(ws)) {
        const QString itemId = GetIniValue(ini, QStringLiteral("initInfo"), QStringLiteral("item_id"));
        // With item_id "wemb" (in any case) the list is left untouched; an empty or different
        // item_id gets the server-page notice. The function returns either way.
        if (itemId.isEmpty() || itemId.compare(QLatin1String("wemb"), Qt::CaseInsensitive) != 0)
            setNotice(list, kUseServerPage);
        return;
    }

    QString wsNo;
    passOver([&] {
        platform::Database project(ProjectDbConnStr(ws), true);
        const auto rows = project.rows(QStringLiteral("select wsNo from computerInfo order by rowid limit 1"));
        if (!rows.empty() && !rows.front().isNull(0)) wsNo = rows.front().value(0).toString();
    });
    // upWsNow is set even when the function later ends on a notice; it is empty when computerInfo
    // has no row, holds a null, or cannot be read.
    s.upWsNow = wsNo;

    // The candidate's test: that of an exam not yet ended.
    bool found = false;
    QString testId;
    passOver([&] {
        platform::Database db(Test2DbConnStr(ws), true);
        const auto rows = db.rows(QStringLiteral("select exam.test_id from stu_exm inner join exam on exam.exm_no = stu_exm.exm_no "
                                                 "where stu_exm.stu_no = ? and stu_exm.exm_endtime is null "
                                                 "order by stu_exm.rowid limit 1"),
                                  {s.upStuBakNo});
        // found separates "no unfinished exam" (notice) from a row whose test_id is null, which
        // goes on and sends an empty testid.
        if (rows.empty()) return;
        found = true;
        if (!rows.front().isNull(0)) testId = rows.front().value(0).toString();
    });
    if (!found) {
        setNotice(list, kUseServerPage);
        return;
    }

    s.gcWeb = GetIniValue(ini, QStringLiteral("initInfo"), QStringLiteral("server"));
    const QString request = XmlEnvelope().add(QStringLiteral("StuNo"), s.upStuBakNo).add(QStringLiteral("testid"), testId).text();
    QString reply;
    {
        // The wait object lives only around the post, so it ends before the reply is parsed.
        const steps::DelayedWait slow(*ws.ui, steps::kFreeWorkstations);
        reply = PostXml(ws, s.gcWeb + QStringLiteral("/InteractData/XmlGetAllWsNo.aspx"), request);
    }
    // A post error and an empty reply both end on the notice; the error is cleared so it does not
    // stay pending.
    const bool failed = ws.err.isSet() || reply.isEmpty();
    ws.err.clear();
    if (failed) {
        setNotice(list, kUseServerPage);
        return;
    }

    // A reply the bounded reader refuses gives a null root, which falls through to the server-page
    // notice below.
    const XmlReply xml = readXmlReply(reply, kTextXmlReply, QStringLiteral("XmlGetAllWsNo.aspx"));
    const QDomElement root = xml.root();
    const QDomElement allWsNo = root.isNull() ? QDomElement() : root.firstChildElement(QStringLiteral("allwsno"));
    if (allWsNo.isNull()) {
        setNotice(list, kUseServerPage);
        return;
    }
    const QString numbers = allWsNo.text();
    // An allwsno element that is present but empty is the server saying no workstation is free.
    if (numbers.isEmpty()) {
        setNotice(list, kNoneFree);
        return;
    }
    // each piece exactly as received, empty ones too
    list.items = QStringList{kChoosePrompt} + numbers.split(u'|', Qt::KeepEmptyParts);
    list.index = 0;
    list.enabled = true;
}

}  // namespace ws
