// The acknowledged exchange on the fake clock: pump steps, time-outs, the blink
// of the load buttons, the receive handler and the write of one output report.
#include <QtTest>

#include <memory>
#include <stdexcept>
#include <vector>

#include "device/command_channel.h"
#include "device/hid_controller.h"
#include "sim/fake_korvex_device.h"
#include "support/fake_procedure_host.h"
#include "support/fake_time.h"

using namespace korvex;

namespace {

// A pump that moves the clock by a fixed amount per dispatch, whatever it was
// asked to wait (an event that ends the sleep early, or a handler that runs
// long), and records what it was asked.
class SteppingPump final : public EventPump {
public:
    SteppingPump(FakeClock &clock, uint32_t advanceMs) : clock_(clock), advanceMs_(advanceMs) {}
    void dispatch(uint32_t maxWaitMs) override
    {
        requested.push_back(maxWaitMs);
        if (requested.size() > kRunawayDispatches)
            throw std::runtime_error("PumpDelay does not end");
        clock_.advance(advanceMs_);
        if (onDispatch)
            onDispatch(requested.size());
    }
    std::vector<uint32_t> requested;
    std::function<void(size_t)> onDispatch;

private:
    static constexpr size_t kRunawayDispatches = 100000;
    FakeClock &clock_;
    uint32_t advanceMs_;
};

// The channel on a fake clock and a pump that does not read the device: a
// reply is what a test hands to ShowRead.
struct ChannelRig {
    explicit ChannelRig(uint32_t startMs = 5000) : clock(startMs)
    {
        fake.plug();
        ctl.Scan();
        if (ctl.Devices().empty())
            throw std::runtime_error("the fake device is not listed");
        dev = ctl.Devices().front();
    }
    // A reply arrives: ShowRead sets AckFlag.
    void reply()
    {
        const uint8_t data[] = {0x5A};
        channel.ShowRead(*dev, 0, data, 1);
    }
    // AckFlag as the next WaitAck sees it: set when WaitAck returns at once.
    bool ackFlagSet()
    {
        const uint64_t before = pump.dispatchCount();
        return channel.WaitAck(0) == 0 && pump.dispatchCount() == before;
    }
    FakeClock clock;
    FakeHidBackend backend{&clock};
    FakeKorvexDevice fake{backend, kKorvexProductIdA};
    HidController ctl{backend};
    HidDevice *dev = nullptr;
    FakePump pump{clock};
    FakeProcedureHost host;
    CommandChannel channel{clock, pump, host};
};

// The steps a wait tells the host over n steps, then its end.
std::vector<int> expectedSteps(int steps)
{
    std::vector<int> calls;
    for (int i = 0; i < steps; ++i)
        calls.push_back(i);
    calls.push_back(FakeProcedureHost::kAckWaitEnd);
    return calls;
}

const QString kTimeoutLine = QStringLiteral("ERROR: Timeout ");

// The reply an exchange returns when ShowRead gets these bytes during its
// wait (the device itself answers nothing).
QByteArray replyOf(ProcedureRig &rig, HidDevice &dev, const uint8_t *data, uint16_t size)
{
    rig.pump.onDispatch = [&](uint64_t) { rig.channel.ShowRead(dev, 0, data, size); };
    const Result<QByteArray> r = rig.channel.transact(
        dev, buildCommand(rig.channel.seqNo(), 0x14, 0), ReplyWait::paced(1));
    rig.pump.onDispatch = {};
    return r.ok() ? r.value : QByteArray("no reply");
}

// A checked-out device of rig whose model answers nothing.
HidDevice *silentDevice(ProcedureRig &rig)
{
    rig.addDevice(kKorvexProductIdA,
                  [](FakeKorvexDevice &d) { d.model().faults().dropAllReplies = true; });
    HidDevice *dev = nullptr;
    if (!rig.ctl.CheckOutByID(dev, kKorvexVendorId, kKorvexProductIdA))
        return nullptr;
    return dev;
}

} // namespace

class TestCommandChannel : public QObject {
    Q_OBJECT
private slots:
    void waitAckTimesOutAfterCountedSteps_data();
    void waitAckTimesOutAfterCountedSteps();
    void waitAckCountsStepsNotClockTime();
    void waitAckWithFlagAlreadySetDoesNotPump();
    void waitAckNoticesReplyAtEndOfItsStep_data();
    void waitAckNoticesReplyAtEndOfItsStep();

    void pumpDelayDispatchesOnceForZeroOrLess_data();
    void pumpDelayDispatchesOnceForZeroOrLess();
    void pumpDelayAsksForTheRemainingTime();
    void pumpDelayAcrossTickWrapIsNotProlonged_data();
    void pumpDelayAcrossTickWrapIsNotProlonged();

    void advanceSeqNoWrapsWithinLowNibble_data();
    void advanceSeqNoWrapsWithinLowNibble();

    void showReadFillsRxBuffer_data();
    void showReadFillsRxBuffer();
    void showReadDebugLineFormat();
    void showReadKeepsOlderBytesAndNeverOverruns();

    void sendReportWritesDeclaredLength_data();
    void sendReportWritesDeclaredLength();
    void sendReportReportsWriteFailure();
    void doubledReplyAcknowledgesNextCommand();
    void replyIsTheReportThatSetTheFlag();
    void delayedReplyThroughTheControllerEndsTheWait();
};

void TestCommandChannel::waitAckTimesOutAfterCountedSteps_data()
{
    QTest::addColumn<int>("timeoutS");
    QTest::addColumn<int>("steps");
    QTest::newRow("1 s: 21 steps") << 1 << 21;
    QTest::newRow("60 s: 1201 steps") << 60 << 1201;
    QTest::newRow("0 s: one step") << 0 << 1;
    QTest::newRow("negative: no step") << -1 << 0;
}

void TestCommandChannel::waitAckTimesOutAfterCountedSteps()
{
    QFETCH(int, timeoutS);
    QFETCH(int, steps);
    ChannelRig rig;
    const uint32_t start = rig.clock.tickMs();

    QCOMPARE(rig.channel.WaitAck(timeoutS), -1);

    QCOMPARE(rig.pump.dispatchCount(), uint64_t(steps));
    QCOMPARE(rig.clock.tickMs() - start, uint32_t(steps) * 50u);
    QCOMPARE(rig.host.history, QStringList{kTimeoutLine});
    QCOMPARE(rig.host.ackWaitSteps, expectedSteps(steps));
    rig.host.history.clear();
    QVERIFY(!rig.ackFlagSet());
}

void TestCommandChannel::waitAckCountsStepsNotClockTime()
{
    // Every step takes 200 ms (a handler that runs long): the time-out is
    // still 21 steps, now 4.2 s of clock time.
    FakeClock clock(100);
    SteppingPump pump(clock, 200);
    FakeProcedureHost host;
    CommandChannel channel(clock, pump, host);

    QCOMPARE(channel.WaitAck(1), -1);
    QCOMPARE(pump.requested.size(), size_t(21));
    QCOMPARE(clock.tickMs(), uint32_t(100 + 21 * 200));
    QCOMPARE(host.history, QStringList{kTimeoutLine});
}

void TestCommandChannel::waitAckWithFlagAlreadySetDoesNotPump()
{
    ChannelRig rig;
    rig.reply();
    const uint32_t start = rig.clock.tickMs();

    QCOMPARE(rig.channel.WaitAck(60), 0);

    QCOMPARE(rig.pump.dispatchCount(), uint64_t(0));
    QCOMPARE(rig.clock.tickMs(), start);
    QCOMPARE(rig.host.ackWaitSteps, std::vector<int>{FakeProcedureHost::kAckWaitEnd});
    QVERIFY(rig.host.history.isEmpty());
    QVERIFY(rig.ackFlagSet()); // the wait does not clear it
}

void TestCommandChannel::waitAckNoticesReplyAtEndOfItsStep_data()
{
    QTest::addColumn<int>("replyStep");
    QTest::newRow("during the first step") << 1;
    QTest::newRow("during the second step") << 2;
    QTest::newRow("during the third step") << 3;
    QTest::newRow("during the fourth step") << 4;
    QTest::newRow("during the last step of 1 s") << 21;
}

void TestCommandChannel::waitAckNoticesReplyAtEndOfItsStep()
{
    QFETCH(int, replyStep);
    ChannelRig rig;
    const uint32_t start = rig.clock.tickMs();
    rig.pump.onDispatch = [&](uint64_t index) {
        if (index == uint64_t(replyStep))
            rig.reply(); // ShowRead ran inside this step
    };

    QCOMPARE(rig.channel.WaitAck(1), 0);

    QCOMPARE(rig.pump.dispatchCount(), uint64_t(replyStep));
    QCOMPARE(rig.clock.tickMs() - start, uint32_t(replyStep) * 50u);
    QVERIFY(rig.host.history.isEmpty());
    QCOMPARE(rig.host.ackWaitSteps, expectedSteps(replyStep));
}

void TestCommandChannel::pumpDelayDispatchesOnceForZeroOrLess_data()
{
    QTest::addColumn<int>("ms");
    QTest::newRow("0") << 0;
    QTest::newRow("-1") << -1;
    QTest::newRow("INT32_MIN") << int(INT32_MIN);
}

void TestCommandChannel::pumpDelayDispatchesOnceForZeroOrLess()
{
    QFETCH(int, ms);
    FakeClock clock(700);
    SteppingPump pump(clock, 0);
    FakeProcedureHost host;
    CommandChannel channel(clock, pump, host);

    channel.PumpDelay(ms);

    QCOMPARE(pump.requested, std::vector<uint32_t>{0}); // once, and without sleeping
}

void TestCommandChannel::pumpDelayAsksForTheRemainingTime()
{
    // Each dispatch comes back after 7 ms (an event woke it): the next one is
    // asked to wait only for what is left of the 50 ms.
    FakeClock clock(1000);
    SteppingPump pump(clock, 7);
    FakeProcedureHost host;
    CommandChannel channel(clock, pump, host);

    channel.PumpDelay(50);

    const std::vector<uint32_t> expected{50, 43, 36, 29, 22, 15, 8, 1};
    QCOMPARE(pump.requested, expected);
    QCOMPARE(clock.tickMs(), uint32_t(1000 + 56));
}

void TestCommandChannel::pumpDelayAcrossTickWrapIsNotProlonged_data()
{
    QTest::addColumn<uint32_t>("start");
    QTest::newRow("far from the wrap") << uint32_t(0x00001000);
    QTest::newRow("16 ms before the wrap") << uint32_t(0xFFFFFFF0);
    QTest::newRow("1 ms before the wrap") << uint32_t(0xFFFFFFFF);
    QTest::newRow("49 ms before the wrap") << uint32_t(0xFFFFFFCF);
}

void TestCommandChannel::pumpDelayAcrossTickWrapIsNotProlonged()
{
    QFETCH(uint32_t, start);
    FakeClock clock(start);
    SteppingPump pump(clock, 10);
    FakeProcedureHost host;
    CommandChannel channel(clock, pump, host);

    try {
        channel.PumpDelay(50);
    } catch (const std::exception &e) {
        QFAIL(e.what());
    }
    QCOMPARE(pump.requested.size(), size_t(5));
    QCOMPARE(uint32_t(clock.tickMs() - start), uint32_t(50));
}

void TestCommandChannel::advanceSeqNoWrapsWithinLowNibble_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");
    QTest::newRow("first command F0 -> 01") << 0xF0 << 0x01;
    QTest::newRow("01 -> 02") << 0x01 << 0x02;
    QTest::newRow("0E -> 0F") << 0x0E << 0x0F;
    QTest::newRow("0F -> 00") << 0x0F << 0x00;
    QTest::newRow("FF -> 00") << 0xFF << 0x00;
}

void TestCommandChannel::advanceSeqNoWrapsWithinLowNibble()
{
    QFETCH(int, before);
    QFETCH(int, after);
    ChannelRig rig;
    rig.channel.beginRun(uint8_t(before));
    rig.reply();
    rig.channel.AdvanceSeqNo();
    QCOMPARE(rig.channel.seqNo(), uint8_t(after));
    QVERIFY(!rig.ackFlagSet());
}

void TestCommandChannel::showReadFillsRxBuffer_data()
{
    QTest::addColumn<bool>("debug");
    QTest::newRow("debug mode off") << false;
    QTest::newRow("debug mode on") << true;
}

void TestCommandChannel::showReadFillsRxBuffer()
{
    QFETCH(bool, debug);
    ProcedureRig rig;
    HidDevice *dev = silentDevice(rig);
    QVERIFY(dev != nullptr);
    rig.host.debugMode = debug;

    std::vector<uint8_t> data(128);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(0xFF - i * 3);
    const QByteArray reply = replyOf(rig, *dev, data.data(), uint16_t(data.size()));

    QCOMPARE(reply, QByteArray(reinterpret_cast<const char *>(data.data()), 128));
    if (!debug) {
        QVERIFY(rig.host.history.isEmpty());
        return;
    }
    QCOMPARE(rig.host.history.size(), 1);
    const QString line = rig.host.history.first();
    QCOMPARE(line.size(), 3 + 2 + 128 * 3);
    QVERIFY(line.startsWith(QStringLiteral("R  00 FF FC F9 F6")));
    QVERIFY(line.endsWith(QStringLiteral(" %1").arg(data[127], 2, 16, QLatin1Char('0')).toUpper()));
    QCOMPARE(line, line.toUpper());
}

void TestCommandChannel::showReadDebugLineFormat()
{
    ProcedureRig rig;
    HidDevice *dev = rig.controllerDevice(rig.addDevice());
    QVERIFY(dev != nullptr);
    rig.host.debugMode = true;

    const uint8_t twoBytes[] = {0x01, 0x2C};
    rig.channel.ShowRead(*dev, 0x00, twoBytes, 2);
    const uint8_t hexLetters[] = {0xab, 0x0f, 0x00};
    rig.channel.ShowRead(*dev, 0x3e, hexLetters, 3);
    rig.channel.ShowRead(*dev, 0x07, nullptr, 0);

    const QStringList expected{QStringLiteral("R  00 01 2C"), QStringLiteral("R  3E AB 0F 00"),
                               QStringLiteral("R  07")};
    QCOMPARE(rig.host.history, expected);
}

void TestCommandChannel::showReadKeepsOlderBytesAndNeverOverruns()
{
    ProcedureRig rig;
    HidDevice *dev = silentDevice(rig);
    QVERIFY(dev != nullptr);

    // Each reply is its own report: a short one brings nothing of an older one.
    const std::vector<uint8_t> older(kRxBufferSize, 0xEE);
    QCOMPARE(replyOf(rig, *dev, older.data(), uint16_t(older.size())),
             QByteArray(int(kRxBufferSize), char(0xEE)));
    const uint8_t shortReport[] = {0x11, 0x22};
    QCOMPARE(replyOf(rig, *dev, shortReport, 2), QByteArray("\x11\x22"));

    // A report longer than the buffer is cut at its end.
    std::vector<uint8_t> huge(kRxBufferSize + 300, 0x5A);
    QCOMPARE(replyOf(rig, *dev, huge.data(), uint16_t(huge.size())),
             QByteArray(int(kRxBufferSize), char(0x5A)));
    // Nothing: an empty reply still acknowledges.
    QCOMPARE(replyOf(rig, *dev, nullptr, 0), QByteArray());
}

void TestCommandChannel::sendReportWritesDeclaredLength_data()
{
    QTest::addColumn<int>("declared");
    QTest::addColumn<int>("expectedWritten");
    QTest::newRow("517 as expected") << 517 << 517;
    QTest::newRow("shorter report cuts the packet") << 64 << 64;
    QTest::newRow("longer report gets the 517 the packet holds") << 1024 << 517;
}

void TestCommandChannel::sendReportWritesDeclaredLength()
{
    QFETCH(int, declared);
    QFETCH(int, expectedWritten);
    ProcedureRig rig;
    FakeKorvexDevice &fake = rig.addDevice(kKorvexProductIdA, [&](FakeKorvexDevice &d) {
        d.devSetup().info.caps.OutputReportByteLength = uint16_t(declared);
    });
    HidDevice *dev = nullptr;
    QVERIFY(rig.ctl.CheckOutByID(dev, kKorvexVendorId, kKorvexProductIdA));

    std::vector<uint8_t> payload(512);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(i ^ 0x5A);
    const CommandPacket packet = buildCommand(0x03, 0x11, 512, payload.data(), payload.size());
    uint32_t written = 12345;
    QVERIFY(SendReport(*dev, packet, written));

    QCOMPARE(written, uint32_t(expectedWritten));
    const auto reports = fake.written();
    QCOMPARE(reports.size(), size_t(1));
    const std::vector<uint8_t> expected(packet.bytes.begin(),
                                        packet.bytes.begin() + expectedWritten);
    QCOMPARE(reports[0], expected);
    QCOMPARE(fake.model().commands().size(), size_t(1));
    QCOMPARE(fake.model().commands()[0].seq, uint8_t(0x03));
    rig.ctl.CheckIn(dev);
}

void TestCommandChannel::sendReportReportsWriteFailure()
{
    ProcedureRig rig;
    FakeKorvexDevice &fake = rig.addDevice(
        kKorvexProductIdA, [](FakeKorvexDevice &d) { d.model().faults().failWritesFrom = 0; });
    HidDevice *dev = nullptr;
    QVERIFY(rig.ctl.CheckOutByID(dev, kKorvexVendorId, kKorvexProductIdA));

    uint32_t written = 0;
    QVERIFY(!SendReport(*dev, buildCommand(0xF0, 0x15, 0), written));
    QCOMPARE(dev->LastError(), uint32_t(5)); // EIO
    QVERIFY(rig.host.history.isEmpty());     // SendReport logs nothing
    QVERIFY(fake.model().commands().empty());
    rig.ctl.CheckIn(dev);
}

void TestCommandChannel::doubledReplyAcknowledgesNextCommand()
{
    // The device answers command 0 twice, the second copy 60 ms later, and
    // never answers command 1: the spare copy still acknowledges command 1.
    ProcedureRig rig;
    FakeKorvexDevice &fake = rig.addDevice(kKorvexProductIdA, [](FakeKorvexDevice &d) {
        d.model().faults().doubleReplyTo = {0};
        d.model().faults().doubleGapMs = 60;
        d.model().faults().dropReplyTo = {1};
    });
    HidDevice *dev = nullptr;
    QVERIFY(rig.ctl.CheckOutByID(dev, kKorvexVendorId, kKorvexProductIdA));
    dev->SetOnData([&](HidDevice &d, uint8_t id, const uint8_t *data, uint16_t size) {
        rig.channel.ShowRead(d, id, data, size);
    });
    rig.channel.beginRun();
    uint32_t written = 0;

    uint32_t start = rig.clock.tickMs();
    QVERIFY(SendReport(*dev, buildCommand(rig.channel.seqNo(), 0x15, 0), written));
    QCOMPARE(rig.channel.WaitAck(1), 0);
    QCOMPARE(rig.clock.tickMs() - start, uint32_t(50)); // first reply: at the end of step 1
    rig.channel.AdvanceSeqNo();

    start = rig.clock.tickMs();
    const Result<QByteArray> spare = rig.channel.transact(
        *dev, buildCommand(rig.channel.seqNo(), 0x12, 4), ReplyWait::paced(1));
    QVERIFY(spare.ok()); // the spare copy, not an answer
    QCOMPARE(rig.clock.tickMs() - start, uint32_t(50));
    QVERIFY(rig.host.history.isEmpty());
    QCOMPARE(fake.model().repliesSent(), size_t(2));
    QCOMPARE(fake.model().repliesDropped(), size_t(1));
    // The spare copy still names command 0.
    QCOMPARE(uint8_t(spare.value[0]), uint8_t(0xF0));
    QCOMPARE(uint8_t(spare.value[1]), uint8_t(0x15));

    // Without it, command 2 (also unanswered) times out.
    fake.model().faults().dropAllReplies = true;
    QVERIFY(SendReport(*dev, buildCommand(rig.channel.seqNo(), 0x10, 2), written));
    QCOMPARE(rig.channel.WaitAck(1), -1);
    QCOMPARE(rig.host.history, QStringList{kTimeoutLine});
    dev->SetOnData({});
    rig.ctl.CheckIn(dev);
}

void TestCommandChannel::replyIsTheReportThatSetTheFlag()
{
    // A report that arrived before the write acknowledges the command at once:
    // the reply returned is that report, never an empty one, and it is gone
    // once the sequence has moved on.
    ProcedureRig rig;
    HidDevice *dev = silentDevice(rig);
    QVERIFY(dev != nullptr);
    rig.channel.beginRun();
    const uint8_t early[] = {0x77, 0x88, 0x99};
    rig.channel.ShowRead(*dev, 0, early, 3);

    const Result<QByteArray> first = rig.channel.transact(
        *dev, buildCommand(rig.channel.seqNo(), 0x14, 0), ReplyWait::paced(1));
    QVERIFY(first.ok());
    QCOMPARE(first.value, QByteArray("\x77\x88\x99"));

    const Result<QByteArray> second = rig.channel.transact(
        *dev, buildCommand(rig.channel.seqNo(), 0x14, 0), ReplyWait::paced(1));
    QCOMPARE(second.error.code(), ErrorCode::Timeout);
    QVERIFY(second.value.isEmpty());

    // A new run forgets a report of the last one.
    rig.channel.ShowRead(*dev, 0, early, 3);
    rig.channel.beginRun();
    const Result<QByteArray> third = rig.channel.transact(
        *dev, buildCommand(rig.channel.seqNo(), 0x14, 0), ReplyWait::paced(1));
    QCOMPARE(third.error.code(), ErrorCode::Timeout);
}

void TestCommandChannel::delayedReplyThroughTheControllerEndsTheWait()
{
    // A reply 120 ms late is noticed at the end of the third 50 ms step.
    ProcedureRig rig;
    rig.addDevice(kKorvexProductIdA,
                  [](FakeKorvexDevice &d) { d.model().faults().replyDelayMs = 120; });
    HidDevice *dev = nullptr;
    QVERIFY(rig.ctl.CheckOutByID(dev, kKorvexVendorId, kKorvexProductIdA));
    dev->SetOnData([&](HidDevice &d, uint8_t id, const uint8_t *data, uint16_t size) {
        rig.channel.ShowRead(d, id, data, size);
    });
    const uint32_t start = rig.clock.tickMs();
    const Result<QByteArray> reply = rig.channel.transact(*dev, buildCommand(0xF0, 0x15, 0),
                                                          ReplyWait::paced(1));
    QVERIFY(reply.ok());
    QCOMPARE(rig.clock.tickMs() - start, uint32_t(150));
    QCOMPARE(uint8_t(reply.value[1]), uint8_t(0x15));
    dev->SetOnData({});
    rig.ctl.CheckIn(dev);
}

QTEST_GUILESS_MAIN(TestCommandChannel)
#include "tst_command_channel.moc"
