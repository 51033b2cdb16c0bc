// "Read Status" and "I2cRd": their packets, their dump lines, and Read Status's
// deferred check-in.
#include <QtTest>

#include <cerrno>

#include "device/command_channel.h"
#include "device/command_packet.h"
#include "device/hid_controller.h"
#include "device/hid_types.h"
#include "service_rig_helpers.h"
#include "support/fake_procedure_host.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

// "W 00  " and "XX " for each byte shown.
QString dumpOf(const std::vector<uint8_t> &shown)
{
    QString line = QStringLiteral("W 00  ");
    for (uint8_t b : shown)
        line += QStringLiteral("%1 ").arg(b, 2, 16, QLatin1Char('0')).toUpper();
    return line;
}

std::vector<uint8_t> statusBytes(size_t shownCount)
{
    std::vector<uint8_t> bytes(shownCount, 0);
    if (shownCount > 0)
        bytes[0] = 0xF0;
    if (shownCount > 1)
        bytes[1] = 0x08;
    return bytes;
}

std::vector<uint8_t> i2cBytes(uint8_t seq, uint8_t index)
{
    std::vector<uint8_t> bytes(kPacketSize - 1, 0);
    bytes[0] = seq;
    bytes[1] = 0x18;
    bytes[2] = 0x00;
    bytes[3] = 0x02;
    bytes[4] = 0x79;
    bytes[5] = index;
    return bytes;
}

bool pumpUntil(ProcedureRig &rig, const std::function<bool()> &done, int maxSteps = 200)
{
    for (int i = 0; i < maxSteps && !done(); ++i)
        rig.channel.PumpDelay(1);
    return done();
}

} // namespace

class TestStatusQueries : public QObject {
    Q_OBJECT

private slots:
    // --- Read Status ---
    void readStatusDumpsWhatWasWritten_data();
    void readStatusDumpsWhatWasWritten();
    void readStatusWriteError_data();
    void readStatusWriteError();
    void readStatusWithoutDevice();
    void readStatusAnswerReachesShowReadThenCheckIn();
    void readStatusChecksInAfterOneSecondWithoutAnswer();
    void nextProcedureFindsTheDevice_data();
    void nextProcedureFindsTheDevice();
    void readStatusDeviceUnpluggedMeanwhile_data();
    void readStatusDeviceUnpluggedMeanwhile();
    void readStatusPendingWhenProceduresGo();

    // --- I2cRd ---
    void i2cReadElevenPackets();
    void i2cReadFailedThirdWrite();
    void i2cReadLongOutputReportSendsThePacketOnly();
    void i2cReadWithoutDevice();
    void i2cReadTimeout();
    void i2cReadDeviceRemoved();
};

// ---------------------------------------------------------------------------

void TestStatusQueries::readStatusDumpsWhatWasWritten_data()
{
    QTest::addColumn<int>("outputLength");
    QTest::addColumn<int>("writtenLength");

    QTest::newRow("517-byte output report") << 517 << 517;
    QTest::newRow("shorter report cuts the packet") << 65 << 65;
    // Only the packet's 517 bytes exist; nothing beyond them is sent or shown.
    QTest::newRow("longer report: the packet only") << 1024 << 517;
}

void TestStatusQueries::readStatusDumpsWhatWasWritten()
{
    QFETCH(int, outputLength);
    QFETCH(int, writtenLength);

    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice(kKorvexProductIdA, [&](FakeKorvexDevice &d) {
        d.devSetup().info.caps.OutputReportByteLength = uint16_t(outputLength);
    });
    rig.channel.stop(); // not touched by Read Status

    rig.procedures.ReadStatus();

    const auto written = dev.written();
    QCOMPARE(written.size(), size_t(1));
    QCOMPARE(int(written[0].size()), writtenLength);
    QCOMPARE(written[0][0], uint8_t(0x00));
    QCOMPARE(rig.host.history, QStringList{dumpOf(statusBytes(size_t(writtenLength) - 1))});
    QCOMPARE(rig.channel.seqNo(), uint8_t(0x01));
    QVERIFY(!rig.procedures.StatusAnswered());
    QVERIFY(rig.channel.stopRequested());
    QCOMPARE(rig.host.reportIdText, QStringLiteral("00"));
    QVERIFY(wentBusyAndIdle(rig.host));
    // No reply was awaited: the device is still out, waiting for its answer.
    QVERIFY(isCheckedOut(rig, dev));
    QVERIFY(rig.procedures.StatusCheckInPending());
}

void TestStatusQueries::readStatusWriteError_data()
{
    QTest::addColumn<uint32_t>("code");
    QTest::addColumn<QString>("hex");

    QTest::newRow("EIO") << uint32_t(EIO) << "5";
    QTest::newRow("ETIMEDOUT, upper-case hex") << uint32_t(ETIMEDOUT) << "6E";
}

void TestStatusQueries::readStatusWriteError()
{
    QFETCH(uint32_t, code);
    QFETCH(QString, hex);

    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice(kKorvexProductIdA, [&](FakeKorvexDevice &d) {
        d.model().faults().failWritesFrom = 0;
        d.setWriteErrorCode(code);
    });

    rig.procedures.ReadStatus();

    QCOMPARE(rig.host.history,
             QStringList{QStringLiteral("WRITE ERROR: %1 (%2)").arg(systemErrorText(code), hex)});
    QCOMPARE(rig.channel.seqNo(), uint8_t(0x01));
    QVERIFY(wentBusyAndIdle(rig.host));
    // No answer can come: the device goes back at once.
    QVERIFY(!rig.procedures.StatusCheckInPending());
    QVERIFY(!isCheckedOut(rig, dev));
}

void TestStatusQueries::readStatusWithoutDevice()
{
    ProcedureRig rig;

    rig.procedures.ReadStatus();

    QCOMPARE(rig.host.history, QStringList{QStringLiteral("ERROR: Not found device ")});
    QVERIFY(rig.host.buttonEnabledCalls.empty());
    QVERIFY(!rig.procedures.StatusCheckInPending());
}

void TestStatusQueries::readStatusAnswerReachesShowReadThenCheckIn()
{
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice(kKorvexProductIdA, [](FakeKorvexDevice &d) {
        d.model().faults().replyDelayMs = 20;
        d.model().setStatusData({0x4B, 0x56, 0x58, 0x01, 0x00, 0x00, 0x00, 0x00});
    });
    rig.host.debugMode = true;

    rig.procedures.ReadStatus();
    QCOMPARE(rig.host.history.size(), 1);

    // The answer arrives while the window dispatches events: it reaches
    // ShowRead (debug line, receive buffer, AckFlag) and the device goes back.
    QVERIFY(pumpUntil(rig, [&] { return !rig.procedures.StatusCheckInPending(); }));
    QCOMPARE(rig.host.history.size(), 2);
    QVERIFY2(rig.host.history[1].startsWith(QStringLiteral("R  00 F0 08 00 08 4B 56 58 01")),
             qPrintable(rig.host.history[1]));
    QVERIFY(rig.procedures.StatusAnswered());
    QVERIFY(!isCheckedOut(rig, dev));
    QVERIFY(rig.controllerDevice(dev) != nullptr); // present, free again
}

void TestStatusQueries::readStatusChecksInAfterOneSecondWithoutAnswer()
{
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice(
        kKorvexProductIdA, [](FakeKorvexDevice &d) { d.model().faults().dropAllReplies = true; });

    rig.procedures.ReadStatus();
    QVERIFY(isCheckedOut(rig, dev));

    // The fallback runs on the window's event loop, without anyone waiting.
    QTRY_VERIFY_WITH_TIMEOUT(!rig.procedures.StatusCheckInPending(), 5000);
    QVERIFY(!isCheckedOut(rig, dev));
    QVERIFY(rig.host.history.size() == 1);
}

void TestStatusQueries::nextProcedureFindsTheDevice_data()
{
    QTest::addColumn<bool>("answers");
    QTest::newRow("device answered") << true;
    QTest::newRow("device silent, next click within the second") << false;
}

void TestStatusQueries::nextProcedureFindsTheDevice()
{
    QFETCH(bool, answers);

    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice(kKorvexProductIdA, [&](FakeKorvexDevice &d) {
        if (!answers)
            d.model().faults().dropReplyTo = {0, 1}; // both status queries
    });
    rig.procedures.ReadStatus();
    if (answers)
        QVERIFY(pumpUntil(rig, [&] { return !rig.procedures.StatusCheckInPending(); }));
    else
        QVERIFY(rig.procedures.StatusCheckInPending());

    // Read Status again, then I2cRd at once: both find the device.
    rig.procedures.ReadStatus();
    rig.procedures.I2cRead();

    QCOMPARE(dev.model().commandCodes().size(), size_t(13));
    QCOMPARE(dev.model().commandCodes()[1], uint8_t(0x08));
    QCOMPARE(dev.model().commandCodes()[2], uint8_t(0x18));
    QCOMPARE(rig.host.history.size(), 13);
    QCOMPARE(rig.host.history[1], dumpOf(statusBytes(516)));
    QVERIFY(!rig.procedures.StatusCheckInPending());
    QVERIFY(!isCheckedOut(rig, dev));
}

void TestStatusQueries::readStatusDeviceUnpluggedMeanwhile_data()
{
    QTest::addColumn<QString>("release");
    QTest::newRow("by the next procedure") << "next";
    QTest::newRow("by the one-second limit") << "timer";
}

void TestStatusQueries::readStatusDeviceUnpluggedMeanwhile()
{
    QFETCH(QString, release);

    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice(
        kKorvexProductIdA, [](FakeKorvexDevice &d) { d.model().faults().dropAllReplies = true; });
    rig.procedures.ReadStatus();
    dev.unplug();
    rig.scan();

    // Absent but still held: the controller keeps it until it is checked in.
    HidDevice *held = rig.controllerDevice(dev);
    QVERIFY(held);
    QVERIFY(!held->IsPluggedIn());
    QVERIFY(rig.procedures.StatusCheckInPending());

    if (release == QLatin1String("next")) {
        rig.procedures.I2cRead(); // finds no device now
        QCOMPARE(rig.host.history.size(), 1);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(!rig.procedures.StatusCheckInPending(), 5000);
    }
    QVERIFY(!rig.procedures.StatusCheckInPending());
    QVERIFY(rig.ctl.Devices().empty());

    // Plugged in again, it is found as a new device.
    dev.plug();
    rig.scan();
    rig.procedures.ReadStatus();
    QCOMPARE(rig.host.history.size(), 2);
    QVERIFY(rig.host.history.last().startsWith(QStringLiteral("W 00  F0 08 ")));
}

void TestStatusQueries::readStatusPendingWhenProceduresGo()
{
    // The window closes while a Read Status device is still out: it goes back
    // with the procedures.
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice(
        kKorvexProductIdA, [](FakeKorvexDevice &d) { d.model().faults().dropAllReplies = true; });
    {
        Procedures other(rig.ctl, rig.channel, rig.host);
        other.ReadStatus();
        QVERIFY(isCheckedOut(rig, dev));
    }
    QVERIFY(!isCheckedOut(rig, dev));
    // The one-second limit of the gone procedures does nothing later on.
    QTest::qWait(1200);
    QVERIFY(rig.controllerDevice(dev) != nullptr);

    // The handler left on the device outlives the procedures safely: checked
    // out again without a new handler, a report still reaches ShowRead only.
    HidDevice *d = nullptr;
    QVERIFY(rig.ctl.CheckOutByID(d, kKorvexVendorId, kKorvexProductIdA));
    rig.host.debugMode = true;
    const qsizetype before = rig.host.history.size();
    rig.backend.inject(dev.path(), FakeReply{std::vector<uint8_t>(kInputDataSize, 0x33), 0});
    QVERIFY(pumpUntil(rig, [&] { return rig.host.history.size() > before; }));
    QVERIFY2(rig.host.history.last().startsWith(QStringLiteral("R  00 33 33")),
             qPrintable(rig.host.history.last()));
    rig.ctl.CheckIn(d);
}

// ---------------------------------------------------------------------------

void TestStatusQueries::i2cReadElevenPackets()
{
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice();

    rig.procedures.I2cRead();

    QCOMPARE(rig.host.history.size(), 11);
    for (int i = 0; i < 11; ++i)
        QCOMPARE(rig.host.history[i], dumpOf(i2cBytes(expectedSeq(size_t(i)), uint8_t(i))));
    const auto &c = dev.model().commands();
    QCOMPARE(c.size(), size_t(11));
    for (size_t i = 0; i < c.size(); ++i) {
        QCOMPARE(c[i].seq, expectedSeq(i));
        QCOMPARE(c[i].code, uint8_t(0x18));
        QCOMPARE(c[i].payload, (std::vector<uint8_t>{0x79, uint8_t(i)}));
    }
    QCOMPARE(rig.channel.seqNo(), uint8_t(0x0B));
    QCOMPARE(rig.host.reportIdText, QStringLiteral("00"));
    QVERIFY(wentBusyAndIdle(rig.host));
    QVERIFY(!isCheckedOut(rig, dev));
}

void TestStatusQueries::i2cReadFailedThirdWrite()
{
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice(
        kKorvexProductIdA, [](FakeKorvexDevice &d) { d.model().faults().failWritesFrom = 2; });

    rig.procedures.I2cRead();

    // The third dump line is logged before its write fails.
    QCOMPARE(rig.host.history.size(), 3);
    QCOMPARE(rig.host.history[2], dumpOf(i2cBytes(0x02, 2)));
    QCOMPARE(dev.model().commands().size(), size_t(2));
    QCOMPARE(rig.channel.seqNo(), uint8_t(0x02));
    QVERIFY(wentBusyAndIdle(rig.host));
    QVERIFY(!isCheckedOut(rig, dev));
}

void TestStatusQueries::i2cReadLongOutputReportSendsThePacketOnly()
{
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice(kKorvexProductIdA, [](FakeKorvexDevice &d) {
        d.devSetup().info.caps.OutputReportByteLength = 1024;
    });

    rig.procedures.I2cRead();

    const auto written = dev.written();
    QCOMPARE(written.size(), size_t(11));
    for (const auto &report : written)
        QCOMPARE(report.size(), kPacketSize);
    QCOMPARE(rig.host.history.size(), 11);
    QCOMPARE(rig.host.history[10], dumpOf(i2cBytes(0x0A, 10)));
}

void TestStatusQueries::i2cReadWithoutDevice()
{
    ProcedureRig rig;

    rig.procedures.I2cRead();

    QVERIFY(rig.host.history.isEmpty());
    QVERIFY(wentBusyAndIdle(rig.host));
}

void TestStatusQueries::i2cReadTimeout()
{
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice(
        kKorvexProductIdA, [](FakeKorvexDevice &d) { d.model().faults().dropReplyTo = {4}; });
    const uint32_t start = rig.clock.tickMs();

    rig.procedures.I2cRead();

    QCOMPARE(rig.host.history.size(), 6);
    QCOMPARE(rig.host.history[4], dumpOf(i2cBytes(0x04, 4)));
    QCOMPARE(rig.host.history[5], QStringLiteral("ERROR: Timeout "));
    QCOMPARE(dev.model().commands().size(), size_t(5));
    QVERIFY(rig.clock.tickMs() - start >= 60000);
    QCOMPARE(rig.channel.seqNo(), uint8_t(0x04));
    QVERIFY(wentBusyAndIdle(rig.host));
    QVERIFY(!isCheckedOut(rig, dev));
}

void TestStatusQueries::i2cReadDeviceRemoved()
{
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice(
        kKorvexProductIdA, [](FakeKorvexDevice &d) { d.model().faults().unplugAfterCommands = 3; });
    const uint32_t start = rig.clock.tickMs();

    rig.procedures.I2cRead();

    QCOMPARE(rig.host.history.size(), 3); // three dump lines, no time-out
    QVERIFY(rig.clock.tickMs() - start < 60000);
    QVERIFY(wentBusyAndIdle(rig.host));
    QCOMPARE(rig.controllerDevice(dev), nullptr);
    QVERIFY(rig.ctl.Devices().empty());
}

QTEST_GUILESS_MAIN(TestStatusQueries)
#include "tst_status_queries.moc"
