/*
 * Runs outside programs for the workstation and holds small text and number helpers. ShellAndWait
 * finds a program by name in the program folder and the working folder, then hands the found path
 * to RunAndWait. RunAndWait picks a wait limit and refuses a program that platform::programProblem
 * rejects. It then shows a wait step while platform::runAndWait runs and turns each start failure
 * or timeout into a raised error number. AppendTextLine writes one GBK line through a folder
 * descriptor. RoundTo, numberToText with its two wrappers, and trimBlanks are plain functions that
 * share no state.
 */
#include "workstation/shell.h"

#include "platform/dirwalk.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/textcodec.h"
#include "platform/ui.h"
#include "workstation/workstation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace ws {

namespace {
// One hour: used when neither the caller nor the process/wait_limit_seconds setting gives a
// positive limit.
constexpr int kDefaultWaitLimitSeconds = 3600;

// What the wait box says while a program runs: the archiver's packing or unpacking by its
// command, any other program by its name.
QString stepText(const QString& path, const QStringList& args) {
    QString name = QFileInfo(path).fileName();
    // "RAR.EXE" and "rar" both become "RAR" or "rar" here, and the compare below ignores case.
    if (name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive)) name.chop(4);
    // Only the archiver's first argument is read as its command; "A" counts as "a" because it is
    // lowered.
    if (name.compare(QLatin1String("rar"), Qt::CaseInsensitive) == 0 && !args.isEmpty()) {
        const QString command = args.first().toLower();
        if (command == QLatin1String("a")) return QStringLiteral("正在打包......");
        if (command == QLatin1String("x") || command == QLatin1String("e")) return QStringLiteral("正在解包......");
    }
    return QStringLiteral("正在运行 %1......").arg(name);
}

// A program that was refused or missing at its judgement: 53 when missing, else 70.
[[noreturn]] void refuse(const QString& why, bool missing, const QString& path) {
    platform::raise(missing ? platform::errnum::FileNotFound : platform::errnum::PermissionDenied, why, path);
}
}

int ShellAndWait(Workstation& ws, const QString& program, const QStringList& args,
                 const QString& workingFolder, int timeoutSeconds) {
    const QString folder = workingFolder.isEmpty() ? QDir::currentPath() : workingFolder;
    const QString path = platform::findProgram(program, {ws.programFolder, folder}, folder);
    if (path.isEmpty()) platform::raise(platform::errnum::FileNotFound, QStringLiteral("文件未找到"), program);
    return RunAndWait(ws, path, args, folder, timeoutSeconds);
}

int RunAndWait(Workstation& ws, const QString& path, const QStringList& args, const QString& folder,
               int timeoutSeconds, const QProcessEnvironment* environment) {
    int limit = timeoutSeconds;
    if (limit <= 0) {
        bool ok = false;
        limit = ws.settings.value(QStringLiteral("process"), QStringLiteral("wait_limit_seconds")).toInt(&ok);
        if (!ok || limit <= 0) limit = kDefaultWaitLimitSeconds;
    }
    // What runs is the file the trust rule judged, started by its descriptor: the client
    // folder's programs and those a setting names could otherwise be another account's. A
    // program missing now is refused as missing, never looked for again.
    QString real;
    bool missing = false;
    // A non-empty reason means refusal before anything starts; missing picks 53 over 70 in refuse.
    if (const QString why = platform::programProblem(path, &real, &missing); !why.isEmpty()) refuse(why, missing, path);
    const platform::WaitStep step(ws.ui, stepText(path, args));
    const platform::ChildResult r =
        platform::runAndWait(path, args, folder, limit > INT_MAX / 1000 ? -1 : limit * 1000, environment);
    switch (r.status) {
    case platform::ChildResult::Status::FailedToStart:
        // The file was judged again at start and refused, with the same 53 or 70 choice as before
        // the run.
        if (r.refused) refuse(r.error, r.missing, path);
        if (r.startErrno == ENOENT)
            platform::raise(platform::errnum::FileNotFound, r.error, path);
        if (r.startErrno == EACCES || r.startErrno == EPERM)
            platform::raise(platform::errnum::PermissionDenied, QStringLiteral("没有权限"), path);
        // Any other start failure falls through to error 5.
        platform::raise(5, QStringLiteral("无效的过程调用或参数"), path);
    case platform::ChildResult::Status::TimedOut:
        platform::raise(ShellTimeoutError,
                        QStringLiteral("外部程序运行超过%1秒未结束，已被终止：%2").arg(limit).arg(QFileInfo(path).fileName()),
                        path);
    // The exit code is returned as it is, whatever its value.
    case platform::ChildResult::Status::Finished:
        return r.exitCode;
    // A crash leaves the switch and gives the -1 below.
    case platform::ChildResult::Status::Crashed:
        break;
    }
    return -1;
}

void AppendTextLine(Workstation& ws, const QString& text, const QString& filePath) {
    QString path = filePath;
    if (path.isEmpty()) path = ws.programFolder + QStringLiteral("/readme.txt");
    path.replace('\\', '/');
    // Example: "ok" becomes the bytes 'o', 'k', CR, LF.
    const QByteArray bytes = platform::toGbk(text) + "\r\n";
    // opened in its folder, never through a link
    QString folderPath, name;
    // The path is split into its folder and name, and the file is opened relative to that folder's
    // descriptor.
    const int dir = platform::openParent(path, &folderPath, &name);
    const int fd = dir < 0 ? -1 : platform::openFileAt(dir, name, O_WRONLY | O_APPEND | O_CREAT, 0644);
    // errno is kept before the close below can change it.
    int e = fd < 0 ? errno : 0;
    if (dir >= 0) ::close(dir);
    if (fd >= 0) {
        // one write: the line is there whole or not at all
        if (::write(fd, bytes.constData(), bytes.size()) != bytes.size()) e = errno ? errno : EIO;
        // A close error is reported only when nothing failed before it.
        if (::close(fd) != 0 && e == 0) e = errno;
    }
    switch (e) {
    case 0: return;
    case ENOENT: case ENOTDIR:
        platform::raise(platform::errnum::PathNotFound, QStringLiteral("路径未找到"), path);
    case EACCES: case EPERM: case EROFS:
        platform::raise(platform::errnum::PermissionDenied, QStringLiteral("没有权限"), path);
    default:
        platform::raise(75, QStringLiteral("路径/文件访问错误"), path);
    }
}

double RoundTo(double value, double digits) {
    const double scale = std::pow(10.0, digits);
    // Halves go towards positive infinity: 2.5 gives 3 and -2.5 gives -2; a negative digits count
    // rounds to tens, hundreds and so on.
    return std::floor(value * scale + 0.5) / scale;
}

QVariant RoundTo(const QVariant& value, const QVariant& digits) {
    // Both a null and an invalid value give an invalid QVariant.
    if (value.isNull() || !value.isValid()) return {};
    auto number = [](const QVariant& v) {
        bool ok = false;
        // Text is trimmed before parsing, so " 3.5 " is 3.5; other types use QVariant's own
        // conversion, and either failure raises 13.
        const double d = v.typeId() == QMetaType::QString ? v.toString().trimmed().toDouble(&ok) : v.toDouble(&ok);
        if (!ok) platform::raise(13, QStringLiteral("类型不匹配"));
        return d;
    };
    // A null digits count means whole numbers.
    return RoundTo(number(value), digits.isNull() ? 0.0 : number(digits));
}

QString numberToText(double value, int precision) {
    // NaN and the infinities skip the digit rearranging below.
    if (!std::isfinite(value)) return QString::number(value);
    if (value == 0) return QStringLiteral("0");
    char buf[64];
    // printf rounds to `precision` significant digits here; the later steps only rearrange those
    // digits and the exponent.
    std::snprintf(buf, sizeof buf, "%.*e", precision - 1, value);  // "-d.dddddde+XX"
    const QString s = QString::fromLatin1(buf);
    const bool negative = s.startsWith('-');
    const qsizetype ePos = s.indexOf('e');
    QString digits = s.mid(negative ? 1 : 0, ePos - (negative ? 1 : 0));
    digits.remove('.');
    const int exp = s.mid(ePos + 1).toInt();
    while (digits.size() > 1 && digits.endsWith('0')) digits.chop(1);

    QString out;
    // Example with precision 7: 123.45 gives "1.234500e+02", so the digits are "12345" and exp is
    // 2; the third branch then builds "123.45".
    if (exp >= -4 && exp < precision) {
        if (exp < 0) {
            // Digits "15" with exp -2 give "0.015".
            out = QStringLiteral("0.") + QString(-exp - 1, '0') + digits;
        } else if (digits.size() <= exp + 1) {
            // Digits "15" with exp 3 give "1500".
            out = digits + QString(exp + 1 - digits.size(), '0');
        } else {
            out = digits.left(exp + 1) + '.' + digits.mid(exp + 1);
        }
    } else {
        out = digits.left(1);
        if (digits.size() > 1) out += '.' + digits.mid(1);
        // The exponent keeps its sign and at least two digits: 0.000015 gives "1.5E-05".
        out += QStringLiteral("E%1%2").arg(exp < 0 ? '-' : '+').arg(std::abs(exp), 2, 10, QLatin1Char('0'));
    }
    return negative ? '-' + out : out;
}

QString SingleToText(float value) {
    QString s = numberToText(static_cast<double>(value), 7);
    if (s.isEmpty()) return QStringLiteral("0");
    if (s.startsWith('.')) s.prepend('0');
    return s;
}

// Uses the same rule as SingleToText, with 15 significant digits.
QString DoubleToText(double value) { return numberToText(value, 15); }

// Only U+0020 counts as a blank: "\t a " gives "\t a".
QString trimBlanks(const QString& s) {
    qsizetype b = 0, e = s.size();
    while (b < e && s[b] == u' ') ++b;
    while (e > b && s[e - 1] == u' ') --e;
    return s.mid(b, e - b);
}

}  // namespace ws
