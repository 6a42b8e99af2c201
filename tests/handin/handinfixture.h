#pragma once
// A client folder with the shared candidate, ready for the hand-in operations: client.ini
// with server, proid and unitno, the candidate in the layout's database, answer files in
// CZKT, the archiver in the program folder and the layout folder.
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
