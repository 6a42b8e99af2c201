/*
 * Wraps named values in a small XML document and posts it to the server after inserting the
 * workstation's proid element before the closing root tag. XmlEnvelope keeps its elements in the
 * order added: add escapes the value, while addPrepared takes text already in XML form. PostXml
 * returns the reply text and leaves error 555 pending when that text is empty.
 */
#include "workstation/postxml.h"

#include "platform/http.h"
#include "platform/ui.h"
#include "workstation/config.h"
#include "workstation/workstation.h"

#include <QDebug>

namespace ws {

namespace {
const QString kCrLf = QStringLiteral("\r\n");
constexpr int kEmptyReply = 555;
}  // namespace

// Only &, < and > are escaped; quotes are left as they are, which element content allows.
QString xmlText(const QString& value) {
    QString out;
    out.reserve(value.size());
    for (const QChar c : value) {
        if (c == u'&') out += QStringLiteral("&amp;");
        else if (c == u'<') out += QStringLiteral("&lt;");
        else if (c == u'>') out += QStringLiteral("&gt;");
        else out += c;
    }
    return out;
}

XmlEnvelope& XmlEnvelope::add(const QString& name, const QString& value) {
    elements_.append({name, xmlText(value)});
    return *this;
}

XmlEnvelope& XmlEnvelope::addPrepared(const QString& name, const QString& xmlText) {
    elements_.append({name, xmlText});
    return *this;
}

QString XmlEnvelope::text(bool finalLineBreak) const {
    QString s = QStringLiteral("<?xml version='1.0' ?>") + kCrLf + QStringLiteral("<root>") + kCrLf;
    for (const auto& [name, value] : elements_)
        s += QLatin1Char('<') + name + QLatin1Char('>') + value + QStringLiteral("</") + name + QLatin1Char('>') + kCrLf;
    s += QStringLiteral("</root>");
    if (finalLineBreak) s += kCrLf;
    return s;
}

QString PostXml(Workstation& ws, const QString& url, QString& xml, int* status) {
    ws.err.clear();
    QString reply;
    if (status) *status = 0;
    ws.resume([&] {
        const QString proid = QStringLiteral("<proid>") + xmlText(GetProId(ws)) + QStringLiteral("</proid></root>");
        // Every "</root>" is replaced and the caller's xml is changed in place; the const overload
        // works on a copy.
        xml.replace(QStringLiteral("</root>"), proid);
        const platform::WaitStep step(ws.ui, QStringLiteral("正在等待服务器回复......"));
        platform::HttpClient http(ws.settings);
        const platform::HttpReply r = http.post(url, xml.toUtf8());
        if (!r.ok) {
            qWarning().noquote() << "PostXml" << url << ":" << r.error;
            return;
        }
        // status stays 0 when the transfer itself failed, and holds the status for any reply,
        // including one outside 2xx.
        if (status) *status = r.status;
        if (!r.success()) qWarning().noquote() << "PostXml" << url << ":" << r.statusLine;
        reply = r.text();
    });
    ws.err.clear();
    // A failed transfer and an empty body both end here with an empty reply and the same pending
    // error.
    if (reply.isEmpty()) ws.err.set(kEmptyReply, QStringLiteral("返回信息为空"));
    return reply;
}

QString PostXml(Workstation& ws, const QString& url, const QString& xml, int* status) {
    QString copy = xml;
    return PostXml(ws, url, copy, status);
}

}  // namespace ws
