// The in-process HID backend and the fake pump that the other tests build on:
// timed replies, unplugging, settle(), and how a pump step moves the clock.
#include <cerrno>
#include <chrono>
#include <thread>

#include <QCoreApplication>
#include <QTest>

#include "device/hid_controller.h"
#include "sim/fake_hid_backend.h"
#include "support/fake_time.h"
#include "support/hid_results.h"

using namespace korvex;
using korvex::test::bytesOrErrno;

namespace {

// A timeout of zero turns read() into a poll: it returns what is due at the present tick, and 0
// bytes when nothing is.
constexpr int kNoWaitMs = 0;

// Replies once per write: the first byte after the report ID, echoed, after delayMs.
FakeResponder echoAfter(uint32_t delayMs)
{
    // delayMs is captured by value because the responder outlives this call. A write of {0, 0x42,
    // 0x11} is answered with 128 bytes of 0x42.
    return [delayMs](const uint8_t *data, size_t len) {
        std::vector<FakeReply> replies;
        // data[1] exists only from two bytes on, so a bare report ID gets no reply.
        if (len >= 2)
            replies.push_back({std::vector<uint8_t>(128, data[1]), delayMs});
        return replies;
    };
}

} // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for its
// namesake. Every test that needs a clock or a backend builds its own, so ticks and plugged
// devices don't carry over from one test to the next.
class TestHidFakeBackend : public QObject {
    Q_OBJECT

private slots:
    void korvexSetupHasTheProductIdentity();
    void repliesBecomeReadableAtTheirTick_data();
    void repliesBecomeReadableAtTheirTick();
    void readTruncatesToTheBuffer();
    void unplugFailsOpenHandlesWithENODEV();
    void openErrorAndWriteError();
    void plugAndUnplugAreAnnouncedFromTheEventLoop();
    void realClockReleasesRepliesByItself();
    void unboundedReadWaitsForTheNextReport();
    void cancelReadEndsAWaitingReadAndEveryLaterOne();

    void pumpStepStopsAtTheNextReply();
    void pumpWithoutRepliesMovesTheWholeStep();
    void pumpStepOfZeroOnlyDispatches();
    void pumpIgnoresRepliesNobodyReads();
    void settleReturnsAtOnceWithoutReaders();
};

void TestHidFakeBackend::korvexSetupHasTheProductIdentity()
{
    for (uint16_t pid : {kKorvexProductIdA, kKorvexProductIdB}) {
        const FakeDeviceSetup devSetup = korvexDeviceSetup(pid);
        QVERIFY(isKorvexDevice(devSetup.info.attributes));
        QCOMPARE(devSetup.info.attributes.ProductID, pid);
        // The caps lengths count one byte for the report ID although the reports are unnumbered:
        // 128 data bytes in give 129, and 516 out give 517. This is why reads below return 128
        // bytes while written packets start with a 0.
        QCOMPARE(int(devSetup.info.caps.InputReportByteLength), 129);
        QCOMPARE(int(devSetup.info.caps.OutputReportByteLength), 517);
        QVERIFY(!devSetup.info.numberedReports);
        QVERIFY(devSetup.info.hasReadWriteAccess);
        QVERIFY(!devSetup.info.productName.isEmpty());
        QVERIFY(!devSetup.info.serialNumber.isEmpty());
    }
}

void TestHidFakeBackend::repliesBecomeReadableAtTheirTick_data()
{
    QTest::addColumn<uint>("start");
    QTest::addColumn<uint>("delay");
    QTest::newRow("no delay") << 0u << 0u;
    QTest::newRow("30 ms") << 1000u << 30u;
    // 0xFFFFFFF0 + 40 wraps to 0x18, so the due tick is numerically smaller than the current one.
    // A plain "due <= now" comparison would release the reply at once and fail the first poll.
    QTest::newRow("across the tick wrap") << 0xFFFFFFF0u << 40u;
}

void TestHidFakeBackend::repliesBecomeReadableAtTheirTick()
{
    QFETCH(uint, start);
    QFETCH(uint, delay);
    FakeClock clock(start);
    FakeHidBackend backend(&clock);
    FakeDeviceSetup devSetup = korvexDeviceSetup();
    devSetup.responder = echoAfter(delay);
    const QString path = backend.plug(devSetup);
    // The packet goes out through one handle and its reply is read through another, which shows
    // that a reply isn't tied to the handle that wrote.
    auto reader = backend.open(path).value;
    auto writer = backend.open(path).value;
    QVERIFY(reader && writer);

    const uint8_t packet[] = {0, 0x42, 0x11};
    QCOMPARE(bytesOrErrno(writer->write(packet, sizeof packet)), int(sizeof packet));
    QCOMPARE(backend.written(path).size(), size_t(1));
    QCOMPARE(backend.written(path)[0], std::vector<uint8_t>(packet, packet + sizeof packet));

    uint8_t buf[200] = {};
    // With no delay the reply is there on the first poll, and the block below is skipped.
    // Otherwise 0 means that it isn't due yet.
    QCOMPARE(bytesOrErrno(reader->read(buf, sizeof buf, kNoWaitMs)), delay == 0 ? 128 : 0);
    if (delay != 0) {
        QCOMPARE(backend.msUntilNextReply(), uint32_t(delay));
        // The reply must appear on its exact tick: in the 30 ms row the poll at 1029 gets nothing
        // and the one at 1030 gets the report. The subtraction relies on the check for zero above,
        // since delay is unsigned.
        clock.advance(delay - 1);
        QCOMPARE(bytesOrErrno(reader->read(buf, sizeof buf, kNoWaitMs)), 0);
        clock.advance(1);
        QCOMPARE(bytesOrErrno(reader->read(buf, sizeof buf, kNoWaitMs)), 128);
    }
    QCOMPARE(int(buf[0]), 0x42);
    QCOMPARE(int(buf[127]), 0x42);
    // UINT32_MAX stands for "no reply to wait for", here because the single reply has been taken.
    QCOMPARE(backend.msUntilNextReply(), UINT32_MAX);
}

void TestHidFakeBackend::readTruncatesToTheBuffer()
{
    FakeClock clock;
    FakeHidBackend backend(&clock);
    const QString path = backend.plug(korvexDeviceSetup());
    auto handle = backend.open(path).value;
    backend.inject(path, {std::vector<uint8_t>(300, 9), 0});
    uint8_t buf[16] = {};
    QCOMPARE(bytesOrErrno(handle->read(buf, sizeof buf, kNoWaitMs)), 16);
    // The other 284 bytes of the 300-byte report are dropped with the first read instead of being
    // kept for a second one.
    QCOMPARE(bytesOrErrno(handle->read(buf, sizeof buf, kNoWaitMs)),
             0); // one read takes one report
}

void TestHidFakeBackend::unplugFailsOpenHandlesWithENODEV()
{
    FakeClock clock;
    FakeHidBackend backend(&clock);
    const QString path = backend.plug(korvexDeviceSetup());
    auto handle = backend.open(path).value;
    backend.inject(path, {std::vector<uint8_t>(128, 1), 0});

    // A reader blocked in read() is woken by the removal.
    Result<size_t> result = size_t(1);
    // result starts out as a success, so the checks after join() can't pass unless the thread
    // really stored a failure. It is written by the thread without a lock, so it may be looked at
    // only after join().
    std::thread reader([&] {
        uint8_t buf[129];
        handle->read(buf, sizeof buf, kNoWaitMs);     // takes the queued report
        result = handle->read(buf, sizeof buf, 2000); // then waits
    });
    // Gives the thread time to take the queued report and block in the second read. Without the
    // pause the removal could come first, and the wake-up would go untested.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto before = std::chrono::steady_clock::now();
    backend.unplug(path);
    reader.join();
    // The limit lies well below the read's timeout of 2000 ms, which tells a wake-up by the
    // removal from a wait that merely ran out.
    QVERIFY(std::chrono::steady_clock::now() - before < std::chrono::milliseconds(1000));
    QCOMPARE(result.error.code(), ErrorCode::Removed);
    QCOMPARE(bytesOrErrno(result), -ENODEV);

    const uint8_t packet[] = {0, 1};
    const Result<size_t> written = handle->write(packet, sizeof packet);
    QCOMPARE(written.error.code(), ErrorCode::Removed);
    QCOMPARE(bytesOrErrno(written), -ENODEV);
    QVERIFY(handle->indexedString(2).isEmpty());
    QVERIFY(backend.enumerate().empty());
    const Result<std::unique_ptr<HidHandle>> reopened = backend.open(path);
    QVERIFY(!reopened.value);
    QCOMPARE(reopened.error.code(), ErrorCode::Removed);
    // Both cases carry ErrorCode::Removed, but the system error differs: a handle that was open
    // reports ENODEV, while opening the vanished path reports ENOENT.
    QCOMPARE(reopened.error.systemError(), ENOENT);
}

void TestHidFakeBackend::openErrorAndWriteError()
{
    FakeHidBackend backend;
    FakeDeviceSetup locked = korvexDeviceSetup();
    locked.openError = EACCES;
    const QString lockedPath = backend.plug(locked);
    const QString path = backend.plug(korvexDeviceSetup());

    const Result<std::unique_ptr<HidHandle>> refused = backend.open(lockedPath);
    QVERIFY(!refused.value);
    QCOMPARE(refused.error.code(), ErrorCode::NoAccess);
    QCOMPARE(refused.error.systemError(), EACCES);
    // A device that refuses to open is still listed, marked as lacking access. Index 0 is the
    // locked one because it was plugged first.
    QVERIFY(!backend.enumerate().at(0).hasReadWriteAccess);

    auto handle = backend.open(path).value;
    QVERIFY(handle);
    backend.setWriteError(path, EPIPE);
    const uint8_t packet[] = {0, 1};
    QCOMPARE(bytesOrErrno(handle->write(packet, sizeof packet)), -EPIPE);
    // A refused write leaves no trace in written(). Setting the error back to 0 makes the same
    // handle usable again.
    QVERIFY(backend.written(path).empty());
    backend.setWriteError(path, 0);
    QCOMPARE(bytesOrErrno(handle->write(packet, sizeof packet)), 2);
}

void TestHidFakeBackend::plugAndUnplugAreAnnouncedFromTheEventLoop()
{
    FakeHidBackend backend;
    int announcements = 0;
    backend.setChangeHandler([&] { ++announcements; });
    const QString a = backend.plug(korvexDeviceSetup());
    const QString b = backend.plug(korvexDeviceSetup());
    QVERIFY(a != b);
    backend.unplug(a);
    // Nothing is announced inside plug() or unplug(). The three calls are counted once events are
    // processed, and they aren't merged, even though one device is already gone by then.
    QCOMPARE(announcements, 0);
    QCoreApplication::processEvents();
    QCOMPARE(announcements, 3);
    QCOMPARE(backend.enumerate().size(), size_t(1));
    QCOMPARE(backend.enumerate().at(0).path, b);
}

void TestHidFakeBackend::realClockReleasesRepliesByItself()
{
    FakeHidBackend backend; // real clock
    const QString path = backend.plug(korvexDeviceSetup());
    auto handle = backend.open(path).value;
    backend.inject(path, {std::vector<uint8_t>(128, 3), 20});
    uint8_t buf[129];
    // The report is due 20 ms after the injection, so this poll comes too early. The next read has
    // to sleep until the report is due and not until its own timeout ends.
    QCOMPARE(bytesOrErrno(handle->read(buf, sizeof buf, kNoWaitMs)), 0);
    const auto before = std::chrono::steady_clock::now();
    QCOMPARE(bytesOrErrno(handle->read(buf, sizeof buf, 2000)), 128);
    QVERIFY(std::chrono::steady_clock::now() - before
            < std::chrono::milliseconds(1000)); // woken when due
    QCOMPARE(int(buf[0]), 3);
}

void TestHidFakeBackend::unboundedReadWaitsForTheNextReport()
{
    FakeHidBackend backend; // real clock
    const QString path = backend.plug(korvexDeviceSetup());
    auto handle = backend.open(path).value;
    Result<size_t> result;
    uint8_t buf[129] = {};
    std::thread reader([&] { result = handle->read(buf, sizeof buf, HidHandle::kWaitForever); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The injection has to reach a read that is already blocked, and that read must then wait out
    // the 10 ms delay too. buf is filled by the thread, so it is checked after join().
    backend.inject(path, {std::vector<uint8_t>(128, 7), 10});
    reader.join();
    QCOMPARE(bytesOrErrno(result), 128);
    QCOMPARE(int(buf[0]), 7);
}

void TestHidFakeBackend::cancelReadEndsAWaitingReadAndEveryLaterOne()
{
    FakeClock clock;
    FakeHidBackend backend(&clock);
    const QString path = backend.plug(korvexDeviceSetup());
    auto handle = backend.open(path).value;
    // The start value 2 differs from the 0 expected after cancelling, so a read that stored
    // nothing would be noticed.
    Result<size_t> result = size_t(2);
    std::thread reader([&] {
        uint8_t buf[129];
        result = handle->read(buf, sizeof buf, HidHandle::kWaitForever);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    handle->cancelRead(); // from another thread than the reader's
    reader.join();
    QCOMPARE(bytesOrErrno(result), 0);

    // Stays cancelled: a queued report is not taken, nothing waits.
    backend.inject(path, {std::vector<uint8_t>(128, 1), 0});
    uint8_t buf[129];
    QCOMPARE(bytesOrErrno(handle->read(buf, sizeof buf, HidHandle::kWaitForever)), 0);
    // This handle is opened after the injection and still gets the report, so the cancelled handle
    // left it in place.
    auto other = backend.open(path).value; // other handles are not affected
    QCOMPARE(bytesOrErrno(other->read(buf, sizeof buf, kNoWaitMs)), 128);
}

void TestHidFakeBackend::pumpStepStopsAtTheNextReply()
{
    FakeClock clock(500);
    FakeHidBackend backend(&clock);
    FakePump pump(clock, &backend);
    FakeDeviceSetup devSetup = korvexDeviceSetup();
    devSetup.responder = echoAfter(30);
    const QString path = backend.plug(devSetup);
    HidController ctl(backend);
    // Plugging is announced from the event loop, so the pending event is handled here and not
    // within the first counted pump step.
    QCoreApplication::processEvents();
    HidDevice *dev = nullptr;
    QVERIFY(ctl.CheckOutByID(dev, kKorvexVendorId, kKorvexProductIdA));
    std::vector<std::pair<uint32_t, uint8_t>> got; // (tick, first data byte)
    dev->SetOnData([&](HidDevice &, uint8_t, const uint8_t *data, uint16_t) {
        got.emplace_back(clock.tickMs(), data[0]);
    });
    std::vector<uint64_t> seen;
    pump.onDispatch = [&](uint64_t index) { seen.push_back(index); };

    const std::vector<uint8_t> packet = {0, 0x5A, 0};
    uint32_t written = 0;
    QVERIFY(dev->WriteFile(packet.data(), uint32_t(packet.size()), written));
    // The write at tick 500 makes the reply due at 530, before the step's end at 550. The second
    // step finds nothing pending and moves the full 50, from 530 to 580.
    pump.dispatch(50);
    QCOMPARE(clock.tickMs(), 530u);  // moved to the reply, not the whole step
    QCOMPARE(got.size(), size_t(1)); // and it was handed over within the step
    QCOMPARE(got[0].first, 530u);
    QCOMPARE(int(got[0].second), 0x5A);
    pump.dispatch(50);
    QCOMPARE(clock.tickMs(), 580u);
    QCOMPARE(pump.dispatchCount(), uint64_t(2));
    // Steps are numbered from 1, and one cut short by a reply counts like a full one.
    QCOMPARE(seen, std::vector<uint64_t>({1, 2}));
    // Hands the device back while got, which its callback writes to, still exists; got is
    // destroyed before ctl.
    ctl.CheckIn(dev);
}

void TestHidFakeBackend::pumpWithoutRepliesMovesTheWholeStep()
{
    FakeClock clock(0xFFFFFFE0u);
    FakePump pump(clock); // no backend
    pump.dispatch(50);
    // 0xFFFFFFE0 + 0x32 is 0x100000012, of which 32 bits keep 0x12.
    QCOMPARE(clock.tickMs(), 0x12u); // wrapped
    QCOMPARE(pump.dispatchCount(), uint64_t(1));
    pump.resetCount();
    QCOMPARE(pump.dispatchCount(), uint64_t(0));
}

void TestHidFakeBackend::pumpStepOfZeroOnlyDispatches()
{
    FakeClock clock(100);
    FakeHidBackend backend(&clock);
    FakePump pump(clock, &backend);
    int ran = 0;
    QObject context;
    // A queued call runs when events are dispatched, so ran shows that a step of zero still does
    // so while the clock stays put.
    QMetaObject::invokeMethod(
        &context, [&] { ++ran; }, Qt::QueuedConnection);
    pump.dispatch(0);
    QCOMPARE(ran, 1);
    QCOMPARE(clock.tickMs(), 100u);
}

void TestHidFakeBackend::pumpIgnoresRepliesNobodyReads()
{
    FakeClock clock;
    FakeHidBackend backend(&clock);
    FakePump pump(clock, &backend);
    const QString path = backend.plug(korvexDeviceSetup());
    backend.inject(path, {std::vector<uint8_t>(128, 1), 10});
    QCOMPARE(backend.msUntilNextReply(), UINT32_MAX); // no reader: it never arrives
    // The reply would be due at tick 10. Stopping there would leave the clock at 10 and not at 50.
    pump.dispatch(50);
    QCOMPARE(clock.tickMs(), 50u);
}

void TestHidFakeBackend::settleReturnsAtOnceWithoutReaders()
{
    FakeClock clock;
    FakeHidBackend backend(&clock);
    const QString path = backend.plug(korvexDeviceSetup());
    // Unlike in the test above a handle is open here, but it has not called read(), so it doesn't
    // count as a reader.
    auto writer = backend.open(path).value;
    backend.inject(path, {std::vector<uint8_t>(128, 1), 0});
    QVERIFY(backend.settle(2000)); // false would mean it waited for the reply
    QCOMPARE(backend.msUntilNextReply(), UINT32_MAX);
}

// Provides the QCoreApplication that processEvents() and queued calls depend on, without needing a
// display.
QTEST_GUILESS_MAIN(TestHidFakeBackend)
#include "tst_hid_fake_backend.moc"
