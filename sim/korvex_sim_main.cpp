// korvex-sim: a virtual Korvex device on the kernel's HID stack.
//
// Creates a HID device through /dev/uhid (bus USB, vendor 04B4, product 00F8 or
// 00F9, 128-byte input and 516-byte output reports without report IDs) and
// answers every output report with the simulated device model, so that the tool
// can be tried, and tested end to end, with no hardware:
//
//   sudo build/korvex-sim &      # then start korvex-tool
//
// It runs until SIGTERM or SIGINT and then destroys the device. With --dump-dir
// it saves what it received on exit: part1.bin, part2.bin and commands.log.
#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/korvex_device_model.h"
#include "sim/uhid_events.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kVendorId = 0x04B4;
constexpr uint16_t kBusUsb = 0x03;                 // BUS_USB of linux/input.h
constexpr size_t kOutputReportDataSize = 516;      // output report without the report ID
constexpr int kMaxPollWaitMs = 1000;

struct Options {
    uint16_t productId = 0x00F8;
    size_t inputLength = 129;                      // report ID counted, as the tool counts it
    int readBackCount = -1;                        // -1: the model's default
    uint32_t delayMs = 0;
    size_t dropEvery = 0;                          // drop the reply of every Nth command
    size_t dropAfter = 0;                          // drop every reply after N commands
    size_t unplugAfter = 0;                        // vanish after N commands
    std::string serial = "KVX-SIM-0001";
    std::string product = "Korvex Simulator";
    std::string dumpDir;
    std::string readBackFile;
};

void usage()
{
    std::fprintf(stderr,
        "usage: korvex-sim [--pid 0xF8|0xF9] [--input-len 129|65] [--count N]\n"
        "                  [--delay-ms MS] [--drop-every N] [--drop-after N]\n"
        "                  [--unplug-after N] [--serial TEXT] [--product TEXT]\n"
        "                  [--dump-dir DIR] [--readback-file FILE]\n"
        "Creates a virtual Korvex device through /dev/uhid until SIGTERM/SIGINT.\n");
}

bool parseNumber(const char *text, unsigned long max, unsigned long &out)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v > max)
        return false;
    out = v;
    return true;
}

// Stores one option's value. False: unknown option or bad value.
bool setOption(const std::string &name, const char *value, Options &o)
{
    unsigned long n = 0;
    if (name == "--pid") {
        if (!parseNumber(value, 0xFFFF, n)) return false;
        o.productId = uint16_t(n);
    } else if (name == "--input-len") {
        if (!parseNumber(value, UHID_DATA_MAX + 1, n) || n < 2) return false;
        o.inputLength = n;
    } else if (name == "--count") {
        if (!parseNumber(value, 0xFFFF, n)) return false;
        o.readBackCount = int(n);
    } else if (name == "--delay-ms") {
        if (!parseNumber(value, 600000, n)) return false;
        o.delayMs = uint32_t(n);
    } else if (name == "--drop-every" || name == "--drop-after" || name == "--unplug-after") {
        if (!parseNumber(value, 1ul << 30, n)) return false;
        (name == "--drop-every" ? o.dropEvery : name == "--drop-after" ? o.dropAfter : o.unplugAfter) = n;
    } else if (name == "--serial") {
        o.serial = value;
    } else if (name == "--product") {
        o.product = value;
    } else if (name == "--dump-dir") {
        o.dumpDir = value;
    } else if (name == "--readback-file") {
        o.readBackFile = value;
    } else {
        return false;
    }
    return true;
}

// Returns false (after telling why) on a bad command line.
bool parseOptions(int argc, char **argv, Options &o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "-h" || name == "--help") { usage(); std::exit(0); }
        if (name.rfind("--", 0) != 0 || i + 1 >= argc) {
            std::fprintf(stderr, "korvex-sim: %s: not an option with a value\n", name.c_str());
            usage();
            return false;
        }
        const char *value = argv[++i];
        if (!setOption(name, value, o)) {
            std::fprintf(stderr, "korvex-sim: unknown option or bad value: %s %s\n", name.c_str(), value);
            usage();
            return false;
        }
    }
    return true;
}

// A vendor-defined application collection: one input report of inputDataSize
// bytes and one output report of 516 bytes, both without report IDs.
std::vector<uint8_t> reportDescriptor(size_t inputDataSize)
{
    auto count = [](size_t n) {
        return std::vector<uint8_t>{0x96, uint8_t(n & 0xFF), uint8_t(n >> 8)};
    };
    std::vector<uint8_t> d = {
        0x06, 0x00, 0xFF,       // Usage Page (vendor 0xFF00)
        0x09, 0x01,             // Usage (1)
        0xA1, 0x01,             // Collection (Application)
        0x15, 0x00,             //   Logical Minimum (0)
        0x26, 0xFF, 0x00,       //   Logical Maximum (255)
        0x75, 0x08,             //   Report Size (8 bits)
    };
    auto in = count(inputDataSize);
    d.insert(d.end(), in.begin(), in.end());            // Report Count (input)
    d.insert(d.end(), {0x09, 0x01, 0x81, 0x02});         // Usage (1), Input (Data,Var,Abs)
    auto out = count(kOutputReportDataSize);
    d.insert(d.end(), out.begin(), out.end());          // Report Count (output)
    d.insert(d.end(), {0x09, 0x01, 0x91, 0x02});         // Usage (1), Output (Data,Var,Abs)
    d.push_back(0xC0);                                  // End Collection
    return d;
}

bool writeBytes(int fd, const std::vector<uint8_t> &bytes)
{
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n != ssize_t(bytes.size())) {
        std::fprintf(stderr, "korvex-sim: writing to /dev/uhid failed: %s\n",
                     n < 0 ? std::strerror(errno) : "short write");
        return false;
    }
    return true;
}

bool writeEvent(int fd, const uhid_event &ev)
{
    const ssize_t n = write(fd, &ev, sizeof ev);
    if (n != ssize_t(sizeof ev)) {
        std::fprintf(stderr, "korvex-sim: writing to /dev/uhid failed: %s\n",
                     n < 0 ? std::strerror(errno) : "short write");
        return false;
    }
    return true;
}

void copyText(uint8_t *dest, size_t room, const std::string &text)
{
    const size_t n = std::min(room - 1, text.size());
    std::memcpy(dest, text.data(), n);
    dest[n] = 0;
}

bool createDevice(int fd, const Options &o)
{
    uhid_event ev{};
    ev.type = UHID_CREATE2;
    auto &c = ev.u.create2;
    copyText(c.name, sizeof c.name, o.product);
    copyText(c.phys, sizeof c.phys, "korvex-sim");
    copyText(c.uniq, sizeof c.uniq, o.serial);
    const auto desc = reportDescriptor(o.inputLength - 1);
    std::memcpy(c.rd_data, desc.data(), desc.size());
    c.rd_size = uint16_t(desc.size());
    c.bus = kBusUsb;
    c.vendor = kVendorId;
    c.product = o.productId;
    c.version = 0x0100;
    c.country = 0;
    return writeEvent(fd, ev);
}

struct PendingReply {
    Clock::time_point due;
    std::vector<uint8_t> data;
};

class Simulator {
public:
    Simulator(int uhidFd, const Options &o) : fd_(uhidFd), opt_(o)
    {
        rules_.inputDataSize = o.inputLength - 1;
        rules_.dropEvery = o.dropEvery;
        rules_.dropAfter = o.dropAfter;
        model_.faults().replyDelayMs = o.delayMs;
        model_.faults().unplugAfterCommands = o.unplugAfter;
        if (o.readBackCount >= 0)
            model_.setReadBackCount(uint16_t(o.readBackCount));
    }

    korvex::KorvexDeviceModel &model() { return model_; }
    bool unplugged() const { return unplugged_; }

    // Handles one event read from /dev/uhid. False: the device is gone.
    bool handleEvent(const uint8_t *data, size_t len);
    // Sends the replies that are due; returns the wait until the next one (ms).
    int sendDueReplies();
    bool destroy();
    bool saveDump() const;

private:
    int fd_;
    Options opt_;
    korvex::UhidReplyRules rules_;
    korvex::KorvexDeviceModel model_;
    std::deque<PendingReply> pending_;     // kept in due order
    bool unplugged_ = false;
    bool destroyed_ = false;
};

bool Simulator::handleEvent(const uint8_t *data, size_t len)
{
    const korvex::UhidEventResult r = korvex::handleUhidEvent(model_, rules_, data, len);
    switch (r.kind) {
    case korvex::UhidEventKind::Start:
        std::fprintf(stderr, "korvex-sim: device started\n");
        break;
    case korvex::UhidEventKind::Stop:
        std::fprintf(stderr, "korvex-sim: device stopped\n");
        break;
    default:
        break;
    }
    if (r.refused)
        std::fprintf(stderr, "korvex-sim: the model refused command %zu; uhid cannot "
                             "fail a write, so it is only left unanswered\n", r.commandIndex);
    if (r.unplug) {
        unplugged_ = true;
        return false;
    }
    const auto now = Clock::now();
    for (const korvex::UhidOutgoing &out : r.events) {
        PendingReply p{now + std::chrono::milliseconds(out.delayMs), out.bytes};
        // Replies keep their order: one is never sent before an earlier one.
        if (!pending_.empty() && p.due < pending_.back().due)
            p.due = pending_.back().due;
        pending_.push_back(std::move(p));
    }
    return true;
}

int Simulator::sendDueReplies()
{
    const auto now = Clock::now();
    while (!pending_.empty() && pending_.front().due <= now) {
        writeBytes(fd_, pending_.front().data);
        pending_.pop_front();
    }
    if (pending_.empty())
        return kMaxPollWaitMs;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        pending_.front().due - now).count() + 1;
    return int(std::clamp<long long>(wait, 0, kMaxPollWaitMs));
}

bool Simulator::destroy()
{
    if (destroyed_)
        return true;
    destroyed_ = true;
    uhid_event ev{};
    ev.type = UHID_DESTROY;
    return writeEvent(fd_, ev);
}

bool writeFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    f.close();
    if (!f) {
        std::fprintf(stderr, "korvex-sim: cannot write %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

bool Simulator::saveDump() const
{
    if (opt_.dumpDir.empty())
        return true;
    using korvex::FlashPart;
    bool ok = writeFile(opt_.dumpDir + "/part1.bin", model_.flash(FlashPart::Part1));
    ok = writeFile(opt_.dumpDir + "/part2.bin", model_.flash(FlashPart::Part2)) && ok;
    std::string log;
    char line[96];
    for (const korvex::RecordedCommand &c : model_.commands()) {
        std::snprintf(line, sizeof line, "seq=%02X code=%02X length=%u payload=%zu report=%zu\n",
                      c.seq, c.code, unsigned(c.length), c.payload.size(), c.reportLength);
        log += line;
    }
    std::snprintf(line, sizeof line, "taken=%zu replies=%zu dropped=%zu readback_offset=%zu\n",
                  model_.commandsTaken(), model_.repliesSent(), model_.repliesDropped(),
                  model_.readBackOffset());
    log += line;
    return writeFile(opt_.dumpDir + "/commands.log", std::vector<uint8_t>(log.begin(), log.end())) && ok;
}

bool loadReadBackSource(const std::string &path, korvex::KorvexDeviceModel &model)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "korvex-sim: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    model.setReadBackSource(std::move(bytes));
    return true;
}

int blockTerminationSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        return -1;
    return signalfd(-1, &set, SFD_CLOEXEC);
}

// Serves the device until a termination signal arrives or the device vanishes.
int serve(int uhidFd, int sigFd, Simulator &sim)
{
    uhid_event ev{};
    for (;;) {
        const int waitMs = sim.sendDueReplies();
        pollfd fds[2] = {{uhidFd, POLLIN, 0}, {sigFd, POLLIN, 0}};
        const int n = poll(fds, 2, waitMs);
        if (n < 0 && errno != EINTR) {
            std::fprintf(stderr, "korvex-sim: poll failed: %s\n", std::strerror(errno));
            return 1;
        }
        if (n <= 0)
            continue;
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            (void)!read(sigFd, &info, sizeof info);
            std::fprintf(stderr, "korvex-sim: signal %u, removing the device\n", info.ssi_signo);
            return 0;
        }
        if (fds[0].revents & (POLLERR | POLLHUP)) {
            std::fprintf(stderr, "korvex-sim: /dev/uhid closed\n");
            return 1;
        }
        if (fds[0].revents & POLLIN) {
            const ssize_t len = read(uhidFd, &ev, sizeof ev);
            if (len < 0 && errno != EINTR && errno != EAGAIN) {
                std::fprintf(stderr, "korvex-sim: reading /dev/uhid failed: %s\n", std::strerror(errno));
                return 1;
            }
            if (len > 0 && !sim.handleEvent(reinterpret_cast<const uint8_t *>(&ev), size_t(len))) {
                std::fprintf(stderr, "korvex-sim: unplugging after %zu commands\n",
                             sim.model().commandsTaken());
                return 0;
            }
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    if (!parseOptions(argc, argv, opt))
        return 2;
    const int sigFd = blockTerminationSignals();
    if (sigFd < 0) {
        std::fprintf(stderr, "korvex-sim: cannot watch signals: %s\n", std::strerror(errno));
        return 1;
    }
    const int fd = open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "korvex-sim: cannot open /dev/uhid: %s (the uhid module and "
                             "root rights are needed)\n", std::strerror(errno));
        return 1;
    }
    Simulator sim(fd, opt);
    if (!opt.readBackFile.empty() && !loadReadBackSource(opt.readBackFile, sim.model()))
        return 1;
    if (!createDevice(fd, opt))
        return 1;
    std::printf("korvex-sim: %s (Serial=%s) %04X:%04X, input report %zu bytes\n",
                opt.product.c_str(), opt.serial.c_str(), kVendorId, opt.productId, opt.inputLength);
    std::fflush(stdout);
    const int rc = serve(fd, sigFd, sim);
    sim.destroy();
    const bool saved = sim.saveDump();
    close(fd);
    close(sigFd);
    return rc != 0 ? rc : (saved ? 0 : 1);
}
