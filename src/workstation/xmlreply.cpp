#include "workstation/xmlreply.h"

#include <QDebug>
#include <QXmlStreamReader>

namespace ws {

namespace {

// Whether a document type declaration ("<!DOCTYPE name [SYSTEM 'x' | PUBLIC 'p' 'x'] [...]>")
// opens an internal subset: a "[" after the name and the external id, never one inside
// their quoted literals. A declaration that does not read so counts as having one.
bool hasInternalSubset(QStringView decl) {
    qsizetype at = 0;
    const auto spaces = [&] {
        const qsizetype from = at;
        while (at < decl.size() && (decl[at] == u' ' || decl[at] == u'\t' || decl[at] == u'\r' || decl[at] == u'\n')) ++at;
        return at > from;
    };
    const auto word = [&](QLatin1StringView w) {
        if (!decl.mid(at).startsWith(w)) return false;
        at += w.size();
        return true;
    };
    const auto literal = [&] {
        if (at >= decl.size() || (decl[at] != u'"' && decl[at] != u'\'')) return false;
        const qsizetype close = decl.indexOf(decl[at], at + 1);
        if (close < 0) return false;
        at = close + 1;
        return true;
    };
    if (!word(QLatin1StringView("<!DOCTYPE")) || !spaces()) return true;
    while (at < decl.size() && decl[at] != u'[' && decl[at] != u'>' && !decl[at].isSpace()) ++at;  // the name
    const bool spaced = spaces();
    if (spaced && word(QLatin1StringView("SYSTEM"))) {
        if (!spaces() || !literal()) return true;
    } else if (spaced && word(QLatin1StringView("PUBLIC"))) {
        if (!spaces() || !literal() || !spaces() || !literal()) return true;
    }
    spaces();
    return at >= decl.size() || decl[at] != u'>';
}

}  // namespace

QString xmlReplyRefusal(const QString& text, qsizetype maxChars) {
    if (text.size() > maxChars) return QStringLiteral("服务器的回复超过%1个字符，已拒绝").arg(maxChars);
    // One pass in linear time, read as the document reads it (no namespace processing).
    QXmlStreamReader reader(text);
    reader.setNamespaceProcessing(false);
    int depth = 0;
    qsizetype nodes = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::DTD:
            // refused before any of them can be expanded: entities multiply text, and so do
            // attribute defaults, which every element of that name then carries
            if (!reader.entityDeclarations().isEmpty()) return QStringLiteral("服务器的回复声明了实体，已拒绝");
            if (hasInternalSubset(reader.text()) || !reader.notationDeclarations().isEmpty())
                return QStringLiteral("服务器的回复带有文档类型的内部声明，已拒绝");
            break;
        case QXmlStreamReader::StartElement:
            if (++depth > kMaxXmlReplyDepth)
                return QStringLiteral("服务器的回复嵌套超过%1层，已拒绝").arg(kMaxXmlReplyDepth);
            nodes += 1 + reader.attributes().size();
            if (nodes > kMaxXmlReplyNodes)
                return QStringLiteral("服务器的回复超过%1个元素和属性，已拒绝").arg(kMaxXmlReplyNodes);
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        default:
            break;
        }
    }
    return {};
}

XmlReply readXmlReply(const QString& text, qsizetype maxChars, const QString& what) {
    XmlReply reply;
    reply.refusal = xmlReplyRefusal(text, maxChars);
    if (!reply.refusal.isEmpty()) {
        qWarning().noquote() << "reply of" << what << "refused:" << reply.refusal;
        return reply;
    }
    // a failed parse may leave part of a tree behind
    if (!reply.doc.setContent(text)) reply.doc = QDomDocument();
    return reply;
}

}  // namespace ws
