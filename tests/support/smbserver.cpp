/*
 * Starts a throwaway smbd that serves one share on a free loopback port, using a temporary folder
 * short enough for its socket paths. start() first writes the passwd and group files the uid and
 * nss wrappers read. It then sets the preload environment, writes smb.conf, and registers the
 * user's password with smbpasswd. It tries up to three ports, rewriting the configuration each
 * time, until smbd listens. Port choice, listening and stopping come from FtpServerProcess.
 */
#include "support/smbserver.h"
#include "support/peerwait.h"
#include "support/childsignals.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace {

// The wrapper library `name` (libuid_wrapper.so, libnss_wrapper.so) where Debian puts it.
QString wrapperLibrary(const QString& name) {
    // Multiarch folders under /usr/lib are searched first, then /usr/lib64 and /usr/lib. An empty
    // result means the library is missing, and available() reports that.
    QStringList dirs = QDir(QStringLiteral("/usr/lib")).entryList({QStringLiteral("*-linux-gnu*")}, QDir::Dirs);
    for (QString& d : dirs) d.prepend(QStringLiteral("/usr/lib/"));
    dirs << QStringLiteral("/usr/lib64") << QStringLiteral("/usr/lib");
    for (const QString& d : dirs)
        if (QFile::exists(d + '/' + name)) return d + '/' + name;
    return {};
}

QString passwdName(uid_t uid) {
    const passwd* pw = ::getpwuid(uid);
    // A missing or empty name gives an empty string, which user() replaces with "examws".
    return pw && pw->pw_name && *pw->pw_name ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

// Room for the longest socket path smbd makes below its folder ("/l/msg.sock/<pid>", and
// "/n/np/<pipe>" for its own RPC), within the 107 bytes a socket's path may hold.
constexpr int kSocketRoom = 32;
// A folder fits only when its byte length plus kSocketRoom stays within this limit.
// /tmp/smb-XXXXXX is 15 bytes, and 15+32=47 fits. An 80-byte TMPDIR gives 91+32=123, which does
// not.
constexpr int kSocketPathMax = 107;

QString groupName(gid_t gid) {
    const group* gr = ::getgrgid(gid);
    return gr && gr->gr_name && *gr->gr_name ? QString::fromLocal8Bit(gr->gr_name) : QString();
}

}  // namespace

QString SmbServer::folderTemplate() {
    const QString name = QStringLiteral("/smb-XXXXXX");
    const QString tmp = QDir::tempPath();
    // The check uses the template, whose six X's QTemporaryDir replaces with as many characters,
    // so the final path has the same length.
    if (QFile::encodeName(tmp + name).size() + kSocketRoom <= kSocketPathMax) return tmp + name;
    // The suite's folder of this run: the one that holds each test's TMPDIR and the
    // libraries folder, and is gone after the run.
    const QString libraries = qEnvironmentVariable("EXAMWS_TEST_LIBRARIES");
    // The parent of the libraries folder is the run's own folder.
    if (!libraries.isEmpty()) return QFileInfo(libraries).absolutePath() + name;
    return tmp + name;  // start() says that it is too long
}

bool SmbServer::available() {
    return QFile::exists(QStringLiteral("/usr/sbin/smbd")) && QFile::exists(QStringLiteral("/usr/bin/smbpasswd")) &&
           !wrapperLibrary(QStringLiteral("libuid_wrapper.so")).isEmpty() &&
           !wrapperLibrary(QStringLiteral("libnss_wrapper.so")).isEmpty();
}

QString SmbServer::user() const {
    const QString name = passwdName(::getuid());
    return name.isEmpty() ? QStringLiteral("examws") : name;
}

QString SmbServer::url(const QString& rest) const {
    return QStringLiteral("smb://127.0.0.1:%1/share").arg(port_) + rest;
}

bool SmbServer::start(const QString& password) {
    // When the temporary folder could not be made, start() fails without setting error_.
    if (!dir_.isValid()) return false;
    if (QFile::encodeName(dir_.path()).size() + kSocketRoom > kSocketPathMax) {
        error_ = QStringLiteral("%1 is too long a path for smbd's sockets: set a shorter TMPDIR").arg(dir_.path());
        return false;
    }
    if (!available()) {
        error_ = QStringLiteral("smbd, smbpasswd or the uid and nss wrapper libraries are missing");
        return false;
    }
    const QString t = dir_.path();
    // These are the folders that smb.conf names; smbd expects them to exist.
    for (const char* d : {"private", "l", "state", "cache", "pid", "n", "log", "share"})
        QDir(t).mkpath(QLatin1String(d));

    // The users and groups the wrapped programs see: root and nobody, which Samba looks
    // up, and the user running the tests, who owns the share.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    QByteArray passwd = "root:x:0:0:root:/root:/bin/false\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n";
    QByteArray groups = "root:x:0:\nnogroup:x:65534:\n";
    // The user is added only when not already listed as root or nobody, which avoids a duplicate
    // uid. The home folder is the server folder.
    if (uid != 0 && uid != 65534)
        passwd += QStringLiteral("%1:x:%2:%3:%1:%4:/bin/false\n").arg(user()).arg(uid).arg(gid).arg(t).toLocal8Bit();
    if (gid != 0 && gid != 65534) {
        const QString g = groupName(gid);
        // A gid with no name in the real group database is listed as "examws".
        groups += QStringLiteral("%1:x:%2:\n").arg(g.isEmpty() ? QStringLiteral("examws") : g).arg(gid).toLocal8Bit();
    }
    for (const auto& [name, text] : {std::pair{"passwd", passwd}, std::pair{"group", groups}}) {
        QFile f(t + '/' + QLatin1String(name));
        // A failed open or a short write of either file ends start() with false.
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size()) return false;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // smbd and smbpasswd read the user list only through these preloaded wrappers and the two
    // files written above.
    env.insert(QStringLiteral("LD_PRELOAD"), wrapperLibrary(QStringLiteral("libuid_wrapper.so")) + ':' +
                                                 wrapperLibrary(QStringLiteral("libnss_wrapper.so")));
    env.insert(QStringLiteral("UID_WRAPPER"), QStringLiteral("1"));
    env.insert(QStringLiteral("UID_WRAPPER_ROOT"), QStringLiteral("1"));
    env.insert(QStringLiteral("NSS_WRAPPER_PASSWD"), t + QStringLiteral("/passwd"));
    env.insert(QStringLiteral("NSS_WRAPPER_GROUP"), t + QStringLiteral("/group"));

    // The port may be taken between its choice and smbd's bind, so each attempt picks a fresh port
    // and rewrites smb.conf with it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = freeLoopbackPort();
        const QString conf = t + QStringLiteral("/smb.conf");
        QFile f(conf);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
        f.write(QStringLiteral(
                    "[global]\n"
                    "server role = standalone server\n"
                    "interfaces = lo\n"
                    "bind interfaces only = yes\n"
                    "smb ports = %2\n"
                    "disable netbios = yes\n"
                    "server min protocol = SMB2_10\n"
                    "passdb backend = tdbsam:%1/private/passdb.tdb\n"
                    "private dir = %1/private\n"
                    "lock directory = %1/l\n"
                    "state directory = %1/state\n"
                    "cache directory = %1/cache\n"
                    "pid directory = %1/pid\n"
                    "ncalrpc dir = %1/n\n"
                    "log file = %1/log/log.%%m\n"
                    "load printers = no\n"
                    "printcap name = /dev/null\n"
                    "disable spoolss = yes\n"
                    "rpc start on demand helpers = no\n"
                    "[share]\n"
                    "path = %1/share\n"
                    "read only = no\n"
                    "valid users = %3\n")
                    .arg(t)
                    .arg(port_)
                    .arg(user())
                    .toUtf8());
        f.close();
        // The password database path does not depend on the port, so the user is registered once,
        // on the first attempt.
        if (attempt == 0) {
            QProcess pw;
            pw.setProcessEnvironment(env);
            pw.setProcessChannelMode(QProcess::MergedChannels);
            support::endsWithTest(pw);
            // -a adds the user, -s reads the password from stdin, and -c points it at our
            // configuration, not the system's.
            pw.start(QStringLiteral("/usr/bin/smbpasswd"), {"-c", conf, "-a", "-s", user()});
            if (!pw.waitForStarted(support::peerWaitMs())) {
                error_ = QStringLiteral("smbpasswd did not start");
                return false;
            }
            // The password is written twice: once as the new password and once as its
            // confirmation.
            pw.write((password + "\n" + password + "\n").toUtf8());
            pw.closeWriteChannel();
            // A timeout, a crash or a nonzero exit all fail start(). error_ then holds smbpasswd's
            // merged output.
            if (!pw.waitForFinished(support::peerWaitMs()) || pw.exitStatus() != QProcess::NormalExit || pw.exitCode() != 0) {
                error_ = QStringLiteral("smbpasswd: ") + QString::fromUtf8(pw.readAll());
                return false;
            }
        }
        process_.setProcessEnvironment(env);
        // a session of its own: smbd signals its whole process group when it ends
        if (!startProcess(QStringLiteral("/usr/sbin/smbd"),
                          {"--foreground", "--no-process-group", "--debug-stdout", "-d", "1", "-s", conf},
                          [] { ::setsid(); }))
            return false;
        if (listening(QStringLiteral("smbd"))) return true;
        // An smbd that never listened is stopped before the next attempt.
        stop();
    }
    return false;
}
