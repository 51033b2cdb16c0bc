// The decimal / hexadecimal text conversions behind the card-record key filter.
#include <QtTest>

#include <QRandomGenerator>

#include "service/core/numeric_text.h"

using namespace korvex;

// Pins down the conversions between decimal text, hex text, bytes and 64-bit numbers. A decimal
// key goes through DecimalToHex64 to sixteen hex digits and through HexToInt64 to a signed 64-bit
// value, and the round-trip tests run that path as a whole. Values that are too large saturate to
// all ones instead of wrapping. Bad characters are treated differently on the two sides: the hex
// functions count them as 0, while the decimal one throws InvalidIntegerError.
class TestNumericText : public QObject {
    Q_OBJECT
private slots:
    void hexDigitValue_data();
    void hexDigitValue();
    void hexDigitValueEmptyText();
    void hexToBytes_data();
    void hexToBytes();
    void decimalToHex64_data();
    void decimalToHex64();
    void decimalToHex64RejectsNonDigits_data();
    void decimalToHex64RejectsNonDigits();
    void hexToInt64_data();
    void hexToInt64();
    void roundTripThroughKeyFilterPath_data();
    void roundTripThroughKeyFilterPath();
    void decimalToHex64AgreesWithStandardConversion();
    void highAndLowByte();
};

void TestNumericText::hexDigitValue_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected");
    QTest::newRow("0") << "0" << 0;
    QTest::newRow("9") << "9" << 9;
    QTest::newRow("A") << "A" << 10;
    QTest::newRow("a") << "a" << 10;
    QTest::newRow("F") << "F" << 15;
    QTest::newRow("f") << "f" << 15;
    QTest::newRow("G") << "G" << 0;
    QTest::newRow("g") << "g" << 0;
    QTest::newRow("blank") << " " << 0;
    QTest::newRow("rest ignored") << "b7" << 11;
    QTest::newRow("non-latin") << QString(QChar(0x00C4)) << 0;
    // Unicode classes U+FF11 as a decimal digit, so QChar::isDigit would accept it; here just the
    // ASCII digits and letters count.
    QTest::newRow("fullwidth digit") << QString(QChar(0xFF11)) << 0;
}

void TestNumericText::hexDigitValue()
{
    QFETCH(QString, text);
    QFETCH(int, expected);
    QCOMPARE(HexDigitValue(text), expected);
}

void TestNumericText::hexDigitValueEmptyText()
{
    // Callers always pass one character; an empty text must not read out of bounds.
    QCOMPARE(HexDigitValue(QString()), 0);
}

void TestNumericText::hexToBytes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("empty") << "" << QByteArray();
    // With an odd count the first digit forms a byte of its own, as if a 0 stood before it: 0A BC,
    // not AB 0C.
    QTest::newRow("odd ABC") << "ABC" << QByteArray("\x0A\xBC", 2);
    // The g counts as 0 but keeps its place: 1 * 16 + 0 = 0x10.
    QTest::newRow("1g") << "1g" << QByteArray("\x10", 1);
    QTest::newRow("single digit") << "f" << QByteArray("\x0F", 1);
    QTest::newRow("lower and upper") << "aBcD" << QByteArray("\xAB\xCD", 2);
    // The explicit length is needed because the data starts with a zero byte, at which a plain C
    // string would end.
    QTest::newRow("non-hex counts 0") << "zz01" << QByteArray("\x00\x01", 2);
    QTest::newRow("0102") << "0102" << QByteArray("\x01\x02", 2);
}

void TestNumericText::hexToBytes()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, expected);
    const std::vector<uint8_t> bytes = HexToBytes(text);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())),
             expected);
}

void TestNumericText::decimalToHex64_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    const QString allF(16, QLatin1Char('F'));
    QTest::newRow("empty") << ""
                           << "0000000000000000";
    QTest::newRow("0") << "0"
                       << "0000000000000000";
    QTest::newRow("255") << "255"
                         << "00000000000000FF";
    QTest::newRow("64") << "64"
                        << "0000000000000040";
    QTest::newRow("leading zeros") << "000065"
                                   << "0000000000000041";
    // Nineteen digits always fit in 64 bits, as 10^19 - 1 is below 2^64; the limit matters from
    // twenty on.
    QTest::newRow("19 nines") << "9999999999999999999"
                              << "8AC7230489E7FFFF";
    QTest::newRow("max by conversion") << "18446744073709551615" << allF;
    QTest::newRow("max - 1") << "18446744073709551614"
                             << "FFFFFFFFFFFFFFFE";
    // One above the maximum gives all F; wrapping round would give zero.
    QTest::newRow("2^64 by comparison") << "18446744073709551616" << allF;
    QTest::newRow("twenty nines") << QString(20, QLatin1Char('9')) << allF;
    // Twenty characters are compared with the maximum digit by digit. The leading 0 is below 1,
    // which settles it, and the nines after it must not count as larger.
    QTest::newRow("smaller first digit stops comparison") << "09999999999999999999"
                                                          << "8AC7230489E7FFFF";
    // The texts agree up to the 18th digit, where 5 is below 6. The value is 16 below the maximum,
    // hence EF at the end.
    QTest::newRow("equal prefix then smaller") << "18446744073709551599"
                                               << "FFFFFFFFFFFFFFEF";
    // More than twenty characters saturate by length alone, even though the value is 1.
    QTest::newRow("21 chars worth 1") << QString(20, QLatin1Char('0')) + "1" << allF;
    // The length is judged before the characters, so this returns all F and does not throw.
    QTest::newRow("21 non-digits saturate unread") << QString(21, QLatin1Char('x')) << allF;
    QTest::newRow("2^63") << "9223372036854775808"
                          << "8000000000000000";
}

void TestNumericText::decimalToHex64()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(DecimalToHex64(text), expected);
}

void TestNumericText::decimalToHex64RejectsNonDigits_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("letter") << "12a";
    QTest::newRow("sign") << "-1";
    QTest::newRow("plus") << "+1";
    QTest::newRow("blank") << " 1";
    // As a character x sorts above 8, so a bare comparison would call this too large and return
    // all F. The digit check has to come first.
    QTest::newRow("20 chars, bad digit in compared prefix") << "1x446744073709551615";
    // The comparison ends at the leading 0, so the x at the end is left for the conversion to
    // find.
    QTest::newRow("20 chars, bad digit after smaller one") << "0999999999999999999x";
    QTest::newRow("arabic-indic digit") << QString(QChar(0x0661));
}

void TestNumericText::decimalToHex64RejectsNonDigits()
{
    QFETCH(QString, text);
    QVERIFY_THROWS_EXCEPTION(InvalidIntegerError, DecimalToHex64(text));
    // The call is repeated because the macro above checks the exception type but gives no access
    // to its message.
    try {
        DecimalToHex64(text);
    } catch (const InvalidIntegerError &e) {
        QVERIFY(QString::fromStdString(e.what()).contains("is not a valid integer value"));
    }
}

void TestNumericText::hexToInt64_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("expected");
    QTest::newRow("empty") << "" << qint64(0);
    QTest::newRow("0102") << "0102" << qint64(258);
    QTest::newRow("odd 102") << "102" << qint64(258);
    // Seventeen digits saturate to all ones, which reads as -1 when signed.
    QTest::newRow("17 digits") << "10000000000000000" << qint64(-1);
    QTest::newRow("sixteen F") << QString(16, QLatin1Char('F')) << qint64(-1);
    QTest::newRow("high bit set") << "8000000000000000" << std::numeric_limits<qint64>::min();
    QTest::newRow("largest positive") << "7FFFFFFFFFFFFFFF" << std::numeric_limits<qint64>::max();
    QTest::newRow("non-hex as 0") << "1g" << qint64(0x10);
    QTest::newRow("one byte") << "ff" << qint64(255);
}

void TestNumericText::hexToInt64()
{
    QFETCH(QString, text);
    QFETCH(qint64, expected);
    QCOMPARE(HexToInt64(text), expected);
}

void TestNumericText::roundTripThroughKeyFilterPath_data()
{
    QTest::addColumn<QString>("decimal");
    QTest::addColumn<quint64>("expected");
    QTest::newRow("1") << "1" << quint64(1);
    QTest::newRow("64") << "64" << quint64(64);
    QTest::newRow("65") << "65" << quint64(65);
    QTest::newRow("max") << "18446744073709551615" << ~quint64(0);
    QTest::newRow("12345678901234567890")
        << "12345678901234567890" << quint64(12345678901234567890ull);
}

void TestNumericText::roundTripThroughKeyFilterPath()
{
    QFETCH(QString, decimal);
    QFETCH(quint64, expected);
    // Keys from 2^63 up come back negative, so the cast to unsigned restores the value before
    // comparing.
    QCOMPARE(quint64(HexToInt64(DecimalToHex64(decimal))), expected);
}

// Every power of ten, its neighbours and a spread of seeded random values read
// the same as the standard library's conversion.
void TestNumericText::decimalToHex64AgreesWithStandardConversion()
{
    std::vector<quint64> values{0, 1, ~quint64(0), ~quint64(0) - 1, quint64(1) << 63};
    quint64 power = 1;
    for (int i = 0; i < 20; ++i) {
        values.insert(values.end(), {power - 1, power, power + 1});
        // 10^19 is the last power of ten below 2^64, so another multiplication would overflow.
        if (i < 19)
            power *= 10;
    }
    // A fixed seed gives the same values in each run, so a failure can be repeated.
    QRandomGenerator rng(20261215);
    // The growing shift spreads the lengths: unshifted values use up to 64 bits, those shifted by
    // 63 are 0 or 1.
    for (int i = 0; i < 2000; ++i)
        values.push_back(rng.generate64() >> (i % 64));
    for (quint64 v : values) {
        const QString decimal = QString::number(v);
        const QString expected = QStringLiteral("%1").arg(v, 16, 16, QLatin1Char('0')).toUpper();
        QCOMPARE(DecimalToHex64(decimal), expected);
        QCOMPARE(quint64(HexToInt64(expected)), v);
    }
}

void TestNumericText::highAndLowByte()
{
    QCOMPARE(HighByteOf(0x1234), uint8_t(0x12));
    QCOMPARE(LowByteOf(0x1234), uint8_t(0x34));
    // A zero byte beside FF shows that nothing leaks from one half into the other.
    QCOMPARE(HighByteOf(0x00FF), uint8_t(0x00));
    QCOMPARE(LowByteOf(0xFF00), uint8_t(0x00));
}

QTEST_APPLESS_MAIN(TestNumericText)
#include "tst_numeric_text.moc"
