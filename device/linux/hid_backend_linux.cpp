// The product's HID backend on Linux. Device I/O goes through hidapi's hidraw
// backend; report lengths come from the report descriptor that the kernel
// publishes in sysfs; device changes come from a libudev monitor whose socket is
// watched by the Qt event loop.
#include "device/linux/hid_backend_linux.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QByteArray>
#include <QSocketNotifier>

#include <hidapi/hidapi.h>
#include <libudev.h>

#include "device/report_descriptor.h"

namespace korvex {

namespace {

// The kernel publishes at most 4 KiB of descriptor; anything beyond this is refused.
constexpr size_t kMaxDescriptorBytes = 64 * 1024;
constexpr size_t kSysfsReadChunkBytes = 4096;
// A hidraw node's "dev" attribute: "major:minor" and a line break.
constexpr size_t kMaxDevAttributeBytes = 64;
// Device strings are at most 126 UTF-16 units; the buffer leaves room for that.
constexpr size_t kMaxDeviceStringChars = 256;
constexpr int kMaxStringIndex = 255;
// Events taken from the monitor per notification; the notifier fires again
// while more are queued, so a flood cannot hold the UI thread.
constexpr int kMaxMonitorEventsPerWake = 256;
constexpr const char *kHidrawSubsystem = "hidraw";
constexpr const char *kHidrawNodePrefix = "hidraw";
constexpr const char *kSysClassHidraw = "/sys/class/hidraw/";

// hidapi keeps process-wide state (its init flag and the error text of the last
// open or enumeration), so hid_init/hid_exit are counted and the calls that
// touch that state are serialised.
std::mutex g_hidApiMutex;
int g_hidApiUsers = 0;
bool g_hidApiReady = false;

bool acquireHidApi()
{
    std::lock_guard<std::mutex> lock(g_hidApiMutex);
    if (g_hidApiUsers == 0)
        g_hidApiReady = hid_init() == 0;
    ++g_hidApiUsers;
    return g_hidApiReady;
}

void releaseHidApi()
{
    std::lock_guard<std::mutex> lock(g_hidApiMutex);
    if (--g_hidApiUsers == 0 && g_hidApiReady) {
        hid_exit();
        g_hidApiReady = false;
    }
}

QString fromWide(const wchar_t *text)
{
    return text ? QString::fromWCharArray(text) : QString();
}

// errno after a failed call, or fallback when the call failed without setting it.
uint32_t errnoOr(uint32_t fallback)
{
    return errno != 0 ? uint32_t(errno) : fallback;
}

// "/dev/hidraw3" -> "hidraw3"; empty unless the name is hidraw followed by digits.
std::string hidrawNodeName(const char *devPath)
{
    const std::string path(devPath ? devPath : "");
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string prefix(kHidrawNodePrefix);
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
        return {};
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return {};
    }
    return name;
}

// Reads a whole sysfs attribute; false when it cannot be read or is longer than
// maxBytes.
bool readSysfsFile(const std::string &path, size_t maxBytes, std::vector<uint8_t> &out)
{
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = true;
    uint8_t chunk[kSysfsReadChunkBytes];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || out.size() + size_t(n) > maxBytes) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        out.insert(out.end(), chunk, chunk + n);
    }
    ::close(fd);
    if (!ok)
        out.clear();
    return ok;
}

// The report descriptor of a hidraw node as the kernel parsed it. Empty when the
// node has no sysfs entry or it cannot be read.
std::vector<uint8_t> readReportDescriptor(const char *devPath)
{
    std::vector<uint8_t> desc;
    const std::string node = hidrawNodeName(devPath);
    if (!node.empty())
        readSysfsFile(std::string(kSysClassHidraw) + node + "/device/report_descriptor",
                      kMaxDescriptorBytes, desc);
    return desc;
}

// True when path is the character device of a hidraw node that sysfs knows
// (its "dev" attribute names the same major:minor). hidapi must only be asked
// to open such nodes: on any other file it fails its own checks unsafely.
bool isHidrawNode(const char *path)
{
    const std::string node = hidrawNodeName(path);
    struct stat st = {};
    if (node.empty() || ::stat(path, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    std::vector<uint8_t> text;
    if (!readSysfsFile(std::string(kSysClassHidraw) + node + "/dev", kMaxDevAttributeBytes, text))
        return false;
    const std::string expected =
        std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    std::string actual(text.begin(), text.end());
    while (!actual.empty() && (actual.back() == '\n' || actual.back() == ' '))
        actual.pop_back();
    return actual == expected;
}

HidDeviceInfo deviceInfoOf(const hid_device_info &dev)
{
    HidDeviceInfo info;
    info.path = QString::fromLocal8Bit(dev.path);
    info.attributes.VendorID = dev.vendor_id;
    info.attributes.ProductID = dev.product_id;
    info.attributes.VersionNumber = dev.release_number;
    info.productName = fromWide(dev.product_string);
    info.vendorName = fromWide(dev.manufacturer_string);
    info.serialNumber = fromWide(dev.serial_number);

    const std::vector<uint8_t> desc = readReportDescriptor(dev.path);
    const HidReportDescriptorInfo parsed = parseReportDescriptor(desc.data(), desc.size());
    info.caps = parsed.caps();
    info.numberedReports = parsed.numberedReports;
    info.hasReadWriteAccess = ::access(dev.path, R_OK | W_OK) == 0;
    return info;
}

// One open hidraw node. Used by one thread at a time; shares nothing with other
// handles on the same node.
class LinuxHidHandle final : public HidHandle {
public:
    explicit LinuxHidHandle(hid_device *dev) : dev_(dev) {}
    ~LinuxHidHandle() override { hid_close(dev_); }

    int read(uint8_t *buf, size_t len, int timeoutMs) override
    {
        if (!buf || len == 0) {
            lastError_ = EINVAL;
            return -1;
        }
        errno = 0;
        const int n = hid_read_timeout(dev_, buf, len, timeoutMs);
        if (n < 0) {
            // hidapi reports a hang-up of the node (device unplugged) without errno.
            lastError_ = errnoOr(ENODEV);
            return -1;
        }
        return n;
    }

    int write(const uint8_t *buf, size_t len) override
    {
        if (!buf || len == 0) {
            lastError_ = EINVAL;
            return -1;
        }
        errno = 0;
        const int n = hid_write(dev_, buf, len);
        if (n < 0) {
            lastError_ = errnoOr(EIO);
            return -1;
        }
        return n;
    }

    QString indexedString(int idx) override
    {
        if (idx < 1 || idx > kMaxStringIndex)
            return {};
        wchar_t text[kMaxDeviceStringChars] = {};
        // The hidraw backend cannot fetch arbitrary string descriptors and says so.
        if (hid_get_indexed_string(dev_, idx, text, kMaxDeviceStringChars) != 0)
            return {};
        text[kMaxDeviceStringChars - 1] = L'\0';
        return QString::fromWCharArray(text);
    }

    // hidraw offers no way to ask a device for its string languages.
    std::vector<uint16_t> languageIds() override { return {}; }

    uint32_t lastError() const override { return lastError_; }

private:
    hid_device *dev_;
    uint32_t lastError_ = 0;
};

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

    bool hidReady_ = false;
    struct udev *udev_ = nullptr;
    struct udev_monitor *monitor_ = nullptr;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void()> handler_;
};

LinuxHidBackend::LinuxHidBackend()
{
    hidReady_ = acquireHidApi();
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
    releaseHidApi();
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
    if (!hidReady_ || !udev_)
        return devices;
    hid_device_info *list = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_hidApiMutex);
        list = hid_enumerate(0, 0);
    }
    // hidapi lists a node once per top-level collection; the first entry stands
    // for the node, in hidapi's order.
    std::unordered_set<std::string> seen;
    for (const hid_device_info *dev = list; dev; dev = dev->next) {
        if (!dev->path || !seen.insert(dev->path).second)
            continue;
        devices.push_back(deviceInfoOf(*dev));
    }
    hid_free_enumeration(list);
    return devices;
}

std::unique_ptr<HidHandle> LinuxHidBackend::open(const QString &path, uint32_t *error)
{
    uint32_t code = 0;
    hid_device *dev = nullptr;
    const QByteArray nativePath = path.toLocal8Bit();
    if (!hidReady_ || !isHidrawNode(nativePath.constData())) {
        code = ENODEV;
    } else {
        std::lock_guard<std::mutex> lock(g_hidApiMutex);
        errno = 0;
        dev = hid_open_path(nativePath.constData());
        if (!dev) {
            // Take errno before access() below can change it.
            const int openErrno = errno;
            if (openErrno != 0)
                code = uint32_t(openErrno);
            else
                code = ::access(nativePath.constData(), F_OK) == 0 ? EACCES : ENODEV;
        }
    }
    if (!dev) {
        if (error)
            *error = code;
        return nullptr;
    }
    if (error)
        *error = 0;
    return std::make_unique<LinuxHidHandle>(dev);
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
