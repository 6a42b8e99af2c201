#include "scoring/judgerun.h"

// Placeholder until the scoring runs are built: a run that cannot score fails.
namespace ws {

bool judgeStudent(Workstation& ws, const QString&, const QString&) {
    ws.err.set(5, QStringLiteral("评分功能尚未提供"));
    return false;
}

bool judgeStudentTest1(Workstation& ws, const QString&) {
    ws.err.set(5, QStringLiteral("评分功能尚未提供"));
    return false;
}

}  // namespace ws
