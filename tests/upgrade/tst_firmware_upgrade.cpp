// "Wr Main" and "Wr Flash": command sequences, sequence bytes, chunking, waits,
// time-outs, write failures, removal, stop and the final step, against the
// model-backed fake device on the fake clock.
#include <QtTest>

#include <cerrno>
#include <functional>
#include <vector>

#include "device/command_packet.h"
#include "device/hid_types.h"
#include "support/fake_procedure_host.h"

using namespace korvex;

namespace {

struct ExpectedCommand {
    uint8_t seq;
    uint8_t code;
    QByteArray payload;
};

QByteArray filePattern(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 7 + i / 251 + 3) & 0xFF);
    return data;
}

QByteArray bytes(std::initializer_list<uint8_t> list)
{
    QByteArray b;
    for (uint8_t v : list)
        b.append(char(v));
    return b;
}

// The commands a whole run sends for this file; chunksSent < 0: every chunk.
std::vector<ExpectedCommand> expectedRun(bool fpga, const QByteArray &file)
{
    std::vector<ExpectedCommand> out;
    uint8_t seq = kFirstSeqNo;
    auto add = [&](uint8_t code, QByteArray payload) {
        out.push_back({seq, code, std::move(payload)});
        seq = uint8_t((seq + 1) & 0x0F);
    };
    add(cmd::kOpen, {});
    add(cmd::kPartParam, fpga ? bytes({0x00, 0x20, 0x01, 0x00}) : bytes({0, 0, 0, 0}));
    add(cmd::kErase, fpga ? bytes({0x20, 0x20}) : bytes({0x00, 0x20}));
    for (qsizetype off = 0; off < file.size(); off += 512)
        add(cmd::kDownload, file.mid(off, 512));
    if (fpga) {
        const auto n = uint32_t(file.size());
        add(cmd::kSize, bytes({uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}));
        add(cmd::kLoad, {});
    }
    add(cmd::kFinish, {});
    return out;
}

QStringList okLines(bool fpga)
{
    if (fpga)
        return {"Erase part2 ... ", "Download part2 ...", "Loading part2 ... ",
                "Upgrade part2 ok. "};
    return {"Erase part1 ...", "Download part1 ...", "Upgrade part1 ok. "};
}

int chunksTaken(const KorvexDeviceModel &m)
{
    int n = 0;
    for (const RecordedCommand &c : m.commands())
        n += c.code == cmd::kDownload;
    return n;
}

Result<UpgradedParts> run(ProcedureRig &rig, bool fpga)
{
    return fpga ? rig.procedures.ProgramFlash() : rig.procedures.ProgramMain();
}

} // namespace

class TstFirmwareUpgrade : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void successfulRun_data();
    void successfulRun();
    void megabyteBitstream();
    void noReply_data();
    void noReply();
    void replyTiming_data();
    void replyTiming();
    void doubledReply_data();
    void doubledReply();
    void productFallback_data();
    void productFallback();
    void noDevice_data();
    void noDevice();
    void noFile_data();
    void noFile();
    void writeFailure_data();
    void writeFailure();
    void removal_data();
    void removal();
    void stop_data();
    void stop();
    void loadTimeout();
    void fileVanishesBeforeLoad_data();
    void fileVanishesBeforeLoad();

private:
    QString writeFile(const QString &name, const QByteArray &content);
    void verifyIdleAndFree(ProcedureRig &rig, FakeKorvexDevice &dev);
    void verifyCommands(const KorvexDeviceModel &m, const std::vector<ExpectedCommand> &want);

    QTemporaryDir dir_;
};

void TstFirmwareUpgrade::initTestCase() { QVERIFY(dir_.isValid()); }

QString TstFirmwareUpgrade::writeFile(const QString &name, const QByteArray &content)
{
    const QString path = dir_.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
        qFatal("cannot write test file %s", qPrintable(path));
    return path;
}

void TstFirmwareUpgrade::verifyIdleAndFree(ProcedureRig &rig, FakeKorvexDevice &dev)
{
    QVERIFY(!rig.host.busy);
    QVERIFY(!rig.host.stopEnabled);
    QVERIFY(rig.host.serviceEnabled);
    QCOMPARE(rig.host.buttonEnabledCalls, (std::vector<bool>{false, true}));
    rig.scan();
    HidDevice *d = rig.controllerDevice(dev);
    if (dev.isPlugged()) {
        QVERIFY(d);
        QVERIFY(!d->IsCheckedOut());
    } else {
        QVERIFY(!d); // an absent device is released by the check-in
    }
}

void TstFirmwareUpgrade::verifyCommands(const KorvexDeviceModel &m,
                                        const std::vector<ExpectedCommand> &want)
{
    const auto &got = m.commands();
    QCOMPARE(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const QByteArray payload(reinterpret_cast<const char *>(got[i].payload.data()),
                                 qsizetype(got[i].payload.size()));
        if (got[i].seq != want[i].seq || got[i].code != want[i].code
            || got[i].length != want[i].payload.size() || payload != want[i].payload
            || got[i].reportLength != kPacketSize) {
            QFAIL(qPrintable(QStringLiteral("command %1: got seq %2 code %3 len %4 report %5, "
                                            "want seq %6 code %7 len %8")
                                 .arg(i)
                                 .arg(got[i].seq, 2, 16, QLatin1Char('0'))
                                 .arg(got[i].code, 2, 16, QLatin1Char('0'))
                                 .arg(got[i].length)
                                 .arg(got[i].reportLength)
                                 .arg(want[i].seq, 2, 16, QLatin1Char('0'))
                                 .arg(want[i].code, 2, 16, QLatin1Char('0'))
                                 .arg(want[i].payload.size())));
        }
    }
}

void TstFirmwareUpgrade::successfulRun_data()
{
    QTest::addColumn<bool>("fpga");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("lastSeq"); // SeqNo of the final 0x16
    QTest::newRow("main empty") << false << 0 << 0x03;
    QTest::newRow("main 1") << false << 1 << 0x04;
    QTest::newRow("main 512") << false << 512 << 0x04;
    QTest::newRow("main 513") << false << 513 << 0x05;
    QTest::newRow("main 20 chunks") << false << 20 * 512 << 0x07;
    QTest::newRow("flash empty") << true << 0 << 0x05;
    QTest::newRow("flash 512") << true << 512 << 0x06;
    QTest::newRow("flash 513") << true << 513 << 0x07;
    QTest::newRow("flash 20 chunks") << true << 20 * 512 << 0x09;
}

void TstFirmwareUpgrade::successfulRun()
{
    QFETCH(bool, fpga);
    QFETCH(int, size);
    QFETCH(int, lastSeq);
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice();
    const QByteArray file = filePattern(size);
    rig.host.SetFileName(writeFile(fpga ? "ok.bit" : "ok.img", file));
    rig.host.SetProgressMax(ProgressBarId::Main, 5);
    rig.host.SetProgressPosition(ProgressBarId::Main, 5);

    const uint32_t start = rig.clock.tickMs();
    run(rig, fpga);
    const uint32_t elapsed = rig.clock.tickMs() - start;

    QCOMPARE(rig.host.history, okLines(fpga));
    const auto want = expectedRun(fpga, file);
    verifyCommands(dev.model(), want);
    QCOMPARE(dev.model().commands().back().seq, uint8_t(lastSeq));
    // Every report is the whole packet: report ID 0, nothing after the payload.
    for (const auto &report : dev.written()) {
        QCOMPARE(report.size(), kPacketSize);
        QCOMPARE(report[0], uint8_t(0));
        const size_t end = kPayloadOffset + (size_t(report[3]) << 8 | report[4]);
        for (size_t i = end; i < report.size(); ++i)
            QCOMPARE(report[i], uint8_t(0));
    }
    const auto &flash = dev.model().flash(fpga ? FlashPart::Part2 : FlashPart::Part1);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(flash.data()), qsizetype(flash.size())),
             file);
    QCOMPARE(dev.model().finishCount(), 1);
    QCOMPARE(dev.model().loadCount(), fpga ? 1 : 0);
    // Each acknowledgement is noticed at the end of a 50 ms step.
    QCOMPARE(elapsed, uint32_t(want.size()) * kPumpStepMs);

    QCOMPARE(rig.host.ProgressMax(ProgressBarId::Main), size);
    QCOMPARE(rig.host.ProgressPosition(ProgressBarId::Main), size);
    QCOMPARE(rig.host.bar(ProgressBarId::Flat).stepped, (long long)size);
    QCOMPARE(rig.host.reportIdText, QStringLiteral("00"));
    QVERIFY(!rig.host.ackWaitSteps.empty());
    QCOMPARE(rig.host.ackWaitSteps.back(), FakeProcedureHost::kAckWaitEnd); // buttons shown again
    verifyIdleAndFree(rig, dev);
}

void TstFirmwareUpgrade::megabyteBitstream()
{
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice();
    const QByteArray file = filePattern(1000000);
    rig.host.SetFileName(writeFile("mega.bit", file));
    rig.procedures.ProgramFlash();

    const auto &cmds = dev.model().commands();
    QCOMPARE(chunksTaken(dev.model()), 1954);
    QCOMPARE(cmds.size(), size_t(3 + 1954 + 3));
    const RecordedCommand &last = cmds[3 + 1953];
    QCOMPARE(last.code, cmd::kDownload);
    QCOMPARE(last.length, uint16_t(0x0040));
    QCOMPARE(cmds[3 + 1954].code, cmd::kSize);
    QCOMPARE(cmds[3 + 1954].payload, (std::vector<uint8_t>{0x00, 0x0F, 0x42, 0x40}));
    QCOMPARE(dev.model().announcedSize(), 1000000u);
    verifyCommands(dev.model(), expectedRun(true, file));
    const auto &flash = dev.model().flash(FlashPart::Part2);
    QVERIFY(QByteArray(reinterpret_cast<const char *>(flash.data()), qsizetype(flash.size()))
            == file);
    QCOMPARE(rig.host.history, okLines(true));
    verifyIdleAndFree(rig, dev);
}

void TstFirmwareUpgrade::noReply_data()
{
    QTest::addColumn<bool>("fpga");
    QTest::newRow("main") << false;
    QTest::newRow("flash") << true;
}

void TstFirmwareUpgrade::noReply()
{
    QFETCH(bool, fpga);
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice(
        kKorvexProductIdA, [](FakeKorvexDevice &d) { d.model().faults().dropAllReplies = true; });
    rig.host.SetFileName(writeFile("silent.bin", filePattern(600)));
    const uint32_t start = rig.clock.tickMs();
    run(rig, fpga);
    const uint32_t elapsed = rig.clock.tickMs() - start;

    QCOMPARE(rig.host.history, QStringList{"ERROR: Timeout "});
    QCOMPARE(dev.model().commandCodes(), std::vector<uint8_t>{cmd::kOpen});
    // 21 steps of 50 ms: the run ends about 1.05 s after the first command.
    QCOMPARE(elapsed, 21 * kPumpStepMs);
    QVERIFY(!rig.host.ackWaitSteps.empty());
    QCOMPARE(rig.host.ackWaitSteps.back(), FakeProcedureHost::kAckWaitEnd); // buttons shown again
    verifyIdleAndFree(rig, dev);
}

void TstFirmwareUpgrade::replyTiming_data()
{
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<bool>("ok");
    QTest::newRow("at once") << 0 << true;
    QTest::newRow("within first step") << 30 << true;
    QTest::newRow("late, last step") << 1040 << true;
    QTest::newRow("too late") << 1060 << false;
    QTest::newRow("far too late") << 3000 << false;
}

void TstFirmwareUpgrade::replyTiming()
{
    QFETCH(int, delayMs);
    QFETCH(bool, ok);
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice(kKorvexProductIdA, [&](FakeKorvexDevice &d) {
        d.model().faults().replyDelayMs = uint32_t(delayMs);
    });
    const QByteArray file = filePattern(700);
    rig.host.SetFileName(writeFile("timing.img", file));
    const uint32_t start = rig.clock.tickMs();
    rig.procedures.ProgramMain();
    const uint32_t elapsed = rig.clock.tickMs() - start;

    if (ok) {
        QCOMPARE(rig.host.history, okLines(false));
        verifyCommands(dev.model(), expectedRun(false, file));
        // Each of the 6 commands is noticed at the end of the step its reply fell in.
        const uint32_t perCommand = (uint32_t(delayMs) / kPumpStepMs + 1) * kPumpStepMs;
        QCOMPARE(elapsed, 6 * perCommand);
    } else {
        QCOMPARE(rig.host.history, QStringList{"ERROR: Timeout "});
        QCOMPARE(dev.model().commandCodes(), std::vector<uint8_t>{cmd::kOpen});
        QCOMPARE(elapsed, 21 * kPumpStepMs);
    }
    verifyIdleAndFree(rig, dev);
}

void TstFirmwareUpgrade::doubledReply_data()
{
    QTest::addColumn<int>("gapMs");
    QTest::addColumn<bool>("ok");
    // The second copy comes after the first was used: it acknowledges 0x12,
    // which the device itself never answers.
    QTest::newRow("second copy in next wait") << 60 << true;
    // Both copies land in the same step: 0x12 stays unacknowledged.
    QTest::newRow("both copies in one step") << 0 << false;
}

void TstFirmwareUpgrade::doubledReply()
{
    QFETCH(int, gapMs);
    QFETCH(bool, ok);
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice(kKorvexProductIdA, [&](FakeKorvexDevice &d) {
        d.model().faults().doubleReplyTo = {0};
        d.model().faults().doubleGapMs = uint32_t(gapMs);
        d.model().faults().dropReplyTo = {1};
    });
    const QByteArray file = filePattern(100);
    rig.host.SetFileName(writeFile("double.img", file));
    rig.procedures.ProgramMain();
    if (ok) {
        QCOMPARE(rig.host.history, okLines(false));
        verifyCommands(dev.model(), expectedRun(false, file));
    } else {
        QCOMPARE(rig.host.history, QStringList{"ERROR: Timeout "});
        QCOMPARE(dev.model().commandCodes(), (std::vector<uint8_t>{cmd::kOpen, cmd::kPartParam}));
    }
    verifyIdleAndFree(rig, dev);
}

void TstFirmwareUpgrade::productFallback_data()
{
    QTest::addColumn<bool>("withF8Of65");
    QTest::newRow("F9 alone") << false;
    QTest::newRow("F8 with 65-byte input beside F9") << true;
}

void TstFirmwareUpgrade::productFallback()
{
    QFETCH(bool, withF8Of65);
    ProcedureRig rig;
    FakeKorvexDevice *f8 = nullptr;
    if (withF8Of65) {
        f8 = &rig.addDevice(kKorvexProductIdA, [](FakeKorvexDevice &d) {
            d.devSetup().info.caps.InputReportByteLength = 65;
        });
    }
    FakeKorvexDevice &f9 = rig.addDevice(kKorvexProductIdB);
    const QByteArray file = filePattern(1024);
    rig.host.SetFileName(writeFile("fallback.bit", file));
    rig.procedures.ProgramFlash();

    QCOMPARE(rig.host.history, okLines(true));
    QCOMPARE(rig.host.selectedProductIds,
             (std::vector<uint16_t>{kKorvexProductIdA, kKorvexProductIdB}));
    verifyCommands(f9.model(), expectedRun(true, file));
    verifyIdleAndFree(rig, f9);
    if (f8) {
        QVERIFY(f8->model().commands().empty());
        HidDevice *d = rig.controllerDevice(*f8);
        QVERIFY(d);
        QVERIFY(!d->IsCheckedOut());
    }
}

void TstFirmwareUpgrade::noDevice_data()
{
    QTest::addColumn<bool>("fpga");
    QTest::addColumn<bool>("wrongLength");
    QTest::newRow("main, none") << false << false;
    QTest::newRow("flash, none") << true << false;
    QTest::newRow("main, F8 with 65-byte input") << false << true;
}

void TstFirmwareUpgrade::noDevice()
{
    QFETCH(bool, fpga);
    QFETCH(bool, wrongLength);
    ProcedureRig rig;
    FakeKorvexDevice *odd = nullptr;
    if (wrongLength) {
        odd = &rig.addDevice(kKorvexProductIdA, [](FakeKorvexDevice &d) {
            d.devSetup().info.caps.InputReportByteLength = 65;
        });
    }
    rig.host.SetFileName(writeFile("nodev.bin", filePattern(10)));
    run(rig, fpga);
    QCOMPARE(rig.host.history, QStringList{"ERROR: Not found device "});
    QVERIFY(rig.host.buttonEnabledCalls.empty()); // no busy state
    QVERIFY(rig.host.reportIdText.isEmpty());
    QCOMPARE(rig.host.selectedProductIds,
             (std::vector<uint16_t>{kKorvexProductIdA, kKorvexProductIdB}));
    if (odd) {
        HidDevice *d = rig.controllerDevice(*odd);
        QVERIFY(d);
        QVERIFY(!d->IsCheckedOut());
        QVERIFY(odd->model().commands().empty());
    }
}

void TstFirmwareUpgrade::noFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("empty name") << "empty";
    QTest::newRow("missing") << "missing";
    QTest::newRow("directory") << "directory";
}

void TstFirmwareUpgrade::noFile()
{
    QFETCH(QString, kind);
    QString path;
    if (kind == "missing")
        path = dir_.filePath("absent.img");
    if (kind == "directory") {
        path = dir_.filePath("folder.img");
        QVERIFY(QDir().mkpath(path));
    }
    for (bool fpga : {false, true}) {
        ProcedureRig rig;
        FakeKorvexDevice &dev = rig.addDevice();
        rig.host.SetFileName(path);
        run(rig, fpga);
        QVERIFY(rig.host.history.isEmpty());
        QCOMPARE(rig.host.selectCalls, 0);
        QVERIFY(rig.host.buttonEnabledCalls.empty());
        QVERIFY(dev.model().commands().empty());
    }
}

void TstFirmwareUpgrade::writeFailure_data()
{
    QTest::addColumn<bool>("fpga");
    QTest::addColumn<int>("failIndex");   // first refused command
    QTest::addColumn<int>("linesBefore"); // log lines before the failure shows
    QTest::addColumn<bool>("silent");     // a chunk: no write error line, time-out
    // A file of one chunk: main = 15 12 10 11 16, flash = 15 12 10 11 13 17 16.
    QTest::newRow("main open") << false << 0 << 0 << false;
    QTest::newRow("main part parameter") << false << 1 << 0 << false;
    QTest::newRow("main erase") << false << 2 << 1 << false;
    QTest::newRow("main chunk") << false << 3 << 2 << true;
    QTest::newRow("main finish") << false << 4 << 2 << false;
    QTest::newRow("flash open") << true << 0 << 0 << false;
    QTest::newRow("flash part parameter") << true << 1 << 0 << false;
    QTest::newRow("flash erase") << true << 2 << 1 << false;
    QTest::newRow("flash chunk") << true << 3 << 2 << true;
    QTest::newRow("flash size") << true << 4 << 2 << false;
    QTest::newRow("flash load") << true << 5 << 3 << false;
    QTest::newRow("flash finish") << true << 6 << 3 << false;
}

void TstFirmwareUpgrade::writeFailure()
{
    QFETCH(bool, fpga);
    QFETCH(int, failIndex);
    QFETCH(int, linesBefore);
    QFETCH(bool, silent);
    constexpr uint32_t kErrorCode = EBADMSG; // 0x4A: upper-case digits in the line
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice(kKorvexProductIdA, [&](FakeKorvexDevice &d) {
        d.model().faults().failWritesFrom = size_t(failIndex);
        d.setWriteErrorCode(kErrorCode);
    });
    rig.host.SetFileName(writeFile("wfail.bin", filePattern(300)));
    const uint32_t start = rig.clock.tickMs();
    run(rig, fpga);
    const uint32_t elapsed = rig.clock.tickMs() - start;

    QStringList want = okLines(fpga).mid(0, linesBefore);
    if (silent) {
        want << "ERROR: Timeout ";
        QVERIFY(elapsed >= 60 * 1000);
    } else {
        want << QStringLiteral("WRITE ERROR: %1 (4A)").arg(systemErrorText(kErrorCode));
    }
    QCOMPARE(rig.host.history, want);
    QCOMPARE(dev.model().commands().size(), size_t(failIndex));
    QCOMPARE(dev.model().finishCount(), 0);
    verifyIdleAndFree(rig, dev);
}

void TstFirmwareUpgrade::removal_data()
{
    QTest::addColumn<bool>("fpga");
    QTest::addColumn<QString>("atLine");
    QTest::addColumn<bool>("silent");
    QTest::newRow("main, before erase") << false << "Erase part1 ..." << false;
    QTest::newRow("main, before chunks") << false << "Download part1 ..." << true;
    QTest::newRow("flash, before load") << true << "Loading part2 ... " << false;
}

void TstFirmwareUpgrade::removal()
{
    QFETCH(bool, fpga);
    QFETCH(QString, atLine);
    QFETCH(bool, silent);
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice();
    rig.host.SetFileName(writeFile("removal.bin", filePattern(2000)));
    rig.host.onLine = [&](const QString &line) {
        if (line == atLine)
            dev.unplug();
    };
    run(rig, fpga);

    QStringList want = okLines(fpga);
    want = want.mid(0, want.indexOf(atLine) + 1);
    want << (silent ? QStringLiteral("ERROR: Timeout ")
                    : QStringLiteral("WRITE ERROR: %1 (13)").arg(systemErrorText(ENODEV)));
    QCOMPARE(rig.host.history, want);
    QVERIFY(!dev.isPlugged());
    verifyIdleAndFree(rig, dev);
    QVERIFY(rig.ctl.Devices().empty());
}

void TstFirmwareUpgrade::stop_data()
{
    QTest::addColumn<bool>("fpga");
    QTest::addColumn<bool>("closing");    // the window closes instead of Stop
    QTest::addColumn<int>("afterChunks"); // acknowledged chunks when the stop comes
    QTest::addColumn<bool>("stopped");
    // Files of 5 chunks.
    QTest::newRow("main, stop before chunks") << false << false << 0 << true;
    QTest::newRow("main, stop after 2") << false << false << 2 << true;
    QTest::newRow("main, stop after 4") << false << false << 4 << true;
    QTest::newRow("main, stop after last") << false << false << 5 << false;
    QTest::newRow("main, closing after 2") << false << true << 2 << true;
    QTest::newRow("flash, stop after 2") << true << false << 2 << true;
    QTest::newRow("flash, closing after 3") << true << true << 3 << true;
    QTest::newRow("flash, stop after last") << true << false << 5 << false;
}

void TstFirmwareUpgrade::stop()
{
    QFETCH(bool, fpga);
    QFETCH(bool, closing);
    QFETCH(int, afterChunks);
    QFETCH(bool, stopped);
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice();
    const QByteArray file = filePattern(5 * 512 - 100);
    rig.host.SetFileName(writeFile("stop.bin", file));
    // Pressed while the wait for that chunk's acknowledgement runs (none taken:
    // while the erase is awaited).
    const QString during = afterChunks == 0 ? QStringLiteral("Erase") : QStringLiteral("Download");
    rig.pump.onDispatch = [&](uint64_t) {
        if (chunksTaken(dev.model()) == afterChunks && !rig.host.history.isEmpty()
            && rig.host.history.back().startsWith(during)) {
            if (closing)
                rig.channel.close();
            else
                rig.channel.stop();
        }
    };
    run(rig, fpga);

    const auto full = expectedRun(fpga, file);
    if (stopped) {
        QCOMPARE(rig.host.history, okLines(fpga).mid(0, 2) << "ERROR: Stopped ");
        verifyCommands(dev.model(), {full.begin(), full.begin() + 3 + afterChunks});
        QCOMPARE(dev.model().finishCount(), 0);
        QVERIFY(!dev.model().hasAnnouncedSize());
    } else {
        QCOMPARE(rig.host.history, okLines(fpga));
        verifyCommands(dev.model(), full);
    }
    verifyIdleAndFree(rig, dev);
}

void TstFirmwareUpgrade::loadTimeout()
{
    ProcedureRig rig;
    // Bitstream of 2 chunks: 15 12 10 11 11 13 17 16; the load is index 6.
    FakeKorvexDevice &dev = rig.addDevice(
        kKorvexProductIdA, [](FakeKorvexDevice &d) { d.model().faults().dropReplyTo = {6}; });
    rig.host.SetFileName(writeFile("load.bit", filePattern(1000)));
    rig.procedures.ProgramFlash();
    QCOMPARE(rig.host.history, (QStringList{"Erase part2 ... ", "Download part2 ...",
                                            "Loading part2 ... ", "ERROR: Timeout "}));
    QCOMPARE(dev.model().commands().back().code, cmd::kLoad);
    QCOMPARE(dev.model().finishCount(), 0);
    verifyIdleAndFree(rig, dev);
}

void TstFirmwareUpgrade::fileVanishesBeforeLoad_data()
{
    QTest::addColumn<bool>("fpga");
    QTest::newRow("main") << false;
    QTest::newRow("flash") << true;
}

void TstFirmwareUpgrade::fileVanishesBeforeLoad()
{
    // The file is read whole before the first command: removing it once the
    // device is erased changes nothing on the wire.
    QFETCH(bool, fpga);
    ProcedureRig rig;
    FakeKorvexDevice &dev = rig.addDevice();
    const QByteArray content = filePattern(900);
    const QString path = writeFile("vanish.bin", content);
    rig.host.SetFileName(path);
    bool removed = false;
    rig.host.onLine = [&](const QString &line) {
        if (line.startsWith("Download"))
            removed = QFile::remove(path);
    };
    const Result<UpgradedParts> r = run(rig, fpga);
    QVERIFY2(
        r.ok(),
        qPrintable(QStringLiteral("the file was read after the erase: %1").arg(r.error.message())));
    QVERIFY(removed);
    QCOMPARE(rig.host.history, okLines(fpga));
    verifyCommands(dev.model(), expectedRun(fpga, content));
    verifyIdleAndFree(rig, dev);
}

QTEST_GUILESS_MAIN(TstFirmwareUpgrade)
#include "tst_firmware_upgrade.moc"
