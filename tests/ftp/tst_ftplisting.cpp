/*
 * Checks how CFtpConnection::ParseFileList turns raw directory-listing text, in Unix or DOS form,
 * into CFtpFile entries, which lines it skips, and that it keeps their order. It also checks how
 * GetListingDate builds a date from separate day, month and year-or-time fields. Finally it covers
 * how the CFtpFiles collection counts positions from 1, removes entries and raises VbError for bad
 * positions or keys. Each *_data slot fills a table whose rows the matching slot reads with
 * QFETCH, once per row.
 */
#include "ftp/ftpconnection.h"
#include "platform/errors.h"

#include <QtTest>

using ftp::CFtpConnection;
using ftp::CFtpFile;
using ftp::CFtpFiles;

class TestFtpListing : public QObject {
    Q_OBJECT
private slots:
    void parseLine_data();
    void parseLine();
    void skippedLines_data();
    void skippedLines();
    void wholeListingInOrder();
    void listingDate_data();
    void listingDate();
    void collection();
};

void TestFtpListing::parseLine_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("isDir");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QDateTime>("date");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("owner");  // also the group
    QTest::addColumn<QString>("permissions");

    // Unix lines that give a time instead of a year take the current year, so the expected date is
    // computed at run time; the time of day is dropped, so "Mar  5 14:07" expects midnight on
    // March 5.
    const int year = QDate::currentDate().year();
    const QDateTime zero = ftp::zeroDate();
    QTest::newRow("unix file, recent") << "-rw-r--r--   1 ftp      ftp         12345 Mar  5 14:07 a.dat"
                                       << "a.dat" << false << qint64(12345) << QDateTime(QDate(year, 3, 5), QTime(0, 0))
                                       << "" << "ftp" << "-rw-r--r--";
    QTest::newRow("unix directory") << "drwxr-xr-x    2 ftp   ftp    4096 Dec 31  2023 exam"
                                    << "exam" << true << qint64(4096) << QDateTime(QDate(2023, 12, 31), QTime(0, 0))
                                    << "" << "ftp" << "drwxr-xr-x";
    // The same link line gives a folder when the target is ../data and a file when it is
    // ../data.bin (next row); the size is the link's own 7, and the part after -> lands in
    // filePath, not in the name.
    QTest::newRow("unix link to a folder") << "lrwxrwxrwx 1 ftp ftp 7 Jan 1 2024 cur -> ../data"
                                           << "cur" << true << qint64(7) << QDateTime(QDate(2024, 1, 1), QTime(0, 0))
                                           << "../data" << "ftp" << "lrwxrwxrwx";
    QTest::newRow("unix link to a file") << "lrwxrwxrwx 1 ftp ftp 7 Jan 1 2024 cur -> ../data.bin"
                                         << "cur" << false << qint64(7) << QDateTime(QDate(2024, 1, 1), QTime(0, 0))
                                         << "../data.bin" << "ftp" << "lrwxrwxrwx";
    // The name is everything after the date field with its double blank kept, so the name is not
    // rebuilt from blank-split words.
    QTest::newRow("unix name with blanks") << "-rw-r--r-- 1 ftp ftp 10 Mar 5 2024 my  exam file.dat"
                                           << "my  exam file.dat" << false << qint64(10)
                                           << QDateTime(QDate(2024, 3, 5), QTime(0, 0)) << "" << "ftp" << "-rw-r--r--";
    // 5368709120 bytes is 5 GiB, beyond 32 bits, so the size field has to be read as a 64-bit
    // value.
    QTest::newRow("unix size above 4 GiB") << "-rw-r--r-- 1 ftp ftp 5368709120 Mar 5 2024 big.iso"
                                           << "big.iso" << false << qint64(5368709120)
                                           << QDateTime(QDate(2024, 3, 5), QTime(0, 0)) << "" << "ftp" << "-rw-r--r--";
    // Feb 31 2023 is not rejected: the 3 days past Feb 28 roll over to March 3.
    QTest::newRow("unix day carries over") << "-rw-r--r-- 1 ftp ftp 1 Feb 31 2023 x"
                                           << "x" << false << qint64(1) << QDateTime(QDate(2023, 3, 3), QTime(0, 0))
                                           << "" << "ftp" << "-rw-r--r--";
    // An unknown month name still yields an entry, only its date becomes zeroDate().
    QTest::newRow("unix unknown month") << "-rw-r--r-- 1 ftp ftp 1 Foo 3 2023 x"
                                        << "x" << false << qint64(1) << zero << "" << "ftp" << "-rw-r--r--";
    // DOS lines carry no owner, group or permissions, so all three are empty; <DIR> gives size 0,
    // and unlike Unix lines the time is kept, 02:07PM becoming 14:07.
    QTest::newRow("dos directory") << "03-05-24  02:07PM       <DIR>          my exam"
                                   << "my exam" << true << qint64(0) << QDateTime(QDate(2024, 3, 5), QTime(14, 7))
                                   << "" << "" << "";
    QTest::newRow("dos file") << "03-05-24  02:07PM                12345 a.dat"
                              << "a.dat" << false << qint64(12345) << QDateTime(QDate(2024, 3, 5), QTime(14, 7))
                              << "" << "" << "";
    // A four-digit year is accepted as well as the two-digit 24 above.
    QTest::newRow("dos name with blanks") << "12-31-2023  11:59AM   5 a  b.dat"
                                          << "a  b.dat" << false << qint64(5)
                                          << QDateTime(QDate(2023, 12, 31), QTime(11, 59)) << "" << "" << "";
    // A line fitting neither form still adds one entry, with an empty name, isDir true and
    // zeroDate().
    QTest::newRow("neither form") << "junk" << "" << true << qint64(0) << zero << "" << "" << "";
}

void TestFtpListing::parseLine() {
    QFETCH(QString, line);
    QFETCH(QString, name);
    QFETCH(bool, isDir);
    QFETCH(qint64, size);
    QFETCH(QDateTime, date);
    QFETCH(QString, target);
    QFETCH(QString, owner);
    QFETCH(QString, permissions);
    // Each sample gets the CR LF ending a server sends; Item counts from 1, so Item(1) is the only
    // entry.
    const CFtpFiles files = CFtpConnection::ParseFileList(line + "\r\n");
    QCOMPARE(files.Count(), 1);
    const CFtpFile& f = files.Item(1);
    QCOMPARE(f.FileName(), name);
    QCOMPARE(f.IsDirectory(), isDir);
    QCOMPARE(f.FileSize(), size);
    QCOMPARE(f.LastWriteTime(), date);
    QCOMPARE(f.filePath(), target);
    QCOMPARE(f.Owner(), owner);
    QCOMPARE(f.Group(), owner);  // the samples have the same owner and group
    QCOMPARE(f.Permissions(), permissions);
}

// Lines that yield no entry at all: the total header in either letter case, the . and .. folders,
// and an empty line.
void TestFtpListing::skippedLines_data() {
    QTest::addColumn<QString>("line");
    QTest::newRow("total") << "total 12";
    QTest::newRow("Total upper case") << "TOTAL 3";
    QTest::newRow("dot") << "drwxr-xr-x 2 ftp ftp 4096 Dec 31 2023 .";
    QTest::newRow("dot dot") << "drwxr-xr-x 2 ftp ftp 4096 Dec 31 2023 ..";
    QTest::newRow("empty") << "";
}

void TestFtpListing::skippedLines() {
    QFETCH(QString, line);
    QCOMPARE(CFtpConnection::ParseFileList(line + "\r\n").Count(), 0);
}

// One listing mixes CR LF and a lone LF; the skipped lines drop out and the rest keep the server's
// order, since a sorted result would put "a dir" first.
void TestFtpListing::wholeListingInOrder() {
    const QString listing = "total 8\r\n"
                            "drwxr-xr-x 2 ftp ftp 4096 Dec 31 2023 .\r\n"
                            "-rw-r--r-- 1 ftp ftp 3 Jan 02 10:00 b.dat\r\n"
                            "drwxr-xr-x 2 ftp ftp 4096 Dec 31 2023 a dir\n"  // LF alone also ends a line
                            "-rw-r--r-- 1 ftp ftp 1 Jan 02 2020 c\r\n";
    const CFtpFiles files = CFtpConnection::ParseFileList(listing);
    QStringList names;
    for (const CFtpFile& f : files) names << f.FileName();
    QCOMPARE(names, QStringList({"b.dat", "a dir", "c"}));
}

// GetListingDate takes the three text fields separately, and every failure gives zeroDate() rather
// than raising.
void TestFtpListing::listingDate_data() {
    QTest::addColumn<QString>("day");
    QTest::addColumn<QString>("month");
    QTest::addColumn<QString>("yearOrTime");
    QTest::addColumn<QDateTime>("expected");
    const QDateTime zero = ftp::zeroDate();
    QTest::newRow("year") << "5" << "Mar" << "2021" << QDateTime(QDate(2021, 3, 5), QTime(0, 0));
    // A time in the third field means the current year, and the time itself is dropped to
    // midnight.
    QTest::newRow("time: current year") << "5" << "Mar" << "23:59"
                                        << QDateTime(QDate(QDate::currentDate().year(), 3, 5), QTime(0, 0));
    // Only the capitalised month form matches.
    QTest::newRow("month names are case-sensitive") << "5" << "mar" << "2021" << zero;
    QTest::newRow("day not a number") << "x" << "Mar" << "2021" << zero;
    // 70000 is a valid number but exceeds 16 bits, so no date is built and zeroDate() comes back.
    QTest::newRow("year beyond 16 bits") << "5" << "Mar" << "70000" << zero;
}

void TestFtpListing::listingDate() {
    QFETCH(QString, day);
    QFETCH(QString, month);
    QFETCH(QString, yearOrTime);
    QFETCH(QDateTime, expected);
    QCOMPARE(CFtpConnection::GetListingDate(day, month, yearOrTime), expected);
}

// CFtpFiles counts from 1: after removing position 2 of a, b, c, entry c moves up to position 2
// and position 3 is past the end. Item with a string fails even though Add was given that same
// string, and each failure has its own VbError number.
void TestFtpListing::collection() {
    CFtpFiles files;
    QCOMPARE(files.Count(), 0);
    for (const char* n : {"a", "b", "c"}) {
        CFtpFile f;
        f.setFileName(n);
        files.Add(f, QString(n));
    }
    QCOMPARE(files.Item(2).FileName(), QString("b"));
    files.Remove(2);
    QCOMPARE(files.Count(), 2);
    QCOMPARE(files.Item(2).FileName(), QString("c"));
    try {
        files.Item(3);
        QFAIL("no error for a position past the end");
    } catch (const platform::VbError& e) {
        QCOMPARE(e.number(), 9);
    }
    try {
        files.Item(QString("a"));  // entries have no keys
        QFAIL("no error for a key");
    } catch (const platform::VbError& e) {
        QCOMPARE(e.number(), 5);
    }
}

QTEST_GUILESS_MAIN(TestFtpListing)
#include "tst_ftplisting.moc"
