#include <QtTest>
class TestArchiver : public QObject { Q_OBJECT };
QTEST_GUILESS_MAIN(TestArchiver)
#include "tst_archiver.moc"
