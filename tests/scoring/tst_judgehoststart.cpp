// The scoring helper that others could change is refused, and the refusal names the
// setting scoring/host_program only when that setting is set.
#include "platform/errors.h"
#include "scoring/scoringcomponent.h"
#include "support/clientfolder.h"
#include "support/judgecomponent.h"

#include <QFile>
#include <QtTest>

#include <sys/stat.h>

class TestJudgeHostStart : public QObject {
    Q_OBJECT
private slots:
    void refusalNamesOnlyASetSetting_data();
    void refusalNamesOnlyASetSetting();
};

void TestJudgeHostStart::refusalNamesOnlyASetSetting_data() {
    QTest::addColumn<bool>("set");  // host_program names the helper, else it is found by its default name
    QTest::newRow("default helper") << false;
    QTest::newRow("helper the setting names") << true;
}

void TestJudgeHostStart::refusalNamesOnlyASetSetting() {
    QFETCH(bool, set);
    ClientFolder c;
    StandInComponent standIn(c);
    const QString helper = c.path("judgehost");
    // others may write the helper in the program folder
    QCOMPARE(::chmod(QFile::encodeName(helper).constData(), 0757), 0);
    if (set) c.ws().settings.set("scoring", "host_program", helper);
    QString text;
    try {
        ws::ScoringComponent component(c.ws());
        QFAIL("the helper was started");
    } catch (const platform::VbError& e) {
        QCOMPARE(e.number(), 429);
        text = e.description();
    }
    const QString cause = QStringLiteral("评分辅助程序未启动：程序【%1】不可信：").arg(helper);
    const QString expected = QStringLiteral("无法创建评分组件 Tarrowin.judge：") +
                             (set ? QStringLiteral("设置 scoring/host_program 指定的") : QString()) + cause;
    QVERIFY2(text.startsWith(expected), qPrintable(text));
    QCOMPARE(text.contains(u"host_program"), set);
    // what to change: a trusted copy in a folder only the user can write, never adopting it
    QVERIFY2(text.contains(QStringLiteral("换上安装包或管理员提供的副本")), qPrintable(text));
    QCOMPARE(standIn.calls(), QStringList());
}

QTEST_MAIN(TestJudgeHostStart)
#include "tst_judgehoststart.moc"
