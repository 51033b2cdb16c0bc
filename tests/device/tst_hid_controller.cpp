// The HID controller over the in-process backend: scans, check-out and
// check-in, writes, and the reader's hand-over of input reports.
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <QCoreApplication>
#include <QStringList>
#include <QTest>

#include "device/hid_controller.h"
#include "sim/fake_hid_backend.h"
#include "support/fake_time.h"

using namespace korvex;

namespace {

// waitWithoutEvents() counts rounds of at least 1 ms against this, so its wait can last somewhat
// longer than 2 s but ends as soon as its condition holds.
constexpr int kRealWaitLimitMs = 2000; // bound of every real-time poll below

// Starts from the simulator's default unit and overrides the vendor and the name. The product ID
// has to go in through korvexDeviceSetup(), as it is not set afterwards.
FakeDeviceSetup namedSetup(const QString &name, uint16_t vendorId, uint16_t productId)
{
    FakeDeviceSetup devSetup = korvexDeviceSetup(productId);
    devSetup.info.attributes.VendorID = vendorId;
    devSetup.info.productName = name;
    return devSetup;
}

// Check-out matches on vendor and product ID, so units made here with the default product are
// interchangeable to it; the name is what tells them apart in the logged events.
FakeDeviceSetup korvexNamed(const QString &name, uint16_t productId = kKorvexProductIdA)
{
    return namedSetup(name, kKorvexVendorId, productId);
}

// The values wrap at 256: bytesFrom(517, 0) ends with byte 516 = 4. Neighbouring bytes differ, so
// data shifted by one place fails a comparison. The count must not be negative, or the cast asks
// for a huge vector.
std::vector<uint8_t> bytesFrom(int count, uint8_t first)
{
    std::vector<uint8_t> b(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        b[size_t(i)] = uint8_t(first + i);
    return b;
}

// Polls without dispatching events (which would run the hand-over).
template <typename Pred>
bool waitWithoutEvents(Pred pred)
{
    // The condition is tested before the first sleep, so one that already holds costs no time.
    for (int ms = 0; ms < kRealWaitLimitMs; ++ms) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One more look after the last sleep, so a condition met during that sleep still counts.
    return pred();
}

// One call of a data handler. The report ID is kept apart from the data, so data holds
// InputReportByteLength - 1 bytes: 128 for a length of 129.
struct Report {
    QString device;
    uint8_t id = 0;
    std::vector<uint8_t> data;
};

// A backend on a fake clock, a controller whose events are logged, a pump.
struct World {
    // The order of the members matters. The backend and the pump take the clock's address or a
    // reference to it, so the clock is built first; the controller is declared after the backend
    // it works on and so is destroyed before it.
    FakeClock clock;
    FakeHidBackend backend{&clock};
    FakePump pump{clock, &backend};
    // A pointer, so that a test can plug devices before the controller exists and can destroy the
    // controller while the backend lives on.
    std::unique_ptr<HidController> ctl;
    QStringList events;
    std::vector<Report> reports;
    // Product name and error code of each reported read failure. Tests that end a reader on
    // purpose expect this to stay empty.
    std::vector<std::pair<QString, uint32_t>> dataErrors;
    // Its address is the key under which start() binds the device-change handler; the value is not
    // used.
    int changeKey = 0;

    // Builds the controller and binds the logging handlers. The first scan waits for the event
    // loop, so the handlers are in place before the first arrival is raised.
    void start()
    {
        ctl = std::make_unique<HidController>(backend);
        ctl->OnArrival = [this](HidDevice &d) { events << "+" + d.ProductName(); };
        ctl->OnRemoval = [this](HidDevice &d) { events << "-" + d.ProductName(); };
        ctl->OnDeviceDataError = [this](HidDevice &d, uint32_t error) {
            dataErrors.emplace_back(d.ProductName(), error);
        };
        // Arrivals, removals and this notice go into the same list, which lets a test compare
        // their order as well as their number.
        ctl->SetOnDeviceChange([this] { events << "change"; }, &changeKey);
    }
    // Runs the queued first scan, together with the announcements of devices plugged before it.
    // Devices plugged before this call are therefore listed when it returns.
    void startAndScan()
    {
        start();
        QCoreApplication::processEvents();
    }
    // Makes a handler that copies the bytes into reports, so a test can look at them after the
    // call has returned. The handler keeps a pointer to this World.
    HidDevice::DataHandler recorder()
    {
        return [this](HidDevice &d, uint8_t id, const uint8_t *data, uint16_t size) {
            reports.push_back({d.ProductName(), id, std::vector<uint8_t>(data, data + size)});
        };
    }
    // Names in list order. An unplugged device that is still checked out is among them, because
    // the controller keeps its object until the check-in.
    QStringList names() const
    {
        QStringList list;
        for (HidDevice *d : ctl->Devices())
            list << d->ProductName();
        return list;
    }
    // Takes the first free unit with the Korvex vendor ID and this product ID, or gives null when
    // the check-out is refused.
    HidDevice *checkOut(uint16_t productId = kKorvexProductIdA)
    {
        HidDevice *dev = nullptr;
        return ctl->CheckOutByID(dev, kKorvexVendorId, productId) ? dev : nullptr;
    }
};

// A backend whose list the test writes and whose openDevice() answers what the
// test says; it records every device it was asked to open.
class ListedBackend final : public HidBackend {
public:
    // What the next scan sees. enumerate() returns a copy, so a test can rewrite the list between
    // two scans.
    std::vector<HidDeviceInfo> list;
    // With this default a check-out fails as "device changed"; a test sets another error to see
    // how other open failures are treated.
    Error openAnswer{ErrorCode::DeviceChanged};
    // Holds the instance and not the path, as units made by listedUnit() share one path.
    QStringList opened;

    // While this is empty, a unit that drops out of the list counts as gone, and the next scan
    // reports its removal.
    std::set<QString> kernelHas; // instances stillPresent() vouches for

    std::vector<HidDeviceInfo> enumerate() override { return list; }
    bool stillPresent(const HidDeviceInfo &device) override
    {
        return kernelHas.count(device.instance) != 0;
    }
    // An open by path fails here whatever the path, so it cannot stand in for openDevice().
    Result<std::unique_ptr<HidHandle>> open(const QString &) override
    {
        return openFailure(ENODEV);
    }
    // The answer is an Error, so no handle ever comes out of this backend; tests that need a
    // working handle use FakeHidBackend.
    Result<std::unique_ptr<HidHandle>> openDevice(const HidDeviceInfo &device) override
    {
        opened << device.instance;
        return openAnswer;
    }
    // The handler is dropped: this backend announces nothing, and its tests ask for their scans
    // with Scan().
    void setChangeHandler(std::function<void()>) override {}
};

// Units made here have the same path and IDs, so the instance alone tells the controller that one
// of them is a different device. The serial number is what the tests log.
HidDeviceInfo listedUnit(const QString &instance, const QString &serial, bool access = true)
{
    HidDeviceInfo info = korvexDeviceSetup().info;
    info.path = QStringLiteral("/dev/hidraw0");
    info.instance = instance;
    info.serialNumber = serial;
    info.hasReadWriteAccess = access;
    return info;
}

} // namespace

// Qt Test runs the slots in the order of their declaration, and a slot with a partner named _data
// once for each of its rows. Each test builds its own backend and controller, so no device or
// event carries over from one to the next.
class TestHidController : public QObject {
    Q_OBJECT

private slots:
    // ---- scans
    void firstScanRunsFromTheEventLoopInListOrder();
    void firstScanRaisesDeviceChangeWithoutDevices();
    void arrivalsAreAppended();
    void removalOfFreeDeviceDropsIt();
    void removalWhileCheckedOutKeepsDeviceUntilCheckIn();
    void deviceChangeOnlyWhenSomethingWasReported();
    void announcementDuringScanRunsOneMoreScanAfterIt();
    void bindingDeviceChangeHandler();
    void enumerateOffersPresentDevicesInListOrder();

    // ---- check-out, writes, strings
    void checkOutTakesFirstFreeDeviceWithTheIds();
    void writeFile_data();
    void writeFile();
    void stringsAreReadThroughATemporaryHandle();

    // ---- input reports
    void reportsAreNormalised_data();
    void reportsAreNormalised();
    void handOverBlocksAndDeliversInOrderWhileEventsRun();
    void checkInDuringHandOverDropsTheReport();
    void handlerMayCheckItsOwnDeviceIn_data();
    void handlerMayCheckItsOwnDeviceIn();
    void unbindingTheHandlerStopsTheReader();
    void deviceWithoutReadWriteAccessIsNeverRead();
    void readFailureIsReportedOnceAfterTheRemoval();
    void destroyingTheControllerStopsItsReaders();
    void checkInEndsAReaderThatWaitsForAReport();
    void aNewInstanceAtTheSameNodeIsARemovalAndAnArrival();
    void aScanThatMissesAUnitTheKernelHasRemovesNothing_data();
    void aScanThatMissesAUnitTheKernelHasRemovesNothing();
    void aCheckedOutUnitMissedByAScanStaysUsable();
    void accessAndStringsAreReadAgainOnEveryScan();
    void aChangedDeviceIsNotCheckedOut();
};

// The three devices are plugged before the controller exists, so it can learn of them from its own
// first scan alone.
void TestHidController::firstScanRunsFromTheEventLoopInListOrder()
{
    World w;
    w.backend.plug(korvexNamed("A"));
    w.backend.plug(namedSetup("Mouse", 0x046D, 0xC077)); // other vendors are reported too
    w.backend.plug(korvexNamed("B", kKorvexProductIdB));
    w.start();
    QVERIFY(w.events.isEmpty()); // not from the constructor
    QCOMPARE(w.ctl->Devices().size(), size_t(0));

    QCoreApplication::processEvents();
    // One "change" closes the scan, after its arrivals, however many devices it found.
    QCOMPARE(w.events, QStringList({"+A", "+Mouse", "+B", "change"}));
    QCOMPARE(w.names(), QStringList({"A", "Mouse", "B"}));
    for (HidDevice *d : w.ctl->Devices()) {
        QVERIFY(d->IsPluggedIn());
        QVERIFY(!d->IsCheckedOut());
    }
    // The pending plug announcements find nothing new.
    QCoreApplication::processEvents();
    // Three arrivals and one "change"; a further scan that reported a device twice or raised
    // another "change" would make it more.
    QCOMPARE(w.events.size(), 4);
}

// A listener thus hears that the first scan is done even when nothing is plugged in. From then on
// a "change" needs something that differs from the scan before.
void TestHidController::firstScanRaisesDeviceChangeWithoutDevices()
{
    World w;
    w.startAndScan();
    QCOMPARE(w.events, QStringList({"change"}));
    w.ctl->Scan();
    QCOMPARE(w.events, QStringList({"change"})); // later empty scans stay quiet
}

void TestHidController::arrivalsAreAppended()
{
    World w;
    w.backend.plug(korvexNamed("A"));
    w.startAndScan();
    w.events.clear();

    w.backend.plug(korvexNamed("B"));
    w.backend.plug(korvexNamed("C"));
    QVERIFY(w.events.isEmpty()); // announcements are queued
    QCoreApplication::processEvents();
    // Both units were plugged before the events ran, so a single scan reports both and raises one
    // "change"; the scan for the other announcement adds nothing.
    QCOMPARE(w.events, QStringList({"+B", "+C", "change"}));
    QCOMPARE(w.names(), QStringList({"A", "B", "C"}));
}

void TestHidController::removalOfFreeDeviceDropsIt()
{
    World w;
    w.backend.plug(korvexNamed("A"));
    const QString b = w.backend.plug(korvexNamed("B"));
    w.backend.plug(korvexNamed("C"));
    w.startAndScan();
    w.events.clear();

    bool absentWhenReported = false;
    // The state is checked inside the handler, because a free device leaves the list with its
    // removal and its object must not be used afterwards. During the call its strings can still be
    // read, while IsPluggedIn() is already false.
    w.ctl->OnRemoval = [&](HidDevice &d) {
        absentWhenReported = !d.IsPluggedIn() && d.ProductName() == "B";
        w.events << "-" + d.ProductName();
    };
    w.backend.unplug(b);
    QCoreApplication::processEvents();
    QCOMPARE(w.events, QStringList({"-B", "change"}));
    QVERIFY(absentWhenReported);
    QCOMPARE(w.names(), QStringList({"A", "C"}));

    // Plugged in again it is a new device at the end of the list.
    w.backend.plug(korvexNamed("B"));
    QCoreApplication::processEvents();
    QCOMPARE(w.names(), QStringList({"A", "C", "B"}));
}

void TestHidController::removalWhileCheckedOutKeepsDeviceUntilCheckIn()
{
    World w;
    FakeDeviceSetup devSetup = korvexNamed("A");
    // A fixed path lets the test unplug the unit and plug the same setup in again at the same
    // place.
    devSetup.info.path = "/dev/fake-a";
    w.backend.plug(devSetup);
    w.startAndScan();
    HidDevice *dev = w.checkOut();
    QVERIFY(dev != nullptr);
    w.events.clear();

    w.backend.unplug("/dev/fake-a");
    QCoreApplication::processEvents();
    QCOMPARE(w.events, QStringList({"-A", "change"}));
    // The caller still holds a pointer to the object, so the controller keeps it in the list,
    // marked absent, until it is checked in.
    QCOMPARE(w.ctl->Devices().size(), size_t(1));
    QVERIFY(!dev->IsPluggedIn());
    QVERIFY(dev->IsCheckedOut());
    QCOMPARE(dev->ProductName(), QString("A")); // still readable
    QVERIFY(w.checkOut() == nullptr);           // absent devices are not handed out

    const uint8_t packet[4] = {0, 1, 2, 3};
    // Starts at 99, so the 0 checked below shows that a failed write sets the count itself.
    uint32_t written = 99;
    QVERIFY(!dev->WriteFile(packet, sizeof packet, written));
    QCOMPARE(written, 0u);
    QCOMPARE(dev->LastError(), uint32_t(ENODEV));

    // Plugged in again under the same path: a new object beside the absent one.
    w.backend.plug(devSetup);
    QCoreApplication::processEvents();
    QCOMPARE(w.events, QStringList({"-A", "change", "+A", "change"}));
    QCOMPARE(w.ctl->Devices().size(), size_t(2));
    // Arrivals are appended, so the returned unit is at index 1 and the absent one still at index
    // 0. A caller's old pointer does not come back to life with the replug.
    QVERIFY(w.ctl->Devices()[1] != dev);

    // CheckIn() takes the pointer by reference and clears it. The copy leaves dev as a bare
    // address to compare with; its object is released here and must not be read through dev again.
    HidDevice *ref = dev;
    w.ctl->CheckIn(ref);
    QVERIFY(ref == nullptr);
    QCOMPARE(w.ctl->Devices().size(), size_t(1));
    QVERIFY(w.ctl->Devices()[0] != dev);
    QVERIFY(w.ctl->Devices()[0]->IsPluggedIn());
    QVERIFY(!w.ctl->Devices()[0]->IsCheckedOut());
    // The four are "-A", "change", "+A" and "change".
    QCOMPARE(w.events.size(), 4); // the release is not a removal
}

void TestHidController::deviceChangeOnlyWhenSomethingWasReported()
{
    World w;
    w.backend.plug(korvexNamed("A"));
    w.startAndScan();
    w.events.clear();

    // Two announcements whose scans find the same set of devices.
    const QString gone = w.backend.plug(korvexNamed("Brief"));
    w.backend.unplug(gone);
    // The second unit has come and gone before the scans run, so they compare a list of A with a
    // list of A.
    QCoreApplication::processEvents();
    QVERIFY2(w.events.isEmpty(), qPrintable(w.events.join(',')));
    w.ctl->Scan();
    QVERIFY(w.events.isEmpty());
}

void TestHidController::announcementDuringScanRunsOneMoreScanAfterIt()
{
    World w;
    w.start();
    int depth = 0;
    int deepest = 0;
    bool plugged = false;
    // Plugs a second unit and asks for scans from inside a running scan. depth counts how many of
    // these calls are on the stack; a nested scan would raise it to 2.
    w.ctl->OnArrival = [&](HidDevice &d) {
        ++depth;
        deepest = std::max(deepest, depth);
        w.events << "+" + d.ProductName();
        // The second unit's arrival runs this handler too; without the flag each arrival would
        // plug another unit.
        if (!plugged) {
            plugged = true;
            w.backend.plug(korvexNamed("B"));
            QCoreApplication::processEvents(); // delivers the announcement
            w.ctl->Scan();                     // and a direct request
        }
        --depth;
    };
    w.backend.plug(korvexNamed("A"));
    QCoreApplication::processEvents();
    QCOMPARE(deepest, 1);
    // The first scan ends with its own "change" before B is reported. The announcement and the
    // direct request lead to one report of B, not two.
    QCOMPARE(w.events, QStringList({"+A", "change", "+B", "change"}));
    QCOMPARE(w.names(), QStringList({"A", "B"}));
}

void TestHidController::bindingDeviceChangeHandler()
{
    World w;
    w.startAndScan();
    w.events.clear();

    w.backend.plug(korvexNamed("A")); // announced, not yet dispatched
    // The key's address decides whether a binding is new. This one repeats the key from start(),
    // so it does not scan, although A is waiting to be found.
    w.ctl->SetOnDeviceChange([&] { w.events << "same"; }, &w.changeKey);
    QVERIFY(w.events.isEmpty()); // same key: nothing happens

    int otherKey = 0;
    w.ctl->SetOnDeviceChange([&] { w.events << "other"; }, &otherKey);
    // A new key means a new listener, which gets the current state without waiting for the event
    // loop. "+A" comes from the arrival handler bound in start(); "other" has taken the place of
    // "change".
    QCOMPARE(w.events, QStringList({"+A", "other"})); // scanned at once

    QCoreApplication::processEvents(); // the queued announcement finds nothing new
    QCOMPARE(w.events, QStringList({"+A", "other"}));
}

void TestHidController::enumerateOffersPresentDevicesInListOrder()
{
    World w;
    w.backend.plug(korvexNamed("A"));
    const QString b = w.backend.plug(korvexNamed("B"));
    w.backend.plug(korvexNamed("C"));
    w.backend.plug(korvexNamed("D"));
    w.startAndScan();
    HidDevice *a = w.checkOut(); // A: checked out, then gone
    // A is taken, so this gets B. Being checked out keeps B in the list after the unplug below,
    // which gives Enumerate() an absent device to pass over.
    HidDevice *bDev = w.checkOut();
    QCOMPARE(bDev->ProductName(), QString("B"));
    w.backend.unplug(b);
    QCoreApplication::processEvents();
    QCOMPARE(w.names(), QStringList({"A", "B", "C", "D"}));
    QVERIFY(a != nullptr);

    QStringList seen;
    w.ctl->OnEnumerate = [&](HidDevice &d, int idx) {
        seen << QString("%1@%2").arg(d.ProductName()).arg(idx);
        return true;
    };
    w.ctl->Enumerate();
    // The index is the place in Devices(), not a running count: absent B is passed over but keeps
    // number 1, so C is 2. A is offered although it is checked out.
    QCOMPARE(seen, QStringList({"A@0", "C@2", "D@3"}));

    seen.clear();
    // Returning false ends the enumeration: C is logged before the handler returns, and D is not
    // offered.
    w.ctl->OnEnumerate = [&](HidDevice &d, int idx) {
        seen << QString("%1@%2").arg(d.ProductName()).arg(idx);
        return d.ProductName() != "C";
    };
    w.ctl->Enumerate();
    QCOMPARE(seen, QStringList({"A@0", "C@2"}));
    w.ctl->CheckIn(a);
    w.ctl->CheckIn(bDev);
}

void TestHidController::checkOutTakesFirstFreeDeviceWithTheIds()
{
    World w;
    w.backend.plug(korvexNamed("Other", kKorvexProductIdB));
    w.backend.plug(korvexNamed("First"));
    w.backend.plug(korvexNamed("Second"));
    w.startAndScan();

    // "Other" is first in the list but has another product ID, so the search goes past it.
    HidDevice *first = w.checkOut();
    QVERIFY(first != nullptr);
    QCOMPARE(first->ProductName(), QString("First"));
    QVERIFY(first->IsCheckedOut());
    HidDevice *second = w.checkOut();
    QVERIFY(second != nullptr);
    QCOMPARE(second->ProductName(), QString("Second"));

    // Starts as a valid pointer to show that a failed check-out clears the caller's pointer and
    // does not leave the old device in it.
    HidDevice *none = first;
    QVERIFY(!w.ctl->CheckOutByID(none, kKorvexVendorId, kKorvexProductIdA));
    QVERIFY(none == nullptr);
    QVERIFY(!w.ctl->CheckOutByID(none, 0x1234, kKorvexProductIdA));

    // A copy is checked in, so first keeps the address. Unlike an absent device, a present one
    // keeps its object, which is why first can still be used below.
    HidDevice *ref = first;
    w.ctl->CheckIn(ref);
    QVERIFY(ref == nullptr);
    QVERIFY(!first->IsCheckedOut()); // present: freed, not released
    QCOMPARE(w.checkOut(), first);   // the first one is offered again
    w.ctl->CheckIn(first);
    w.ctl->CheckIn(second);
    QCOMPARE(w.ctl->Devices().size(), size_t(3));
}

// An error of 0 means that the step succeeds. A write needs the handle taken at check-out: without
// a check-out it fails with EBADF, and if the node could not be opened, with the error of that
// open.
void TestHidController::writeFile_data()
{
    QTest::addColumn<bool>("checkOut");
    QTest::addColumn<uint>("openError");
    QTest::addColumn<uint>("writeError");
    QTest::addColumn<uint>("expectedError"); // 0: the write succeeds

    QTest::newRow("checked out") << true << 0u << 0u << 0u;
    QTest::newRow("not checked out") << false << 0u << 0u << uint(EBADF);
    QTest::newRow("write fails") << true << 0u << uint(EIO) << uint(EIO);
    QTest::newRow("no read-write access") << true << uint(EACCES) << 0u << uint(EACCES);
}

void TestHidController::writeFile()
{
    QFETCH(bool, checkOut);
    QFETCH(uint, openError);
    QFETCH(uint, writeError);
    QFETCH(uint, expectedError);

    World w;
    FakeDeviceSetup devSetup = korvexNamed("A");
    devSetup.openError = openError;
    devSetup.writeError = writeError;
    const QString path = w.backend.plug(devSetup);
    w.startAndScan();
    HidDevice *dev = w.ctl->Devices().at(0);
    // A unit whose open fails is listed as one without access, before anybody tries to check it
    // out.
    QCOMPARE(dev->HasReadWriteAccess(), openError == 0);
    if (checkOut)
        QCOMPARE(w.checkOut(), dev);

    // The 516 bytes of an output report with the ID byte 0 in front, as the units do not number
    // their reports.
    const std::vector<uint8_t> packet = bytesFrom(517, 0);
    // A value that neither outcome gives, so both the 517 and the 0 below must have been set by
    // the call.
    uint32_t written = 12345;
    const bool ok = dev->WriteFile(packet.data(), uint32_t(packet.size()), written);
    QCOMPARE(ok, expectedError == 0);
    if (ok) {
        QCOMPARE(written, 517u);
        // The packet reaches the backend as one write, neither split nor shortened.
        QCOMPARE(w.backend.written(path).size(), size_t(1));
        QVERIFY(w.backend.written(path)[0] == packet);
    } else {
        QCOMPARE(written, 0u);
        QCOMPARE(dev->LastError(), uint32_t(expectedError));
        QVERIFY(w.backend.written(path).empty());
    }
    // In the "not checked out" row this checks in a device that was never taken; it stays in the
    // list and can still be called. In the other rows the check-in gives up the device, so from
    // here the error is EBADF in each row.
    HidDevice *ref = dev;
    w.ctl->CheckIn(ref);
    QVERIFY(!dev->WriteFile(packet.data(), uint32_t(packet.size()), written)); // checked in
    QCOMPARE(dev->LastError(), uint32_t(EBADF));
}

void TestHidController::stringsAreReadThroughATemporaryHandle()
{
    World w;
    // A unit with no name, no serial number and no descriptor strings: lookups have to give empty
    // strings, not fail.
    FakeDeviceSetup plain = korvexNamed("");
    plain.strings.clear();
    plain.info.serialNumber.clear();
    w.backend.plug(korvexNamed("A"));
    w.backend.plug(plain);
    w.startAndScan();
    HidDevice *a = w.ctl->Devices().at(0);
    HidDevice *bare = w.ctl->Devices().at(1);

    QCOMPARE(a->DeviceString(1), QString("Korvex")); // free: opened for the call
    QCOMPARE(a->LanguageIds(), std::vector<uint16_t>({0x0409}));
    // In USB, index 0 holds the language list and not a string, and an index is one byte, so 256
    // does not exist. Both give an empty string.
    QCOMPARE(a->DeviceString(0), QString());
    QCOMPARE(a->DeviceString(256), QString());
    QCOMPARE(bare->DeviceString(2), QString());
    QVERIFY(bare->ProductName().isEmpty());
    QVERIFY(bare->SerialNumber().isEmpty());
    HidDevice *dev = w.checkOut();
    QCOMPARE(dev, a);
    QCOMPARE(a->DeviceString(3), a->SerialNumber()); // checked out: its own handle
    w.ctl->CheckIn(dev);
}

// inputLength counts the ID byte whether or not the device sends one, so the handler gets
// inputLength - 1 data bytes. In "numbered short" the read gives 0x10, 0x11, 0x12: the ID is 0x10,
// two bytes are data and the other 62 of 64 are zero.
void TestHidController::reportsAreNormalised_data()
{
    QTest::addColumn<int>("inputLength"); // Caps.InputReportByteLength
    QTest::addColumn<bool>("numbered");
    QTest::addColumn<int>("readLength"); // bytes the OS hands out
    QTest::addColumn<int>("expectedId");
    QTest::addColumn<int>("copied"); // data bytes taken from the read

    // Unnumbered: the OS read has no ID byte; the handler gets ID 0 in front.
    QTest::newRow("korvex 128 -> 129") << 129 << false << 128 << 0 << 128;
    QTest::newRow("65-byte device") << 65 << false << 64 << 0 << 64;
    QTest::newRow("short read padded") << 129 << false << 10 << 0 << 10;
    QTest::newRow("long read cut") << 129 << false << 300 << 0 << 128;
    // Numbered: the first byte read is the report ID.
    QTest::newRow("numbered") << 65 << true << 65 << 0x10 << 64;
    QTest::newRow("numbered short") << 65 << true << 3 << 0x10 << 2;
}

void TestHidController::reportsAreNormalised()
{
    QFETCH(int, inputLength);
    QFETCH(bool, numbered);
    QFETCH(int, readLength);
    QFETCH(int, expectedId);
    QFETCH(int, copied);

    World w;
    FakeDeviceSetup devSetup = korvexNamed("A");
    devSetup.info.caps.InputReportByteLength = uint16_t(inputLength);
    devSetup.info.numberedReports = numbered;
    const QString path = w.backend.plug(devSetup);
    w.startAndScan();
    HidDevice *dev = w.checkOut();
    dev->SetOnData(w.recorder());

    // The first byte is 0x10, not 0: in the numbered rows it must turn up as the ID, and in the
    // others as the first data byte behind ID 0.
    const std::vector<uint8_t> raw = bytesFrom(readLength, 0x10);
    w.backend.inject(path, {raw, 0});
    w.pump.dispatch(0);
    QCOMPARE(w.reports.size(), size_t(1));
    const Report &r = w.reports[0];
    QCOMPARE(int(r.id), expectedId);
    QCOMPARE(int(r.data.size()), inputLength - 1);
    // In a numbered report the data starts behind the ID byte of the read. Past the copied bytes
    // the loop expects zeros, so leftovers of an earlier buffer would fail.
    const size_t skip = numbered ? 1 : 0;
    for (int i = 0; i < inputLength - 1; ++i) {
        const uint8_t want = i < copied ? raw[skip + size_t(i)] : 0;
        QCOMPARE(int(r.data[size_t(i)]), int(want));
    }
    w.ctl->CheckIn(dev);
}

void TestHidController::handOverBlocksAndDeliversInOrderWhileEventsRun()
{
    World w;
    const QString path = w.backend.plug(korvexNamed("A"));
    w.startAndScan();
    HidDevice *dev = w.checkOut();

    int depth = 0;
    bool overlapped = false;
    bool readAhead = false;
    dev->SetOnData([&](HidDevice &d, uint8_t id, const uint8_t *data, uint16_t size) {
        // A nonzero depth on entry means that a second report was delivered while the first call
        // was still running.
        overlapped = overlapped || depth != 0;
        ++depth;
        // Logged before the check below, so a size under 3 means that at least one report must
        // still be waiting in the backend.
        w.reports.push_back({d.ProductName(), id, std::vector<uint8_t>(data, data + size)});
        // The reader waits for this call to return: the next report is still queued.
        if (w.reports.size() < 3 && w.backend.msUntilNextReply() != 0)
            readAhead = true;
        QCoreApplication::processEvents(); // no second report inside the handler
        --depth;
    });
    for (uint8_t tag = 1; tag <= 3; ++tag)
        w.backend.inject(path, {std::vector<uint8_t>(128, tag), 0});

    // Without dispatching nothing is delivered, and the reader, blocked in the
    // hand-over of the first report, leaves the others queued.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    QVERIFY(w.reports.empty());
    // 0 says that a report is due at once. When there is nothing to wait for, the value is
    // UINT32_MAX, which other tests use to see that the reader has taken a report.
    QCOMPARE(w.backend.msUntilNextReply(), 0u);

    // The first point at which events run, and with them the hand-overs. The reader fetches the
    // next report after the handler has returned, which is what keeps the three in order.
    QVERIFY(w.backend.settle());
    QCOMPARE(w.reports.size(), size_t(3));
    for (uint8_t tag = 1; tag <= 3; ++tag) {
        QCOMPARE(int(w.reports[tag - 1u].data[0]), int(tag));
        QCOMPARE(int(w.reports[tag - 1u].data[127]), int(tag));
    }
    QVERIFY(!overlapped);
    QVERIFY(!readAhead);
    w.ctl->CheckIn(dev);
}

void TestHidController::checkInDuringHandOverDropsTheReport()
{
    World w;
    const QString path = w.backend.plug(korvexNamed("A"));
    w.startAndScan();
    HidDevice *dev = w.checkOut();
    dev->SetOnData(w.recorder());

    // The reader takes the report and blocks in its hand-over.
    w.backend.inject(path, {std::vector<uint8_t>(128, 7), 0});
    // The queue is empty once the reader has taken the report. Polling must not run events here,
    // or the report would be delivered before the check-in.
    QVERIFY(waitWithoutEvents([&] { return w.backend.msUntilNextReply() == UINT32_MAX; }));

    // The reader is waiting for this very thread to take its report. A check-in that waited for
    // the delivery would block both for good, so it has to cancel the hand-over.
    w.ctl->CheckIn(dev); // must not wait for the UI thread
    QVERIFY(dev == nullptr);
    // Gives a hand-over that was already queued its chance to run; it must find that the device
    // was given back and leave the handler alone.
    QCoreApplication::processEvents();
    QVERIFY(w.reports.empty());
    QVERIFY(w.dataErrors.empty());
    QVERIFY(w.backend.settle(100)); // the reader's handle is closed
}

void TestHidController::handlerMayCheckItsOwnDeviceIn_data()
{
    QTest::addColumn<bool>("removedFirst");
    QTest::newRow("present: freed") << false;
    QTest::newRow("absent: released") << true;
}

void TestHidController::handlerMayCheckItsOwnDeviceIn()
{
    QFETCH(bool, removedFirst);
    World w;
    const QString path = w.backend.plug(korvexNamed("A"));
    w.startAndScan();
    HidDevice *dev = w.checkOut();
    int calls = 0;
    // Checks the device in from inside its own handler, through the test's pointer, which this
    // clears. In the absent row the check-in also releases the device, while the call made for it
    // is still on the stack.
    dev->SetOnData([&](HidDevice &d, uint8_t, const uint8_t *, uint16_t) {
        ++calls;
        QCOMPARE(d.IsPluggedIn(), !removedFirst);
        w.ctl->CheckIn(dev);
    });
    w.backend.inject(path, {std::vector<uint8_t>(128, 1), 0});
    QVERIFY(waitWithoutEvents([&] { return w.backend.msUntilNextReply() == UINT32_MAX; }));
    // Queued once the reader holds the first report. It must not reach the handler, since the
    // first call gives the device back; calls therefore ends at 1.
    w.backend.inject(path, {std::vector<uint8_t>(128, 2), 0});
    if (removedFirst) {
        w.backend.unplug(path);
        w.ctl->Scan(); // marks it absent while its first report waits for the UI thread
    }
    QVERIFY(w.backend.settle());
    QCoreApplication::processEvents();
    QCOMPARE(calls, 1);
    QVERIFY(dev == nullptr);
    if (removedFirst) {
        // An absent device goes with its check-in; a present one stays and is free again.
        QVERIFY(w.ctl->Devices().empty());
    } else {
        QCOMPARE(w.ctl->Devices().size(), size_t(1));
        QVERIFY(!w.ctl->Devices().at(0)->IsCheckedOut());
    }
    QVERIFY(w.dataErrors.empty());
}

void TestHidController::unbindingTheHandlerStopsTheReader()
{
    World w;
    const QString path = w.backend.plug(korvexNamed("A"));
    w.startAndScan();
    HidDevice *dev = w.checkOut();
    dev->SetOnData(w.recorder());
    // An empty handler unbinds: the reader stops, while the device stays checked out.
    dev->SetOnData({});
    QVERIFY(!dev->HasOnData());

    w.backend.inject(path, {std::vector<uint8_t>(128, 5), 0});
    w.pump.dispatch(0);
    QVERIFY(w.reports.empty());
    QCOMPARE(w.backend.msUntilNextReply(), UINT32_MAX); // nobody reads: not waited for

    // The report was left in the backend while no reader ran, so binding a handler again delivers
    // it late rather than losing it.
    dev->SetOnData(w.recorder()); // reading again picks up the queued report
    w.pump.dispatch(0);
    QCOMPARE(w.reports.size(), size_t(1));
    QCOMPARE(int(w.reports[0].data[0]), 5);

    // A handler bound before the check-out starts the reader at check-out.
    w.ctl->CheckIn(dev);
    // The handler stays bound through the check-in, but a free device has no reader; the report
    // waits until the next check-out starts one.
    w.backend.inject(path, {std::vector<uint8_t>(128, 6), 0});
    w.pump.dispatch(0);
    QCOMPARE(w.reports.size(), size_t(1)); // free devices are not read
    dev = w.checkOut();
    w.pump.dispatch(0);
    QCOMPARE(w.reports.size(), size_t(2));
    QCOMPARE(int(w.reports[1].data[0]), 6);
    w.ctl->CheckIn(dev);
}

void TestHidController::deviceWithoutReadWriteAccessIsNeverRead()
{
    World w;
    FakeDeviceSetup devSetup = korvexNamed("A");
    // The check-out still gives the device, but without an open handle there is nothing to read
    // from. That is not a read failure, so no data error is reported either.
    devSetup.openError = EACCES;
    const QString path = w.backend.plug(devSetup);
    w.startAndScan();
    HidDevice *dev = w.checkOut();
    QVERIFY(dev != nullptr); // can be checked out
    dev->SetOnData(w.recorder());
    w.backend.inject(path, {std::vector<uint8_t>(128, 1), 0});
    w.pump.dispatch(0);
    QVERIFY(w.reports.empty());
    QVERIFY(w.dataErrors.empty());
    w.ctl->CheckIn(dev);
}

void TestHidController::readFailureIsReportedOnceAfterTheRemoval()
{
    World w;
    const QString path = w.backend.plug(korvexNamed("A"));
    w.startAndScan();
    HidDevice *dev = w.checkOut();
    dev->SetOnData(w.recorder());
    // Replaces the handler from start() so that the error lands in the same list as the removal,
    // which makes their order visible.
    w.ctl->OnDeviceDataError = [&](HidDevice &d, uint32_t error) {
        w.events << QString("error %1").arg(error);
        // The device is checked out, so its object outlives the unplug and the handler gets the
        // one the caller holds.
        QVERIFY(&d == dev);
    };
    w.events.clear();

    w.backend.unplug(path);
    w.pump.dispatch(0);
    // Further rounds, in which a reader that tried again after its failure would report the error
    // a second time.
    for (int i = 0; i < 5; ++i)
        w.pump.dispatch(50);
    QCOMPARE(w.events, QStringList({"-A", "change", QString("error %1").arg(ENODEV)}));
    QVERIFY(w.reports.empty());
    w.ctl->CheckIn(dev);
    QVERIFY(w.ctl->Devices().empty());
}

void TestHidController::destroyingTheControllerStopsItsReaders()
{
    World w;
    const QString path = w.backend.plug(korvexNamed("A"));
    w.startAndScan();
    HidDevice *dev = w.checkOut();
    dev->SetOnData(w.recorder());
    w.backend.inject(path, {std::vector<uint8_t>(128, 1), 0});
    QVERIFY(waitWithoutEvents([&] { return w.backend.msUntilNextReply() == UINT32_MAX; }));
    // No events run during the destructor, so it must end the blocked reader itself; waiting for
    // the hand-over to finish would not return.
    w.ctl.reset(); // the reader is blocked in its hand-over
    // A call that the reader had queued must not reach the destroyed controller.
    QCoreApplication::processEvents();
    QVERIFY(w.reports.empty());
}

void TestHidController::checkInEndsAReaderThatWaitsForAReport()
{
    // The real clock: the reader waits in read() without any time limit, so
    // only the check-in's cancel can end it.
    FakeHidBackend backend;
    const QString path = backend.plug(korvexNamed("A"));
    // Declared after the backend, so that the controller and its reader are gone before the
    // backend is.
    HidController ctl(backend);
    QCoreApplication::processEvents();
    HidDevice *dev = nullptr;
    QVERIFY(ctl.CheckOutByID(dev, kKorvexVendorId, kKorvexProductIdA));
    int delivered = 0;
    dev->SetOnData([&](HidDevice &, uint8_t, const uint8_t *, uint16_t) { ++delivered; });
    backend.inject(path, {std::vector<uint8_t>(128, 1), 0});
    QVERIFY(backend.settle(kRealWaitLimitMs));
    QCOMPARE(delivered, 1); // the reader runs and is back in read()
    // Real time for the reader to settle in its wait, so that the check-in meets it there and not
    // on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctl.CheckIn(dev);
    QVERIFY(dev == nullptr);
    QVERIFY(!ctl.Devices().at(0)->IsCheckedOut());
    backend.inject(path, {std::vector<uint8_t>(128, 2), 0});
    QVERIFY(backend.settle(kRealWaitLimitMs)); // no reader is left to take it
    // The second report was injected after the check-in; a count of 2 would mean that the reader
    // had outlived it.
    QCOMPARE(delivered, 1);
}

// Unit A leaves and unit B (same IDs) takes its node between two scans.
void TestHidController::aNewInstanceAtTheSameNodeIsARemovalAndAnArrival()
{
    ListedBackend backend;
    backend.list = {listedUnit(QStringLiteral("/sys/x/0003:04B4:00F8.0001/hidraw/hidraw0"),
                               QStringLiteral("A"))};
    HidController ctl(backend);
    QStringList events;
    ctl.OnArrival = [&](HidDevice &d) { events << "+" + d.SerialNumber(); };
    ctl.OnRemoval = [&](HidDevice &d) { events << "-" + d.SerialNumber(); };
    ctl.Scan();
    backend.list = {listedUnit(QStringLiteral("/sys/x/0003:04B4:00F8.0002/hidraw/hidraw0"),
                               QStringLiteral("B"))};
    // Path and IDs are those of A; the instance differs (.0002 for .0001). kernelHas is empty, so
    // A counts as gone and not as merely missed.
    ctl.Scan();
    // The removal comes before the arrival, so a listener never sees both units on the one node.
    QCOMPARE(events, (QStringList{"+A", "-A", "+B"}));
}

// udev's database, which a scan reads, can lose and regain a unit's entry while
// the kernel keeps the unit (stale events of an earlier unit at the same node
// number). Each step lists what the scan shows ("L") and what the kernel has
// ("K") of units A and B, as "A:LK B:-K"; a unit is gone only once the kernel
// no longer has it.
void TestHidController::aScanThatMissesAUnitTheKernelHasRemovesNothing_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("events");
    QTest::newRow("missed once, then listed again")
        << QStringList{"A:LK", "A:-K", "A:LK"} << QStringList{"+A"};
    // Being missed twice in a row, or in the last scan, does not add up to a removal.
    QTest::newRow("missed again and again")
        << QStringList{"A:LK", "A:-K", "A:LK", "A:-K", "A:-K", "A:LK", "A:-K"} << QStringList{"+A"};
    QTest::newRow("missed, then gone from the kernel")
        << QStringList{"A:LK", "A:-K", "A:--"} << QStringList{"+A", "-A"};
    QTest::newRow("gone at once") << QStringList{"A:LK", "A:--"} << QStringList{"+A", "-A"};
    // The kernel's word keeps a known unit but does not bring in a new one: the arrival waits for
    // the third step, where the scan lists it.
    QTest::newRow("not yet handled by udev: no arrival until listed")
        << QStringList{"A:-K", "A:-K", "A:LK", "A:-K"} << QStringList{"+A"};
    // In the third step B is neither listed nor in the kernel, which gives "-B". In the last, A is
    // missed but still in the kernel, so nothing is reported for it.
    QTest::newRow("one unit flickers beside another that leaves")
        << QStringList{"A:LK B:LK", "A:-K B:LK", "A:LK B:--", "A:-K B:--"}
        << QStringList{"+A", "+B", "-B"};
    QTest::newRow("gone and back as a new unit is a removal and an arrival")
        << QStringList{"A:LK", "A:--", "B:LK", "B:-K"} << QStringList{"+A", "-A", "+B"};
}

void TestHidController::aScanThatMissesAUnitTheKernelHasRemovesNothing()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, events);
    // Keyed by the letter used in the steps; at() throws for a letter that is not here.
    const std::map<QString, HidDeviceInfo> units = {
        {"A", listedUnit(QStringLiteral("/sys/x/0003:04B4:00F8.0001/hidraw/hidraw0"), "A")},
        {"B", listedUnit(QStringLiteral("/sys/x/0003:04B4:00F8.0002/hidraw/hidraw1"), "B")}};
    ListedBackend backend;
    HidController ctl(backend);
    QStringList seen;
    ctl.OnArrival = [&](HidDevice &d) { seen << "+" + d.SerialNumber(); };
    ctl.OnRemoval = [&](HidDevice &d) { seen << "-" + d.SerialNumber(); };
    for (const QString &step : steps) {
        // Both sets are built anew for each step, so a unit that a step does not name is gone:
        // "B:LK" alone also says that A is neither listed nor in the kernel.
        backend.list.clear();
        backend.kernelHas.clear();
        for (const QString &unit : step.split(QLatin1Char(' '))) {
            // In "A:-K" place 0 is the unit, place 2 is "L" or "-" for the scan, and place 3 is
            // "K" or "-" for the kernel.
            const HidDeviceInfo &info = units.at(unit.left(1));
            if (unit.at(2) == QLatin1Char('L'))
                backend.list.push_back(info);
            if (unit.at(3) == QLatin1Char('K'))
                backend.kernelHas.insert(info.instance);
        }
        ctl.Scan();
    }
    QCOMPARE(seen, events);
}

// A procedure's unit that one scan misses keeps its handle: writes go on, and
// the scan that lists it again announces nothing.
void TestHidController::aCheckedOutUnitMissedByAScanStaysUsable()
{
    World w;
    const QString path = w.backend.plug(korvexNamed(QStringLiteral("A")));
    w.startAndScan();
    HidDevice *dev = w.checkOut();
    QVERIFY(dev != nullptr);
    w.backend.setHiddenFromScan(path, true);
    QCoreApplication::processEvents();
    QVERIFY(dev->IsPluggedIn());
    const uint8_t report[4] = {0, 1, 2, 3};
    uint32_t written = 0;
    // The write goes through the handle from the check-out, which a missed scan must not close.
    QVERIFY(dev->WriteFile(report, sizeof report, written));
    w.backend.setHiddenFromScan(path, false);
    QCoreApplication::processEvents();
    QCOMPARE(w.events, (QStringList{"+A", "change"}));
    // Still the same object: the caller's pointer holds through both scans.
    QCOMPARE(w.ctl->Devices(), std::vector<HidDevice *>{dev});
    w.ctl->CheckIn(dev);
}

// A udev rule or a seat's ACL can come after the node: the device that stayed
// shows its new access (and strings) without a replug.
void TestHidController::accessAndStringsAreReadAgainOnEveryScan()
{
    const QString instance = QStringLiteral("/sys/x/0003:04B4:00F8.0001/hidraw/hidraw0");
    ListedBackend backend;
    // The unit starts without access and without a serial number, so the second scan has both to
    // fill in.
    backend.list = {listedUnit(instance, QString(), false)};
    HidController ctl(backend);
    int arrivals = 0;
    int changes = 0;
    int key = 0;
    ctl.OnArrival = [&](HidDevice &) { ++arrivals; };
    ctl.SetOnDeviceChange([&] { ++changes; }, &key);
    ctl.Scan();
    QCOMPARE(ctl.Devices().size(), size_t(1));
    HidDevice *dev = ctl.Devices().front();
    QVERIFY(!dev->HasReadWriteAccess());
    backend.list = {listedUnit(instance, QStringLiteral("SERIAL-1"), true)};
    ctl.Scan();
    QCOMPARE(ctl.Devices().size(), size_t(1));
    // The instance is the same, so the scan updates the object in place and pointers to it stay
    // valid.
    QCOMPARE(ctl.Devices().front(), dev);
    QVERIFY(dev->HasReadWriteAccess());
    QCOMPARE(dev->SerialNumber(), QStringLiteral("SERIAL-1"));
    QCOMPARE(arrivals, 1);
    QCOMPARE(changes, 2); // the first scan, then the refresh
}

// The node holds another device now: the check-out fails, nothing is written,
// and a scan follows from the event loop.
void TestHidController::aChangedDeviceIsNotCheckedOut()
{
    const QString instance = QStringLiteral("/sys/x/0003:04B4:00F8.0001/hidraw/hidraw0");
    ListedBackend backend;
    backend.list = {listedUnit(instance, QStringLiteral("A"))};
    HidController ctl(backend);
    QStringList events;
    ctl.OnRemoval = [&](HidDevice &d) { events << "-" + d.SerialNumber(); };
    ctl.Scan();
    HidDevice *dev = nullptr;
    QVERIFY(!ctl.CheckOutByID(dev, kKorvexVendorId, kKorvexProductIdA));
    QVERIFY(dev == nullptr);
    // One open was tried, for the recorded instance. This is checked before the typed check-out
    // below, which makes a further attempt.
    QCOMPARE(backend.opened, QStringList{instance});
    // The typed check-out says why.
    QCOMPARE(ctl.CheckOut(kKorvexVendorId, kKorvexProductIdA).error.code(),
             ErrorCode::DeviceChanged);
    QVERIFY(!ctl.Devices().front()->IsCheckedOut());
    // Set before the queued scan runs. The unit is in neither list nor kernelHas then, so that
    // scan removes it.
    backend.list.clear();
    // Two check-outs have failed and still nothing is reported: the scan they ask for is queued,
    // not run inside the call, so no device vanishes under the caller.
    QVERIFY(events.isEmpty());
    QCoreApplication::processEvents(); // the queued scan
    QCOMPARE(events, QStringList{"-A"});
    // A device that cannot be opened for other reasons is still handed out.
    backend.list = {listedUnit(instance + QStringLiteral("2"), QStringLiteral("C"))};
    // EACCES says nothing about which device holds the node, so this failure, unlike
    // DeviceChanged, does not refuse the check-out.
    backend.openAnswer = openFailure(EACCES);
    ctl.Scan();
    const Result<HidDevice *> taken = ctl.CheckOut(kKorvexVendorId, kKorvexProductIdA);
    QVERIFY(taken.ok());
    dev = taken.value;
    QVERIFY(dev != nullptr);
    // Its writes fail with the reason of the open.
    const uint8_t report[] = {0, 1};
    // Starts at 1, so the 0 below is shown to come from the failed write.
    uint32_t written = 1;
    QVERIFY(!dev->WriteFile(report, sizeof report, written));
    QCOMPARE(written, 0u);
    QCOMPARE(dev->LastError(), uint32_t(EACCES));
    ctl.CheckIn(dev);
    // With none left to take, the reason is that there is none.
    backend.list.clear();
    ctl.Scan();
    // The scan has dropped the free unit, so there is nothing to open and the error is NoDevice,
    // not that of an open.
    QCOMPARE(ctl.CheckOut(kKorvexVendorId, kKorvexProductIdA).error.code(), ErrorCode::NoDevice);
}

// Gives the tests a QCoreApplication without a GUI; the queued scans, the announcements and the
// readers' hand-overs need its event processing.
QTEST_GUILESS_MAIN(TestHidController)
#include "tst_hid_controller.moc"
