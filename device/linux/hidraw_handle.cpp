#include "device/linux/hidraw_handle.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "device/linux/hidraw_sysfs.h"
#include "device/linux/sysfs_file.h"

namespace korvex {

namespace {

constexpr const char *kSysClassHidraw = "/sys/class/hidraw/";
constexpr const char *kSysDevChar = "/sys/dev/char/";
// How long one write may wait in all for a node that is not ready to take a
// report, however often it is woken.
constexpr int kWriteReadyWaitMs = 1000;
// Tries after which a write that still finds the node full (or is still
// interrupted) gives up: a node that says it is ready and then refuses again
// must not make the write spin until its time is up.
constexpr int kMaxWriteTries = 16;
// A node that says it is readable and then has nothing to read (EAGAIN) is
// asked again only after this pause, spent asleep on the wake-up descriptor
// (a cancel still ends it at once) and within the read's own deadline: a node
// that keeps saying so cannot make a read spin.
constexpr int kRefusedReadPauseMs = 10;

// The errors with which a node tells that its device has gone: a USB device
// that is being unplugged also answers EPROTO (its transfer failed) or
// ESHUTDOWN (its endpoint was shut down) for a moment.
int goneAsEnodev(int code) { return (code == EPROTO || code == ESHUTDOWN) ? ENODEV : code; }

// The canonical form of a path; empty when it does not resolve.
std::string resolvedPath(const std::string &path)
{
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

int openNodeDescriptor(const std::string &path)
{
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

using SteadyTime = std::chrono::steady_clock::time_point;

// poll(2)'s timeout for a wait that ends at deadline (-1: none).
int pollTimeoutMs(bool unbounded, SteadyTime deadline)
{
    using namespace std::chrono;
    if (unbounded)
        return -1;
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    return left <= 0 ? 0 : int(std::min<long long>(left, 1 << 30));
}

// True when fd is the character device that sysfs lists as hidraw node name.
bool isHidrawNode(int fd, const std::string &name)
{
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    const std::optional<std::string> text = readSysfsFile(kSysClassHidraw + name + "/dev");
    const std::optional<DevNumber> dev = text ? parseDevNumber(*text) : std::nullopt;
    return dev && dev->major == major(st.st_rdev) && dev->minor == minor(st.st_rdev);
}

class HidrawHandle final : public HidHandle {
public:
    HidrawHandle(int fd, int wakeFd, HidrawSystemCalls calls)
        : fd_(fd), wakeFd_(wakeFd), sys_(std::move(calls))
    {
    }
    ~HidrawHandle() override
    {
        ::close(fd_);
        ::close(wakeFd_);
    }

    Result<size_t> read(uint8_t *buf, size_t len, int timeoutMs) override;
    Result<size_t> write(const uint8_t *buf, size_t len) override;
    void cancelRead() override;

    // hidraw can fetch neither arbitrary string descriptors nor their languages.
    QString indexedString(int) override { return {}; }
    std::vector<uint16_t> languageIds() override { return {}; }

private:
    // What the pause after a refused read ended with.
    enum class Pause { Over, Ended, Broken };
    Pause pauseAfterRefusal(bool unbounded, SteadyTime deadline);

    const int fd_;
    const int wakeFd_; // readable once cancelRead() has been called; never drained
    const HidrawSystemCalls sys_;
};

HidrawHandle::Pause HidrawHandle::pauseAfterRefusal(bool unbounded, SteadyTime deadline)
{
    const int leftMs = pollTimeoutMs(unbounded, deadline);
    if (leftMs == 0)
        return Pause::Ended; // the read's time is up
    pollfd wake = {wakeFd_, POLLIN, 0};
    const int ready = sys_.poll(
        &wake, 1, unbounded ? kRefusedReadPauseMs : std::min(leftMs, kRefusedReadPauseMs));
    if (ready < 0)
        return errno == EINTR ? Pause::Over : Pause::Broken;
    if ((wake.revents & (POLLERR | POLLNVAL)) != 0)
        return Pause::Broken;
    return (wake.revents & POLLIN) != 0 ? Pause::Ended : Pause::Over;
}

Result<size_t> HidrawHandle::read(uint8_t *buf, size_t len, int timeoutMs)
{
    if (buf == nullptr || len == 0)
        return readFailure(EINVAL);
    const bool unbounded = timeoutMs < 0;
    // One deadline for the whole read, however often the node is asked again.
    const SteadyTime deadline = std::chrono::steady_clock::now()
                                + std::chrono::milliseconds(unbounded ? 0 : timeoutMs);
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int ready = sys_.poll(fds, 2, pollTimeoutMs(unbounded, deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return readFailure(errno);
        if ((fds[1].revents & (POLLERR | POLLNVAL)) != 0)
            return readFailure(EBADF); // the wake-up descriptor is broken: never a cancel
        if ((fds[1].revents & POLLIN) != 0 || ready == 0)
            return size_t(0); // cancelled, or nothing within the time
        const bool hungUp = (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        if ((fds[0].revents & POLLIN) == 0)
            return readFailure(hungUp ? ENODEV : EIO);
        const ssize_t n = sys_.read(fd_, buf, len);
        if (n >= 0)
            return size_t(n);
        if (errno != EINTR && errno != EAGAIN) {
            // The node reports EIO once its device has gone.
            return readFailure(hungUp ? ENODEV : goneAsEnodev(errno));
        }
        const Pause pause = pauseAfterRefusal(unbounded, deadline);
        if (pause == Pause::Ended)
            return size_t(0);
        if (pause == Pause::Broken)
            return readFailure(EBADF);
    }
}

Result<size_t> HidrawHandle::write(const uint8_t *buf, size_t len)
{
    if (buf == nullptr || len == 0)
        return writeFailure(EINVAL);
    const SteadyTime deadline = std::chrono::steady_clock::now()
                                + std::chrono::milliseconds(kWriteReadyWaitMs);
    for (int tries = 1;; ++tries) {
        const ssize_t n = sys_.write(fd_, buf, len);
        if (n >= 0)
            return size_t(n);
        const int code = errno;
        if (code != EINTR && code != EAGAIN)
            return writeFailure(goneAsEnodev(code));
        // The descriptor does not block: wait until the node takes more, all
        // waits of this write together at most kWriteReadyWaitMs.
        const int leftMs = pollTimeoutMs(false, deadline);
        if (tries >= kMaxWriteTries || leftMs == 0)
            return writeFailure(EAGAIN);
        if (code == EINTR)
            continue;
        pollfd out = {fd_, POLLOUT, 0};
        const int ready = sys_.poll(&out, 1, leftMs);
        if (ready == 0)
            return writeFailure(EAGAIN);
        if (ready < 0 && errno != EINTR)
            return writeFailure(errno);
        if (ready > 0 && (out.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            return writeFailure(ENODEV);
    }
}

void HidrawHandle::cancelRead()
{
    const uint64_t one = 1;
    // Cannot fail short of an overflow of the counter, which one write per
    // handle never reaches; the descriptor stays readable from now on.
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {}
}

} // namespace

HidrawSystemCalls kernelSystemCalls()
{
    HidrawSystemCalls calls;
    calls.read = [](int fd, void *buf, size_t len) { return ::read(fd, buf, len); };
    calls.write = [](int fd, const void *buf, size_t len) { return ::write(fd, buf, len); };
    calls.poll = [](pollfd *fds, nfds_t count, int timeoutMs) {
        return ::poll(fds, count, timeoutMs);
    };
    return calls;
}

Result<std::unique_ptr<HidHandle>> adoptHidrawDescriptor(int fd)
{
    return adoptHidrawDescriptor(fd, kernelSystemCalls());
}

Result<std::unique_ptr<HidHandle>> adoptHidrawDescriptor(int fd, HidrawSystemCalls calls)
{
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        const int code = errno;
        ::close(fd);
        return openFailure(code);
    }
    return std::unique_ptr<HidHandle>(std::make_unique<HidrawHandle>(fd, wakeFd, std::move(calls)));
}

Result<std::unique_ptr<HidHandle>> openHidrawNode(const std::string &path)
{
    const std::string name = hidrawNodeName(path);
    if (name.empty())
        return openFailure(ENODEV);
    const int fd = openNodeDescriptor(path);
    if (fd < 0)
        return openFailure(errno);
    if (!isHidrawNode(fd, name)) {
        ::close(fd);
        return openFailure(ENODEV);
    }
    return adoptHidrawDescriptor(fd);
}

std::optional<OpenNodeFacts> probeHidrawDescriptor(int fd)
{
    struct stat st = {};
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    if (!S_ISCHR(st.st_mode)) {
        errno = ENODEV;
        return std::nullopt;
    }
    struct hidraw_devinfo raw = {};
    if (::ioctl(fd, HIDIOCGRAWINFO, &raw) < 0)
        return std::nullopt;
    OpenNodeFacts facts;
    facts.major = major(st.st_rdev);
    facts.minor = minor(st.st_rdev);
    facts.bus = uint16_t(raw.bustype);
    facts.vendor = uint16_t(raw.vendor);
    facts.product = uint16_t(raw.product);
    return facts;
}

bool nodeIsRecordedDevice(const HidrawIdentity &expected, const OpenNodeFacts &facts)
{
    if (facts.bus != expected.bus || facts.vendor != expected.vendor
        || facts.product != expected.product)
        return false;
    const std::string link = kSysDevChar + std::to_string(facts.major) + ":"
                             + std::to_string(facts.minor);
    const std::string node = resolvedPath(link);
    return !node.empty() && node == resolvedPath(expected.syspath);
}

Result<std::unique_ptr<HidHandle>> openHidrawDevice(const HidrawIdentity &expected,
                                                    const NodeProbe &probe)
{
    if (hidrawNodeName(expected.devnode).empty())
        return openFailure(ENODEV);
    const int fd = openNodeDescriptor(expected.devnode);
    if (fd < 0)
        return openFailure(errno);
    const std::optional<OpenNodeFacts> facts = probe ? probe(fd) : probeHidrawDescriptor(fd);
    if (!facts) {
        const int code = errno == ENOTTY || errno == EINVAL ? ENODEV : errno;
        ::close(fd);
        return openFailure(code);
    }
    if (!nodeIsRecordedDevice(expected, *facts)) {
        ::close(fd);
        // The recorded device has gone; its node is another device's now.
        return Error(ErrorCode::DeviceChanged, 0,
                     QStringLiteral("the node now belongs to another device"));
    }
    return adoptHidrawDescriptor(fd);
}

} // namespace korvex
