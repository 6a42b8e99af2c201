/*
 * Asks the examination server two questions through PostXml and readXmlReply: the show-score
 * setting of a test and a check of a candidate's test. getShowScore takes the server address from
 * the client ini file and turns every failure into 0 with ws.err cleared, so nothing stays pending
 * for its caller. checkTestQx posts to ws.state.gcWeb instead and leaves a transport error in
 * ws.err for the caller.
 */
#include "handin/examsettings.h"

#include "platform/errors.h"
#include "workstation/config.h"
#include "workstation/postxml.h"
#include "workstation/workstation.h"
#include "workstation/xmlreply.h"

#include <cmath>
#include <limits>

namespace ws {

std::int16_t getShowScore(Workstation& ws, const QString& testId) {
    const QString server = GetIniValue(ClientIniPath(ws), QStringLiteral("initInfo"), QStringLiteral("server"));
    if (server.isEmpty()) {  // no question can be asked: nothing stays pending, as after a failed one
        ws.err.clear();
        return 0;
    }
    const QString reply = PostXml(ws, server + QStringLiteral("/InteractData/XmlGetExamSeting.aspx"),
                                  XmlEnvelope().add(QStringLiteral("testid"), testId).text(false));
    // A failed post leaves its error in ws.err; it is cleared so that the 0 answer stands alone.
    if (ws.err.isSet()) {
        ws.err.clear();
        return 0;
    }
    const XmlReply xml = readXmlReply(reply, kShortXmlReply, QStringLiteral("XmlGetExamSeting.aspx"));
    const QDomElement show = xml.root().firstChildElement(QStringLiteral("showScore"));
    if (show.isNull()) return 0;
    // The old integer conversion: a decimal text rounds to the nearest, a tie to the even.
    bool ok = false;
    const double value = show.text().trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value)) return 0;
    // nearbyint rounds in the current rounding mode, by default ties to even: "2.5" gives 2, "3.5"
    // gives 4 and "-0.4" gives 0.
    const double rounded = std::nearbyint(value);
    // A value outside -32768..32767, such as "40000", gives 0 rather than a wrapped number.
    if (rounded < std::numeric_limits<std::int16_t>::min() || rounded > std::numeric_limits<std::int16_t>::max())
        return 0;
    return static_cast<std::int16_t>(rounded);
}

bool checkTestQx(Workstation& ws, const QString& stuNo, const QString& examNo, const QString& lnTestId) {
    const QString reply = PostXml(ws, ws.state.gcWeb + QStringLiteral("/InteractData/XmlCheckTestQx.aspx"),
                                  XmlEnvelope()
                                      .add(QStringLiteral("StuNo"), stuNo)
                                      .add(QStringLiteral("ExamNo"), examNo)
                                      .add(QStringLiteral("lnTestId"), lnTestId)
                                      .text(true));
    // The transport error stays in ws.err for the caller to show.
    if (ws.err.isSet()) return false;
    const XmlReply xml = readXmlReply(reply, kShortXmlReply, QStringLiteral("XmlCheckTestQx.aspx"));
    if (!xml.readable()) platform::raise(91, QStringLiteral("对象变量或 With 块变量未设置"));
    xml.root().firstChildElement(QStringLiteral("error"));
    return false;
}

}  // namespace ws
