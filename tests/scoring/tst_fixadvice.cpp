// The fixes a refusal gives are safe to follow word for word: root carries out, once, every
// fix that the scoring's refusal of a helper another account made gives, and then the
// user's own helper runs and scores, while the other account's program never runs as the
// user. The fixes are read from the message as an administrator reads them.
#include "platform/database.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "scoring/scoringcomponent.h"
#include "support/childsignals.h"
#include "support/clientfolder.h"
#include "support/files.h"
#include "support/judgecomponent.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include "support/raised.h"

#include <QtTest>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using platform::VbError;
using support::raised;

namespace {

constexpr uid_t kOther = 65534;  // nobody, its primary group 65534

// As another account (nobody, who may look through every folder as a station's user
// looks through root's, and write only where the modes let it): writes `bytes` to `path`
// with mode 0755. False when that account could not.
bool writeAsOther(const QString& path, const QByteArray& bytes) {
    const pid_t child = ::fork();
    if (child == 0) {
        support::tieToTest();
        if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0 ||
            ::setuid(kOther) != 0)
            ::_exit(3);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        data[0].effective = data[0].permitted = 1u << CAP_DAC_READ_SEARCH;
        if (::syscall(SYS_capset, &header, data) != 0) ::_exit(4);
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
        if (fd < 0) ::_exit(5);
        const bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size() && ::fchmod(fd, 0755) == 0;
        ::_exit(ok && ::close(fd) == 0 ? 0 : 6);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Carries out, as root, every fix of `message` that names a command or a replacement:
// "chown <user> <folder>", "chmod go-w <path>", and "删除 <path>，再从可信的来源…放回…"
// (the replacement is `trusted`'s content, the user's own copy). The fixes done, in the
// order the message gives them; an entry naming a step that failed.
QStringList carryOut(const QString& message, const QString& trusted) {
    static const QString path = QStringLiteral("([^\\s，（；。：]+)");
    static const QRegularExpression fix(QStringLiteral("执行 chown (\\S+) ") + path + QStringLiteral("|chmod go-w ") + path +
                                        QStringLiteral("|删除 ") + path +
                                        QStringLiteral("，再从可信的来源（安装包或管理员）放回一份只有用户 (\\S+) 可以写入的副本"));
    QStringList done;
    for (auto it = fix.globalMatch(message); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        if (!m.captured(1).isEmpty()) {
            const struct passwd* pw = ::getpwnam(m.captured(1).toUtf8().constData());
            const bool ok = pw && ::chown(QFile::encodeName(m.captured(2)).constData(), pw->pw_uid, gid_t(-1)) == 0;
            done << (ok ? QString() : QStringLiteral("failed: ")) + QStringLiteral("chown ") + m.captured(1) + u' ' +
                        m.captured(2);
        } else if (!m.captured(3).isEmpty()) {
            const QByteArray p = QFile::encodeName(m.captured(3));
            struct stat st {};
            const bool ok = ::lstat(p.constData(), &st) == 0 && ::chmod(p.constData(), st.st_mode & 07755) == 0;
            done << (ok ? QString() : QStringLiteral("failed: ")) + QStringLiteral("chmod go-w ") + m.captured(3);
        } else {
            const QString target = m.captured(4);
            const struct passwd* pw = ::getpwnam(m.captured(5).toUtf8().constData());
            const bool ok = pw && ::unlink(QFile::encodeName(target).constData()) == 0 &&
                            tryWriteFile(target, readFile(trusted)) &&
                            ::chown(QFile::encodeName(target).constData(), pw->pw_uid, pw->pw_gid) == 0 &&
                            ::chmod(QFile::encodeName(target).constData(), 0755) == 0;
            done << (ok ? QString() : QStringLiteral("failed: ")) + QStringLiteral("replace ") + target;
        }
    }
    return done;
}

}  // namespace

class TestFixAdvice : public QObject {
    Q_OBJECT
private slots:
    void foreignHelperFixedInOneRound_data();
    void foreignHelperFixedInOneRound();
};

void TestFixAdvice::foreignHelperFixedInOneRound_data() {
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QStringList>("fixes");  // what the message has root do, "@" the helper's folder
    QTest::newRow("folder 2770, group shared with the other account")
        << "group" << QStringList{"chmod go-w @", "replace @/judgehost"};
    QTest::newRow("folder 1777") << "sticky" << QStringList{"replace @/judgehost"};
    QTest::newRow("the other account's own folder") << "other" << QStringList{"chown root @", "replace @/judgehost"};
}

void TestFixAdvice::foreignHelperFixedInOneRound() {
    QFETCH(QString, layout);
    QFETCH(QStringList, fixes);
    if (::geteuid() != 0) QSKIP("another account's program needs root to make");
    ClientFolder c;
    StandInComponent standIn(c);
    QTemporaryDir d;
    QVERIFY(d.isValid());
    const QString folder = d.path() + "/helpers", marker = d.path() + "/ran";
    const QString program = folder + "/judgehost";
    QVERIFY(QDir().mkpath(folder));
    const QByteArray f = QFile::encodeName(folder);
    if (layout == "group") {
        QCOMPARE(::chown(f.constData(), 0, kOther), 0);
        QCOMPARE(::chmod(f.constData(), 02770), 0);
    } else if (layout == "sticky") {
        QCOMPARE(::chmod(f.constData(), 01777), 0);
    } else {
        QCOMPARE(::chown(f.constData(), kOther, kOther), 0);
        QCOMPARE(::chmod(f.constData(), 0755), 0);
    }
    // the other account's program: were it run as the user, it would leave the marker
    QVERIFY(writeAsOther(program, ("#!/bin/sh\necho ran > '" + marker + "'\n").toUtf8()));
    c.ws().settings.set("scoring", "host_program", program);
    platform::Database(c.test2Db()).exec("INSERT INTO result (stu_no, exm_no, qst_no) VALUES ('S1', 'E1', 'Q1')");
    standIn.script({"Q1|ok|7.5|fine"});

    // the operator's message: the refusal with every fix
    const VbError refused = raised([&] { ws::ScoringComponent component(c.ws()); });
    QCOMPARE(refused.number(), 429);
    const QString message = refused.description();
    QVERIFY2(message.contains(program), qPrintable(message));
    QVERIFY2(!message.contains("chown root " + program) && !message.contains("chown -h root " + program) &&
                 !message.contains(QStringLiteral("以 root")) && !message.contains(QStringLiteral("root 身份")),
             qPrintable(message));
    QVERIFY(!QFileInfo::exists(marker));

    // one round, word for word, with the user's own helper as the trusted copy
    const QStringList done = carryOut(message, kJudgeHost);
    QCOMPARE(done, QStringList(fixes).replaceInStrings("@", folder));
    QString real;
    QCOMPARE(platform::programProblem(program, &real), QString());
    QCOMPARE(readFile(program), readFile(kJudgeHost));

    // and the user's helper scores
    {
        ws::ScoringComponent component(c.ws());
        component.JudgeQst(c.test2Db(), "/a", "S1", "Q1", true, true, "E1");
        QCOMPARE(component.GetResultPoint(), 7.5);
    }
    QCOMPARE(standIn.callsOf("judge").size(), 1);
    QVERIFY(!QFileInfo::exists(marker));
}

QTEST_MAIN(TestFixAdvice)
#include "tst_fixadvice.moc"
