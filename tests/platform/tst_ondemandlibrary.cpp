// Libraries loaded on a road's first use: the functions are there after a load, and a
// library or function that is missing gives a message naming the library and the cause,
// with nothing half filled in.
#include "platform/ondemandlibrary.h"

#include <sqlite3.h>

#include <QtTest>

class TestOnDemandLibrary : public QObject {
    Q_OBJECT
private slots:
    void load_data();
    void load();
};

void TestOnDemandLibrary::load_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("second");  // the second function asked for
    QTest::addColumn<QString>("cause");      // "" = loads
    QTest::newRow("loads") << QByteArray("libsqlite3.so.0") << QByteArray("sqlite3_libversion") << "";
    QTest::newRow("library missing") << QByteArray("libws-no-such-library.so.1") << QByteArray("sqlite3_libversion")
                                     << "libws-no-such-library.so.1: cannot open shared object file";
    QTest::newRow("function missing") << QByteArray("libsqlite3.so.0") << QByteArray("ws_no_such_function")
                                      << "undefined symbol: ws_no_such_function";
}

void TestOnDemandLibrary::load() {
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, second);
    QFETCH(QString, cause);
    using L = platform::OnDemandLibrary;
    decltype(&::sqlite3_libversion_number) number = nullptr;
    decltype(&::sqlite3_libversion) other = nullptr;
    L library(file.constData(), QStringLiteral("测试库"),
              {L::function("sqlite3_libversion_number", number), L::function(second.constData(), other)});
    for (int attempt = 1; attempt <= 2; ++attempt) {  // a second call gives the same answer
        QString error;
        QCOMPARE(library.load(&error), cause.isEmpty());
        if (cause.isEmpty()) {
            QVERIFY(error.isEmpty());
            QCOMPARE(number(), sqlite3_libversion_number());
            QCOMPARE(QByteArray(other()), QByteArray(sqlite3_libversion()));
        } else {
            QVERIFY2(error.startsWith(QStringLiteral("无法加载测试库 ") + QString::fromLatin1(file) +
                                      QStringLiteral("，请确认已安装该库（")) &&
                         error.contains(cause),
                     qPrintable(error));
            QVERIFY(!number && !other);
        }
    }
}

QTEST_GUILESS_MAIN(TestOnDemandLibrary)
#include "tst_ondemandlibrary.moc"
