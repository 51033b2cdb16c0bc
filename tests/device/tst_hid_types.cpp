// Which two list entries are one device: where a backend names its devices
// (the sysfs path of the node), that name alone decides; a device that takes
// over the node of another one with the same IDs and strings is another device.
#include <QTest>

#include "device/hid_types.h"

using namespace korvex;

Q_DECLARE_METATYPE(korvex::HidDeviceInfo)

namespace {

const QString kNodeA = QStringLiteral("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/"
                                      "0003:04B4:00F8.0001/hidraw/hidraw0");
const QString kNodeB = QStringLiteral("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/"
                                      "0003:04B4:00F8.0002/hidraw/hidraw0");

HidDeviceInfo unit(const QString &instance)
{
    HidDeviceInfo info;
    info.path = QStringLiteral("/dev/hidraw0");
    info.instance = instance;
    info.attributes.VendorID = kKorvexVendorId;
    info.attributes.ProductID = kKorvexProductIdA;
    info.serialNumber = QStringLiteral("KX-0001");
    info.usbPort = QStringLiteral("1-2");
    return info;
}

} // namespace

class TestHidTypes : public QObject {
    Q_OBJECT
private slots:
    void sameDeviceIsDecidedByTheInstance_data();
    void sameDeviceIsDecidedByTheInstance();
};

void TestHidTypes::sameDeviceIsDecidedByTheInstance_data()
{
    QTest::addColumn<HidDeviceInfo>("a");
    QTest::addColumn<HidDeviceInfo>("b");
    QTest::addColumn<bool>("same");
    QTest::newRow("one instance") << unit(kNodeA) << unit(kNodeA) << true;
    HidDeviceInfo renamed = unit(kNodeA);
    renamed.serialNumber = QStringLiteral("KX-0002"); // strings a later scan refreshed
    renamed.productName = QStringLiteral("Renamed");
    QTest::newRow("one instance, new strings") << unit(kNodeA) << renamed << true;
    QTest::newRow("same node, IDs and serial; another instance")
        << unit(kNodeA) << unit(kNodeB) << false;
    QTest::newRow("an instance against none") << unit(kNodeA) << unit(QString()) << false;
    QTest::newRow("none against an instance") << unit(QString()) << unit(kNodeA) << false;
    // A backend without names: the node and the IDs stand for the device.
    QTest::newRow("no instances, same node and IDs") << unit(QString()) << unit(QString()) << true;
    HidDeviceInfo otherNode = unit(QString());
    otherNode.path = QStringLiteral("/dev/hidraw1");
    QTest::newRow("no instances, another node") << unit(QString()) << otherNode << false;
    HidDeviceInfo otherProduct = unit(QString());
    otherProduct.attributes.ProductID = kKorvexProductIdB;
    QTest::newRow("no instances, another product") << unit(QString()) << otherProduct << false;
}

void TestHidTypes::sameDeviceIsDecidedByTheInstance()
{
    QFETCH(HidDeviceInfo, a);
    QFETCH(HidDeviceInfo, b);
    QFETCH(bool, same);
    QCOMPARE(sameHidDevice(a, b), same);
    QCOMPARE(sameHidDevice(b, a), same);
}

QTEST_APPLESS_MAIN(TestHidTypes)
#include "tst_hid_types.moc"
