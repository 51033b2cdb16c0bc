// korvex-sim: virtual Korvex devices on the kernel's HID stack.
//
// Creates a HID device through /dev/uhid (bus USB, vendor 04B4, product 00F8 or
// 00F9, 128-byte input and 516-byte output reports without report IDs) and
// answers every output report with the simulated device model, so that the tool
// can be tried, and tested end to end, with no hardware:
//
//   sudo build/bin/korvex-sim &  # then start build/bin/korvex-tool
//
// It runs until SIGTERM or SIGINT and then destroys the device. With --dump-dir
// it saves what it received on exit: part1.bin, part2.bin, fpga.bin and commands.log.
//
// Two modes test the host's handling of devices that come and go:
// - --hub N: N devices behind one simulated hub (serials SERIAL-1 .. SERIAL-N).
//   They all vanish at the same instant: on SIGTERM/SIGINT, or as soon as one
//   of them has taken the --unplug-after number of commands.
// - --flap N: the device (or every hub device) is created and destroyed N
//   times in a tight loop, alive for a random 0-20 ms and gone for another
//   random 0-20 ms each cycle; it answers commands while it is alive.
// - --replace N: device A (the given serial and product) and device B (serial
//   with "-B", the other product: 00F9 for 00F8 and the other way, or the
//   product --replace-pid gives) take turns N times: A is
//   destroyed and B created at once, and back, so that the newcomer gets the hidraw node the other
//   one just left. Each is alive a random 30-400 ms. --dump-dir gets DIR/A and DIR/B: what each one
//   received.
//
// --usb makes real USB units instead: HID gadgets through configfs (libcomposite,
// usb_f_hid) on dummy_hcd's controllers, which the host enumerates as units on a
// cable (usbcore, usbhid, hidraw): each at its own port, with USB strings and a
// release number. --hub N then gives N units, each on its own free controller.
// SIGTERM is a soft disconnect: the units leave their ports at once.
// --vanish-in-chunk N makes a unit go in the middle of the host's write of its
// Nth download chunk (usb_gadget_sim_device.h).
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <linux/uhid.h>

#include "sim/command_log.h"
#include "sim/korvex_device_model.h"
#include "sim/korvex_sim_usb.h"
#include "sim/uhid_sim_device.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvex::UhidSimDevice;

constexpr unsigned long kMaxHubDevices = 16;
constexpr unsigned long kMaxFlapCycles = 1000000;
constexpr int kMaxFlapPhaseMs = 20; // each flap phase lasts 0..20 ms
constexpr unsigned long kMaxReplaceCycles = 100000;
constexpr uint16_t kProductA = 0x00F8;
constexpr uint16_t kProductB = 0x00F9;
constexpr int kMinReplacePhaseMs = 30; // each device of --replace lives 30..400 ms
constexpr int kMaxReplacePhaseMs = 400;

struct Options {
    korvex::UhidDeviceSetup setup;
    int readBackCount = -1; // -1: the model's default
    uint32_t delayMs = 0;
    size_t dropEvery = 0;     // drop the reply of every Nth command
    size_t dropAfter = 0;     // drop every reply after N commands
    size_t unplugAfter = 0;   // vanish after N commands
    size_t hubDevices = 0;    // 0: one device, no hub
    size_t flapCycles = 0;    // 0: no flapping
    size_t replaceCycles = 0; // 0: no A/B replacement
    int replacePid = -1;      // B's product ID in --replace; -1: the other product
    bool seedGiven = false;
    uint32_t seed = 0;
    std::string dumpDir;
    std::string commandLog; // --command-log: every command as it comes
    std::string readBackFile;
    // The read-back: part2 as flash (default) or the old pattern.
    korvex::ReadBackMode readBackMode = korvex::ReadBackMode::Region;
    size_t wrongByteAt = SIZE_MAX; // --wrong-byte-at: part2 keeps a wrong byte
    bool usb = false;              // --usb: HID gadgets on dummy_hcd instead of uhid
    korvex::UsbGadgetSetup usbSetup;
};

void usage()
{
    std::fprintf(
        stderr,
        "usage: korvex-sim [--pid 0xF8|0xF9] [--input-len 129|65] [--count N]\n"
        "                  [--delay-ms MS] [--drop-every N] [--drop-after N]\n"
        "                  [--unplug-after N] [--serial TEXT] [--product TEXT]\n"
        "                  [--dump-dir DIR] [--command-log FILE] [--readback-file FILE]\n"
        "                  [--readback region|pattern] [--wrong-byte-at OFFSET]\n"
        "                  [--hub N] [--flap N] [--replace N] [--replace-pid PID]\n"
        "                  [--seed N]\n"
        "       korvex-sim --usb [--udc NAME] [--manufacturer TEXT] [--bcd 0xNNNN]\n"
        "                  [--report-length N] [--vanish-in-chunk N]\n"
        "                  [the options above but --flap/--replace]\n"
        "Creates a virtual Korvex device through /dev/uhid until SIGTERM/SIGINT.\n"
        "  --usb      a USB unit instead: a HID gadget on a dummy_hcd controller (the\n"
        "             first free one, or --udc NAME), at its own USB port; SIGTERM\n"
        "             unplugs it (a soft disconnect). --report-length: the gadget's\n"
        "             packet size (default 128)\n"
        "  --vanish-in-chunk N  with --usb: when the Nth download chunk (0x11, the\n"
        "             first is 1, counted over all parts) begins to arrive, the unit\n"
        "             stops reading it, so the host's write of it stays in flight;\n"
        "             200 ms later it unplugs as on SIGTERM and prints when each\n"
        "             step came (seconds since boot). --report-length at most 128\n"
        "  --hub N    N devices (1..16), serials SERIAL-1..SERIAL-N, that all vanish at\n"
        "             once on SIGTERM/SIGINT or when one has taken --unplug-after commands;\n"
        "             --dump-dir then gets one folder per device (DIR/1 .. DIR/N)\n"
        "  --flap N   create and destroy the device(s) N times in a tight loop, each\n"
        "             phase lasting a random 0-20 ms, then exit\n"
        "  --replace N  device A (--serial, --pid) and B (serial + \"-B\", the other\n"
        "             product) take turns N times,\n"
        "             each destroy followed at once by the other's create (30-400 ms\n"
        "             each), then exit; --dump-dir gets DIR/A and DIR/B\n"
        "  --replace-pid PID  B's product ID in --replace (default: the other one;\n"
        "             A's own makes B tell from A only by its sysfs path)\n"
        "  --seed N   seed of the flap or replace timing (default: random, printed)\n"
        "  --readback region: the read-back returns part2 as flash (erased to FF,\n"
        "             then the written chunks; the default); pattern: the written\n"
        "             chunks, then a fixed pattern up to 1 MiB\n"
        "  --wrong-byte-at OFFSET  part2 keeps a wrong byte at OFFSET (a verify fails)\n"
        "  --command-log FILE  appends one line per command taken, as it comes:\n"
        "             code=CC length=N [chunk=K] serial=TEXT\n");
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

// Stores a counting option's value. False: not such an option or a bad value.
bool setCountOption(const std::string &name, const char *value, Options &o)
{
    unsigned long n = 0;
    if (name == "--drop-every" || name == "--drop-after" || name == "--unplug-after") {
        if (!parseNumber(value, 1ul << 30, n))
            return false;
        (name == "--drop-every"   ? o.dropEvery
         : name == "--drop-after" ? o.dropAfter
                                  : o.unplugAfter) = n;
    } else if (name == "--vanish-in-chunk") {
        if (!parseNumber(value, 1ul << 30, n) || n < 1)
            return false;
        o.usbSetup.vanishInChunk = n;
    } else if (name == "--hub") {
        if (!parseNumber(value, kMaxHubDevices, n) || n < 1)
            return false;
        o.hubDevices = n;
    } else if (name == "--flap") {
        if (!parseNumber(value, kMaxFlapCycles, n) || n < 1)
            return false;
        o.flapCycles = n;
    } else if (name == "--replace") {
        if (!parseNumber(value, kMaxReplaceCycles, n) || n < 1)
            return false;
        o.replaceCycles = n;
    } else if (name == "--replace-pid") {
        if (!parseNumber(value, 0xFFFF, n))
            return false;
        o.replacePid = int(n);
    } else if (name == "--seed") {
        if (!parseNumber(value, 0xFFFFFFFFul, n))
            return false;
        o.seed = uint32_t(n);
        o.seedGiven = true;
    } else {
        return false;
    }
    return true;
}

// Stores one option's value. False: unknown option or bad value.
bool setOption(const std::string &name, const char *value, Options &o)
{
    unsigned long n = 0;
    if (name == "--pid") {
        if (!parseNumber(value, 0xFFFF, n))
            return false;
        o.setup.productId = uint16_t(n);
    } else if (name == "--input-len") {
        if (!parseNumber(value, UHID_DATA_MAX + 1, n) || n < 2)
            return false;
        o.setup.inputLength = n;
    } else if (name == "--count") {
        if (!parseNumber(value, 0xFFFF, n))
            return false;
        o.readBackCount = int(n);
    } else if (name == "--delay-ms") {
        if (!parseNumber(value, 600000, n))
            return false;
        o.delayMs = uint32_t(n);
    } else if (name == "--serial") {
        o.setup.serial = value;
    } else if (name == "--product") {
        o.setup.product = value;
    } else if (name == "--dump-dir") {
        o.dumpDir = value;
    } else if (name == "--command-log") {
        o.commandLog = value;
    } else if (name == "--readback-file") {
        o.readBackFile = value;
    } else if (name == "--readback") {
        const std::string mode = value;
        if (mode != "region" && mode != "pattern")
            return false;
        o.readBackMode = mode == "region" ? korvex::ReadBackMode::Region
                                          : korvex::ReadBackMode::Pattern;
    } else if (name == "--udc") {
        o.usbSetup.udc = value;
    } else if (name == "--manufacturer") {
        o.usbSetup.manufacturer = value;
    } else if (name == "--bcd") {
        if (!parseNumber(value, 0xFFFF, n))
            return false;
        o.usbSetup.bcdDevice = uint16_t(n);
    } else if (name == "--report-length") {
        if (!parseNumber(value, 1024, n) || n < 1)
            return false;
        o.usbSetup.reportLength = n;
    } else if (name == "--wrong-byte-at") {
        if (!parseNumber(value, korvex::kModelFlashCapacity - 1, n))
            return false;
        o.wrongByteAt = n;
    } else {
        return setCountOption(name, value, o);
    }
    return true;
}

// Returns false (after telling why) on a bad command line.
bool parseOptions(int argc, char **argv, Options &o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "-h" || name == "--help") {
            usage();
            std::exit(0);
        }
        if (name == "--usb") {
            o.usb = true;
            continue;
        }
        if (name.rfind("--", 0) != 0 || i + 1 >= argc) {
            std::fprintf(stderr, "korvex-sim: %s: not an option with a value\n", name.c_str());
            usage();
            return false;
        }
        const char *value = argv[++i];
        if (!setOption(name, value, o)) {
            std::fprintf(stderr, "korvex-sim: unknown option or bad value: %s %s\n", name.c_str(),
                         value);
            usage();
            return false;
        }
    }
    return true;
}

bool loadReadBackSource(const std::string &path, korvex::KorvexDeviceModel &model)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "korvex-sim: cannot read %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                               std::istreambuf_iterator<char>());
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

using Devices = std::vector<std::unique_ptr<UhidSimDevice>>;

// The devices as the options describe them, each on its own /dev/uhid
// descriptor and set up, but not yet created. Empty on failure (told).
Devices makeDevices(const Options &o, korvex::CommandLog &log)
{
    korvex::UhidReplyRules rules;
    rules.inputDataSize = o.setup.inputLength - 1;
    rules.dropEvery = o.dropEvery;
    rules.dropAfter = o.dropAfter;
    Devices devs;
    const size_t count = o.replaceCycles > 0 ? 2 : std::max<size_t>(o.hubDevices, 1);
    for (size_t i = 0; i < count; ++i) {
        korvex::UhidDeviceSetup setup = o.setup;
        if (o.hubDevices > 0)
            setup.serial += "-" + std::to_string(i + 1);
        if (o.replaceCycles > 0 && i == 1) {
            setup.serial += "-B";
            setup.productId = o.replacePid >= 0              ? uint16_t(o.replacePid)
                              : setup.productId == kProductA ? kProductB
                                                             : kProductA;
        }
        auto dev = std::make_unique<UhidSimDevice>(setup, rules);
        dev->model().faults().replyDelayMs = o.delayMs;
        dev->model().faults().unplugAfterCommands = o.unplugAfter;
        if (o.readBackCount >= 0)
            dev->model().setReadBackCount(uint16_t(o.readBackCount));
        dev->model().setReadBackMode(o.readBackMode);
        dev->model().setWrongByteAt(o.wrongByteAt);
        dev->setQuiet(o.flapCycles > 0 || o.replaceCycles > 0);
        if (log.isOpen())
            log.attach(dev->model(), setup.serial);
        if (!dev->openUhid()
            || (!o.readBackFile.empty() && !loadReadBackSource(o.readBackFile, dev->model()))) {
            std::fprintf(stderr, "korvex-sim: %s\n", dev->error().c_str());
            return {};
        }
        devs.push_back(std::move(dev));
    }
    return devs;
}

bool createAll(Devices &devs)
{
    for (auto &d : devs) {
        if (!d->create()) {
            std::fprintf(stderr, "korvex-sim: creating %s: %s\n", d->setup().serial.c_str(),
                         d->error().c_str());
            return false;
        }
    }
    return true;
}

// Destroys every device back to back: they vanish at the same instant.
void destroyAll(Devices &devs)
{
    for (auto &d : devs) {
        if (!d->destroy())
            std::fprintf(stderr, "korvex-sim: %s\n", d->error().c_str());
    }
}

enum class ServeEnd { Signal, Unplug, Deadline, Failure };

int msUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline
                                                                            - Clock::now());
    return int(std::max<long long>(left.count(), 0));
}

// Takes the signal that woke the loop and tells which one it was.
void takeSignal(int sigFd)
{
    signalfd_siginfo info{};
    (void)!read(sigFd, &info, sizeof info);
    std::fprintf(stderr, "korvex-sim: signal %u, removing the device\n", info.ssi_signo);
}

// Serves the devices until a termination signal, a device's unplug, a uhid
// failure or (when withDeadline) the deadline.
ServeEnd serve(Devices &devs, int sigFd, bool withDeadline, Clock::time_point deadline)
{
    std::vector<pollfd> fds(devs.size() + 1);
    for (;;) {
        int waitMs = UhidSimDevice::kMaxIdleWaitMs;
        for (auto &d : devs)
            waitMs = std::min(waitMs, d->sendDueReplies());
        if (withDeadline) {
            if (Clock::now() >= deadline)
                return ServeEnd::Deadline;
            waitMs = std::min(waitMs, msUntil(deadline));
        }
        fds[0] = {sigFd, POLLIN, 0};
        for (size_t i = 0; i < devs.size(); ++i)
            fds[i + 1] = {devs[i]->fd(), POLLIN, 0};
        const int n = poll(fds.data(), fds.size(), waitMs);
        if (n < 0 && errno != EINTR) {
            std::fprintf(stderr, "korvex-sim: poll failed: %s\n", std::strerror(errno));
            return ServeEnd::Failure;
        }
        if (n <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            takeSignal(sigFd);
            return ServeEnd::Signal;
        }
        for (size_t i = 0; i < devs.size(); ++i) {
            UhidSimDevice &d = *devs[i];
            if (fds[i + 1].revents & (POLLERR | POLLHUP)) {
                std::fprintf(stderr, "korvex-sim: /dev/uhid closed\n");
                return ServeEnd::Failure;
            }
            if ((fds[i + 1].revents & POLLIN) && !d.takeEvents()) {
                if (!d.unplugRequested()) {
                    std::fprintf(stderr, "korvex-sim: %s\n", d.error().c_str());
                    return ServeEnd::Failure;
                }
                std::fprintf(stderr, "korvex-sim: %s unplugging after %zu commands\n",
                             d.setup().serial.c_str(), d.model().commandsTaken());
                return ServeEnd::Unplug;
            }
        }
    }
}

void announce(const Devices &devs)
{
    for (const auto &d : devs) {
        const korvex::UhidDeviceSetup &s = d->setup();
        std::printf("korvex-sim: %s (Serial=%s) %04X:%04X, input report %zu bytes\n",
                    s.product.c_str(), s.serial.c_str(), s.vendorId, s.productId, s.inputLength);
    }
    std::fflush(stdout);
}

// Plugs and unplugs the devices cycles times. 0 when every cycle ran.
int flap(Devices &devs, int sigFd, size_t cycles, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> phaseMs(0, kMaxFlapPhaseMs);
    std::printf("korvex-sim: flapping %zu times (seed %u)\n", cycles, seed);
    std::fflush(stdout);
    for (size_t i = 0; i < cycles; ++i) {
        if (!createAll(devs))
            return 1;
        ServeEnd end = serve(devs, sigFd, true,
                             Clock::now() + std::chrono::milliseconds(phaseMs(rng)));
        destroyAll(devs);
        if (end == ServeEnd::Deadline || end == ServeEnd::Unplug)
            end = serve(devs, sigFd, true, Clock::now() + std::chrono::milliseconds(phaseMs(rng)));
        if (end == ServeEnd::Signal)
            return 0;
        if (end == ServeEnd::Failure)
            return 1;
    }
    std::printf("korvex-sim: %zu flaps done\n", cycles);
    std::fflush(stdout);
    return 0;
}

// One turn of --replace: from is destroyed and to created at once (to gets the
// node from just left), then to serves for phaseMs.
ServeEnd replaceOnce(Devices &devs, UhidSimDevice &from, UhidSimDevice &to, int sigFd, int phaseMs)
{
    if (!from.destroy()) {
        std::fprintf(stderr, "korvex-sim: %s\n", from.error().c_str());
        return ServeEnd::Failure;
    }
    if (!to.create()) {
        std::fprintf(stderr, "korvex-sim: creating %s: %s\n", to.setup().serial.c_str(),
                     to.error().c_str());
        return ServeEnd::Failure;
    }
    // A device that asks to be unplugged (--unplug-after) ends its turn early.
    const ServeEnd end = serve(devs, sigFd, true,
                               Clock::now() + std::chrono::milliseconds(phaseMs));
    return end == ServeEnd::Unplug ? ServeEnd::Deadline : end;
}

// --replace: A and B take turns cycles times. 0 when every turn ran.
int replaceLoop(Devices &devs, int sigFd, size_t cycles, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> phaseMs(kMinReplacePhaseMs, kMaxReplacePhaseMs);
    UhidSimDevice &a = *devs[0];
    UhidSimDevice &b = *devs[1];
    std::printf("korvex-sim: replacing %s by %s %zu times (seed %u)\n", a.setup().serial.c_str(),
                b.setup().serial.c_str(), cycles, seed);
    std::fflush(stdout);
    if (!a.create())
        return 1;
    ServeEnd end = serve(devs, sigFd, true, Clock::now() + std::chrono::milliseconds(phaseMs(rng)));
    for (size_t i = 0; i < cycles && end == ServeEnd::Deadline; ++i) {
        end = replaceOnce(devs, a, b, sigFd, phaseMs(rng));
        if (end == ServeEnd::Deadline && i + 1 < cycles)
            end = replaceOnce(devs, b, a, sigFd, phaseMs(rng));
    }
    if (end == ServeEnd::Failure)
        return 1;
    std::printf("korvex-sim: %s replacements done\n", end == ServeEnd::Signal ? "stopped;" : "all");
    std::fflush(stdout);
    return 0;
}

// Saves each device's dump: into dir, with a hub into dir/1 .. dir/N, with
// --replace into dir/A and dir/B.
bool saveDumps(const Devices &devs, const Options &o)
{
    if (o.dumpDir.empty())
        return true;
    bool ok = true;
    for (size_t i = 0; i < devs.size(); ++i) {
        std::string dir = o.dumpDir;
        if (o.hubDevices > 0 || o.replaceCycles > 0) {
            dir += "/"
                   + (o.replaceCycles > 0 ? std::string(i == 0 ? "A" : "B")
                                          : std::to_string(i + 1));
            if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
                std::fprintf(stderr, "korvex-sim: cannot create %s: %s\n", dir.c_str(),
                             std::strerror(errno));
                ok = false;
                continue;
            }
        }
        ok = devs[i]->saveDump(dir) && ok;
    }
    return ok;
}

} // namespace

// --usb: the units as HID gadgets; the options that apply to them.
int runUsb(const Options &opt, int sigFd, korvex::CommandLog &log)
{
    if (opt.flapCycles > 0 || opt.replaceCycles > 0 || opt.dropEvery > 0 || opt.dropAfter > 0
        || !opt.readBackFile.empty()) {
        std::fprintf(stderr, "korvex-sim: --usb takes no --flap, --replace, --drop-every, "
                             "--drop-after or --readback-file\n");
        return 2;
    }
    if (opt.usbSetup.vanishInChunk > 0
        && opt.usbSetup.reportLength > korvex::UsbGadgetSimDevice::kMaxVanishReportLength) {
        std::fprintf(stderr,
                     "korvex-sim: --vanish-in-chunk needs a --report-length of at most %zu: "
                     "with longer packets a chunk fits the gadget's queued OUT requests and "
                     "its write ends\n",
                     korvex::UsbGadgetSimDevice::kMaxVanishReportLength);
        return 2;
    }
    korvex::UsbRunOptions u;
    u.setup = opt.usbSetup;
    u.setup.vendorId = opt.setup.vendorId;
    u.setup.productId = opt.setup.productId;
    u.setup.product = opt.setup.product;
    u.setup.serial = opt.setup.serial;
    u.setup.inputDataSize = opt.setup.inputLength - 1;
    u.units = opt.hubDevices;
    u.delayMs = opt.delayMs;
    u.unplugAfter = opt.unplugAfter;
    u.readBackCount = opt.readBackCount;
    u.readBackMode = opt.readBackMode;
    u.wrongByteAt = opt.wrongByteAt;
    u.dumpDir = opt.dumpDir;
    u.commandLog = log.isOpen() ? &log : nullptr;
    return korvex::runUsbUnits(u, sigFd);
}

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
    korvex::CommandLog log;
    std::string error;
    if (!opt.commandLog.empty() && !log.open(opt.commandLog, error)) {
        std::fprintf(stderr, "korvex-sim: %s\n", error.c_str());
        close(sigFd);
        return 1;
    }
    if (!opt.usb && opt.usbSetup.vanishInChunk > 0) {
        std::fprintf(stderr, "korvex-sim: --vanish-in-chunk needs --usb\n");
        close(sigFd);
        return 2;
    }
    if (opt.usb) {
        const int rc = runUsb(opt, sigFd, log);
        close(sigFd);
        return rc;
    }
    Devices devs = makeDevices(opt, log);
    if (devs.empty())
        return 1;
    int rc = 0;
    if (opt.replaceCycles > 0) {
        announce(devs);
        rc = replaceLoop(devs, sigFd, opt.replaceCycles,
                         opt.seedGiven ? opt.seed : std::random_device{}());
    } else if (opt.flapCycles > 0) {
        announce(devs);
        rc = flap(devs, sigFd, opt.flapCycles, opt.seedGiven ? opt.seed : std::random_device{}());
    } else {
        if (!createAll(devs))
            return 1;
        announce(devs);
        const ServeEnd end = serve(devs, sigFd, false, Clock::now());
        if (end == ServeEnd::Unplug && devs.size() > 1)
            std::fprintf(stderr, "korvex-sim: the hub is pulled: %zu devices vanish\n",
                         devs.size());
        rc = end == ServeEnd::Failure ? 1 : 0;
    }
    destroyAll(devs);
    const bool saved = saveDumps(devs, opt);
    devs.clear();
    close(sigFd);
    return rc != 0 ? rc : (saved ? 0 : 1);
}
