// The comparison rules of the objective question types.
#include "scoring/comparison.h"

#include <QtTest>

// Each private slot ending in _data adds rows that the slot of the same name without the suffix
// reads with QFETCH. The column names and types added there must match what QFETCH asks for.
class TestComparison : public QObject {
    Q_OBJECT
private slots:
    void exactComparison_data();
    void exactComparison();
    void multiChoice_data();
    void multiChoice();
    void fillBlank_data();
    void fillBlank();
    void pointsText_data();
    void pointsText();
    void roundHalfEven_data();
    void roundHalfEven();
};

namespace {
// A QString-typed QVariant that holds no value, so it is null rather than empty. The rows set it
// against QVariant("") to show that null and empty strings are treated differently.
const QVariant kNull{QMetaType(QMetaType::QString)};
}

void TestComparison::exactComparison_data() {
    QTest::addColumn<QVariant>("answer");
    QTest::addColumn<QVariant>("key");
    QTest::addColumn<bool>("equal");
    // Matching ignores case, non-ASCII letters included, but does not trim whitespace. A null on
    // either side never matches, even null against null, while two empty strings do match.
    QTest::newRow("case folded") << QVariant("b") << QVariant("B") << true;
    QTest::newRow("trailing blank counts") << QVariant("B ") << QVariant("B") << false;
    QTest::newRow("null answer") << kNull << QVariant("B") << false;
    QTest::newRow("null key") << QVariant("B") << kNull << false;
    QTest::newRow("both null") << kNull << kNull << false;
    QTest::newRow("both empty") << QVariant("") << QVariant("") << true;
    QTest::newRow("non-ASCII case") << QVariant("ä") << QVariant("Ä") << true;
}

void TestComparison::exactComparison() {
    QFETCH(QVariant, answer);
    QFETCH(QVariant, key);
    QFETCH(bool, equal);
    QCOMPARE(ws::answersEqual(answer, key), equal);
}

void TestComparison::multiChoice_data() {
    QTest::addColumn<QVariant>("answer");
    QTest::addColumn<QVariant>("key");
    QTest::addColumn<double>("full");
    QTest::addColumn<QVariant>("items");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("points");  // "null" for no value
    // A null QVariant of type Int, for rows where the item count has no value.
    const QVariant nullItems{QMetaType(QMetaType::Int)};
    // The answer's letters may come in any order and in either case. With key "ABC" and full 3, an
    // answer that repeats a letter ("AAB") still scores full 3 when it has the key's length. A
    // letter outside the key, an answer longer than the key, an empty answer or a null side scores
    // 0.
    QTest::newRow("any order") << QVariant("CAB") << QVariant("ABC") << 3.0 << QVariant(4) << 0 << "3";
    QTest::newRow("lower case") << QVariant("cba") << QVariant("ABC") << 3.0 << QVariant(4) << 0 << "3";
    QTest::newRow("repeated letter, full length") << QVariant("AAB") << QVariant("ABC") << 3.0 << QVariant(4) << 0 << "3";
    QTest::newRow("letter not in key") << QVariant("ABD") << QVariant("ABC") << 3.0 << QVariant(4) << 0 << "0";
    QTest::newRow("longer than key") << QVariant("ABCD") << QVariant("ABC") << 3.0 << QVariant(4) << 0 << "0";
    QTest::newRow("empty answer") << QVariant("") << QVariant("ABC") << 3.0 << QVariant(4) << 0 << "0";
    // With key "ABC", answer "AB" and full 3, the score is 1.5 in modes 0 and 2, 2 in mode 1, and
    // 0 in modes 3 and 7. Item counts of 0 or -2 give the same results as 4.
    QTest::newRow("mode 0") << QVariant("AB") << QVariant("ABC") << 3.0 << QVariant(4) << 0 << "1.5";
    QTest::newRow("mode 0, item count 0 is 4") << QVariant("AB") << QVariant("ABC") << 3.0 << QVariant(0) << 0 << "1.5";
    QTest::newRow("mode 0, negative item count") << QVariant("AB") << QVariant("ABC") << 3.0 << QVariant(-2) << 0 << "1.5";
    QTest::newRow("mode 1") << QVariant("AB") << QVariant("ABC") << 3.0 << QVariant(4) << 1 << "2";
    QTest::newRow("mode 2") << QVariant("AB") << QVariant("ABC") << 3.0 << QVariant(4) << 2 << "1.5";
    QTest::newRow("mode 3") << QVariant("AB") << QVariant("ABC") << 3.0 << QVariant(4) << 3 << "0";
    QTest::newRow("mode 7") << QVariant("AB") << QVariant("ABC") << 3.0 << QVariant(4) << 7 << "0";
    // "AA" is scored like any other two-letter subset, so it gets 1.5 in mode 0.
    QTest::newRow("AA counts two") << QVariant("AA") << QVariant("ABC") << 3.0 << QVariant(4) << 0 << "1.5";
    // A null item count makes mode 0 return no value. Mode 1 and an exact match still return a
    // score.
    QTest::newRow("null item count, mode 0") << QVariant("AB") << QVariant("ABC") << 3.0 << nullItems << 0 << "null";
    QTest::newRow("null item count, mode 1") << QVariant("AB") << QVariant("ABC") << 3.0 << nullItems << 1 << "2";
    QTest::newRow("null item count, equal") << QVariant("ABC") << QVariant("ABC") << 3.0 << nullItems << 0 << "3";
    QTest::newRow("null answer") << kNull << QVariant("ABC") << 3.0 << QVariant(4) << 0 << "0";
    QTest::newRow("null key") << QVariant("A") << kNull << 3.0 << QVariant(4) << 0 << "0";
}

void TestComparison::multiChoice() {
    QFETCH(QVariant, answer);
    QFETCH(QVariant, key);
    QFETCH(double, full);
    QFETCH(QVariant, items);
    QFETCH(int, mode);
    QFETCH(QString, points);
    const auto got = ws::scoreMultiChoice(answer, key, full, items, mode);
    // An empty optional is printed as "null". Otherwise QString::number gives the shortest form,
    // such as "1.5" or "3".
    QCOMPARE(got ? QString::number(*got) : QStringLiteral("null"), points);
}

void TestComparison::fillBlank_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("key");
    QTest::addColumn<float>("full");
    QTest::addColumn<float>("points");
    // "//" splits the key into blanks, and "||" separates the accepted alternatives within one
    // blank. Each blank is worth full divided by the number of key blanks, so here 4 / 2 = 2 per
    // blank.
    const QString key = QStringLiteral("北京||Beijing//1949");
    QTest::newRow("both right") << "Beijing//1949" << key << 4.0f << 4.0f;
    // An ordinary space is removed from the answer before matching, but U+3000 (see the "other
    // spaces stay" row) is kept. Matching is case-sensitive.
    QTest::newRow("blank character removed") << "北 京//1950" << key << 4.0f << 2.0f;
    QTest::newRow("case-sensitive") << "beijing//1949" << key << 4.0f << 2.0f;
    QTest::newRow("second blank missing") << "Beijing" << key << 4.0f << 2.0f;
    // Answer blanks beyond the key's blanks are ignored, and an empty key scores 0.
    QTest::newRow("extra blanks ignored") << "Beijing//1949//x" << key << 4.0f << 4.0f;
    QTest::newRow("other spaces stay") << QString::fromUtf8("北京\u3000//1949") << key << 4.0f << 2.0f;
    QTest::newRow("run of alternatives") << "a||b" << "a||b||c" << 2.0f << 2.0f;
    // An empty answer blank matches only when that key blank has an empty alternative.
    QTest::newRow("empty answer blank, no empty alternative") << "" << "a" << 2.0f << 0.0f;
    QTest::newRow("empty answer blank, empty alternative") << "//x" << "a||//x" << 2.0f << 2.0f;
    QTest::newRow("empty key blank") << "//x" << "//x" << 2.0f << 2.0f;
    QTest::newRow("empty key") << "anything" << "" << 4.0f << 0.0f;
    // Two of three blanks right with full 1 gives 2/3. QCOMPARE on floats compares within a
    // tolerance, so float(2.0 / 3.0) matches.
    QTest::newRow("thirds as a float") << "a//b//z" << "a//b//c" << 1.0f << float(2.0 / 3.0);
}

void TestComparison::fillBlank() {
    QFETCH(QString, answer);
    QFETCH(QString, key);
    QFETCH(float, full);
    QFETCH(float, points);
    QCOMPARE(ws::scoreFillBlank(answer, key, full), points);
}

void TestComparison::pointsText_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("whole") << 2.0 << "2";
    QTest::newRow("half") << 1.5 << "1.5";
    // The text is printed at float precision. float(2/3) shows as "0.6666667", and 0.1f widened to
    // double still shows as "0.1".
    QTest::newRow("two thirds as a float") << double(float(2.0 / 3.0)) << "0.6666667";
    QTest::newRow("zero") << 0.0 << "0";
    QTest::newRow("tenth") << double(0.1f) << "0.1";
}

void TestComparison::pointsText() {
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(ws::pointsText(value), text);
}

void TestComparison::roundHalfEven_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("rounded");
    // Rounding is to 2 places, with exact halves going to the even digit: 0.125 becomes 0.12,
    // 0.375 becomes 0.38, and -0.125 becomes -0.12. A value that already has two or fewer places,
    // like 3.5, is returned unchanged.
    QTest::newRow("half down to even") << 0.125 << 0.12;
    QTest::newRow("half up to even") << 0.375 << 0.38;
    QTest::newRow("not a half") << 3.14159 << 3.14;
    QTest::newRow("whole half") << 2.5 / 100 << 0.02;
    QTest::newRow("negative half") << -0.125 << -0.12;
    QTest::newRow("3.5 stays") << 3.5 << 3.5;
}

void TestComparison::roundHalfEven() {
    QFETCH(double, value);
    QFETCH(double, rounded);
    QCOMPARE(ws::roundHalfEven(value, 2), rounded);
}

// QTEST_MAIN creates the application and runs every private slot. The .moc include is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestComparison)
#include "tst_comparison.moc"
