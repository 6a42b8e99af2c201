#include "platform/settings.h"

#include "platform/accounts.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace platform {

Settings::Settings() {
    const QDir dir(QStringLiteral(":/defaults"));
    for (const QString& name : dir.entryList({QStringLiteral("*.ini")}, QDir::Files, QDir::Name)) {
        const ini::Sections part = ini::readAll(dir.filePath(name));
        for (auto s = part.begin(); s != part.end(); ++s)
            for (auto k = s->begin(); k != s->end(); ++k) defaults_[s.key()][k.key()] = k.value();
    }
}

QString Settings::defaultFile() {
    const QString env = qEnvironmentVariable("EXAMWS_SETTINGS");
    if (!env.isEmpty()) return env;
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/examws/settings.ini");
}

namespace {

// as many as the kernel follows in one path
constexpr int kMaxLinks = 40;

bool ownedByUs(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

QString modeText(const struct stat& st) { return QString::number(st.st_mode & 07777, 8).rightJustified(4, u'0'); }

// getgrgid_r / getpwnam_r with a buffer grown until the entry fits; false when there is none.
template <class Entry, class Call>
bool lookUp(Entry* entry, QByteArray& buf, Call call) {
    buf.resize(4096);
    for (;;) {
        Entry* found = nullptr;
        const int rc = call(entry, buf.data(), std::size_t(buf.size()), &found);
        if (rc == ERANGE && buf.size() < (1 << 24)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        return rc == 0 && found;
    }
}

void addMember(Settings::Group& g, const char* name) {
    const QString decoded = QFile::decodeName(name);
    if (std::any_of(g.members.begin(), g.members.end(), [&](const auto& m) { return m.first == decoded; })) return;
    struct passwd pw {};
    QByteArray buf;
    const bool user = lookUp(&pw, buf, [name](struct passwd* e, char* b, std::size_t n, struct passwd** r) {
        return ::getpwnam_r(name, e, b, n, r);
    });
    g.members.append({decoded, user ? qint64(pw.pw_uid) : -1});
}

// Everyone who can hold the group: the members of every entry with its gid (a second
// entry made with groupadd -o shares the id, and getgrgid shows only the first), and the
// users whose primary group it is.
Settings::Group systemGroup(unsigned gid) {
    Settings::Group g;
    struct group gr {};
    QByteArray buf;
    if (lookUp(&gr, buf, [gid](struct group* e, char* b, std::size_t n, struct group** r) {
            return ::getgrgid_r(gid_t(gid), e, b, n, r);
        })) {
        g.found = true;
        g.name = QFile::decodeName(gr.gr_name);
        for (char** m = gr.gr_mem; m && *m; ++m) addMember(g, *m);
    }
    // the group and user databases have one cursor each per process
    static std::mutex cursor;
    std::lock_guard<std::mutex> lock(cursor);
    ::setgrent();
    while (const struct group* e = ::getgrent()) {
        if (e->gr_gid != gid_t(gid)) continue;
        const QString name = QFile::decodeName(e->gr_name);
        if (!g.found) g.name = name;
        else if (!g.name.split(u'/').contains(name)) g.name += u'/' + name;
        g.found = true;
        for (char** m = e->gr_mem; m && *m; ++m) addMember(g, *m);
    }
    ::endgrent();
    ::setpwent();
    while (const struct passwd* pw = ::getpwent()) {
        const QString name = QFile::decodeName(pw->pw_name);
        if (pw->pw_gid == gid_t(gid) &&
            std::none_of(g.members.begin(), g.members.end(), [&](const auto& m) { return m.first == name; }))
            g.members.append({name, qint64(pw->pw_uid)});
    }
    ::endpwent();
    return g;
}

Settings::GroupLookup& groupLookup() {
    static Settings::GroupLookup lookup;
    return lookup;
}

Settings::Group groupOf(unsigned gid) {
    const Settings::GroupLookup& replaced = groupLookup();
    return replaced ? replaced(gid) : systemGroup(gid);
}

// Why group `g` (id `gid`) lets someone other than `owner` write; "" when the owner and
// root (who can write anything anyway) are the only members it can have. A group without
// any member is no one's private group (it may be a set-group-ID program's).
QString groupProblem(const Settings::Group& g, unsigned gid, uid_t owner) {
    if (!g.found) return QStringLiteral("组 %1 在系统中不存在").arg(gid);
    if (g.members.isEmpty()) return QStringLiteral("组 %1（gid %2）没有成员").arg(g.name, QString::number(gid));
    const auto trusted = [&](const auto& m) { return m.second == qint64(owner) || m.second == 0; };
    if (std::all_of(g.members.begin(), g.members.end(), trusted)) return {};
    // root is never the one that makes it shared
    QStringList names;
    for (const auto& m : g.members)
        if (m.second != 0 || owner == 0) names << m.first;
    return QStringLiteral("组 %1（gid %2）的成员：%3").arg(g.name, QString::number(gid), names.join(QStringLiteral("、")));
}

// The POSIX access ACL as the kernel keeps it in an extended attribute: a 4-byte version
// (2), then entries of tag (16 bits), permissions (16 bits) and id (32 bits), little-endian.
struct AclEntry {
    quint16 tag;
    quint16 perm;
    quint32 id;
};
enum : quint16 { kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20 };
constexpr quint16 kAclWrite = 02;

enum class Acl { None, Read, Unreadable };

// The ACL of `path` itself (a link is not followed).
Acl readAcl(const QString& path, QList<AclEntry>* entries, int* error) {
    const QByteArray name = QFile::encodeName(path.isEmpty() ? QStringLiteral("/") : path);
    QByteArray value(256, '\0');
    ssize_t n;
    for (;;) {
        n = ::lgetxattr(name.constData(), "system.posix_acl_access", value.data(), std::size_t(value.size()));
        if (n >= 0 || errno != ERANGE || value.size() >= (1 << 20)) break;
        value.resize(value.size() * 4);
    }
    if (n < 0) {
        *error = errno;
        return (errno == ENODATA || errno == ENOTSUP) ? Acl::None : Acl::Unreadable;
    }
    const auto le16 = [&](qsizetype at) { return quint16(quint8(value[at]) | quint8(value[at + 1]) << 8); };
    const auto le32 = [&](qsizetype at) { return quint32(le16(at)) | quint32(le16(at + 2)) << 16; };
    *error = EINVAL;
    if (n < 4 || (n - 4) % 8 != 0 || le32(0) != 2) return Acl::Unreadable;
    for (qsizetype at = 4; at < n; at += 8) entries->append({le16(at), le16(at + 2), le32(at + 4)});
    return Acl::Read;
}

QString aclEntryText(const AclEntry& e, const QString& who) {
    const QString kind = e.tag == kUser ? QStringLiteral("user") : QStringLiteral("group");
    return QStringLiteral("%1:%2:%3%4%5")
        .arg(kind, who, QChar(e.perm & 04 ? u'r' : u'-'), QChar(e.perm & kAclWrite ? u'w' : u'-'),
             QChar(e.perm & 01 ? u'x' : u'-'));
}

// Why someone other than the owner of what `st` describes (found at `path`) can write it;
// "" when no one can. Write permission for a group is the owner's alone when the owner is
// the only member the group can have. With an ACL the mode's group bits are its mask, and
// every named entry that the mask lets write is a grant of its own. A folder of root's
// with the sticky bit (when `sticky` allows it) lets nobody replace an entry of ours.
QString writableProblem(const QString& place, const QString& path, const struct stat& st, bool sticky) {
    if (sticky && st.st_uid == 0 && (st.st_mode & S_ISVTX)) return {};
    if (st.st_mode & S_IWOTH) return QStringLiteral("其他用户可以写入%1（权限 %2）").arg(place, modeText(st));
    if (!(st.st_mode & S_IWGRP)) return {};  // no ACL entry past the mask can write
    QList<AclEntry> acl;
    int error = 0;
    switch (readAcl(path, &acl, &error)) {
    case Acl::Unreadable:
        return QStringLiteral("其他用户可能可以写入%1（权限 %2，无法读取它的 ACL：%3）")
            .arg(place, modeText(st), QString::fromLocal8Bit(std::strerror(error)));
    case Acl::None:
        if (const QString who = groupProblem(groupOf(st.st_gid), st.st_gid, st.st_uid); !who.isEmpty())
            return QStringLiteral("其他用户可以写入%1（权限 %2，%3）").arg(place, modeText(st), who);
        return {};
    case Acl::Read:
        break;
    }
    quint16 mask = 07;
    for (const AclEntry& e : acl)
        if (e.tag == kMask) mask = e.perm;
    for (const AclEntry& e : acl) {
        if (!(e.perm & mask & kAclWrite)) continue;
        // the owner, the user running the program and root are the ones trusted anyway
        if (e.tag == kUser && e.id != st.st_uid && e.id != ::geteuid() && e.id != 0) {
            return QStringLiteral("其他用户可以写入%1（权限 %2，ACL 条目 %3）")
                .arg(place, modeText(st), aclEntryText(e, userName(uid_t(e.id))));
        }
        if (e.tag == kGroup || e.tag == kGroupObj) {
            const unsigned gid = e.tag == kGroup ? e.id : unsigned(st.st_gid);
            const Settings::Group g = groupOf(gid);
            const QString who = groupProblem(g, gid, st.st_uid);
            if (who.isEmpty()) continue;  // the owner's private group
            if (e.tag == kGroupObj) return QStringLiteral("其他用户可以写入%1（权限 %2，%3）").arg(place, modeText(st), who);
            const QString name = g.found ? g.name : QString::number(gid);
            return QStringLiteral("其他用户可以写入%1（权限 %2，ACL 条目 %3，%4）")
                .arg(place, modeText(st), aclEntryText(e, name), who);
        }
    }
    return {};
}

// Why whoever else can change the folder described by `place` could put another file on
// the way.
QString folderProblem(const QString& place, const QString& path, const struct stat& st) {
    if (!ownedByUs(st)) return place + u' ' + otherOwnerText(st.st_uid);
    return writableProblem(place, path, st, true);
}

// The mount options that let only the user write, when `st` lies on a file system whose
// owners and modes come from the mount (such as vfat); "" on any other.
QString mountFix(const QString& where, const struct stat& st) {
    const QString type = fileSystemType(st.st_dev);
    if (!showsMountModes(type)) return {};
    return QStringLiteral("%1 在 %2 文件系统上，那里的属主和权限由挂载决定：须%4以只让该用户写入的选项挂载，"
                          "例如 uid=%3,umask=022（或 fmask/dmask）")
        .arg(where, type, userName(::geteuid()), ::geteuid() == 0 ? QString() : QStringLiteral("由 root "));
}

QString pathText(const QString& path) { return path.isEmpty() ? QStringLiteral("/") : path; }

// What to change at the folder `path` (found as `st`) so that the rule holds there, said to
// the one who can change it: the user for the user's own folder, else root. A folder of
// another account is the administrator's to give: what that account left in it stays its
// own and is judged again, file by file. `itself`: the folder is the one judged, not one
// on its way (a sticky folder of root's such as /tmp is fine on the way only).
QString folderFix(const QString& path, const struct stat& st, bool itself) {
    const QString where = pathText(path);
    if (const QString mount = mountFix(where, st); !mount.isEmpty()) return mount;
    const QString me = userName(::geteuid());
    if (itself && st.st_uid == 0 && (st.st_mode & S_ISVTX) && (st.st_mode & S_IWOTH))
        return QStringLiteral("%1 是人人可写的公用文件夹，不能改它的权限：请改用只有用户 %2 可以写入的文件夹").arg(where, me);
    if (!ownedByUs(st)) {
        QString fix = QStringLiteral("须由管理员决定文件夹 %1 归谁：它若仍由用户 %2 使用，请改用用户 %3 自己的文件夹；"
                                     "它若改归用户 %3，须由 root 执行 chown %3 %1")
                          .arg(where, userName(st.st_uid), me);
        if (st.st_mode & (S_IWGRP | S_IWOTH)) fix += QStringLiteral("，再由 root 执行 chmod go-w %1").arg(where);
        return fix + QStringLiteral("（其中用户 %1 留下的文件不随之改归 %2：程序逐个重新判断它们，换成可信的副本之前一律拒绝）")
                         .arg(userName(st.st_uid), me);
    }
    if (st.st_uid != ::geteuid()) return QStringLiteral("须由 root 执行 chmod go-w %1").arg(where);
    return QStringLiteral("例如用 chmod go-w %1 改正").arg(where);
}

// What to do with a file, program or link at `path` (found as `st`, in the folder found as
// `parent`) that another account owns or could have written: never made the user's own,
// it is removed and a copy from a source the user trusts put back. Said to the one who can
// remove it: the user in the user's own folder, else root.
QString entryFix(const QString& path, const struct stat& st, const struct stat& parent) {
    const QString where = pathText(path);
    if (const QString mount = mountFix(where, st); !mount.isEmpty()) return mount;
    const QString me = userName(::geteuid());
    const QString who = parent.st_uid == ::geteuid() ? QStringLiteral("请") : QStringLiteral("须由 root ");
    if (S_ISLNK(st.st_mode)) return QStringLiteral("%1删除链接 %2（需要时由用户 %3 自己重新建立）").arg(who, where, me);
    return QStringLiteral("%1删除 %2，再从可信的来源（安装包或管理员）放回一份只有用户 %3 可以写入的副本"
                          "（其他用户可能已改写它，改属主或权限不能撤销那些改动）")
        .arg(who, where, me);
}

QStringList pathParts(const QString& path) {
    QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
    parts.removeAll(QStringLiteral("."));
    return parts;
}

bool lstatPath(const QString& path, struct stat* st) {
    return ::lstat(QFile::encodeName(path.isEmpty() ? QStringLiteral("/") : path).constData(), st) == 0;
}

// What resolving a path found. Resolved one name at a time from the root, each folder
// checked before anything in it is looked up: once checked, only the user or root can
// change what follows. An entry that fails does not end the walk: every entry on the way
// that fails is listed with its fix, so that one round of fixes is enough.
struct Walk {
    QList<Settings::Finding> found;  // the entries that fail, from the root down
    bool reached = false;   // false: missing, out of reach, or a non-folder on the way
    QString real;           // the path with every link resolved ("" is the root)
    struct stat st {};      // what lies there (lstat)
    struct stat parent {};  // the folder that holds it

    void add(const QString& entry, const QString& cause, const QString& fix) {
        const QString at = pathText(entry);
        for (const Settings::Finding& f : found)
            if (f.entry == at) return;
        found.append({at, cause, fix});
    }
};

Walk walk(const QString& file) {
    Walk w;
    QStringList todo = pathParts(file.startsWith(u'/') ? file : QDir::currentPath() + u'/' + file);
    QString& real = w.real;
    struct stat folder {};
    struct stat& st = w.st;
    if (!lstatPath(real, &folder)) return w;
    st = folder;
    w.parent = folder;
    int links = 0;
    while (!todo.isEmpty()) {
        const QString name = todo.takeFirst();
        if (name == QLatin1String("..")) {
            real.truncate(std::max<qsizetype>(0, real.lastIndexOf(u'/')));
            if (!lstatPath(real, &folder)) return w;
            st = folder;
            continue;
        }
        const QString folderName = pathText(real);
        const QString path = real + u'/' + name;
        if (!lstatPath(path, &st)) return w;  // missing, or out of reach: nothing will be read
        if (S_ISLNK(st.st_mode)) {
            const QString why =
                folderProblem(QStringLiteral("链接 %1 所在的文件夹 %2").arg(path, folderName), folderName, folder);
            if (!why.isEmpty()) w.add(folderName, why, folderFix(folderName, folder, false));
            if (!ownedByUs(st))
                w.add(path, QStringLiteral("链接 %1 ").arg(path) + otherOwnerText(st.st_uid), entryFix(path, st, folder));
            if (++links > kMaxLinks) {
                w.add(path, QStringLiteral("解析它的路径时遇到的链接过多（%1 个以上）").arg(kMaxLinks), {});
                return w;
            }
            QByteArray target(PATH_MAX, '\0');
            const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target.data(), target.size());
            if (n <= 0 || n >= target.size()) {
                w.add(path, QStringLiteral("无法读取链接 %1").arg(path), {});
                return w;
            }
            target.truncate(n);
            if (target.startsWith('/')) {
                real.clear();
                if (!lstatPath(real, &folder)) return w;
            }
            todo = pathParts(QFile::decodeName(target)) + todo;
            continue;
        }
        const bool last = todo.isEmpty();
        const QString why = folderProblem(
            (last ? QStringLiteral("它所在的文件夹 %1") : QStringLiteral("它路径上的文件夹 %1")).arg(folderName), folderName,
            folder);
        if (!why.isEmpty()) w.add(folderName, why, folderFix(folderName, folder, false));
        if (!last) {
            if (!S_ISDIR(st.st_mode)) return w;  // the path leads nowhere
            folder = st;
        }
        real = path;
    }
    w.parent = folder;
    w.reached = true;
    return w;
}

// Adds what makes the entry a walk ended on (owned and writable as `st` says) fail, judged
// as a folder the programs act in or as a file.
void addEndProblem(Walk& w, bool asFolder) {
    const QString why = ownedByUs(w.st) ? writableProblem(QStringLiteral("它"), w.real, w.st, false)
                                        : QStringLiteral("它") + otherOwnerText(w.st.st_uid);
    if (why.isEmpty()) return;
    w.add(w.real, why, asFolder ? folderFix(w.real, w.st, true) : entryFix(w.real, w.st, w.parent));
}

}  // namespace

Settings::GroupLookup Settings::setGroupLookup(GroupLookup lookup) {
    GroupLookup before = std::move(groupLookup());
    groupLookup() = std::move(lookup);
    return before;
}

QString Settings::refusalText(const QList<Finding>& found, bool folder) {
    QStringList causes, fixes;
    for (const Finding& f : found) {
        causes << f.cause;
        if (!f.fix.isEmpty() && !fixes.contains(f.fix)) fixes << f.fix;
    }
    const QString cause = causes.join(QStringLiteral("；"));
    if (fixes.isEmpty()) return cause;
    return cause + (folder ? QStringLiteral("。文件夹及其上层文件夹") : QStringLiteral("。文件及其路径上的文件夹")) +
           QStringLiteral("必须属于运行程序的用户（或 root），且只有该用户可以写入（可写的组只能有该用户一个成员）；") +
           fixes.join(QStringLiteral("；"));
}

QList<Settings::Finding> Settings::fileFindings(const QString& file) {
    if (file.isEmpty()) return {};
    Walk w = walk(file);
    if (w.reached && S_ISREG(w.st.st_mode)) addEndProblem(w, false);
    else if (w.reached) w.add(w.real, QStringLiteral("它不是普通文件"), {});
    return w.found;
}

QList<Settings::Finding> Settings::folderFindings(const QString& folder) {
    if (folder.isEmpty()) return {{QString(), QStringLiteral("没有给出路径"), QString()}};
    Walk w = walk(folder);
    if (!w.reached) {
        if (w.found.isEmpty()) w.add(w.real, QStringLiteral("它不存在或无法访问"), {});
    } else if (!S_ISDIR(w.st.st_mode)) {
        w.add(w.real, QStringLiteral("它不是文件夹"), {});
    } else {
        addEndProblem(w, true);
    }
    return w.found;
}

QString Settings::trustProblem(const QString& file, QString* realPath, struct stat* checked) {
    if (realPath) realPath->clear();
    if (file.isEmpty()) return {};
    Walk w = walk(file);
    if (w.reached && S_ISREG(w.st.st_mode)) addEndProblem(w, false);
    if (!w.found.isEmpty()) return refusalText(w.found, false);
    if (!w.reached) return {};
    if (!S_ISREG(w.st.st_mode)) return QStringLiteral("它不是普通文件");
    if (realPath) *realPath = w.real;
    if (checked) *checked = w.st;
    return {};
}

QString Settings::folderTrustReason(const QString& folder) { return refusalText(folderFindings(folder), true); }

QString Settings::folderTrustReason(const QString& folder, const QStringList& files, QList<Finding>* said) {
    QList<Finding> found = folderFindings(folder);
    if (!found.isEmpty()) {
        for (const QString& file : files) {
            for (Finding f : fileFindings(file)) {
                if (std::any_of(found.begin(), found.end(), [&](const Finding& g) { return g.entry == f.entry; })) continue;
                // "它" is the file: named, as the text is about the folder
                if (const qsizetype at = f.cause.indexOf(u'它'); f.entry == file && at >= 0) {
                    const bool bracket = at + 1 < f.cause.size() && f.cause[at + 1] == u'（';
                    f.cause.replace(at, 1, QStringLiteral("其中的文件 ") + file + (bracket ? QString() : QStringLiteral(" ")));
                }
                found.append(f);
            }
        }
    }
    if (said) *said = found;
    return refusalText(found, true);
}

QString Settings::folderTrustProblem(const QString& folder) {
    const QString why = folderTrustReason(folder);
    return why.isEmpty() ? QString() : QStringLiteral("文件夹 %1 不可信：%2").arg(folder, why);
}

Settings Settings::load(const QString& file) {
    Settings s;
    QString real;
    const QString why = trustProblem(file, &real);
    if (!why.isEmpty()) {
        s.problem_ = QStringLiteral("设置文件 %1 未被使用：%2。").arg(file, why);
        std::fprintf(stderr, "%s\n", s.problem_.toLocal8Bit().constData());
        return s;
    }
    // the resolved path: a link on the way may have changed since it was checked
    if (!real.isEmpty()) s.values_ = ini::readAll(real);
    return s;
}

QString Settings::value(const QString& section, const QString& key) const {
    const QString sec = section.toLower(), k = key.toLower();
    if (values_.contains(sec) && values_[sec].contains(k)) return values_[sec][k];
    if (defaults_.contains(sec) && defaults_[sec].contains(k)) return defaults_[sec][k];
    return {};
}

void Settings::set(const QString& section, const QString& key, const QString& value) {
    values_[section.toLower()][key.toLower()] = value;
}

QString Settings::hashPassword(const QString& password, int iterations) {
    QByteArray salt(16, 0);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(salt.data()), 4);
    const QByteArray hash = QPasswordDigestor::deriveKeyPbkdf2(
        QCryptographicHash::Sha256, password.toUtf8(), salt, iterations, 32);
    return QStringLiteral("pbkdf2-sha256$%1$%2$%3")
        .arg(iterations).arg(QString::fromLatin1(salt.toHex()), QString::fromLatin1(hash.toHex()));
}

bool Settings::verifyPassword(const QString& section, const QString& key, const QString& typed) const {
    const QStringList parts = value(section, key).split('$');
    if (parts.size() != 4 || parts[0] != QLatin1String("pbkdf2-sha256")) return false;
    bool ok = false;
    const int iterations = parts[1].toInt(&ok);
    if (!ok || iterations <= 0) return false;
    const QByteArray salt = QByteArray::fromHex(parts[2].toLatin1());
    const QByteArray want = QByteArray::fromHex(parts[3].toLatin1());
    const QByteArray got = QPasswordDigestor::deriveKeyPbkdf2(
        QCryptographicHash::Sha256, typed.toUtf8(), salt, iterations, want.size());
    if (want.isEmpty() || got.size() != want.size()) return false;
    unsigned char diff = 0;  // same time whatever the first differing byte
    for (int i = 0; i < want.size(); ++i) diff |= static_cast<unsigned char>(got[i] ^ want[i]);
    return diff == 0;
}

}  // namespace platform
