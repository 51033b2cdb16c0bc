#include "sim/fake_hid_backend.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QThread>
#include <QTimer>

namespace korvex {

namespace {

constexpr int kSettleHeartbeatMs = 10; // settle() re-checks at least this often
constexpr int kNoDispatcherPollMs = 1; // settle() without an event loop

struct QueuedReply {
    std::vector<uint8_t> bytes;
    uint32_t dueTick = 0;
    // On the real clock: the moment it becomes readable, to the microsecond
    // (a reply delayed by 2 ms is not read up to a tick earlier or later).
    std::chrono::steady_clock::time_point dueAt;
};

// True when tick a is at or after tick b on the wrapping 32-bit tick.
bool tickReached(uint32_t now, uint32_t due) { return static_cast<int32_t>(now - due) >= 0; }

uint32_t steadyTickMs()
{
    using namespace std::chrono;
    return static_cast<uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace

struct FakeHidBackend::Device {
    FakeDeviceSetup devSetup;
    bool present = true;
    bool listed = true;            // enumerate() shows it
    bool hidden = false;           // present and listed, but a scan misses it
    std::deque<QueuedReply> queue; // ordered by due tick
    std::vector<std::vector<uint8_t>> written;
    std::vector<Handle *> handles; // open handles, guarded by mutex_
    // Wakes this device's readers only: a write to one of many devices must
    // not wake the readers of all the others.
    std::condition_variable readable;

    bool hasDueReply(uint32_t now) const
    {
        return !queue.empty() && tickReached(now, queue.front().dueTick);
    }
    // On the real clock: the first reply's moment has come.
    bool hasDueReplyNow() const
    {
        return !queue.empty() && std::chrono::steady_clock::now() >= queue.front().dueAt;
    }
    void enqueue(std::vector<uint8_t> bytes, uint32_t dueTick,
                 std::chrono::steady_clock::time_point dueAt = {})
    {
        auto pos = queue.end();
        while (pos != queue.begin() && static_cast<int32_t>(std::prev(pos)->dueTick - dueTick) > 0)
            --pos;
        queue.insert(pos, QueuedReply{std::move(bytes), dueTick, dueAt});
    }
};

// One open handle. All its state is guarded by the backend's mutex.
class FakeHidBackend::Handle final : public HidHandle {
public:
    Handle(FakeHidBackend &backend, std::shared_ptr<Device> dev)
        : backend_(backend), dev_(std::move(dev))
    {
        dev_->handles.push_back(this);
    }

    ~Handle() override
    {
        std::lock_guard<std::mutex> lock(backend_.mutex_);
        auto &hs = dev_->handles;
        hs.erase(std::remove(hs.begin(), hs.end(), this), hs.end());
        backend_.wakeSettlerLocked();
    }

    Result<size_t> read(uint8_t *buf, size_t len, int timeoutMs) override;
    Result<size_t> write(const uint8_t *buf, size_t len) override;

    void cancelRead() override
    {
        {
            std::lock_guard<std::mutex> lock(backend_.mutex_);
            cancelled_ = true;
        }
        dev_->readable.notify_all();
    }

    QString indexedString(int idx) override
    {
        std::lock_guard<std::mutex> lock(backend_.mutex_);
        if (!dev_->present)
            return {};
        const auto it = dev_->devSetup.strings.find(idx);
        return it == dev_->devSetup.strings.end() ? QString() : it->second;
    }

    std::vector<uint16_t> languageIds() override
    {
        std::lock_guard<std::mutex> lock(backend_.mutex_);
        if (!dev_->present)
            return {};
        return dev_->devSetup.languages;
    }

    // Read by settle(), guarded by the backend's mutex.
    bool isReader = false;    // read() has been called on this handle
    bool failed = false;      // read() has failed because the device is gone
    bool outstanding = false; // read() returned a report or a failure and has
                              // not been called again since

private:
    FakeHidBackend &backend_;
    std::shared_ptr<Device> dev_;
    bool cancelled_ = false;
};

Result<size_t> FakeHidBackend::Handle::read(uint8_t *buf, size_t len, int timeoutMs)
{
    using namespace std::chrono;
    std::unique_lock<std::mutex> lock(backend_.mutex_);
    isReader = true;
    outstanding = false;
    backend_.wakeSettlerLocked();
    if (buf == nullptr || len == 0)
        return readFailure(EINVAL);
    const bool unbounded = timeoutMs < 0;
    const auto deadline = steady_clock::now() + milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        if (cancelled_)
            return size_t(0);
        if (!dev_->present) {
            failed = true;
            outstanding = true;
            backend_.wakeSettlerLocked();
            return readFailure(ENODEV);
        }
        const uint32_t now = backend_.now();
        const bool realClock = backend_.clock_ == nullptr;
        auto due = [&] { return realClock ? dev_->hasDueReplyNow() : dev_->hasDueReply(now); };
        while (due() && dev_->queue.front().bytes.empty())
            dev_->queue.pop_front(); // an empty report carries nothing to read
        if (due()) {
            const std::vector<uint8_t> bytes = std::move(dev_->queue.front().bytes);
            dev_->queue.pop_front();
            const size_t n = std::min(len, bytes.size());
            std::memcpy(buf, bytes.data(), n);
            outstanding = true;
            backend_.wakeSettlerLocked();
            return n;
        }
        if (!unbounded && steady_clock::now() >= deadline)
            return size_t(0);
        if (backend_.clock_ == nullptr && !dev_->queue.empty()) {
            // On the real clock the next reply becomes due by itself.
            auto wakeAt = dev_->queue.front().dueAt;
            if (!unbounded)
                wakeAt = std::min(wakeAt, deadline);
            dev_->readable.wait_until(lock, wakeAt);
        } else if (unbounded) {
            // Woken by a write, an injection, an unplug, a clock step or a cancel.
            dev_->readable.wait(lock);
        } else {
            dev_->readable.wait_until(lock, deadline);
        }
    }
}

Result<size_t> FakeHidBackend::Handle::write(const uint8_t *buf, size_t len)
{
    std::unique_lock<std::mutex> lock(backend_.mutex_);
    if (!dev_->present)
        return writeFailure(ENODEV);
    if (buf == nullptr || len == 0)
        return writeFailure(EINVAL);
    if (dev_->devSetup.writeError != 0)
        return writeFailure(int(dev_->devSetup.writeError));
    std::vector<uint8_t> report(buf, buf + len);
    dev_->written.push_back(report);
    const uint32_t writtenAt = backend_.now();
    const auto writtenAtTime = std::chrono::steady_clock::now();
    const FakeResponder responder = dev_->devSetup.responder;
    lock.unlock();

    // The responder runs unlocked so that it may call back into the backend.
    std::vector<FakeReply> replies;
    if (responder)
        replies = responder(report.data(), report.size());

    lock.lock();
    if (dev_->present) {
        for (FakeReply &r : replies)
            dev_->enqueue(std::move(r.bytes), writtenAt + r.delayMs,
                          writtenAtTime + std::chrono::milliseconds(r.delayMs));
    }
    backend_.wakeSettlerLocked();
    lock.unlock();
    dev_->readable.notify_all();
    backend_.cv_.notify_all(); // a settle() without an event loop
    return len;
}

FakeDeviceSetup korvexDeviceSetup(uint16_t productId)
{
    FakeDeviceSetup devSetup;
    devSetup.info.attributes.VendorID = kKorvexVendorId;
    devSetup.info.attributes.ProductID = productId;
    devSetup.info.attributes.VersionNumber = 0x0100;
    devSetup.info.caps.InputReportByteLength = kKorvexInputReportBytes;
    devSetup.info.caps.OutputReportByteLength = 517;
    devSetup.info.caps.FeatureReportByteLength = 0;
    devSetup.info.numberedReports = false;
    devSetup.info.hasReadWriteAccess = true;
    devSetup.info.vendorName = QStringLiteral("Korvex");
    devSetup.info.productName = QStringLiteral("Korvex Upgrade Device");
    devSetup.info.serialNumber =
        QStringLiteral("KX%1-0001").arg(productId, 4, 16, QLatin1Char('0')).toUpper();
    devSetup.strings = {{1, devSetup.info.vendorName},
                        {2, devSetup.info.productName},
                        {3, devSetup.info.serialNumber}};
    devSetup.languages = {0x0409};
    return devSetup;
}

FakeHidBackend::FakeHidBackend(Clock *clock) : clock_(clock), notifier_(std::make_unique<QObject>())
{
}

FakeHidBackend::~FakeHidBackend() = default;

uint32_t FakeHidBackend::now() const
{
    return clock_ != nullptr ? clock_->tickMs() : steadyTickMs();
}

FakeHidBackend::Device *FakeHidBackend::find(const QString &path) const
{
    for (const auto &d : devices_) {
        if (d->present && d->devSetup.info.path == path)
            return d.get();
    }
    return nullptr;
}

std::vector<HidDeviceInfo> FakeHidBackend::enumerate()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<HidDeviceInfo> infos;
    infos.reserve(devices_.size());
    for (const auto &d : devices_) {
        if (d->present && d->listed && !d->hidden)
            infos.push_back(d->devSetup.info);
    }
    return infos;
}

bool FakeHidBackend::stillPresent(const HidDeviceInfo &device)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(devices_.begin(), devices_.end(), [&](const auto &d) {
        return d->present && d->listed && sameHidDevice(d->devSetup.info, device);
    });
}

void FakeHidBackend::setHiddenFromScan(const QString &path, bool hidden)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Device *dev = find(path);
        if (dev == nullptr)
            return;
        dev->hidden = hidden;
    }
    announce();
}

Result<std::unique_ptr<HidHandle>> FakeHidBackend::open(const QString &path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<Device> dev;
    for (const auto &d : devices_) {
        if (d->present && d->devSetup.info.path == path)
            dev = d;
    }
    if (!dev)
        return openFailure(ENOENT);
    if (dev->devSetup.openError != 0)
        return openFailure(int(dev->devSetup.openError));
    return std::unique_ptr<HidHandle>(std::make_unique<Handle>(*this, dev));
}

void FakeHidBackend::setChangeHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    changeHandler_ = std::move(handler);
}

void FakeHidBackend::announce()
{
    // Queued like an operating system's device announcement: the handler runs
    // the next time the UI thread's event loop dispatches.
    QMetaObject::invokeMethod(
        notifier_.get(),
        [this] {
            std::function<void()> handler;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                handler = changeHandler_;
            }
            if (handler)
                handler();
        },
        Qt::QueuedConnection);
}

QString FakeHidBackend::plug(FakeDeviceSetup devSetup)
{
    QString path;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (devSetup.info.path.isEmpty() || find(devSetup.info.path) != nullptr)
            devSetup.info.path = QStringLiteral("/dev/fake-hidraw%1").arg(nextId_);
        ++nextId_;
        if (devSetup.openError != 0)
            devSetup.info.hasReadWriteAccess = false;
        path = devSetup.info.path;
        auto dev = std::make_shared<Device>();
        dev->devSetup = std::move(devSetup);
        devices_.push_back(std::move(dev));
    }
    announce();
    return path;
}

void FakeHidBackend::unplug(const QString &path, Removal how)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Device *dev = find(path);
        if (dev == nullptr)
            return;
        // The announcement is queued before any reader can see the device gone,
        // so the scan that reports the removal runs before a reader's failure.
        if (how != Removal::NotAnnounced)
            announce();
        if (how == Removal::ListOnly) {
            dev->listed = false;
            wakeSettlerLocked();
            return;
        }
        dev->present = false;
        dev->queue.clear();
        dev->readable.notify_all();
        // A device that is gone stays known while handles on it are open, so
        // that settle() can wait for its readers to notice the loss.
        devices_.erase(
            std::remove_if(devices_.begin(), devices_.end(),
                           [](const auto &d) { return !d->present && d->handles.empty(); }),
            devices_.end());
        wakeSettlerLocked();
    }
    cv_.notify_all();
}

void FakeHidBackend::setResponder(const QString &path, FakeResponder responder)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (Device *d = find(path))
        d->devSetup.responder = std::move(responder);
}

void FakeHidBackend::grantAccess(const QString &path)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Device *d = find(path);
        if (d == nullptr)
            return;
        d->devSetup.openError = 0;
        d->devSetup.info.hasReadWriteAccess = true;
    }
    announce(); // udev's "change" event
}

void FakeHidBackend::setWriteError(const QString &path, uint32_t errorCode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (Device *d = find(path))
        d->devSetup.writeError = errorCode;
}

void FakeHidBackend::inject(const QString &path, FakeReply reply)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Device *d = find(path);
        if (d == nullptr)
            return;
        d->enqueue(std::move(reply.bytes), now() + reply.delayMs,
                   std::chrono::steady_clock::now() + std::chrono::milliseconds(reply.delayMs));
        d->readable.notify_all();
        wakeSettlerLocked();
    }
    cv_.notify_all();
}

std::vector<std::vector<uint8_t>> FakeHidBackend::written(const QString &path) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Device *d = find(path);
    return d != nullptr ? d->written : std::vector<std::vector<uint8_t>>{};
}

uint32_t FakeHidBackend::msUntilNextReply() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const uint32_t t = now();
    uint32_t best = UINT32_MAX;
    for (const auto &d : devices_) {
        if (!d->present)
            continue;
        // Only a device that somebody reads can make a reply arrive.
        const bool read = std::any_of(d->handles.begin(), d->handles.end(),
                                      [](const Handle *h) { return h->isReader; });
        if (!read || d->queue.empty())
            continue;
        const int32_t untilDue = static_cast<int32_t>(d->queue.front().dueTick - t);
        best = std::min(best, static_cast<uint32_t>(std::max(untilDue, 0)));
    }
    return best;
}

bool FakeHidBackend::quiescentLocked() const
{
    const uint32_t t = now();
    for (const auto &d : devices_) {
        for (const Handle *h : d->handles) {
            if (h->outstanding)
                return false; // its reader is still handing a report (or a failure) over
            if (!d->present && h->isReader && !h->failed)
                return false; // its reader has not yet noticed that the device is gone
            if (d->present && h->isReader && d->hasDueReply(t))
                return false; // a due reply waits for its reader
        }
    }
    return true;
}

void FakeHidBackend::wakeSettlerLocked() const
{
    if (settler_ != nullptr)
        settler_->wakeUp();
}

bool FakeHidBackend::settle(int realTimeoutMs)
{
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(std::max(realTimeoutMs, 0));
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance(
        QThread::currentThread());
    QAbstractEventDispatcher *outer = nullptr; // a settle() that this one runs inside
    {
        std::lock_guard<std::mutex> lock(mutex_);
        outer = settler_;
        settler_ = dispatcher;
        for (const auto &d : devices_)
            d->readable.notify_all(); // readers look again: the clock may have moved
    }

    std::unique_ptr<QTimer> heartbeat;
    if (dispatcher != nullptr) {
        heartbeat = std::make_unique<QTimer>();
        heartbeat->start(kSettleHeartbeatMs);
    }
    bool quiet = false;
    for (;;) {
        QCoreApplication::processEvents();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            quiet = quiescentLocked();
            if (quiet || steady_clock::now() >= deadline)
                break;
            if (dispatcher == nullptr) {
                cv_.wait_for(lock, milliseconds(kNoDispatcherPollMs));
                continue;
            }
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    settler_ = outer;
    return quiet;
}

} // namespace korvex
