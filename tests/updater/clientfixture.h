#pragma once
// A client folder for the launcher's tests: the program folder with project.mdb and
// client.ini, the registration program, stand-in programs that record their start, and
// a place outside it for the system folder, the component registry and the desktop.
// The end of the launcher is recorded instead of ending the test.
#include "support/childsignals.h"
#include "support/clientfolder.h"
#include "support/examserver.h"
#include "support/files.h"
#include "platform/database.h"
#include "updater/package.h"
#include "updater/serverset.h"
#include "updater/updater.h"
#include "workstation/config.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QtTest>
#include <QVariantList>
#include <memory>
#include <sodium.h>

inline const QString kBin = QStringLiteral(PROJECT_BINARY_DIR "/bin");
inline const QString kComponents = QStringLiteral(TESTS_BINARY_DIR "/updater/components");
inline QString componentLib(const QString& mode) { return kComponents + "/libstand_in_component_" + mode + ".so"; }

inline bool copyExecutable(const QString& from, const QString& to) {
    QFile::remove(to);
    QDir().mkpath(QFileInfo(to).absolutePath());
    return QFile::copy(from, to) &&
           QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                         QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
}

class UpdaterClient {
public:
    explicit UpdaterClient(const QMap<QString, QString>& ini = {{"item_id", "VONK"}})
        : client(ClientFolder::Test2, ini) {
        QDir().mkpath(desktop());
        auto& s = client.ws().settings;
        s.set("updater", "system_folder", system());
        s.set("updater", "desktop_folder", desktop());
        s.set("components", "registry", registry());
        quickHttp(client.ws());
        u = std::make_unique<upd::Updater>(client.ws());
        u->exit = [](const QString&) {};
        u->showServerSet = [this] { ++serverSetShown; };
        copyExecutable(kBin + "/regcomponent", client.path("regcomponent"));
    }

    QString program() const { return client.program(); }
    QString system() const { return outside.path() + "/system"; }
    QString desktop() const { return outside.path() + "/Desktop"; }
    QString registry() const { return outside.path() + "/components.ini"; }

    // Puts the stand-in program under rel (Telquist.dll, start.exe, ...).
    void installStandIn(const QString& rel) {
        copyExecutable(QStringLiteral(TESTS_SOURCE_DIR "/peers/stand_in_program.sh"), client.path(rel));
    }
    // Lines "name|arguments|working folder" of the stand-ins that ran.
    QStringList started() const { return readLines(client.path("started.log")); }
    // The rows of a query on project.mdb, each row's values joined by "|".
    QStringList projectRows(const QString& sql) const {
        QStringList out;
        platform::Database db(client.path("project.mdb"), true);
        for (const QSqlRecord& r : db.rows(sql)) {
            QStringList values;
            for (int i = 0; i < r.count(); ++i) values << (r.isNull(i) ? "<null>" : r.value(i).toString());
            out << values.join('|');
        }
        return out;
    }
    void projectExec(const QString& sql, const QVariantList& params = {}) {
        platform::Database db(client.path("project.mdb"));
        db.exec(sql, params);
    }

    QTemporaryDir outside;
    ClientFolder client;
    std::unique_ptr<upd::Updater> u;
    int serverSetShown = 0;
    ScriptedUi& ui() { return client.ui; }
};

// The real launcher run in a client folder this account may only read, with a home and a
// TMPDIR of its own and no XDG_RUNTIME_DIR. As root: root's folder (0755), the launcher
// run as nobody, which keeps only the right to read and search every folder (so it reaches
// the test's private folders) and writes only its own. As an ordinary user: the user's
// folder made 0555, project.mdb 0444, until the object goes.
struct ReadOnlyLauncher {
    static constexpr uid_t kNobody = 65534;
    QTemporaryDir places;
    QString home() const { return places.filePath("home"); }
    QString tmp() const { return places.filePath("tmp"); }
    QString logFile() const { return home() + "/.local/state/examws/telquist.log"; }
    QString settings() const { return places.filePath("settings.ini"); }
    QProcess p;
    QString program;

    // syncServer: client.ini's address put into project.mdb first, so nothing is to be written.
    explicit ReadOnlyLauncher(UpdaterClient& c, bool syncServer = true) : program(c.program()) {
        const bool root = ::geteuid() == 0;
        copyExecutable(kBin + "/Telquist.exe", c.client.path("Telquist.exe"));
        c.installStandIn("Telquist.dll");
        if (syncServer) QVERIFY(upd::SyncServerFromIni(*c.u).isEmpty());
        writeFile(c.client.path("started.log"), "");  // the stand-in's record only
        QVERIFY(QDir().mkpath(home()) && QDir().mkpath(tmp()));
        writeFile(settings(), ("[updater]\nsystem_folder=" + home() + "/system\ndesktop_folder=" + home() +
                               "/Desktop\n[components]\nregistry=" + home() + "/components.ini\n")
                                  .toUtf8());
        for (const QString& path : {home(), tmp(), settings(), c.client.path("started.log")}) {
            if (root) QVERIFY(::lchown(QFile::encodeName(path).constData(), kNobody, kNobody) == 0);
            if (path != c.client.path("started.log"))
                QVERIFY(::chmod(QFile::encodeName(path).constData(), QFileInfo(path).isDir() ? 0700 : 0600) == 0);
        }
        if (!root) {
            QVERIFY(::chmod(QFile::encodeName(c.client.path("project.mdb")).constData(), 0444) == 0);
            QVERIFY(::chmod(QFile::encodeName(program).constData(), 0555) == 0);
        }
        QStringList env;
        for (const QString& e : QProcess::systemEnvironment())
            if (!e.startsWith("XDG_") && !e.startsWith("HOME=") && !e.startsWith("TMPDIR=")) env << e;
        env << "HOME=" + home() << "TMPDIR=" + tmp() << "QT_QPA_PLATFORM=offscreen" << "EXAMWS_SETTINGS=" + settings();
        p.setEnvironment(env);
        p.setProgram(c.client.path("Telquist.exe"));
        if (root)
            p.setChildProcessModifier([] {
                // nobody, keeping only the right to read and search every folder
                if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::setgroups(0, nullptr) != 0 ||
                    ::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0)
                    ::_exit(126);
                support::tieToTest();  // a change of user clears the parent-death signal
                __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
                __user_cap_data_struct data[2]{};
                data[0].effective = data[0].permitted = data[0].inheritable = 1u << CAP_DAC_READ_SEARCH;
                if (::syscall(SYS_capset, &header, data) != 0 ||
                    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_DAC_READ_SEARCH, 0, 0) != 0)
                    ::_exit(126);
            });
    }
    ~ReadOnlyLauncher() {
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished();
        }
        ::chmod(QFile::encodeName(program).constData(), 0755);
    }
};

// Runs an operation that may end the launcher; true when it ended.
template <class F>
bool endsUpdater(upd::Updater& u, F&& op) {
    try {
        op();
    } catch (const upd::Ended&) {
        return true;
    }
    return u.ended;
}

// Update packages: made by make_package.py, signed by signtool.
namespace pkgtest {
inline const QString kMakePackage = QStringLiteral(TESTS_SOURCE_DIR "/updater/make_package.py");
inline const QString kVersion = "3.1", kTime = "2026-02-01 08:00:00", kCmt = "修正若干问题";

struct Keys {
    QTemporaryDir dir;
    QByteArray pub, sec;
    Keys() {
        if (!upd::makeKeyPair(&pub, &sec)) qFatal("cannot make a key pair");
        writeFile(secretFile(), sec.toBase64());
    }
    QString secretFile() const { return dir.filePath("secret.key"); }
};

inline int run(const QString& program, const QStringList& args) {
    QProcess p;
    support::endsWithTest(p);
    p.start(program, args);
    if (!p.waitForFinished(60000)) return -1;
    if (p.exitCode() != 0) qWarning() << program << args << p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// A package of the files below src (plus extra make_package.py arguments) at out.
inline bool makePackage(const QString& out, const QString& format, const QString& src, const QStringList& extra = {}) {
    QDir().mkpath(src);
    QDir().mkpath(QFileInfo(out).absolutePath());
    return run("/usr/bin/python3", QStringList{kMakePackage, out, format, src} + extra) == 0;
}

inline bool sign(const Keys& keys, const QString& package, const QString& version = kVersion, const QString& item = "VONK",
          qint64 release = 7) {
    return run(kBin + "/signtool", {"sign", package, keys.secretFile(), version, kTime, item, QString::number(release)}) == 0;
}

// A .sig file signed as given: body lines after the first, each ended by "\n". Signs
// what signManifest would refuse to.
inline QByteArray signedSig(const Keys& keys, const QByteArray& lines, const QByteArray& magic = "examws-update-manifest 2") {
    const QByteArray body = magic + '\n' + lines;
    QByteArray sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(body.constData()), body.size(),
                         reinterpret_cast<const unsigned char*>(keys.sec.constData()));
    return body + "signature=" + sig.toBase64() + '\n';
}

// The signed manifest of a release (of no package in particular).
inline QByteArray manifestOf(const Keys& keys, const QString& version, qint64 release, const QString& item = "VONK") {
    upd::Manifest m;
    m.size = 1;
    m.sha256 = QByteArray(64, 'a');
    m.version = version;
    m.updateTime = kTime;
    m.itemId = item;
    m.release = release;
    return upd::signManifest(m, keys.sec);
}

// The launcher as the version check leaves it when version kVersion is pending.
inline void pending(UpdaterClient& c, const Keys& keys, const QString& base = {}) {
    auto& f = c.u->form;
    f.Text1 = kVersion;
    f.Text2 = kTime;
    f.Text3 = kCmt;
    f.item_id = "VONK";
    f.gcweb = base + "/VONK";
    f.checkStatus = 1;
    f.strConnString = ws::ProjectDbConnStr(c.client.ws());
    c.client.ws().settings.set("updater", "public_key", keys.pub.toBase64());
}

// The client folder's content that an installation may change.
// What the launcher itself keeps in the program folder beside the client's files, and
// project.mdb, whose rows are compared on their own.
inline const QStringList kLauncherOwn{"tmp", ".journal", "Telquist.lock", "Telquist.exe", "started.log", "project.mdb"};
inline QMap<QString, QByteArray> tree(const QString& folder) { return fileTree(folder, kLauncherOwn); }

// The paths where two trees differ, for a readable failure.
inline QStringList differences(const QMap<QString, QByteArray>& a, const QMap<QString, QByteArray>& b) {
    QStringList out;
    for (auto it = a.cbegin(); it != a.cend(); ++it)
        if (!b.contains(it.key()) || b[it.key()] != it.value()) out << it.key();
    for (auto it = b.cbegin(); it != b.cend(); ++it)
        if (!a.contains(it.key())) out << it.key();
    return out;
}

// Names that an installation leaves only while it runs.
inline QStringList runLeftovers(const QString& folder) {
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString name = QFileInfo(it.next()).fileName();
        if (name.startsWith(".telquist") || name.contains(".new-")) out << it.filePath();
    }
    return out;
}

inline QMap<QString, QByteArray> programTree(UpdaterClient& c) { return fileTree(c.program(), {"tmp", ".journal"}); }

// A program folder with a few files of its own.
inline void ownFiles(UpdaterClient& c) {
    c.client.writeFile("readme.txt", "old readme");
    c.client.writeFile("sub/keep.txt", "kept");
    c.installStandIn("Telquist.dll");
}

// A small tmpfs mounted over `at` for the test's life, to fill a disk on purpose; only root
// can mount one, so mounted() is false elsewhere (and where mounting is not allowed).
class Tmpfs {
public:
    // A tmpfs is 1777 unless told otherwise: the folder rule would refuse it as a system or
    // program folder, so it is made writable by its owner alone.
    Tmpfs(const QString& at, const QString& options) : at_(at) {
        const QString o = options.contains("mode=") ? options : options + ",mode=0755";
        mounted_ = ::geteuid() == 0 && QProcess::execute("mount", {"-t", "tmpfs", "-o", o, "tmpfs", at}) == 0;
    }
    ~Tmpfs() {
        if (mounted_) QProcess::execute("umount", {at_});
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;
    bool mounted() const { return mounted_; }

private:
    QString at_;
    bool mounted_ = false;
};

}  // namespace pkgtest
