#pragma once
// The XML request envelope of every request to the examination server, and PostXml,
// which adds the product id, posts it and returns the reply text.
#include <QList>
#include <QString>
#include <utility>

namespace ws {

class Workstation;

// "<?xml version='1.0' ?>", "<root>", one line per element, "</root>"; each line ends
// with CR LF (the last one only when asked).
class XmlEnvelope {
public:
    // A value as data: "&", "<" and ">" are escaped, a plain value stays as it is.
    XmlEnvelope& add(const QString& name, const QString& value = {});
    // A value that its caller has already prepared as XML text.
    XmlEnvelope& addPrepared(const QString& name, const QString& xmlText);
    QString text(bool finalLineBreak = true) const;

private:
    QList<std::pair<QString, QString>> elements_;
};

QString xmlText(const QString& value);

// Posts xml to url after putting "<proid>" GetProId "</proid>" before every "</root>";
// a caller's own (non-const) text receives that change too. Returns the reply text: the
// body of any status, an error page's too. Clears ws.err first; an empty or missing reply
// gives "" and leaves error 555 "返回信息为空". status, when given, receives the reply's
// HTTP status (0 when none came): a caller that reads the reply as the server's consent
// takes it only from a 2xx reply.
QString PostXml(Workstation& ws, const QString& url, QString& xml, int* status = nullptr);
QString PostXml(Workstation& ws, const QString& url, const QString& xml, int* status = nullptr);

}  // namespace ws
