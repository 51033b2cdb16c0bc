// The platform seam of the HID layer. The product uses the hidraw/libudev backend
// (device/linux); tests use an in-process fake (sim/fake_hid_backend.h). Nothing
// outside a backend's own files includes kernel or libudev headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "device/error.h"
#include "device/hid_types.h"

namespace korvex {

// One open handle on a device node. A handle is used by one thread at a time:
// the controller opens one for its reader thread and another one for writes.
// The one exception is cancelRead(), which any thread may call.
class HidHandle {
public:
    // read()'s timeout that waits until a report arrives, the read fails or
    // cancelRead() is called.
    static constexpr int kWaitForever = -1;

    virtual ~HidHandle() = default;

    // Reads one input report as the OS returns it (for devices without numbered
    // reports: without a report ID byte). Waits at most timeoutMs (0: only looks;
    // kWaitForever: no limit). The byte count (> 0), or 0 when nothing arrived in
    // time or the read was cancelled; on failure ReadError with the errno (a
    // device that has gone: ENODEV).
    virtual Result<size_t> read(uint8_t *buf, size_t len, int timeoutMs) = 0;

    // Ends a read() that waits on another thread at once, and makes every later
    // read() on this handle return 0 without waiting. Thread-safe; the caller
    // keeps the handle alive for the duration of the call.
    virtual void cancelRead() = 0;

    // Writes one output report; buf[0] is the report ID (0 for unnumbered
    // reports). The number of bytes written, or WriteError with the errno.
    virtual Result<size_t> write(const uint8_t *buf, size_t len) = 0;

    // String descriptor idx (1..255); empty when absent or not obtainable.
    virtual QString indexedString(int idx) = 0;
    // Language IDs the device lists for its strings; empty when unknown.
    virtual std::vector<uint16_t> languageIds() = 0;
};

// The errors of a handle and of an open, the errno kept as their system error
// (0 is taken as EIO: a failure always says why). A read or write on a node
// whose unit has gone (ENODEV, ENOENT) is Removed.
Error readFailure(int systemError);
Error writeFailure(int systemError);
// A failed open: NoAccess for EACCES and EPERM, Removed for ENOENT and ENODEV
// (nothing is at the node any more), NoDevice for any other reason.
Error openFailure(int systemError);

// A handle that passes every call on to another one. A wrapper derives from it
// and overrides only what it adds to.
class ForwardingHidHandle : public HidHandle {
public:
    explicit ForwardingHidHandle(std::unique_ptr<HidHandle> inner) : inner_(std::move(inner)) {}

    Result<size_t> read(uint8_t *buf, size_t len, int timeoutMs) override
    {
        return inner_->read(buf, len, timeoutMs);
    }
    void cancelRead() override { inner_->cancelRead(); }
    Result<size_t> write(const uint8_t *buf, size_t len) override
    {
        return inner_->write(buf, len);
    }
    QString indexedString(int idx) override { return inner_->indexedString(idx); }
    std::vector<uint16_t> languageIds() override { return inner_->languageIds(); }

protected:
    HidHandle &inner() { return *inner_; }

private:
    std::unique_ptr<HidHandle> inner_;
};

class HidBackend {
public:
    virtual ~HidBackend() = default;

    // Every HID device present now, in a stable order.
    virtual std::vector<HidDeviceInfo> enumerate() = 0;

    // Opens the node for reading and writing (a failure: see openFailure()).
    virtual Result<std::unique_ptr<HidHandle>> open(const QString &path) = 0;

    // Opens the device that an entry of enumerate() describes. A backend that can
    // tell two devices at one node apart proves that the open node still holds
    // this device and fails with DeviceChanged when it does not; the default
    // opens device.path.
    virtual Result<std::unique_ptr<HidHandle>> openDevice(const HidDeviceInfo &device)
    {
        return open(device.path);
    }

    // Whether the kernel still has a device that a scan did not list. A listed
    // device is only gone once this says so: udev's database, which a scan
    // reads, can lose and regain a device's entry while the device stays (a
    // backlog of stale events for an earlier device with the same node number).
    // The default: a device that is not listed has gone.
    virtual bool stillPresent(const HidDeviceInfo &device)
    {
        (void)device;
        return false;
    }

    // handler is called on the thread that created the backend (the UI thread)
    // whenever the set of devices may have changed. One handler at a time.
    virtual void setChangeHandler(std::function<void()> handler) = 0;
};

} // namespace korvex
