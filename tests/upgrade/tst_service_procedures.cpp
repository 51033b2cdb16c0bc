// "Wr FPGA" (direct FPGA configuration) and the bounded acknowledgement wait
// that every service procedure waits with.
#include <QtTest>

#include "device/command_channel.h"
#include "device/command_packet.h"
#include "device/hid_controller.h"
#include "service_rig_helpers.h"
#include "support/fake_procedure_host.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

const std::vector<uint8_t> kRow3{0x71, 0x00, 0x00, 0x00};
const std::vector<uint8_t> kRow4{0x4A, 0x00, 0x00, 0x00};
const std::vector<uint8_t> kRow6{0x41, 0x00, 0x00, 0x00};
const std::vector<uint8_t> kRow9{0x4F, 0x00, 0x00, 0x00};

std::vector<uint8_t> fpgaCodes(size_t chunks)
{
    std::vector<uint8_t> codes{0x06, 0x08, 0x05, 0x05, 0x01, 0x03};
    codes.insert(codes.end(), chunks, 0x03);
    codes.push_back(0x04);
    codes.push_back(0x05);
    return codes;
}

HidDevice::DataHandler showRead(CommandChannel &ch)
{
    return [&ch](HidDevice &d, uint8_t id, const uint8_t *data, uint16_t size) {
        ch.ShowRead(d, id, data, size);
    };
}

} // namespace

class TestServiceProcedures : public QObject {
    Q_OBJECT

private slots:
    // --- "Wr FPGA" ---
    void programFpgaSendsFileInChunks_data();
    void programFpgaSendsFileInChunks();
    void programFpgaWithoutFileOrDevice_data();
    void programFpgaWithoutFileOrDevice();
    void programFpgaEndsOnEarlyWriteFailure_data();
    void programFpgaEndsOnEarlyWriteFailure();
    void programFpgaStop_data();
    void programFpgaStop();
    void programFpgaTimeout_data();
    void programFpgaTimeout();
    void programFpgaLaterWriteFailureEndsInTimeout();
    void programFpgaDeviceRemovedDuringWait();
    void programFpgaWindowClosingDuringWait();
    void programFpgaTwiceStartsAtF0();

    // --- the bounded wait ---
    void boundedWaitAlreadyAcknowledged();
    void boundedWaitTimesOutOnClock_data();
    void boundedWaitTimesOutOnClock();
    void boundedWaitTakesLateReply();
    void boundedWaitEndsWhenDeviceRemoved();
    void boundedWaitEndsWhenClosing();
};

// ---------------------------------------------------------------------------

void TestServiceProcedures::programFpgaSendsFileInChunks_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QList<int>>("chunkSizes");

    QTest::newRow("empty file: no data chunk") << 0 << QList<int>{};
    QTest::newRow("1 byte") << 1 << QList<int>{1};
    QTest::newRow("1000 bytes: 512 + 488") << 1000 << QList<int>{512, 488};
    QTest::newRow("512 bytes") << 512 << QList<int>{512};
    QTest::newRow("20 x 512 bytes: no empty chunk, sequence wraps")
        << 20 * 512 << QList<int>(20, 512);
}

void TestServiceProcedures::programFpgaSendsFileInChunks()
{
    QFETCH(int, size);
    QFETCH(QList<int>, chunkSizes);

    QTemporaryDir dir;
    const QByteArray image = patternBytes(size);
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice();
    rig.host.fileName = writeFile(dir, QStringLiteral("image.bit"), image);
    QVERIFY(!rig.host.fileName.isEmpty());

    rig.procedures.ProgramFpga();

    const KorvexDeviceModel &model = dev.model();
    QCOMPARE(model.commandCodes(), fpgaCodes(size_t(chunkSizes.size())));
    QCOMPARE(sequenceBytes(model), expectedSequence(model.commands().size()));

    // Fixed rows: lengths and their four-byte values.
    const auto &c = model.commands();
    for (size_t i : {size_t(0), size_t(1), size_t(4), c.size() - 2})
        QCOMPARE(c[i].length, uint16_t(0));
    QCOMPARE(c[2].payload, kRow3);
    QCOMPARE(c[3].payload, kRow4);
    QCOMPARE(c[5].payload, kRow6);
    QCOMPARE(c.back().payload, kRow9);
    QCOMPARE(model.fpgaConfigValue(), kRow6);

    // Data chunks: length field, payload, and zeros behind the payload.
    const auto written = dev.written();
    QCOMPARE(written.size(), c.size());
    int offset = 0;
    for (int k = 0; k < chunkSizes.size(); ++k) {
        const size_t idx = 6 + size_t(k);
        const int n = chunkSizes[k];
        QCOMPARE(int(c[idx].length), n);
        const std::vector<uint8_t> &report = written[idx];
        QCOMPARE(report.size(), kPacketSize);
        QCOMPARE(int(report[3]), n >> 8);
        QCOMPARE(int(report[4]), n & 0xFF);
        QVERIFY(std::equal(report.begin() + 5, report.begin() + 5 + n,
                           reinterpret_cast<const uint8_t *>(image.constData()) + offset));
        QVERIFY(
            std::all_of(report.begin() + 5 + n, report.end(), [](uint8_t b) { return b == 0; }));
        offset += n;
    }
    QCOMPARE(offset, size);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(model.configuredBitstream().data()),
                        qsizetype(model.configuredBitstream().size())),
             image);
    QVERIFY(model.fpgaConfigEnded());

    // Progress on ProgressBar1 only; nothing logged; idle and checked in.
    QCOMPARE(rig.host.bar(ProgressBarId::Main).max, size);
    QCOMPARE(rig.host.bar(ProgressBarId::Main).pos, size);
    QCOMPARE(rig.host.bar(ProgressBarId::Main).stepped, (long long)size);
    QCOMPARE(rig.host.bar(ProgressBarId::Flat).max, 0);
    QCOMPARE(rig.host.bar(ProgressBarId::Flat).stepped, 0LL);
    QVERIFY(rig.host.history.isEmpty());
    QCOMPARE(rig.host.reportIdText, QStringLiteral("00"));
    QVERIFY(wentBusyAndIdle(rig.host));
    QVERIFY(!isCheckedOut(rig, dev));
}

void TestServiceProcedures::programFpgaWithoutFileOrDevice_data()
{
    QTest::addColumn<bool>("withDevice");
    QTest::addColumn<QString>("fileKind");

    QTest::newRow("no device") << false << "file";
    QTest::newRow("no file name") << true << "none";
    QTest::newRow("missing file") << true << "missing";
    QTest::newRow("a folder, not a file") << true << "folder";
}

void TestServiceProcedures::programFpgaWithoutFileOrDevice()
{
    QFETCH(bool, withDevice);
    QFETCH(QString, fileKind);

    QTemporaryDir dir;
    ProcedureRig rig;
    FakeKorvexDevice *dev = withDevice ? &rig.addDevice() : nullptr;
    if (fileKind == QLatin1String("file"))
        rig.host.fileName = writeFile(dir, QStringLiteral("a.bit"), patternBytes(100));
    else if (fileKind == QLatin1String("missing"))
        rig.host.fileName = dir.filePath(QStringLiteral("gone.bit"));
    else if (fileKind == QLatin1String("folder"))
        rig.host.fileName = dir.path();

    rig.procedures.ProgramFpga();

    QVERIFY(rig.host.buttonEnabledCalls.empty());
    QVERIFY(rig.host.history.isEmpty());
    QCOMPARE(rig.host.selectCalls, withDevice ? 1 : 2); // 0x00F8, then 0x00F9
    if (dev) {
        QVERIFY(dev->model().commands().empty());
        QVERIFY(!isCheckedOut(rig, *dev));
    }
}

void TestServiceProcedures::programFpgaEndsOnEarlyWriteFailure_data()
{
    QTest::addColumn<int>("failFrom");
    QTest::newRow("row 1 (0x06)") << 0;
    QTest::newRow("row 2 (0x08)") << 1;
}

void TestServiceProcedures::programFpgaEndsOnEarlyWriteFailure()
{
    QFETCH(int, failFrom);

    QTemporaryDir dir;
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice(kKorvexProductIdA, [&](FakeKorvexDevice &d) {
        d.model().faults().failWritesFrom = size_t(failFrom);
    });
    rig.host.fileName = writeFile(dir, QStringLiteral("a.bit"), patternBytes(700));
    const uint32_t start = rig.clock.tickMs();

    rig.procedures.ProgramFpga();

    QCOMPARE(dev.model().commands().size(), size_t(failFrom));
    QCOMPARE(dev.written().size(), dev.model().commands().size()); // the refused one is not
    QVERIFY(rig.host.history.isEmpty());
    QVERIFY(wentBusyAndIdle(rig.host));
    QVERIFY(!isCheckedOut(rig, dev));
    QCOMPARE(rig.channel.seqNo(), expectedSeq(size_t(failFrom))); // the failed command's
    QVERIFY(rig.clock.tickMs() - start < 1000);
}

void TestServiceProcedures::programFpgaStop_data()
{
    QTest::addColumn<int>("stopAfterCommands");
    QTest::addColumn<int>("chunksSent");

    // Stop pressed while row 3 awaits its acknowledgement: the loop does not
    // even start, the closing commands still follow.
    QTest::newRow("during the preamble") << 3 << 0;
    QTest::newRow("after two data chunks") << 8 << 2;
}

void TestServiceProcedures::programFpgaStop()
{
    QFETCH(int, stopAfterCommands);
    QFETCH(int, chunksSent);

    QTemporaryDir dir;
    const QByteArray image = patternBytes(5 * 512);
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice();
    rig.host.fileName = writeFile(dir, QStringLiteral("a.bit"), image);
    rig.pump.onDispatch = [&](uint64_t) {
        if (dev.model().commandsTaken() >= size_t(stopAfterCommands))
            rig.channel.stop();
    };

    rig.procedures.ProgramFpga();

    QCOMPARE(dev.model().commandCodes(), fpgaCodes(size_t(chunksSent)));
    QCOMPARE(sequenceBytes(dev.model()), expectedSequence(dev.model().commands().size()));
    QCOMPARE(dev.model().configuredBitstream().size(), size_t(chunksSent) * 512);
    QCOMPARE(rig.host.bar(ProgressBarId::Main).pos, chunksSent * 512);
    QVERIFY(rig.host.history.isEmpty());
    QVERIFY(wentBusyAndIdle(rig.host));
    QVERIFY(!isCheckedOut(rig, dev));
}

void TestServiceProcedures::programFpgaTimeout_data()
{
    QTest::addColumn<int>("silentCommand");
    QTest::addColumn<int>("stepMs");

    QTest::newRow("row 1, 50 ms steps") << 0 << 50;
    QTest::newRow("row 3, 1 ms steps") << 2 << 1;
    QTest::newRow("second data chunk") << 7 << 1;
    QTest::newRow("row 9") << 10 << 1;
}

void TestServiceProcedures::programFpgaTimeout()
{
    QFETCH(int, silentCommand);
    QFETCH(int, stepMs);

    QTemporaryDir dir;
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice(kKorvexProductIdA, [&](FakeKorvexDevice &d) {
        d.model().faults().dropReplyTo = {size_t(silentCommand)};
    });
    rig.host.fileName = writeFile(dir, QStringLiteral("a.bit"), patternBytes(3 * 512));
    uint32_t waitStart = 0;
    rig.pump.onDispatch = [&](uint64_t) {
        if (waitStart == 0 && dev.model().commandsTaken() == size_t(silentCommand) + 1)
            waitStart = rig.clock.tickMs();
    };

    rig.procedures.ProgramFpga();

    // The silent command was the last one sent; one minute later it gave up.
    QCOMPARE(dev.model().commands().size(), size_t(silentCommand) + 1);
    QCOMPARE(rig.host.history, QStringList{QStringLiteral("ERROR: Timeout ")});
    const uint32_t waited = rig.clock.tickMs() - waitStart;
    QVERIFY2(waited >= 60000 - uint32_t(stepMs) && waited <= 60000 + uint32_t(stepMs),
             qPrintable(QString::number(waited)));
    QCOMPARE(rig.channel.seqNo(), expectedSeq(size_t(silentCommand)));
    QVERIFY(wentBusyAndIdle(rig.host));
    QVERIFY(!isCheckedOut(rig, dev));
}

void TestServiceProcedures::programFpgaLaterWriteFailureEndsInTimeout()
{
    // From row 3 on the write result is not examined: a refused write shows as
    // the acknowledgement that never comes.
    QTemporaryDir dir;
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice(
        kKorvexProductIdA, [&](FakeKorvexDevice &d) { d.model().faults().failWritesFrom = 2; });
    rig.host.fileName = writeFile(dir, QStringLiteral("a.bit"), patternBytes(100));

    rig.procedures.ProgramFpga();

    QCOMPARE(dev.model().commands().size(), size_t(2));
    QCOMPARE(dev.written().size(), dev.model().commands().size()); // the refused one is not
    QCOMPARE(rig.host.history, QStringList{QStringLiteral("ERROR: Timeout ")});
    QVERIFY(wentBusyAndIdle(rig.host));
    QVERIFY(!isCheckedOut(rig, dev));
}

void TestServiceProcedures::programFpgaDeviceRemovedDuringWait()
{
    QTemporaryDir dir;
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice(kKorvexProductIdA, [&](FakeKorvexDevice &d) {
        d.model().faults().unplugAfterCommands = 4;
    });
    rig.host.fileName = writeFile(dir, QStringLiteral("a.bit"), patternBytes(2000));
    const uint32_t start = rig.clock.tickMs();

    rig.procedures.ProgramFpga();

    QCOMPARE(dev.model().commandsTaken(), size_t(4));
    QVERIFY(rig.host.history.isEmpty()); // no time-out: the device is gone
    QVERIFY2(rig.clock.tickMs() - start < 60000, "the wait must end with the device");
    QVERIFY(wentBusyAndIdle(rig.host));
    // The absent device was released by the check-in.
    QCOMPARE(rig.controllerDevice(dev), nullptr);
    QVERIFY(rig.ctl.Devices().empty());
}

void TestServiceProcedures::programFpgaWindowClosingDuringWait()
{
    QTemporaryDir dir;
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice(
        kKorvexProductIdA, [&](FakeKorvexDevice &d) { d.model().faults().dropAllReplies = true; });
    rig.host.fileName = writeFile(dir, QStringLiteral("a.bit"), patternBytes(2000));
    rig.pump.onDispatch = [&](uint64_t index) {
        if (index == 10) {
            rig.channel.close();
            rig.channel.stop();
        }
    };
    const uint32_t start = rig.clock.tickMs();

    rig.procedures.ProgramFpga();

    QCOMPARE(dev.model().commands().size(), size_t(1));
    QVERIFY(rig.host.history.isEmpty());
    QVERIFY(rig.clock.tickMs() - start < 60000);
    QVERIFY(wentBusyAndIdle(rig.host));
    QVERIFY(!isCheckedOut(rig, dev));
}

void TestServiceProcedures::programFpgaTwiceStartsAtF0()
{
    // A run that ended on a time-out leaves SeqNo behind; the next run starts at
    // 0xF0 again and finds the device.
    QTemporaryDir dir;
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice(
        kKorvexProductIdA, [&](FakeKorvexDevice &d) { d.model().faults().dropReplyTo = {4}; });
    rig.host.fileName = writeFile(dir, QStringLiteral("a.bit"), patternBytes(600));

    rig.procedures.ProgramFpga();
    QCOMPARE(rig.channel.seqNo(), uint8_t(0x04));
    dev.model().clearCommands();
    dev.model().faults().dropReplyTo.clear();

    rig.procedures.ProgramFpga();

    QCOMPARE(dev.model().commandCodes(), fpgaCodes(2));
    QCOMPARE(sequenceBytes(dev.model()), expectedSequence(10));
    QVERIFY(!isCheckedOut(rig, dev));
}

// ---------------------------------------------------------------------------

void TestServiceProcedures::boundedWaitAlreadyAcknowledged()
{
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice();
    HidDevice *d = rig.controllerDevice(dev);
    QVERIFY(d);
    const uint8_t data[] = {0x5A};
    rig.channel.ShowRead(*d, 0, data, 1); // a reply is in
    rig.pump.resetCount();

    QVERIFY(rig.channel.WaitAckBounded(*d, 1).ok());
    QCOMPARE(rig.pump.dispatchCount(), uint64_t(0));
    QVERIFY(rig.channel.WaitAckBounded(*d, 1).ok()); // not cleared by the wait
    QCOMPARE(rig.pump.dispatchCount(), uint64_t(0));
    QVERIFY(rig.host.history.isEmpty());
}

void TestServiceProcedures::boundedWaitTimesOutOnClock_data()
{
    QTest::addColumn<uint32_t>("startTick");
    QTest::addColumn<int>("stepMs");

    QTest::newRow("50 ms steps") << uint32_t(1000) << 50;
    QTest::newRow("1 ms steps") << uint32_t(1000) << 1;
    QTest::newRow("tick wraps during the wait") << uint32_t(0xFFFFFFFFu - 20000) << 50;
}

void TestServiceProcedures::boundedWaitTimesOutOnClock()
{
    QFETCH(uint32_t, startTick);
    QFETCH(int, stepMs);

    ProcedureRig rig(startTick);
    FakeKorvexDevice &dev = rig.addDevice();
    HidDevice *d = rig.controllerDevice(dev);
    QVERIFY(d);
    rig.clock.set(startTick);
    rig.pump.resetCount();

    const Error e = rig.channel.WaitAckBounded(*d, stepMs);
    QCOMPARE(e.code(), ErrorCode::Timeout);
    QCOMPARE(e.place.limitS, 60);

    const uint32_t waited = rig.clock.tickMs() - startTick;
    QVERIFY2(waited >= 60000 && waited < 60000 + uint32_t(stepMs),
             qPrintable(QString::number(waited)));
    QCOMPARE(rig.pump.dispatchCount(), uint64_t(60000 / stepMs));
    QCOMPARE(rig.host.history, QStringList{QStringLiteral("ERROR: Timeout ")});
}

void TestServiceProcedures::boundedWaitTakesLateReply()
{
    // A reply 59.99 s after the wait began still counts.
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice();
    HidDevice *d = nullptr;
    QVERIFY(rig.ctl.CheckOutByID(d, kKorvexVendorId, kKorvexProductIdA));
    d->SetOnData(showRead(rig.channel));
    FakeReply reply;
    reply.bytes.assign(kInputDataSize, 0x5A);
    reply.delayMs = 59990;
    rig.backend.inject(dev.path(), reply);

    QVERIFY(rig.channel.WaitAckBounded(*d, 50).ok());
    QVERIFY(rig.host.history.isEmpty());
    rig.ctl.CheckIn(d);
}

void TestServiceProcedures::boundedWaitEndsWhenDeviceRemoved()
{
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice();
    HidDevice *d = nullptr;
    QVERIFY(rig.ctl.CheckOutByID(d, kKorvexVendorId, kKorvexProductIdA));
    rig.pump.onDispatch = [&](uint64_t index) {
        if (index == 5 && dev.isPlugged())
            dev.unplug();
    };
    const uint32_t start = rig.clock.tickMs();

    QCOMPARE(rig.channel.WaitAckBounded(*d, 50).code(), ErrorCode::Removed);
    QVERIFY(rig.clock.tickMs() - start < 60000);
    QVERIFY(rig.host.history.isEmpty());
    QVERIFY(!d->IsPluggedIn());
    rig.ctl.CheckIn(d);
    QVERIFY(rig.ctl.Devices().empty());
}

void TestServiceProcedures::boundedWaitEndsWhenClosing()
{
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice();
    HidDevice *d = rig.controllerDevice(dev);
    QVERIFY(d);
    rig.channel.close();
    rig.pump.resetCount();

    QCOMPARE(rig.channel.WaitAckBounded(*d, 1).code(), ErrorCode::Closing);
    QCOMPARE(rig.pump.dispatchCount(), uint64_t(0));
    QVERIFY(rig.host.history.isEmpty());
}

QTEST_GUILESS_MAIN(TestServiceProcedures)
#include "tst_service_procedures.moc"
