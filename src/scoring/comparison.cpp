/*
 * Scores objective answers by comparing texts: exact equality, partial credit for a
 * multiple-choice answer drawn from the key, fill-in blanks checked against alternatives, and
 * half-even rounding. scoreMultiChoice builds on answersEqual, and scoreFillBlank cuts both texts
 * into blanks with nextBlank.
 */
#include "scoring/comparison.h"

#include "workstation/shell.h"

#include <cmath>

namespace ws {

namespace {

bool isNull(const QVariant& v) { return !v.isValid() || v.isNull(); }

// Cuts the next blank off rest: the text before the first "//", or all of it.
QString nextBlank(QString& rest) {
    const int at = rest.indexOf(QLatin1String("//"));
    QString blank;
    if (at < 0) {
        blank = rest;
        rest.clear();
    } else {
        blank = rest.left(at);
        rest = rest.mid(at + 2);
    }
    // Only U+0020 spaces are removed from a blank; tabs and other whitespace stay.
    blank.remove(QChar(0x20));
    return blank;
}

}  // namespace

bool answersEqual(const QVariant& answer, const QVariant& key) {
    if (isNull(answer) || isNull(key)) return false;
    return answer.toString().toUpper() == key.toString().toUpper();
}

std::optional<double> scoreMultiChoice(const QVariant& answer, const QVariant& key, double fullPoints,
                                       const QVariant& itemCount, int mode) {
    if (answersEqual(answer, key)) return fullPoints;
    if (isNull(answer) || isNull(key)) return 0.0;
    const QString a = answer.toString().toUpper();
    const QString k = key.toString().toUpper();
    // An answer longer than the key cannot be drawn from it, so it scores 0.
    if (a.isEmpty() || a.size() > k.size()) return 0.0;
    std::optional<double> items;
    if (!isNull(itemCount)) {
        items = itemCount.toDouble();
        // A non-positive item count counts as 4. A null one leaves items empty, which only mode 0
        // depends on.
        if (*items <= 0) items = 4;
    }
    // Example with key "ABCD", answer "AB" and 4 points: mode 0 with 4 items gives 2*4/4 = 2, mode
    // 1 gives 2*4/4 = 2, and mode 2 gives 4/2 = 2.
    for (const QChar c : a)
        if (!k.contains(c, Qt::CaseSensitive)) return 0.0;
    if (a.size() == k.size()) return fullPoints;
    const double n = a.size();
    switch (mode) {
    case 0:
        if (!items) return std::nullopt;
        return n * fullPoints / *items;
    case 1:
        return n * fullPoints / k.size();
    case 2:
        return fullPoints / 2;
    default:
        return 0.0;
    }
}

float scoreFillBlank(const QString& answer, const QString& key, float fullPoints) {
    QString keyRest = key;
    QString answerRest = answer;
    int blanks = 0;
    int matched = 0;
    while (!keyRest.isEmpty()) {
        const QString keyBlank = nextBlank(keyRest);
        // Once the answer runs out, its remaining blanks compare as empty. Answer blanks beyond
        // the key's count are ignored.
        const QString answerBlank = answerRest.isEmpty() ? QString() : nextBlank(answerRest);
        ++blanks;
        const QString bar = QStringLiteral("||");
        // Wrapping both sides in "||" lets the answer match only a whole alternative: "a||b"
        // becomes "||a||b||", which contains "||b||" but not "||ab||".
        if ((bar + keyBlank + bar).contains(bar + answerBlank + bar, Qt::CaseSensitive)) ++matched;
    }
    if (blanks <= 0) return 0.0f;
    // Key "x//y", answer "x//z" and 5 points give 1 of 2 blanks, so 2.5.
    return static_cast<float>(double(fullPoints) * (double(matched) / double(blanks)));
}

QString pointsText(const std::optional<double>& points) {
    if (!points) return {};
    // The value is narrowed to float first, so the text shows the float's value.
    return numberToText(double(static_cast<float>(*points)), 7);
}

double roundHalfEven(double value, int digits) {
    const double scale = std::pow(10.0, digits);
    const double scaled = value * scale;
    const double floor = std::floor(scaled);
    const double diff = scaled - floor;
    // a half within the noise of the binary value counts as a half
    constexpr double eps = 1e-9;
    double rounded;
    // roundHalfEven(2.5, 0) has floor 2 and diff 0.5; 2 is even, so the result is 2, while 3.5
    // goes to 4.
    if (std::fabs(diff - 0.5) < eps)
        rounded = std::fmod(floor, 2.0) == 0.0 ? floor : floor + 1.0;
    else
        rounded = std::round(scaled);
    return rounded / scale;
}

}  // namespace ws
