// The status query (sendStatusQuery, awaitStatusAnswer) and the I2C query
// (i2cRead) over a unit session on the model-backed fake unit.
#include <QtTest>

#include <cerrno>

#include "device/command_packet.h"
#include "service_rig_helpers.h"
#include "support/session_rig.h"
#include "upgrade/procedures.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

// "W 00  " and "XX " for each byte shown.
QString dumpOf(const std::vector<uint8_t> &shown)
{
    // The leading 00 is fixed text, so callers pass only the bytes after a report's first one.
    // Each byte is padded to two digits and followed by a space, the last one too: F0 08 gives "W
    // 00  F0 08 ".
    QString line = QStringLiteral("W 00  ");
    for (uint8_t b : shown)
        line += QStringLiteral("%1 ").arg(b, 2, 16, QLatin1Char('0')).toUpper();
    return line;
}

std::vector<uint8_t> statusBytes(size_t shownCount)
{
    // The rest stays zero, and the size checks keep a count of 0 or 1 from writing past the end. A
    // 65-byte report shows 64 bytes: F0, 08 and 62 zeros.
    std::vector<uint8_t> bytes(shownCount, 0);
    if (shownCount > 0)
        bytes[0] = 0xF0;
    if (shownCount > 1)
        bytes[1] = 0x08;
    return bytes;
}

std::vector<uint8_t> i2cBytes(uint8_t seq, uint8_t index)
{
    // One less than the packet, because dumpOf prints the leading 00 itself.
    std::vector<uint8_t> bytes(kPacketSize - 1, 0);
    bytes[0] = seq;
    bytes[1] = 0x18;
    bytes[2] = 0x00;
    bytes[3] = 0x02;
    bytes[4] = 0x79;
    // Only this byte and the sequence number differ between passes; 79 and the index are the
    // payload the model is later checked for.
    bytes[5] = index;
    return bytes;
}

SessionRig::Prepare withOutputReport(int bytes)
{
    // The count is captured by value because the lambda runs inside open, after this function has
    // returned.
    return [bytes](FakeKorvexDevice &d) {
        d.devSetup().info.caps.OutputReportByteLength = uint16_t(bytes);
    };
}

} // namespace

// Qt Test runs each slot once for every row of the _data slot of the same name, or once if there
// is none. Each test builds its own SessionRig, so sequence numbers start afresh and no fault
// carries over.
class TestStatusQueries : public QObject {
    Q_OBJECT

private slots:
    void statusQueryShowsWhatWasWritten_data();
    void statusQueryShowsWhatWasWritten();
    void statusQueryWriteError_data();
    void statusQueryWriteError();
    void statusAnswer_data();
    void statusAnswer();

    void i2cReadElevenPackets();
    void i2cReadFailedThirdWrite();
    void i2cReadLongOutputReportSendsThePacketOnly();
    void i2cReadTimeout();
    void i2cReadUnitRemoved();
};

// ---------------------------------------------------------------------------

void TestStatusQueries::statusQueryShowsWhatWasWritten_data()
{
    QTest::addColumn<int>("outputLength");
    // Counts the leading 00, and equals the smaller of the report length and 517.
    QTest::addColumn<int>("writtenLength");

    QTest::newRow("517-byte output report") << 517 << 517;
    QTest::newRow("shorter report cuts the packet") << 65 << 65;
    // Only the packet's 517 bytes exist; nothing beyond them is sent or shown.
    QTest::newRow("longer report: the packet only") << 1024 << 517;
}

void TestStatusQueries::statusQueryShowsWhatWasWritten()
{
    QFETCH(int, outputLength);
    QFETCH(int, writtenLength);

    SessionRig rig;
    FakeKorvexDevice &dev = rig.open(withOutputReport(outputLength));
    rig.session->stop(); // not touched by the status query
    const uint32_t start = rig.clock.tickMs();

    QVERIFY(sendStatusQuery(*rig.session).ok());

    const auto written = dev.written();
    QCOMPARE(written.size(), size_t(1));
    QCOMPARE(int(written[0].size()), writtenLength);
    QCOMPARE(written[0][0], uint8_t(0x00));
    // The written length includes the leading 00 that dumpOf adds as text, hence the minus one:
    // 517 written, 516 shown.
    QCOMPARE(rig.events.lines, QStringList{dumpOf(statusBytes(size_t(writtenLength) - 1))});
    QCOMPARE(rig.session->seqNo(), uint8_t(0x01));
    QVERIFY(rig.session->stopRequested());
    // Not waited for.
    QCOMPARE(rig.clock.tickMs(), start);
    QVERIFY(!rig.session->replied());
}

void TestStatusQueries::statusQueryWriteError_data()
{
    QTest::addColumn<uint32_t>("code");
    QTest::addColumn<QString>("hex");

    QTest::newRow("EIO") << uint32_t(EIO) << "5";
    // ETIMEDOUT is 110 on Linux, which is 6E in hex; EIO alone has no letter digit to show the
    // case.
    QTest::newRow("ETIMEDOUT, upper-case hex") << uint32_t(ETIMEDOUT) << "6E";
}

void TestStatusQueries::statusQueryWriteError()
{
    QFETCH(uint32_t, code);
    QFETCH(QString, hex);

    SessionRig rig;
    rig.open([&](FakeKorvexDevice &d) {
        // Writes are counted from 0, so the very first one fails.
        d.model().faults().failWritesFrom = 0;
        d.setWriteErrorCode(code);
    });

    const Error e = sendStatusQuery(*rig.session);

    QCOMPARE(e.code(), ErrorCode::WriteError);
    QCOMPARE(e.systemError(), int(code));
    // The error is the only line: a failed status query tells no packet dump, whereas i2cRead
    // tells its dump before the write.
    QCOMPARE(rig.events.lines,
             QStringList{QStringLiteral("WRITE ERROR: %1 (%2)").arg(systemErrorText(code), hex)});
    // The sequence moves on whether or not the query went out.
    QCOMPARE(rig.session->seqNo(), uint8_t(0x01));
}

void TestStatusQueries::statusAnswer_data()
{
    QTest::addColumn<QString>("unit"); // "answers", "silent", "goes"
    QTest::addColumn<int>("code");
    QTest::addColumn<uint32_t>("waitedMs");
    QTest::newRow("answered within the second") << "answers" << int(ErrorCode::None) << 50u;
    QTest::newRow("no answer in a second") << "silent" << int(ErrorCode::NoAnswer) << 1000u;
    // The unit is unplugged on the third step; 150 ms matches three steps of 50 ms, the time the
    // answered row takes.
    QTest::newRow("the unit goes") << "goes" << int(ErrorCode::Removed) << 150u;
}

void TestStatusQueries::statusAnswer()
{
    QFETCH(QString, unit);
    QFETCH(int, code);
    QFETCH(uint32_t, waitedMs);

    SessionRig rig;
    FakeKorvexDevice &dev = rig.open([&](FakeKorvexDevice &d) {
        // The "goes" row needs its reply dropped too, or the answer would arrive before the third
        // step and end the wait early.
        if (unit != QLatin1String("answers"))
            d.model().faults().dropAllReplies = true;
    });
    int steps = 0;
    rig.link->onStep = [&] {
        if (++steps == 3 && unit == QLatin1String("goes"))
            dev.unplug();
    };
    QVERIFY(sendStatusQuery(*rig.session).ok());
    const uint32_t start = rig.clock.tickMs();

    const Error e = awaitStatusAnswer(*rig.session, 1000);

    QCOMPARE(int(e.code()), code);
    QCOMPARE(rig.clock.tickMs() - start, waitedMs);
    QCOMPARE(rig.events.replies.size(), size_t(unit == QLatin1String("answers") ? 1 : 0));
    if (code == int(ErrorCode::None)) {
        // Index 0 is the byte before the echoed pair, just as the query carries F0 08 after its
        // leading 00.
        QCOMPARE(uint8_t(rig.events.replies[0][1]), uint8_t(0xF0)); // the answer echoes the query
        QCOMPARE(uint8_t(rig.events.replies[0][2]), uint8_t(0x08));
    }
}

// ---------------------------------------------------------------------------

void TestStatusQueries::i2cReadElevenPackets()
{
    SessionRig rig;
    FakeKorvexDevice &dev = rig.open();

    QVERIFY(i2cRead(*rig.session).ok());

    QCOMPARE(rig.events.lines.size(), 11);
    for (int i = 0; i < 11; ++i)
        QCOMPARE(rig.events.lines[i], dumpOf(i2cBytes(expectedSeq(size_t(i)), uint8_t(i))));
    // Checks what the unit took in, apart from the log, so a correct dump of a wrongly sent packet
    // would still fail.
    const auto &c = dev.model().commands();
    QCOMPARE(c.size(), size_t(11));
    for (size_t i = 0; i < c.size(); ++i) {
        QCOMPARE(c[i].seq, expectedSeq(i));
        QCOMPARE(c[i].code, uint8_t(0x18));
        QCOMPARE(c[i].payload, (std::vector<uint8_t>{0x79, uint8_t(i)}));
    }
    // Eleven packets use 0x00 to 0x0A, which leaves 0x0B as the next number.
    QCOMPARE(rig.session->seqNo(), uint8_t(0x0B));
    QCOMPARE(rig.events.replies.size(), size_t(11));
}

void TestStatusQueries::i2cReadFailedThirdWrite()
{
    SessionRig rig;
    FakeKorvexDevice &dev = rig.open(
        [](FakeKorvexDevice &d) { d.model().faults().failWritesFrom = 2; });

    const Error e = i2cRead(*rig.session);

    QCOMPARE(e.code(), ErrorCode::WriteError);
    // The message counts passes from 1, so the write with index 2 is pass 3.
    QVERIFY2(e.message().startsWith(QStringLiteral("I2C pass 3 of 11")), qPrintable(e.message()));
    // The third line is told before its write fails; the failure tells none.
    QCOMPARE(rig.events.lines.size(), 3);
    QCOMPARE(rig.events.lines[2], dumpOf(i2cBytes(0x02, 2)));
    QCOMPARE(dev.model().commands().size(), size_t(2));
    // Stays at the failed packet's number, unlike the status query, which moves on even when its
    // write fails.
    QCOMPARE(rig.session->seqNo(), uint8_t(0x02));
}

void TestStatusQueries::i2cReadLongOutputReportSendsThePacketOnly()
{
    SessionRig rig;
    FakeKorvexDevice &dev = rig.open(withOutputReport(1024));

    QVERIFY(i2cRead(*rig.session).ok());

    const auto written = dev.written();
    QCOMPARE(written.size(), size_t(11));
    // The report length of 1024 must not pad the packet beyond its 517 bytes.
    for (const auto &report : written)
        QCOMPARE(report.size(), kPacketSize);
    QCOMPARE(rig.events.lines.size(), 11);
    QCOMPARE(rig.events.lines[10], dumpOf(i2cBytes(0x0A, 10)));
}

void TestStatusQueries::i2cReadTimeout()
{
    SessionRig rig;
    FakeKorvexDevice &dev = rig.open(
        [](FakeKorvexDevice &d) { d.model().faults().dropReplyTo = {4}; });
    const uint32_t start = rig.clock.tickMs();

    QCOMPARE(i2cRead(*rig.session).code(), ErrorCode::Timeout);

    // Five packet lines, the last for the unanswered index 4, then the error line.
    QCOMPARE(rig.events.lines.size(), 6);
    QCOMPARE(rig.events.lines[4], dumpOf(i2cBytes(0x04, 4)));
    QCOMPARE(rig.events.lines[5], QStringLiteral("ERROR: Timeout "));
    QCOMPARE(dev.model().commands().size(), size_t(5));
    // Only a lower bound, since the four answered passes may take time as well.
    QVERIFY(rig.clock.tickMs() - start >= 60000);
    // An unanswered packet does not advance the sequence.
    QCOMPARE(rig.session->seqNo(), uint8_t(0x04));
}

void TestStatusQueries::i2cReadUnitRemoved()
{
    SessionRig rig;
    rig.open([](FakeKorvexDevice &d) { d.model().faults().unplugAfterCommands = 3; });
    const uint32_t start = rig.clock.tickMs();

    const Error e = i2cRead(*rig.session);

    // Three lines, then the read that finds the node gone; no time-out.
    QCOMPARE(e.code(), ErrorCode::Removed);
    QCOMPARE(rig.events.lines.size(), 4);
    // The code is in hex: ENODEV is 19 on Linux, shown as 13.
    QCOMPARE(rig.events.lines[3],
             QStringLiteral("READ ERROR: %1 (13)").arg(systemErrorText(ENODEV)));
    // Far below the 60000 ms an unanswered packet takes, so the removal itself ended the wait.
    QVERIFY(rig.clock.tickMs() - start < 1000);
}

// Runs without a GUI application; the .moc include below is needed because the Q_OBJECT class is
// defined in a .cpp file.
QTEST_GUILESS_MAIN(TestStatusQueries)
#include "tst_status_queries.moc"
