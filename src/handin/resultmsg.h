#pragma once
// The result messages that follow a delivered hand-in file: XmlResultByHard.aspx in the
// TEST2 layout (with the score's integrity code and the workstation's digest) and
// Xmlresult2.aspx in the TEST1 layout. Both read the unpacked hand-in data tmp/question.mdb.
#include <QString>
#include <cstdint>

namespace ws {

class Workstation;

// "" accepted, "NoUp" declined by the operator, otherwise the error text.
[[nodiscard]] QString uploadResultByHand(Workstation& ws, std::int16_t& uploadtype);

// "<zero-part code>||<failure list>" of the candidate's answers in tmp/question.mdb.
// Raises a database failure.
QString getJudgeErrorInfo(Workstation& ws, const QString& stuNo, const QString& exmNo);

// |pass 1 − pass 2| in percent of the full points, rounded to the even; 0 when a sum is
// missing. Raises when the full points are 0 or the value leaves the 16-bit range.
std::int16_t getTwoPassDiffPercent(Workstation& ws, const QString& stuNo, const QString& exmNo);

// The answer list as XML text: "&nbsp;" becomes a blank, a remaining "&nbsp" the
// entity of a no-break space, and every other markup character is escaped.
QString xmlEscape(const QString& text);

// "" accepted, otherwise the error text. Stamps the candidate's stu_exm row of the
// TEST1-layout database when the server accepted the result.
QString uploadResult2(Workstation& ws, std::int16_t& uploadtype);

namespace handin {
// A message value as XML text, "&nbsp;" and "&nbsp" as the entity of a no-break space.
QString messageValue(const QString& value);
}  // namespace handin

}  // namespace ws
