/*
 * Writes client.dat in the program folder with a fixed set of default keys. The test folders are
 * built from the program folder's parent, stu_no comes from txtStuNo, and web comes from the
 * clientdat setting. Each value is cut to 256 characters. A value holding CR, LF or NUL is left
 * out and error 75 is left pending. The rest go to platform::ini::create in one call, whose
 * failure is raised as 61 for a full disk or 75 otherwise.
 */
#include "answerdata/clientdat.h"

#include "platform/errors.h"
#include "platform/inifile.h"
#include "workstation/config.h"
#include "workstation/workstation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <array>
#include <cerrno>

namespace ws {

bool writeClientDat(Workstation& ws) {
    // cleanPath drops a trailing slash before the parent is taken: "/opt/ws/prog/" becomes
    // "/opt/ws/prog", whose absolutePath is "/opt/ws", so test_dir is "/opt/ws/exam".
    const QString parent = QFileInfo(QDir::cleanPath(ws.programFolder)).absolutePath();
    const QString file = ws.programFolder + QStringLiteral("/client.dat");
    const QString web = ws.settings.value(QStringLiteral("clientdat"), QStringLiteral("web"));
    const QList<std::array<QString, 3>> keys{
        {QStringLiteral("client"), QStringLiteral("tester_no"), QString()},
        {QStringLiteral("client"), QStringLiteral("ws_no"), QStringLiteral("9999")},
        {QStringLiteral("client"), QStringLiteral("proxy"), QString()},
        {QStringLiteral("client"), QStringLiteral("ip"), QString()},
        {QStringLiteral("client"), QStringLiteral("mac"), QString()},
        {QStringLiteral("client"), QStringLiteral("test_dir"), parent + QStringLiteral("/exam")},
        {QStringLiteral("client"), QStringLiteral("testsys_dir"), parent + QStringLiteral("/examsys")},
        {QStringLiteral("client"), QStringLiteral("testsysbak_dir"), parent + QStringLiteral("/examsys.bak")},
        {QStringLiteral("student"), QStringLiteral("stu_no"), ws.state.txtStuNo},
        {QStringLiteral("student"), QStringLiteral("stu_status"), QStringLiteral("2")},
        {QStringLiteral("student"), QStringLiteral("left_minutes"), QStringLiteral("45")},
        {QStringLiteral("server"), QStringLiteral("web"), web},
        {QStringLiteral("test"), QStringLiteral("exm_no"), QString()},
        {QStringLiteral("test"), QStringLiteral("exm_name"), QString()},
        {QStringLiteral("test"), QStringLiteral("exm_type"), QString()},
        {QStringLiteral("test"), QStringLiteral("exm_minutes"), QStringLiteral("60")},
        {QStringLiteral("test"), QStringLiteral("test_id"), QStringLiteral("88")},
    };
    // Cleared first, so the returned result reflects only the keys skipped by this call.
    ws.err.clear();
    // one replacement: the old file stays whole until the new one is
    QList<platform::ini::Entry> entries;
    for (const auto& [section, key, value] : keys) {
        // The line-break check runs on the cut value, so a break beyond character 256 is cut off
        // and the key is still written.
        const QString v = value.left(256);
        // a line break would add lines: that key is left out and the error kept
        if (v.contains(u'\r') || v.contains(u'\n') || v.contains(QChar(0))) ws.err.set(75, QStringLiteral("路径/文件访问错误"), file);
        else entries.append({section, key, v});
    }
    int cause = 0;
    if (!platform::ini::create(file, entries, &cause)) {
        // The full-disk case is raised before the generic 75, so a disk full or over quota is
        // reported as 61.
        if (cause == ENOSPC || cause == EDQUOT) platform::raise(61, QStringLiteral("磁盘已满"), file);
        platform::raise(75, QStringLiteral("路径/文件访问错误"), file);
    }
    return !ws.err.isSet();
}

}  // namespace ws
