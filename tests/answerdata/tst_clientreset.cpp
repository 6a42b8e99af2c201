// The client reset of the TEST1 layout over a real workstation database and client.ini.
#include "answerdata/clientreset.h"
#include "platform/database.h"
#include "support/candidate.h"
#include "support/clientfolder.h"
#include "support/files.h"

#include <QtTest>

#include <sys/inotify.h>
#include <unistd.h>

using namespace ws;
using platform::Database;
using platform::MsgButtons;
using platform::MsgIcon;

namespace {

const QString kTitle = QString::fromUtf8("重置客户端");
const QString kDone = QString::fromUtf8("客户端重置完成");
const QString kFailed = QString::fromUtf8("客户端重置失败，请检查是否存在未关闭文件");
const QString kQuestion = QString::fromUtf8("确定要重置客户端吗？");
// Tables the reset must leave with all their rows; resets compares their counts before and after.
const QStringList kKeptTables{"stu_exm", "student", "student0", "qtype", "version_t"};

// CRLF line ends, a comment line, UTF-8 values and a second section with its own proid. resets
// expects only the four keys in [initInfo] to be blanked and every other byte kept.
const QByteArray kIni = QString::fromUtf8(
    "; client settings\r\n"
    "[initInfo]\r\n"
    "server=http://10.0.0.1\r\n"
    "proid=P01\r\n"
    "proname=二〇二六年考试\r\n"
    "unitno=U1\r\n"
    "unitname=第一中学\r\n"
    "item_id=VONK\r\n"
    "shortcut=1\r\n"
    "\r\n"
    "[other]\r\n"
    "proid=keep\r\n").toUtf8();

// Counts the files renamed into a folder under one name while it is watched.
struct RenameCounter {
    // A default member initialiser, so the descriptor exists before the constructor body adds the
    // watch. IN_NONBLOCK makes read in count return -1 once the queue is drained instead of
    // blocking.
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    explicit RenameCounter(const QString& folder) {
        ::inotify_add_watch(fd, QFile::encodeName(folder).constData(), IN_MOVED_TO);
    }
    ~RenameCounter() { ::close(fd); }
    // Walks each event as its fixed header plus len bytes of NUL-padded name. Comparing a
    // QByteArray with e->name stops at the first NUL, and events with len 0 have no name to match.
    int count(const QByteArray& name) const {
        int n = 0;
        // Aligned so the reinterpret_cast below reads each inotify_event header from an aligned
        // address.
        alignas(inotify_event) char buf[8192];
        for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;)
            for (char* p = buf; p < buf + got;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                if (e->len && name == e->name) ++n;
                p += sizeof(inotify_event) + e->len;
            }
        return n;
    }
};

// The table name is concatenated into the SQL, so callers pass only the constant table names.
int rowCount(const QString& db, const QString& table) {
    return Database(db).scalar("select count(*) from " + table).toInt();
}

// A TEST1 client with rows in every table that the reset empties and in those it keeps.
struct Test1Client {
    // Writes client.ini, then loads the candidate with extra rows in versionq, rule and template.
    // qFatal ends the run if any table is empty, since an empty table would pass an emptiness
    // check without the reset doing anything.
    Test1Client() {
        c.writeFile("client.ini", kIni);
        loadCandidate(c.test1Db(), "INSERT INTO versionq (version) VALUES ('v1');"
                                   "INSERT INTO rule (rule) VALUES ('r1');"
                                   "INSERT INTO template (exm_no, tpl_type, tpl_point) VALUES ('E1001', 1, 10);");
        for (const QString& t : kResetTables + kKeptTables)
            if (rowCount(c.test1Db(), t) == 0) qFatal("fixture without rows in %s", qPrintable(t));
    }
    ClientFolder c{ClientFolder::Test1, {}};
};

}  // namespace

class TestClientReset : public QObject {
    Q_OBJECT
private slots:
    void resets_data();
    void resets();
    void asksFirst_data();
    void asksFirst();
};

// damage is "no ini", "no db", SQL run on the database, or empty for none. emptied lists the
// tables expected to be empty afterwards, and keysBlanked says whether the four keys are blanked.
void TestClientReset::resets_data() {
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QStringList>("emptied");  // the tables empty afterwards
    QTest::addColumn<bool>("keysBlanked");
    QTest::addColumn<QString>("message");
    QTest::newRow("all well") << "" << kResetTables << true << kDone;
    QTest::newRow("no client.ini") << "no ini" << kResetTables << false << kDone;
    // With rule dropped, the other five tables are still emptied, yet failure is reported.
    QTest::newRow("table missing") << "DROP TABLE rule"
        << QStringList{"versionq", "exam", "result", "question", "template"} << true << kFailed;
    // Without a database no table is checked, the keys are still blanked, and failure is reported.
    QTest::newRow("no database") << "no db" << QStringList{} << true << kFailed;
    // a deletion that fails for another reason leaves every table as it was
    QTest::newRow("deletion refused")
        << "CREATE TRIGGER keep_rules BEFORE DELETE ON rule BEGIN SELECT RAISE(ABORT, 'in use'); END"
        << QStringList{} << true << kFailed;
}

void TestClientReset::resets() {
    QFETCH(QString, damage);
    QFETCH(QStringList, emptied);
    QFETCH(bool, keysBlanked);
    QFETCH(QString, message);
    Test1Client t;
    ClientFolder& c = t.c;
    const QString db = c.test1Db();
    if (damage == "no ini") QVERIFY(QFile::remove(c.path("client.ini")));
    else if (damage == "no db") QVERIFY(QFile::remove(db));
    else if (!damage.isEmpty()) Database(db).exec(damage);
    // Only tables that exist are counted, so a dropped rule table is skipped in the comparison
    // below.
    QMap<QString, int> before;
    if (damage != "no db")
        for (const QString& table : kResetTables + kKeptTables)
            if (Database(db).tableExists(table)) before[table] = rowCount(db, table);
    c.ws().err.set(5, "earlier failure");
    c.ui.answer(platform::MsgResult::Yes, kQuestion);
    // Started after the fixture has written client.ini, so only the reset's own renames are
    // counted.
    RenameCounter renames(c.program());
    QVERIFY(renames.fd >= 0);

    restoreClient(c.ws());

    QVERIFY(c.ui.unexpected.isEmpty());
    // Two dialogs: the question, then the outcome message.
    QCOMPARE(c.ui.calls.size(), 2);
    QCOMPARE(c.ui.calls[1].text, message);
    QCOMPARE(c.ui.calls[1].title, kTitle);
    QCOMPARE(c.ui.calls[1].buttons, MsgButtons::Ok);
    QCOMPARE(c.ui.calls[1].icon, message == kDone ? MsgIcon::Information : MsgIcon::Critical);

    for (auto it = before.begin(); it != before.end(); ++it)
        QCOMPARE(rowCount(db, it.key()), emptied.contains(it.key()) ? 0 : it.value());

    // A missing client.ini is not recreated by the reset.
    if (damage == "no ini") {
        QVERIFY(!QFileInfo::exists(c.path("client.ini")));
    } else {
        QByteArray expected = kIni;
        if (keysBlanked) {
            // Replaces the first match only, so [other]'s proid=keep must come through unchanged.
            expected.replace("proid=P01", "proid=");
            expected.replace(QString::fromUtf8("proname=二〇二六年考试").toUtf8(), "proname=");
            expected.replace("unitno=U1", "unitno=");
            expected.replace(QString::fromUtf8("unitname=第一中学").toUtf8(), "unitname=");
        }
        QCOMPARE(readFile(c.path("client.ini")), expected);
        // the four keys in one replacement of the file
        QCOMPARE(renames.count("client.ini"), keysBlanked ? 1 : 0);
    }
}

// The question comes first, No being its default; only Yes resets.
void TestClientReset::asksFirst_data() {
    QTest::addColumn<int>("answer");
    QTest::newRow("yes") << int(platform::MsgResult::Yes);
    QTest::newRow("no") << int(platform::MsgResult::No);
}

// With No, neither the result rows nor client.ini may change; with Yes, result is emptied and
// client.ini differs.
void TestClientReset::asksFirst() {
    QFETCH(int, answer);
    const bool yes = answer == int(platform::MsgResult::Yes);
    Test1Client t;
    ClientFolder& c = t.c;
    const QString db = c.test1Db();
    const int results = rowCount(db, "result");
    // Distinct stu_no values in result give the candidate count quoted in the question.
    const int candidates = Database(db).scalar("select count(distinct stu_no) from result").toInt();
    c.ui.answer(platform::MsgResult(answer), kQuestion);

    restoreClient(c.ws());

    QVERIFY(c.ui.unexpected.isEmpty());
    // value(0) yields a default UiCall when no dialog was shown, so the checks below fail instead
    // of crashing.
    const UiCall q = c.ui.calls.value(0);
    // it says what would go
    QVERIFY(results > 0);
    QCOMPARE(q.text, kQuestion + QString("\n本机数据库中有%1名考生的%2条答题记录，重置后将被删除，无法恢复。").arg(candidates).arg(results));
    QCOMPARE(q.buttons, MsgButtons::YesNo);
    QCOMPARE(q.icon, MsgIcon::Question);
    QCOMPARE(q.title, kTitle);
    QCOMPARE(q.defaultResult, platform::MsgResult::No);
    const QStringList shown = yes ? QStringList{q.text, kDone} : QStringList{q.text};
    QCOMPARE(c.ui.messages(), shown);
    QCOMPARE(rowCount(db, "result"), yes ? 0 : results);
    QCOMPARE(readFile(c.path("client.ini")) == kIni, !yes);
}

QTEST_MAIN(TestClientReset)
#include "tst_clientreset.moc"
