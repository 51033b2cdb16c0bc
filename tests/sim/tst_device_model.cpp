// The simulated Korvex device: flash per part, read-back, the replies and the
// faults; and its adapter into the in-process HID backend.
#include <QtTest>

#include <linux/uhid.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "device/command_packet.h"
#include "device/hid_controller.h"
#include "sim/command_log.h"
#include "sim/fake_korvex_device.h"
#include "sim/korvex_device_model.h"
#include "sim/uhid_events.h"
#include "support/fake_time.h"

using namespace korvex;

namespace {

// The model-backed device in the fake backend, seen by the HID controller on
// the fake clock, as the window sees a unit.
struct ControllerRig {
    ~ControllerRig() { devices.clear(); } // before the backend

    // prepare runs before plug(), so faults set there already hold when the controller first sees
    // the device. The returned reference stays good when more devices are added, because the
    // vector moves only the unique_ptrs.
    FakeKorvexDevice &addDevice(uint16_t productId,
                                const std::function<void(FakeKorvexDevice &)> &prepare)
    {
        devices.push_back(std::make_unique<FakeKorvexDevice>(backend, productId));
        FakeKorvexDevice &dev = *devices.back();
        prepare(dev);
        dev.plug();
        scan();
        return dev;
    }
    // Pending Qt events are delivered first, so the scan works on what they have changed.
    void scan()
    {
        QCoreApplication::processEvents();
        ctl.Scan();
    }
    // Matches by path, which ties the controller's object to the fake one; null when the
    // controller does not list the device.
    HidDevice *controllerDevice(const FakeKorvexDevice &dev) const
    {
        for (HidDevice *d : ctl.Devices()) {
            if (d->Path() == dev.path())
                return d;
        }
        return nullptr;
    }
    // Writes the packet's whole report, as a unit session does.
    static bool send(HidDevice &dev, const CommandPacket &packet)
    {
        uint32_t written = 0;
        return dev.WriteFile(packet.bytes.data(), uint32_t(packet.bytes.size()), written);
    }

    // The order of these members matters: the backend takes the clock, the pump takes both, and
    // the controller takes the backend, so each must be built before its users and outlive them.
    FakeClock clock{1000};
    FakeHidBackend backend{&clock};
    FakePump pump{clock, &backend};
    HidController ctl{backend};
    std::vector<std::unique_ptr<FakeKorvexDevice>> devices;
};

} // namespace

namespace {

using Bytes = std::vector<uint8_t>;

// A lengthField of -1 puts the payload's own size into the header. Any value from 0 up goes in as
// given, so a packet can claim a length it does not carry, as 0x14 does with 120 and no payload.
Bytes packetBytes(uint8_t seq, uint8_t code, const Bytes &payload = {}, int lengthField = -1)
{
    const uint16_t length = lengthField >= 0 ? uint16_t(lengthField) : uint16_t(payload.size());
    const CommandPacket p = buildCommand(seq, code, length, payload.data(), payload.size());
    return Bytes(p.bytes.begin(), p.bytes.end());
}

// Hands the packet straight to the model, with no HID backend or clock between; a reply's delay is
// only a number in the response.
ModelResponse send(KorvexDeviceModel &m, uint8_t seq, uint8_t code, const Bytes &payload = {},
                   int lengthField = -1)
{
    const Bytes report = packetBytes(seq, code, payload, lengthField);
    return m.handleOutputReport(report.data(), report.size());
}

Bytes image(size_t size, uint8_t salt)
{
    Bytes b(size);
    // 512 * 13 is a multiple of 256, so without the i >> 9 term each 512-byte block would be the
    // same and a swapped or repeated chunk would go unseen. With salt 0x21, byte 0 is 0x21 and
    // byte 512 is 0x22.
    for (size_t i = 0; i < size; ++i)
        b[i] = uint8_t(i * 13 + (i >> 9) + salt);
    return b;
}

// Writes one part the way the upgrade does it.
void writePart(KorvexDeviceModel &m, const Bytes &param, const Bytes &data)
{
    // The first command has sequence 0xF0; after it only the low four bits count on: 0xF0, 1, 2,
    // up to 15, then 0 and 1 again.
    uint8_t seq = 0xF0;
    auto next = [&] {
        const uint8_t s = seq;
        seq = uint8_t((seq + 1) & 0x0F);
        return s;
    };
    send(m, next(), 0x15);
    send(m, next(), 0x12, param);
    // The erase acts on the part chosen by 0x12, so it has to follow it and come before the first
    // chunk, which would otherwise be appended to the old content.
    send(m, next(), 0x10, {0x20, 0x20});
    // The last chunk carries only what is left: 513 bytes go out as 512 and 1. Empty data sends no
    // chunk at all, just the commands around it.
    for (size_t off = 0; off < data.size(); off += 512) {
        const size_t n = std::min<size_t>(512, data.size() - off);
        send(m, next(), 0x11,
             Bytes(data.begin() + std::ptrdiff_t(off), data.begin() + std::ptrdiff_t(off + n)));
    }
    send(m, next(), 0x16);
}

// The four-byte parameters of 0x12 that the model knows as Part1 and Part2; another value, such as
// 01 02 03 04, selects FlashPart::Other.
const Bytes kPart1 = {0x00, 0x00, 0x00, 0x00};
const Bytes kPart2 = {0x00, 0x20, 0x01, 0x00};

// A reply starts with the echoed sequence and code, then this count with its high byte first, then
// the data from byte 4. The bytes 00 78 give 120.
uint16_t replyCount(const ModelReply &r) { return uint16_t(r.data[2] << 8 | r.data[3]); }

} // namespace

// Drives the simulated device with command packets and checks what it stores, answers and refuses.
// Most tests call the model directly through send() or writePart() and look at the returned
// response and the model's counters, with a fresh model for each test or row. State runs from
// command to command: 0x12 selects the part that erase, chunks and read-back then work on, so the
// order of the calls is part of each test. The last two tests go through ControllerRig, where
// writes pass the HID controller and replies need the pump.
class TestDeviceModel : public QObject {
    Q_OBJECT
private slots:
    void everyCommandIsRecordedAndAnswered();
    void historyKeepsTheLastCommandsAndCountsAll_data();
    void historyKeepsTheLastCommandsAndCountsAll();
    void historyLimitCanBeLowered();
    void fpgaParamsKeepTheLast();
    void simulatorHistoryStaysBounded();
    void partsAreWrittenIntoTheirOwnArea_data();
    void partsAreWrittenIntoTheirOwnArea();
    void eraseClearsOnlyTheSelectedArea();
    void fpgaUpgradeAnnouncesSizeAndLoads();
    void chunkWithoutPartIsDropped();
    void anyReportLengthIsTakenSafely_data();
    void anyReportLengthIsTakenSafely();

    void readBackServesCountBytes_data();
    void readBackServesCountBytes();
    void readBackDefaultSourceIsPart2ThenPattern();
    void readBackRewindsOnOpenAndPartParameter();
    void readBackCustomSource();
    void flashRegionReadBack_data();
    void flashRegionReadBack();
    void readBackPatternDoesNotRepeatPerBlock();

    void statusAndI2cReplies();
    void directFpgaConfigurationIsCollected();

    void replyDelayAndDroppedReplies();
    void doubledReply();
    void refusedWrites();
    void unplugAfterCommands();

    void commandLogHasEveryCommandAsItComes();
    void adapterMapsFaultsToTheBackend();
    void adapterUnplugsRightAfterTheLastCommand();
};

void TestDeviceModel::everyCommandIsRecordedAndAnswered()
{
    KorvexDeviceModel m;
    const ModelResponse r = send(m, 0xF0, 0x15);
    QVERIFY(!r.writeFailed);
    QVERIFY(!r.unplug);
    QCOMPARE(r.replies.size(), size_t(1));
    QCOMPARE(r.replies[0].data[0], uint8_t(0xF0)); // echo of seq and code
    QCOMPARE(r.replies[0].data[1], uint8_t(0x15));
    // A command with no data to return is still answered, with a count of 0.
    QCOMPARE(replyCount(r.replies[0]), uint16_t(0));
    QCOMPARE(r.replies[0].delayMs, uint32_t(0));

    send(m, 0x01, 0x12, kPart2);
    QCOMPARE(m.commands().size(), size_t(2));
    const RecordedCommand &c = m.commands()[1];
    QCOMPARE(c.seq, uint8_t(0x01));
    QCOMPARE(c.code, uint8_t(0x12));
    QCOMPARE(c.length, uint16_t(4));
    QCOMPARE(c.payload, kPart2);
    // The payload is four bytes, but the packet always goes out at its full size, and the model
    // records that size apart from the length field.
    QCOMPARE(c.reportLength, size_t(517));
    QCOMPARE(m.commandCodes(), (Bytes{0x15, 0x12}));
    QCOMPARE(m.openCount(), 1);
    QCOMPARE(m.selectedPart(), FlashPart::Part2);
    QCOMPARE(m.repliesSent(), size_t(2));

    // Clearing also sets the count back to 0, unlike the history limit, which drops commands but
    // leaves the count alone.
    m.clearCommands();
    QVERIFY(m.commands().empty());
    QCOMPARE(m.commandsTaken(), size_t(0));
}

namespace {

// A stream of full 512-byte chunks, each tagged with its index in its first
// four payload bytes.
void sendTaggedChunks(KorvexDeviceModel &m, size_t count)
{
    Bytes payload(512, 0xA5);
    for (size_t i = 0; i < count; ++i) {
        // The index is stored with its high byte first: chunk 300 starts with 00 00 01 2C. Four
        // bytes keep the tags distinct far beyond the 100 000 commands sent here.
        for (size_t b = 0; b < 4; ++b)
            payload[b] = uint8_t(i >> (24 - 8 * b));
        send(m, uint8_t(i & 0x0F), 0x11, payload);
    }
}

// Reads back the tag of sendTaggedChunks(). A payload shorter than four bytes gives a tag from the
// bytes it has, and an empty one gives 0.
size_t tagOf(const RecordedCommand &c)
{
    size_t tag = 0;
    for (size_t b = 0; b < 4 && b < c.payload.size(); ++b)
        tag = tag << 8 | c.payload[b];
    return tag;
}

} // namespace

void TestDeviceModel::historyKeepsTheLastCommandsAndCountsAll_data()
{
    QTest::addColumn<size_t>("limit"); // 0: the default
    QTest::addColumn<size_t>("sent");
    QTest::addColumn<size_t>("kept");

    QTest::newRow("default, below the limit") << size_t(0) << size_t(1000) << size_t(1000);
    QTest::newRow("default, exactly the limit")
        << size_t(0) << kModelDefaultCommandHistory << kModelDefaultCommandHistory;
    QTest::newRow("default, 100 000 commands")
        << size_t(0) << size_t(100000) << kModelDefaultCommandHistory;
    QTest::newRow("limit 1") << size_t(1) << size_t(50) << size_t(1);
    QTest::newRow("limit 100, 12 345 commands") << size_t(100) << size_t(12345) << size_t(100);
}

// Whatever is written to the device, its memory stays bounded: the oldest
// commands go, the count goes on.
void TestDeviceModel::historyKeepsTheLastCommandsAndCountsAll()
{
    QFETCH(size_t, limit);
    QFETCH(size_t, sent);
    QFETCH(size_t, kept);

    KorvexDeviceModel m;
    // The row's 0 must not reach the setter, which takes 0 as a limit of 1.
    if (limit != 0)
        m.setCommandHistoryLimit(limit);
    m.faults().dropAllReplies = true; // the replies are not under test
    // Selects a part so that the chunks land in flash and its size can be checked at the end. It
    // also shifts the numbering by one: command k is chunk k - 1, and only sent - 1 chunks follow.
    send(m, 0xF0, 0x12, kPart1);
    sendTaggedChunks(m, sent - 1);

    QCOMPARE(m.commandsTaken(), sent);
    QCOMPARE(m.commands().size(), kept);
    QCOMPARE(m.commandCodes().size(), kept);
    // The newest commands, in order, the last one last.
    const size_t firstKept = sent - kept; // index among all commands sent
    // With limit 100 and 12 345 commands sent, firstKept is 12 245, so the oldest kept command
    // must be chunk 12 244 and the newest chunk 12 343. Index 0, the 0x12, is met only when
    // nothing has been dropped.
    for (size_t i = 0; i < kept; ++i) {
        const size_t index = firstKept + i;
        if (index == 0)
            QCOMPARE(m.commands()[i].code, uint8_t(0x12));
        else if (tagOf(m.commands()[i]) != index - 1)
            QFAIL(qPrintable(QStringLiteral("kept command %1 is chunk %2, want %3")
                                 .arg(i)
                                 .arg(tagOf(m.commands()[i]))
                                 .arg(index - 1)));
    }
    // The device's state follows every command, kept or not.
    QCOMPARE(m.flash(FlashPart::Part1).size(), std::min((sent - 1) * 512, kModelFlashCapacity));
}

void TestDeviceModel::historyLimitCanBeLowered()
{
    KorvexDeviceModel m;
    QCOMPARE(m.commandHistoryLimit(), kModelDefaultCommandHistory);
    // No part is selected, so these chunks reach no flash area, but they are recorded as commands
    // all the same.
    sendTaggedChunks(m, 40);
    // The new limit trims at once, not at the next command: of the tags 0 to 39 only 30 to 39
    // stay.
    m.setCommandHistoryLimit(10);
    QCOMPARE(m.commands().size(), size_t(10));
    QCOMPARE(tagOf(m.commands().front()), size_t(30));
    QCOMPARE(tagOf(m.commands().back()), size_t(39));
    m.setCommandHistoryLimit(0); // taken as 1: the last command stays
    QCOMPARE(m.commandHistoryLimit(), size_t(1));
    QCOMPARE(m.commands().size(), size_t(1));
    QCOMPARE(tagOf(m.commands().front()), size_t(39));
    // Lowering the limit twice has not touched the count of commands taken.
    QCOMPARE(m.commandsTaken(), size_t(40));
    m.clearCommands();
    QVERIFY(m.commands().empty());
    QCOMPARE(m.commandsTaken(), size_t(0));
}

void TestDeviceModel::fpgaParamsKeepTheLast()
{
    KorvexDeviceModel m;
    // Enough to push out the whole list more than once; the extra 5 keep the end from falling on a
    // multiple of the list's size.
    const size_t sent = kModelFpgaParamHistory * 3 + 5;
    // Both bytes of the index go in, low byte first, so entries more than 255 apart still differ.
    for (size_t i = 0; i < sent; ++i)
        send(m, uint8_t(i & 0x0F), 0x05, {uint8_t(i), uint8_t(i >> 8), 0, 0});
    QCOMPARE(m.fpgaParams().size(), kModelFpgaParamHistory);
    const size_t first = sent - kModelFpgaParamHistory;
    QCOMPARE(m.fpgaParams().front(), (Bytes{uint8_t(first), uint8_t(first >> 8), 0, 0}));
    QCOMPARE(m.fpgaParams().back(), (Bytes{uint8_t(sent - 1), uint8_t((sent - 1) >> 8), 0, 0}));
}

// korvex-sim's path: raw output events from /dev/uhid, as anyone who can write
// its node sends them, never grow what the simulator keeps past the limit.
void TestDeviceModel::simulatorHistoryStaysBounded()
{
    KorvexDeviceModel m;
    const UhidReplyRules rules;
    auto ev = std::make_unique<uhid_event>();
    // Zeroing also sets two bytes the loop relies on: data[0], the report ID 0, and data[4], the
    // low byte of the length.
    std::memset(ev.get(), 0, sizeof *ev);
    ev->type = UHID_OUTPUT;
    ev->u.output.size = uint16_t(kPacketSize);
    ev->u.output.rtype = UHID_OUTPUT_REPORT;
    ev->u.output.data[2] = 0x11;
    ev->u.output.data[3] = 0x02; // length 512: every payload byte kept
    // No 0x12 is sent, so the chunks fill no flash area and the command history is the thing that
    // could grow.
    const size_t sent = 3 * kModelDefaultCommandHistory;
    for (size_t i = 0; i < sent; ++i) {
        ev->u.output.data[1] = uint8_t(i & 0x0F);
        const UhidEventResult r = handleUhidEvent(
            m, rules, reinterpret_cast<const uint8_t *>(ev.get()), sizeof *ev);
        QCOMPARE(r.kind, UhidEventKind::Output);
    }
    QCOMPARE(m.commandsTaken(), sent);
    QCOMPARE(m.commands().size(), kModelDefaultCommandHistory);
    // Each kept command holds a full payload, so the limit is tested with the largest entries a
    // report can make.
    QCOMPARE(m.commands().back().payload.size(), size_t(512));
}

void TestDeviceModel::partsAreWrittenIntoTheirOwnArea_data()
{
    QTest::addColumn<bool>("part2");
    QTest::addColumn<int>("size");
    // No chunk is sent here, so the part is erased and finished with nothing in it.
    QTest::newRow("part1, empty") << false << 0;
    QTest::newRow("part1, 1 byte") << false << 1;
    QTest::newRow("part1, 512 bytes") << false << 512;
    // One byte over a chunk: 512 bytes and then a chunk of 1.
    QTest::newRow("part1, 513 bytes") << false << 513;
    // 19 full chunks make 9728 bytes, and a last one of 272 completes the 10,000.
    QTest::newRow("part2, 10,000 bytes") << true << 10000;
    QTest::newRow("part2, 64 KiB") << true << 65536;
}

void TestDeviceModel::partsAreWrittenIntoTheirOwnArea()
{
    QFETCH(bool, part2);
    QFETCH(int, size);
    KorvexDeviceModel m;
    const Bytes data = image(size_t(size), 0x21);
    writePart(m, part2 ? kPart2 : kPart1, data);

    const FlashPart written = part2 ? FlashPart::Part2 : FlashPart::Part1;
    const FlashPart other = part2 ? FlashPart::Part1 : FlashPart::Part2;
    QCOMPARE(m.flash(written), data);
    QVERIFY(m.flash(other).empty());
    QCOMPARE(m.eraseCount(written), 1);
    QCOMPARE(m.eraseCount(other), 0);
    QCOMPARE(m.finishCount(), 1);
    // Zero shows that each chunk had a selected area to go to.
    QCOMPARE(m.droppedChunkBytes(), size_t(0));
}

void TestDeviceModel::eraseClearsOnlyTheSelectedArea()
{
    KorvexDeviceModel m;
    // Different salts keep the images apart, and three is shorter than two, so any byte left of
    // the old part2 would show as extra length.
    const Bytes one = image(1500, 1), two = image(700, 2), three = image(300, 3);
    writePart(m, kPart1, one);
    writePart(m, kPart2, two);
    QCOMPARE(m.flash(FlashPart::Part1), one);
    QCOMPARE(m.flash(FlashPart::Part2), two);

    writePart(m, kPart2, three); // erased first, then written anew
    QCOMPARE(m.flash(FlashPart::Part2), three);
    QCOMPARE(m.flash(FlashPart::Part1), one);
    QCOMPARE(m.eraseCount(FlashPart::Part2), 2);

    // Chunks without an erase in between append at the write pointer.
    send(m, 0x05, 0x11, {0xAA, 0xBB});
    // This chunk went out after writePart's closing 0x16 and still lands behind the 300 bytes,
    // making 302: finishing neither deselects the part nor rewinds the write pointer.
    Bytes appended = three;
    appended.insert(appended.end(), {0xAA, 0xBB});
    QCOMPARE(m.flash(FlashPart::Part2), appended);
}

void TestDeviceModel::fpgaUpgradeAnnouncesSizeAndLoads()
{
    KorvexDeviceModel m;
    // Asked separately from the value, so that no announcement differs from an announced size of
    // 0.
    QVERIFY(!m.hasAnnouncedSize());
    send(m, 0xF0, 0x15);
    send(m, 0x01, 0x12, kPart2);
    send(m, 0x02, 0x10, {0x20, 0x20});
    send(m, 0x03, 0x11, image(64, 9));
    // The size has its high byte first: 0x000F4240 is 1 000 000. Only 64 bytes were sent, and the
    // model accepts the mismatch.
    send(m, 0x04, 0x13, {0x00, 0x0F, 0x42, 0x40});
    send(m, 0x05, 0x17);
    send(m, 0x06, 0x16);
    QVERIFY(m.hasAnnouncedSize());
    QCOMPARE(m.announcedSize(), uint32_t(1000000));
    QCOMPARE(m.loadCount(), 1);
    QCOMPARE(m.finishCount(), 1);
    QCOMPARE(m.flash(FlashPart::Part2), image(64, 9));
    QCOMPARE(m.partParameter(), kPart2);
}

void TestDeviceModel::chunkWithoutPartIsDropped()
{
    KorvexDeviceModel m;
    // Nothing has been selected yet, so all 100 bytes are counted as dropped.
    send(m, 0xF0, 0x11, image(100, 0));
    QCOMPARE(m.droppedChunkBytes(), size_t(100));
    send(m, 0x01, 0x12, {0x01, 0x02, 0x03, 0x04}); // a part this device does not know
    QCOMPARE(m.selectedPart(), FlashPart::Other);
    send(m, 0x02, 0x10, {0x20, 0x20});
    send(m, 0x03, 0x11, image(10, 0));
    // The count adds up over both causes: 100 bytes with no part selected and 10 with an unknown
    // one. An erase in between does not make the unknown part writable.
    QCOMPARE(m.droppedChunkBytes(), size_t(110));
    QVERIFY(m.flash(FlashPart::Part1).empty());
    QVERIFY(m.flash(FlashPart::Part2).empty());
    QVERIFY(m.flash(FlashPart::Other).empty());
}

void TestDeviceModel::anyReportLengthIsTakenSafely_data()
{
    QTest::addColumn<int>("reportLength");
    QTest::addColumn<int>("lengthField");
    // The payload kept is the smallest of the length field, the report's bytes after its 5-byte
    // header, and 512. A 64-byte report claiming 64 keeps 59; one of 1024 claiming 600 keeps 512.
    // -1 means that no command is recorded.
    QTest::addColumn<int>("expectedPayload");
    QTest::newRow("empty report") << 0 << 0 << -1;
    QTest::newRow("report ID only") << 1 << 0 << 0;
    QTest::newRow("header cut after the code") << 3 << 0 << 0;
    QTest::newRow("length 512, report of 10 bytes") << 10 << 512 << 5;
    QTest::newRow("length 0xFFFF, full report") << 517 << 0xFFFF << 512;
    QTest::newRow("length 512, report of 1024 bytes") << 1024 << 512 << 512;
    QTest::newRow("length 600, report of 1024 bytes") << 1024 << 600 << 512;
    QTest::newRow("length 64, report of 64 bytes") << 64 << 64 << 59;
}

void TestDeviceModel::anyReportLengthIsTakenSafely()
{
    QFETCH(int, reportLength);
    QFETCH(int, lengthField);
    QFETCH(int, expectedPayload);
    // The filler is not zero, and the header bytes are then set only as far as the report reaches.
    // A report of 3 bytes has no length field and must be taken as length 0.
    Bytes report(size_t(reportLength), 0x77);
    if (reportLength > 0)
        report[0] = 0;
    if (reportLength > 1)
        report[1] = 0x03;
    if (reportLength > 2)
        report[2] = 0x11;
    if (reportLength > 3)
        report[3] = uint8_t(lengthField >> 8);
    if (reportLength > 4)
        report[4] = uint8_t(lengthField & 0xFF);

    KorvexDeviceModel m;
    const ModelResponse r = m.handleOutputReport(report.data(), report.size());
    // A report with no bytes at all is no command: it is neither recorded nor answered. A lone
    // report ID already is one.
    if (expectedPayload < 0) {
        QVERIFY(m.commands().empty());
        QVERIFY(r.replies.empty());
        return;
    }
    QCOMPARE(m.commands().size(), size_t(1));
    QCOMPARE(m.commands()[0].payload.size(), size_t(expectedPayload));
    QCOMPARE(m.commands()[0].reportLength, size_t(reportLength));
    QCOMPARE(r.replies.size(), size_t(1));
    // A null pointer gives no reply even when a full size comes with it.
    QVERIFY(m.handleOutputReport(nullptr, 517).replies.empty());
}

void TestDeviceModel::readBackServesCountBytes_data()
{
    QTest::addColumn<int>("count");
    // count is what the reply claims in its header, carried is how many data bytes it really
    // holds. A reply has 128 bytes and 4 are header, so at most 124 fit.
    QTest::addColumn<int>("carried");
    QTest::newRow("120 (default)") << 120 << 120;
    QTest::newRow("124, all a reply holds") << 124 << 124;
    QTest::newRow("1") << 1 << 1;
    QTest::newRow("0: nothing") << 0 << 0;
    QTest::newRow("125 claims more than fits") << 125 << 124;
    QTest::newRow("200 claims more than fits") << 200 << 124;
    QTest::newRow("0xFFFF claims more than fits") << 0xFFFF << 124;
}

void TestDeviceModel::readBackServesCountBytes()
{
    QFETCH(int, count);
    QFETCH(int, carried);
    KorvexDeviceModel m;
    QCOMPARE(m.readBackCount(), uint16_t(120));
    m.setReadBackCount(uint16_t(count));
    send(m, 0xF0, 0x15);
    send(m, 0x01, 0x12, kPart2);
    // Taken before the requests, so it starts at offset 0. Reading this way does not move the
    // offset, as the check on readBackOffset() below confirms.
    const Bytes expected = m.readBackBytes(size_t(3 * carried));

    for (int k = 0; k < 3; ++k) {
        // The request asks for 120 in each row; what is served follows setReadBackCount(), not the
        // request.
        const ModelResponse r = send(m, uint8_t(0x02 + k), 0x14, {}, 120);
        QCOMPARE(r.replies.size(), size_t(1));
        const ModelReply &reply = r.replies[0];
        QCOMPARE(reply.data[0], uint8_t(0x02 + k));
        QCOMPARE(reply.data[1], uint8_t(0x14));
        QCOMPARE(replyCount(reply), uint16_t(count));
        // Reply k goes on where the last one stopped. With a claimed 200 the second reply starts
        // at offset 124, not 200, so no byte of the source is skipped.
        for (int i = 0; i < carried; ++i)
            QCOMPARE(reply.data[size_t(4 + i)], expected[size_t(k * carried + i)]);
        // The bytes behind the data must be zero.
        for (size_t i = size_t(4 + carried); i < reply.data.size(); ++i)
            QCOMPARE(reply.data[i], uint8_t(0));
    }
    QCOMPARE(m.readBackOffset(), size_t(3 * carried));
    QCOMPARE(m.readBackRequests(), size_t(3));
    QVERIFY(m.commands()[2].payload.empty()); // 0x14's length is a request, not a payload
    QCOMPARE(m.commands()[2].length, uint16_t(120));
}

void TestDeviceModel::readBackDefaultSourceIsPart2ThenPattern()
{
    KorvexDeviceModel m;
    const Bytes part2 = image(1000, 0x44);
    writePart(m, kPart2, part2);
    const Bytes first = m.readBackBytes(2000);
    for (size_t i = 0; i < part2.size(); ++i)
        QCOMPARE(first[i], part2[i]);
    // The pattern is indexed by the offset in the whole read-back, so it starts at
    // readBackPattern(1000) and not at its beginning.
    for (size_t i = part2.size(); i < first.size(); ++i)
        QCOMPARE(first[i], KorvexDeviceModel::readBackPattern(i));
    // Past 1 MiB the pattern goes on: the last request may ask for more.
    QCOMPARE(m.readBackByte(kModelReadBackSourceSize + 50),
             KorvexDeviceModel::readBackPattern(kModelReadBackSourceSize + 50));
}

void TestDeviceModel::readBackRewindsOnOpenAndPartParameter()
{
    KorvexDeviceModel m;
    send(m, 0xF0, 0x15);
    send(m, 0x01, 0x12, kPart2);
    send(m, 0x02, 0x14, {}, 120);
    send(m, 0x03, 0x14, {}, 120);
    // Two replies of the default 120 bytes each.
    QCOMPARE(m.readBackOffset(), size_t(240));
    // Even the same part selected again starts the read-back over.
    send(m, 0x04, 0x12, kPart2);
    QCOMPARE(m.readBackOffset(), size_t(0));
    // Moves the offset off 0 again; otherwise the check after 0x15 would prove nothing.
    send(m, 0x05, 0x14, {}, 120);
    send(m, 0x06, 0x15);
    QCOMPARE(m.readBackOffset(), size_t(0));
    const ModelResponse r = send(m, 0x07, 0x14, {}, 120);
    QCOMPARE(r.replies[0].data[4], m.readBackByte(0));
}

void TestDeviceModel::readBackCustomSource()
{
    KorvexDeviceModel m;
    m.setReadBackSource(Bytes{1, 2, 3, 4, 5});
    // Three more than the source holds, so the reply has to run past its end. The pattern then
    // fills in by offset, from 5 to 7.
    m.setReadBackCount(8);
    const ModelResponse r = send(m, 0xF0, 0x14, {}, 120);
    const Bytes got(r.replies[0].data.begin() + 4, r.replies[0].data.begin() + 12);
    const Bytes expected{1,
                         2,
                         3,
                         4,
                         5,
                         KorvexDeviceModel::readBackPattern(5),
                         KorvexDeviceModel::readBackPattern(6),
                         KorvexDeviceModel::readBackPattern(7)};
    QCOMPARE(got, expected);

    m.useDefaultReadBackSource();
    QCOMPARE(m.readBackByte(0), KorvexDeviceModel::readBackPattern(0)); // part2 is empty
}

// The read-back in each mode, after writing a 1000-byte part2 (or nothing),
// served through 0x14 with part2 selected the way the read-back selects it:
// the bytes at offsets 0, 500 (possibly the wrong byte), 999 and 1000 (past
// the written image).
void TestDeviceModel::flashRegionReadBack_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("write");
    QTest::addColumn<qlonglong>("wrongAt");
    QTest::addColumn<QString>("past"); // what offset 1000 holds: "pattern" or "FF"

    // The modes travel as int through the test table and are cast back to ReadBackMode in the
    // test.
    const int pattern = int(ReadBackMode::Pattern);
    const int region = int(ReadBackMode::Region);
    QTest::newRow("pattern, written") << pattern << true << -1ll << "pattern";
    QTest::newRow("pattern, nothing written") << pattern << false << -1ll << "pattern";
    QTest::newRow("region, written") << region << true << -1ll << "FF";
    // Region mode gives the erased value 0xFF only once part2 has been erased; before that it
    // serves the pattern.
    QTest::newRow("region, never erased") << region << false << -1ll << "pattern";
    QTest::newRow("region, wrong byte at 500") << region << true << 500ll << "FF";
    QTest::newRow("pattern, wrong byte at 500") << pattern << true << 500ll << "pattern";
}

void TestDeviceModel::flashRegionReadBack()
{
    QFETCH(int, mode);
    QFETCH(bool, write);
    QFETCH(qlonglong, wrongAt);
    QFETCH(QString, past);

    KorvexDeviceModel m;
    m.setReadBackMode(ReadBackMode(mode));
    // Set before the write. The wrong byte ends up in the flash itself, not just in the reply,
    // which is why the loop below also checks flash().
    if (wrongAt >= 0)
        m.setWrongByteAt(size_t(wrongAt));
    const Bytes part2 = image(1000, 0x31);
    if (write)
        writePart(m, kPart2, part2);
    send(m, 0xF0, 0x15);
    send(m, 0x01, 0x12, kPart2);
    Bytes got;
    // Ten replies of 120 bytes make 1200, with sequences 2 to 11, which is enough to reach offset
    // 1000.
    for (uint8_t seq = 2; got.size() < 1200; ++seq) {
        const ModelResponse r = send(m, seq, 0x14, {}, 120);
        got.insert(got.end(), r.replies[0].data.begin() + 4, r.replies[0].data.begin() + 124);
    }
    for (size_t offset : {size_t(0), size_t(500), size_t(999)}) {
        uint8_t expected = write ? part2[offset] : KorvexDeviceModel::readBackPattern(offset);
        // The wrong byte is the right one with all bits inverted, so it differs whatever the image
        // holds there.
        if (write && qlonglong(offset) == wrongAt)
            expected = uint8_t(~expected);
        QCOMPARE(got[offset], expected);
        if (write)
            QCOMPARE(m.flash(FlashPart::Part2)[offset], expected);
    }
    const uint8_t expectedPast = past == "FF" ? uint8_t(0xFF)
                                              : KorvexDeviceModel::readBackPattern(1000);
    QCOMPARE(got[1000], expectedPast);
    // In region mode only part2 reads back: part1 selected reads as erased.
    if (ReadBackMode(mode) == ReadBackMode::Region) {
        // Selecting part1 also rewinds, so this is its block from offset 0. It reads 0xFF even in
        // the row where nothing was ever erased, while part2 gives the pattern there.
        send(m, 0x0E, 0x12, kPart1);
        const ModelResponse r = send(m, 0x0F, 0x14, {}, 120);
        QCOMPARE(r.replies[0].data[4], uint8_t(0xFF));
        QCOMPARE(r.replies[0].data[4 + 119], uint8_t(0xFF));
    }
}

void TestDeviceModel::readBackPatternDoesNotRepeatPerBlock()
{
    int same256 = 0, same512 = 0;
    for (size_t i = 0; i < 4096; ++i) {
        // Counts the offsets whose byte equals the one 256 or 512 further on. None may, or a
        // read-back that repeats or skips such a block could still compare equal.
        same256 += KorvexDeviceModel::readBackPattern(i)
                   == KorvexDeviceModel::readBackPattern(i + 256);
        same512 += KorvexDeviceModel::readBackPattern(i)
                   == KorvexDeviceModel::readBackPattern(i + 512);
    }
    QCOMPARE(same256, 0);
    QCOMPARE(same512, 0);
}

void TestDeviceModel::statusAndI2cReplies()
{
    KorvexDeviceModel m;
    // Selected first because the status data names the current part in its fifth byte, data[8].
    send(m, 0xF0, 0x12, kPart2);
    ModelResponse r = send(m, 0x01, 0x08);
    QCOMPARE(replyCount(r.replies[0]), uint16_t(8));
    QCOMPARE(r.replies[0].data[4], uint8_t('K'));
    QCOMPARE(r.replies[0].data[8], uint8_t(FlashPart::Part2));

    m.setStatusData(Bytes(200, 0x33)); // cut to what a reply carries
    r = send(m, 0x02, 0x08);
    QCOMPARE(replyCount(r.replies[0]), uint16_t(124));
    // The last byte of the reply, 4 + 123, so the cut data fills it to the end.
    QCOMPARE(r.replies[0].data[127], uint8_t(0x33));

    // The reply to 0x18 repeats the two request bytes and adds the stored value, which makes its
    // count 3.
    m.setI2cRegister(0x79, 0x03, 0xC4);
    r = send(m, 0x03, 0x18, {0x79, 0x03});
    QCOMPARE(replyCount(r.replies[0]), uint16_t(3));
    QCOMPARE(r.replies[0].data[4], uint8_t(0x79));
    QCOMPARE(r.replies[0].data[5], uint8_t(0x03));
    QCOMPARE(r.replies[0].data[6], uint8_t(0xC4));
    r = send(m, 0x04, 0x18, {0x79, 0x04}); // not set: a fixed default
    // 0x04 * 0x11 is 0x44, and 0x79 ^ 0x44 is 0x3D. The default depends on both bytes, so a
    // mixed-up address or register gives another value.
    QCOMPARE(r.replies[0].data[6], uint8_t(0x79 ^ (0x04 * 0x11)));
}

void TestDeviceModel::directFpgaConfigurationIsCollected()
{
    KorvexDeviceModel m;
    send(m, 0xF0, 0x06);
    send(m, 0x01, 0x08);
    send(m, 0x02, 0x05, {0x71, 0, 0, 0});
    send(m, 0x03, 0x05, {0x4A, 0, 0, 0});
    send(m, 0x04, 0x01);
    // The first 0x03 after the opening 0x06 is kept as the configuration value; the ones after it
    // are joined to the bitstream. Without this command the first 512 bytes of bits would be taken
    // for the value.
    send(m, 0x05, 0x03, {0x41, 0, 0, 0});
    const Bytes bits = image(1000, 0x17);
    // The 1000 bytes go out as 512 and 488 and must come back as one piece.
    send(m, 0x06, 0x03, Bytes(bits.begin(), bits.begin() + 512));
    send(m, 0x07, 0x03, Bytes(bits.begin() + 512, bits.end()));
    QVERIFY(!m.fpgaConfigEnded());
    send(m, 0x08, 0x04);
    send(m, 0x09, 0x05, {0x4F, 0, 0, 0});

    QCOMPARE(m.fpgaOpenCount(), 1);
    QCOMPARE(m.fpgaConfigValue(), (Bytes{0x41, 0, 0, 0}));
    QCOMPARE(m.configuredBitstream(), bits);
    // The 0x05 sent after 0x04 is collected too, as the third entry.
    QCOMPARE(m.fpgaParams().size(), size_t(3));
    QCOMPARE(m.fpgaParams()[2], (Bytes{0x4F, 0, 0, 0}));
    QCOMPARE(m.fpgaStepCount(), 1);
    QVERIFY(m.fpgaConfigEnded());
    QVERIFY(m.flash(FlashPart::Part1).empty()); // configuration does not touch the flash

    send(m, 0x0A, 0x06); // a new configuration starts afresh
    QVERIFY(m.configuredBitstream().empty());
    QVERIFY(!m.fpgaConfigEnded());
}

void TestDeviceModel::replyDelayAndDroppedReplies()
{
    KorvexDeviceModel m;
    m.faults().replyDelayMs = 75;
    // The numbers count commands from 0, so here the 0x12 and the 0x11 stay unanswered.
    m.faults().dropReplyTo = {1, 3};
    QCOMPARE(send(m, 0xF0, 0x15).replies.at(0).delayMs, uint32_t(75));
    QVERIFY(send(m, 0x01, 0x12, kPart1).replies.empty());
    QCOMPARE(send(m, 0x02, 0x10, {0, 0x20}).replies.size(), size_t(1));
    QVERIFY(send(m, 0x03, 0x11, {1}).replies.empty());
    QCOMPARE(m.repliesDropped(), size_t(2));
    QCOMPARE(m.flash(FlashPart::Part1), Bytes{1}); // a lost reply does not undo the command

    // Works beside the list: command 4 is not in dropReplyTo and gets no reply either, but its
    // finish is counted.
    m.faults().dropAllReplies = true;
    QVERIFY(send(m, 0x04, 0x16).replies.empty());
    QCOMPARE(m.finishCount(), 1);
}

void TestDeviceModel::doubledReply()
{
    KorvexDeviceModel m;
    m.faults().replyDelayMs = 10;
    m.faults().doubleReplyTo = {0};
    // The gap is added to the first reply's delay: 10 + 30 puts the second at 40 ms.
    m.faults().doubleGapMs = 30;
    const ModelResponse r = send(m, 0xF0, 0x15);
    QCOMPARE(r.replies.size(), size_t(2));
    QCOMPARE(r.replies[0].delayMs, uint32_t(10));
    QCOMPARE(r.replies[1].delayMs, uint32_t(40));
    QCOMPARE(r.replies[0].data, r.replies[1].data);
    QCOMPARE(send(m, 0x01, 0x12, kPart1).replies.size(), size_t(1));
    // Both copies count as sent: two for the first command and one for the second.
    QCOMPARE(m.repliesSent(), size_t(3));
}

void TestDeviceModel::refusedWrites()
{
    KorvexDeviceModel m;
    // The number of commands taken before writes start to fail: 0 and 1 pass, the third write is
    // refused.
    m.faults().failWritesFrom = 2;
    QVERIFY(!m.nextWriteFails());
    QVERIFY(!send(m, 0xF0, 0x15).writeFailed);
    QVERIFY(!send(m, 0x01, 0x12, kPart1).writeFailed);
    // Asks ahead without sending anything, so the state is the same for the write that follows.
    QVERIFY(m.nextWriteFails());
    const ModelResponse r = send(m, 0x02, 0x10, {0, 0x20});
    QVERIFY(r.writeFailed);
    QVERIFY(r.replies.empty());
    QVERIFY(send(m, 0x02, 0x10, {0, 0x20}).writeFailed); // and every later one
    // Refused writes are counted on their own and never enter the history. The count of commands
    // therefore stays at 2, and each later write meets the same limit.
    QCOMPARE(m.commands().size(), size_t(2));
    QCOMPARE(m.refusedWrites(), size_t(2));
    QCOMPARE(m.eraseCount(FlashPart::Part1), 0);
}

void TestDeviceModel::unplugAfterCommands()
{
    KorvexDeviceModel m;
    // Unlike failWritesFrom, this lets the third command through: it is carried out, and then the
    // device is gone.
    m.faults().unplugAfterCommands = 3;
    QVERIFY(!send(m, 0xF0, 0x15).unplug);
    QVERIFY(!send(m, 0x01, 0x12, kPart1).unplug);
    const ModelResponse r = send(m, 0x02, 0x10, {0, 0x20});
    QVERIFY(r.unplug);
    QVERIFY(r.replies.empty()); // gone without answering
    QVERIFY(m.isUnplugged());
    QCOMPARE(m.eraseCount(FlashPart::Part1), 1); // it did take the command
    // While unplugged the model ignores what it is sent: no reply, no entry in the history and no
    // finish counted.
    QVERIFY(send(m, 0x03, 0x16).replies.empty());
    QCOMPARE(m.commands().size(), size_t(3));

    m.reconnect();
    // The fault does not strike again after reconnect(), although more than three commands have
    // been taken by now.
    QCOMPARE(send(m, 0x03, 0x16).replies.size(), size_t(1));
    QCOMPARE(m.finishCount(), 1);
}

// korvex-sim --command-log: each command is in the file as soon as it was
// taken (read here while the log is still open), chunks numbered; a refused
// write is no command and has no line.
void TestDeviceModel::commandLogHasEveryCommandAsItComes()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string path = dir.filePath(QStringLiteral("commands.txt")).toStdString();
    KorvexDeviceModel m;
    CommandLog log;
    std::string error;
    QVERIFY2(log.open(path, error), error.c_str());
    log.attach(m, "LOG-1");
    // 1100 bytes make chunks of 512, 512 and 76, the three numbered lines expected below.
    writePart(m, kPart1, image(1100, 3));
    // The limit equals the commands taken so far, so the very next write is refused.
    m.faults().failWritesFrom = m.commandsTaken();
    QVERIFY(send(m, 0x0F, 0x08).writeFailed);

    QFile f(QString::fromStdString(path));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
    // The code is written in hex and the length in decimal; only 0x11 has a chunk number.
    const QStringList want = {
        QStringLiteral("code=15 length=0 serial=LOG-1"),
        QStringLiteral("code=12 length=4 serial=LOG-1"),
        QStringLiteral("code=10 length=2 serial=LOG-1"),
        QStringLiteral("code=11 length=512 chunk=1 serial=LOG-1"),
        QStringLiteral("code=11 length=512 chunk=2 serial=LOG-1"),
        QStringLiteral("code=11 length=76 chunk=3 serial=LOG-1"),
        QStringLiteral("code=16 length=0 serial=LOG-1"),
    };
    QCOMPARE(lines, want);
}

void TestDeviceModel::adapterMapsFaultsToTheBackend()
{
    ControllerRig rig;
    // The first write passes and the second fails. Both settings are made before the device is
    // plugged in.
    FakeKorvexDevice &fake = rig.addDevice(kKorvexProductIdB, [](FakeKorvexDevice &d) {
        d.model().faults().failWritesFrom = 1;
        d.setWriteErrorCode(32); // EPIPE
    });
    QVERIFY(fake.isPlugged());
    HidDevice *dev = nullptr;
    QVERIFY(rig.ctl.CheckOutByID(dev, kKorvexVendorId, kKorvexProductIdB));
    int reports = 0;
    // The handler holds a reference to the local counter, so it has to be taken off before this
    // test ends. A failed QCOMPARE in it leaves only the handler, not the test.
    dev->SetOnData([&](HidDevice &, uint8_t id, const uint8_t *data, uint16_t size) {
        ++reports;
        QCOMPARE(id, uint8_t(0));
        QCOMPARE(size, uint16_t(128));
        QCOMPARE(data[1], uint8_t(0x15));
    });

    QVERIFY(ControllerRig::send(*dev, buildCommand(0xF0, 0x15, 0)));
    // The reply comes only when the pump runs on the fake clock; until then the handler has not
    // been called.
    rig.pump.dispatch(50);
    QCOMPARE(reports, 1);
    QVERIFY(!ControllerRig::send(*dev, buildCommand(0x01, 0x12, 4)));
    QCOMPARE(dev->LastError(), uint32_t(32));
    // The refused write is missing here too: only the 0x15 got through.
    QCOMPARE(fake.written().size(), size_t(1));

    // Lifting the fault lets the next write through.
    fake.model().faults().failWritesFrom = SIZE_MAX;
    // The device is already plugged in, so the changed fault is applied explicitly before the next
    // write.
    fake.applyFaults();
    QVERIFY(ControllerRig::send(*dev, buildCommand(0x01, 0x12, 4)));
    QCOMPARE(fake.model().commands().size(), size_t(2));
    // An empty handler drops the reference to reports before the device goes back to the
    // controller.
    dev->SetOnData({});
    rig.ctl.CheckIn(dev);
}

void TestDeviceModel::adapterUnplugsRightAfterTheLastCommand()
{
    ControllerRig rig;
    FakeKorvexDevice &fake = rig.addDevice(
        kKorvexProductIdA, [](FakeKorvexDevice &d) { d.model().faults().unplugAfterCommands = 2; });
    HidDevice *dev = nullptr;
    QVERIFY(rig.ctl.CheckOutByID(dev, kKorvexVendorId, kKorvexProductIdA));
    QVERIFY(ControllerRig::send(*dev, buildCommand(0xF0, 0x15, 0)));
    QVERIFY(fake.isPlugged());
    QVERIFY(ControllerRig::send(*dev, buildCommand(0x01, 0x12, 4))); // taken, then gone
    // The device is gone as soon as the write returns, with no pump or scan in between.
    QVERIFY(!fake.isPlugged());
    QCOMPARE(fake.written().size(), size_t(2));
    QVERIFY(!ControllerRig::send(*dev, buildCommand(0x02, 0x10, 2)));

    // The controller's object lives on while it is checked out; the scan makes it report the
    // device as unplugged, and only then is it checked in.
    rig.scan();
    QVERIFY(!dev->IsPluggedIn());
    rig.ctl.CheckIn(dev);

    // Plugged in again, it keeps what it had taken.
    fake.plug();
    // The device shows up in the controller's list again after this new scan.
    rig.scan();
    QVERIFY(rig.controllerDevice(fake) != nullptr);
    // The third write failed and left no trace, so the two commands from before the unplug are all
    // there is.
    QCOMPARE(fake.model().commands().size(), size_t(2));
    QVERIFY(!fake.model().isUnplugged());
}

// Runs without a GUI but with a QCoreApplication, which ControllerRig::scan() needs to process
// events.
QTEST_GUILESS_MAIN(TestDeviceModel)
#include "tst_device_model.moc"
