// The Linux backend against a fake sysfs tree and udev (umockdev): which
// devices it lists, which strings it takes from where, and how it tells a
// device from the one that took its node. Runs under umockdev-wrapper, in a
// private mount namespace whose /run is the test's own (tests/CMakeLists.txt):
// the test writes the udev database entries that mark a device as handled.
// GLib's headers first: they use "signals" as a name, which Qt defines away.
#include <umockdev.h>

#include <QDir>
#include <QFile>
#include <QTest>

#include <map>
#include <set>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "device/hid_controller.h"
#include "device/linux/hid_backend_linux.h"

using namespace korvex;

namespace {

constexpr unsigned kHidrawMajor = 244;
constexpr uint16_t kBusUsb = 0x03;
constexpr uint16_t kBusBluetooth = 0x05;
// How long udev's event may take to reach the controller.
constexpr int kEventLimitMs = 5000;

// Vendor page, 128-byte input and 516-byte output reports without report IDs.
const uint8_t kDescriptor[] = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26,
                               0xFF, 0x00, 0x75, 0x08, 0x95, 0x80, 0x09, 0x01, 0x81, 0x02,
                               0x96, 0x04, 0x02, 0x09, 0x01, 0x91, 0x02, 0xC0};

struct UnitSetup {
    uint16_t bus = kBusUsb;
    uint16_t product = kKorvexProductIdA;
    int instance = 1;   // the HID instance counter (".0001")
    unsigned minor = 0; // hidraw<minor>
    QByteArray name = "Korvex Unit";
    QByteArray uniq = "HID-UNIQ";
    QByteArray usbSerial = "USB-SERIAL"; // empty: the USB device has no serial
};

// One testbed: a USB device (or adapter) with a hid device and its hidraw node.
class Tree {
public:
    Tree() : tb_(umockdev_testbed_new()) { QDir().mkpath(QStringLiteral("/run/udev/data")); }
    ~Tree()
    {
        if (!readOnly_.isEmpty())
            ::umount2(QFile::encodeName(readOnly_).constData(), MNT_DETACH);
        QDir(QStringLiteral("/run/udev/data")).removeRecursively();
        g_object_unref(tb_);
    }

    // Adds the unit; handled: udev has processed it (its database entry exists).
    // Returns the hidraw node's sysfs path.
    QString add(const UnitSetup &u, bool handled = true)
    {
        const QByteArray usbName = "1-" + QByteArray::number(u.instance);
        gchar *usb = umockdev_testbed_add_device(
            tb_, "usb", usbName.constData(), nullptr, "idVendor", "04b4", "manufacturer",
            "USB Maker", "product", "USB Product", "serial", u.usbSerial.constData(), "bcdDevice",
            "0102", nullptr, "DEVTYPE", "usb_device", nullptr);
        const QByteArray hidName =
            QString::asprintf("%04X:04B4:%04X.%04X", u.bus, u.product, u.instance).toLatin1();
        const QByteArray hidId =
            QString::asprintf("%04X:000004B4:%08X", u.bus, u.product).toLatin1();
        gchar *hid = umockdev_testbed_add_device(
            tb_, "hid", hidName.constData(), usb, nullptr, "HID_ID", hidId.constData(), "HID_NAME",
            u.name.constData(), "HID_PHYS", "usb-1/input0", "HID_UNIQ", u.uniq.constData(),
            "MODALIAS", "hid:b0003g0001v000004B4p000000F8", nullptr);
        umockdev_testbed_set_attribute_binary(tb_, hid, "report_descriptor",
                                              const_cast<guint8 *>(kDescriptor),
                                              int(sizeof kDescriptor));
        const QByteArray node = "hidraw" + QByteArray::number(u.minor);
        const QByteArray minor = QByteArray::number(u.minor);
        gchar *raw = nullptr;
        if (nodes_.insert(u.minor).second) {
            // Described as a record, so that the testbed also makes its /dev node.
            const QByteArray record = "P: " + QByteArray(hid).mid(4) + "/" + node + "\nN: " + node
                                      + "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/" + node
                                      + "\nE: MAJOR=244\nE: MINOR=" + minor
                                      + "\nA: dev=244:" + minor + "\\n\n";
            GError *error = nullptr;
            if (!umockdev_testbed_add_from_string(tb_, record.constData(), &error)) {
                qWarning("umockdev: %s", error->message);
                g_error_free(error);
            }
            raw = g_strdup((QByteArray(hid) + "/" + node).constData());
        } else {
            // The testbed keeps a removed device's /dev node: the newcomer's node.
            raw = umockdev_testbed_add_device(tb_, "hidraw", node.constData(), hid, "dev",
                                              ("244:" + minor + "\n").constData(), nullptr,
                                              "DEVNAME", ("/dev/" + node).constData(), "MAJOR",
                                              "244", "MINOR", minor.constData(), nullptr);
        }
        const QString path = QString::fromUtf8(raw);
        // As in the kernel's tree: the node's "device" link names its hid device.
        gchar *root = umockdev_testbed_get_root_dir(tb_);
        QFile::link(QStringLiteral(".."),
                    QString::fromUtf8(root) + path + QStringLiteral("/device"));
        g_free(root);
        added_[path] = {QString::fromUtf8(usb), QString::fromUtf8(hid)};
        g_free(usb);
        g_free(hid);
        g_free(raw);
        if (handled)
            markHandled(u.minor);
        return path;
    }

    // udev has processed the node: its database entry exists.
    static void markHandled(unsigned minor)
    {
        QFile db(QStringLiteral("/run/udev/data/c%1:%2").arg(kHidrawMajor).arg(minor));
        QVERIFY(db.open(QIODevice::WriteOnly));
        db.write("I:1\n");
    }

    // Removes the unit's sysfs folders and links the way the kernel does. The
    // /dev node stays: the testbed serves it, and the next unit at this minor
    // takes it over (a real node is made anew with the same number).
    void remove(const QString &rawPath, unsigned minor)
    {
        QFile::remove(QStringLiteral("/run/udev/data/c%1:%2").arg(kHidrawMajor).arg(minor));
        gchar *rootDir = umockdev_testbed_get_root_dir(tb_);
        const QString root = QString::fromUtf8(rootDir);
        g_free(rootDir);
        QDir(root + added_[rawPath].first).removeRecursively();
        QFile::remove(root + QStringLiteral("/sys/class/hidraw/hidraw%1").arg(minor));
        QFile::remove(root + QStringLiteral("/sys/dev/char/%1:%2").arg(kHidrawMajor).arg(minor));
        QFile::remove(root + QStringLiteral("/dev/.node/hidraw%1").arg(minor));
        added_.erase(rawPath);
    }

    // The node's device file goes (sysfs stays): what a scan sees when the
    // device leaves between its listing and the check of the node's access.
    void removeDeviceFile(unsigned minor)
    {
        const QString root = rootDir();
        QFile::remove(root + QStringLiteral("/dev/hidraw%1").arg(minor));
        QFile::remove(root + QStringLiteral("/dev/.node/hidraw%1").arg(minor));
    }

    // The node's device file becomes one that cannot be opened for writing
    // (on a read-only mount: root, as the test is in its namespace, could
    // write any file by its mode), as a node before udev has given it its
    // mode or ACL; the node's own file is kept under a name of its own.
    void withholdAccess(unsigned minor)
    {
        const QString file = rootDir() + QStringLiteral("/dev/hidraw%1").arg(minor);
        readOnly_ = rootDir() + QStringLiteral("/read-only");
        const QByteArray dir = QFile::encodeName(readOnly_);
        QVERIFY(QDir().mkpath(readOnly_));
        QCOMPARE(::mount("tmpfs", dir.constData(), "tmpfs", 0, nullptr), 0);
        QFile node(readOnly_ + QStringLiteral("/node"));
        QVERIFY(node.open(QIODevice::WriteOnly));
        node.close();
        QCOMPARE(::mount(nullptr, dir.constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        QVERIFY(QFile::rename(file, file + QStringLiteral(".kept")));
        QVERIFY(QFile::link(node.fileName(), file));
    }
    void grantAccess(unsigned minor)
    {
        const QString file = rootDir() + QStringLiteral("/dev/hidraw%1").arg(minor);
        QVERIFY(QFile::remove(file));
        QVERIFY(QFile::rename(file + QStringLiteral(".kept"), file));
    }

    // The file that the testbed serves as the node's device file.
    QString servedFile(unsigned minor) const
    {
        return QFile::symLinkTarget(rootDir() + QStringLiteral("/dev/hidraw%1").arg(minor));
    }

    // Sets an attribute of the unit's USB device.
    void setUsbAttribute(const QString &rawPath, const char *name, const char *value)
    {
        umockdev_testbed_set_attribute(tb_, added_[rawPath].first.toUtf8().constData(), name,
                                       value);
    }

    // udev announces an event of the node.
    void announce(const QString &rawPath, const char *action)
    {
        umockdev_testbed_uevent(tb_, rawPath.toUtf8().constData(), action);
    }

private:
    QString rootDir() const
    {
        gchar *rootDir = umockdev_testbed_get_root_dir(tb_);
        const QString root = QString::fromUtf8(rootDir);
        g_free(rootDir);
        return root;
    }

    UMockdevTestbed *tb_;
    QString readOnly_; // a read-only mount of withholdAccess(), if any
    std::map<QString, std::pair<QString, QString>> added_;
    std::set<unsigned> nodes_; // minors whose /dev node the testbed has made
};

const HidDeviceInfo *findNode(const std::vector<HidDeviceInfo> &list, const QString &node)
{
    for (const HidDeviceInfo &d : list) {
        if (d.path == node)
            return &d;
    }
    return nullptr;
}

// What the kernel would say about a descriptor open on the fake node.
NodeProbe probeSaying(const OpenNodeFacts *facts)
{
    return [facts](int) -> std::optional<OpenNodeFacts> { return *facts; };
}

} // namespace

class TestHidBackendUmockdev : public QObject {
    Q_OBJECT
private slots:
    void stringsComeFromTheUsbParentOnlyOnTheUsbBus_data();
    void stringsComeFromTheUsbParentOnlyOnTheUsbBus();
    void aNodeUdevHasNotHandledIsListedOnceItHas();
    void aUnitWhoseDatabaseEntryGoesStaysUntilItsSysfsGoes();
    void aNameCannotForgeAnotherKey_data();
    void aNameCannotForgeAnotherKey();
    void aNewcomerAtTheSameNodeIsAnotherDevice_data();
    void aNewcomerAtTheSameNodeIsAnotherDevice();
    void theRecordedDeviceOpens();
    void aNodeGoneBeforeItsAccessCheckIsNotListed();
    void aNodeIsOpenedWithoutBlocking();
    void aChangeEventRefreshesAccessAndStrings();
};

void TestHidBackendUmockdev::stringsComeFromTheUsbParentOnlyOnTheUsbBus_data()
{
    QTest::addColumn<int>("bus");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("product");
    QTest::addColumn<QString>("vendor");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("hidInstance");
    QTest::newRow("USB: the USB device's strings and port")
        << int(kBusUsb) << QStringLiteral("USB-SERIAL") << QStringLiteral("USB Product")
        << QStringLiteral("USB Maker") << QStringLiteral("1-1")
        << QStringLiteral("0003:04B4:00F8.0001");
    QTest::newRow("Bluetooth behind a USB adapter: the hid device's own, no port")
        << int(kBusBluetooth) << QStringLiteral("HID-UNIQ") << QStringLiteral("Korvex Unit")
        << QString() << QString() << QStringLiteral("0005:04B4:00F8.0001");
}

void TestHidBackendUmockdev::stringsComeFromTheUsbParentOnlyOnTheUsbBus()
{
    QFETCH(int, bus);
    Tree tree;
    UnitSetup u;
    u.bus = uint16_t(bus);
    const QString syspath = tree.add(u);
    const auto backend = createLinuxHidBackend();
    const std::vector<HidDeviceInfo> list = backend->enumerate();
    QCOMPARE(list.size(), size_t(1));
    const HidDeviceInfo &d = list.front();
    QCOMPARE(d.path, QStringLiteral("/dev/hidraw0"));
    QCOMPARE(d.instance, syspath);
    QCOMPARE(int(d.bus), bus);
    QTEST(d.serialNumber, "serial");
    QTEST(d.productName, "product");
    QTEST(d.vendorName, "vendor");
    QTEST(d.usbPort, "port");
    QTEST(d.hidInstance, "hidInstance");
    QCOMPARE(int(d.caps.InputReportByteLength), 129);
}

void TestHidBackendUmockdev::aNodeUdevHasNotHandledIsListedOnceItHas()
{
    Tree tree;
    UnitSetup u;
    tree.add(u, false);
    const auto backend = createLinuxHidBackend();
    QVERIFY(backend->enumerate().empty()); // no mode, no ACL yet: not listed
    Tree::markHandled(u.minor);
    const std::vector<HidDeviceInfo> list = backend->enumerate();
    QCOMPARE(list.size(), size_t(1));
    QCOMPARE(list.front().path, QStringLiteral("/dev/hidraw0"));
}

// Stale events of an earlier unit at the same node number delete and remake
// the database entry of the unit that holds the node now: a scan then misses
// it. It stays listed, with no removal or arrival, until its sysfs folder goes.
void TestHidBackendUmockdev::aUnitWhoseDatabaseEntryGoesStaysUntilItsSysfsGoes()
{
    Tree tree;
    UnitSetup u;
    u.usbSerial = "ACC-1";
    const QString path = tree.add(u);
    const auto backend = createLinuxHidBackend();
    HidController ctl(*backend);
    QStringList events;
    ctl.OnArrival = [&](HidDevice &d) { events << QStringLiteral("arrival ") + d.SerialNumber(); };
    ctl.OnRemoval = [&](HidDevice &d) { events << QStringLiteral("removal ") + d.SerialNumber(); };
    ctl.Scan();
    const QString entry = QStringLiteral("/run/udev/data/c%1:%2").arg(kHidrawMajor).arg(u.minor);
    for (int i = 0; i < 3; ++i) {
        QVERIFY(QFile::remove(entry));
        QVERIFY(backend->enumerate().empty()); // the scan itself misses it
        ctl.Scan();
        Tree::markHandled(u.minor);
        ctl.Scan();
    }
    QCOMPARE(events, QStringList{QStringLiteral("arrival ACC-1")});
    QCOMPARE(ctl.Devices().size(), size_t(1));
    QVERIFY(ctl.Devices().front()->IsPluggedIn());
    tree.remove(path, u.minor);
    ctl.Scan();
    QCOMPARE(events,
             (QStringList{QStringLiteral("arrival ACC-1"), QStringLiteral("removal ACC-1")}));
    QVERIFY(ctl.Devices().empty());
}

void TestHidBackendUmockdev::aNameCannotForgeAnotherKey_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("bus");
    QTest::newRow("HID_UNIQ after a line break")
        << QByteArray("Unit\nHID_UNIQ=FORGED") << int(kBusBluetooth);
    QTest::newRow("HID_PHYS and HID_UNIQ")
        << QByteArray("U\nHID_PHYS=x\nHID_UNIQ=FORGED") << int(kBusBluetooth);
    QTest::newRow("HID_ID after a line break")
        << QByteArray("Unit\nHID_ID=0005:000004B4:000000F9") << int(kBusBluetooth);
}

void TestHidBackendUmockdev::aNameCannotForgeAnotherKey()
{
    QFETCH(QByteArray, name);
    QFETCH(int, bus);
    Tree tree;
    UnitSetup u;
    u.bus = uint16_t(bus);
    u.name = name;
    u.uniq = "REAL-SERIAL";
    tree.add(u);
    const auto backend = createLinuxHidBackend();
    const std::vector<HidDeviceInfo> list = backend->enumerate();
    QCOMPARE(list.size(), size_t(1));
    QCOMPARE(list.front().serialNumber, QStringLiteral("REAL-SERIAL"));
    QCOMPARE(list.front().productName, QString::fromUtf8(name.left(name.indexOf('\n'))));
    QCOMPARE(int(list.front().attributes.ProductID), int(kKorvexProductIdA));
}

void TestHidBackendUmockdev::aNewcomerAtTheSameNodeIsAnotherDevice_data()
{
    QTest::addColumn<int>("newProduct");
    QTest::newRow("another product") << int(kKorvexProductIdB);
    QTest::newRow("an identical unit") << int(kKorvexProductIdA);
}

// Unit A leaves and unit B arrives between two scans and takes A's node: the
// controller reports A's removal and B's arrival, and an open meant for A fails
// as "device changed".
void TestHidBackendUmockdev::aNewcomerAtTheSameNodeIsAnotherDevice()
{
    QFETCH(int, newProduct);
    Tree tree;
    UnitSetup a;
    a.usbSerial = "UNIT-A";
    const QString pathA = tree.add(a);
    OpenNodeFacts kernel{kHidrawMajor, 0, kBusUsb, kKorvexVendorId, kKorvexProductIdA};
    const auto backend = createLinuxHidBackend(probeSaying(&kernel));
    HidController ctl(*backend);
    QStringList events;
    ctl.OnArrival = [&](HidDevice &d) { events << QStringLiteral("arrival ") + d.SerialNumber(); };
    ctl.OnRemoval = [&](HidDevice &d) { events << QStringLiteral("removal ") + d.SerialNumber(); };
    ctl.Scan();
    QCOMPARE(events, QStringList{QStringLiteral("arrival UNIT-A")});
    const HidDeviceInfo recordedA = backend->enumerate().front();

    tree.remove(pathA, a.minor);
    UnitSetup b;
    b.product = uint16_t(newProduct);
    b.instance = 2;
    b.usbSerial = "UNIT-B";
    tree.add(b);
    kernel.product = uint16_t(newProduct); // the node is B's now

    const Result<std::unique_ptr<HidHandle>> opened = backend->openDevice(recordedA);
    QVERIFY(!opened.value);
    QCOMPARE(opened.error.code(), ErrorCode::DeviceChanged);
    const Result<HidDevice *> taken = ctl.CheckOut(kKorvexVendorId, kKorvexProductIdA);
    QVERIFY(taken.value == nullptr);
    QCOMPARE(taken.error.code(), ErrorCode::DeviceChanged);

    events.clear();
    ctl.Scan(); // removal and arrival in one batch
    QCOMPARE(events,
             (QStringList{QStringLiteral("removal UNIT-A"), QStringLiteral("arrival UNIT-B")}));
    QVERIFY(findNode(backend->enumerate(), QStringLiteral("/dev/hidraw0")));
}

void TestHidBackendUmockdev::theRecordedDeviceOpens()
{
    Tree tree;
    UnitSetup a;
    tree.add(a);
    const OpenNodeFacts kernel{kHidrawMajor, 0, kBusUsb, kKorvexVendorId, kKorvexProductIdA};
    const auto backend = createLinuxHidBackend(probeSaying(&kernel));
    const std::vector<HidDeviceInfo> list = backend->enumerate();
    QCOMPARE(list.size(), size_t(1));
    const Result<std::unique_ptr<HidHandle>> opened = backend->openDevice(list.front());
    QVERIFY(opened.value);
    QVERIFY(opened.ok());
    // The same device on another bus (the kernel's answer differs): not it.
    OpenNodeFacts otherBus = kernel;
    otherBus.bus = kBusBluetooth;
    const auto strict = createLinuxHidBackend(probeSaying(&otherBus));
    const Result<std::unique_ptr<HidHandle>> refused = strict->openDevice(list.front());
    QVERIFY(!refused.value);
    QCOMPARE(refused.error.code(), ErrorCode::DeviceChanged);
}

// Unit A's sysfs folders are still there when the scan reads them, but its
// node has gone when the scan checks the node's access: A is left out (not
// listed as a unit without access), unit B is listed as before.
void TestHidBackendUmockdev::aNodeGoneBeforeItsAccessCheckIsNotListed()
{
    Tree tree;
    UnitSetup a;
    a.usbSerial = "UNIT-A";
    tree.add(a);
    UnitSetup b;
    b.instance = 2;
    b.minor = 1;
    b.usbSerial = "UNIT-B";
    tree.add(b);
    const auto backend = createLinuxHidBackend();
    QCOMPARE(backend->enumerate().size(), size_t(2));
    tree.removeDeviceFile(a.minor);
    const std::vector<HidDeviceInfo> list = backend->enumerate();
    QCOMPARE(list.size(), size_t(1));
    QCOMPARE(list.front().serialNumber, QStringLiteral("UNIT-B"));
    QVERIFY(list.front().hasReadWriteAccess);
}

// A node is opened O_NONBLOCK: a read or write that finds it not ready waits
// in poll(2), within its time, never inside read(2) or write(2). (The
// testbed's node is a pseudo-terminal, which only an open of the recorded
// device accepts: an open by path checks the descriptor's own device number.)
void TestHidBackendUmockdev::aNodeIsOpenedWithoutBlocking()
{
    Tree tree;
    UnitSetup a;
    tree.add(a);
    const OpenNodeFacts kernel{kHidrawMajor, 0, kBusUsb, kKorvexVendorId, kKorvexProductIdA};
    const auto backend = createLinuxHidBackend(probeSaying(&kernel));
    const std::vector<HidDeviceInfo> list = backend->enumerate();
    QCOMPARE(list.size(), size_t(1));
    const QString served = tree.servedFile(a.minor);
    QVERIFY(!served.isEmpty());
    const QDir fds(QStringLiteral("/proc/self/fd"));
    const QStringList before = fds.entryList(QDir::Files | QDir::System);
    const std::unique_ptr<HidHandle> handle = backend->openDevice(list.front()).value;
    QVERIFY(handle);
    int nodes = 0;
    for (const QString &n : fds.entryList(QDir::Files | QDir::System)) {
        if (before.contains(n) || QFile::symLinkTarget(fds.filePath(n)) != served)
            continue;
        ++nodes;
        const int flags = ::fcntl(n.toInt(), F_GETFL);
        QVERIFY(flags >= 0);
        QVERIFY2((flags & O_NONBLOCK) != 0, "the node was opened blocking");
        QCOMPARE(flags & O_ACCMODE, O_RDWR);
    }
    QCOMPARE(nodes, 1);
}

// A node whose access udev grants later (its rule's mode or a seat's ACL) and
// whose strings change: the "change" event makes the controller take both,
// with no removal or arrival of the unit.
void TestHidBackendUmockdev::aChangeEventRefreshesAccessAndStrings()
{
    Tree tree;
    UnitSetup a;
    a.usbSerial = "UNIT-A";
    const QString path = tree.add(a);
    tree.withholdAccess(a.minor);
    const auto backend = createLinuxHidBackend();
    HidController ctl(*backend);
    QStringList events;
    ctl.OnArrival = [&](HidDevice &d) { events << QStringLiteral("arrival ") + d.SerialNumber(); };
    ctl.OnRemoval = [&](HidDevice &d) { events << QStringLiteral("removal ") + d.SerialNumber(); };
    ctl.Scan();
    QCOMPARE(ctl.Devices().size(), size_t(1));
    HidDevice &unit = *ctl.Devices().front();
    QVERIFY(!unit.HasReadWriteAccess());
    QCOMPARE(unit.ProductName(), QStringLiteral("USB Product"));

    tree.grantAccess(a.minor);
    tree.setUsbAttribute(path, "product", "Korvex Renamed");
    tree.announce(path, "change");
    QTRY_VERIFY_WITH_TIMEOUT(unit.HasReadWriteAccess(), kEventLimitMs);
    QTRY_COMPARE_WITH_TIMEOUT(unit.ProductName(), QStringLiteral("Korvex Renamed"), kEventLimitMs);
    QCOMPARE(events, QStringList{QStringLiteral("arrival UNIT-A")});
    QCOMPARE(ctl.Devices().size(), size_t(1));
}

QTEST_GUILESS_MAIN(TestHidBackendUmockdev)
#include "tst_hid_backend_umockdev.moc"
