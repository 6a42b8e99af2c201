#pragma once
// A client folder with the shared candidate, ready for the hand-in operations: client.ini
// with server, proid and unitno, the candidate in the layout's database, answer files in
// CZKT, the archiver in the program folder and the layout folder.
#include "handin/handinfile.h"
#include "handin/handinfromfile.h"
#include "support/candidate.h"
#include "support/clientfolder.h"
#include "support/examserver.h"
#include "support/files.h"
#include "workstation/logtable.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>

inline const QString kProId = QStringLiteral("P77");
inline const QString kUnitNo = QStringLiteral("U100");
inline const QString kHandInName = QStringLiteral("20260001-E1001.dat");

// The pages of the result messages of the TEST2 and the TEST1 layout.
inline const char* const kByHand = "/InteractData/XmlResultByHard.aspx";
inline const char* const kResult2 = "/InteractData/Xmlresult2.aspx";

// The page that names where a candidate hands in, and its answer naming the road `url`.
inline const char* const kInfoPage = "/InteractData/XmlGetLocalServerInfo.aspx";
inline QJsonObject serverInfoReply(const QString& url, const QString& room = QStringLiteral("R01"),
                                   const QString& cls = QStringLiteral("C02"), const QString& user = {},
                                   const QString& password = {}) {
    return httpReply(200, QString("<?xml version='1.0' ?><root><error></error><testroomno>%1</testroomno>"
                                  "<testclsno>%2</testclsno><serverUrl>%3</serverUrl><serverUser>%4</serverUser>"
                                  "<serverPwd>%5</serverPwd><exmType>1</exmType></root>")
                              .arg(room.toHtmlEscaped(), cls.toHtmlEscaped(), url.toHtmlEscaped(),
                                   user.toHtmlEscaped(), password.toHtmlEscaped()));
}

struct HandInClient {
    explicit HandInClient(ClientFolder::Layout layout, const QString& server = QStringLiteral("http://127.0.0.1:9"))
        : c(layout, {{"item_id", "VONK"}, {"server", server}, {"proid", kProId}, {"unitno", kUnitNo}}),
          test1(layout == ClientFolder::Test1) {
        loadCandidate(db());
        ws::AddLogTableOrFields(db());
        writeFile(c.czkt() + "/Q0101/答题.docx", "word answer");
        writeFile(c.czkt() + "/Q0102/sub/book.xlsx", pattern(5000));
        installRar(c);
        const QString layoutRar = test1 ? c.path("wemb/rar.exe") : c.path("VONK/rar.exe");
        QFile::copy(kRarExe, layoutRar);
        QFile::setPermissions(layoutRar, QFile::permissions(kRarExe));
        c.ws().state.gcWeb = server;
        c.ws().state.gcstrStuNo = kCandidateNo;
    }
    QString db() const { return test1 ? c.test1Db() : c.test2Db(); }
    // The unpacked hand-in data that the delivery and the result messages read.
    QString tmpDb() const { return c.path("tmp/question.mdb"); }
    void unpackCopy() {
        QDir().mkpath(c.path("tmp"));
        QFile::remove(tmpDb());
        QFile::copy(db(), tmpDb());
    }
    void setServer(const QString& server) {
        c.writeIni({{"item_id", "VONK"}, {"server", server}, {"proid", kProId}, {"unitno", kUnitNo}});
        c.ws().state.gcWeb = server;
    }
    ClientFolder c;
    bool test1;
};

// A whole hand-in of the candidate against the stand-in server, which answers the target
// query with its own upload page and accepts the result messages; file is a real hand-in
// file made from the layout's database as it was at construction. The clock stands at
// 2026/03/07 10:30:05.
struct HandInRun {
    explicit HandInRun(ClientFolder::Layout layout) : h(layout) {
        const QJsonObject accepted = httpReply(200, "<root><error></error></root>");
        h.setServer(server.baseUrl());
        server.setScript(QJsonObject{{kInfoPage, serverInfoReply(server.baseUrl())}, {kByHand, accepted},
                                     {kResult2, accepted}});
        quickHttp(h.c.ws());
        h.c.ws().now = [] { return QDateTime(QDate(2026, 3, 7), QTime(10, 30, 5)); };
        createDatabase(h.db(), {}, "UPDATE result SET rst_pnt = 1.5 WHERE rst_pnt IS NULL");
        file = pack(h);
    }
    // A real hand-in file of the candidate, made from the live database as it is now.
    static QString pack(HandInClient& h, const QString& stuNo = kCandidateNo) {
        ws::handin::PackPlan s;
        s.dbFile = h.db();
        s.workFolder = h.c.path("packing");
        s.packer = h.c.path("rar.exe");
        s.backupFolder = h.c.path("databak");
        if (!ws::handin::packHandInFile(h.c.ws(), s, stuNo, kCandidateExam).isEmpty()) qFatal("cannot pack");
        return h.c.path("databak/" + stuNo + "-E1001.dat");
    }
    // The hand-in through tab 3, the result message confirmed.
    void run(const QString& path) {
        h.c.ui.answer(platform::MsgResult::Yes, "真的要对考生[");
        ws::handInFromFile(h.c.ws(), path);
    }
    QStringList paths() const {
        QStringList p;
        for (const auto& r : server.requests()) p << r.path;
        return p;
    }
    ExamServer server;
    HandInClient h;
    QString file;
};
