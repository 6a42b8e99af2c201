#pragma once
// Questions to the server about an exam's settings.
#include <QString>
#include <cstdint>

namespace ws {

class Workstation;

// Whether the scores of a test may be shown: the reply's showScore, 0 on any failure
// (no server address, no answer, not XML, no number). Never fails.
std::int16_t getShowScore(Workstation& ws, const QString& testId);

// Asks /InteractData/XmlCheckTestQx.aspx about a candidate's exam; the answer is not
// used and the result is always false. Raises when the reply is not XML.
bool checkTestQx(Workstation& ws, const QString& stuNo, const QString& examNo, const QString& lnTestId);

}  // namespace ws
