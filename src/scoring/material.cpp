/*
 * Generates a candidate's original answer material in a target folder, for two database layouts.
 * For TEST2, genAnswerMaterialTest2 checks the candidate number and target and asks for
 * confirmation. It then empties the target and the candidate's subfolder and, for each operation
 * question, calls SaveQuestionFiles. That function reads the stored entries, builds folders
 * through CreateFolderChain and writes files through writeStoredFile. Failures are raised as
 * platform::VbError, caught at the top, recorded in ws.err and shown. For TEST1, steps run through
 * ws.resume, material folders are copied from the client installation, and one report is given at
 * the end.
 */
#include "scoring/material.h"

#include "platform/database.h"
#include "platform/durable.h"
#include "platform/errortexts.h"
#include "platform/paths.h"
#include "workstation/cfilesystem.h"
#include "workstation/config.h"
#include "workstation/shell.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ws {

using platform::Database;
using platform::MsgButtons;
using platform::MsgIcon;
using platform::MsgResult;

namespace {

const QString kSource = QStringLiteral("genAnswerMaterial");

// Turns backslashes into slashes and strips trailing slashes, but keeps a lone "/" root. Example:
// folder "C:\a\" with rel "b" gives "C:/a/b"; folder "/" with rel "" stays "/".
QString joined(const QString& folder, const QString& rel) {
    QString f = folder;
    f.replace('\\', '/');
    while (f.size() > 1 && f.endsWith('/')) f.chop(1);
    return rel.isEmpty() ? f : f + '/' + rel;
}

// The folders that emptying the target would wipe out: the home, program and answer
// folders, and every folder above them.
QString forbiddenTarget(const Workstation& ws, const QString& target) {
    // The target is made absolute and cleaned first, so a relative target, or one containing "..",
    // is judged by the folder it actually names.
    const QString resolved = platform::resolvedPath(QDir::cleanPath(QFileInfo(target).absoluteFilePath()));
    const QStringList guarded{QDir::homePath(), ws.programFolder, CzktPath(ws, QStringLiteral("0"))};
    // An empty guarded path is skipped so that it cannot match. The first match is returned for
    // the error message.
    for (const QString& g : guarded)
        if (!g.isEmpty() && platform::isWithin(g, resolved)) return g;
    return {};
}

// Writes bytes to path; false without a failure when access to the file is denied.
bool writeStoredFile(const QString& path, const QByteArray& bytes) {
    // Replaced whole: a full disk leaves the old file, never a cut one. Never through a link.
    struct stat st {};
    // An existing symbolic link at the path raises error 75 with the ELOOP text, so the write
    // never goes through a link.
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode))
        platform::raise(75, QStringLiteral("无法写入文件 %1：%2").arg(path, platform::systemErrorText(ELOOP)), kSource);
    const int code = platform::replaceFile(path, bytes, 0644);
    // Access denied is not raised: the caller stops writing the current question's entries and
    // moves on.
    if (code == EACCES || code == EPERM) return false;
    // A full disk or exhausted quota maps to error 61; any other failure maps to 75.
    if (code != 0)
        platform::raise(code == ENOSPC || code == EDQUOT ? 61 : 75,
                        QStringLiteral("无法写入文件 %1：%2").arg(path, platform::systemErrorText(code)), kSource);
    return true;
}

// What the target holds besides the candidate's own material folder: emptying the target
// would remove it (the target is often the folder the backups go to).
QStringList otherEntries(const QString& target, const QString& stuNo) {
    // Hidden and system entries are included, so the count matches what clearing the target
    // removes.
    QStringList out = QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                             QDir::Name | QDir::DirsFirst);
    // The exact candidate-number folder is left out, because the operation rebuilds it anyway.
    out.removeAll(stuNo);
    return out;
}

// The confirmation, and what it would remove when the target holds more than the
// operation makes there: then No is the default.
bool confirmGeneration(Workstation& ws, const QString& stuNo, const QString& target) {
    QString text = QStringLiteral("真的要为考生") + trimBlanks(stuNo) + QStringLiteral("重新生成原始素材吗？");
    const QStringList others = otherEntries(target, stuNo);
    if (!others.isEmpty()) {
        // At most five names are shown. Example: 7 other entries give five names joined by "、",
        // then " 等", and a count of 7.
        constexpr int kNamed = 5;
        QString names = others.mid(0, kNamed).join(QStringLiteral("、"));
        if (others.size() > kNamed) names += QStringLiteral(" 等");
        text += QStringLiteral("\n\n注意：目标文件夹 %1 中已有 %2 项其他内容（%3），生成前将全部删除！")
                    .arg(QDir::toNativeSeparators(target))
                    .arg(others.size())
                    .arg(names);
    }
    // The last argument makes No the default button only when other content would be deleted.
    return ws.ui->messageBox(text, MsgButtons::YesNo, others.isEmpty() ? MsgIcon::None : MsgIcon::Exclamation,
                             QStringLiteral("确认"), others.isEmpty() ? 0 : 1) == MsgResult::Yes;
}

}  // namespace

void CreateFolderChain(Workstation& ws, QString& relativePath, const QString& destination, int kind) {
    // The conversion is done in place, so the caller also gets the backslash form. A leading
    // backslash or a drive letter such as "C:" is rejected as absolute.
    relativePath.replace('/', '\\');
    if (relativePath.startsWith('\\') || (relativePath.size() > 1 && relativePath[1] == ':'))
        platform::raise(5, QStringLiteral("素材路径不能是绝对路径：%1").arg(relativePath), kSource);
    const QStringList parts = relativePath.split('\\', Qt::SkipEmptyParts);
    for (const QString& part : parts)
        if (!platform::isSafePathComponent(part))
            platform::raise(5, QStringLiteral("素材路径不安全：%1").arg(relativePath), kSource);
    // Kind 1 is a file, so its last part is not made as a folder. Example: "img\a.png" with kind 1
    // creates only "img".
    const qsizetype folders = kind == 1 ? parts.size() - 1 : parts.size();
    QString path = joined(destination, {});
    for (qsizetype i = 0; i < folders; ++i) {
        path += '/' + parts[i];
        const QFileInfo info(path);
        // isSymLink is checked before exists, so a link along the chain is refused even when it is
        // dangling. A folder that already exists is reused.
        if (info.isSymLink()) platform::raise(5, QStringLiteral("素材路径不安全：%1").arg(relativePath), kSource);
        if (info.exists()) continue;
        CFileSystem fs(ws);
        if (fs.CreateFolder(path) != 0) {
            const QString why = ws.err.description;
            // The workstation's error number is used, or 75 when it is zero.
            platform::raise(ws.err.number ? ws.err.number : 75, QStringLiteral("无法创建文件夹 %1：%2").arg(path, why), kSource);
        }
    }
}

void SaveQuestionFiles(Workstation& ws, const QString& qstNo, const QString& destination) {
    Database db(FiledataConnStr(ws, {}), true);
    const auto rows = db.rows(QStringLiteral("SELECT filepath, file_type, FileContent FROM FileConTentS WHERE qst_no = ? ORDER BY rowid"),
                              {qstNo});
    for (const QSqlRecord& r : rows) {
        QString path = r.value(0).toString();
        const int kind = r.value(1).toInt();
        CreateFolderChain(ws, path, destination, kind);
        // Folder entries are finished once their chain exists; only file entries carry content to
        // write.
        if (kind != 1) continue;
        // A file entry with no path parts would name the destination itself.
        if (path.split('\\', Qt::SkipEmptyParts).isEmpty())
            platform::raise(5, QStringLiteral("素材路径为空（试题 %1）").arg(qstNo), kSource);
        const QString file = joined(destination, QString(path).replace('\\', '/'));
        // Returns from the whole function, so this question's remaining entries are skipped.
        if (!writeStoredFile(file, r.value(2).toByteArray())) return;  // access denied: next question
    }
}

void genAnswerMaterialTest2(Workstation& ws, const QString& stuNo, const QString& targetFolder) {
    platform::UserInterface& ui = *ws.ui;
    if (stuNo.isEmpty()) {
        ui.messageBox(QStringLiteral("请输入要生成原始答题素材的考号"), MsgButtons::Ok, MsgIcon::Information,
                      QStringLiteral("答题原始素材生成"));
        return;
    }
    // An empty target falls back to tmp under the client path.
    const QString target = targetFolder.isEmpty() ? ClientPath(ws, QStringLiteral("tmp")) : targetFolder;
    auto failed = [&](const platform::VbError& e) {
        ws.err.set(e);
        ui.hideWait();
        ui.messageBox(QStringLiteral("答题文件夹生成出错:[") + e.description() + ']', MsgButtons::Ok, MsgIcon::Information,
                      QStringLiteral("错误"));
    };
    // What no answer could make possible is refused before the question.
    try {
        // The candidate number becomes a folder name, so it must be a single plain component.
        if (!platform::isSafePathComponent(stuNo))
            platform::raise(5, QStringLiteral("考号不能用作文件夹名：%1").arg(stuNo), kSource);
        const QString guarded = forbiddenTarget(ws, target);
        if (!guarded.isEmpty())
            platform::raise(5, QStringLiteral("文件夹 %1 包含 %2，不能清空").arg(target, guarded), kSource);
    } catch (const platform::VbError& e) {
        failed(e);
        return;
    }
    // Confirmation comes only after the checks pass, so a refused target never reaches the
    // question.
    if (!confirmGeneration(ws, stuNo, target)) return;
    try {
        Database db(Test2DbConnStr(ws, {}));
        const QString own = joined(target, stuNo);
        CFileSystem fs(ws);
        std::optional<platform::WaitBox> wait;
        // The wait box is optional so it can be closed before any message box appears.
        wait.emplace(ui, QStringLiteral("正在清理目标文件夹 %1...").arg(QDir::toNativeSeparators(target)));
        // Order matters here: the target is cleared first and the candidate folder made inside it;
        // clearing the target afterwards would delete that folder.
        if (fs.ClearOrCreateFolder(target) != 0 || fs.ClearOrCreateFolder(own) != 0) {
            wait.reset();
            ui.messageBox(QStringLiteral("清理文件夹出错"), MsgButtons::Ok, MsgIcon::Information, QStringLiteral("答题文件生成"));
            return;
        }
        // Only operation questions (type above 20) are used, in the order of the candidate's
        // result rows.
        const auto rows = db.rows(QStringLiteral("SELECT q.qst_no, q.qst_dir FROM question q JOIN result r ON q.qst_no = r.qst_no "
                                                 "WHERE r.stu_no = ? AND q.qst_type > 20 ORDER BY r.rowid"),
                                  {stuNo});
        qint64 done = 0;
        for (const QSqlRecord& r : rows) {
            wait->setText(QStringLiteral("正在生成考生%1的原始素材：试题 %2...").arg(stuNo, r.value(0).toString()));
            // Progress is reported before each question: for n rows, the calls run from 0 to n-1.
            ui.setWaitProgress(done++, qint64(rows.size()));
            SaveQuestionFiles(ws, r.value(0).toString(), own);
        }
        wait.reset();
        ui.messageBox(QStringLiteral("答题文件夹生成成功！"), MsgButtons::Ok, MsgIcon::Information, QStringLiteral("成功"));
        ui.openFolder(target);
    } catch (const platform::VbError& e) {
        failed(e);
    }
}

void genAnswerMaterialTest1(Workstation& ws, const QString& stuNo, const QString& targetFolder) {
    platform::UserInterface& ui = *ws.ui;
    // Clearing the error first keeps a leftover error from turning a successful run into a failure
    // report.
    ws.err.clear();
    bool copyFailed = false;
    std::optional<platform::WaitBox> wait;
    wait.emplace(ui, QStringLiteral("正在生成原始素材..."));
    // The immediately invoked lambda lets an early return skip straight to the final report.
    [&] {
        std::unique_ptr<Database> db;
        // Only a failure to open the database ends the run here; later steps carry on with
        // whatever values were set.
        if (!ws.resume([&] { db = std::make_unique<Database>(Test1DbConnStr(ws, {})); })) return;
        QString exmNo;
        ws.resume([&] {
            const QVariant v = db->scalar(QStringLiteral("SELECT exm_no FROM stu_exm WHERE exm_endtime IS NULL AND exm_type = 2 "
                                                         "ORDER BY id DESC LIMIT 1"));
            // The newest unfinished exam of type 2 (highest id) is used; none raises 3021.
            if (!v.isValid()) platform::raise(3021, QStringLiteral("没有未结束的考试"), kSource);
            exmNo = v.toString();
        });
        std::vector<QSqlRecord> rows;
        ws.resume([&] {
            rows = db->rows(QStringLiteral("SELECT qst_no, qst_dir FROM question WHERE qst_no IN "
                                           "(SELECT qst_no FROM result WHERE stu_no = ? AND exm_no = ?) "
                                           "AND qst_type > 20 AND trim(coalesce(qst_dir, '')) <> '' ORDER BY qst_no"),
                            {stuNo, exmNo});
        });
        for (const QSqlRecord& r : rows) {
            const QString dir = trimBlanks(r.value(1).toString());
            bool safe = true;
            for (const QString& part : QString(dir).replace('\\', '/').split('/', Qt::SkipEmptyParts))
                safe = safe && platform::isSafePathComponent(part);
            // An unsafe folder records error 5 and skips only that question. The other questions
            // are still copied, but the final report shows the failure.
            if (!safe || dir.startsWith('/') || dir.startsWith('\\')) {
                ws.err.set(5, QStringLiteral("素材文件夹不安全：%1").arg(dir), kSource);
                continue;
            }
            const QString from = ClientPath(ws, QStringLiteral("wemb/test1/data/exam/") + dir) + QStringLiteral("/*");
            CFileSystem fs(ws);
            // After a successful copy, the saved error is restored, so an earlier unsafe-folder
            // error still reaches the final report.
            const platform::PendingError kept = ws.err;
            wait->setText(QStringLiteral("正在复制试题 %1 的原始素材...").arg(r.value(0).toString()));
            // A copy failure stops the remaining questions. The generic message is followed by the
            // error report below.
            if (fs.CopyFolderOrFile(from, targetFolder) != 0) {
                wait.reset();
                ui.messageBox(QStringLiteral("生成过程出错，请重新开始！"));
                copyFailed = true;
                return;
            }
            ws.err = kept;
        }
    }();
    wait.reset();
    if (copyFailed || ws.err.isSet()) {
        ui.messageBox(QStringLiteral("生成出错:[") + ws.err.description + ']', MsgButtons::Ok, MsgIcon::Critical,
                      QStringLiteral("错误"));
        return;
    }
    ui.messageBox(QStringLiteral("生成成功！"), MsgButtons::Ok, MsgIcon::Information, QStringLiteral("成功"));
    ui.openFolder(targetFolder);
}

}  // namespace ws
