// The byte cells of the raw report console: how a cell's text reads and is rewritten.
#include <QtTest>

#include "service/cell_value.h"

using namespace korvex;

// Checks both directions of a console cell: CellByte turns typed text into a byte, CellText turns
// a byte into two upper-case hex digits. Qt Test fills the rows from a _data slot and runs the
// slot of the same name once per row. Text with a foreign character, or a value beyond 32 bits,
// reads as 0.
class TestCellValue : public QObject {
    Q_OBJECT
private slots:
    void cellByte_data();
    void cellByte();
    void cellText_data();
    void cellText();
};

void TestCellValue::cellByte_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected");
    QTest::newRow("1ff keeps the low byte") << "1ff" << 0xFF;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("own prefix 0x1") << "0x1" << 0;
    QTest::newRow("own prefix $1") << "$1" << 0;
    QTest::newRow("sign -1") << "-1" << 0;
    QTest::newRow("sign +1") << "+1" << 0;
    QTest::newRow("leading blank") << " 1" << 0;
    QTest::newRow("trailing blank") << "1 " << 0;
    QTest::newRow("single letter a") << "a" << 0x0A;
    QTest::newRow("upper case") << "AB" << 0xAB;
    QTest::newRow("32-bit maximum") << "FFFFFFFF" << 0xFF;
    QTest::newRow("32-bit value") << "12345678" << 0x78;
    QTest::newRow("beyond 32 bits") << "100000000" << 0;
    // The low byte here is 23, so the expected 0 shows the text was rejected, not cut; the row
    // above ends in 00 and would pass either way.
    QTest::newRow("far beyond 32 bits") << "123456789ABCDEF0123" << 0;
    // Sixteen characters are fine: the limit is on the value, not on the length.
    QTest::newRow("leading zeros within 32 bits") << "0000000000000042" << 0x42;
    QTest::newRow("other character") << "1g" << 0;
    QTest::newRow("non-latin digit") << QString(QChar(0x0661)) << 0;
}

void TestCellValue::cellByte()
{
    QFETCH(QString, text);
    QFETCH(int, expected);
    QCOMPARE(int(CellByte(text)), expected);
}

void TestCellValue::cellText_data()
{
    QTest::addColumn<int>("byte");
    QTest::addColumn<QString>("expected");
    QTest::newRow("0") << 0 << "00";
    QTest::newRow("a") << 0x0A << "0A";
    QTest::newRow("ff") << 0xFF << "FF";
    QTest::newRow("7c") << 0x7C << "7C";
}

void TestCellValue::cellText()
{
    QFETCH(int, byte);
    QFETCH(QString, expected);
    QCOMPARE(CellText(uint8_t(byte)), expected);
}

QTEST_APPLESS_MAIN(TestCellValue)
#include "tst_cell_value.moc"
