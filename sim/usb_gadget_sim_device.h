// One simulated Korvex unit on a real USB bus without hardware: a HID gadget
// made through configfs (libcomposite, usb_f_hid) and bound to a device
// controller of dummy_hcd, whose host side then enumerates it like a unit on a
// cable (usbcore, usbhid, hidraw). The unit answers through the gadget's
// /dev/hidgN node with the same device model as the uhid simulator.
//
// The host sends each output report as one interrupt OUT transfer; the gadget
// reads it as requests of at most reportLength bytes and puts it back together
// (OutputReportAssembler). Each reply goes out as reads of at most
// reportLength bytes too, one request after the other.
//
// Unplugging is a soft disconnect: the gadget is unbound from its controller
// (the host sees the unit leave its port); remove() then takes the gadget's
// configfs tree down. A new unit can then be bound to the same controller: it
// arrives at the same port.
//
// A unit that vanishes in the middle of a chunk write (vanishInChunk): when
// the host's Nth download chunk begins to arrive, the gadget stops reading its
// OUT endpoint. The function has only a few OUT requests queued, so the rest
// of that transfer finds none and the host's write of the chunk stays blocked
// in usbhid's synchronous interrupt OUT transfer; kVanishWaitMs later the
// serving loop unplugs the unit as it does on SIGTERM.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "sim/chunk_vanish_trigger.h"
#include "sim/korvex_device_model.h"
#include "sim/output_report_assembler.h"

namespace korvex {

struct UsbGadgetSetup {
    uint16_t vendorId = 0x04B4;
    uint16_t productId = 0x00F8;
    uint16_t bcdDevice = 0x0100; // the release number, binary-coded decimal
    std::string manufacturer = "Korvex";
    std::string product = "Korvex Simulator";
    std::string serial = "KVX-SIM-0001";
    std::string udc;            // device controller (dummy_udc.N); empty: the first free one
    size_t inputDataSize = 128; // input report without the report ID
    // The HID function's report length: its endpoints' packet size and the
    // most one read or write of /dev/hidgN moves.
    size_t reportLength = 128;
    // Vanish while the host writes this download chunk (1 = the first); 0: never.
    size_t vanishInChunk = 0;
};

// When the unit left, in seconds since boot (CLOCK_BOOTTIME, the clock of
// /proc/uptime); 0 for a step not taken.
struct UsbLeaveTimes {
    double vanishBegan = 0; // the chosen chunk began to arrive; reading stopped
    double pullUpOff = 0;   // soft disconnect: the host sees the cable pulled
    double unbound = 0;     // the gadget is unbound from its controller
    double removed = 0;     // its configfs tree is gone
};

class UsbGadgetSimDevice {
public:
    static constexpr int kMaxIdleWaitMs = 1000;
    // How long the chosen chunk's write is left in flight before the unit
    // goes: far beyond the 2-15 ms one takes while the unit reads.
    static constexpr int kVanishWaitMs = 200;
    // The largest packet with which a chunk's transfer (516 bytes) outnumbers
    // the OUT requests the gadget function queues (4).
    static constexpr size_t kMaxVanishReportLength = 128;

    explicit UsbGadgetSimDevice(UsbGadgetSetup setup);
    ~UsbGadgetSimDevice(); // disconnects and removes the gadget
    UsbGadgetSimDevice(const UsbGadgetSimDevice &) = delete;
    UsbGadgetSimDevice &operator=(const UsbGadgetSimDevice &) = delete;

    // Each returns false on failure; error() then says what failed and why.
    bool create();     // the configfs tree, bound to a controller, /dev/hidgN open
    bool disconnect(); // unbinds the gadget: the host sees the unit go
    bool remove();     // disconnects, closes the node, removes the configfs tree
    // Reads every packet the host has sent; hands each whole output report to
    // the model. False on a read failure or when the model asked to vanish.
    bool takePackets();
    // Writes the reply packets that are due and that the gadget can take now.
    // Returns the wait until the next one (ms), at most kMaxIdleWaitMs.
    int sendDueReplies();
    bool wantsToWrite() const; // a packet is due and waits for the endpoint
    bool saveDump(const std::string &dir) const;
    // From the first output report taken to the last reply packet handed to the
    // endpoint (ms); 0 before any.
    double busyMs() const;
    // The times between one output report and the next (ms), in order.
    const std::vector<double> &cycleMs() const { return cycles_; }
    // The sizes of the reads the last whole output report came in, in order.
    const std::vector<size_t> &lastReportReads() const { return lastReads_; }

    int fd() const { return fd_; }
    const std::string &udc() const { return boundUdc_; }
    const std::string &nodePath() const { return node_; }
    bool unplugRequested() const { return unplugRequested_; }
    // The chosen chunk began to arrive: the unit reads no more and waits to go.
    bool vanishing() const { return vanish_.fired(); }
    // Until the unit is to go (ms, at least 0); kMaxIdleWaitMs when not vanishing.
    int msUntilVanish() const;
    const ChunkVanishTrigger &vanishTrigger() const { return vanish_; }
    const UsbLeaveTimes &leaveTimes() const { return leave_; }
    const UsbGadgetSetup &setup() const { return setup_; }
    KorvexDeviceModel &model() { return model_; }
    const std::string &error() const { return error_; }

private:
    using SteadyClock = std::chrono::steady_clock;
    struct PendingPacket {
        SteadyClock::time_point due;
        std::vector<uint8_t> bytes;
    };

    bool fail(const std::string &what, int code);
    bool makeTree();
    bool bind();
    bool openNode();
    ssize_t readPacket();
    void handleReport(const std::vector<uint8_t> &report);

    UsbGadgetSetup setup_;
    KorvexDeviceModel model_;
    OutputReportAssembler assembler_;
    std::string dir_; // the gadget's configfs folder
    std::string boundUdc_;
    std::string node_;
    int fd_ = -1;
    bool treeMade_ = false;
    bool unplugRequested_ = false;
    ChunkVanishTrigger vanish_;
    SteadyClock::time_point vanishBegan_{};
    UsbLeaveTimes leave_;
    std::deque<PendingPacket> pending_;
    SteadyClock::time_point firstReport_{};
    SteadyClock::time_point lastReply_{};
    SteadyClock::time_point lastReport_{};
    std::vector<double> cycles_;
    std::vector<size_t> reads_; // of the report under way
    std::vector<size_t> lastReads_;
    std::vector<uint8_t> readBuffer_;
    std::string error_;
};

} // namespace korvex
