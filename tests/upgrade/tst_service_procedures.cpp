// The direct FPGA configuration (configureFpga) and the bounded
// acknowledgement wait that every service procedure waits with, over a unit
// session on the model-backed fake unit and the fake clock.
#include <QtTest>

#include <cerrno>

#include "device/command_packet.h"
#include "service_rig_helpers.h"
#include "support/session_rig.h"
#include "upgrade/procedures.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

// Payloads of the fixed commands that carry four bytes. Rows count from 1 and the data chunks
// together are row 7, so rows 3, 4 and 6 stand at indexes 2, 3 and 5 of the sent commands, while
// row 9 is the last command whatever the image size.
const std::vector<uint8_t> kRow3{0x71, 0x00, 0x00, 0x00};
const std::vector<uint8_t> kRow4{0x4A, 0x00, 0x00, 0x00};
const std::vector<uint8_t> kRow6{0x41, 0x00, 0x00, 0x00};
const std::vector<uint8_t> kRow9{0x4F, 0x00, 0x00, 0x00};

// Command codes of a complete run: six fixed rows, the data chunks, two closing rows. Row 6 has
// the same code as the chunks, so a run with two chunks has ten codes with three 0x03 in a row,
// and the first chunk is at index 6.
std::vector<uint8_t> fpgaCodes(size_t chunks)
{
    std::vector<uint8_t> codes{0x06, 0x08, 0x05, 0x05, 0x01, 0x03};
    codes.insert(codes.end(), chunks, 0x03);
    codes.push_back(0x04);
    codes.push_back(0x05);
    return codes;
}

// With these options a refused write from row 3 on, chunks included, does not end the run: the
// session still waits for the acknowledgement and reports the time-out. With default options the
// same write ends the run at once.
SessionOptions windowOptions()
{
    SessionOptions o;
    o.uncheckedWrites = OnWriteError::Ignore;
    return o;
}

// Compared as a whole line, so the space at the end counts.
const QString kTimeoutLine = QStringLiteral("ERROR: Timeout ");

} // namespace

// Each test builds its own SessionRig, so the tests do not depend on each other. Faults are set in
// the callback given to open, before the procedure runs; the onStep and onWrite hooks act in the
// middle of it. A run is then judged by the Error it returns, by the commands the model took and
// by the events the recorder kept. Fault numbers count writes from 0, so row 1 is write 0 and the
// first data chunk is write 6. The one-minute waits pass on the fake clock.
class TestServiceProcedures : public QObject {
    Q_OBJECT

private slots:
    void configureFpgaSendsTheBytesInChunks_data();
    void configureFpgaSendsTheBytesInChunks();
    void configureFpgaEndsOnEarlyWriteFailure_data();
    void configureFpgaEndsOnEarlyWriteFailure();
    void configureFpgaChunkWriteFailure_data();
    void configureFpgaChunkWriteFailure();
    void configureFpgaStop_data();
    void configureFpgaStop();
    void configureFpgaTimeout_data();
    void configureFpgaTimeout();
    void configureFpgaLaterWriteFailure_data();
    void configureFpgaLaterWriteFailure();
    void configureFpgaUnitRemovedDuringWait();
    void configureFpgaClosingDuringWait();
    void configureFpgaTwiceStartsAtF0();

    void boundedWaitAlreadyAcknowledged();
    void boundedWaitTimesOutOnClock_data();
    void boundedWaitTimesOutOnClock();
    void boundedWaitTakesLateReply();
    void boundedWaitEndsWhenUnitRemoved();
    void boundedWaitEndsWhenClosing();
};

// ---------------------------------------------------------------------------

void TestServiceProcedures::configureFpgaSendsTheBytesInChunks_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QList<int>>("chunkSizes");

    // An empty image is no error here: the eight fixed commands still go out and the run succeeds.
    QTest::newRow("empty: no data chunk") << 0 << QList<int>{};
    QTest::newRow("1 byte") << 1 << QList<int>{1};
    QTest::newRow("1000 bytes: 512 + 488") << 1000 << QList<int>{512, 488};
    QTest::newRow("512 bytes") << 512 << QList<int>{512};
    // An exact multiple of 512 must not add a chunk of length 0. With the eight fixed rows this
    // makes 28 commands.
    QTest::newRow("20 x 512 bytes: no empty chunk, sequence wraps")
        << 20 * 512 << QList<int>(20, 512);
}

void TestServiceProcedures::configureFpgaSendsTheBytesInChunks()
{
    QFETCH(int, size);
    QFETCH(QList<int>, chunkSizes);

    const QByteArray image = patternBytes(size);
    SessionRig rig;
    FakeKorvexDevice &dev = rig.open();

    QVERIFY(configureFpga(*rig.session, image).ok());

    const KorvexDeviceModel &model = dev.model();
    QCOMPARE(model.commandCodes(), fpgaCodes(size_t(chunkSizes.size())));
    QCOMPARE(sequenceBytes(model), expectedSequence(model.commands().size()));

    // Fixed rows: lengths and their four-byte values.
    const auto &c = model.commands();
    // These rows have no payload. The entry at size() - 2 is the first closing command, whose
    // index moves with the number of chunks.
    for (size_t i : {size_t(0), size_t(1), size_t(4), c.size() - 2})
        QCOMPARE(c[i].length, uint16_t(0));
    QCOMPARE(c[2].payload, kRow3);
    QCOMPARE(c[3].payload, kRow4);
    QCOMPARE(c[5].payload, kRow6);
    QCOMPARE(c.back().payload, kRow9);
    // Row 6 shares its code with the data chunks, but the model keeps its four bytes apart from
    // the bitstream compared below.
    QCOMPARE(model.fpgaConfigValue(), kRow6);

    // Data chunks: length field, payload, and zeros behind the payload.
    const auto written = dev.written();
    // Equal sizes let one index name the same command in both lists: the model's parsed view and
    // the raw report.
    QCOMPARE(written.size(), c.size());
    int offset = 0;
    for (int k = 0; k < chunkSizes.size(); ++k) {
        const size_t idx = 6 + size_t(k);
        const int n = chunkSizes[k];
        QCOMPARE(int(c[idx].length), n);
        const std::vector<uint8_t> &report = written[idx];
        QCOMPARE(report.size(), kPacketSize);
        // The length is big-endian in bytes 3 and 4 and the payload starts at byte 5. A chunk of
        // 488 bytes gives 0x01 and 0xE8, one of 512 gives 0x02 and 0x00.
        QCOMPARE(int(report[3]), n >> 8);
        QCOMPARE(int(report[4]), n & 0xFF);
        QVERIFY(std::equal(report.begin() + 5, report.begin() + 5 + n,
                           reinterpret_cast<const uint8_t *>(image.constData()) + offset));
        // Catches a report buffer reused without clearing: after a chunk of 512 bytes, one of 488
        // would still carry 24 old bytes.
        QVERIFY(
            std::all_of(report.begin() + 5 + n, report.end(), [](uint8_t b) { return b == 0; }));
        offset += n;
    }
    QCOMPARE(offset, size);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(model.configuredBitstream().data()),
                        qsizetype(model.configuredBitstream().size())),
             image);
    QVERIFY(model.fpgaConfigEnded());

    // Progress of the FPGA stage only; no line.
    const SessionRecorder::Progress &p = rig.events.progressOf[Stage::Fpga];
    QCOMPARE(p.done, int64_t(size));
    QCOMPARE(p.total, int64_t(size));
    // A single entry means that no other stage reported progress.
    QCOMPARE(rig.events.progressOf.size(), size_t(1));
    QCOMPARE(rig.events.started, std::vector<Stage>{Stage::Fpga});
    QCOMPARE(rig.events.done, std::vector<Stage>{Stage::Fpga});
    QVERIFY(rig.events.lines.isEmpty());
}

void TestServiceProcedures::configureFpgaEndsOnEarlyWriteFailure_data()
{
    QTest::addColumn<int>("failFrom");
    QTest::newRow("row 1 (0x06)") << 0;
    QTest::newRow("row 2 (0x08)") << 1;
}

void TestServiceProcedures::configureFpgaEndsOnEarlyWriteFailure()
{
    QFETCH(int, failFrom);

    SessionRig rig;
    FakeKorvexDevice &dev = rig.open(
        [&](FakeKorvexDevice &d) { d.model().faults().failWritesFrom = size_t(failFrom); });
    const uint32_t start = rig.clock.tickMs();

    const Error e = configureFpga(*rig.session, patternBytes(700));

    QCOMPARE(e.code(), ErrorCode::WriteError);
    QCOMPARE(e.systemError(), EIO);
    // The model has only the commands before the refused one: none for row 1, one for row 2.
    QCOMPARE(dev.model().commands().size(), size_t(failFrom));
    QCOMPARE(dev.written().size(), dev.model().commands().size()); // the refused one is not
    QVERIFY(rig.events.lines.isEmpty());
    // The sequence number moves on before the write, so it belongs to the refused command although
    // the unit did not get it.
    QCOMPARE(rig.session->seqNo(), expectedSeq(size_t(failFrom))); // the failed command's
    // Far below the 60 s limit, so no wait followed the refused write.
    QVERIFY(rig.clock.tickMs() - start < 1000);
}

void TestServiceProcedures::configureFpgaChunkWriteFailure_data()
{
    QTest::addColumn<bool>("window");
    QTest::addColumn<int>("code");
    QTest::newRow("ends at once") << false << int(ErrorCode::WriteError);
    QTest::newRow("the window's: the time-out") << true << int(ErrorCode::Timeout);
}

void TestServiceProcedures::configureFpgaChunkWriteFailure()
{
    QFETCH(bool, window);
    QFETCH(int, code);
    SessionRig rig(window ? windowOptions() : SessionOptions{});
    // Six fixed rows, then the chunks: the second chunk is write 7.
    FakeKorvexDevice &dev = rig.open(
        [&](FakeKorvexDevice &d) { d.model().faults().failWritesFrom = 7; });
    const uint32_t start = rig.clock.tickMs();

    const Error e = configureFpga(*rig.session, patternBytes(3 * 512));

    QCOMPARE(int(e.code()), code);
    // The place names the chunk in both modes, whether the write error or the time-out is
    // reported. Chunks count from 1, so the second starts at offset 512.
    QCOMPARE(e.place.command, 0x03);
    QCOMPARE(e.place.chunk, 2);
    QCOMPARE(e.place.offset, qint64(512));
    // Six fixed rows and the first chunk; neither mode sends anything after the refused write.
    QCOMPARE(dev.model().commands().size(), size_t(7));
    if (window) {
        // The refused write is ignored, so the missing acknowledgement is noticed only when the
        // full minute is over.
        QVERIFY(rig.clock.tickMs() - start >= 60000);
    } else {
        QCOMPARE(e.systemError(), EIO);
        QVERIFY(rig.clock.tickMs() - start < 1000);
        QVERIFY(!dev.model().fpgaConfigEnded()); // nothing after the failed chunk
    }
}

void TestServiceProcedures::configureFpgaStop_data()
{
    QTest::addColumn<int>("stopAfterCommands");
    QTest::addColumn<int>("chunksSent");

    // A stop while row 3 awaits its acknowledgement: the chunks do not even
    // start, the closing commands still follow.
    QTest::newRow("during the preamble") << 3 << 0;
    // Eight commands are the six fixed rows and two chunks, so the stop comes while the second
    // chunk awaits its reply. That chunk still counts as sent, and the offset is 1024.
    QTest::newRow("after two data chunks") << 8 << 2;
}

void TestServiceProcedures::configureFpgaStop()
{
    QFETCH(int, stopAfterCommands);
    QFETCH(int, chunksSent);

    const QByteArray image = patternBytes(5 * 512);
    SessionRig rig;
    FakeKorvexDevice &dev = rig.open();
    rig.link->onStep = [&] {
        // The condition stays true once it is reached, so stop is called again on later steps;
        // repeated calls must not change the outcome.
        if (dev.model().commandsTaken() >= size_t(stopAfterCommands))
            rig.session->stop();
    };

    const Error e = configureFpga(*rig.session, image);

    QCOMPARE(e.code(), ErrorCode::Interrupted);
    QCOMPARE(e.place.offset, qint64(chunksSent) * 512);
    // A stop skips only the remaining chunks. The rest of the preamble and both closing rows are
    // still sent, so a stop during row 3 gives the same codes as an empty image.
    QCOMPARE(dev.model().commandCodes(), fpgaCodes(size_t(chunksSent)));
    QCOMPARE(sequenceBytes(dev.model()), expectedSequence(dev.model().commands().size()));
    QCOMPARE(dev.model().configuredBitstream().size(), size_t(chunksSent) * 512);
    QCOMPARE(rig.events.progressOf[Stage::Fpga].done, int64_t(chunksSent) * 512);
    QVERIFY(rig.events.lines.isEmpty());
    // A stopped stage is not announced as done, although its closing commands went out.
    QVERIFY(rig.events.done.empty());
}

void TestServiceProcedures::configureFpgaTimeout_data()
{
    QTest::addColumn<int>("silentCommand");
    QTest::addColumn<int>("stepMs");

    QTest::newRow("row 1, 50 ms steps") << 0 << 50;
    QTest::newRow("row 3, 1 ms steps") << 2 << 1;
    QTest::newRow("second data chunk") << 7 << 1;
    // Three chunks take writes 6 to 8 and the first closing row is 9, so row 9 is write 10.
    QTest::newRow("row 9") << 10 << 1;
}

void TestServiceProcedures::configureFpgaTimeout()
{
    QFETCH(int, silentCommand);
    QFETCH(int, stepMs);

    SessionRig rig;
    FakeKorvexDevice &dev = rig.open(
        [&](FakeKorvexDevice &d) { d.model().faults().dropReplyTo = {size_t(silentCommand)}; });
    uint32_t waitStart = 0;
    // The hook gets the number of writes made before this one, which equals the index of the
    // command being written. The clock is read here because the acknowledged commands before it
    // may have used up time as well.
    rig.link->onWrite = [&](int writesBefore) {
        if (writesBefore == silentCommand)
            waitStart = rig.clock.tickMs();
    };

    const Error e = configureFpga(*rig.session, patternBytes(3 * 512));

    // The silent command was the last one sent; one minute later it gave up.
    QCOMPARE(e.code(), ErrorCode::Timeout);
    QCOMPARE(e.place.limitS, 60);
    QCOMPARE(dev.model().commands().size(), size_t(silentCommand) + 1);
    QCOMPARE(rig.events.lines, QStringList{kTimeoutLine});
    const uint32_t waited = rig.clock.tickMs() - waitStart;
    // The limit is checked between steps, so the wait may run over by at most one step: up to
    // 60050 ms with steps of 50 ms.
    QVERIFY2(waited >= 60000 && waited <= 60000 + uint32_t(stepMs),
             qPrintable(QString::number(waited)));
    QCOMPARE(rig.session->seqNo(), expectedSeq(size_t(silentCommand)));
}

void TestServiceProcedures::configureFpgaLaterWriteFailure_data()
{
    QTest::addColumn<bool>("window");
    QTest::newRow("window: waits, and times out") << true;
    QTest::newRow("off the window: ends at once") << false;
}

void TestServiceProcedures::configureFpgaLaterWriteFailure()
{
    // From row 3 on, the window does not look at a fixed row's write result: a
    // refused write shows as the acknowledgement that never comes. Off the
    // window the refused write ends the run at once, with its own errno.
    QFETCH(bool, window);
    SessionRig rig(window ? windowOptions() : SessionOptions{});
    FakeKorvexDevice &dev = rig.open(
        [&](FakeKorvexDevice &d) { d.model().faults().failWritesFrom = 2; });
    const uint32_t start = rig.clock.tickMs();

    const Error e = configureFpga(*rig.session, patternBytes(100));

    QCOMPARE(dev.model().commands().size(), size_t(2));
    QCOMPARE(dev.written().size(), dev.model().commands().size()); // the refused one is not
    if (window) {
        QCOMPARE(e.code(), ErrorCode::Timeout);
        QCOMPARE(rig.events.lines, QStringList{kTimeoutLine});
    } else {
        QCOMPARE(e.code(), ErrorCode::WriteError);
        QVERIFY(e.systemError() != 0);
        // The place names the command of row 3, the first one refused.
        QCOMPARE(e.place.command, int(cmd::kFpgaParam));
        QVERIFY(rig.events.lines.isEmpty());
        QVERIFY(rig.clock.tickMs() - start < 1000); // the two acknowledged rows only
    }
}

void TestServiceProcedures::configureFpgaUnitRemovedDuringWait()
{
    SessionRig rig;
    FakeKorvexDevice &dev = rig.open(
        [&](FakeKorvexDevice &d) { d.model().faults().unplugAfterCommands = 4; });
    const uint32_t start = rig.clock.tickMs();

    const Error e = configureFpga(*rig.session, patternBytes(2000));

    // No time-out: the read of its node says the unit is gone.
    QCOMPARE(e.code(), ErrorCode::Removed);
    QCOMPARE(e.systemError(), ENODEV);
    // No closing commands follow a removal, unlike a stop.
    QCOMPARE(dev.model().commandsTaken(), size_t(4));
    QCOMPARE(rig.events.lines,
             QStringList{QStringLiteral("READ ERROR: %1 (13)").arg(systemErrorText(ENODEV))});
    QVERIFY2(rig.clock.tickMs() - start < 1000, "the wait must end with the unit");
}

void TestServiceProcedures::configureFpgaClosingDuringWait()
{
    SessionRig rig;
    // Without replies the very first wait lasts until the hook below ends it.
    FakeKorvexDevice &dev = rig.open(
        [&](FakeKorvexDevice &d) { d.model().faults().dropAllReplies = true; });
    int steps = 0;
    rig.link->onStep = [&] {
        // Close and stop come in the same step, and the result must then be Closing and not
        // Interrupted.
        if (++steps == 10) {
            rig.session->close();
            rig.session->stop();
        }
    };
    const uint32_t start = rig.clock.tickMs();

    QCOMPARE(configureFpga(*rig.session, patternBytes(2000)).code(), ErrorCode::Closing);

    // Only row 1 was sent: closing ends the run where it stands and leaves out the closing
    // commands that a stop would send.
    QCOMPARE(dev.model().commands().size(), size_t(1));
    QVERIFY(rig.events.lines.isEmpty());
    QVERIFY(rig.clock.tickMs() - start < 60000);
}

void TestServiceProcedures::configureFpgaTwiceStartsAtF0()
{
    // A run that ended on a time-out leaves SeqNo behind; the next run starts
    // at 0xF0 again.
    SessionRig rig;
    FakeKorvexDevice &dev = rig.open(
        [&](FakeKorvexDevice &d) { d.model().faults().dropReplyTo = {4}; });

    QCOMPARE(configureFpga(*rig.session, patternBytes(600)).code(), ErrorCode::Timeout);
    QCOMPARE(rig.session->seqNo(), uint8_t(0x04));
    // The record is emptied and the fault removed, so that the checks below see the second run
    // alone and its commands are answered.
    dev.model().clearCommands();
    dev.model().faults().dropReplyTo.clear();

    QVERIFY(configureFpga(*rig.session, patternBytes(600)).ok());

    QCOMPARE(dev.model().commandCodes(), fpgaCodes(2));
    // 600 bytes make two chunks, 512 and 88, which with the eight fixed rows gives ten commands.
    QCOMPARE(sequenceBytes(dev.model()), expectedSequence(10));
}

// ---------------------------------------------------------------------------

void TestServiceProcedures::boundedWaitAlreadyAcknowledged()
{
    SessionRig rig;
    FakeKorvexDevice &dev = rig.open();
    rig.backend.inject(dev.path(), {std::vector<uint8_t>(kInputDataSize, 0x5A), 0});
    // The injected reply is taken in here, before any wait begins, so both waits below find it
    // present and return without a step.
    QVERIFY(rig.session->waitFor(0).ok()); // a reply is in
    int steps = 0;
    rig.link->onStep = [&] { ++steps; };

    QVERIFY(rig.session->awaitReply(ReplyWait::bounded(1)).ok());
    QVERIFY(rig.session->awaitReply(ReplyWait::bounded(1)).ok()); // not taken by the wait
    QCOMPARE(steps, 0);
    QVERIFY(rig.events.lines.isEmpty());
}

void TestServiceProcedures::boundedWaitTimesOutOnClock_data()
{
    QTest::addColumn<uint32_t>("startTick");
    QTest::addColumn<int>("stepMs");

    QTest::newRow("50 ms steps") << uint32_t(1000) << 50;
    QTest::newRow("1 ms steps") << uint32_t(1000) << 1;
    // The tick wraps about 20 s into the wait and the limit falls at tick 39999. A check that
    // compared the tick with a precomputed end, instead of using the difference, would go wrong
    // here.
    QTest::newRow("tick wraps during the wait") << uint32_t(0xFFFFFFFFu - 20000) << 50;
}

void TestServiceProcedures::boundedWaitTimesOutOnClock()
{
    QFETCH(uint32_t, startTick);
    QFETCH(int, stepMs);

    SessionRig rig({}, startTick);
    rig.open();
    int steps = 0;
    rig.link->onStep = [&] { ++steps; };

    const Error e = rig.session->awaitReply(ReplyWait::bounded(stepMs));
    QCOMPARE(e.code(), ErrorCode::Timeout);
    QCOMPARE(e.place.limitS, 60);

    // Unsigned subtraction gives the right duration even when the tick has wrapped.
    const uint32_t waited = rig.clock.tickMs() - startTick;
    QVERIFY2(waited >= 60000 && waited < 60000 + uint32_t(stepMs),
             qPrintable(QString::number(waited)));
    // Each step advances the clock by its full length: 1200 steps of 50 ms or 60000 steps of 1 ms.
    QCOMPARE(steps, 60000 / stepMs);
    QCOMPARE(rig.events.lines, QStringList{kTimeoutLine});
}

void TestServiceProcedures::boundedWaitTakesLateReply()
{
    // A reply 59.99 s after the wait began still counts.
    SessionRig rig;
    FakeKorvexDevice &dev = rig.open();
    FakeReply reply;
    reply.bytes.assign(kInputDataSize, 0x5A);
    // 59990 is not a multiple of 50, so the reply falls due inside the last step, between 59950
    // and 60000. It must be looked at before the limit is applied.
    reply.delayMs = 59990;
    rig.backend.inject(dev.path(), reply);

    QVERIFY(rig.session->awaitReply(ReplyWait::bounded(50)).ok());
    QVERIFY(rig.events.lines.isEmpty());
    QCOMPARE(rig.events.replies.size(), size_t(1));
}

void TestServiceProcedures::boundedWaitEndsWhenUnitRemoved()
{
    SessionRig rig;
    FakeKorvexDevice &dev = rig.open();
    int steps = 0;
    rig.link->onStep = [&] {
        if (++steps == 5 && dev.isPlugged())
            dev.unplug();
    };
    const uint32_t start = rig.clock.tickMs();

    const Error e = rig.session->awaitReply(ReplyWait::bounded(50));
    QCOMPARE(e.code(), ErrorCode::Removed);
    QCOMPARE(e.systemError(), ENODEV);
    // The wait ends in the step that unplugs the unit: five steps of 50 ms, 250 ms in all.
    QCOMPARE(rig.clock.tickMs() - start, 5 * 50u);
    // The removal marks the session itself as abandoned, besides ending this wait.
    QVERIFY(rig.session->abandoned());
}

void TestServiceProcedures::boundedWaitEndsWhenClosing()
{
    SessionRig rig;
    rig.open();
    // Closed before the wait begins, so the wait must check for closing ahead of its first step;
    // the step count of 0 below proves it.
    rig.session->close();
    int steps = 0;
    rig.link->onStep = [&] { ++steps; };

    QCOMPARE(rig.session->awaitReply(ReplyWait::bounded(1)).code(), ErrorCode::Closing);
    QCOMPARE(steps, 0);
    QVERIFY(rig.events.lines.isEmpty());
}

QTEST_GUILESS_MAIN(TestServiceProcedures)
#include "tst_service_procedures.moc"
