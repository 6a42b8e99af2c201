/*
 * Checks, for each operation question of a candidate's exam, that the answer folder holds what the
 * question's type requires. checkAnswerFolders reads the rows from the database, resolves the
 * configured answer root once, and maps each type to a Requirement. findEntry then locates a fixed
 * folder or the key's path below that root, matching names without regard to case and refusing
 * links, and fileExtIn searches the found folder for a file of an allowed kind. A folder that
 * cannot be listed raises through failPath.
 */
#include "scoring/answerfolders.h"

#include "platform/database.h"
#include "platform/errortexts.h"
#include "workstation/answertree.h"
#include "workstation/config.h"

#include <QFile>
#include <QStringList>

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace ws {

namespace {

const QString kSource = QStringLiteral("checkAnswerFolders");

// Raises a PathNotFound error naming the folder and the system's text for the errno code; it never
// returns.
[[noreturn]] void failPath(const std::string& path, int code) {
    platform::raise(platform::errnum::PathNotFound,
                    QStringLiteral("无法读取文件夹 %1：%2")
                        .arg(QFile::decodeName(QByteArray::fromStdString(path)), platform::systemErrorText(code)),
                    kSource);
}

// The raw names of a folder's entries (not "." and ".."), in the listing's order.
std::vector<std::string> listNames(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) failPath(folder, errno);
    std::vector<std::string> names;
    // errno is cleared because readdir returns null both at the end and on failure; only a nonzero
    // errno afterwards marks a read error.
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    // The code is saved before closedir, which may itself change errno.
    const int code = errno;
    ::closedir(dir);
    if (code != 0) failPath(folder, code);
    return names;
}

// Compares byte by byte after std::tolower, so strings of different lengths never match.
bool lowerEquals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// The entry below base named by rel ("\" and "/" separate; empty parts are skipped),
// each part matched without regard to case. Links, ".." and parts that do not exist
// give "". The base itself when rel has no part.
std::string findEntry(const std::string& base, const QString& rel) {
    std::string path = base;
    // A rel of "\a\\b/" gives the parts a and b, because empty pieces from doubled or trailing
    // separators are dropped.
    const QStringList parts = QString(rel).replace('\\', '/').split('/', Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        // A "." or ".." part fails the whole lookup rather than staying in place or climbing out
        // of base.
        if (part == QLatin1String("..") || part == QLatin1String(".")) return {};
        const std::string want = QFile::encodeName(part).toStdString();
        struct stat st {};
        // The path built so far must be a real directory. lstat does not follow links, so a link
        // in the middle ends the walk with "".
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
        std::string found;
        // The exact name is tried first. Only when it is absent is the folder listed for a
        // case-insensitive match, byte-wise or on the decoded names, and the first match in
        // listing order wins.
        if (::lstat((path + "/" + want).c_str(), &st) == 0) {
            found = want;
        } else {
            for (const std::string& name : listNames(path))
                if (lowerEquals(name, want) || QFile::decodeName(QByteArray::fromStdString(name)).compare(part, Qt::CaseInsensitive) == 0) {
                    found = name;
                    break;
                }
        }
        if (found.empty()) return {};
        path += "/" + found;
    }
    struct stat st {};
    // The last part is checked here too, so a final link gives "" even though its name was found.
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return {};
    return path;
}

bool fileExtIn(const std::string& root, const QStringList& kinds) {
    // Depth first, the subfolders before the folder's own files, without recursion so
    // that a very deep tree cannot exhaust the stack; links are passed over.
    struct Frame {
        std::string folder;
        std::vector<std::string> subfolders;
        std::vector<std::string> files;
        std::size_t next = 0;
    };
    auto open = [](const std::string& folder) {
        Frame f{folder, {}, {}, 0};
        for (const std::string& name : listNames(folder)) {
            struct stat st {};
            const std::string full = folder + "/" + name;
            // Entries that vanish or cannot be stat'ed are skipped. lstat keeps links out of both
            // lists, and other kinds of entry are ignored.
            if (::lstat(full.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) f.subfolders.push_back(full);
            else if (S_ISREG(st.st_mode)) f.files.push_back(full);
        }
        return f;
    };
    auto matches = [&](const std::string& full) {
        // The extension is the text after the last dot of the full path, lower-cased before the
        // lookup; e.g. "/r/a.DOCX" gives "docx".
        const std::size_t dot = full.rfind('.');
        if (dot == std::string::npos) return false;
        return kinds.contains(QFile::decodeName(QByteArray::fromStdString(full.substr(dot + 1))).toLower());
    };
    std::vector<Frame> stack;
    stack.push_back(open(root));
    while (!stack.empty()) {
        // top refers into the stack's vector, so it is not touched after push_back. sub is copied
        // out first for the same reason.
        Frame& top = stack.back();
        if (top.next < top.subfolders.size()) {
            const std::string sub = top.subfolders[top.next++];
            stack.push_back(open(sub));
            continue;
        }
        // A folder's own files are checked only after all its subfolders have been walked and
        // popped.
        for (const std::string& file : top.files)
            if (matches(file)) return true;
        stack.pop_back();
    }
    return false;
}

// A folder's path as the file system takes it, without trailing slashes.
std::string folderPath(const QString& folder) {
    std::string path = QFile::encodeName(folder).toStdString();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The answer folder as configured may itself be a link (a station keeps its answers on
// another volume): it is resolved once here, and only what lies below it is walked
// without following links. "" when it does not exist.
std::string answerRoot(const QString& folder) {
    // An empty resolved folder gives "", which checkAnswerFolders treats as having no entries at
    // all.
    return QFile::encodeName(resolvedFolder(folder)).toStdString();
}

// The fixed folder of a type, or "" for the types that use the key.
struct Requirement {
    // None needs nothing. Fixed needs the named folder under the root. WholeKey needs the whole
    // answer key as a path below the root. KeyFolder needs the key's first part as a folder
    // holding a file of one of the kinds.
    enum Kind { None, Fixed, WholeKey, KeyFolder } kind;
    QString name;   // Fixed: the folder
    QString kinds;  // KeyFolder: the file kinds
};

// Every type not listed here, including all below 21, gets None and is not checked.
Requirement requirementOf(int type) {
    switch (type) {
    case 21: return {Requirement::WholeKey, {}, {}};
    case 22: return {Requirement::KeyFolder, {}, QStringLiteral("doc|docx|txt")};
    case 23: return {Requirement::KeyFolder, {}, QStringLiteral("xls|xlsx|txt")};
    case 24: return {Requirement::KeyFolder, {}, QStringLiteral("dbf|txt")};
    case 25: return {Requirement::Fixed, QStringLiteral("net"), {}};
    case 26: return {Requirement::Fixed, QStringLiteral("OEKT"), {}};
    case 27: return {Requirement::KeyFolder, {}, QStringLiteral("ppt|pptx|txt")};
    case 28: return {Requirement::KeyFolder, {}, QStringLiteral("doc|docx|xls|xlsx|ppt|pptx|txt")};
    case 29: return {Requirement::Fixed, QStringLiteral("FP"), {}};
    case 30: return {Requirement::Fixed, QStringLiteral("VB"), {}};
    case 31: return {Requirement::Fixed, QStringLiteral("FLASH"), {}};
    case 32: return {Requirement::Fixed, QStringLiteral("WZLR"), {}};
    case 35: return {Requirement::Fixed, QStringLiteral("WEBMAIL"), {}};
    case 36: return {Requirement::Fixed, QStringLiteral("IEKT"), {}};
    case 37: return {Requirement::Fixed, QStringLiteral("access"), {}};
    case 39: return {Requirement::Fixed, QStringLiteral("media"), {}};
    case 41: return {Requirement::Fixed, QStringLiteral("sql"), {}};
    default: return {Requirement::None, {}, {}};
    }
}

}  // namespace

bool checkFileExt(const QString& folder, const QString& kinds) {
    return fileExtIn(folderPath(folder), kinds.split('|'));
}

QString checkAnswerFolders(Workstation& ws, const QString& stuNo, const QString& exmNo) {
    platform::Database db(Test2DbConnStr(ws, {}), true);
    // The condition on q.qst_type in WHERE also drops results with no matching question, since a
    // null type is not greater than 10.
    const auto rows = db.rows(QStringLiteral("SELECT r.qst_no, q.qst_type, q.qst_asw FROM result r LEFT JOIN question q "
                                             "ON r.qst_no = q.qst_no WHERE r.stu_no = ? AND r.exm_no = ? AND q.qst_type > 10"),
                              {stuNo, exmNo});
    // The root is resolved once, and every question's lookup starts from it.
    const std::string base = answerRoot(CzktPath(ws, QStringLiteral("1")));
    for (const QSqlRecord& r : rows) {
        const QString qstNo = r.value(0).toString();
        const Requirement req = requirementOf(r.value(1).toInt());
        const QVariant key = r.value(2);
        const QString missing = QStringLiteral("试题【%1】答题文件夹不存在").arg(qstNo);
        switch (req.kind) {
        case Requirement::None:
            break;
        case Requirement::Fixed:
            // An empty base means the answer folder does not exist, so any required entry is
            // reported missing.
            if (base.empty() || findEntry(base, req.name).empty()) return missing;
            break;
        case Requirement::WholeKey:
            if (base.empty() || findEntry(base, key.toString()).empty()) return missing;
            break;
        case Requirement::KeyFolder: {
            const QString keyText = key.toString();
            // KeyFolder cannot work without a key, so an empty or null key raises instead of
            // giving the missing message.
            if (key.isNull() || keyText.isEmpty())
                platform::raise(5, QStringLiteral("试题【%1】的答案为空，无法取得答题文件夹").arg(qstNo), kSource);
            // Only the key's first part names the folder; e.g. "Q1/sub\a.docx" gives "Q1". A key
            // starting with a separator gives an empty part, and findEntry then returns the root
            // itself.
            const QString first = QString(keyText).replace('/', '\\').section('\\', 0, 0);
            const std::string entry = base.empty() ? std::string() : findEntry(base, first);
            if (entry.empty()) return missing;
            struct stat st {};
            // findEntry also accepts plain files, so the entry is checked to be a directory, and a
            // file there raises rather than returning a message.
            if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                platform::raise(platform::errnum::PathNotFound,
                                QStringLiteral("试题【%1】的答题文件夹是一个文件").arg(qstNo), kSource);
            // The kinds are split at "|", e.g. "dbf|txt" gives dbf and txt. They are lower case
            // because matches lower-cases the extension before comparing.
            if (!fileExtIn(entry, req.kinds.split('|'))) return QStringLiteral("试题【%1】未找到答题文件").arg(qstNo);
            break;
        }
        }
    }
    // Reached only when no question produced a message.
    return QStringLiteral("yes");
}

}  // namespace ws
