// An in-process HID backend: devices plugged and unplugged by code, replies
// produced by a responder (usually the simulated Korvex device) and released
// on an injected clock. Used by the tests, the benchmark and demos.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "device/event_pump.h"
#include "device/hid_backend.h"

class QObject;
class QAbstractEventDispatcher;

namespace korvex {

// One input report as a device sends it (for devices without numbered reports:
// the data bytes only, as the OS hands them out) and when, after the write that
// caused it, it becomes readable.
struct FakeReply {
    std::vector<uint8_t> bytes;
    uint32_t delayMs = 0;
};

// Produces the replies to one output report (bytes as written, report ID first).
using FakeResponder = std::function<std::vector<FakeReply>(const uint8_t *data, size_t len)>;

struct FakeDeviceSetup {
    HidDeviceInfo info;             // path is filled in by plug() when empty or taken
    uint32_t writeError = 0;        // != 0: every write fails with this errno code
    uint32_t openError = 0;         // != 0: open() fails with this errno code (no RW access)
    std::map<int, QString> strings; // indexed string descriptors
    std::vector<uint16_t> languages;
    FakeResponder responder;
};

// A Korvex device as the product expects it: 04B4:pid, input 129, output 517,
// no numbered reports, read-write access, product and serial strings.
FakeDeviceSetup korvexDeviceSetup(uint16_t productId = 0x00F8);

class FakeHidBackend final : public HidBackend {
public:
    // clock == nullptr: replies are released on the real monotonic clock.
    // Create it on the UI thread (change notifications are queued to that
    // thread) and let it outlive every handle it opened.
    explicit FakeHidBackend(Clock *clock = nullptr);
    ~FakeHidBackend() override;

    // --- HidBackend ---
    std::vector<HidDeviceInfo> enumerate() override;
    Result<std::unique_ptr<HidHandle>> open(const QString &path) override;
    void setChangeHandler(std::function<void()> handler) override;
    bool stillPresent(const HidDeviceInfo &device) override;

    // --- driving the fake world (call from the UI thread) ---
    // Adds a device at the end of the system's list and announces the change
    // (the handler runs from the event loop). Returns its path.
    QString plug(FakeDeviceSetup devSetup);
    // How a removal shows.
    enum class Removal {
        Announced,    // unlisted, open handles fail with ENODEV, the change is announced
        NotAnnounced, // as Announced, but the change notification never comes
        ListOnly,     // unlisted and announced; open handles stay as they were
                      // (the loss has not reached the readers yet)
    };
    // Removes the device: by default open handles fail with ENODEV from now on.
    void unplug(const QString &path, Removal how = Removal::Announced);
    // udev's view of a device that stays: hidden, a scan does not list it (its
    // database entry is gone) while the kernel still has it. Announced.
    void setHiddenFromScan(const QString &path, bool hidden);
    // Changes a present device's behaviour.
    void setResponder(const QString &path, FakeResponder responder);
    void setWriteError(const QString &path, uint32_t errorCode);
    // The permissions change (udev grants access late): opens succeed from now
    // on and the device is listed with read-write access; the change is announced.
    void grantAccess(const QString &path);
    // Queues an unsolicited input report (delay counted from now).
    void inject(const QString &path, FakeReply reply);
    // Every output report written to the device, in order.
    std::vector<std::vector<uint8_t>> written(const QString &path) const;

    // --- for a fake event pump ---
    // Milliseconds from now until the next queued reply becomes readable, or
    // UINT32_MAX when none is queued.
    uint32_t msUntilNextReply() const;
    // Waits (real time, at most realTimeoutMs) until every reply that is due has
    // been taken by a reader and the reader has come back for the next report
    // (so its hand-over to the UI thread has completed), pumping Qt events
    // meanwhile. Returns false on time-out.
    bool settle(int realTimeoutMs = 5000);

private:
    struct Device;
    class Handle;
    friend class Handle;
    uint32_t now() const;
    Device *find(const QString &path) const;
    void announce();                // queues one change notification
    bool quiescentLocked() const;   // settle()'s condition; mutex_ held
    void wakeSettlerLocked() const; // wakes a settle() waiting for events

    Clock *clock_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<Device>> devices_;
    std::function<void()> changeHandler_;
    int nextId_ = 0;
    std::unique_ptr<QObject> notifier_;           // lives on the UI thread
    QAbstractEventDispatcher *settler_ = nullptr; // set while settle() runs
};

} // namespace korvex
