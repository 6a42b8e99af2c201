/*
 * Checks CMD5 in layers. With every tweak setting zero, its 32-digit digest must equal plain MD5
 * of the text's byte image, which pins down how text becomes bytes. MessageToWords is then checked
 * word by word where that image breaks standard padding. finalChange shows how nonzero addends and
 * a mask alter MD5_32 and MD5_8. Helpers convert between hex digests and little-endian 32-bit
 * words, so that expected values are computed rather than copied.
 */
#include "digest/md5.h"
#include "digesttest.h"

#include <QCryptographicHash>
#include <QtTest>

using digest::CMD5;

namespace {

// Addends are written in decimal and the mask as 0x plus eight hex digits; badSettings shows that
// other forms are rejected.
platform::Settings tweak(quint32 a1, quint32 a2, quint32 a3, quint32 a4, quint32 mask) {
    platform::Settings s;
    const quint32 values[] = {a1, a2, a3, a4};
    for (int i = 0; i < 4; ++i) s.set("digest", QString("tweak_addend%1").arg(i + 1), QString::number(values[i]));
    s.set("digest", "tweak_mask", QString("0x%1").arg(mask, 8, 16, QChar('0')));
    return s;
}

const platform::Settings& plain() {
    // All-zero addends and mask leave the digest as plain MD5; the Settings are built once and
    // shared, and a test that changes a key works on a copy.
    static const platform::Settings s = tweak(0, 0, 0, 0, 0);
    return s;
}

QString md5Upper(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().toUpper());
}

// A digest's words: each 8 digits are a word's bytes from the lowest.
QList<quint32> wordsOf(const QString& hex) {
    const QByteArray b = QByteArray::fromHex(hex.toLatin1());
    QList<quint32> words;
    // Bytes 0 to 3 make word 0 with byte 0 lowest, so "01000000" is the word 1; trailing bytes
    // short of a whole word are dropped.
    for (int i = 0; i + 4 <= b.size(); i += 4)
        words << (quint32(quint8(b[i])) | quint32(quint8(b[i + 1])) << 8 | quint32(quint8(b[i + 2])) << 16 |
                  quint32(quint8(b[i + 3])) << 24);
    return words;
}

// Inverse of wordsOf: each word's bytes from the lowest, as uppercase hex.
QString hexOf(const QList<quint32>& words) {
    QByteArray b;
    for (quint32 w : words)
        for (int i = 0; i < 4; ++i) b += char(w >> (8 * i));
    return QString::fromLatin1(b.toHex().toUpper());
}

// MD5_8 of a text from its plain 32-digit digest: the words summed with extra, masked.
QString foldedWords(const QString& hex32, quint32 extra, quint32 mask) {
    // The sum wraps modulo 2^32; for the words 1, 2, 3 and 4 with extra and mask 0, the sum 10 is
    // written as "0A000000".
    quint32 s = extra;
    for (quint32 w : wordsOf(hex32)) s += w;
    return hexOf({s ^ mask});
}

}  // namespace

class TestMd5 : public QObject {
    Q_OBJECT
private slots:
    void rfcSuite_data();
    void rfcSuite();
    void byteImage_data();
    void byteImage();
    void messageWords_data();
    void messageWords();
    void finalChange();
    void shippedConstants();
    void badSettings_data();
    void badSettings();
};

void TestMd5::rfcSuite_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty") << "" << "D41D8CD98F00B204E9800998ECF8427E";
    QTest::newRow("a") << "a" << "0CC175B9C0F1B6A831C399E269772661";
    QTest::newRow("abc") << "abc" << "900150983CD24FB0D6963F7D28E17F72";
    QTest::newRow("message digest") << "message digest" << "F96B697D7CB7938D525A2F31AAF161D0";
    QTest::newRow("alphabet") << "abcdefghijklmnopqrstuvwxyz" << "C3FCD3D76192E4007DFB496CCA67E13B";
    QTest::newRow("alphanumeric") << "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                                  << "D174AB98D277D9F5A5611C2C9F419D9F";
    QTest::newRow("eighty digits") << QString("1234567890").repeated(8) << "57EDF4A22BE3C955AC49DA2E2107B67A";
}

// With the final change neutral the digest is plain MD5 of the ASCII bytes.
void TestMd5::rfcSuite() {
    QFETCH(QString, text);
    QFETCH(QString, expected);
    const CMD5 md5(plain());
    QCOMPARE(md5.MD5_32(text), expected);
    // With zero tweaks, MD5_8 is the wrapped sum of the four words of MD5_32.
    QCOMPARE(md5.MD5_8(text), foldedWords(expected, 0, 0));
}

void TestMd5::byteImage_data() {
    // Every row's image is the text's own length and ends where RFC 1321's padding
    // starts, so plain MD5 of the image is the oracle.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("image");
    const QString x55(55, 'x'), x60(60, 'x'), x63(63, 'x');
    // The lengths put the end of the text on both sides of 56 and 64 bytes, where the padding and
    // the bit length move on to a further block.
    for (int n : {1, 3, 4, 55, 56, 57, 63, 64, 65, 119, 120, 128}) {
        QString text;
        for (int i = 0; i < n; ++i) text += QChar('A' + i % 26);
        QTest::addRow("ascii %d", n) << text << text.toLatin1();
    }
    // 中 is D6D0 in CP936: its lead byte shares the next unit's byte, and its sign
    // extension covers every bit above it in its word
    QTest::newRow("double-byte at 0") << u"中bcd"_qs << QByteArray::fromHex("D0F6FFFF");
    QTest::newRow("double-byte at 1") << u"a中cd"_qs << QByteArray::fromHex("61D0F7FF");
    QTest::newRow("double-byte at 2") << u"ab中d"_qs << QByteArray::fromHex("6162D0F6");
    // As the last unit, 中 leaves only D0 in the image, keeping it as long as the text.
    QTest::newRow("double-byte at 3") << u"abc中"_qs << QByteArray::fromHex("616263D0");
    QTest::newRow("U+8000 is D2AB") << u"a耀cd"_qs << QByteArray::fromHex("61ABF3FF");
    QTest::newRow("double-byte ends a 56-unit text") << x55 + u"中"_qs << x55.toLatin1() + "\xD0";
    QTest::newRow("double-byte ends a 64-unit text") << x63 + u"中"_qs << x63.toLatin1() + "\xD0";
    QTest::newRow("double-byte opens the last word of a block") << x60 + u"中xyz"_qs
                                                                << x60.toLatin1() + "\xD0\xFE\xFF\xFF";
    // Single-byte CP936 codes take one byte like ASCII: 0x80 for the euro sign and 0xFF for
    // U+F8F5.
    QTest::newRow("euro sign is one byte") << u"€abc"_qs << QByteArray::fromHex("80616263");
    QTest::newRow("private use F8F5 is byte FF") << units({0xF8F5, 'a', 'b', 'c'}) << QByteArray::fromHex("FF616263");
    // Units that CP936 cannot map become '?', and so does each half of a surrogate pair.
    QTest::newRow("Thai letter outside CP936") << u"xกyz"_qs << QByteArray("x?yz");
    QTest::newRow("U+0080 outside CP936") << units({'x', 0x80, 'y', 'z'}) << QByteArray("x?yz");
    QTest::newRow("surrogate pair is two units") << u"😀ab"_qs << QByteArray("??ab");
    QTest::newRow("lone surrogate") << units({'a', 0xDC00, 'c', 'd'}) << QByteArray("a?cd");
    // U+0000 stays a zero byte rather than ending the text.
    QTest::newRow("NUL") << units({0, 'b', 'c', 'd'}) << QByteArray("\0bcd", 4);
}

void TestMd5::byteImage() {
    QFETCH(QString, text);
    QFETCH(QByteArray, image);
    // The oracle is plain MD5 of the image, so the rows must keep image and text the same length.
    QCOMPARE(text.size(), image.size());
    const CMD5 md5(plain());
    QCOMPARE(md5.MD5_32(text), md5Upper(image));
}

void TestMd5::messageWords_data() {
    // Images that are no RFC 1321 padding: the padding byte lands under a double-byte
    // code's bits, or the edges of the blocks.
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("count");
    QTest::addColumn<QMap<int, quint32>>("nonZero");
    // Empty text: only the 0x80 padding byte in word 0, and a bit length of 0 in word 14.
    QTest::newRow("empty") << "" << 16 << QMap<int, quint32>{{0, 0x80}};
    // The 0x80 padding at byte 1 is hidden under D6, which already has bit 7 set; the length is 8
    // bits for one unit.
    QTest::newRow("double-byte alone") << u"中"_qs << 16 << QMap<int, quint32>{{0, 0xFFFFD6D0}, {14, 8}};
    QTest::newRow("double-byte then padding") << u"ab中"_qs << 16 << QMap<int, quint32>{{0, 0xD6D06261}, {14, 24}};
    QTest::newRow("double-byte in the second word") << u"abcd中"_qs << 16
                                                    << QMap<int, quint32>{{0, 0x64636261}, {1, 0xFFFFD6D0}, {14, 40}};
    // 55 units end before byte 55, the top byte of word 13, where the 0x80 lands, and 55 × 8 = 440
    // still fits word 14 of the first block.
    QTest::newRow("55 units") << QString(55, QChar(0)) << 16 << QMap<int, quint32>{{13, 0x80000000}, {14, 440}};
    // At 56 units the length no longer fits the first block, so a second one follows, with 448 in
    // word 30.
    QTest::newRow("56 units") << QString(56, QChar(0)) << 32 << QMap<int, quint32>{{14, 0x80}, {30, 448}};
    QTest::newRow("64 units") << QString(64, QChar(0)) << 32 << QMap<int, quint32>{{16, 0x80}, {30, 512}};
}

void TestMd5::messageWords() {
    QFETCH(QString, text);
    QFETCH(int, count);
    using Words = QMap<int, quint32>;
    QFETCH(Words, nonZero);
    const std::vector<quint32> words = digest::MessageToWords(text);
    QCOMPARE(int(words.size()), count);
    // Any word not named in the map must be zero.
    for (int i = 0; i < count; ++i) QCOMPARE(words[i], nonZero.value(i, 0));
}

void TestMd5::finalChange() {
    const QString text = u"00-1A-2B-3C-4D-5EWD-WCAV12345678考场"_qs;
    const QString base = CMD5(plain()).MD5_32(text);
    const QList<quint32> w = wordsOf(base);
    // addends that carry past bit 31 and a mask with bits in every byte
    const quint32 a1 = 0xFFFFFFF0, a2 = 0x00000020, a3 = 0x80000000, a4 = 0x80000001, mask = 0x5AA5C30F;
    const CMD5 md5(tweak(a1, a2, a3, a4, mask));
    // Modulo 2^32, a1 + a2 = 0x10 and a3 + a4 = 1, so words 0 and 1 gain 0x10 and words 2 and 3
    // gain 1 before each is XORed with the mask.
    QCOMPARE(md5.MD5_32(text), hexOf({(w[0] + a1 + a2) ^ mask, (w[1] + a2 + a1) ^ mask, (w[2] + a3 + a4) ^ mask,
                                      (w[3] + a4 + a3) ^ mask}));
    // MD5_8 adds a1 + a2 once to the sum of the plain words and then masks; it is not the sum of
    // the tweaked words.
    QCOMPARE(md5.MD5_8(text), foldedWords(base, a1 + a2, mask));
    // nothing of one call stays for the next
    QCOMPARE(md5.MD5_8(u"abc"_qs), CMD5(tweak(a1, a2, a3, a4, mask)).MD5_8(u"abc"_qs));
    QCOMPARE(md5.MD5_32(text), CMD5(tweak(a1, a2, a3, a4, mask)).MD5_32(text));
}

void TestMd5::shippedConstants() {
    // Empty Settings use the built-in tweak, which must differ from the all-zero one.
    const CMD5 md5{platform::Settings{}};
    const QString d32 = md5.MD5_32(u"abc"_qs), d8 = md5.MD5_8(u"abc"_qs);
    QCOMPARE(d32.size(), 32);
    QCOMPARE(d8.size(), 8);
    QCOMPARE(d32, d32.toUpper());
    QVERIFY(d32 != CMD5(plain()).MD5_32(u"abc"_qs));
}

void TestMd5::badSettings_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    // Values must be unsigned, fit in 32 bits and hold at least one digit; for each bad one, the
    // error description must name its key.
    QTest::newRow("empty addend") << "tweak_addend3" << "";
    QTest::newRow("not a number") << "tweak_addend1" << "abc";
    QTest::newRow("above 32 bits") << "tweak_mask" << "0x1FFFFFFFF";
    QTest::newRow("negative") << "tweak_addend4" << "-1";
    QTest::newRow("bare 0x") << "tweak_mask" << "0x";
}

void TestMd5::badSettings() {
    QFETCH(QString, key);
    QFETCH(QString, value);
    platform::Settings s = plain();
    s.set("digest", key, value);
    const auto e = raised([&] { CMD5 md5(s); });
    QVERIFY(e);
    QVERIFY(e->description().contains(key));
}

QTEST_APPLESS_MAIN(TestMd5)
#include "tst_md5.moc"
