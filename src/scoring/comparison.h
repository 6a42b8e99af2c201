#pragma once
// The program's own rules for the objective question types 1, 3, 5 and 6.
#include <QString>
#include <QVariant>
#include <optional>

namespace ws {

// The exact comparison: both texts upper-cased, compared whole; a null never equals.
bool answersEqual(const QVariant& answer, const QVariant& key);

// Points of a multiple-choice answer; nullopt where the old rule gave a null (mode 0 with
// a null item count). Arguments as they come from the row (null allowed).
std::optional<double> scoreMultiChoice(const QVariant& answer, const QVariant& key, double fullPoints,
                                       const QVariant& itemCount, int mode);

// Points of a fill-in answer: blanks split at "//", alternatives at "||".
float scoreFillBlank(const QString& answer, const QString& key, float fullPoints);

// Points as a log comment shows them: the float's shortest text of at most 7 significant
// digits, "." as the decimal point; a null is "".
QString pointsText(const std::optional<double>& points);

// value rounded to `digits` decimals with halves going to the even digit, as the old
// database engine's round function did.
double roundHalfEven(double value, int digits);

}  // namespace ws
