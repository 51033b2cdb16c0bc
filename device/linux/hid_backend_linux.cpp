// The product's HID backend on Linux. libudev lists the hidraw nodes that udev
// has handled (so that the rule's mode and ACL are in place) and announces
// changes through a monitor whose socket the Qt event loop watches; each
// node's details come from sysfs: bus and IDs from its hid device's HID_ID,
// product string and serial from HID_NAME and HID_UNIQ (or, on the USB bus,
// from the USB device's manufacturer, product and serial attributes), the
// report lengths from the report descriptor. A device is known by its sysfs
// path, which names its HID instance; every open proves that the node still
// holds that device. Device I/O: hidraw_handle.h.
//
// A device can vanish between any two of these steps: whatever cannot be read
// then leaves the device out of the list or a detail empty, never more.
#include "device/linux/hid_backend_linux.h"

#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QSocketNotifier>

#include <libudev.h>

#include "device/linux/hidraw_handle.h"
#include "device/linux/hidraw_sysfs.h"
#include "device/linux/sysfs_file.h"
#include "device/report_descriptor.h"

namespace korvex {

namespace {

// The kernel publishes at most 4 KiB of descriptor; anything beyond this is refused.
constexpr size_t kMaxDescriptorBytes = size_t(64) * 1024;
// Events taken from the monitor per notification; the notifier fires again
// while more are queued, so a flood cannot hold the UI thread.
constexpr int kMaxMonitorEventsPerWake = 256;
constexpr const char *kHidrawSubsystem = "hidraw";
// The monitor socket's receive buffer: a hub's worth of plug events (each a
// few KiB) must not overflow it while the UI thread is busy.
constexpr int kMonitorReceiveBufferBytes = 8 * 1024 * 1024;
// SO_RCVBUF reports twice the size that was set (the kernel's bookkeeping).
constexpr int kReportedBufferFactor = 2;
constexpr uint16_t kBusUsb = 0x03;
// Removal events remembered: far more than the devices a bench has at once.
constexpr size_t kMaxRemovalsKept = 4096;

QString textOf(const std::string &bytes)
{
    return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
}

// A device string attribute of a sysfs folder; empty when absent.
std::optional<std::string> stringAttribute(const std::string &folder, const char *name)
{
    const std::optional<std::string> text = readSysfsFile(folder + "/" + name);
    if (!text)
        return std::nullopt;
    return sysfsDeviceString(*text);
}

// What the USB device above a node tells: manufacturer, product and serial
// replace what the hid device says where they exist; bcdDevice is the version.
// Only for a device on the USB bus: a Bluetooth device behind a USB adapter
// would otherwise take the adapter's strings.
void addUsbDetails(struct udev_device *node, HidDeviceInfo &info)
{
    if (info.bus != kBusUsb)
        return;
    struct udev_device *usb = udev_device_get_parent_with_subsystem_devtype(node, "usb",
                                                                            "usb_device");
    const char *usbPath = usb ? udev_device_get_syspath(usb) : nullptr;
    if (!usbPath)
        return;
    // The USB device's name is its port path ("1-2.3"); a root hub ("usb1")
    // is no port.
    const char *port = udev_device_get_sysname(usb);
    if (port && isUsbPortName(port))
        info.usbPort = QString::fromLatin1(port);
    const std::string folder(usbPath);
    if (const auto vendor = stringAttribute(folder, "manufacturer"))
        info.vendorName = textOf(*vendor);
    if (const auto product = stringAttribute(folder, "product"))
        info.productName = textOf(*product);
    if (const auto serial = stringAttribute(folder, "serial"))
        info.serialNumber = textOf(*serial);
    const std::optional<std::string> bcd = readSysfsFile(folder + "/bcdDevice");
    if (const auto version = bcd ? parseSysfsHex16(*bcd) : std::nullopt)
        info.attributes.VersionNumber = *version;
}

// Report lengths and report IDs from the descriptor the kernel parsed.
void addReportDetails(const std::string &hidFolder, HidDeviceInfo &info)
{
    const std::optional<std::string> desc = readSysfsFile(hidFolder + "/report_descriptor",
                                                          kMaxDescriptorBytes);
    if (!desc)
        return;
    const auto *bytes = reinterpret_cast<const uint8_t *>(desc->data());
    const HidReportDescriptorInfo parsed = parseReportDescriptor(bytes, desc->size());
    info.caps = parsed.caps();
    info.numberedReports = parsed.numberedReports;
}

// The list entry of one hidraw node; std::nullopt when the node has no device
// file or its hid device cannot be read (it is going away).
std::optional<HidDeviceInfo> describeNode(struct udev_device *node)
{
    const char *devnode = udev_device_get_devnode(node);
    const char *syspath = udev_device_get_syspath(node);
    if (!devnode || !syspath || hidrawNodeName(devnode).empty())
        return std::nullopt;
    const std::string hidFolder = std::string(syspath) + "/device";
    const std::optional<std::string> uevent = readSysfsFile(hidFolder + "/uevent");
    const HidUevent keys = uevent ? parseHidUevent(*uevent) : HidUevent{};
    const std::optional<HidIdFields> id = keys.id ? parseHidId(*keys.id) : std::nullopt;
    if (!id)
        return std::nullopt;

    HidDeviceInfo info;
    info.path = QString::fromLocal8Bit(devnode);
    info.instance = QString::fromLocal8Bit(syspath);
    struct udev_device *hid = udev_device_get_parent_with_subsystem_devtype(node, "hid", nullptr);
    if (const char *name = hid ? udev_device_get_sysname(hid) : nullptr)
        info.hidInstance = QString::fromLatin1(name);
    info.bus = id->bus;
    info.attributes.VendorID = id->vendor;
    info.attributes.ProductID = id->product;
    if (keys.name)
        info.productName = textOf(sysfsDeviceString(*keys.name));
    if (keys.uniq)
        info.serialNumber = textOf(sysfsDeviceString(*keys.uniq));
    addUsbDetails(node, info);
    addReportDetails(hidFolder, info);
    info.hasReadWriteAccess = ::access(devnode, R_OK | W_OK) == 0;
    if (!info.hasReadWriteAccess && errno != EACCES && errno != EPERM && errno != EROFS)
        return std::nullopt; // the node has gone since the scan: no "no access" for it
    return info;
}

std::string nativeText(const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    return std::string(bytes.constData(), size_t(bytes.size()));
}

class LinuxHidBackend final : public HidBackend {
public:
    explicit LinuxHidBackend(NodeProbe probe);
    ~LinuxHidBackend() override;

    std::vector<HidDeviceInfo> enumerate() override;
    Result<std::unique_ptr<HidHandle>> open(const QString &path) override;
    Result<std::unique_ptr<HidHandle>> openDevice(const HidDeviceInfo &device) override;
    void setChangeHandler(std::function<void()> handler) override;
    bool stillPresent(const HidDeviceInfo &device) override;

private:
    void startMonitor();
    void onMonitorReadable();
    void noteRemoval(struct udev_device *dev);

    const NodeProbe probe_;
    struct udev *udev_ = nullptr;
    struct udev_monitor *monitor_ = nullptr;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void()> handler_;
    // The sysfs paths of udev's latest "remove" events, oldest first. A path
    // names one HID instance, which the kernel never hands on.
    std::deque<std::string> removedOrder_;
    std::set<std::string> removed_;
};

LinuxHidBackend::LinuxHidBackend(NodeProbe probe) : probe_(std::move(probe))
{
    udev_ = udev_new();
    if (udev_)
        startMonitor();
}

LinuxHidBackend::~LinuxHidBackend()
{
    notifier_.reset();
    if (monitor_)
        udev_monitor_unref(monitor_);
    if (udev_)
        udev_unref(udev_);
}

// Without a monitor the devices present are still found; only changes go unseen.
void LinuxHidBackend::startMonitor()
{
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (!monitor_)
        return;
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor_, kHidrawSubsystem, nullptr) < 0
        || udev_monitor_enable_receiving(monitor_) < 0) {
        udev_monitor_unref(monitor_);
        monitor_ = nullptr;
        return;
    }
    const int fd = udev_monitor_get_fd(monitor_);
    if (fd < 0)
        return;
    // Only ever made larger: libudev itself may have made it far larger (with
    // the privilege to). A failure leaves it as it is: an overflow then costs
    // a rescan.
    int bytes = 0;
    socklen_t size = sizeof bytes;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &size) != 0
        || bytes < kReportedBufferFactor * kMonitorReceiveBufferBytes)
        udev_monitor_set_receive_buffer_size(monitor_, kMonitorReceiveBufferBytes);
    notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                     [this] { onMonitorReadable(); });
}

void LinuxHidBackend::onMonitorReadable()
{
    // The monitor socket does not block: take what is queued, then tell the
    // handler once for the whole batch. The handler rescans, so an "add", a
    // "remove" and a "change" (a new ACL) all end in one fresh list. Events
    // lost to an overflow of the socket (ENOBUFS) are made good the same way.
    int taken = 0;
    bool overflow = false;
    while (taken < kMaxMonitorEventsPerWake) {
        errno = 0;
        struct udev_device *dev = udev_monitor_receive_device(monitor_);
        if (!dev) {
            overflow = errno == ENOBUFS;
            break;
        }
        noteRemoval(dev);
        udev_device_unref(dev);
        ++taken;
    }
    if (taken == 0 && !overflow)
        return;
    const std::function<void()> handler = handler_; // the handler may rebind itself
    if (handler)
        handler();
}

void LinuxHidBackend::noteRemoval(struct udev_device *dev)
{
    const char *action = udev_device_get_action(dev);
    const char *syspath = udev_device_get_syspath(dev);
    if (!action || !syspath || std::strcmp(action, "remove") != 0)
        return;
    if (!removed_.insert(syspath).second)
        return;
    removedOrder_.emplace_back(syspath);
    if (removedOrder_.size() > kMaxRemovalsKept) {
        removed_.erase(removedOrder_.front());
        removedOrder_.pop_front();
    }
}

// The kernel's truth: the node's sysfs folder exists until the device has
// gone, and udev's "remove" event for that very path says it has.
bool LinuxHidBackend::stillPresent(const HidDeviceInfo &device)
{
    if (device.instance.isEmpty())
        return false;
    const std::string syspath = nativeText(device.instance);
    if (removed_.count(syspath) != 0)
        return false;
    struct stat st {};
    return ::stat(syspath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<HidDeviceInfo> LinuxHidBackend::enumerate()
{
    std::vector<HidDeviceInfo> devices;
    struct udev_enumerate *list = udev_ ? udev_enumerate_new(udev_) : nullptr;
    if (!list)
        return devices;
    // A node udev has not handled yet has neither the rule's mode nor its ACL:
    // it is listed once its "add" event has been processed.
    if (udev_enumerate_add_match_subsystem(list, kHidrawSubsystem) >= 0
        && udev_enumerate_add_match_is_initialized(list) >= 0
        && udev_enumerate_scan_devices(list) >= 0) {
        for (struct udev_list_entry *e = udev_enumerate_get_list_entry(list); e;
             e = udev_list_entry_get_next(e)) {
            const char *syspath = udev_list_entry_get_name(e);
            struct udev_device *node = syspath ? udev_device_new_from_syspath(udev_, syspath)
                                               : nullptr;
            if (!node)
                continue; // gone since the scan
            if (std::optional<HidDeviceInfo> info = describeNode(node))
                devices.push_back(std::move(*info));
            udev_device_unref(node);
        }
    }
    udev_enumerate_unref(list);
    return devices;
}

Result<std::unique_ptr<HidHandle>> LinuxHidBackend::open(const QString &path)
{
    return openHidrawNode(nativeText(path));
}

Result<std::unique_ptr<HidHandle>> LinuxHidBackend::openDevice(const HidDeviceInfo &device)
{
    if (device.instance.isEmpty())
        return open(device.path);
    HidrawIdentity expected;
    expected.devnode = nativeText(device.path);
    expected.syspath = nativeText(device.instance);
    expected.bus = device.bus;
    expected.vendor = device.attributes.VendorID;
    expected.product = device.attributes.ProductID;
    return openHidrawDevice(expected, probe_);
}

void LinuxHidBackend::setChangeHandler(std::function<void()> handler)
{
    handler_ = std::move(handler);
}

} // namespace

std::unique_ptr<HidBackend> createLinuxHidBackend()
{
    return std::make_unique<LinuxHidBackend>(NodeProbe());
}

std::unique_ptr<HidBackend> createLinuxHidBackend(NodeProbe probe)
{
    return std::make_unique<LinuxHidBackend>(std::move(probe));
}

} // namespace korvex
