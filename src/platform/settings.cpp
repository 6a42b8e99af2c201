#include "platform/settings.h"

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
#include <mutex>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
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

Settings::Group systemGroup(unsigned gid) {
    Settings::Group g;
    struct group gr {};
    QByteArray buf;
    if (!lookUp(&gr, buf, [gid](struct group* e, char* b, std::size_t n, struct group** r) {
            return ::getgrgid_r(gid_t(gid), e, b, n, r);
        }))
        return g;
    g.found = true;
    g.name = QFile::decodeName(gr.gr_name);
    for (char** m = gr.gr_mem; m && *m; ++m) {
        struct passwd pw {};
        QByteArray pwBuf;
        const char* name = *m;
        const bool user = lookUp(&pw, pwBuf, [name](struct passwd* e, char* b, std::size_t n, struct passwd** r) {
            return ::getpwnam_r(name, e, b, n, r);
        });
        g.members.append({QFile::decodeName(name), user ? qint64(pw.pw_uid) : -1});
    }
    // the users whose primary group it is; the user database has one cursor per process
    static std::mutex cursor;
    std::lock_guard<std::mutex> lock(cursor);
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

// Why someone other than the owner of what `st` describes can write it; "" when no one
// can. Write permission for a group is the owner's alone when the owner is the only
// member the group can have; a group without any member is no one's private group (it
// may be a set-group-ID program's). A folder of root's with the sticky bit (when `sticky` allows it) lets
// nobody replace an entry of ours.
QString writableProblem(const QString& place, const struct stat& st, bool sticky) {
    if (sticky && st.st_uid == 0 && (st.st_mode & S_ISVTX)) return {};
    if (st.st_mode & S_IWOTH) return QStringLiteral("其他用户可以写入%1（权限 %2）").arg(place, modeText(st));
    if (!(st.st_mode & S_IWGRP)) return {};
    const Settings::GroupLookup& replaced = groupLookup();
    const Settings::Group g = replaced ? replaced(st.st_gid) : systemGroup(st.st_gid);
    QString who;
    if (!g.found) {
        who = QStringLiteral("组 %1 在系统中不存在").arg(st.st_gid);
    } else if (g.members.isEmpty()) {
        who = QStringLiteral("组 %1（gid %2）没有成员").arg(g.name, QString::number(st.st_gid));
    } else {
        if (std::all_of(g.members.begin(), g.members.end(), [&](const auto& m) { return m.second == qint64(st.st_uid); }))
            return {};  // the owner's private group
        QStringList names;
        for (const auto& m : g.members) names << m.first;
        who = QStringLiteral("组 %1（gid %2）的成员：%3")
                  .arg(g.name, QString::number(st.st_gid), names.join(QStringLiteral("、")));
    }
    return QStringLiteral("其他用户可以写入%1（权限 %2，%3）").arg(place, modeText(st), who);
}

// Why whoever else can change the folder described by `place` could put another file on
// the way.
QString folderProblem(const QString& place, const struct stat& st) {
    if (!ownedByUs(st)) return QStringLiteral("%1 属于另一个用户（uid %2）").arg(place).arg(st.st_uid);
    return writableProblem(place, st, true);
}

QStringList pathParts(const QString& path) {
    QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
    parts.removeAll(QStringLiteral("."));
    return parts;
}

bool lstatPath(const QString& path, struct stat* st) {
    return ::lstat(QFile::encodeName(path.isEmpty() ? QStringLiteral("/") : path).constData(), st) == 0;
}

}  // namespace

Settings::GroupLookup Settings::setGroupLookup(GroupLookup lookup) {
    GroupLookup before = std::move(groupLookup());
    groupLookup() = std::move(lookup);
    return before;
}

QString Settings::trustProblem(const QString& file, QString* realPath, struct stat* checked) {
    if (realPath) realPath->clear();
    if (file.isEmpty()) return {};
    // Resolved one name at a time from the root, each folder checked before anything in
    // it is looked up: once checked, only the user or root can change what follows.
    QStringList todo = pathParts(file.startsWith(u'/') ? file : QDir::currentPath() + u'/' + file);
    QString real;  // resolved so far; "" is the root
    struct stat folder {}, st {};
    if (!lstatPath(real, &folder)) return {};
    st = folder;
    int links = 0;
    while (!todo.isEmpty()) {
        const QString name = todo.takeFirst();
        if (name == QLatin1String("..")) {
            real.truncate(std::max<qsizetype>(0, real.lastIndexOf(u'/')));
            if (!lstatPath(real, &folder)) return {};
            st = folder;
            continue;
        }
        const QString folderName = real.isEmpty() ? QStringLiteral("/") : real;
        const QString path = real + u'/' + name;
        if (!lstatPath(path, &st)) return {};  // missing, or out of reach: nothing will be read
        if (S_ISLNK(st.st_mode)) {
            const QString why =
                folderProblem(QStringLiteral("链接 %1 所在的文件夹 %2").arg(path, folderName), folder);
            if (!why.isEmpty()) return why;
            if (!ownedByUs(st)) return QStringLiteral("链接 %1 属于另一个用户（uid %2）").arg(path).arg(st.st_uid);
            if (++links > kMaxLinks) return QStringLiteral("解析它的路径时遇到的链接过多（%1 个以上）").arg(kMaxLinks);
            QByteArray target(PATH_MAX, '\0');
            const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target.data(), target.size());
            if (n <= 0 || n >= target.size()) return QStringLiteral("无法读取链接 %1").arg(path);
            target.truncate(n);
            if (target.startsWith('/')) {
                real.clear();
                if (!lstatPath(real, &folder)) return {};
            }
            todo = pathParts(QFile::decodeName(target)) + todo;
            continue;
        }
        const bool last = todo.isEmpty();
        const QString why = folderProblem(
            (last ? QStringLiteral("它所在的文件夹 %1") : QStringLiteral("它路径上的文件夹 %1")).arg(folderName), folder);
        if (!why.isEmpty()) return why;
        if (!last) {
            if (!S_ISDIR(st.st_mode)) return {};  // the path leads nowhere
            folder = st;
        }
        real = path;
    }
    if (!S_ISREG(st.st_mode)) return QStringLiteral("它不是普通文件");
    if (!ownedByUs(st)) return QStringLiteral("它属于另一个用户（uid %1）").arg(st.st_uid);
    if (const QString why = writableProblem(QStringLiteral("它"), st, false); !why.isEmpty()) return why;
    if (realPath) *realPath = real;
    if (checked) *checked = st;
    return {};
}

Settings Settings::load(const QString& file) {
    Settings s;
    QString real;
    const QString why = trustProblem(file, &real);
    if (!why.isEmpty()) {
        s.problem_ = QStringLiteral("设置文件 %1 未被使用：%2。设置文件及其路径上的文件夹必须属于运行程序的用户（或 root），"
                                    "且只有该用户可以写入（组可以写入时，该组的成员只能是该用户本人），例如用 chmod go-w 改正。")
                         .arg(file, why);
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
