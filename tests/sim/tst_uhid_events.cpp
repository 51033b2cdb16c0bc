// korvex-sim's answers to raw uhid events, without /dev/uhid.
#include <QTest>

#include <linux/uhid.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

#include "sim/uhid_events.h"

using namespace korvex;

namespace {

// The size field of an output event counts the report ID too, so a whole report is 1 + 4 + 512 =
// 517 bytes.
constexpr size_t kCommandReportBytes = 517; // report ID, header, 512 payload bytes

// The memset covers the full struct, not just the first union member, so a byte that a test leaves
// unset reads as zero whichever union member is looked at.
std::unique_ptr<uhid_event> zeroEvent(uint32_t type)
{
    auto ev = std::make_unique<uhid_event>();
    std::memset(ev.get(), 0, sizeof *ev);
    ev->type = type;
    return ev;
}

// An output event carrying one command report (report ID 0, seq, code, length 0).
std::unique_ptr<uhid_event> outputEvent(uint8_t seq, uint8_t code,
                                        size_t size = kCommandReportBytes)
{
    auto ev = zeroEvent(UHID_OUTPUT);
    // data[0] keeps the zero from zeroEvent() and is the report ID, which moves seq to index 1 and
    // code to index 2.
    ev->u.output.data[1] = seq;
    ev->u.output.data[2] = code;
    // The field has 16 bits, so 0xFFFF is the largest size a caller can ask for; a larger one
    // would wrap.
    ev->u.output.size = uint16_t(size);
    ev->u.output.rtype = UHID_OUTPUT_REPORT;
    return ev;
}

// Gives a view of the event, not a copy: the pointer holds only while ev lives. The length goes
// separately, which lets a test pass fewer bytes than the struct has.
const uint8_t *bytes(const std::unique_ptr<uhid_event> &ev)
{
    return reinterpret_cast<const uint8_t *>(ev.get());
}

// The event the bytes of one outgoing record stand for.
std::unique_ptr<uhid_event> decode(const UhidOutgoing &out)
{
    auto ev = zeroEvent(0);
    // A record shorter than the struct leaves zeros behind it and a longer one is cut, so decode()
    // hides a wrong record length. A test that cares has to compare bytes.size() itself.
    std::memcpy(ev.get(), out.bytes.data(), std::min(out.bytes.size(), sizeof *ev));
    return ev;
}

} // namespace

// Each test builds a raw event, hands its bytes to handleUhidEvent() with a model of its own, and
// checks both the returned result and what the model recorded. The fresh model matters because
// command indexes, drop rules and faults count from the model's first command. A slot ending in
// _data fills the rows for the slot of the same name without the suffix, and QTest runs that slot
// once per row.
class TestUhidEvents : public QObject {
    Q_OBJECT
private slots:
    void outputReportIsAnsweredWithOneInputReport();
    void inputReportFollowsTheDeviceLength_data();
    void inputReportFollowsTheDeviceLength();
    void replyDelayAndDoubleReplyComeFromTheModel();
    void dropRules_data();
    void dropRules();
    void unplugSendsNothing();
    void refusedWriteIsReported();
    void reportRequestsAreRefused_data();
    void reportRequestsAreRefused();
    void shortAndOddEvents_data();
    void shortAndOddEvents();
    void oversizedOutputSizeIsCapped();
};

void TestUhidEvents::outputReportIsAnsweredWithOneInputReport()
{
    KorvexDeviceModel model;
    const auto ev = outputEvent(0x21, 0x15);
    const UhidEventResult r = handleUhidEvent(model, UhidReplyRules{}, bytes(ev), sizeof *ev);
    QCOMPARE(r.kind, UhidEventKind::Output);
    QCOMPARE(r.commandIndex, size_t(0));
    QVERIFY(!r.unplug && !r.refused);
    QCOMPARE(model.commandsTaken(), size_t(1));
    // The recorded length includes the report ID, so it equals the event's size field, 517 here.
    QCOMPARE(model.commands().front().reportLength, kCommandReportBytes);
    QCOMPARE(r.events.size(), size_t(1));
    QCOMPARE(r.events[0].bytes.size(), sizeof(uhid_event));
    const auto in = decode(r.events[0]);
    QCOMPARE(in->type, uint32_t(UHID_INPUT2));
    QCOMPARE(in->u.input2.size, uint16_t(kModelReplyDataSize));
    // Input data carries no report ID in front: seq sent at data[1] comes back at data[0], and
    // code moves from 2 to 1.
    QCOMPARE(in->u.input2.data[0], uint8_t(0x21));
    QCOMPARE(in->u.input2.data[1], uint8_t(0x15));
}

void TestUhidEvents::inputReportFollowsTheDeviceLength_data()
{
    QTest::addColumn<int>("inputDataSize");
    QTest::addColumn<int>("sent");
    QTest::newRow("64-byte device") << 64 << 64;
    QTest::newRow("128-byte device") << 128 << 128;
    QTest::newRow("longer than a reply: zero-filled") << 200 << 200;
    // The length is held to the data array of the uhid event, so a request for 10000 bytes yields
    // UHID_DATA_MAX.
    QTest::newRow("beyond uhid's room: capped") << 10000 << int(UHID_DATA_MAX);
}

void TestUhidEvents::inputReportFollowsTheDeviceLength()
{
    QFETCH(int, inputDataSize);
    QFETCH(int, sent);
    KorvexDeviceModel model;
    UhidReplyRules rules;
    rules.inputDataSize = size_t(inputDataSize);
    const auto ev = outputEvent(1, 0x15);
    const UhidEventResult r = handleUhidEvent(model, rules, bytes(ev), sizeof *ev);
    QCOMPARE(r.events.size(), size_t(1));
    const auto in = decode(r.events[0]);
    QCOMPARE(int(in->u.input2.size), sent);
    QCOMPARE(in->u.input2.data[1], uint8_t(0x15));
    // Only an event longer than the model's reply ends in filling; otherwise the last byte belongs
    // to the reply itself and need not be zero.
    if (sent > int(kModelReplyDataSize))
        QCOMPARE(in->u.input2.data[sent - 1], uint8_t(0));
}

void TestUhidEvents::replyDelayAndDoubleReplyComeFromTheModel()
{
    KorvexDeviceModel model;
    model.faults().replyDelayMs = 30;
    // Commands are numbered from 0, so this doubles the reply to the first one.
    model.faults().doubleReplyTo = {0};
    model.faults().doubleGapMs = 5;
    const auto ev = outputEvent(1, 0x15);
    const UhidEventResult r = handleUhidEvent(model, UhidReplyRules{}, bytes(ev), sizeof *ev);
    QCOMPARE(r.events.size(), size_t(2));
    QCOMPARE(r.events[0].delayMs, 30u);
    // Both delays count from the command, not from the previous reply: 30 for the first, 30 + 5 =
    // 35 for the second.
    QCOMPARE(r.events[1].delayMs, 35u);
}

void TestUhidEvents::dropRules_data()
{
    QTest::addColumn<int>("dropEvery");
    QTest::addColumn<int>("dropAfter");
    QTest::addColumn<QString>("answered"); // one character per command: y or n
    QTest::newRow("none") << 0 << 0 << "yyyyyy";
    // Drop rules count commands from 1: with 3, the third and sixth go unanswered, which are i = 2
    // and i = 5 in the loop.
    QTest::newRow("every 3rd") << 3 << 0 << "yynyyn";
    QTest::newRow("after 4") << 0 << 4 << "yyyynn";
    // Commands 2 and 4 fall to the first rule, and command 6 to both, being even and past the
    // fifth.
    QTest::newRow("both") << 2 << 5 << "ynynyn";
}

void TestUhidEvents::dropRules()
{
    QFETCH(int, dropEvery);
    QFETCH(int, dropAfter);
    QFETCH(QString, answered);
    KorvexDeviceModel model;
    UhidReplyRules rules;
    rules.dropEvery = size_t(dropEvery);
    rules.dropAfter = size_t(dropAfter);
    QString got;
    for (int i = 0; i < answered.size(); ++i) {
        const auto ev = outputEvent(uint8_t(i), 0x15);
        const UhidEventResult r = handleUhidEvent(model, rules, bytes(ev), sizeof *ev);
        // The index moves on for unanswered commands too: a drop rule withholds the reply, while
        // the model still takes the command.
        QCOMPARE(r.commandIndex, size_t(i));
        got += r.events.empty() ? 'n' : 'y';
    }
    QCOMPARE(got, answered);
    QCOMPARE(model.commandsTaken(), size_t(answered.size()));
}

void TestUhidEvents::unplugSendsNothing()
{
    KorvexDeviceModel model;
    // The command that reaches the count is itself the one that unplugs: the first call passes,
    // the second reports unplug and yields no reply.
    model.faults().unplugAfterCommands = 2;
    const auto ev = outputEvent(1, 0x15);
    QVERIFY(!handleUhidEvent(model, UhidReplyRules{}, bytes(ev), sizeof *ev).unplug);
    const UhidEventResult r = handleUhidEvent(model, UhidReplyRules{}, bytes(ev), sizeof *ev);
    QVERIFY(r.unplug);
    QVERIFY(r.events.empty());
}

void TestUhidEvents::refusedWriteIsReported()
{
    KorvexDeviceModel model;
    // Writes are numbered from 0, so the very first is refused.
    model.faults().failWritesFrom = 0;
    const auto ev = outputEvent(1, 0x15);
    const UhidEventResult r = handleUhidEvent(model, UhidReplyRules{}, bytes(ev), sizeof *ev);
    QVERIFY(r.refused);
    QVERIFY(r.events.empty());
    QCOMPARE(model.refusedWrites(), size_t(1));
}

void TestUhidEvents::reportRequestsAreRefused_data()
{
    // QTest checks each value's type against its column at run time, hence the uint casts on the
    // enum constants.
    QTest::addColumn<uint>("type");
    QTest::addColumn<uint>("replyType");
    QTest::newRow("get report") << uint(UHID_GET_REPORT) << uint(UHID_GET_REPORT_REPLY);
    QTest::newRow("set report") << uint(UHID_SET_REPORT) << uint(UHID_SET_REPORT_REPLY);
}

void TestUhidEvents::reportRequestsAreRefused()
{
    QFETCH(uint, type);
    QFETCH(uint, replyType);
    KorvexDeviceModel model;
    auto ev = zeroEvent(type);
    // get_report and set_report both begin with the request id.
    ev->u.get_report.id = 0xA1B2C3D4;
    const UhidEventResult r = handleUhidEvent(model, UhidReplyRules{}, bytes(ev), sizeof *ev);
    QCOMPARE(r.events.size(), size_t(1));
    const auto reply = decode(r.events[0]);
    QCOMPARE(reply->type, uint32_t(replyType));
    QCOMPARE(reply->u.get_report_reply.id, 0xA1B2C3D4u); // same place in both replies
    QCOMPARE(reply->u.get_report_reply.err, uint16_t(EIO));
    // A report request is answered without reaching the model, so it uses up no command index.
    QCOMPARE(model.commandsTaken(), size_t(0));
}

void TestUhidEvents::shortAndOddEvents_data()
{
    QTest::addColumn<uint>("type");
    QTest::addColumn<int>("len"); // -1: the whole struct
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("commands"); // commands the model took
    QTest::addColumn<int>("events");

    const int whole = -1;
    // The size field lies behind the whole data array, so an output event cut at this offset holds
    // all its data but no length, and no command is taken from it.
    const int sizeField = int(offsetof(uhid_event, u.output.size));
    QTest::newRow("empty") << uint(UHID_OUTPUT) << 0 << int(UhidEventKind::Short) << 0 << 0;
    QTest::newRow("3 bytes") << uint(UHID_OUTPUT) << 3 << int(UhidEventKind::Short) << 0 << 0;
    // Four bytes are just enough for the type, so the kind is known although nothing else is.
    QTest::newRow("type only") << uint(UHID_OUTPUT) << 4 << int(UhidEventKind::Output) << 0 << 0;
    QTest::newRow("output without its size field")
        << uint(UHID_OUTPUT) << sizeField << int(UhidEventKind::Output) << 0 << 0;
    // Two more bytes complete the 16-bit size. The rtype field behind it is still cut off, and the
    // command is taken all the same.
    QTest::newRow("output with its size field")
        << uint(UHID_OUTPUT) << sizeField + 2 << int(UhidEventKind::Output) << 1 << 1;
    // Even with its id missing, the request gets a reply.
    QTest::newRow("get report without id")
        << uint(UHID_GET_REPORT) << 4 << int(UhidEventKind::GetReport) << 0 << 1;
    QTest::newRow("start") << uint(UHID_START) << whole << int(UhidEventKind::Start) << 0 << 0;
    QTest::newRow("close") << uint(UHID_CLOSE) << whole << int(UhidEventKind::Close) << 0 << 0;
    QTest::newRow("unknown type") << 0xFFFFFFFFu << whole << int(UhidEventKind::Other) << 0 << 0;
    QTest::newRow("input type from the kernel")
        << uint(UHID_INPUT2) << whole << int(UhidEventKind::Other) << 0 << 0;
}

void TestUhidEvents::shortAndOddEvents()
{
    QFETCH(uint, type);
    QFETCH(int, len);
    QFETCH(int, kind);
    QFETCH(int, commands);
    QFETCH(int, events);
    KorvexDeviceModel model;
    const auto ev = outputEvent(7, 0x15);
    // The body stays that of a valid command in every row, so only the type and the length decide
    // whether the model takes one.
    ev->type = type;
    const size_t n = len < 0 ? sizeof *ev : size_t(len);
    // A heap copy of exactly n bytes, so that a read beyond it is caught by
    // the address sanitizer.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[n ? n : 1]);
    std::memcpy(exact.get(), bytes(ev), n);
    const UhidEventResult r = handleUhidEvent(model, UhidReplyRules{}, exact.get(), n);
    QCOMPARE(int(r.kind), kind);
    QCOMPARE(int(model.commandsTaken()), commands);
    QCOMPARE(int(r.events.size()), events);
}

void TestUhidEvents::oversizedOutputSizeIsCapped()
{
    KorvexDeviceModel model;
    // A size field beyond the room, followed by extra bytes past the struct.
    std::vector<uint8_t> raw(sizeof(uhid_event) + 64, 0xEE);
    auto ev = outputEvent(3, 0x15, 0xFFFF);
    // Overwrites all but the last 64 bytes, which keep 0xEE and lie beyond the struct.
    std::memcpy(raw.data(), ev.get(), sizeof *ev);
    const UhidEventResult r = handleUhidEvent(model, UhidReplyRules{}, raw.data(), raw.size());
    QCOMPARE(r.kind, UhidEventKind::Output);
    QCOMPARE(model.commandsTaken(), size_t(1));
    // The claimed 65535 bytes are cut to the size of the data array, and the command still counts
    // and is answered.
    QCOMPARE(model.commands().front().reportLength, size_t(UHID_DATA_MAX));
    QCOMPARE(r.events.size(), size_t(1));
    QVERIFY(handleUhidEvent(model, UhidReplyRules{}, nullptr, 0).kind == UhidEventKind::Short);
}

// No application object or event loop is created. The tests need none, since delays come back as
// numbers to compare and are not waited for.
QTEST_APPLESS_MAIN(TestUhidEvents)
#include "tst_uhid_events.moc"
