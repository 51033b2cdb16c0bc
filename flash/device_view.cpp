#include "flash/device_view.h"

#include <cerrno>
#include <chrono>

namespace korvex::flash {

namespace {

constexpr size_t kCodeByte = 2;          // report ID, sequence, code
constexpr size_t kFirstPayloadByte = 5;

// A handle of the real backend with the tap in between.
class TapHandle final : public HidHandle {
public:
    TapHandle(std::unique_ptr<HidHandle> inner, std::shared_ptr<DeviceTap> tap, bool fast)
        : inner_(std::move(inner)), tap_(std::move(tap)), fast_(fast) {}

    int read(uint8_t *buf, size_t len, int timeoutMs) override
    {
        if (!fast_) {
            const int n = inner_->read(buf, len, timeoutMs);
            if (n > 0)
                tap_->acceptReport();
            return n;
        }
        // Fast mode: first take whatever has arrived already, so that a reply
        // that came before the next write is judged before that write.
        for (;;) {
            const int n = inner_->read(buf, len, 0);
            if (n < 0)
                return n;
            if (n == 0)
                break;
            if (tap_->acceptReport())
                return n;
        }
        tap_->readerDrained(true);
        const int n = inner_->read(buf, len, timeoutMs);
        tap_->readerDrained(false);
        if (n > 0 && !tap_->acceptReport())
            return 0;   // a stale report: as if nothing had arrived
        return n;
    }

    int write(const uint8_t *buf, size_t len) override
    {
        tap_->beforeWrite(buf, len);
        const int n = inner_->write(buf, len);
        tap_->afterWrite(n >= 0, n >= 0 ? 0 : inner_->lastError());
        return n;
    }

    void cancelRead() override { inner_->cancelRead(); }
    QString indexedString(int idx) override { return inner_->indexedString(idx); }
    std::vector<uint16_t> languageIds() override { return inner_->languageIds(); }
    uint32_t lastError() const override { return inner_->lastError(); }

private:
    std::unique_ptr<HidHandle> inner_;
    std::shared_ptr<DeviceTap> tap_;
    const bool fast_;
};

} // namespace

// ------------------------------------------------------------------ DeviceTap

void DeviceTap::beforeWrite(const uint8_t *buf, size_t len)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (fast_) {
        // Everything that arrived before this write must have been read (and
        // judged) first: wait until the reader waits on an empty queue. The
        // wait is short and bounded; a reader that has stopped (device gone)
        // never gets there.
        cv_.wait_for(lock, std::chrono::milliseconds(kDrainWaitMs), [this] { return drained_; });
        ++sendGen_;
    }
    ++counts_.writes;
    counts_.lastCode = (buf != nullptr && len > kCodeByte) ? buf[kCodeByte] : 0;
    counts_.lastPayload0 = (buf != nullptr && len > kFirstPayloadByte) ? buf[kFirstPayloadByte] : 0;
}

void DeviceTap::afterWrite(bool ok, uint32_t error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (ok)
        return;
    ++counts_.failedWrites;
    counts_.lastWriteError = error != 0 ? error : uint32_t(EIO);
    // A command that did not go out gets no reply: nothing may acknowledge it.
    ackedGen_ = sendGen_;
}

bool DeviceTap::acceptReport()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fast_ || sendGen_ > ackedGen_) {
        // One reply per command: this one answers the latest write.
        ackedGen_ = sendGen_;
        ++counts_.repliesPassed;
        return true;
    }
    ++counts_.repliesDropped;
    return false;
}

void DeviceTap::readerDrained(bool drained)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        drained_ = drained;
    }
    if (drained)
        cv_.notify_all();
}

DeviceTap::Counts DeviceTap::counts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

// ----------------------------------------------------------------- DeviceView

DeviceView::DeviceView(HidBackend &real, HidDeviceInfo info, std::shared_ptr<DeviceTap> tap)
    : real_(real), info_(std::move(info)), tap_(std::move(tap))
{
}

std::vector<HidDeviceInfo> DeviceView::enumerate()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!present_)
        return {};
    return {info_};
}

std::unique_ptr<HidHandle> DeviceView::open(const QString &path, uint32_t *error)
{
    if (path != info_.path || !present()) {
        if (error != nullptr)
            *error = ENODEV;
        return nullptr;
    }
    std::unique_ptr<HidHandle> inner = real_.open(path, error);
    if (!inner)
        return nullptr;
    return std::make_unique<TapHandle>(std::move(inner), tap_, tap_->fast());
}

// The real backend proves that the node still holds the device the worker was
// given (another device at the node: kErrorDeviceChanged, nothing sent).
std::unique_ptr<HidHandle> DeviceView::openDevice(const HidDeviceInfo &device, uint32_t *error)
{
    if (!sameHidDevice(device, info_) || !present()) {
        if (error != nullptr)
            *error = ENODEV;
        return nullptr;
    }
    std::unique_ptr<HidHandle> inner = real_.openDevice(info_, error);
    if (!inner)
        return nullptr;
    return std::make_unique<TapHandle>(std::move(inner), tap_, tap_->fast());
}

void DeviceView::setChangeHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    changeHandler_ = std::move(handler);
}

void DeviceView::markGone()
{
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!present_)
            return;
        present_ = false;
        handler = changeHandler_;
    }
    if (handler)
        handler();
}

bool DeviceView::present() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return present_;
}

} // namespace korvex::flash
