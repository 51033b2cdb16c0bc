/*
 * Puts the simulated device on the kernel's HID stack through /dev/uhid and carries events between
 * that descriptor and the model. openUhid has to succeed before create, which registers the device
 * and reconnects the model. takeEvents then passes each event it reads to handleUhidEvent and
 * queues the answers with a due time, and sendDueReplies writes them once they are due. destroy
 * drops the queue but keeps the descriptor and the model, so create can follow again. Nothing here
 * locks, so calls on one device must not overlap.
 */
#include "sim/uhid_sim_device.h"

#include <fcntl.h>
#include <linux/uhid.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace korvex {

namespace {

constexpr uint16_t kBusUsb = 0x03; // BUS_USB of linux/input.h
constexpr uint16_t kDeviceVersion = 0x0100;
constexpr size_t kOutputReportDataSize = 516; // output report without the report ID
constexpr int kMaxEventsPerWake = 64;         // then the poll loop looks at the others

} // namespace

// A vendor-defined application collection: one input report of inputDataSize
// bytes and one output report of 516 bytes, both without report IDs.
std::vector<uint8_t> korvexReportDescriptor(size_t inputDataSize)
{
    // A Report Count item with a two-byte value, low byte first: 516 is 0x0204 and gives 96 04 02.
    // A count above 65535 does not fit.
    auto count = [](size_t n) {
        return std::vector<uint8_t>{0x96, uint8_t(n & 0xFF), uint8_t(n >> 8)};
    };
    std::vector<uint8_t> d = {
        0x06, 0x00, 0xFF, // Usage Page (vendor 0xFF00)
        0x09, 0x01,       // Usage (1)
        0xA1, 0x01,       // Collection (Application)
        0x15, 0x00,       //   Logical Minimum (0)
        0x26, 0xFF, 0x00, //   Logical Maximum (255)
        0x75, 0x08,       //   Report Size (8 bits)
    };
    auto in = count(inputDataSize);
    d.insert(d.end(), in.begin(), in.end());     // Report Count (input)
    // Usage is a local item that each main item uses up, so it is given again for the output; the
    // logical range and report size are global and carry over.
    d.insert(d.end(), {0x09, 0x01, 0x81, 0x02}); // Usage (1), Input (Data,Var,Abs)
    auto out = count(kOutputReportDataSize);
    d.insert(d.end(), out.begin(), out.end());   // Report Count (output)
    d.insert(d.end(), {0x09, 0x01, 0x91, 0x02}); // Usage (1), Output (Data,Var,Abs)
    d.push_back(0xC0);                           // End Collection
    return d;
}

namespace {

// room must be at least 1, as one byte is kept for the terminator: a field of 64 holds 63
// characters and longer text is cut.
void copyText(uint8_t *dest, size_t room, const std::string &text)
{
    const size_t n = std::min(room - 1, text.size());
    std::memcpy(dest, text.data(), n);
    dest[n] = 0;
}

bool writeFile(const std::string &path, const std::vector<uint8_t> &bytes, std::string &error)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    // Closing before the check flushes what is still buffered, so a full disk counts as a failure
    // too. The stream's error state is sticky, so this one check also covers the open and the
    // write.
    f.close();
    if (!f) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::string commandLog(const KorvexDeviceModel &model)
{
    std::string log;
    char line[96];
    for (const RecordedCommand &c : model.commands()) {
        std::snprintf(line, sizeof line, "seq=%02X code=%02X length=%u payload=%zu report=%zu\n",
                      c.seq, c.code, unsigned(c.length), c.payload.size(), c.reportLength);
        log += line;
    }
    std::snprintf(line, sizeof line, "taken=%zu replies=%zu dropped=%zu readback_offset=%zu\n",
                  model.commandsTaken(), model.repliesSent(), model.repliesDropped(),
                  model.readBackOffset());
    return log + line;
}

} // namespace

bool saveModelDump(const KorvexDeviceModel &model, const std::string &dir)
{
    std::string error;
    bool ok = writeFile(dir + "/part1.bin", model.flash(FlashPart::Part1), error);
    // The call stands to the left of && ok so that it runs even after an earlier failure: all four
    // files are attempted, and error keeps the message of the last one that failed.
    ok = writeFile(dir + "/part2.bin", model.flash(FlashPart::Part2), error) && ok;
    ok = writeFile(dir + "/fpga.bin", model.configuredBitstream(), error) && ok;
    const std::string log = commandLog(model);
    ok = writeFile(dir + "/commands.log", std::vector<uint8_t>(log.begin(), log.end()), error)
         && ok;
    if (!ok)
        std::fprintf(stderr, "korvex-sim: %s\n", error.c_str());
    return ok;
}

UhidSimDevice::UhidSimDevice(UhidDeviceSetup setup, UhidReplyRules rules)
    : setup_(std::move(setup)), rules_(rules), readBuffer_(sizeof(uhid_event))
{
}

UhidSimDevice::~UhidSimDevice()
{
    // Has to come before the close, as the destroy event is written to the same descriptor.
    destroy();
    if (fd_ >= 0)
        ::close(fd_);
}

bool UhidSimDevice::failWith(const std::string &what, int code)
{
    error_ = what + ": " + std::strerror(code);
    return false;
}

bool UhidSimDevice::openUhid()
{
    // Non-blocking, so that takeEvents ends with EAGAIN once the queue is empty instead of holding
    // up the loop.
    fd_ = ::open("/dev/uhid", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0)
        return failWith("cannot open /dev/uhid (the uhid module and root rights are needed)",
                        errno);
    return true;
}

bool UhidSimDevice::writeBytes(const void *bytes, size_t len)
{
    ssize_t n = -1;
    do {
        n = ::write(fd_, bytes, len);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return failWith("writing to /dev/uhid failed", errno);
    // A partial write is not continued: uhid takes each write as one event, so the remaining bytes
    // would be read as the start of a new one.
    if (size_t(n) != len)
        return failWith("writing to /dev/uhid failed", EIO);
    return true;
}

bool UhidSimDevice::create()
{
    if (created_)
        return true;
    const auto ev = std::make_unique<uhid_event>();
    std::memset(ev.get(), 0, sizeof *ev);
    ev->type = UHID_CREATE2;
    auto &c = ev->u.create2;
    copyText(c.name, sizeof c.name, setup_.product);
    copyText(c.phys, sizeof c.phys, "korvex-sim");
    copyText(c.uniq, sizeof c.uniq, setup_.serial);
    // inputLength counts the report ID and the descriptor does not: 129 becomes 128. A length of 0
    // would wrap around, so it must be at least 1.
    const auto desc = korvexReportDescriptor(setup_.inputLength - 1);
    // The descriptor is 29 bytes long whatever the input size, far less than rd_data holds, so the
    // copy needs no bound.
    std::memcpy(c.rd_data, desc.data(), desc.size());
    c.rd_size = uint16_t(desc.size());
    c.bus = kBusUsb;
    c.vendor = setup_.vendorId;
    c.product = setup_.productId;
    c.version = kDeviceVersion;
    c.country = 0;
    if (!writeBytes(ev.get(), sizeof *ev))
        return false;
    // Set only after the kernel has taken the event, so a failed create can simply be tried again.
    created_ = true;
    unplugRequested_ = false;
    model_.reconnect(); // after an "unplug after N commands" it is plugged in again
    return true;
}

bool UhidSimDevice::destroy()
{
    if (!created_)
        return true;
    // Cleared before the write, so the device counts as gone even if that fails, and the
    // destructor does not send a second destroy.
    created_ = false;
    // A reply left in the queue would go out to the next device created on this descriptor.
    pending_.clear();
    uhid_event ev{};
    ev.type = UHID_DESTROY;
    return writeBytes(&ev, sizeof ev);
}

void UhidSimDevice::handle(const uint8_t *data, size_t len)
{
    const UhidEventResult r = handleUhidEvent(model_, rules_, data, len);
    if (!quiet_ && (r.kind == UhidEventKind::Start || r.kind == UhidEventKind::Stop))
        std::fprintf(stderr, "korvex-sim: %s %s\n", setup_.serial.c_str(),
                     r.kind == UhidEventKind::Start ? "started" : "stopped");
    if (r.refused)
        std::fprintf(stderr,
                     "korvex-sim: the model refused command %zu; uhid cannot "
                     "fail a write, so it is only left unanswered\n",
                     r.commandIndex);
    // Replies queued by earlier commands stay in pending_ here; destroy clears them.
    if (r.unplug) {
        unplugRequested_ = true;
        return;
    }
    const auto now = SteadyClock::now();
    for (const UhidOutgoing &out : r.events) {
        PendingEvent p{now + std::chrono::milliseconds(out.delayMs), out.bytes};
        // Replies keep their order: one is never sent before an earlier one.
        if (!pending_.empty() && p.due < pending_.back().due)
            p.due = pending_.back().due;
        // No entry is due before its predecessor, so sendDueReplies need only look at the front.
        // With a reply due at 50 ms queued, a new one due at 20 ms is moved to 50 ms.
        pending_.push_back(std::move(p));
    }
}

bool UhidSimDevice::takeEvents()
{
    // Events beyond the limit stay queued in the kernel for the next call. An interrupted read
    // uses up a round as well.
    for (int i = 0; i < kMaxEventsPerWake && !unplugRequested_; ++i) {
        const ssize_t len = ::read(fd_, readBuffer_.data(), readBuffer_.size());
        if (len < 0 && errno == EINTR)
            continue;
        if (len < 0 && errno == EAGAIN)
            return true;
        if (len < 0)
            return failWith("reading /dev/uhid failed", errno);
        if (len == 0)
            return true;
        handle(readBuffer_.data(), size_t(len));
    }
    // False here means an unplug, which leaves error_ untouched; the caller tells it from a read
    // failure by unplugRequested().
    return !unplugRequested_;
}

int UhidSimDevice::sendDueReplies()
{
    const auto now = SteadyClock::now();
    while (created_ && !pending_.empty() && pending_.front().due <= now) {
        // The entry leaves the queue before the write, so a failed write loses this one reply and
        // does not block those behind it.
        const std::vector<uint8_t> bytes = std::move(pending_.front().bytes);
        pending_.pop_front();
        if (!writeBytes(bytes.data(), bytes.size()))
            std::fprintf(stderr, "korvex-sim: %s\n", error_.c_str());
    }
    if (pending_.empty())
        return kMaxIdleWaitMs;
    // The cast cuts fractions, hence the added 1: with 2.4 ms left the wait is 3. Without it the
    // caller would wake too early and spin on waits of 0.
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(pending_.front().due - now).count()
        + 1;
    return int(std::clamp<long long>(wait, 0, kMaxIdleWaitMs));
}

bool UhidSimDevice::saveDump(const std::string &dir) const { return saveModelDump(model_, dir); }

} // namespace korvex
