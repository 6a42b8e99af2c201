#pragma once
// The examination server's XML replies, read so that no reply can hold the program: a
// reply longer than its page's answers can be, nested deeper or holding more elements
// than any of them, or declaring anything of its own (entities, attribute defaults: any
// internal part of its document type), is refused before a document is built (the
// document's parser slows down with the square of the nesting, and entities multiply a
// short reply). A refused reply counts as one that is not XML, with the reason in words.
#include <QDomDocument>
#include <QString>

namespace ws {

// Bounds on a reply's length in characters, as each page's content needs.
// A few short fields (an error text, an address, a number).
inline constexpr qsizetype kShortXmlReply = 16 * 1024;
// Free text or a list (a version's comment, the server list, the free workstations).
inline constexpr qsizetype kTextXmlReply = 64 * 1024;
// Bounds of every reply: the server's answers are a root element and its children.
inline constexpr int kMaxXmlReplyDepth = 32;
inline constexpr qsizetype kMaxXmlReplyNodes = 4096;  // elements and attributes together

struct XmlReply {
    QDomDocument doc;  // empty unless the reply is an XML document
    QString refusal;   // why the reply was refused; empty when it was not

    QDomElement root() const { return doc.documentElement(); }
    // An XML document with a document element.
    bool readable() const { return !root().isNull(); }
};

// Why text is refused as a reply of at most maxChars characters; empty when it is not.
// Only the bounds are checked here: whether it is well-formed XML is the document's to say.
QString xmlReplyRefusal(const QString& text, qsizetype maxChars);

// The reply text read as an XML document, refused past the bounds; a refusal is logged
// with what (the page that gave the reply).
XmlReply readXmlReply(const QString& text, qsizetype maxChars, const QString& what);

}  // namespace ws
