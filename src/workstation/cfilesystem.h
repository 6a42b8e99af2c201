#pragma once
// Copy, move, rename and delete of files and folders with the old shell's rules: a
// source may end in a wildcard ("folder/*"), existing targets are replaced, a missing
// target folder is created, nothing asks or shows anything. Removal goes by descriptor:
// a link is removed, never followed, and another account's entries are left and named. Every operation returns 0
// when done and otherwise a failure number (the system's error code); the operation
// that fails leaves its error pending in the caller's context and never throws.
// Every operation starts by clearing the pending error.
#include "platform/errors.h"
#include "platform/ui.h"

#include <QString>
#include <QStringList>
#include <cstdint>

namespace ws {

class Workstation;

class CFileSystem {
public:
    explicit CFileSystem(platform::PendingError& err) : err_(err) {}
    // Through the context, copies, moves and deletes also tell the wait box what they do
    // (copies with their progress).
    explicit CFileSystem(Workstation& ws);

    // Pending error 999 "文件删除API错" etc. on failure; see the table in the source.
    [[nodiscard]] std::int32_t DelFolderOrFile(const QString& strFileOrFolderName);
    [[nodiscard]] std::int32_t DelFolderOrFileToRecycled(const QString& strFileOrFolderName);
    [[nodiscard]] std::int32_t CopyFolderOrFile(const QString& strFileorFolderFrom, const QString& strFileorFolderto);
    [[nodiscard]] std::int32_t ReNameFolderOrFile(const QString& strFileorFolderFrom, const QString& strFileorFolderto);
    [[nodiscard]] std::int32_t MoveFolderOrFile(const QString& strFileorFolderFrom, const QString& strFileorFolderto);
    // One folder level; its parent must exist. The failure's number stays pending.
    [[nodiscard]] std::int32_t CreateFolder(const QString& strfolder);
    // Leaves the folder existing and empty. Refuses a blank name, "/" and a mount point,
    // judged by the real path (links resolved).
    [[nodiscard]] std::int32_t ClearOrCreateFolder(const QString& pcFolderName);

    // CopyFolderOrFile for a tree that must not reach outside itself (what goes into an
    // archive): a link whose target lies inside the source tree is copied as a link (an
    // absolute one made relative); one that leaves it (or dangles outside it) stops the
    // copy with ELOOP, and its path comes back in escapingLink.
    [[nodiscard]] std::int32_t CopyTreeLinksInside(const QString& strFolderFrom, const QString& strFolderTo,
                                     QString* escapingLink = nullptr);
    // Makes a tree that others wrote (an unpacked archive) durable: every file's data,
    // every folder and the folder that holds it.
    [[nodiscard]] std::int32_t SyncTree(const QString& path);
    // Copies and moves are durable by default (the files written and their folders are
    // synced before the call returns). A copy into a work folder that is rebuilt after a
    // failure need not wait for the disk.
    void setDurable(bool durable) { durable_ = durable; }

    static constexpr int ShellError = 999;

    // The system's error code behind the last failure (0 after a success, and for a
    // refusal that no system call made).
    int systemError() const { return systemError_; }
    // Right after a failure: the failure left pending, with the system's reason after it
    // when there is one ("文件删除API错，拒绝访问（Permission denied）"), or what a removal
    // left in place and why ("文件删除API错，【…/tmp/a】属于其他用户 nobody（uid 65534），未删除").
    QString failureText() const;

private:
    std::int32_t shellResult(int code, const char* message, const QStringList& left = {});
    QStringList left_;
    platform::PendingError& err_;
    int systemError_ = 0;
    platform::UserInterface* ui_ = nullptr;
    bool durable_ = true;
};

}  // namespace ws
