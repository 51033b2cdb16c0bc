// One device as a flasher worker sees it. Each worker thread has its own HID
// controller; DeviceView is that controller's backend: it shows only the
// worker's device (while the coordinator says it is present) and opens it
// through the real backend. Every handle it opens goes through a DeviceTap,
// which records what was written and, in the fast mode, keeps a reply that
// was read before its command was written from acknowledging that command.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "device/hid_backend.h"

namespace korvex::flash {

// Shared by the writer handle (worker thread) and the reader handle (the HID
// controller's reader thread) of one device.
class DeviceTap {
public:
    explicit DeviceTap(bool fast) : fast_(fast) {}
    bool fast() const { return fast_; }

    // Writer side: called just before an output report goes out.
    void beforeWrite(const uint8_t *buf, size_t len);
    void afterWrite(bool ok, uint32_t error);
    // Reader side: true when the report just read may reach the channel.
    bool acceptReport();
    // Reader side: the reader has read everything that had arrived and now
    // waits for the next report / has stopped waiting.
    void readerDrained(bool drained);

    struct Counts {
        uint64_t writes = 0;        // output reports attempted
        uint64_t failedWrites = 0;
        uint64_t repliesPassed = 0; // input reports handed to the controller
        uint64_t repliesDropped = 0;// stale input reports held back (fast mode)
        uint32_t lastWriteError = 0;// errno-style code of the last failed write
        uint8_t lastCode = 0;       // command code of the last output report
        uint8_t lastPayload0 = 0;   // its first payload byte
    };
    Counts counts() const;

    // How long a write waits for the reader to take what has arrived before it.
    static constexpr int kDrainWaitMs = 20;

private:
    const bool fast_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    Counts counts_;
    uint64_t sendGen_ = 0;   // output reports written so far
    uint64_t ackedGen_ = 0;  // the write whose reply has been passed on
    bool drained_ = false;   // the reader waits on an empty queue now
};

class DeviceView final : public HidBackend {
public:
    DeviceView(HidBackend &real, HidDeviceInfo info, std::shared_ptr<DeviceTap> tap);

    std::vector<HidDeviceInfo> enumerate() override;
    std::unique_ptr<HidHandle> open(const QString &path, uint32_t *error) override;
    std::unique_ptr<HidHandle> openDevice(const HidDeviceInfo &device, uint32_t *error) override;
    void setChangeHandler(std::function<void()> handler) override;

    // The device has gone. Call on the worker's thread: the controller scans
    // at once and reports the removal.
    void markGone();
    bool present() const;
    const HidDeviceInfo &info() const { return info_; }

private:
    HidBackend &real_;
    const HidDeviceInfo info_;
    std::shared_ptr<DeviceTap> tap_;
    mutable std::mutex mutex_;
    bool present_ = true;
    std::function<void()> changeHandler_;
};

} // namespace korvex::flash
