/*
 * Builds a USB HID gadget in configfs, so that the host meets the model as a device on a USB bus,
 * and serves its /dev/hidg node. create makes the tree, binds it to a controller and opens the
 * node, each step needing the one before; remove takes it all down again. In between, takePackets
 * reads packets and joins them into reports, handleReport runs the model and queues its replies as
 * packets, and sendDueReplies writes those when due. Traffic ends early when the model asks for an
 * unplug or the vanish trigger stops the reads inside a report. Nothing locks, so calls on one
 * device must not overlap.
 */
#include "sim/usb_gadget_sim_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <thread>

#include "sim/uhid_sim_device.h"

namespace korvex {

namespace {

constexpr const char *kGadgetRoot = "/sys/kernel/config/usb_gadget";
constexpr const char *kUdcClass = "/sys/class/udc";
constexpr size_t kOutputReportDataSize = 516; // output report without the report ID
constexpr int kMaxReadsPerWake = 64;          // then the poll loop looks at the others
constexpr int kNodeWaitSteps = 100;           // /dev/hidgN within 100 x 10 ms
constexpr auto kNodeWaitStep = std::chrono::milliseconds(10);
constexpr size_t kReadBufferBytes = 4096;
constexpr size_t kMaxReadsRecorded = 64;    // of one report, for the exit message
constexpr size_t kMaxCyclesKept = 1u << 20; // 8 MB of report-to-report times at most

std::string hex16(uint16_t v)
{
    // Two characters of prefix, four digits and the terminator make 7 bytes, so 8 are enough for
    // any value.
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", v);
    return text;
}

// Writes text to a configfs or sysfs attribute; the errno of the failure, 0 on success.
int writeAttribute(const std::string &path, const std::string &text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ssize_t n = -1;
    do {
        n = ::write(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    // An attribute takes each write as a complete value, so a short write is reported as EIO and
    // not continued. The code is saved before close, which may change errno.
    const int code = n < 0 ? errno : (size_t(n) == text.size() ? 0 : EIO);
    ::close(fd);
    return code;
}

// Gives the first line without its newline, or an empty string when the file cannot be read; the
// caller gets no other sign of failure.
std::string readAttribute(const std::string &path)
{
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    return line;
}

// The device controllers, sorted by name (dummy_udc.0, dummy_udc.1, ...).
std::vector<std::string> controllers()
{
    std::vector<std::string> names;
    DIR *d = ::opendir(kUdcClass);
    if (!d)
        return names;
    while (const dirent *e = ::readdir(d)) {
        if (e->d_name[0] != '.')
            names.emplace_back(e->d_name);
    }
    ::closedir(d);
    // The order is that of text, not of numbers: dummy_udc.10 comes before dummy_udc.2.
    std::sort(names.begin(), names.end());
    return names;
}

// The /dev node whose device number is dev ("245:0"); empty when none.
std::string nodeOf(const std::string &dev)
{
    unsigned major = 0, minor = 0;
    // An empty or malformed dev, such as an attribute that could not be read, ends here as not
    // found.
    if (std::sscanf(dev.c_str(), "%u:%u", &major, &minor) != 2)
        return {};
    DIR *d = ::opendir("/dev");
    if (!d)
        return {};
    std::string found;
    while (const dirent *e = ::readdir(d)) {
        // Several gadgets can have a hidg node at once, so the name only narrows the search and
        // the device number decides.
        if (std::strncmp(e->d_name, "hidg", 4) != 0)
            continue;
        const std::string path = std::string("/dev/") + e->d_name;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)
            && st.st_rdev == makedev(major, minor)) {
            found = path;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// Seconds since boot, as /proc/uptime counts them.
double uptimeSeconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::string gadgetName()
{
    // The process ID keeps simulators running side by side apart, and the counter does the same
    // for devices within one process.
    static std::atomic<unsigned> counter{0};
    return "korvex-sim-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

} // namespace

// Only works out the gadget's path; nothing is made in configfs until create.
UsbGadgetSimDevice::UsbGadgetSimDevice(UsbGadgetSetup setup)
    : setup_(std::move(setup)), assembler_(kOutputReportDataSize, setup_.reportLength),
      dir_(std::string(kGadgetRoot) + "/" + gadgetName()), vanish_(setup_.vanishInChunk),
      readBuffer_(kReadBufferBytes)
{
}

UsbGadgetSimDevice::~UsbGadgetSimDevice() { remove(); }

bool UsbGadgetSimDevice::fail(const std::string &what, int code)
{
    error_ = what + ": " + std::strerror(code);
    return false;
}

bool UsbGadgetSimDevice::makeTree()
{
    const std::string fn = dir_ + "/functions/hid.usb0";
    // Parents come before their children, as mkdir makes one level at a time. The strings, configs
    // and functions directories in between are supplied by configfs when the gadget directory
    // appears.
    for (const std::string &d : {dir_, dir_ + "/strings/0x409", dir_ + "/configs/c.1",
                                 dir_ + "/configs/c.1/strings/0x409", fn}) {
        if (::mkdir(d.c_str(), 0755) != 0)
            return fail("cannot make " + d
                            + " (configfs at /sys/kernel/config, "
                              "libcomposite and usb_f_hid are needed)",
                        errno);
        // Set from the first directory on, so remove also cleans up a tree that was left half
        // made. If even the first mkdir fails, for instance because the directory exists, it stays
        // false and remove leaves that directory alone.
        treeMade_ = true;
    }
    // Written below as a string that contains zero bytes; they survive because writeAttribute goes
    // by the string's size and not by a terminator.
    const std::vector<uint8_t> desc = korvexReportDescriptor(setup_.inputDataSize);
    const std::pair<std::string, std::string> attributes[] = {
        {dir_ + "/idVendor", hex16(setup_.vendorId)},
        {dir_ + "/idProduct", hex16(setup_.productId)},
        {dir_ + "/bcdDevice", hex16(setup_.bcdDevice)},
        {dir_ + "/bcdUSB", hex16(0x0200)},
        {dir_ + "/strings/0x409/manufacturer", setup_.manufacturer},
        {dir_ + "/strings/0x409/product", setup_.product},
        {dir_ + "/strings/0x409/serialnumber", setup_.serial},
        {dir_ + "/configs/c.1/strings/0x409/configuration", "Korvex"},
        {dir_ + "/configs/c.1/MaxPower", "100"},
        {fn + "/protocol", "0"},
        {fn + "/subclass", "0"},
        {fn + "/report_length", std::to_string(setup_.reportLength)},
        {fn + "/report_desc", std::string(desc.begin(), desc.end())},
    };
    for (const auto &[path, text] : attributes) {
        if (const int code = writeAttribute(path, text))
            return fail("cannot write " + path, code);
    }
    // Linking puts the function to use in the configuration, and from then on it refuses changes
    // to its attributes. The link therefore has to follow the writes above.
    if (::symlink(fn.c_str(), (dir_ + "/configs/c.1/hid.usb0").c_str()) != 0)
        return fail("cannot add the HID function to the configuration", errno);
    return true;
}

// Binds the gadget to the named controller, or to the first one that is free.
bool UsbGadgetSimDevice::bind()
{
    const std::vector<std::string> names = setup_.udc.empty()
                                               ? controllers()
                                               : std::vector<std::string>{setup_.udc};
    // Stays the reported error when no controller exists and the loop never runs.
    int code = ENODEV;
    for (const std::string &name : names) {
        code = writeAttribute(dir_ + "/UDC", name);
        if (code == 0) {
            boundUdc_ = name;
            return true;
        }
        // EBUSY means that another gadget holds this controller, so the next one is tried. Any
        // other error ends the search and is the one reported.
        if (code != EBUSY)
            break;
    }
    return fail("cannot bind the gadget to "
                    + (setup_.udc.empty() ? "a free controller" : setup_.udc)
                    + " (dummy_hcd is needed)",
                code);
}

bool UsbGadgetSimDevice::openNode()
{
    const std::string dev = readAttribute(dir_ + "/functions/hid.usb0/dev");
    // The node can show up in /dev a little after the bind, so the search is repeated. node_ must
    // be empty on entry, as remove leaves it; otherwise the loop is skipped and the old path is
    // opened.
    for (int i = 0; i < kNodeWaitSteps && node_.empty(); ++i) {
        node_ = nodeOf(dev);
        if (node_.empty())
            std::this_thread::sleep_for(kNodeWaitStep);
    }
    if (node_.empty())
        return fail("no /dev/hidg node for " + dev, ENOENT);
    fd_ = ::open(node_.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0)
        return fail("cannot open " + node_, errno);
    return true;
}

bool UsbGadgetSimDevice::create()
{
    if (!makeTree() || !bind() || !openNode()) {
        // remove may overwrite error_ with a failure of its own, so the reason that create failed
        // is kept and put back.
        const std::string why = error_;
        remove();
        error_ = why;
        return false;
    }
    unplugRequested_ = false;
    model_.reconnect();
    return true;
}

bool UsbGadgetSimDevice::disconnect()
{
    pending_.clear();
    if (boundUdc_.empty())
        return true;
    // The unit leaves the bus first (the pull-up goes: the host sees the
    // cable pulled), then the gadget is unbound from the controller.
    (void)writeAttribute(std::string(kUdcClass) + "/" + boundUdc_ + "/soft_connect", "disconnect");
    leave_.pullUpOff = uptimeSeconds();
    // Cleared before the unbind, so a later call, such as the one from the destructor, returns
    // early even if the unbind fails.
    boundUdc_.clear();
    // A bare newline stands for an empty controller name, which is how configfs is told to unbind.
    if (const int code = writeAttribute(dir_ + "/UDC", "\n"))
        return fail("cannot unbind the gadget", code);
    leave_.unbound = uptimeSeconds();
    return true;
}

bool UsbGadgetSimDevice::remove()
{
    // Undoes create in reverse and carries on after a failed step, so that as much as possible is
    // taken down; error_ then names the last failure.
    bool ok = disconnect();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    node_.clear();
    if (!treeMade_)
        return ok;
    treeMade_ = false;
    ::unlink((dir_ + "/configs/c.1/hid.usb0").c_str());
    // configfs removes a directory only when nothing made by the user is left in it, so children
    // go before parents, and the link went before both of its ends. ENOENT is passed over because
    // create may have stopped before making that directory.
    for (const std::string &d : {dir_ + "/configs/c.1/strings/0x409", dir_ + "/configs/c.1",
                                 dir_ + "/functions/hid.usb0", dir_ + "/strings/0x409", dir_}) {
        if (::rmdir(d.c_str()) != 0 && errno != ENOENT)
            ok = fail("cannot remove " + d, errno);
    }
    leave_.removed = uptimeSeconds();
    return ok;
}

void UsbGadgetSimDevice::handleReport(const std::vector<uint8_t> &report)
{
    const auto arrived = SteadyClock::now();
    // The model has not counted this report yet, so 0 marks the first one. Each later report adds
    // the time since the one before: arrivals at 0, 12 and 30 ms give cycles of 12 and 18.
    if (model_.commandsTaken() == 0)
        firstReport_ = arrived;
    else if (cycles_.size() < kMaxCyclesKept)
        cycles_.push_back(std::chrono::duration<double, std::milli>(arrived - lastReport_).count());
    lastReport_ = arrived;
    vanish_.reportTaken(report);
    const ModelResponse r = model_.handleOutputReport(report.data(), report.size());
    if (r.unplug) {
        unplugRequested_ = true;
        return;
    }
    const auto now = SteadyClock::now();
    for (const ModelReply &reply : r.replies) {
        // Starts as zeros, so a short reply is filled up to the device's length and a longer one
        // is cut to it.
        std::vector<uint8_t> data(setup_.inputDataSize, 0);
        std::copy_n(reply.data.begin(), std::min(data.size(), reply.data.size()), data.begin());
        auto due = now + std::chrono::milliseconds(reply.delayMs);
        // Replies keep their order: one is never sent before an earlier one.
        if (!pending_.empty() && due < pending_.back().due)
            due = pending_.back().due;
        // One reply becomes packets of at most reportLength bytes that share a due time: 128 bytes
        // with a reportLength of 50 go out as 50, 50 and 28. reportLength must be above 0, or the
        // loop would not advance.
        for (size_t at = 0; at < data.size(); at += setup_.reportLength) {
            const size_t n = std::min(setup_.reportLength, data.size() - at);
            pending_.push_back(
                {due, std::vector<uint8_t>(data.begin() + long(at), data.begin() + long(at + n))});
        }
    }
}

// Reads one packet into readBuffer_: its length, or -1 with errno set (EAGAIN:
// none is waiting). While the vanish trigger is armed, a packet that starts a
// report is read as its head first: the function keeps a request that is read
// in part queued to this node and hands out its rest on the next read, so the
// chosen chunk's head is all the unit takes of it. A packet of exactly the
// head's size is whole at once; the rest read then takes the next packet (a
// transfer the host never sends for a chunk, cut at one packet's size).
ssize_t UsbGadgetSimDevice::readPacket()
{
    constexpr size_t kHead = ChunkVanishTrigger::kHeadBytes;
    if (!vanish_.armed() || !assembler_.atReportStart() || setup_.reportLength <= kHead)
        return ::read(fd_, readBuffer_.data(), readBuffer_.size());
    const ssize_t head = ::read(fd_, readBuffer_.data(), kHead);
    // An interrupted read has taken nothing yet, so it can go back to takePackets, which tries
    // again.
    if (head < 0 || size_t(head) < kHead)
        return head;
    if (vanish_.startsVanish(readBuffer_.data(), size_t(head))) {
        vanishBegan_ = SteadyClock::now();
        leave_.vanishBegan = uptimeSeconds();
        // Makes the vanish look like an empty queue: takePackets returns true instead of reporting
        // an error, and the head just read never reaches the assembler.
        errno = EAGAIN;
        return -1;
    }
    ssize_t rest = -1;
    // Retried here and not in takePackets, because the head is already consumed and returning now
    // would lose it.
    do {
        rest = ::read(fd_, readBuffer_.data() + kHead, setup_.reportLength - kHead);
    } while (rest < 0 && errno == EINTR);
    if (rest < 0 && errno == EAGAIN)
        return head;
    return rest < 0 ? rest : head + rest;
}

bool UsbGadgetSimDevice::takePackets()
{
    // The vanish state is checked before each read, so once the trigger has fired no further
    // packet is taken from the host.
    for (int i = 0; i < kMaxReadsPerWake && !unplugRequested_ && !vanishing(); ++i) {
        const ssize_t len = readPacket();
        if (len < 0 && errno == EINTR)
            continue;
        if (len < 0 && errno == EAGAIN)
            return true;
        if (len < 0)
            return fail("reading " + node_ + " failed", errno);
        if (reads_.size() < kMaxReadsRecorded)
            reads_.push_back(size_t(len));
        if (auto report = assembler_.take(readBuffer_.data(), size_t(len))) {
            // lastReads_ receives the packet sizes of the report just finished. reads_ is left
            // with those of an earlier report, which the check below clears once no packets are
            // pending.
            lastReads_.swap(reads_);
            handleReport(*report);
        }
        if (assembler_.packetsPending() == 0)
            reads_.clear();
    }
    // False without a new error_ means an unplug. A vanish does not show in the result, so the
    // caller has to ask for it separately.
    return !unplugRequested_;
}

int UsbGadgetSimDevice::msUntilVanish() const
{
    if (!vanishing())
        return kMaxIdleWaitMs;
    const auto left = vanishBegan_ + std::chrono::milliseconds(kVanishWaitMs) - SteadyClock::now();
    // Rounded up so that the wait does not end too soon: 0.3 ms left gives 1, and a deadline
    // already past gives 0 through the clamp.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return int(std::clamp<long long>(ms, 0, kMaxIdleWaitMs));
}

// True also for a packet that sendDueReplies had to leave because the endpoint was full. That
// method then returns the idle wait and counts on the caller to watch for POLLOUT.
bool UsbGadgetSimDevice::wantsToWrite() const
{
    return !pending_.empty() && pending_.front().due <= SteadyClock::now();
}

int UsbGadgetSimDevice::sendDueReplies()
{
    const auto now = SteadyClock::now();
    while (fd_ >= 0 && !pending_.empty() && pending_.front().due <= now) {
        const std::vector<uint8_t> &bytes = pending_.front().bytes;
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        // The packet stays at the front, so the order holds and the next call starts with it
        // again.
        if (n < 0 && errno == EAGAIN)
            return kMaxIdleWaitMs; // the endpoint still holds a packet: POLLOUT wakes us
        if (n < 0)
            std::fprintf(stderr, "korvex-sim: writing %s failed: %s\n", node_.c_str(),
                         std::strerror(errno));
        else
            lastReply_ = SteadyClock::now();
        // Reached after a success and after a lasting error alike, so a packet that cannot be
        // written is given up and not tried forever.
        pending_.pop_front();
    }
    if (pending_.empty())
        return kMaxIdleWaitMs;
    // Cut to whole milliseconds and raised by 1, so 4.7 ms left gives 5 and the caller does not
    // wake before the packet is due. A longer delay is capped, and the next call works out what
    // remains.
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(pending_.front().due - now).count()
        + 1;
    return int(std::clamp<long long>(wait, 0, kMaxIdleWaitMs));
}

double UsbGadgetSimDevice::busyMs() const
{
    // While no packet has gone out since the first report, lastReply_ lies before it, and the
    // result is 0 instead of a negative time.
    if (lastReply_ < firstReport_)
        return 0;
    return std::chrono::duration<double, std::milli>(lastReply_ - firstReport_).count();
}

bool UsbGadgetSimDevice::saveDump(const std::string &dir) const
{
    return saveModelDump(model_, dir);
}

} // namespace korvex
