// The command packet: layout of every output report the tool builds, and the
// byte routines that fill it.
#include <QtTest>

#include <vector>

#include "device/command_packet.h"

using namespace korvex;

// Checks buildCommand() and the byte helpers under it against fixed byte positions. A packet is
// 517 bytes: a zero, the sequence number, the code, a two-byte length and room for 512 payload
// bytes, zero where unused. Qt Test calls a _data() slot first, then the slot of the same name
// once per row, which fetches its columns by name. The slots share no state. The metatype
// declaration lets a byte vector be a table column.
Q_DECLARE_METATYPE(std::vector<uint8_t>)

class TestCommandPacket : public QObject {
    Q_OBJECT
private slots:
    void buildsHeaderPayloadAndZeroTail_data();
    void buildsHeaderPayloadAndZeroTail();
    void payloadLongerThan512IsCut();
    void readBackRequestCarriesLengthWithoutPayload();
    void lengthBytesAreHighByteFirst_data();
    void lengthBytesAreHighByteFirst();
    void copyBytesCopiesExactlyCount_data();
    void copyBytesCopiesExactlyCount();
};

void TestCommandPacket::buildsHeaderPayloadAndZeroTail_data()
{
    // Columns are int so that plain literals can be streamed into them; QFETCH must name the same
    // type, and the test narrows to uint8_t itself.
    QTest::addColumn<int>("seq");
    QTest::addColumn<int>("code");
    QTest::addColumn<std::vector<uint8_t>>("payload");

    std::vector<uint8_t> chunk512(512);
    // Neighbouring bytes differ (3, 10, 17, ...), so a payload copied one place off would fail the
    // comparison. The pattern repeats after 256 bytes.
    for (size_t i = 0; i < chunk512.size(); ++i)
        chunk512[i] = uint8_t(i * 7 + 3);
    std::vector<uint8_t> chunk300(chunk512.begin(), chunk512.begin() + 300);

    QTest::newRow("open 0x15, first of a procedure") << 0xF0 << 0x15 << std::vector<uint8_t>{};
    QTest::newRow("part1 parameter") << 0x01 << 0x12 << std::vector<uint8_t>{0, 0, 0, 0};
    QTest::newRow("part2 parameter")
        << 0x01 << 0x12 << std::vector<uint8_t>{0x00, 0x20, 0x01, 0x00};
    QTest::newRow("erase part2") << 0x02 << 0x10 << std::vector<uint8_t>{0x20, 0x20};
    QTest::newRow("full chunk") << 0x03 << 0x11 << chunk512;
    QTest::newRow("300-byte chunk") << 0x0F << 0x11 << chunk300;
    QTest::newRow("one-byte chunk") << 0x00 << 0x11 << std::vector<uint8_t>{0xA5};
    // 1,000,000 is 0x000F4240, written high byte first.
    QTest::newRow("size 1,000,000") << 0x07 << 0x13 << std::vector<uint8_t>{0x00, 0x0F, 0x42, 0x40};
    QTest::newRow("I2C read index 10") << 0x0A << 0x18 << std::vector<uint8_t>{0x79, 0x0A};
    QTest::newRow("status query") << 0xF0 << 0x08 << std::vector<uint8_t>{};
}

void TestCommandPacket::buildsHeaderPayloadAndZeroTail()
{
    QFETCH(int, seq);
    QFETCH(int, code);
    QFETCH(std::vector<uint8_t>, payload);

    // The cast loses nothing: the longest payload in the table is 512 bytes.
    const uint16_t length = uint16_t(payload.size());
    const CommandPacket p = buildCommand(uint8_t(seq), uint8_t(code), length, payload.data(),
                                         payload.size());

    QCOMPARE(p.bytes.size(), size_t(517));
    QCOMPARE(p.bytes[0], uint8_t(0));
    QCOMPARE(p.bytes[1], uint8_t(seq));
    QCOMPARE(p.bytes[2], uint8_t(code));
    QCOMPARE(p.bytes[3], uint8_t(length >> 8));
    QCOMPARE(p.bytes[4], uint8_t(length & 0xFF));
    QCOMPARE(p.seq(), uint8_t(seq));
    QCOMPARE(p.code(), uint8_t(code));
    QCOMPARE(p.length(), length);
    for (size_t i = 0; i < payload.size(); ++i)
        QCOMPARE(p.bytes[5 + i], payload[i]);
    // The tail starts right after the payload: at 305 for the 300-byte chunk, at 5 for an empty
    // one. A full chunk ends at 517, so the loop does not run.
    for (size_t i = 5 + payload.size(); i < p.bytes.size(); ++i) {
        if (p.bytes[i] != 0)
            QFAIL(qPrintable(QStringLiteral("byte %1 is not 0").arg(i)));
    }
}

void TestCommandPacket::payloadLongerThan512IsCut()
{
    // The source is 188 bytes longer than the payload area, while the length passed separately
    // stays 512.
    std::vector<uint8_t> big(700, 0xCC);
    const CommandPacket p = buildCommand(0x03, 0x11, 512, big.data(), big.size());
    QCOMPARE(p.length(), uint16_t(512));
    QCOMPARE(p.bytes[5], uint8_t(0xCC));
    QCOMPARE(p.bytes[516], uint8_t(0xCC)); // the last byte of the packet, nothing beyond
}

void TestCommandPacket::readBackRequestCarriesLengthWithoutPayload()
{
    const CommandPacket p = buildCommand(0x02, 0x14, 120);
    QCOMPARE(p.bytes[3], uint8_t(0x00));
    QCOMPARE(p.bytes[4], uint8_t(0x78));
    for (size_t i = 5; i < p.bytes.size(); ++i)
        QCOMPARE(p.bytes[i], uint8_t(0));
}

void TestCommandPacket::lengthBytesAreHighByteFirst_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("high");
    QTest::addColumn<int>("low");
    QTest::newRow("512") << 512 << 0x02 << 0x00;
    QTest::newRow("300") << 300 << 0x01 << 0x2C;
    QTest::newRow("1") << 1 << 0x00 << 0x01;
    QTest::newRow("64") << 64 << 0x00 << 0x40;
    QTest::newRow("488") << 488 << 0x01 << 0xE8;
    QTest::newRow("120") << 120 << 0x00 << 0x78;
    QTest::newRow("0") << 0 << 0x00 << 0x00;
    QTest::newRow("0xFFFF") << 0xFFFF << 0xFF << 0xFF;
}

void TestCommandPacket::lengthBytesAreHighByteFirst()
{
    QFETCH(int, value);
    QFETCH(int, high);
    QFETCH(int, low);
    QCOMPARE(HighByteOf(uint16_t(value)), uint8_t(high));
    QCOMPARE(LowByteOf(uint16_t(value)), uint8_t(low));
    // The length goes into the header as given, even with no payload: 0xFFFF is not cut to 512.
    const CommandPacket p = buildCommand(0x01, 0x11, uint16_t(value));
    QCOMPARE(p.bytes[3], uint8_t(high));
    QCOMPARE(p.bytes[4], uint8_t(low));
}

void TestCommandPacket::copyBytesCopiesExactlyCount_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("0 copies nothing") << 0;
    QTest::newRow("-1 copies nothing") << -1;
    // The smallest int32_t has no positive counterpart, so negating it would overflow.
    QTest::newRow("INT32_MIN copies nothing") << int(INT32_MIN);
    QTest::newRow("1") << 1;
    QTest::newRow("64") << 64;
    QTest::newRow("512") << 512;
}

void TestCommandPacket::copyBytesCopiesExactlyCount()
{
    QFETCH(int, count);
    std::vector<uint8_t> src(512);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = uint8_t(i + 1);
    // Eight bytes more than the largest count, so a write past the end of a 512-byte copy shows up
    // as a changed 0xEE.
    std::vector<uint8_t> dest(520, 0xEE);

    // The count comes back unchanged, negative ones included: -1 returns -1.
    QCOMPARE(CopyBytes(dest.data(), src.data(), count), int32_t(count));

    // Negative counts become 0 before the cast; size_t(-1) would send the loop far past both
    // buffers.
    const size_t copied = count > 0 ? size_t(count) : 0;
    for (size_t i = 0; i < copied; ++i)
        QCOMPARE(dest[i], src[i]);
    for (size_t i = copied; i < dest.size(); ++i)
        QCOMPARE(dest[i], uint8_t(0xEE));
}

QTEST_GUILESS_MAIN(TestCommandPacket)
#include "tst_command_packet.moc"
