// korvex-sim --usb --vanish-in-chunk: which report's head is the chosen
// download chunk, counted over every part, and only once.
#include <QTest>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/chunk_vanish_trigger.h"

using namespace korvex;

namespace {

// A whole output report as the unit puts it together: report ID 0, sequence
// byte, code, then some payload.
std::vector<uint8_t> report(uint8_t seq, uint8_t code)
{
    std::vector<uint8_t> r(517, 0xA5);
    r[0] = 0;
    r[1] = seq;
    r[2] = code;
    return r;
}

} // namespace

class TestChunkVanishTrigger : public QObject {
    Q_OBJECT

private slots:
    // The reports a host sends, in order; the trigger looks at a report's head
    // whenever it is armed and else takes the report whole. Where it fires
    // (-1: nowhere).
    void firesAtTheChosenChunk_data()
    {
        QTest::addColumn<int>("chunk");
        QTest::addColumn<QByteArray>("codes");
        QTest::addColumn<int>("headBytes");
        QTest::addColumn<int>("firesAt");
        const QByteArray part1 = QByteArray::fromHex("12101311111111");
        // Part1's select, erase, size and two chunks, then part2's, then finish.
        const QByteArray twoParts = QByteArray::fromHex("1210131111121013111116");
        QTest::newRow("the first chunk, after select, erase and size") << 1 << part1 << 2 << 3;
        QTest::newRow("the third chunk of one part") << 3 << part1 << 2 << 5;
        QTest::newRow("the third chunk is the second part's first") << 3 << twoParts << 2 << 8;
        QTest::newRow("the last chunk sent") << 4 << twoParts << 2 << 9;
        QTest::newRow("more chunks than the host sends") << 5 << twoParts << 2 << -1;
        QTest::newRow("a read-back (0x14) is no chunk")
            << 1 << QByteArray::fromHex("141411") << 2 << 2;
        QTest::newRow("0: never") << 0 << part1 << 2 << -1;
        // A head shorter than two bytes is a whole short transfer, never the chunk.
        QTest::newRow("a one-byte head") << 1 << part1 << 1 << -1;
    }
    void firesAtTheChosenChunk()
    {
        QFETCH(int, chunk);
        QFETCH(QByteArray, codes);
        QFETCH(int, headBytes);
        QFETCH(int, firesAt);
        ChunkVanishTrigger t{size_t(chunk)};
        int fired = -1;
        for (int i = 0; i < codes.size() && fired < 0; ++i) {
            const std::vector<uint8_t> r = report(uint8_t(i), uint8_t(codes[i]));
            if (t.armed() && t.startsVanish(r.data() + 1, size_t(headBytes)))
                fired = i;
            else
                t.reportTaken(r);
        }
        QCOMPARE(fired, firesAt);
        QCOMPARE(t.fired(), firesAt >= 0);
        if (firesAt >= 0)
            QCOMPARE(t.chunksTaken(), size_t(chunk - 1));
    }

    // Once fired it is spent: not armed, and no later head fires it again.
    void firesOnce()
    {
        ChunkVanishTrigger t{1};
        const std::vector<uint8_t> chunk = report(7, 0x11);
        QVERIFY(t.armed());
        QVERIFY(t.startsVanish(chunk.data() + 1, ChunkVanishTrigger::kHeadBytes));
        QVERIFY(!t.armed());
        QVERIFY(!t.startsVanish(chunk.data() + 1, ChunkVanishTrigger::kHeadBytes));
        QVERIFY(!t.startsVanish(nullptr, 0));
    }
};

QTEST_APPLESS_MAIN(TestChunkVanishTrigger)
#include "tst_chunk_vanish_trigger.moc"
