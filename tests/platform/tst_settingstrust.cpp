// Whether a settings file and a component registry are used: the file, every folder on its
// way, every link met and the folder that holds it must belong to the user or root, and
// nobody else may write them (their group only when it is the owner's private group); only
// a sticky folder of root's (such as /tmp) may be shared.
#include "platform/settings.h"
#include "support/files.h"
#include "support/judgecomponent.h"
#include "workstation/componentregistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using platform::Settings;

namespace {

constexpr uid_t kOtherUser = 65534;  // nobody
constexpr qint64 kIntruder = 4242;
const QString kLibrary = QStringLiteral("/opt/judge/libjudge.so");
// read as settings, and as a registry naming kLibrary
const QByteArray kContent = "[handin]\narchive_password=theirs\nTarrowin.judge=/opt/judge/libjudge.so\n";

bool rootsStickyFolder(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & S_ISVTX);
}

// Makes the entries of steps below root, "@" standing for root in link targets:
//   "dir PATH MODE", "file PATH MODE", "link PATH TARGET",
//   "sticky PATH"  a folder of root's that anyone can write, with the sticky bit,
//   "chown PATH"   gives the entry (not what a link names) to another user,
//   "acl PATH ENTRIES"  adds ACL entries (setfacl -m) that name the other user or a group.
// "" when done, else why it cannot be done here.
QString build(const QString& root, const QStringList& steps) {
    for (const QString& step : steps) {
        const QStringList w = step.split(u' ');
        const QByteArray path = QFile::encodeName(root + u'/' + w[1]);
        const mode_t mode = w.size() > 2 ? mode_t(w[2].toUInt(nullptr, 8)) : 0;
        bool ok = false;
        if (w[0] == "dir") {
            ok = ::mkdir(path.constData(), 0700) == 0 && ::chmod(path.constData(), mode) == 0;
        } else if (w[0] == "file") {
            QFile f(QFile::decodeName(path));
            ok = f.open(QIODevice::WriteOnly) && f.write(kContent) == kContent.size();
            f.close();
            ok = ok && ::chmod(path.constData(), mode) == 0;
        } else if (w[0] == "link") {
            ok = ::symlink(QFile::encodeName(QString(w[2]).replace(u'@', root)).constData(), path.constData()) == 0;
        } else if (w[0] == "sticky") {
            // Only root can make one; another user has /tmp, where every row's folder lies.
            if (::geteuid() != 0) {
                if (!rootsStickyFolder(QStringLiteral("/tmp"))) return QStringLiteral("/tmp is not a sticky folder of root's");
                ok = ::mkdir(path.constData(), 0700) == 0;
            } else {
                ok = ::mkdir(path.constData(), 0700) == 0 && ::chmod(path.constData(), 01777) == 0;
            }
        } else if (w[0] == "acl") {
            if (::geteuid() == kOtherUser) return QStringLiteral("the test runs as the user its ACL entries name");
            if (const QString why = setAcl(QFile::decodeName(path), w[2]); !why.isEmpty()) return why;
            ok = true;
        } else if (w[0] == "chown") {
            if (::geteuid() == kOtherUser) return QStringLiteral("the test runs as the other user");
            if (::lchown(path.constData(), kOtherUser, kOtherUser) != 0)
                return QStringLiteral("giving a file to another user needs root");
            ok = true;
        }
        if (!ok) qFatal("cannot do the step %s", qPrintable(step));
    }
    return {};
}

// The group that every group-writable entry of a row has, as the trust rule is told of
// it (an ordinary user cannot make a group with another member): "" the system's own
// answer; "private" only the owner; "shared" the owner and another user; "ghost" the
// owner and a listed name that is no user; "primary" another user whose primary group
// it is; "empty" no member; "unknown" no such group; "root" the owner and root; "root and
// other" root and another user.
Settings::Group fedGroup(const QString& kind) {
    Settings::Group g;
    if (kind == "unknown") return g;
    g.found = true;
    g.name = "team";
    const qint64 owner = ::geteuid();
    if (kind == "private") g.members = {{"owner", owner}};
    if (kind == "shared") g.members = {{"owner", owner}, {"intruder", kIntruder}};
    if (kind == "ghost") g.members = {{"owner", owner}, {"ghost", -1}};
    if (kind == "primary") g.members = {{"intruder", kIntruder}};
    if (kind == "root") g.members = {{"owner", owner}, {"root", 0}};
    if (kind == "root and other") g.members = {{"root", 0}, {"intruder", kIntruder}};
    return g;
}

// Feeds the trust rule a group for the life of the object.
class FedGroups {
public:
    explicit FedGroups(const QString& kind) {
        if (!kind.isEmpty()) before_ = Settings::setGroupLookup([kind](unsigned) { return fedGroup(kind); });
        fed_ = !kind.isEmpty();
    }
    ~FedGroups() {
        if (fed_) Settings::setGroupLookup(before_);
    }

private:
    Settings::GroupLookup before_;
    bool fed_ = false;
};

}  // namespace

class TestSettingsTrust : public QObject {
    Q_OBJECT
private slots:
    void trust_data();
    void trust();
    void everyEntryOfTheGroupCounts();
    void folderTrust_data();
    void folderTrust();
    void refusalsSayTheRuleAndTheFix_data();
    void refusalsSayTheRuleAndTheFix();
    void folderRefusalNamesTheFilesInIt();
    void registryMadeInPrivateFolders();
    void registryInFoldersOfThePrivateGroup_data();
    void registryInFoldersOfThePrivateGroup();
    void registrationSaysWhenTheRegistryWouldBeUnread_data();
    void registrationSaysWhenTheRegistryWouldBeUnread();
};

void TestSettingsTrust::trust_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("group");  // fedGroup
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("reasons");  // parts of the refusal, "@" the test's folder, "%g" the group's id; none: used
    const QStringList real{"dir real 0700", "file real/settings.ini 0600"};
    const QStringList team{"dir team 0770", "dir team/examws 0700", "file team/examws/settings.ini 0600"};
    const QString teamFolder = "其他用户可以写入它路径上的文件夹 @/team（权限 0770，";

    QTest::newRow("private folder") << QStringList{"dir c 0755", "file c/settings.ini 0644"} << "" << "c/settings.ini"
                                    << QStringList{};
    QTest::newRow("links followed as the system does")
        << real + QStringList{"dir c 0700", "link c/cfg @/real", "link c/settings.ini cfg/../real/settings.ini"} << ""
        << "c/settings.ini" << QStringList{};
    QTest::newRow("missing: the defaults, whatever the folder") << QStringList{"dir open 0777"} << ""
                                                               << "open/settings.ini" << QStringList{};
    QTest::newRow("link in a folder others can write")
        << real + QStringList{"dir open 0777", "link open/settings.ini ../real/settings.ini"} << "" << "open/settings.ini"
        << QStringList{"其他用户可以写入链接 @/open/settings.ini 所在的文件夹 @/open（权限 0777）"};
    QTest::newRow("link to the folder, in a folder others can write")
        << real + QStringList{"dir open 0777", "link open/examws @/real"} << "" << "open/examws/settings.ini"
        << QStringList{"其他用户可以写入链接 @/open/examws 所在的文件夹 @/open（权限 0777）"};
    QTest::newRow("config folder inside a folder others can write")
        << QStringList{"dir open 0777", "dir open/examws 0700", "file open/examws/settings.ini 0600"} << ""
        << "open/examws/settings.ini" << QStringList{"其他用户可以写入它路径上的文件夹 @/open（权限 0777）"};
    // umask 002: folders 0775 and files 0664 of the user's private group
    QTest::newRow("private group can write everything")
        << QStringList{"dir c 0775", "dir c/examws 0775", "file c/examws/settings.ini 0664", "link c/cfg examws"}
        << "private" << "c/cfg/settings.ini" << QStringList{};
    QTest::newRow("group with another member can write a folder on the way")
        << team << "shared" << "team/examws/settings.ini"
        << QStringList{teamFolder + "组 team（gid %g）的成员：owner、intruder）"};
    QTest::newRow("group lists a name that is no user") << team << "ghost" << "team/examws/settings.ini"
                                                         << QStringList{teamFolder + "组 team（gid %g）的成员：owner、ghost）"};
    QTest::newRow("another user's primary group") << team << "primary" << "team/examws/settings.ini"
                                                   << QStringList{teamFolder + "组 team（gid %g）的成员：intruder）"};
    QTest::newRow("group without members") << team << "empty" << "team/examws/settings.ini"
                                           << QStringList{teamFolder + "组 team（gid %g）没有成员）"};
    QTest::newRow("group the system does not know") << team << "unknown" << "team/examws/settings.ini"
                                                    << QStringList{teamFolder + "组 %g 在系统中不存在）"};
    QTest::newRow("file its group can write") << QStringList{"dir c 0700", "file c/settings.ini 0660"} << "shared"
                                              << "c/settings.ini"
                                              << QStringList{"其他用户可以写入它（权限 0660，组 team（gid %g）的成员：owner、intruder）"};
    QTest::newRow("link in a folder its group can write")
        << real + QStringList{"dir c 0770", "link c/settings.ini @/real/settings.ini"} << "shared" << "c/settings.ini"
        << QStringList{"其他用户可以写入链接 @/c/settings.ini 所在的文件夹 @/c（权限 0770，组 team"};
    QTest::newRow("private group does not let others in")
        << QStringList{"dir c 0777", "file c/settings.ini 0666"} << "private" << "c/settings.ini"
        << QStringList{"其他用户可以写入它所在的文件夹 @/c（权限 0777）"};
    QTest::newRow("private link to a file in a folder others can write")
        << QStringList{"dir open 0777", "file open/settings.ini 0600", "dir c 0700",
                       "link c/settings.ini @/open/settings.ini"}
        << "" << "c/settings.ini" << QStringList{"其他用户可以写入它所在的文件夹 @/open（权限 0777）"};
    QTest::newRow("folder chain of another user")
        << QStringList{"dir home 0755", "dir home/other 0755", "dir home/other/examws 0700",
                       "file home/other/examws/settings.ini 0600", "chown home/other", "chown home"}
        << "" << "home/other/examws/settings.ini" << QStringList{"它路径上的文件夹 @/home 属于其他用户 nobody（uid 65534）"};
    QTest::newRow("sticky folder of root's on the way")
        << QStringList{"sticky shared", "dir shared/examws 0700", "file shared/examws/settings.ini 0600"} << ""
        << "shared/examws/settings.ini" << QStringList{};
    QTest::newRow("sticky folder of another user")
        << QStringList{"sticky shared", "dir shared/examws 0700", "file shared/examws/settings.ini 0600", "chown shared"}
        << "" << "shared/examws/settings.ini" << QStringList{"它路径上的文件夹 @/shared 属于其他用户 nobody（uid 65534）"};
    QTest::newRow("another user's link in a sticky folder")
        << real + QStringList{"sticky shared", "link shared/settings.ini @/real/settings.ini", "chown shared/settings.ini"}
        << "" << "shared/settings.ini" << QStringList{"链接 @/shared/settings.ini 属于其他用户 nobody（uid 65534）"};
    // With an ACL the mode's group bits are its mask; the named entries are grants of their own.
    QTest::newRow("ACL entry lets another user write the file")
        << QStringList{"dir c 0700", "file c/settings.ini 0600", "acl c/settings.ini user:nobody:rw"} << ""
        << "c/settings.ini" << QStringList{"其他用户可以写入它（权限 0660，ACL 条目 user:nobody:rw-）"};
    QTest::newRow("ACL entry lets another user write a folder on the way")
        << QStringList{"dir c 0700", "dir c/examws 0700", "file c/examws/settings.ini 0600", "acl c user:nobody:rwx"}
        << "" << "c/examws/settings.ini"
        << QStringList{"其他用户可以写入它路径上的文件夹 @/c（权限 0770，ACL 条目 user:nobody:rwx）"};
    QTest::newRow("ACL entry lets a group write the file's folder")
        << QStringList{"dir c 0700", "file c/settings.ini 0600", "acl c group:65534:rwx"} << "shared" << "c/settings.ini"
        << QStringList{"其他用户可以写入它所在的文件夹 @/c（权限 0770，ACL 条目 group:team:rwx，组 team（gid 65534）的成员：owner、intruder）"};
    QTest::newRow("ACL entry lets another user write a link's folder")
        << real + QStringList{"dir c 0700", "link c/settings.ini @/real/settings.ini", "acl c user:nobody:rwx"} << ""
        << "c/settings.ini"
        << QStringList{"其他用户可以写入链接 @/c/settings.ini 所在的文件夹 @/c（权限 0770，ACL 条目 user:nobody:rwx）"};
    QTest::newRow("ACL entries that cannot write")
        << QStringList{"dir c 0700", "file c/settings.ini 0660", "acl c/settings.ini user:nobody:r"} << "private"
        << "c/settings.ini" << QStringList{};
    QTest::newRow("ACL mask keeps a named entry from writing")
        << QStringList{"dir c 0700", "file c/settings.ini 0600", "acl c/settings.ini user:nobody:rw,mask::r"} << ""
        << "c/settings.ini" << QStringList{};
    QTest::newRow("ACL group entry of the owner's private group")
        << QStringList{"dir c 0700", "file c/settings.ini 0600", "acl c/settings.ini group:65534:rw"} << "private"
        << "c/settings.ini" << QStringList{};
    QTest::newRow("links in a loop") << QStringList{"link a b", "link b a"} << "" << "a" << QStringList{"链接过多"};
    QTest::newRow("a folder") << QStringList{"dir settings.ini 0700"} << "" << "settings.ini" << QStringList{"它不是普通文件"};
}

void TestSettingsTrust::trust() {
    QFETCH(QStringList, steps);
    QFETCH(QString, group);
    QFETCH(QString, file);
    QFETCH(QStringList, reasons);
    const FedGroups fed(group);
    // under the test's TMPDIR in /tmp: a sticky folder of root's stands on every row's way
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/examws-trust-XXXXXX"));
    QVERIFY(dir.isValid());
    const QString root = dir.path();
    if (const QString why = build(root, steps); !why.isEmpty()) QSKIP(qPrintable(why));
    file = root + u'/' + file;
    struct stat made {};
    QCOMPARE(::stat(QFile::encodeName(root).constData(), &made), 0);  // every entry below has its group

    const Settings settings = Settings::load(file);
    const QString registryProblem = ws::components::untrusted(file);
    if (reasons.isEmpty()) {
        QCOMPARE(settings.problem(), QString());
        QCOMPARE(registryProblem, QString());
        const bool present = QFileInfo::exists(file);
        QCOMPARE(settings.value("handin", "archive_password"),
                 present ? QString("theirs") : Settings().value("handin", "archive_password"));
        QCOMPARE(ws::components::lookup(file, "Tarrowin.judge"), present ? kLibrary : QString());
        return;
    }
    QVERIFY2(settings.problem().startsWith("设置文件 " + file + " 未被使用："), qPrintable(settings.problem()));
    QVERIFY2(registryProblem.startsWith("组件注册文件 " + file + " 未被使用："), qPrintable(registryProblem));
    for (QString reason : reasons) {
        reason.replace(u'@', root).replace("%g", QString::number(made.st_gid));
        QVERIFY2(settings.problem().contains(reason), qPrintable(settings.problem()));
        QVERIFY2(registryProblem.contains(reason), qPrintable(registryProblem));
    }
    QCOMPARE(settings.value("handin", "archive_password"), Settings().value("handin", "archive_password"));
    QVERIFY(ws::components::readAll(file).isEmpty());
}

// A second group entry with the same id (groupadd -o) lets its members hold the group too.
void TestSettingsTrust::everyEntryOfTheGroupCounts() {
    if (::geteuid() != 0) QSKIP("making groups needs root");
    const QString own = QStringLiteral("examws-own-%1").arg(::getpid());
    const QString dup = QStringLiteral("examws-dup-%1").arg(::getpid());
    const auto run = [](const QString& program, const QStringList& args) {
        QProcess p;
        p.start(program, args);
        return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    };
    struct Cleanup {
        std::function<void()> f;
        ~Cleanup() { f(); }
    } cleanup{[&] {
        run("groupdel", {dup});
        run("groupdel", {own});
    }};
    QVERIFY(run("groupadd", {"-U", "root", own}));
    const struct group* gr = ::getgrnam(QFile::encodeName(own).constData());
    QVERIFY(gr);
    const gid_t gid = gr->gr_gid;
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/examws-trust-XXXXXX"));
    const QString file = dir.path() + "/settings.ini";
    QVERIFY(tryWriteFile(file, kContent));
    QCOMPARE(::chown(QFile::encodeName(file).constData(), 0, gid), 0);
    QCOMPARE(::chmod(QFile::encodeName(file).constData(), 0660), 0);
    QCOMPARE(Settings::trustProblem(file), QString());  // root is the group's only member

    QVERIFY(run("groupadd", {"-o", "-g", QString::number(gid), "-U", "nobody", dup}));
    const QString why = Settings::trustProblem(file);
    const QString members = QStringLiteral("组 %1/%2（gid %3）的成员：root、nobody").arg(own, dup).arg(gid);
    QVERIFY2(why.contains(members), qPrintable(why));
    QVERIFY(Settings::load(file).problem().contains(members));
}

// A folder the programs act in: held like the files, and never a folder others can add to.
void TestSettingsTrust::folderTrust_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("group");  // fedGroup
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("reason");  // "@" the test's folder; "": trusted
    QTest::newRow("private folder") << QStringList{"dir c 0755"} << "" << "c" << "";
    QTest::newRow("in a sticky folder of root's") << QStringList{"sticky shared", "dir shared/c 0700"} << "" << "shared/c"
                                                  << "";
    QTest::newRow("link to a folder") << QStringList{"dir real 0700", "dir l 0700", "link l/c @/real"} << "" << "l/c" << "";
    QTest::newRow("private group can write it") << QStringList{"dir c 0775"} << "private" << "c" << "";
    // root writes everything anyway: a group of the owner and root is as private
    QTest::newRow("group of the owner and root can write it") << QStringList{"dir c 2770"} << "root" << "c" << "";
    QTest::newRow("group of the owner and root on the way")
        << QStringList{"dir c 2770", "dir c/d 2770"} << "root" << "c/d" << "";
    // the member that makes it shared is named, root never
    QTest::newRow("group of root and another user can write it")
        << QStringList{"dir c 2770"} << "root and other" << "c"
        << (::geteuid() == 0 ? "其他用户可以写入它（权限 2770，组 team（gid %g）的成员：root、intruder）"
                             : "其他用户可以写入它（权限 2770，组 team（gid %g）的成员：intruder）");
    QTest::newRow("others can write it") << QStringList{"dir c 0777"} << "" << "c" << "其他用户可以写入它（权限 0777）";
    QTest::newRow("a group with another member can write it")
        << QStringList{"dir c 0770"} << "shared" << "c" << "其他用户可以写入它（权限 0770，组 team（gid";
    QTest::newRow("ACL entry lets another user write it")
        << QStringList{"dir c 0700", "acl c user:nobody:rwx"} << "" << "c"
        << "其他用户可以写入它（权限 0770，ACL 条目 user:nobody:rwx）";
    QTest::newRow("another user's") << QStringList{"dir c 0700", "chown c"} << "" << "c" << "它属于其他用户 nobody（uid 65534）";
    QTest::newRow("in a folder others can write") << QStringList{"dir open 0777", "dir open/c 0700"} << "" << "open/c"
                                                  << "其他用户可以写入它所在的文件夹 @/open（权限 0777）";
    QTest::newRow("link in a folder others can write")
        << QStringList{"dir real 0700", "dir open 0777", "link open/c @/real"} << "" << "open/c"
        << "其他用户可以写入链接 @/open/c 所在的文件夹 @/open（权限 0777）";
    QTest::newRow("a sticky folder of root's itself") << QStringList{} << "" << "/tmp" << "其他用户可以写入它（权限 1777）";
    QTest::newRow("missing") << QStringList{} << "" << "c" << "它不存在或无法访问";
    QTest::newRow("a file") << QStringList{"file c 0600"} << "" << "c" << "它不是文件夹";
}

void TestSettingsTrust::folderTrust() {
    QFETCH(QStringList, steps);
    QFETCH(QString, group);
    QFETCH(QString, folder);
    QFETCH(QString, reason);
    const FedGroups fed(group);
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/examws-trust-XXXXXX"));
    QVERIFY(dir.isValid());
    if (const QString why = build(dir.path(), steps); !why.isEmpty()) QSKIP(qPrintable(why));
    if (!folder.startsWith(u'/')) folder = dir.path() + u'/' + folder;
    else if (!rootsStickyFolder(folder)) QSKIP("/tmp is not a sticky folder of root's");
    const QString why = Settings::folderTrustProblem(folder);
    if (reason.isEmpty()) {
        QCOMPARE(why, QString());
        return;
    }
    struct stat made {};
    QCOMPARE(::stat(QFile::encodeName(dir.path()).constData(), &made), 0);
    reason.replace(u'@', dir.path()).replace("%g", QString::number(made.st_gid));
    const QString expected = QStringLiteral("文件夹 %1 不可信：").arg(folder) + reason;
    QVERIFY2(why.startsWith(expected), qPrintable(why));
    QCOMPARE(Settings::folderTrustReason(folder), why.mid(expected.size() - reason.size()));
}

// A refusal over owners and modes says the rule for a file or a folder and what to change,
// at the entry that breaks it; one that no owner or mode can mend says the cause alone.
void TestSettingsTrust::refusalsSayTheRuleAndTheFix_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("path");  // "@" the test's folder; ending in "/": judged as a folder
    QTest::addColumn<QString>("tail");  // what follows the cause; "" nothing
    const QString fileRule = "。文件及其路径上的文件夹必须属于运行程序的用户（或 root），且只有该用户可以写入（可写的组只能有该用户一个成员）；";
    const QString folderRule = "。文件夹及其上层文件夹必须属于运行程序的用户（或 root），且只有该用户可以写入（可写的组只能有该用户一个成员）；";
    // a file another account could have written is replaced, never kept with new modes
    const QString replace = "删除 @/c/settings.ini，再从可信的来源（安装包或管理员）放回一份只有用户 %u 可以写入的副本"
                            "（其他用户可能已改写它，改属主或权限不能撤销那些改动）";
    QTest::newRow("file others can write") << QStringList{"dir c 0700", "file c/settings.ini 0606"} << "@/c/settings.ini"
                                           << fileRule + "请" + replace;
    QTest::newRow("file of another account") << QStringList{"dir c 0700", "file c/settings.ini 0600", "chown c/settings.ini"}
                                             << "@/c/settings.ini" << fileRule + "请" + replace;
    QTest::newRow("folder above a file") << QStringList{"dir c 0777", "file c/settings.ini 0600"} << "@/c/settings.ini"
                                         << fileRule + "例如用 chmod go-w @/c 改正";
    // every entry that fails, each with its fix, in one text
    QTest::newRow("folder and the file in it") << QStringList{"dir c 0777", "file c/settings.ini 0606"} << "@/c/settings.ini"
                                               << fileRule + "例如用 chmod go-w @/c 改正；请" + replace;
    QTest::newRow("folder others can write") << QStringList{"dir c 0757"} << "@/c/" << folderRule + "例如用 chmod go-w @/c 改正";
    // another account's folder is the administrator's to give; what it holds stays that account's
    const QString give = "须由管理员决定文件夹 @/c 归谁：它若仍由用户 nobody 使用，请改用用户 %u 自己的文件夹；"
                         "它若改归用户 %u，须由 root 执行 chown %u @/c";
    const QString kept = "（其中用户 nobody 留下的文件不随之改归 %u：程序逐个重新判断它们，换成可信的副本之前一律拒绝）";
    QTest::newRow("folder of another user") << QStringList{"dir c 0700", "chown c"} << "@/c/" << folderRule + give + kept;
    QTest::newRow("folder of another user its group can write")
        << QStringList{"dir c 0770", "chown c"} << "@/c/" << folderRule + give + "，再由 root 执行 chmod go-w @/c" + kept;
    QTest::newRow("file in a folder of another user")
        << QStringList{"dir c 0755", "file c/settings.ini 0644", "chown c/settings.ini", "chown c"} << "@/c/settings.ini"
        << fileRule + give + kept + "；须由 root " + replace;
    QTest::newRow("link of another account")
        << QStringList{"dir real 0700", "file real/settings.ini 0600", "sticky shared", "link shared/settings.ini @/real/settings.ini",
                       "chown shared/settings.ini"}
        << "@/shared/settings.ini" << fileRule + "请删除链接 @/shared/settings.ini（需要时由用户 %u 自己重新建立）";
    // a folder everyone shares is never to be closed: another one is used
    QTest::newRow("root's folder others can write")
        << QStringList{} << "/tmp/" << folderRule + "/tmp 是人人可写的公用文件夹，不能改它的权限：请改用只有用户 %u 可以写入的文件夹";
    QTest::newRow("not a regular file") << QStringList{"dir c 0700"} << "@/c" << "";
    QTest::newRow("missing folder") << QStringList{} << "@/none/" << "";
}

void TestSettingsTrust::refusalsSayTheRuleAndTheFix() {
    QFETCH(QStringList, steps);
    QFETCH(QString, path);
    QFETCH(QString, tail);
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/examws-trust-XXXXXX"));
    QVERIFY(dir.isValid());
    if (const QString why = build(dir.path(), steps); !why.isEmpty()) QSKIP(qPrintable(why));
    if (path == "/tmp/" && !rootsStickyFolder("/tmp")) QSKIP("/tmp is not a sticky folder of root's");
    path.replace(u'@', dir.path());
    const bool folder = path.endsWith(u'/');
    if (folder) path.chop(1);
    const QString why = folder ? Settings::folderTrustProblem(path) : Settings::trustProblem(path);
    QVERIFY(!why.isEmpty());
    const struct passwd* me = ::getpwuid(::geteuid());
    QVERIFY(me);
    tail.replace(u'@', dir.path()).replace("%u", QString::fromUtf8(me->pw_name));
    if (tail.isEmpty()) QVERIFY2(!why.contains("必须属于"), qPrintable(why));
    else QVERIFY2(why.endsWith(tail) && !why.startsWith(tail.mid(1)), qPrintable(why));
    // no file is given to the user, and no program is to run as root
    QVERIFY2(!why.contains(QRegularExpression("chown \\S+ \\S*settings.ini")) && !why.contains("root 身份") &&
                 !why.contains("以 root"),
             qPrintable(why));
}

// A folder's refusal that also judges files in it: every entry that fails, each with its
// fix, in one text; nothing is said of the files while the folder passes.
void TestSettingsTrust::folderRefusalNamesTheFilesInIt() {
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/examws-trust-XXXXXX"));
    QVERIFY(dir.isValid());
    QVERIFY(build(dir.path(), {"dir c 0755", "file c/open 0666", "file c/fine 0755"}).isEmpty());
    const QString c = dir.path() + "/c";
    const QStringList files{c + "/open", c + "/fine", c + "/missing"};
    QCOMPARE(Settings::folderTrustReason(c, files), QString());

    QCOMPARE(::chmod(QFile::encodeName(c).constData(), 0777), 0);
    QList<Settings::Finding> said;
    const QString why = Settings::folderTrustReason(c, files, &said);
    const struct passwd* me = ::getpwuid(::geteuid());
    QVERIFY(me);
    const QString expected =
        "其他用户可以写入它（权限 0777）；其他用户可以写入其中的文件 " + c +
        "/open（权限 0666）。文件夹及其上层文件夹必须属于运行程序的用户（或 root），且只有该用户可以写入（可写的组只能有该用户一个成员）；"
        "例如用 chmod go-w " + c + " 改正；请删除 " + c + "/open，再从可信的来源（安装包或管理员）放回一份只有用户 " +
        QString::fromUtf8(me->pw_name) + " 可以写入的副本（其他用户可能已改写它，改属主或权限不能撤销那些改动）";
    QCOMPARE(why, expected);
    QCOMPARE(said.size(), 2);
    QCOMPARE(said[1].entry, c + "/open");
}

// Registering makes the registry's missing folders for the user alone, so that a umask
// that lets the group write does not make the new registry untrusted.
void TestSettingsTrust::registryMadeInPrivateFolders() {
    QTemporaryDir dir;
    const QString registry = dir.path() + "/config/examws/components.ini";
    const mode_t before = ::umask(002);
    QString error;
    const bool written = ws::components::add(registry, {"Tarrowin.judge"}, kLibrary, &error);
    ::umask(before);
    QVERIFY2(written, qPrintable(error));
    for (const QString& folder : {dir.path() + "/config", dir.path() + "/config/examws"}) {
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(folder).constData(), &st), 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0700));
    }
    QCOMPARE(ws::components::untrusted(registry), QString());
    QCOMPARE(ws::components::lookup(registry, "tarrowin.JUDGE"), kLibrary);
}

// Folders that a umask of 002 made 0775 hold a registry that is used as long as their
// group is the user's private group.
void TestSettingsTrust::registryInFoldersOfThePrivateGroup_data() {
    QTest::addColumn<QString>("group");
    QTest::addColumn<bool>("used");
    QTest::newRow("private group") << "private" << true;
    QTest::newRow("group with another member") << "shared" << false;
}

void TestSettingsTrust::registryInFoldersOfThePrivateGroup() {
    QFETCH(QString, group);
    QFETCH(bool, used);
    const FedGroups fed(group);
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/examws-trust-XXXXXX"));
    const QString folder = dir.path() + "/config/examws";
    QVERIFY(QDir().mkpath(folder));
    for (const QString& f : {dir.path() + "/config", folder}) QCOMPARE(::chmod(QFile::encodeName(f).constData(), 0775), 0);
    const QString registry = folder + "/components.ini";
    const mode_t before = ::umask(002);
    QString error;
    const bool written = ws::components::add(registry, {"Tarrowin.judge"}, kLibrary, &error);
    ::umask(before);
    QVERIFY2(written, qPrintable(error));
    const QString why = ws::components::untrusted(registry);
    QCOMPARE(why.isEmpty(), used);
    QCOMPARE(ws::components::lookup(registry, "Tarrowin.judge"), used ? kLibrary : QString());
    if (!used) QVERIFY2(why.contains("组 team（gid") && why.contains("intruder"), qPrintable(why));
}

// The registration program says so, and fails, when the registry would be left unread by
// the programs that look components up in it.
void TestSettingsTrust::registrationSaysWhenTheRegistryWouldBeUnread_data() {
    QTest::addColumn<int>("mode");  // of the registry's folder
    QTest::addColumn<int>("exitCode");
    QTest::newRow("private folder") << 0700 << 0;
    QTest::newRow("folder others can write") << 0777 << 5;
}

void TestSettingsTrust::registrationSaysWhenTheRegistryWouldBeUnread() {
    QFETCH(int, mode);
    QFETCH(int, exitCode);
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/examws-trust-XXXXXX"));
    const QString folder = dir.path() + "/registry";
    QVERIFY(QDir().mkdir(folder));
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), mode_t(mode)), 0);
    const QString registry = folder + "/components.ini";
    QProcess reg;
    reg.start(QStringLiteral(PROJECT_BINARY_DIR "/bin/regcomponent"), {"register", kJudgeStandIn, "--registry", registry});
    QVERIFY(reg.waitForFinished(60000));
    const QString err = QString::fromUtf8(reg.readAllStandardError());
    QCOMPARE(reg.exitStatus(), QProcess::NormalExit);
    QCOMPARE(reg.exitCode(), exitCode);
    if (exitCode == 0) {
        QCOMPARE(err, QString());
        QCOMPARE(ws::components::lookup(registry, "Tarrowin.judge"), kJudgeStandIn);
        return;
    }
    // judged before writing: the folder's refusal is said and nothing is written there
    QVERIFY2(err.contains(registry) && err.contains(platform::Settings::folderTrustProblem(folder)), qPrintable(err));
    // the path came from the command line, and the message says so
    QVERIFY2(err.contains("（命令行 --registry）") && !err.contains("components/registry"), qPrintable(err));
    QVERIFY(!QFileInfo::exists(registry));
}

QTEST_GUILESS_MAIN(TestSettingsTrust)
#include "tst_settingstrust.moc"
