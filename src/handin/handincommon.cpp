/*
 * Small helpers shared by the hand-in file, the hand-in from a file and the second scoring. They
 * cover settings lookups, a checked start of the archiver, name and number conversions, and two
 * queries on the stu_exm and result tables. Each function stands alone, and none keeps state
 * between calls.
 */
#include "handin/handincommon.h"

#include "archiver/archiver_cli.h"
#include "digest/digestsettings.h"
#include "platform/database.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "workstation/shell.h"
#include "workstation/workstation.h"

#include <QFileInfo>
#include <cmath>

namespace ws {

QString archivePassword(const Workstation& ws) {
    const QString pw = ws.settings.value(QStringLiteral("handin"), QStringLiteral("archive_password"));
    if (pw.isEmpty()) platform::raise(5, QStringLiteral("设置 handin/archive_password 为空"));
    return pw;
}

QString scoreWord(const Workstation& ws) {
    return digest::textSetting(ws.settings, QStringLiteral("score_word"));
}

int runArchiver(Workstation& ws, const QString& program, const archiver::Invocation& call,
                const QString& workFolder) {
    // The program is checked first so that a missing archiver raises the file-not-found error with
    // its path, instead of failing inside RunAndWait.
    if (program.isEmpty() || !QFileInfo(program).isFile())
        platform::raise(platform::errnum::FileNotFound, QStringLiteral("文件未找到"), program);
    return RunAndWait(ws, program, call.arguments, workFolder, 0, &call.environment);
}

bool isSafeName(const QString& name) {
    if (!platform::isSafePathComponent(name)) return false;
    // Beyond isSafePathComponent, control characters are refused as well, since the name goes into
    // folder and file names.
    for (const QChar c : name)
        if (c.category() == QChar::Other_Control) return false;
    return true;
}

std::int16_t toInt16(const QVariant& value, bool* ok) {
    if (ok) *ok = false;
    if (value.isNull() || !value.isValid()) return 0;
    bool good = false;
    // The value goes through its text, so a number stored as text converts like a number does: "
    // 7.5 " gives 8, and "abc" gives 0 with ok false.
    const double d = value.toString().trimmed().toDouble(&good);
    if (!good || !std::isfinite(d)) return 0;
    const double r = std::nearbyint(d);
    // 32767.4 rounds to 32767 and passes; 32767.6 rounds to 32768 and gives 0 with ok false.
    if (r < -32768 || r > 32767) return 0;
    if (ok) *ok = true;
    return static_cast<std::int16_t>(r);
}

QString fieldText(const QVariant& value) {
    if (value.isNull() || !value.isValid()) return {};
    // Floating-point fields go through DoubleToText, so 85.0 reads "85"; integers and text come
    // through toString.
    if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float) return DoubleToText(value.toDouble());
    return value.toString();
}

ExamRow newestExamRow(platform::Database& db, const QString& stuNo) {
    const auto rows = db.rows(QStringLiteral("SELECT stu_no, exm_no FROM stu_exm WHERE stu_no = ? ORDER BY id DESC LIMIT 1"),
                              {stuNo});
    // No row gives an ExamRow of two empty strings, which namesUsable refuses.
    if (rows.empty()) return {};
    return {rows[0].value(0).toString(), rows[0].value(1).toString()};
}

QStringList unscoredOperationTypes(platform::Database& db, const QString& stuNo, const QString& exmNo) {
    const auto rows = db.rows(QStringLiteral(
        "SELECT qtype.type_name FROM result "
        "JOIN question ON result.qst_no = question.qst_no "
        "JOIN qtype ON question.qst_type = qtype.type_id "
        "WHERE result.stu_no = ? AND result.exm_no = ? AND question.qst_type > 20 AND ("
        " result.rst_asw IS NULL OR result.rst_asw = '' OR result.rst_asw = ' '"
        " OR instr(result.rst_asw, '解析失败') > 0 OR instr(result.rst_asw, '无法创建') > 0"
        " OR instr(result.rst_asw, '无法打开') > 0 OR result.rst_pnt IS NULL) "
        "ORDER BY result.rowid"),
        {stuNo, exmNo});
    QStringList names;
    // A type with several unscored answers appears once per answer, so the message can repeat a
    // name.
    for (const auto& r : rows) names << r.value(0).toString();
    return names;
}

QString unscoredMessage(const QStringList& typeNames) {
    return QStringLiteral("【") + typeNames.join(',') +
           QStringLiteral("】试题评分出错，请重新启动电脑后进入管理端手动交卷评分");
}

QString candidateOfFile(const QString& filePath) {
    QString name = filePath;
    name.replace('\\', '/');
    // Backslashes become slashes first, so the last section is the file name with either
    // separator: "D:\bak\123-456.dat" gives "123-456.dat", then "123".
    name = name.section('/', -1);
    const qsizetype dash = name.indexOf('-');
    // indexOf gives -1 when there is no dash and 0 for a leading one; both give "".
    if (dash <= 0) return {};
    return name.left(dash);
}

}  // namespace ws
