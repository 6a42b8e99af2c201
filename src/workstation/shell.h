#pragma once
// Small shared procedures: running an outside program and waiting for it, appending a
// line to a text file, rounding half up and the old number-to-text conversion.
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace ws {

class Workstation;

// Raised when an outside program outlives the wait limit (it has been killed then).
constexpr int ShellTimeoutError = 1460;

// Runs program with args hidden, in workingFolder, and returns its exit code when it
// has ended (-1 when it was killed by a signal); callers that follow the old call ignore it. A bare program name is looked for in the program folder, then
// in the working folder (any letter case, "rar" finds "RAR.EXE"), then along PATH; a
// name with a folder part is taken relative to the working folder.
// Raises 53 "文件未找到" when the program is not there, and ShellTimeoutError after the
// wait limit (setting process/wait_limit_seconds; timeoutSeconds > 0 overrides it).
int ShellAndWait(Workstation& ws, const QString& program, const QStringList& args,
                 const QString& workingFolder, int timeoutSeconds = 0);
// The same for a program given by its path (no look-up), with its own environment when
// one is given. The program runs only when the trust rule passes it, every folder on its
// way and, for a script, its interpreters (platform::programProblem), and what runs is the
// file judged; otherwise 70 is raised with the reason, or 53 with "程序【...】不存在" when it
// is missing, and nothing runs.
int RunAndWait(Workstation& ws, const QString& path, const QStringList& args, const QString& workingFolder,
               int timeoutSeconds = 0, const QProcessEnvironment* environment = nullptr);

// Appends text and CR LF to filePath ("" = readme.txt in the program folder), in the
// GBK code page, creating the file. Raises the file system's error (76 missing folder,
// 70 no permission, 75 otherwise); nothing is written then.
void AppendTextLine(Workstation& ws, const QString& text, const QString& filePath);

// Int(value * 10^digits + 0.5) / 10^digits in double precision: half up, and exactly as
// that computation falls (RoundTo(1.005, 2) is 1).
double RoundTo(double value, double digits);
// The same for values from texts or database fields: a null value gives a null result;
// a text that holds no number raises 13 "类型不匹配".
QVariant RoundTo(const QVariant& value, const QVariant& digits);

// The old default conversion of a number to text: at most `precision` significant
// digits (7 for single, 15 for double precision), no trailing zeros or point, "." as
// point, and the exponent form "1.5E-05" / "1E+07" outside 1E-04 .. 10^precision.
QString numberToText(double value, int precision);

// The old Trim: leading and trailing blanks removed; line breaks, tabs and full-width
// blanks stay.
QString trimBlanks(const QString& s);

// A single-precision number as text: 0.5 -> "0.5", 85 -> "85", 1/3 -> "0.3333333".
QString SingleToText(float value);
// A double-precision number as text, by the same rule with 15 digits.
QString DoubleToText(double value);

}  // namespace ws
