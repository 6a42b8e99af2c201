/*
 * Builds and posts the two result messages that follow a delivered hand-in. uploadResultByHand
 * reads the candidate, exam, score and answers from the unpacked tmp database and asks the
 * operator to confirm. It then adds the score code, machine digest, scaled score, two-pass flag
 * and judge-error summary, posts to XmlResultByHard.aspx and returns the server's error text.
 * uploadResult2 reads the newest unfinished exam, posts its answer rows to Xmlresult2.aspx and
 * then stamps the candidate's stu_exm row in the TEST1 database. Reads go through quietly and
 * firstRow, so a failed query yields an empty record rather than an exception.
 */
#include "handin/resultmsg.h"

#include "digest/encrypt.h"
#include "digest/md5.h"
#include "handin/handincommon.h"
#include "platform/database.h"
#include "platform/errors.h"
#include "platform/ui.h"
#include "workstation/config.h"
#include "workstation/getmac.h"
#include "workstation/postxml.h"
#include "workstation/shell.h"
#include "workstation/workstation.h"
#include "workstation/xmlreply.h"

#include <QDebug>
#include <QSqlRecord>
#include <cmath>
#include <memory>

namespace ws {

using platform::MsgButtons;
using platform::MsgIcon;

namespace {

// Prefix of the returned text when the reply is not readable XML; the reply's refusal text is
// appended to it.
const QString kNotXml = QStringLiteral("服务器WEB地址不正确，请核实服务器地址！");
// Kept without the semicolon so that both "&nbsp;" and a bare "&nbsp" are found; messageValue
// consumes a following semicolon itself.
const QString kNbsp = QStringLiteral("&nbsp");

// Runs a read of the result message: a query that cannot be run counts as no row.
template <class F>
void quietly(const char* what, F&& f) {
    // Only std::exception and its subclasses are caught and logged under the label `what`;
    // anything else propagates. Variables the lambda had not yet assigned keep the defaults the
    // caller set before the call.
    try {
        f();
    } catch (const std::exception& e) {
        qWarning().noquote() << what << ":" << e.what();
    }
}

// The unpacked hand-in data tmp/question.mdb, read-only; none when it cannot be opened.
std::unique_ptr<platform::Database> openUnpacked(Workstation& ws) {
    std::unique_ptr<platform::Database> db;
    // Opened read-only (the second argument). A failed open leaves db null, which firstRow treats
    // as "no row".
    quietly("tmp database", [&] { db = std::make_unique<platform::Database>(TmpDbConnStr(ws), true); });
    return db;
}

// The first row of a query over the message's database; an empty record when there is
// no database, no row, or the query cannot be run.
QSqlRecord firstRow(const std::unique_ptr<platform::Database>& db, const QString& sql, const QVariantList& params) {
    QSqlRecord rec;
    if (!db) return rec;
    quietly("result message query", [&] {
        // LIMIT 1 is appended, so the callers' SQL must not carry its own LIMIT; their ORDER BY
        // decides which row is first.
        const auto rows = db->rows(sql + QStringLiteral(" LIMIT 1"), params);
        if (!rows.empty()) rec = rows[0];
    });
    return rec;
}

// Posts a result message to a page of gcWeb with the wait box up while the server answers.
QString postWaiting(Workstation& ws, const QString& page, const QString& xml, int& status) {
    // The wait box object lives until the function returns, so it spans the whole PostXml call.
    const platform::WaitBox wait(*ws.ui, QStringLiteral("正在向服务器发送考生成绩，请稍候......"));
    // The page is joined directly onto gcWeb, which is why both pages passed in start with a
    // slash; PostXml fills status.
    return PostXml(ws, ws.state.gcWeb + page, xml, &status);
}

// What an error page without an error text of its own means: the result was not taken.
QString errorPageText(int status) {
    // Used only when the reply carries no error text and the status is not a success.
    return QStringLiteral("提交信息时出错：服务器回复了错误页（HTTP %1）").arg(status);
}

}  // namespace

namespace handin {

// Splits the value at each "&nbsp" and passes only the pieces between through xmlText, so the
// inserted entity is not escaped again. For example, "a&nbsp;b&nbspc" gives xmlText("a") +
// "&#160;" + xmlText("b") + "&#160;" + xmlText("c").
QString messageValue(const QString& value) {
    QString out;
    qsizetype from = 0;
    for (;;) {
        const qsizetype at = value.indexOf(kNbsp, from);
        // When there is no further match, mid(from, -1) takes the rest of the value.
        out += xmlText(value.mid(from, at < 0 ? -1 : at - from));
        if (at < 0) break;
        out += QStringLiteral("&#160;");
        from = at + kNbsp.size();
        // Skipping the optional semicolon stops "&nbsp;" from leaving a stray ";" after the
        // entity.
        if (from < value.size() && value[from] == u';') ++from;
    }
    return out;
}

}  // namespace handin

// "&nbsp;" becomes a blank first, so only a bare "&nbsp" turns into the entity. Quotes are
// replaced afterwards, on the already escaped text.
QString xmlEscape(const QString& text) {
    QString t = text;
    t.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "));
    QString out = handin::messageValue(t);
    out.replace(u'\'', QStringLiteral("&apos;"));
    out.replace(u'"', QStringLiteral("&quot;"));
    return out;
}

// Each part counts as zero when it has at least one answer row and its points do not sum above
// zero. The code is 3 for both parts, 1 for objective only, 2 for operation only, and 0 otherwise.
// Answers whose question row is missing or has qst_type 10 fall in neither part. Example: five
// objective rows summing to 0 and three operation rows summing to 4.5 give "1".
QString getJudgeErrorInfo(Workstation& ws, const QString& stuNo, const QString& exmNo) {
    platform::Database db(TmpDbConnStr(ws));
    auto partZero = [&](const QString& typeCondition) {
        const auto rows = db.rows(QStringLiteral("SELECT COUNT(*), SUM(COALESCE(result.rst_pnt, 0)) FROM result "
                                                 "LEFT JOIN question ON result.qst_no = question.qst_no "
                                                 "WHERE result.stu_no = ? AND result.exm_no = ? AND ") +
                                      typeCondition,
                                  {stuNo, exmNo});
        const int n = rows.empty() ? 0 : rows[0].value(0).toInt();
        const double sum = rows.empty() ? 0 : rows[0].value(1).toDouble();
        return n > 0 && !(sum > 0);
    };
    const bool objective = partZero(QStringLiteral("question.qst_type < 10"));
    const bool operation = partZero(QStringLiteral("question.qst_type > 10"));
    const QString code = objective && operation ? QStringLiteral("3")
                         : objective            ? QStringLiteral("1")
                         : operation            ? QStringLiteral("2")
                                                : QStringLiteral("0");
    // Collects, in rowid order, the answers whose text holds one of the failure markers or the
    // exact zero-step line passed as the last parameter.
    const auto failed = db.rows(
        QStringLiteral("SELECT qst_no FROM result WHERE stu_no = ? AND exm_no = ? AND ("
                       "instr(rst_asw, '解析失败') > 0 OR instr(rst_asw, '无法创建') > 0 OR instr(rst_asw, '无法打开') > 0"
                       " OR instr(rst_asw, '评分过程出错') > 0 OR instr(rst_asw, '不存在') > 0 OR instr(rst_asw, ?) > 0) "
                       "ORDER BY rowid"),
        {stuNo, exmNo, QStringLiteral(" 本步分数：0.00 &nbsp;&nbsp;×  本题累计：0.00")});
    QString list;
    if (!failed.empty()) {
        // The count comes first, then each question number in brackets with a trailing comma.
        // Example: rows 12 and 15 give "…2…[12],[15],".
        list = QStringLiteral("评分过程报错") + QString::number(failed.size()) + QStringLiteral("个：");
        for (const auto& r : failed) list += '[' + r.value(0).toString() + QStringLiteral("],");
    }
    // Callers split the code from the list at the "||" separator.
    return code + QStringLiteral("||") + list;
}

// Example: pass sums 80 and 70 with 100 full points give (80 − 70) / 100 × 100 = 10. With the
// default rounding mode, nearbyint rounds 12.5 to 12.
std::int16_t getTwoPassDiffPercent(Workstation& ws, const QString& stuNo, const QString& exmNo) {
    platform::Database db(TmpDbConnStr(ws));
    const auto rows = db.rows(
        QStringLiteral("SELECT SUM(rst_pnt1), SUM(rst_pnt2), SUM(exm_pnt) FROM result WHERE stu_no = ? AND exm_no = ?"),
        {stuNo, exmNo});
    if (rows.empty()) return 0;
    const QSqlRecord& r = rows[0];
    // SUM over no rows is NULL, so a candidate without result rows gets 0 instead of an exception.
    if (r.value(0).isNull() || r.value(1).isNull() || r.value(2).isNull()) return 0;
    const double se = r.value(2).toDouble();
    if (se == 0) platform::raise(11, QStringLiteral("除数为零"));
    const double d = std::nearbyint((r.value(0).toDouble() - r.value(1).toDouble()) / se * 100);
    if (d < -32768 || d > 32767) platform::raise(6, QStringLiteral("溢出"));
    return static_cast<std::int16_t>(std::abs(d));
}

QString uploadResultByHand(Workstation& ws, std::int16_t& uploadtype) {
    const QString stuNo = ws.state.gcstrStuNo;
    // With no database, every first() returns an empty record, and the missing stu_exm row ends
    // the function before the operator is asked.
    std::unique_ptr<platform::Database> db = openUnpacked(ws);
    auto first = [&](const QString& sql, const QVariantList& params) { return firstRow(db, sql, params); };

    // 1, 2
    const QSqlRecord student = first(QStringLiteral("SELECT police_no, ptype_no, pgrade_no, birthday, pos_level, "
                                                    "stu_unit_no, stu_unit, stu_sex FROM student WHERE stu_no = ? ORDER BY rowid"),
                                     {stuNo});
    const QSqlRecord student0 =
        first(QStringLiteral("SELECT stu_name, test_id FROM student0 WHERE stu_no = ? ORDER BY rowid"), {stuNo});
    const QString stuName = fieldText(student0.value(0));
    // The candidate's test_id selects the exam and version rows. The exam row's own test_id is
    // what goes into the message and the score code.
    const std::int16_t candidateTestId = toInt16(student0.value(1));
    const QSqlRecord stuExm = first(QStringLiteral("SELECT exm_no FROM stu_exm WHERE stu_no = ? ORDER BY rowid"), {stuNo});
    // 3
    if (stuExm.isEmpty()) return QStringLiteral("备份文件中找不到该考生的数据");
    const QString exmNo = fieldText(stuExm.value(0));
    // 4
    if (ws.ui->messageBox(QStringLiteral("真的要对考生[") + stuNo + QStringLiteral("]进行手动交卷吗?"), MsgButtons::YesNo,
                          MsgIcon::Question, QStringLiteral("手动交卷")) != platform::MsgResult::Yes)
        return QStringLiteral("NoUp");
    // 5
    const QSqlRecord exam = first(QStringLiteral("SELECT exm_name, test_id, exm_pointType, exm_pointLen FROM exam "
                                                 "WHERE exm_type = 1 AND exm_no = ? AND test_id = ? ORDER BY rowid"),
                                  {exmNo, int(candidateTestId)});
    const QString exmName = fieldText(exam.value(0));
    const std::int16_t examTestId = toInt16(exam.value(1));
    const QString pointType = fieldText(exam.value(2));
    const std::int16_t pointLen = toInt16(exam.value(3));
    // 6
    float point = 0;
    QString qstAsw;
    const QSqlRecord sum = first(QStringLiteral("SELECT SUM(rst_pnt) FROM result WHERE stu_no = ? AND exm_no = ? "
                                                "GROUP BY stu_no, exm_no"),
                                 {stuNo, exmNo});
    if (!sum.isEmpty()) {
        point = float(sum.value(0).toDouble());
        if (db) {
            quietly("answer rows", [&] {
                QStringList records;
                // Each answer record has five fields, the second always empty. The inner join
                // drops answers without a question row, although their points still count in the
                // sum above.
                for (const auto& r : db->rows(QStringLiteral("SELECT result.qst_no, result.rst_asw, result.exm_pnt, result.rst_pnt "
                                                             "FROM result JOIN question ON result.qst_no = question.qst_no "
                                                             "WHERE result.stu_no = ? AND result.exm_no = ? ORDER BY result.rst_id"),
                                              {stuNo, exmNo}))
                    records << QStringList{fieldText(r.value(0)), QString(), fieldText(r.value(1)), fieldText(r.value(2)), fieldText(r.value(3))}
                                   .join(QStringLiteral("◢◣"));
                qstAsw = records.join(QStringLiteral("◆■◆"));
            });
        }
    }
    // 7
    const QString version =
        fieldText(first(QStringLiteral("SELECT version FROM version_t WHERE test_id = ? ORDER BY rowid"), {int(candidateTestId)})
                 .value(0));
    QString lcpntmark;
    // The score code is made only for uploadtype 1; otherwise lcpntmark is sent empty. uploadtype
    // is taken by reference but not changed here.
    if (uploadtype == 1) {
        quietly("score code", [&] {
            digest::CEncrypt enc(ws.settings);
            lcpntmark = enc.GetResponseCodeLcPnt(numberToText(double(point), 7) + scoreWord(ws) + stuNo,
                                                 QString::number(examTestId) + stuNo);
        });
    }
    // Closes the unpacked database before getTwoPassDiffPercent and getJudgeErrorInfo open their
    // own connections to it.
    db.reset();
    // 8
    if (ws.state.gcWeb.isEmpty()) return QStringLiteral("Web地址错误");
    // 9
    QString macinfo;
    {
        QString mac;
        try {
            // A failed MAC read leaves mac empty, so the digest is made from the disk serial
            // alone.
            mac = GetMacAddress();
        } catch (const platform::VbError&) {
        }
        const QString serial = GetHardDiskInfo(ws, 0, 2);
        quietly("machine digest", [&] { macinfo = digest::CMD5(ws.settings).MD5_8(mac + serial); });
    }
    // score on the exam's scale
    QString exmPnt2 = SingleToText(point);
    {
        // Scaling applies only when exm_pointType is a 16-bit number other than 100. The points
        // are rounded to whole units, multiplied by t/100 and rounded to pointLen places; for
        // example, 80 points with type 150 give 120. Otherwise exm_pnt2 equals exm_pnt.
        bool ok = false;
        const std::int16_t t = toInt16(pointType, &ok);
        if (!pointType.isEmpty() && ok && t != 100) {
            const double v = RoundTo(RoundTo(double(point), 0) * t / 100, double(pointLen));
            exmPnt2 = SingleToText(float(v));
        }
    }
    // The default "1" stays when the difference cannot be computed (zero full points, no database,
    // or overflow). Otherwise the flag is "1" from a 10-percent difference up.
    QString scorePercentage = QStringLiteral("1");
    quietly("two passes", [&] {
        scorePercentage = getTwoPassDiffPercent(ws, stuNo, exmNo) >= 10 ? QStringLiteral("1") : QStringLiteral("0");
    });
    // When getJudgeErrorInfo raises, haveSummary stays false and the iszeor and errorContent
    // elements are left out of the message.
    bool haveSummary = false;
    QString summary;
    quietly("judge errors", [&] {
        summary = getJudgeErrorInfo(ws, stuNo, exmNo);
        haveSummary = true;
    });

    // 10
    using handin::messageValue;
    XmlEnvelope env;
    // Every value passes through messageValue except QstAsw, which uses xmlEscape, so "&nbsp;"
    // becomes a blank in the answer list only.
    auto add = [&](const char* name, const QString& value) { env.addPrepared(QLatin1String(name), messageValue(value)); };
    add("courty", {});
    add("ip", {});
    add("stu_no", stuNo);
    add("stu_name", stuName);
    add("exm_no", exmNo);
    add("exm_pnt", SingleToText(point));
    add("uploadtype", QString::number(uploadtype));
    add("exm_name", exmName);
    add("exm_pgrade", {});
    add("exm_ptype", {});
    add("police_no", fieldText(student.value(0)));
    add("ptype_no", fieldText(student.value(1)));
    add("Pgrade_no", fieldText(student.value(2)));
    add("birthday", fieldText(student.value(3)));
    add("Pos_level", fieldText(student.value(4)));
    add("stu_unit_no", fieldText(student.value(5)));
    add("stu_unit", fieldText(student.value(6)));
    add("stu_sex", fieldText(student.value(7)));
    add("testid", QString::number(examTestId));
    add("lcpntmark", lcpntmark);
    add("versionno", version);
    env.addPrepared(QStringLiteral("QstAsw"), xmlEscape(qstAsw));
    add("macinfo", macinfo);
    add("uploadtime", ws.now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    add("exm_pnt2", exmPnt2);
    add("scorepercentage", scorePercentage);
    if (haveSummary) {
        add("iszeor", summary.section(QStringLiteral("||"), 0, 0));
        add("errorContent", summary.section(QStringLiteral("||"), 1, 1));
    }
    // 11, 12
    int status = 0;
    const QString reply = postWaiting(ws, QStringLiteral("/InteractData/XmlResultByHard.aspx"), env.text(true), status);
    // A transport failure arrives through ws.err; it is cleared so it does not carry over to later
    // calls, and its description is returned.
    if (ws.err.isSet()) {
        const QString e = QStringLiteral("提交信息时出错：") + ws.err.description;
        ws.err.clear();
        return e;
    }
    const XmlReply xml = readXmlReply(reply, kShortXmlReply, QStringLiteral("XmlResultByHard.aspx"));
    if (!xml.readable()) return kNotXml + xml.refusal;
    const QDomElement err = xml.root().firstChildElement(QStringLiteral("error"));
    const QString text = err.isNull() ? QString() : err.text();
    // An error element's text is returned whatever the status. Empty text with a success status
    // returns "", meaning the result was accepted.
    if (text.isEmpty() && !platform::HttpReply::successStatus(status)) return errorPageText(status);
    return text;
}

// The exam is the newest stu_exm row without an end time, whichever candidate it belongs to; with
// none, exmNo is empty and the sums and answer rows stay empty.
QString uploadResult2(Workstation& ws, std::int16_t&) {
    const QString stuNo = ws.state.gcstrStuNo;
    QString result;
    QString exmNo, exmType, exmName, qstInfo;
    float full = 0, points = 0, stuPnt = 0;
    {
        std::unique_ptr<platform::Database> db = openUnpacked(ws);
        auto first = [&](const QString& sql, const QVariantList& params) { return firstRow(db, sql, params); };
        const QSqlRecord exam =
            first(QStringLiteral("SELECT exm_no, exm_type FROM stu_exm WHERE exm_endtime IS NULL ORDER BY id DESC"), {});
        exmNo = fieldText(exam.value(0));
        exmType = fieldText(exam.value(1));
        exmName = fieldText(first(QStringLiteral("SELECT exm_name FROM exam WHERE exm_no = ? ORDER BY rowid"), {exmNo}).value(0));
        const QSqlRecord sums = first(QStringLiteral("SELECT SUM(exm_pnt), SUM(rst_pnt) FROM result WHERE exm_no = ? "
                                                     "AND stu_no = ? GROUP BY exm_no"),
                                      {exmNo, stuNo});
        if (!sums.isEmpty()) {
            full = float(sums.value(0).toDouble());
            points = float(sums.value(1).toDouble());
            // one decimal, a tie to the even digit
            stuPnt = full != 0 ? float(std::nearbyint(double(points) * 100 / double(full) * 10) / 10) : points;
        }
        if (db) {
            quietly("answer rows", [&] {
                QString info;
                for (const auto& r : db->rows(
                         QStringLiteral("SELECT result.qst_no, result.rst_pnt, result.exm_pnt, result.rst_asw, question.qst_asw, "
                                        "question.exm_no, question.test_id, question.knowledge_no, question.qst_type "
                                        "FROM result JOIN question ON result.qst_no = question.qst_no "
                                        "WHERE result.exm_no = ? AND result.stu_no = ? ORDER BY result.rowid"),
                         {exmNo, stuNo})) {
                    // Each row adds "||", stuNo and nine "^^"-prefixed fields, with exmType
                    // inserted before the knowledge_no field, making eleven parts per row.
                    info += QStringLiteral("||") + stuNo;
                    for (int i = 0; i < 9; ++i) {
                        info += QStringLiteral("^^") + (i == 7 ? exmType + QStringLiteral("^^") : QString()) + fieldText(r.value(i));
                    }
                }
                if (!info.isEmpty()) {
                    // mid(2) drops the "||" in front of the first row. "&nbsp;" is swapped for a
                    // marker before xmlText, so it is not escaped into "&amp;nbsp;".
                    info = trimBlanks(info.mid(2));
                    info.replace(QStringLiteral("&nbsp;"), QStringLiteral("▲▼"));
                    qstInfo = xmlText(info);
                }
            });
        }
    }
    QString mac;
    try {
        mac = GetMacAddress().trimmed();
    } catch (const platform::VbError&) {
    }

    if (ws.state.gcWeb.isEmpty()) {
        result = QStringLiteral("Web地址错误");
    } else {
        // proid and unitno are read from the initInfo section of the client ini file.
        const QString ini = ClientIniPath(ws);
        XmlEnvelope env;
        env.add(QStringLiteral("courty"))
            .add(QStringLiteral("mac"), mac)
            .add(QStringLiteral("ip"), GetLocalIP())
            .add(QStringLiteral("stu_no"), stuNo)
            .add(QStringLiteral("stu_name"))
            .add(QStringLiteral("class_no"))
            .add(QStringLiteral("exm_no"), exmNo)
            .add(QStringLiteral("stu_pnt"), numberToText(double(stuPnt), 7))
            .add(QStringLiteral("exm_pnt"), numberToText(double(full), 7))
            .add(QStringLiteral("exm_mode"), QStringLiteral("0"))
            .add(QStringLiteral("exm_type"), QStringLiteral("2"))
            .add(QStringLiteral("exm_name"), exmName)
            .add(QStringLiteral("exm_pgrade"))
            .add(QStringLiteral("exm_ptype"))
            .add(QStringLiteral("test_id"), QStringLiteral("1"))
            .addPrepared(QStringLiteral("qst_info"), qstInfo)
            .add(QStringLiteral("proid"), GetIniValue(ini, QStringLiteral("initInfo"), QStringLiteral("proid")))
            .add(QStringLiteral("unitno"), GetIniValue(ini, QStringLiteral("initInfo"), QStringLiteral("unitno")));
        int status = 0;
        const QString reply = postWaiting(ws, QStringLiteral("/InteractData/Xmlresult2.aspx"), env.text(true), status);
        if (ws.err.isSet()) {
            result = QStringLiteral("提交信息时出错：") + ws.err.description;
            ws.err.clear();
        } else {
            const XmlReply xml = readXmlReply(reply, kShortXmlReply, QStringLiteral("Xmlresult2.aspx"));
            if (!xml.readable()) {
                result = kNotXml + xml.refusal;
                // Unlike the other failures, an unreadable reply is also shown to the operator in
                // a message box.
                ws.ui->messageBox(result);
            } else {
                const QString e = xml.root().firstChildElement(QStringLiteral("error")).text();
                if (!e.isEmpty()) result = QStringLiteral("提交信息时出错：") + e;
                else if (!platform::HttpReply::successStatus(status)) result = errorPageText(status);
            }
        }
    }

    // Every attempt is stamped, on the handed-in candidate's own row; the uploaded flag
    // only for an accepted result (a later failed attempt leaves it set).
    quietly("stamp", [&] {
        // Runs after every outcome, including an empty server address, because result then holds
        // an error text.
        platform::Database live(Test1DbConnStr(ws));
        // (exm_no = ?) is 1 on matching rows, so DESC puts them first and the highest id wins.
        // Without a match, the candidate's newest row is stamped.
        const QVariant id = live.scalar(
            QStringLiteral("SELECT id FROM stu_exm WHERE stu_no = ? ORDER BY (exm_no = ?) DESC, id DESC LIMIT 1"),
            {stuNo, exmNo});
        // No stu_exm row for the candidate means nothing is written.
        if (!id.isValid()) return;
        // The date is written with slashes here, unlike the hyphenated upload time in the other
        // message.
        const QString now = ws.now().toString(QStringLiteral("yyyy/MM/dd HH:mm:ss"));
        if (result.isEmpty())
            live.exec(QStringLiteral("UPDATE stu_exm SET exm_datetime = ?, exm_uploaded = 1 WHERE id = ?"), {now, id});
        else
            live.exec(QStringLiteral("UPDATE stu_exm SET exm_datetime = ? WHERE id = ?"), {now, id});
    });
    return result;
}

}  // namespace ws
