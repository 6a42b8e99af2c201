#pragma once
// The program's settings: passwords, keys, shared constants, process-name lists, folders.
// Defaults ship with the program (config/defaults/*.ini, built in); the settings file
// outside the program folder (kept with mode 0600) overrides them. It holds the login
// password's hash, the update key and the component registry's path, so a file that
// someone else could have written is not used at all: the defaults apply and problem()
// says why.
#include "platform/inifile.h"

#include <QList>
#include <QString>

#include <functional>
#include <utility>

struct stat;

namespace platform {

class Settings {
public:
    Settings();  // the shipped defaults

    // $EXAMWS_SETTINGS, else $XDG_CONFIG_HOME (or ~/.config)/examws/settings.ini.
    static QString defaultFile();
    // The defaults overlaid by `file` when it exists and can be trusted.
    static Settings load(const QString& file);

    // Why the settings file was not used, naming it; "" when it was used or is missing.
    QString problem() const { return problem_; }

    // Why a file that configures the programs (or a library they load) cannot be trusted.
    // Checked as ssh checks its files: the file, every folder on its way up to the root,
    // every link met while resolving it and the folder that holds each link must belong
    // to the user running the program or root, and no one else may write them. Write
    // permission for the group is no one else's when the group is the owner's private
    // group: the owner (and root, who can write anything anyway) its only possible members
    // (listed in any entry of the group's id, or by primary group). An ACL entry that lets another user or group write is a grant
    // like the mode's (the entry is named); an ACL that cannot be read makes any group
    // write permission a refusal. Only a folder of root's with the sticky bit (such as
    // /tmp) may be writable by others, as there nobody replaces an entry of ours. The file must be a regular file.
    // A refusal over owners or modes says every entry on the way that breaks the rule, the
    // rule, and what to change at each, said to whoever must change it, so that one round of
    // the fixes is enough: a folder others can write gets chmod go-w (by the user, or by root
    // on root's); a folder of another account is the administrator's to give, by root's
    // chown, what that account left in it staying its own; a file, program or link that
    // another account owns or could write is never given to the user: it is removed and a
    // copy from a trusted source put back. On a file system whose modes come from the mount
    // (such as vfat): the mount options that let only the user write. No fix runs a program
    // as root.
    // "" when it can be trusted or is missing; realPath then gets the path with every
    // link resolved, the one to open ("" when missing): only the user or root can change
    // what lies there. `checked` gets what the check found there (its device and inode
    // name the file that was checked).
    static QString trustProblem(const QString& file, QString* realPath = nullptr, struct stat* checked = nullptr);

    // Why a folder that the programs act in cannot be trusted: the folder and every folder
    // above it must be the user's own or root's and writable by no one else (the same rule as
    // trustProblem: private group, ACLs); a root-owned sticky folder such as /tmp is allowed
    // only above it, never as the folder itself. "" when it can be trusted; also refused when
    // it is missing or not a folder (a link to a folder: judge as trustProblem judges links).
    // The text names the folder, and says the rule and the fix as trustProblem does.
    static QString folderTrustProblem(const QString& folder);
    // The same reason without the folder's name and "不可信", for a message that names the
    // folder its own way (one "不可信" per message). "" when it can be trusted.
    static QString folderTrustReason(const QString& folder);

    // One entry that breaks the rule: its path, why, and what to change there ("" when no
    // owner or mode can mend it, such as a missing folder).
    struct Finding {
        QString entry;
        QString cause;
        QString fix;
    };
    // Every entry that makes trustProblem refuse `file` (none when it is missing and nothing
    // on its way fails), or folderTrustReason refuse `folder`, from the root down.
    static QList<Finding> fileFindings(const QString& file);
    static QList<Finding> folderFindings(const QString& folder);
    // The causes, then (when a fix is known) the rule for a file or a folder and every fix
    // once; what trustProblem and folderTrustReason say. A message that judges several
    // paths joins their findings (each entry once) into one text.
    static QString refusalText(const QList<Finding>& found, bool folder);
    // folderTrustReason, and when the folder fails, also every one of `files` (files in it that the
    // program would judge next, such as the programs it starts there) that fails the rule
    // for files, named ("其中的文件 <path> ..."), each entry with its fix once: carried out
    // once, the fixes let the folder and those files pass. `said` (when given) gets every
    // entry the text names. "" when the folder can be trusted.
    static QString folderTrustReason(const QString& folder, const QStringList& files, QList<Finding>* said = nullptr);

    // What the trust rule knows of a group: its name and everyone who can be in it, the
    // users it lists and those whose primary group it is (uid -1: a listed name that is
    // no user). found is false when the system has no such group.
    struct Group {
        bool found = false;
        QString name;
        QList<std::pair<QString, qint64>> members;
    };
    using GroupLookup = std::function<Group(unsigned gid)>;
    // Replaces the system's group database for the trust rule (tests feed groups that an
    // ordinary user cannot make); an empty function restores it. Returns the one before.
    static GroupLookup setGroupLookup(GroupLookup lookup);

    // "" when neither the file nor the defaults have the key.
    QString value(const QString& section, const QString& key) const;
    void set(const QString& section, const QString& key, const QString& value);

    // "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>"
    static QString hashPassword(const QString& password, int iterations = 200000);
    // Compares the typed text exactly with the password whose hash is stored in the key.
    bool verifyPassword(const QString& section, const QString& key, const QString& typed) const;

private:
    ini::Sections defaults_;
    ini::Sections values_;
    QString problem_;
};

}  // namespace platform
