// One device as a flasher worker sees it. Each worker thread has its own HID
// controller; DeviceView is that controller's backend: it shows only the
// worker's device (while the coordinator says it is present) and opens it
// through the real backend. The worker reads and writes that one handle on its
// own thread; the coordinator may end a wait on it from its thread
// (cancelReads), which is why the view keeps track of the handles it opened.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "device/hid_backend.h"

namespace korvex::station {

class DeviceView final : public HidBackend {
public:
    DeviceView(HidBackend &real, HidDeviceInfo info);
    ~DeviceView() override;

    std::vector<HidDeviceInfo> enumerate() override;
    Result<std::unique_ptr<HidHandle>> open(const QString &path) override;
    Result<std::unique_ptr<HidHandle>> openDevice(const HidDeviceInfo &device) override;
    // The worker's controller never scans again after its first scan: the
    // coordinator follows the devices and tells the worker.
    void setChangeHandler(std::function<void()> handler) override;

    // Any thread. The device has gone: it is listed no more, no handle opens
    // and every read that waits on it ends now (and every later one at once).
    void markGone();
    // Any thread: ends every read that waits on an open handle now, and makes
    // every later read on it return at once.
    void cancelReads();
    bool present() const;
    const HidDeviceInfo &info() const { return info_; }

private:
    class Handle;
    void forget(Handle *handle);
    std::unique_ptr<HidHandle> track(std::unique_ptr<HidHandle> inner);

    HidBackend &real_;
    const HidDeviceInfo info_;
    mutable std::mutex mutex_;
    bool present_ = true;
    bool cancelled_ = false;
    std::set<Handle *> handles_;
};

} // namespace korvex::station
