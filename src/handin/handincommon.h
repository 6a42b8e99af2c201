#pragma once
// What the hand-in operations share: the archive password and the score word from the
// settings, starting the archiver, the safe-name rule for names taken from files and
// replies, and the queries that both the hand-in file and the second scoring run.
#include <QString>
#include <QStringList>
#include <QVariant>
#include <cstdint>

namespace archiver {
struct Invocation;
}
namespace platform {
class Database;
}

namespace ws {

class Workstation;

// The password of every hand-in file; raises when the setting is empty.
QString archivePassword(const Workstation& ws);
// The fixed four-letter word in the prompt of the score codes.
QString scoreWord(const Workstation& ws);

// Runs the archiver at `program` (a full path) in workFolder with the invocation's
// arguments and environment, waits for it (setting process/wait_limit_seconds) and
// returns its exit status (-1 when it crashed). Raises 53 when the program is missing,
// and an error when it cannot be started or outlives the limit (it is killed then).
[[nodiscard]] int runArchiver(Workstation& ws, const QString& program, const archiver::Invocation& call,
                const QString& workFolder);

// A name that can stand as one folder or file name below another folder: not empty, not
// "." or "..", no "/", "\" or control characters.
bool isSafeName(const QString& name);

// The old conversion of a value to a 16-bit integer: a number rounds to the nearest, a tie
// to the even one. ok is false for a null value, text that holds no number and values
// outside -32768..32767.
std::int16_t toInt16(const QVariant& value, bool* ok = nullptr);

// A field read from the hand-in data as text: "" for a null value, a floating-point
// number by the old conversion (85 -> "85"), anything else as Qt gives it.
QString fieldText(const QVariant& value);

// stu_no and exm_no of the candidate's newest stu_exm row (highest id); both "" when
// there is none.
struct ExamRow {
    QString stuNo, exmNo;
};
ExamRow newestExamRow(platform::Database& db, const QString& stuNo);

// The question type names of the candidate's operation answers of that exam that stay
// unscored (empty, failed or without points), one per row in row order.
QStringList unscoredOperationTypes(platform::Database& db, const QString& stuNo, const QString& exmNo);
// "【" names "】试题评分出错，..." for a non-empty list.
QString unscoredMessage(const QStringList& typeNames);

// The candidate number of a hand-in file: the file name's text before its first "-";
// "" when the name has no "-" or begins with one.
QString candidateOfFile(const QString& filePath);

}  // namespace ws
