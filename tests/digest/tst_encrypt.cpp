/*
 * Checks CEncrypt against generator constants small enough to follow by hand. It covers the two
 * response codes built from a prompt and a key, the string cipher that turns text into bytes and
 * back, the two-value score cipher, and the digit filter StrToNum. Most tests build a fresh
 * CEncrypt from testSettings(). Two use empty Settings to show the built-in constants still work,
 * and one injects a bad value to show construction rejects it. Failures are checked by error
 * number through raisedNumber, which yields 0 when the call returns normally.
 */
#include "digest/encrypt.h"
#include "digesttest.h"

#include <QtTest>

using digest::CEncrypt;

namespace {

// Small generator constants so that the expected codes can be followed by hand:
// A steps seed × 3 + 7, B steps seed × 5 + 11, both modulo 2^15.
platform::Settings testSettings() {
    // Every value is a decimal string in the "digest" group; badSettings overwrites one of these
    // keys at a time to show that the constructor checks each of them.
    platform::Settings s;
    s.set("digest", "code_a_multiplier", "3");
    s.set("digest", "code_a_addend", "7");
    s.set("digest", "code_b_multiplier", "5");
    s.set("digest", "code_b_addend", "11");
    // Some tests also pass this key explicitly, to show that an empty key falls back to it.
    s.set("digest", "cipher_default_key", "870294");
    return s;
}

// Error numbers that raisedNumber is compared with: kOverflow where a count or a unit does not
// fit, kSubscript where a byte array has an odd length.
constexpr int kOverflow = 6;
constexpr int kSubscript = 9;

}  // namespace

// Each slot with a _data partner runs once per row added there; the others run once.
class TestEncrypt : public QObject {
    Q_OBJECT
private slots:
    void responseCodes_data();
    void responseCodes();
    void responseCodeFailures_data();
    void responseCodeFailures();
    void shippedConstants();
    void badSettings_data();
    void badSettings();
    void stringCipher_data();
    void stringCipher();
    void stringCipherBytes();
    void decryptOddLength();
    void pointCipher_data();
    void pointCipher();
    void pointCipherRejects();
    void strToNum_data();
    void strToNum();
};

// Rows hold the expected A code (GetResponseCode) and B code (GetResponseCodeLcPnt); the row names
// give the decimal value that a prompt or key is read as.
void TestEncrypt::responseCodes_data() {
    QTest::addColumn<QString>("prompt");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("codeA");
    QTest::addColumn<QString>("codeB");
    // abc: digits 979899, seed 979899 mod 32768 = 29627; A: 23352, 4527, 13588, 8003, ...
    QTest::newRow("abc") << "abc" << "" << "278369" << "452167";
    QTest::newRow("abcd folds 979899 ^ 100") << "abcd" << "" << "010943" << "452141";
    // Prompt and key both empty give seed 0; the row "pieces cancel to 0" below must reach the
    // same codes.
    QTest::newRow("empty prompt and key") << "" << "" << "7" << "1";
    QTest::newRow("empty prompt, key sets the seed") << "" << "abc" << "2" << "4";
    QTest::newRow("U+4E2D gives 20013") << u"中"_qs << "k" << "30967" << "76303";
    // These rows show units above U+7FFF read as the magnitude of their signed 16-bit value:
    // 0x8001 is -32767, giving 32767, and 0xFFFF is -1, giving 1.
    QTest::newRow("U+8001 gives 32767") << units({0x8001}) << "" << "49494" << "61616";
    QTest::newRow("U+FFFF gives 1") << units({0xFFFF}) << "x" << "0" << "6";
    QTest::newRow("surrogate pair gives its two units") << u"😀"_qs << "" << "381010" << "121638";
    // 'c' is 99 and '@' is 64, so three 99s fill six digits and the 64 starts a second piece; the
    // codes of this row are seven digits long.
    QTest::newRow("seven digits: 999999 ^ 64") << "ccc@" << "" << "8307814" << "0549270";
    // 'a' is 97, so "aaaaaa" reads as 979797 twice; the two pieces XOR to 0, the seed of an empty
    // prompt, and the codes equal those of "empty prompt and key".
    QTest::newRow("pieces cancel to 0") << "aaaaaa" << "" << "7" << "1";
    QTest::newRow("piece with leading zeros") << units({'a', 'a', 'a', 0, 0, 0, '{'}) << "" << "981014" << "905058";
    QTest::newRow("three pieces") << "abcdef" << "key" << "5238109" << "7894745";
    // key digits 32768: the same low 15 bits as an empty key
    QTest::newRow("key with the seed of no key") << "abc" << units({' ', 0x300}) << "278369" << "452167";
}

// The repeated GetResponseCode, run after GetResponseCodeLcPnt, must still give the first answer,
// so no generator state carries from one call to the next.
void TestEncrypt::responseCodes() {
    QFETCH(QString, prompt);
    QFETCH(QString, key);
    QFETCH(QString, codeA);
    QFETCH(QString, codeB);
    CEncrypt enc(testSettings());
    QCOMPARE(enc.GetResponseCode(prompt, key), codeA);
    QCOMPARE(enc.GetResponseCodeLcPnt(prompt, key), codeB);
    // each call sets its seed afresh
    QCOMPARE(enc.GetResponseCode(prompt, key), codeA);
}

void TestEncrypt::responseCodeFailures_data() {
    QTest::addColumn<QString>("prompt");
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("error");
    // U+8000 is -32768 as a signed unit and has no positive 16-bit magnitude, unlike U+8001 above,
    // so it overflows in either argument.
    QTest::newRow("U+8000 in the prompt") << units({'a', 0x8000}) << "k" << kOverflow;
    QTest::newRow("U+8000 in the key") << "abc" << units({0x8000}) << kOverflow;
    // Lengths up to 32767 pass and one more overflows, for the prompt and the key alike.
    QTest::newRow("prompt of 32768 characters") << QString(32768, 'a') << "" << kOverflow;
    QTest::newRow("key of 32768 characters") << "abc" << QString(32768, 'a') << kOverflow;
    QTest::newRow("prompt of 32767 characters") << QString(32767, 'a') << "" << 0;
}

// Each row runs against both code functions, which must fail with the same number, or both succeed
// with 0.
void TestEncrypt::responseCodeFailures() {
    QFETCH(QString, prompt);
    QFETCH(QString, key);
    QFETCH(int, error);
    CEncrypt enc(testSettings());
    QCOMPARE(raisedNumber([&] { enc.GetResponseCode(prompt, key); }), error);
    QCOMPARE(raisedNumber([&] { enc.GetResponseCodeLcPnt(prompt, key); }), error);
}

void TestEncrypt::shippedConstants() {
    // Empty Settings select the built-in constants: only the code lengths, that A differs from B,
    // and that an empty key still equals the default key are checked.
    CEncrypt enc{platform::Settings{}};
    const QString a = enc.GetResponseCode("abcd", "7"), b = enc.GetResponseCodeLcPnt("abcd", "7");
    QCOMPARE(a.size(), 6);
    QCOMPARE(b.size(), 6);
    QVERIFY(a != b);
    QCOMPARE(enc.EncryptStr("source", ""), enc.EncryptStr("source", "870294"));
}

// Each row overwrites one key of testSettings(); construction must throw, and the description must
// name that key, whether the value is zero, out of range, not a number or empty.
void TestEncrypt::badSettings_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::newRow("zero multiplier") << "code_a_multiplier" << "0";
    QTest::newRow("addend of 2^15") << "code_b_addend" << "32768";
    QTest::newRow("not a number") << "code_b_multiplier" << "x";
    QTest::newRow("missing addend") << "code_a_addend" << "";
    QTest::newRow("empty default key") << "cipher_default_key" << "";
}

void TestEncrypt::badSettings() {
    QFETCH(QString, key);
    QFETCH(QString, value);
    platform::Settings s = testSettings();
    s.set("digest", key, value);
    const auto e = raised([&] { CEncrypt enc(s); });
    QVERIFY(e);
    QVERIFY(e->description().contains(key));
}

void TestEncrypt::stringCipher_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("key");
    QTest::newRow("ascii, default key") << "hello world" << "";
    QTest::newRow("chinese") << u"考生成绩"_qs << "k";
    QTest::newRow("units above U+7FFF") << units({0x8000, 0xFFFF, 0x8001, 0}) << u"中文"_qs;
    QTest::newRow("surrogate pair") << u"a😀b"_qs << "key";
    QTest::newRow("key U+8000: negative seed") << "negative seed" << units({0x8000});
    QTest::newRow("key U+FFFF") << "negative seed" << units({0xFFFF, 0x7FFF});
    QTest::newRow("empty source") << "" << "k";
}

// The cipher makes two bytes per UTF-16 unit, so a surrogate pair costs four and an empty source
// gives no bytes; the same key restores the text, and a longer key must not.
void TestEncrypt::stringCipher() {
    QFETCH(QString, source);
    QFETCH(QString, key);
    CEncrypt enc(testSettings());
    const QByteArray bytes = enc.EncryptStr(source, key);
    QCOMPARE(bytes.size(), 2 * source.size());
    QCOMPARE(enc.DecryptToStr(bytes, key), source);
    if (!source.isEmpty()) {
        QVERIFY(enc.DecryptToStr(bytes, key + "x") != source);
    }
}

void TestEncrypt::stringCipherBytes() {
    CEncrypt enc(testSettings());
    // key "k" = 107: A gives 107 × 3 + 7 = 328, then 328 × 3 + 7 = 991; 'A' ^ 328 = 0x0109
    QCOMPARE(enc.EncryptStr("AB", "k"), QByteArray::fromHex("0109039D"));
    // key U+8001 = seed -32767: the remainders keep the sign, -32758, then -32731
    QCOMPARE(enc.EncryptStr("AB", units({0x8001})), QByteArray::fromHex("804B8067"));
    // the default key stands in for an empty one on both sides
    QCOMPARE(enc.DecryptToStr(enc.EncryptStr("abc", "870294"), ""), QString("abc"));
    // An empty byte array decrypts to an empty string rather than failing.
    QCOMPARE(enc.DecryptToStr(QByteArray(), "k"), QString());
    // The key length shares the 32767 limit of the response codes.
    QCOMPARE(raisedNumber([&] { enc.EncryptStr("abc", QString(32768, 'k')); }), kOverflow);
}

// One byte short of whole units: decryption refuses with kSubscript instead of dropping the last
// byte.
void TestEncrypt::decryptOddLength() {
    CEncrypt enc(testSettings());
    QByteArray bytes = enc.EncryptStr("abc", "k");
    bytes.chop(1);
    QCOMPARE(raisedNumber([&] { enc.DecryptToStr(bytes, "k"); }), kSubscript);
}

// Scores span the whole qint16 range; the passwords include an empty one and U+8000, which the
// response codes reject but the point cipher must accept.
void TestEncrypt::pointCipher_data() {
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("point");
    QTest::newRow("empty password") << "" << 87;
    QTest::newRow("zero score") << "pw" << 0;
    QTest::newRow("negative score") << "pw" << -1;
    QTest::newRow("largest") << u"中"_qs << 32767;
    QTest::newRow("smallest") << units({0x8000}) << -32768;
}

// PointEncrypt returns two values; PointDecrypt gives the score back only while both agree with
// the password, and -999 once one bit of the second is flipped.
void TestEncrypt::pointCipher() {
    QFETCH(QString, password);
    QFETCH(int, point);
    CEncrypt enc(testSettings());
    const auto pair = enc.PointEncrypt(password, qint16(point));
    QCOMPARE(int(enc.PointDecrypt(password, pair[0], pair[1])), point);
    QCOMPARE(int(enc.PointDecrypt(password, pair[0], qint16(pair[1] ^ 1))), -999);
}

void TestEncrypt::pointCipherRejects() {
    CEncrypt enc(testSettings());
    // password "" = seed 0: A gives 7 and 28
    const auto pair = enc.PointEncrypt("", 90);
    QCOMPARE(pair[0], qint16(90 ^ 7));
    QCOMPARE(pair[1], qint16(90 ^ 28));
    // A wrong password gives -999 rather than a wrong score.
    QCOMPARE(int(enc.PointDecrypt("other", pair[0], pair[1])), -999);
    QCOMPARE(raisedNumber([&] { enc.PointEncrypt(QString(32768, 'p'), 1); }), kOverflow);
}

// StrToNum keeps only ASCII digits, in order, and left-pads them with zeros to eight; longer
// results stay whole. For example "-1.5" keeps 1 and 5 and gives 00000015.
void TestEncrypt::strToNum_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("expected");
    QTest::newRow("letters dropped") << "A1B2" << "00000012";
    QTest::newRow("leading zeros kept") << "0012" << "00000012";
    QTest::newRow("eight digits") << "24681357" << "24681357";
    QTest::newRow("nine digits") << "246813579" << "246813579";
    QTest::newRow("sign and point dropped") << "-1.5" << "00000015";
    QTest::newRow("full-width digits dropped") << u"１２3"_qs << "00000003";
    QTest::newRow("no digit") << "abc" << "00000000";
    QTest::newRow("empty") << "" << "00000000";
}

void TestEncrypt::strToNum() {
    QFETCH(QString, value);
    QFETCH(QString, expected);
    CEncrypt enc(testSettings());
    QCOMPARE(enc.StrToNum(value), expected);
}

QTEST_APPLESS_MAIN(TestEncrypt)
#include "tst_encrypt.moc"
