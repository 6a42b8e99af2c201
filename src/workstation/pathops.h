#pragma once
// Renames, folder makes and removals by path for the operations of the tabs, through the
// descriptor functions of the platform: the folder that holds each name is opened once
// and the name is never followed when it is a link.
#include <QString>

namespace ws {

// Renames from to to (each path's folder opened by path); 0 or the errno.
[[nodiscard]] int renamePath(const QString& from, const QString& to);
// Makes the folder path (its parent must exist) with mode, or opens it when it is there;
// 0 or the errno.
[[nodiscard]] int makeFolder(const QString& path, unsigned mode = 0777);
// Removes path (a file, a link, or a folder with what is in it; another account's entries
// stay); true when the name is gone.
[[nodiscard]] bool removePath(const QString& path);
// Removes the folder path only when it is empty; true when it is gone.
[[nodiscard]] bool removeEmptyFolder(const QString& path);

}  // namespace ws
