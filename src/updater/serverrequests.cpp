#include "updater/serverrequests.h"

#include "platform/http.h"
#include "updater/updater.h"
#include "workstation/xmlreply.h"

namespace upd {

namespace {
// The request failure number that the old HTTP object gave for an unreachable server.
constexpr int kRequestFailed = -2147012867;
}  // namespace

QString helloMessage() {
    return QStringLiteral("<?xml version='1.0' ?>\r\n<root>\r\n<msg>hello</msg>\r\n</root>\r\n");
}

QString PostServerXml(Updater& u, const QString& url, const QString& body) {
    u.ws.err.clear();
    platform::HttpClient http(u.ws.settings);
    // Every body the launcher sends is ASCII; the client sets Content-Length itself and
    // no other header.
    const platform::HttpReply reply = http.post(url, body.toLatin1());
    if (!reply.ok) {
        u.ws.err.set(kRequestFailed, reply.error.isEmpty() ? QStringLiteral("无法连接服务器") : reply.error);
        return {};
    }
    return reply.text();
}

bool statusTest(Updater& u, const QString& lcWEB, const QString& page, bool marks) {
    u.ws.err.clear();
    if (lcWEB.isEmpty()) return false;
    u.doEvents();
    const QString reply = PostServerXml(u, lcWEB + page, helloMessage());
    u.doEvents();
    bool result = false;
    if (!u.ws.err.isSet()) {
        result = true;
        if (marks) {
            u.form.Label7Visible = false;
            u.form.Label8Visible = true;
            u.form.Label9 = QStringLiteral("服务器连接正常");
        }
        if (!ws::readXmlReply(reply, ws::kShortXmlReply, page).readable()) result = false;
        // the error child is read and not used
    } else {
        if (marks) {
            u.form.Label7Visible = true;
            u.form.Label8Visible = false;
            u.form.Label9 = QStringLiteral("服务器连接失败");
        }
    }
    u.ws.err.clear();
    u.doEvents();
    return result;
}

bool serverSetCheckSStatus(Updater& u, const QString& lcWEB) { return statusTest(u, lcWEB, kStatusPage, false); }
bool upgradeCheckSStatus(Updater& u, const QString& lcWEB) { return statusTest(u, lcWEB, kStatusPage, true); }
bool IfOnLine(Updater& u, const QString& lcWEB) { return statusTest(u, lcWEB, kOnlinePage, false); }

}  // namespace upd
