// Hostile XML replies read by the bounded reader against the plain document parser that
// read them before, for bench/xmlreply_bench.sh. Prints one line per case: its length,
// the milliseconds of each side (the median of RUNS runs) and the bounded reader's answer.
#include "workstation/xmlreply.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace ws;

namespace {

// Each level adds seven characters ("<a>" plus "</a>"), so nested(60000) is 420000 characters
// long, which is the size named in the first case.
QString nested(int levels) { return QStringLiteral("<a>").repeated(levels) + QStringLiteral("</a>").repeated(levels); }

// Times f over the given number of runs and returns the middle of the sorted times. For an even
// number of runs this is the upper middle value: with 4 runs it is the third smallest.
template <class F>
double medianMs(int runs, F&& f) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        f();
        ms.push_back(t.nsecsElapsed() / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    // main passes at least 1 run, so the vector is never empty here.
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // An unset or non-numeric RUNS reads as 0, which qMax turns into a single run.
    const int runs = qMax(1, qEnvironmentVariableIntValue("RUNS"));
    // PLAIN defaults to "1"; only the exact value "0" skips the plain parser, and its column then
    // prints "-".
    const bool plain = qEnvironmentVariable("PLAIN", "1") != "0";

    QString attributes = "<root";
    // Start tags with attribute names a0, a1, … are added until the text reaches kTextXmlReply -
    // 16, leaving room for the closing "/>".
    for (int i = 0; attributes.size() < kTextXmlReply - 16; ++i) attributes += QStringLiteral(" a%1=''").arg(i);
    attributes += "/>";
    QString defaults = "<!DOCTYPE root [<!ATTLIST a";
    // About 30000 characters of default attribute declarations for element a; each of the 5000
    // <a/> elements below receives all of them wherever defaults are applied.
    for (int i = 0; defaults.size() < 30000; ++i) defaults += QStringLiteral(" d%1 CDATA 'x'").arg(i);
    defaults += ">]><root>" + QStringLiteral("<a/>").repeated(5000) + "</root>";
    // 20000 references to a 4000-character entity: about 64 KB of text that would expand to 80
    // million characters.
    const QString entities = "<!DOCTYPE r [<!ENTITY a \"" + QString(4000, u'x') + "\">]><r>" +
                             QStringLiteral("&a;").repeated(20000) + "</r>";
    QString answer = "<root><error></error><version_no>2.0</version_no><update_time>2026-01-02</update_time><soft_cmt>";
    // The padding brings the text to kTextXmlReply - 40 characters; the 18 closing characters then
    // make it kTextXmlReply - 22, a valid answer just under the bound.
    answer += QString(kTextXmlReply - answer.size() - 40, u'修') + "</soft_cmt></root>";

    struct Case {
        const char* name;
        QString text;
    };
    const std::vector<Case> cases{
        {"version answer of 60000 levels (420 KB)", "<root><version_no>2.0</version_no>" + nested(60000) + "</root>"},
        {"10000 levels filling the bound", "<root>" + nested(9000) + "</root>"},
        {"attributes filling the bound", attributes},
        {"declared default attributes", defaults},
        {"entity expansion", entities},
        {"good answer filling the bound", answer},
    };
    std::printf("%-42s %9s %12s %12s  %s\n", "case", "chars", "plain ms", "bounded ms", "bounded reader");
    for (const Case& c : cases) {
        const double before = plain ? medianMs(runs, [&] {
            QDomDocument doc;
            doc.setContent(c.text);
        })
                                    : -1;
        XmlReply reply;
        // The reply of the last run is kept and printed; an empty refusal is shown as "read".
        const double after = medianMs(runs, [&] { reply = readXmlReply(c.text, kTextXmlReply, "bench"); });
        const QByteArray plainMs = plain ? QByteArray::number(before, 'f', 1) : QByteArray("-");
        std::printf("%-42s %9lld %12s %12.1f  %s\n", c.name, static_cast<long long>(c.text.size()), plainMs.constData(),
                    after, qPrintable(reply.refusal.isEmpty() ? QStringLiteral("read") : reply.refusal));
    }
    return 0;
}
