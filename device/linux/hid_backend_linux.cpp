// The product's HID backend on Linux. libudev lists the hidraw nodes and
// announces changes through a monitor whose socket the Qt event loop watches;
// each node's details come from sysfs: bus and IDs from its hid device's
// HID_ID, product string and serial from HID_NAME and HID_UNIQ (or, with a USB
// parent, from that device's manufacturer, product and serial attributes), the
// report lengths from the report descriptor. Device I/O: hidraw_handle.h.
//
// A device can vanish between any two of these steps: whatever cannot be read
// then leaves the device out of the list or a detail empty, never more.
#include "device/linux/hid_backend_linux.h"

#include <optional>
#include <string>
#include <vector>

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
constexpr size_t kMaxDescriptorBytes = 64 * 1024;
// Events taken from the monitor per notification; the notifier fires again
// while more are queued, so a flood cannot hold the UI thread.
constexpr int kMaxMonitorEventsPerWake = 256;
constexpr const char *kHidrawSubsystem = "hidraw";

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
void addUsbDetails(struct udev_device *node, HidDeviceInfo &info)
{
    struct udev_device *usb = udev_device_get_parent_with_subsystem_devtype(node, "usb", "usb_device");
    const char *usbPath = usb ? udev_device_get_syspath(usb) : nullptr;
    if (!usbPath)
        return;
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
    const std::optional<std::string> desc =
        readSysfsFile(hidFolder + "/report_descriptor", kMaxDescriptorBytes);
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
    const std::optional<std::string> hidId = uevent ? ueventValue(*uevent, "HID_ID") : std::nullopt;
    const std::optional<HidIdFields> id = hidId ? parseHidId(*hidId) : std::nullopt;
    if (!id)
        return std::nullopt;

    HidDeviceInfo info;
    info.path = QString::fromLocal8Bit(devnode);
    info.attributes.VendorID = id->vendor;
    info.attributes.ProductID = id->product;
    if (const auto name = ueventValue(*uevent, "HID_NAME"))
        info.productName = textOf(sysfsDeviceString(*name));
    if (const auto uniq = ueventValue(*uevent, "HID_UNIQ"))
        info.serialNumber = textOf(sysfsDeviceString(*uniq));
    addUsbDetails(node, info);
    addReportDetails(hidFolder, info);
    info.hasReadWriteAccess = ::access(devnode, R_OK | W_OK) == 0;
    return info;
}

class LinuxHidBackend final : public HidBackend {
public:
    LinuxHidBackend();
    ~LinuxHidBackend() override;

    std::vector<HidDeviceInfo> enumerate() override;
    std::unique_ptr<HidHandle> open(const QString &path, uint32_t *error) override;
    void setChangeHandler(std::function<void()> handler) override;

private:
    void startMonitor();
    void onMonitorReadable();

    struct udev *udev_ = nullptr;
    struct udev_monitor *monitor_ = nullptr;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void()> handler_;
};

LinuxHidBackend::LinuxHidBackend()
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
    notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                     [this] { onMonitorReadable(); });
}

void LinuxHidBackend::onMonitorReadable()
{
    // The monitor socket does not block: take what is queued, then tell the
    // handler once for the whole batch.
    int taken = 0;
    while (taken < kMaxMonitorEventsPerWake) {
        struct udev_device *dev = udev_monitor_receive_device(monitor_);
        if (!dev)
            break;
        udev_device_unref(dev);
        ++taken;
    }
    if (taken == 0)
        return;
    const std::function<void()> handler = handler_; // the handler may rebind itself
    if (handler)
        handler();
}

std::vector<HidDeviceInfo> LinuxHidBackend::enumerate()
{
    std::vector<HidDeviceInfo> devices;
    struct udev_enumerate *list = udev_ ? udev_enumerate_new(udev_) : nullptr;
    if (!list)
        return devices;
    if (udev_enumerate_add_match_subsystem(list, kHidrawSubsystem) >= 0
        && udev_enumerate_scan_devices(list) >= 0) {
        for (struct udev_list_entry *e = udev_enumerate_get_list_entry(list); e;
             e = udev_list_entry_get_next(e)) {
            const char *syspath = udev_list_entry_get_name(e);
            struct udev_device *node = syspath ? udev_device_new_from_syspath(udev_, syspath) : nullptr;
            if (!node)
                continue;   // gone since the scan
            if (std::optional<HidDeviceInfo> info = describeNode(node))
                devices.push_back(std::move(*info));
            udev_device_unref(node);
        }
    }
    udev_enumerate_unref(list);
    return devices;
}

std::unique_ptr<HidHandle> LinuxHidBackend::open(const QString &path, uint32_t *error)
{
    const QByteArray nativePath = path.toLocal8Bit();
    return openHidrawNode(std::string(nativePath.constData(), size_t(nativePath.size())), error);
}

void LinuxHidBackend::setChangeHandler(std::function<void()> handler)
{
    handler_ = std::move(handler);
}

} // namespace

std::unique_ptr<HidBackend> createLinuxHidBackend()
{
    return std::make_unique<LinuxHidBackend>();
}

} // namespace korvex
