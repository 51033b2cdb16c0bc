#include "station/device_view.h"

#include <cerrno>

namespace korvex::station {

// A handle of the real backend that the view can cancel from another thread.
class DeviceView::Handle final : public ForwardingHidHandle {
public:
    Handle(std::unique_ptr<HidHandle> inner, DeviceView &view)
        : ForwardingHidHandle(std::move(inner)), view_(view)
    {
    }
    ~Handle() override { view_.forget(this); }

private:
    DeviceView &view_;
};

DeviceView::DeviceView(HidBackend &real, HidDeviceInfo info) : real_(real), info_(std::move(info))
{
}

DeviceView::~DeviceView() = default;

std::vector<HidDeviceInfo> DeviceView::enumerate()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!present_)
        return {};
    return {info_};
}

Result<std::unique_ptr<HidHandle>> DeviceView::open(const QString &path)
{
    if (path != info_.path || !present())
        return openFailure(ENODEV);
    Result<std::unique_ptr<HidHandle>> inner = real_.open(path);
    if (!inner.value)
        return inner;
    return track(std::move(inner.value));
}

// The real backend proves that the node still holds the device the worker was
// given (another device at the node: DeviceChanged, nothing sent).
Result<std::unique_ptr<HidHandle>> DeviceView::openDevice(const HidDeviceInfo &device)
{
    if (!sameHidDevice(device, info_) || !present())
        return openFailure(ENODEV);
    Result<std::unique_ptr<HidHandle>> inner = real_.openDevice(info_);
    if (!inner.value)
        return inner;
    return track(std::move(inner.value));
}

std::unique_ptr<HidHandle> DeviceView::track(std::unique_ptr<HidHandle> inner)
{
    auto handle = std::make_unique<Handle>(std::move(inner), *this);
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_)
        handle->cancelRead();
    handles_.insert(handle.get());
    return handle;
}

void DeviceView::setChangeHandler(std::function<void()>) {}

void DeviceView::forget(Handle *handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    handles_.erase(handle);
}

void DeviceView::markGone()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        present_ = false;
    }
    cancelReads();
}

void DeviceView::cancelReads()
{
    // Under the lock: a handle cannot close while it is being cancelled.
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    for (Handle *h : handles_)
        h->cancelRead();
}

bool DeviceView::present() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return present_;
}

} // namespace korvex::station
