// One simulated Korvex device on the kernel's HID stack: its own /dev/uhid
// descriptor, the device model behind it and the replies it has yet to send.
// The device can be created and destroyed again and again on one descriptor
// (korvex-sim's flap mode); the model keeps its state across those cycles.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "sim/korvex_device_model.h"
#include "sim/uhid_events.h"

namespace korvex {

// The report descriptor of a Korvex unit: a vendor-defined collection with an
// input report of inputDataSize bytes and a 516-byte output report, no report IDs.
std::vector<uint8_t> korvexReportDescriptor(size_t inputDataSize);
// part1.bin, part2.bin, fpga.bin (the bitstream last configured directly) and commands.log of a
// model into dir (which must exist).
bool saveModelDump(const KorvexDeviceModel &model, const std::string &dir);

struct UhidDeviceSetup {
    uint16_t vendorId = 0x04B4;
    uint16_t productId = 0x00F8;
    size_t inputLength = 129; // report ID counted, as the tool counts it
    std::string product = "Korvex Simulator";
    std::string serial = "KVX-SIM-0001";
};

class UhidSimDevice {
public:
    static constexpr int kMaxIdleWaitMs = 1000; // sendDueReplies() with nothing queued

    UhidSimDevice(UhidDeviceSetup setup, UhidReplyRules rules);
    ~UhidSimDevice(); // destroys the device and closes the descriptor
    UhidSimDevice(const UhidSimDevice &) = delete;
    UhidSimDevice &operator=(const UhidSimDevice &) = delete;

    // Each returns false on failure; error() then says what failed and why.
    bool openUhid();
    bool create();  // a no-op while created
    bool destroy(); // a no-op while not created; drops unsent replies
    // Reads and handles every event queued on the descriptor. False on a read
    // failure, or when the model asked the device to vanish (unplugRequested()).
    bool takeEvents();
    // Sends the replies that are due; returns the wait until the next one (ms),
    // at most kMaxIdleWaitMs.
    int sendDueReplies();
    // part1.bin, part2.bin, fpga.bin (the bitstream last configured directly) and commands.log into
    // dir (which must exist).
    bool saveDump(const std::string &dir) const;

    int fd() const { return fd_; }
    bool created() const { return created_; }
    bool unplugRequested() const { return unplugRequested_; }
    const UhidDeviceSetup &setup() const { return setup_; }
    KorvexDeviceModel &model() { return model_; }
    const std::string &error() const { return error_; }
    // Start and stop of the device by the kernel are told on stderr unless quiet.
    void setQuiet(bool quiet) { quiet_ = quiet; }

private:
    using SteadyClock = std::chrono::steady_clock;
    struct PendingEvent {
        SteadyClock::time_point due;
        std::vector<uint8_t> bytes;
    };

    bool writeBytes(const void *bytes, size_t len);
    bool failWith(const std::string &what, int code);
    void handle(const uint8_t *data, size_t len);

    UhidDeviceSetup setup_;
    UhidReplyRules rules_;
    KorvexDeviceModel model_;
    int fd_ = -1;
    bool created_ = false;
    bool unplugRequested_ = false;
    bool quiet_ = false;
    std::deque<PendingEvent> pending_; // kept in due order
    std::vector<uint8_t> readBuffer_;  // one struct uhid_event
    std::string error_;
};

} // namespace korvex
