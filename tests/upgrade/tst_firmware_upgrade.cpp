// The image upgrade of one part (programPart): command sequences, sequence
// bytes, chunking, waits, time-outs, write failures, removal and stop, over a
// unit session on the model-backed fake unit and the fake clock.
#include <QtTest>

#include <cerrno>
#include <functional>
#include <vector>

#include "device/command_packet.h"
#include "device/hid_types.h"
#include "support/session_rig.h"
#include "upgrade/procedures.h"

using namespace korvex;

namespace {

// What the unit should have recorded for one command. There is no length member: verifyCommands
// takes the expected length field from payload.size(), so the payload holds the bare bytes without
// the padding of the report.
struct ExpectedCommand {
    uint8_t seq;
    uint8_t code;
    QByteArray payload;
};

// Test image whose 512-byte chunks differ. 512 * 7 is a multiple of 256, so i * 7 alone would make
// each chunk a copy of the first; the i / 251 term shifts them: byte 0 is 3, byte 512 is 3584 + 2
// + 3, which masks to 5. A swapped or repeated chunk therefore shows in the flash comparison.
QByteArray filePattern(int size)
{
    // The uninitialised buffer is fine because the loop writes each byte; size 0 gives an empty
    // array.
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
    // Numbers the commands in the order of the add calls, so these must stand in sending order.
    // The number keeps four bits: after 0x0F comes 0x00.
    auto add = [&](uint8_t code, QByteArray payload) {
        out.push_back({seq, code, std::move(payload)});
        seq = uint8_t((seq + 1) & 0x0F);
    };
    add(cmd::kOpen, {});
    add(cmd::kPartParam, fpga ? bytes({0x00, 0x20, 0x01, 0x00}) : bytes({0, 0, 0, 0}));
    add(cmd::kErase, fpga ? bytes({0x20, 0x20}) : bytes({0x00, 0x20}));
    // The last chunk is as short as what remains, since mid() stops at the end: 513 bytes give
    // payloads of 512 and 1. An empty file gives no download command at all.
    for (qsizetype off = 0; off < file.size(); off += 512)
        add(cmd::kDownload, file.mid(off, 512));
    if (fpga) {
        const auto n = uint32_t(file.size());
        // The size goes out high byte first: 1000000 is 0x000F4240, so the payload is 00 0F 42 40.
        add(cmd::kSize, bytes({uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}));
        add(cmd::kLoad, {});
    }
    add(cmd::kFinish, {});
    return out;
}

// The tests compare these lines exactly, so the trailing blanks count, and they differ between the
// parts: the erase line of part2 ends in a blank, that of part1 does not. The order matters too,
// because tests cut the list with mid() to get what shows before a failure.
QStringList okLines(bool fpga)
{
    if (fpga)
        return {"Erase part2 ... ", "Download part2 ...", "Loading part2 ... ",
                "Upgrade part2 ok. "};
    return {"Erase part1 ...", "Download part1 ...", "Upgrade part1 ok. "};
}

// Counts the chunks the unit took. A refused write leaves no record in the model, so after a
// failure on chunk 3 this gives 2.
int chunksTaken(const KorvexDeviceModel &m)
{
    int n = 0;
    for (const RecordedCommand &c : m.commands())
        n += c.code == cmd::kDownload;
    return n;
}

Result<UpgradedParts> run(SessionRig &rig, bool fpga, const QByteArray &image)
{
    return programPart(*rig.session, image, fpga ? ImagePart::Part2 : ImagePart::Part1);
}

// A session that ignores the errors of unchecked writes. The rows using it show the effect: a
// refused chunk goes unnoticed until the wait for its acknowledgement runs out, while a refused
// finish command still ends the run at once.
SessionOptions windowOptions()
{
    SessionOptions o;
    o.uncheckedWrites = OnWriteError::Ignore;
    return o;
}

QString writeErrorLine(int errnum)
{
    // The number is in hexadecimal without a prefix, so EBADMSG (74) shows as "(4A)". Only the
    // digits are put in upper case, not the text. Passing both values to one arg() call keeps a
    // percent sign in the system's text from being taken for a place marker.
    return QStringLiteral("WRITE ERROR: %1 (%2)")
        .arg(systemErrorText(uint32_t(errnum)), QString::number(errnum, 16).toUpper());
}

} // namespace

// Each test builds its own SessionRig, so no unit, clock or event record is carried from one test
// or row to the next. QtTest finds the tests through the private slots and runs a slot named
// X_data first to fill the rows for X; the column names and types there must match the QFETCH
// lines in X.
class TstFirmwareUpgrade : public QObject {
    Q_OBJECT
private slots:
    void successfulRun_data();
    void successfulRun();
    void megabyteBitstream();
    void noReply_data();
    void noReply();
    void replyTiming_data();
    void replyTiming();
    void doubledReply_data();
    void doubledReply();
    void writeFailure_data();
    void writeFailure();
    void chunkWriteFailure_data();
    void chunkWriteFailure();
    void removal_data();
    void removal();
    void stop_data();
    void stop();
    void closingBeforeEraseSendsNoErase();
    void loadTimeout();

private:
    // Stands outside the slots section because QtTest runs the slots there as tests, and this is a
    // helper with arguments.
    void verifyCommands(const KorvexDeviceModel &m, const std::vector<ExpectedCommand> &want);
};

// A failed check returns from this helper alone: the test is marked as failed, but the caller goes
// on with its next line.
void TstFirmwareUpgrade::verifyCommands(const KorvexDeviceModel &m,
                                        const std::vector<ExpectedCommand> &want)
{
    const auto &got = m.commands();
    // The counts must agree before the loop, which indexes got by the positions of want.
    QCOMPARE(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const QByteArray payload(reinterpret_cast<const char *>(got[i].payload.data()),
                                 qsizetype(got[i].payload.size()));
        // The length field is checked apart from the payload, so a header that disagrees with its
        // data is caught. The report length is the full packet size however short the payload is.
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
    // Written out by hand rather than taken from expectedRun, so that an error in the numbering
    // there cannot hide itself. "main 20 chunks" sends 3 + 20 + 1 = 24 commands; the last has
    // index 23, and 23 & 0x0F is 0x07. The part2 run has two more, which gives 0x09.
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
    SessionRig rig;
    FakeKorvexDevice &dev = rig.open();
    const QByteArray file = filePattern(size);

    // The clock is the rig's fake one, so the times can be compared exactly instead of within a
    // tolerance.
    const uint32_t start = rig.clock.tickMs();
    const Result<UpgradedParts> r = run(rig, fpga, file);
    const uint32_t elapsed = rig.clock.tickMs() - start;

    QVERIFY(r.ok());
    const ImagePart part = fpga ? ImagePart::Part2 : ImagePart::Part1;
    QCOMPARE(r.value.done, std::vector<ImagePart>{part});
    // The erased list is for parts left erased by a run that did not finish; a part that was
    // completed stands in done instead.
    QVERIFY(r.value.erased.empty());
    QCOMPARE(rig.events.lines, okLines(fpga));
    const auto want = expectedRun(fpga, file);
    verifyCommands(dev.model(), want);
    QCOMPARE(dev.model().commands().back().seq, uint8_t(lastSeq));
    // Every report is the whole packet: report ID 0, nothing after the payload.
    for (const auto &report : dev.written()) {
        QCOMPARE(report.size(), kPacketSize);
        QCOMPARE(report[0], uint8_t(0));
        // Bytes 3 and 4 hold the payload length, high byte first. The outer brackets are needed
        // because + binds tighter than << and |.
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

    const Stage stage = stageOf(part);
    QCOMPARE(rig.events.started, std::vector<Stage>{stage});
    QCOMPARE(rig.events.done, std::vector<Stage>{stage});
    const SessionRecorder::Progress &p = rig.events.progressOf[stage];
    QCOMPARE(p.done, int64_t(size));
    QCOMPARE(p.total, int64_t(size));
    // For 513 bytes this is 1 + 2 = 3 reports; an empty file still gives the first one.
    QCOMPARE(p.reports, 1 + (size + 511) / 512); // from 0, then before each chunk
    QCOMPARE(rig.events.ackWaitEnds, int(want.size()));
    QCOMPARE(rig.events.replies.size(), want.size());
}

// A size that is not a multiple of 512 and needs more than two bytes in the size command. 1000000
// / 512 is 1953.125, so 1954 chunks go out, and the last carries 1000000 - 1953 * 512 = 64 bytes,
// the 0x0040 below.
void TstFirmwareUpgrade::megabyteBitstream()
{
    SessionRig rig;
    FakeKorvexDevice &dev = rig.open();
    const QByteArray file = filePattern(1000000);
    QVERIFY(run(rig, true, file).ok());

    const auto &cmds = dev.model().commands();
    QCOMPARE(chunksTaken(dev.model()), 1954);
    // Three commands come before the chunks (open, part parameter, erase) and three after them
    // (size, load, finish), so the chunks have the indices 3 to 3 + 1953.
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
    QCOMPARE(rig.events.lines, okLines(true));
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
    SessionRig rig;
    FakeKorvexDevice &dev = rig.open(
        [](FakeKorvexDevice &d) { d.model().faults().dropAllReplies = true; });
    const uint32_t start = rig.clock.tickMs();
    const Result<UpgradedParts> r = run(rig, fpga, filePattern(600));
    const uint32_t elapsed = rig.clock.tickMs() - start;

    QCOMPARE(r.error.code(), ErrorCode::Timeout);
    QCOMPARE(r.error.place.command, int(cmd::kOpen));
    QCOMPARE(r.error.place.part, QString(fpga ? "part2" : "part1"));
    // The open command is given one second. The wait is counted in whole steps, so it ends with
    // the step after that second, at 1050 ms.
    QCOMPARE(r.error.place.limitS, 1);
    QVERIFY(r.value.erased.empty()); // nothing was erased
    QCOMPARE(rig.events.lines, QStringList{"ERROR: Timeout "});
    QCOMPARE(dev.model().commandCodes(), std::vector<uint8_t>{cmd::kOpen});
    // 21 steps of 50 ms: the run ends about 1.05 s after the first command.
    QCOMPARE(elapsed, 21 * kPumpStepMs);
    QCOMPARE(rig.events.ackWaitSteps, 21);
    QCOMPARE(rig.events.ackWaitEnds, 1);
}

// The two rows around the limit lie on either side of the end of step 21: a reply after 1040 ms
// falls within 1000 to 1050 ms and still counts, one after 1060 ms comes when the wait is over.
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
    SessionRig rig;
    FakeKorvexDevice &dev = rig.open(
        [&](FakeKorvexDevice &d) { d.model().faults().replyDelayMs = uint32_t(delayMs); });
    // 700 bytes make two chunks, hence six commands: 15 12 10 11 11 16.
    const QByteArray file = filePattern(700);
    const uint32_t start = rig.clock.tickMs();
    const Result<UpgradedParts> r = run(rig, false, file);
    const uint32_t elapsed = rig.clock.tickMs() - start;

    QCOMPARE(r.ok(), ok);
    if (ok) {
        QCOMPARE(rig.events.lines, okLines(false));
        verifyCommands(dev.model(), expectedRun(false, file));
        // Each of the 6 commands is noticed at the end of the step its reply fell in.
        const uint32_t perCommand = (uint32_t(delayMs) / kPumpStepMs + 1) * kPumpStepMs;
        // With a delay of 1040 ms, perCommand is (20 + 1) * 50 = 1050 ms, and the run takes 6300
        // ms; delays of 0 and 30 ms both cost one step, 300 ms in all.
        QCOMPARE(elapsed, 6 * perCommand);
    } else {
        QCOMPARE(rig.events.lines, QStringList{"ERROR: Timeout "});
        QCOMPARE(dev.model().commandCodes(), std::vector<uint8_t>{cmd::kOpen});
        QCOMPARE(elapsed, 21 * kPumpStepMs);
    }
}

void TstFirmwareUpgrade::doubledReply_data()
{
    QTest::addColumn<int>("gapMs");
    QTest::addColumn<bool>("ok");
    // The second copy comes after the first was used: it acknowledges 0x12,
    // which the unit itself never answers.
    QTest::newRow("second copy in next wait") << 60 << true;
    // Both copies land in the same step: 0x12 stays unacknowledged.
    QTest::newRow("both copies in one step") << 0 << false;
}

// Shows that a wait accepts a reply without tying it to the command it answers. With a gap of 60
// ms, the first copy is used at the end of the first step, at 50 ms, and the second arrives in the
// wait for the next command. With no gap, the same step uses up both, and nothing is left for that
// next wait.
void TstFirmwareUpgrade::doubledReply()
{
    QFETCH(int, gapMs);
    QFETCH(bool, ok);
    SessionRig rig;
    FakeKorvexDevice &dev = rig.open([&](FakeKorvexDevice &d) {
        // The numbers are positions in the command sequence, from 0: the open command is answered
        // twice, the part parameter not at all.
        d.model().faults().doubleReplyTo = {0};
        d.model().faults().doubleGapMs = uint32_t(gapMs);
        d.model().faults().dropReplyTo = {1};
    });
    const QByteArray file = filePattern(100);
    QCOMPARE(run(rig, false, file).ok(), ok);
    if (ok) {
        QCOMPARE(rig.events.lines, okLines(false));
        verifyCommands(dev.model(), expectedRun(false, file));
    } else {
        QCOMPARE(rig.events.lines, QStringList{"ERROR: Timeout "});
        QCOMPARE(dev.model().commandCodes(), (std::vector<uint8_t>{cmd::kOpen, cmd::kPartParam}));
    }
}

void TstFirmwareUpgrade::writeFailure_data()
{
    QTest::addColumn<bool>("fpga");
    // Also the number of commands the unit takes before the refusal, which is how the test uses it
    // for the elapsed time and the record count.
    QTest::addColumn<int>("failIndex");   // first refused command
    // A step's line is told before its command is written, so a refused erase (index 2) already
    // has one line and a refused load (index 5) has three. The size command has no line of its
    // own.
    QTest::addColumn<int>("linesBefore"); // lines before the failure shows
    QTest::addColumn<bool>("window");     // the window's session: chunk writes ignored
    // "nothing" still means a failed run: the result holds the write error, but no error line is
    // told. "timeout" is the case where the refusal is ignored and the wait for the
    // acknowledgement ends the run.
    QTest::addColumn<QString>("shows");   // "line", "nothing", "timeout"
    // A file of one chunk: main = 15 12 10 11 16, flash = 15 12 10 11 13 17 16.
    QTest::newRow("main open") << false << 0 << 0 << false << "line";
    QTest::newRow("main part parameter") << false << 1 << 0 << false << "line";
    QTest::newRow("main erase") << false << 2 << 1 << false << "line";
    QTest::newRow("main chunk") << false << 3 << 2 << false << "nothing";
    QTest::newRow("main chunk, window") << false << 3 << 2 << true << "timeout";
    QTest::newRow("main finish") << false << 4 << 2 << false << "line";
    QTest::newRow("main finish, window") << false << 4 << 2 << true << "line";
    QTest::newRow("flash open") << true << 0 << 0 << false << "line";
    QTest::newRow("flash part parameter") << true << 1 << 0 << false << "line";
    QTest::newRow("flash erase") << true << 2 << 1 << false << "line";
    QTest::newRow("flash chunk") << true << 3 << 2 << false << "nothing";
    QTest::newRow("flash chunk, window") << true << 3 << 2 << true << "timeout";
    QTest::newRow("flash size") << true << 4 << 2 << false << "line";
    QTest::newRow("flash load") << true << 5 << 3 << false << "line";
    QTest::newRow("flash finish") << true << 6 << 3 << false << "line";
}

void TstFirmwareUpgrade::writeFailure()
{
    QFETCH(bool, fpga);
    QFETCH(int, failIndex);
    QFETCH(int, linesBefore);
    QFETCH(bool, window);
    QFETCH(QString, shows);
    constexpr uint32_t kErrorCode = EBADMSG; // 0x4A: upper-case digits in the line
    SessionRig rig(window ? windowOptions() : SessionOptions{});
    FakeKorvexDevice &dev = rig.open([&](FakeKorvexDevice &d) {
        // Refuses this write and those after it, so a run that went on regardless could not
        // complete.
        d.model().faults().failWritesFrom = size_t(failIndex);
        d.setWriteErrorCode(kErrorCode);
    });
    const uint32_t start = rig.clock.tickMs();
    const Result<UpgradedParts> r = run(rig, fpga, filePattern(300));
    const uint32_t elapsed = rig.clock.tickMs() - start;

    QStringList want = okLines(fpga).mid(0, linesBefore);
    if (shows == "timeout") {
        want << "ERROR: Timeout ";
        QCOMPARE(r.error.code(), ErrorCode::Timeout);
        QVERIFY(elapsed >= 60 * 1000);
    } else {
        if (shows == "line")
            want << writeErrorLine(int(kErrorCode));
        QCOMPARE(r.error.code(), ErrorCode::WriteError);
        QCOMPARE(r.error.systemError(), int(kErrorCode));
        // Each command before the refused one costs one step of 50 ms, the refused one nothing: a
        // failure at index 4 comes at 200 ms.
        QCOMPARE(elapsed, uint32_t(failIndex) * kPumpStepMs); // at once
    }
    QCOMPARE(rig.events.lines, want);
    // The error names the refused command itself; the list for the same 300-byte file turns the
    // index into its code.
    QCOMPARE(r.error.place.command, int(expectedRun(fpga, filePattern(300))[failIndex].code));
    // A refused erase already counts as erased, although the unit recorded no such command: index
    // 1 gives an empty list, index 2 gives one part.
    QCOMPARE(r.value.erased.size(), size_t(failIndex >= 2 ? 1 : 0)); // from the erase on
    QCOMPARE(dev.model().commands().size(), size_t(failIndex));
    QCOMPARE(dev.model().finishCount(), 0);
}

void TstFirmwareUpgrade::chunkWriteFailure_data()
{
    QTest::addColumn<bool>("fpga");
    QTest::addColumn<int>("chunk"); // 1-based, of 5
    QTest::addColumn<int>("systemError");
    QTest::addColumn<bool>("unplug"); // the unit goes instead of the write failing
    QTest::addColumn<bool>("window");
    // The outcome depends on the system error: ENODEV is reported as Removed, whether the write is
    // made to fail with it or the unit is really unplugged, while EIO stays a WriteError. In the
    // window's session the same EIO ends as a Timeout.
    QTest::addColumn<int>("code");
    QTest::newRow("part1, EIO on chunk 1")
        << false << 1 << EIO << false << false << int(ErrorCode::WriteError);
    QTest::newRow("part2, EIO on chunk 3")
        << true << 3 << EIO << false << false << int(ErrorCode::WriteError);
    QTest::newRow("part2, EIO on the last chunk")
        << true << 5 << EIO << false << false << int(ErrorCode::WriteError);
    QTest::newRow("part1, ENODEV on chunk 2")
        << false << 2 << ENODEV << false << false << int(ErrorCode::Removed);
    QTest::newRow("part2, unplugged at chunk 4")
        << true << 4 << ENODEV << true << false << int(ErrorCode::Removed);
    QTest::newRow("part2, EIO on chunk 3, window")
        << true << 3 << EIO << false << true << int(ErrorCode::Timeout);
}

void TstFirmwareUpgrade::chunkWriteFailure()
{
    QFETCH(bool, fpga);
    QFETCH(int, chunk);
    QFETCH(int, systemError);
    QFETCH(bool, unplug);
    QFETCH(bool, window);
    QFETCH(int, code);
    SessionRig rig(window ? windowOptions() : SessionOptions{});
    FakeKorvexDevice &dev = rig.open();
    // Open, part parameter and erase come first: chunk k is write 3 + k - 1.
    uint32_t failedAt = 0;
    // The hook is given the number of writes already made and acts just before the chosen one: for
    // chunk 4 that is 3 + 4 - 1 = 6. The fault is set here rather than beforehand so that failedAt
    // holds the moment of that write.
    rig.link->onWrite = [&](int writesBefore) {
        if (writesBefore != 3 + chunk - 1)
            return;
        failedAt = rig.clock.tickMs();
        if (unplug)
            dev.unplug();
        else
            rig.backend.setWriteError(dev.path(), uint32_t(systemError));
    };
    // 2550 bytes: four full chunks and a last one of 502, so the row for chunk 5 covers a short
    // chunk.
    const QByteArray image = filePattern(5 * 512 - 10);

    const Result<UpgradedParts> r = run(rig, fpga, image);
    const uint32_t elapsed = rig.clock.tickMs() - failedAt;

    QCOMPARE(int(r.error.code()), code);
    QCOMPARE(r.error.place.command, int(cmd::kDownload));
    QCOMPARE(r.error.place.part, QString(fpga ? "part2" : "part1"));
    QCOMPARE(r.error.place.chunk, chunk);
    QCOMPARE(r.error.place.chunks, 5);
    // Chunks are counted from 1, offsets from 0: chunk 3 starts at 1024.
    QCOMPARE(r.error.place.offset, qint64(chunk - 1) * 512);
    QVERIFY2(r.error.message().startsWith(QStringLiteral("%1, chunk %2 of 5 (offset %3)")
                                              .arg(fpga ? "part2" : "part1")
                                              .arg(chunk)
                                              .arg((chunk - 1) * 512)),
             qPrintable(r.error.message()));
    QCOMPARE(r.value.erased, std::vector<ImagePart>{fpga ? ImagePart::Part2 : ImagePart::Part1});
    QCOMPARE(chunksTaken(dev.model()), chunk - 1);
    QCOMPARE(dev.model().finishCount(), 0);
    if (window) {
        // The ignored write leaves no trace in the result: the error is a plain timeout with no
        // system error behind it.
        QCOMPARE(r.error.systemError(), 0);
        QVERIFY(elapsed >= 60 * 1000);
        QCOMPARE(rig.events.lines.back(), QStringLiteral("ERROR: Timeout "));
    } else {
        QCOMPARE(r.error.systemError(), systemError);
        QVERIFY2(elapsed < 1000, qPrintable(QString::number(elapsed)));
        QCOMPARE(elapsed, 0u); // the write's own error, no wait at all
        // The erase and download lines, with no error line after them; the caller learns of the
        // failure from the result alone.
        QCOMPARE(rig.events.lines, okLines(fpga).mid(0, 2));
    }
}

void TstFirmwareUpgrade::removal_data()
{
    QTest::addColumn<bool>("fpga");
    QTest::addColumn<QString>("atLine");
    QTest::addColumn<int>("writes"); // the commands that went out
    QTest::newRow("main, before erase") << false << "Erase part1 ..." << 2;
    QTest::newRow("main, before chunks") << false << "Download part1 ..." << 3;
    QTest::newRow("flash, before load") << true << "Loading part2 ... " << 8; // 4 chunks, size
}

void TstFirmwareUpgrade::removal()
{
    // The unit goes between two commands: the look for replies before the
    // next write finds its node gone (a unit that goes during a write ends on
    // the write's own error: chunkWriteFailure).
    QFETCH(bool, fpga);
    QFETCH(QString, atLine);
    QFETCH(int, writes);
    SessionRig rig;
    FakeKorvexDevice &dev = rig.open();
    uint32_t removedAt = 0;
    // Unplugs from within the report of the line, which comes before the command of that step is
    // written. This places the removal between two commands.
    rig.events.onLine = [&](const QString &line) {
        if (line == atLine) {
            removedAt = rig.clock.tickMs();
            dev.unplug();
        }
    };
    const Result<UpgradedParts> r = run(rig, fpga, filePattern(2000));

    QStringList want = okLines(fpga);
    // The lines up to and including the one at which the unit went; the read error follows
    // directly.
    want = want.mid(0, want.indexOf(atLine) + 1);
    // The 13 is hexadecimal: ENODEV is 19.
    want << QStringLiteral("READ ERROR: %1 (13)").arg(systemErrorText(ENODEV));
    QCOMPARE(rig.events.lines, want);
    QCOMPARE(r.error.code(), ErrorCode::Removed);
    QCOMPARE(r.error.systemError(), ENODEV);
    QCOMPARE(rig.clock.tickMs(), removedAt); // at once
    // For the row before the load, 2000 bytes make four chunks: 3 + 4 + 1 (size) = 8 writes, and
    // the load is not among them.
    QCOMPARE(dev.written().size(), size_t(writes));
    QVERIFY(!dev.isPlugged());
}

void TstFirmwareUpgrade::stop_data()
{
    QTest::addColumn<bool>("fpga");
    QTest::addColumn<bool>("closing");    // the program ends instead of a stop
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

// A stop or a close takes effect between chunks, not in the middle of one: the chunk being awaited
// is still acknowledged. Once the last chunk is out, a stop no longer counts and the run goes on
// to its finish command.
void TstFirmwareUpgrade::stop()
{
    QFETCH(bool, fpga);
    QFETCH(bool, closing);
    QFETCH(int, afterChunks);
    QFETCH(bool, stopped);
    SessionRig rig;
    FakeKorvexDevice &dev = rig.open();
    const QByteArray file = filePattern(5 * 512 - 100);
    // Asked for while the wait for that chunk's acknowledgement runs (none
    // taken: while the erase is awaited).
    const QString during = afterChunks == 0 ? QStringLiteral("Erase") : QStringLiteral("Download");
    // Runs at each step of a wait. The check for an empty list must come before back(). The start
    // of the last line tells the waits apart: with no chunks taken, the open and part parameter
    // waits would match as well, but the erase line is not out yet.
    rig.link->onStep = [&] {
        if (chunksTaken(dev.model()) == afterChunks && !rig.events.lines.isEmpty()
            && rig.events.lines.back().startsWith(during)) {
            if (closing)
                rig.session->close();
            else
                rig.session->stop();
        }
    };
    const Result<UpgradedParts> r = run(rig, fpga, file);

    const auto full = expectedRun(fpga, file);
    if (stopped) {
        QCOMPARE(r.error.code(), ErrorCode::Interrupted);
        // The offset is that of the first byte not sent: after two chunks, 1024.
        QCOMPARE(r.error.place.offset, qint64(afterChunks) * 512);
        QCOMPARE(r.value.erased.size(), size_t(1));
        QCOMPARE(rig.events.lines, okLines(fpga).mid(0, 2) << "ERROR: Stopped ");
        // The open, part parameter and erase commands plus the acknowledged chunks; neither the
        // size nor the finish command follows a stop.
        verifyCommands(dev.model(), {full.begin(), full.begin() + 3 + afterChunks});
        QCOMPARE(dev.model().finishCount(), 0);
        QVERIFY(!dev.model().hasAnnouncedSize());
        QVERIFY(rig.events.done.empty());
    } else {
        QVERIFY(r.ok());
        QCOMPARE(rig.events.lines, okLines(fpga));
        verifyCommands(dev.model(), full);
    }
}

void TstFirmwareUpgrade::closingBeforeEraseSendsNoErase()
{
    SessionRig rig;
    FakeKorvexDevice &dev = rig.open();
    // The program ends while the part parameter is awaited.
    rig.link->onStep = [&] {
        // The unit has taken the open and the part parameter, so the close falls into the second
        // wait, and the erase must not follow.
        if (dev.model().commands().size() == 2)
            rig.session->close();
    };
    const Result<UpgradedParts> r = run(rig, false, filePattern(1000));

    QCOMPARE(r.error.code(), ErrorCode::Interrupted);
    QVERIFY(r.value.erased.empty()); // the unit's part is as it was
    QCOMPARE(dev.model().commandCodes(), (std::vector<uint8_t>{cmd::kOpen, cmd::kPartParam}));
    QCOMPARE(rig.events.lines, QStringList{"ERROR: Stopped "});
    // The stage is not yet reported as started at this point, so a listener sees no beginning
    // without an end.
    QVERIFY(rig.events.started.empty());
}

// The load has a limit of 60 seconds, against one second for the open command. When it runs out,
// the finish command is not sent.
void TstFirmwareUpgrade::loadTimeout()
{
    SessionRig rig;
    // Bitstream of 2 chunks: 15 12 10 11 11 13 17 16; the load is index 6.
    FakeKorvexDevice &dev = rig.open(
        [](FakeKorvexDevice &d) { d.model().faults().dropReplyTo = {6}; });
    const Result<UpgradedParts> r = run(rig, true, filePattern(1000));
    QCOMPARE(r.error.code(), ErrorCode::Timeout);
    QCOMPARE(r.error.place.limitS, 60);
    QCOMPARE(r.error.place.command, int(cmd::kLoad));
    QCOMPARE(rig.events.lines, (QStringList{"Erase part2 ... ", "Download part2 ...",
                                            "Loading part2 ... ", "ERROR: Timeout "}));
    QCOMPARE(dev.model().commands().back().code, cmd::kLoad);
    QCOMPARE(dev.model().finishCount(), 0);
}

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TstFirmwareUpgrade)
#include "tst_firmware_upgrade.moc"
