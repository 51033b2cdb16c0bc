#include "device/hid_controller.h"

#include <algorithm>
#include <cerrno>

#include <QMetaObject>

#include "device/report_reader.h"

namespace korvex {

namespace {

// What a later scan may tell differently about a device that stayed: access
// (a udev rule or a seat's ACL arrives after the node) and its strings.
bool refreshDetails(HidDeviceInfo &known, const HidDeviceInfo &now)
{
    if (known.hasReadWriteAccess == now.hasReadWriteAccess && known.productName == now.productName
        && known.vendorName == now.vendorName && known.serialNumber == now.serialNumber)
        return false;
    known.hasReadWriteAccess = now.hasReadWriteAccess;
    known.productName = now.productName;
    known.vendorName = now.vendorName;
    known.serialNumber = now.serialNumber;
    return true;
}

bool listed(const std::vector<std::unique_ptr<HidDevice>> &list, const HidDevice *dev)
{
    return std::any_of(list.begin(), list.end(), [dev](const auto &d) { return d.get() == dev; });
}

// The errno-style code that LastError() and OnDeviceDataError give for a
// failure: its system error; ENODEV for a device that another one replaced
// at its node; EIO when nothing more is known.
uint32_t errnoOf(const Error &e)
{
    if (e.systemError() != 0)
        return uint32_t(e.systemError());
    return e.code() == ErrorCode::DeviceChanged ? uint32_t(ENODEV) : uint32_t(EIO);
}

void eraseListed(std::vector<std::unique_ptr<HidDevice>> &list, const HidDevice *dev)
{
    list.erase(
        std::remove_if(list.begin(), list.end(), [dev](const auto &d) { return d.get() == dev; }),
        list.end());
}

} // namespace

// ---------------------------------------------------------------- HidDevice

HidDevice::HidDevice(HidController &ctl, HidDeviceInfo info) : ctl_(ctl), info_(std::move(info)) {}

HidDevice::~HidDevice() { stopReader(); }

bool HidDevice::WriteFile(const uint8_t *buf, uint32_t count, uint32_t &written)
{
    written = 0;
    if (!checkedOut_) {
        lastError_ = EBADF; // a free device is not open for writing
        return false;
    }
    if (!pluggedIn_) {
        lastError_ = ENODEV;
        return false;
    }
    if (!writer_) {
        lastError_ = openError_ != 0 ? openError_ : uint32_t(EBADF);
        return false;
    }
    if (buf == nullptr || count == 0) {
        lastError_ = EINVAL;
        return false;
    }
    const Result<size_t> sent = writer_->write(buf, count);
    if (!sent.ok()) {
        lastError_ = errnoOf(sent.error);
        return false;
    }
    written = uint32_t(sent.value);
    return true;
}

void HidDevice::SetOnData(DataHandler handler)
{
    onData_ = std::move(handler);
    if (onData_)
        startReader();
    else
        stopReader();
}

QString HidDevice::DeviceString(int idx)
{
    if (idx < 1 || idx > 255)
        return {};
    if (writer_)
        return writer_->indexedString(idx);
    if (!pluggedIn_)
        return {};
    const Result<std::unique_ptr<HidHandle>> handle = ctl_.backend_.openDevice(info_);
    return handle.value ? handle.value->indexedString(idx) : QString();
}

std::vector<uint16_t> HidDevice::LanguageIds()
{
    if (writer_)
        return writer_->languageIds();
    if (!pluggedIn_)
        return {};
    const Result<std::unique_ptr<HidHandle>> handle = ctl_.backend_.openDevice(info_);
    return handle.value ? handle.value->languageIds() : std::vector<uint16_t>{};
}

void HidDevice::startReader()
{
    // Only a checked-out device that could be opened and has input reports
    // is read; a reader that stopped after a failure stays stopped until the
    // handler is unbound or the device is checked in.
    if (reader_ || !onData_ || !checkedOut_ || !pluggedIn_ || !writer_
        || info_.caps.InputReportByteLength == 0)
        return;
    Result<std::unique_ptr<HidHandle>> handle = ctl_.backend_.openDevice(info_);
    if (!handle.value) {
        lastError_ = errnoOf(handle.error);
        return;
    }
    reader_ = std::make_unique<ReportReader>(ctl_, *this, std::move(handle.value),
                                             info_.caps.InputReportByteLength,
                                             info_.numberedReports);
}

void HidDevice::stopReader()
{
    if (reader_) {
        reader_->stop();
        reader_.reset();
    }
}

void HidDevice::deliver(const std::vector<uint8_t> &report)
{
    // A copy: the handler may rebind itself or check this device in (which can
    // release it), so nothing of *this is touched after the call.
    const DataHandler handler = onData_;
    if (!handler || report.empty())
        return;
    handler(*this, report[0], report.data() + 1, uint16_t(report.size() - 1));
}

// ------------------------------------------------------------ HidController

HidController::HidController(HidBackend &backend, QObject *parent)
    : QObject(parent), backend_(backend)
{
    backend_.setChangeHandler([this] { requestScan(); });
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!firstScanDone_)
                Scan();
        },
        Qt::QueuedConnection);
}

HidController::~HidController()
{
    backend_.setChangeHandler(nullptr);
    for (auto &d : devices_) {
        d->stopReader();
        d->writer_.reset();
    }
    devices_.clear();
}

void HidController::SetOnDeviceChange(std::function<void()> handler, const void *key)
{
    if (key != nullptr && key == onDeviceChangeKey_)
        return;
    onDeviceChange_ = std::move(handler);
    onDeviceChangeKey_ = key;
    // Before the first scan has run, that scan (already queued) reports.
    if (firstScanDone_)
        Scan();
}

void HidController::requestScan() { Scan(); }

void HidController::Scan()
{
    // A handler that dispatches events may let an announcement in: it is
    // answered by one more pass once this one has finished.
    if (scanning_) {
        scanPending_ = true;
        return;
    }
    scanning_ = true;
    do {
        scanPending_ = false;
        const std::vector<HidDeviceInfo> present = backend_.enumerate();
        bool reported = reportRemovals(present);
        reported = reportArrivals(present) || reported;
        reported = refreshKnown(present) || reported;
        const bool first = !firstScanDone_;
        firstScanDone_ = true;
        if (reported || first) {
            const auto handler = onDeviceChange_;
            if (handler)
                handler();
        }
    } while (scanPending_);
    scanning_ = false;
}

bool HidController::reportRemovals(const std::vector<HidDeviceInfo> &present)
{
    std::vector<HidDevice *> gone;
    for (const auto &d : devices_) {
        if (!d->pluggedIn_)
            continue;
        const bool listedNow = std::any_of(
            present.begin(), present.end(),
            [&](const HidDeviceInfo &info) { return sameHidDevice(info, d->info_); });
        // A scan that misses a device the kernel still has removes nothing.
        if (!listedNow && !backend_.stillPresent(d->info_))
            gone.push_back(d.get());
    }
    // Marked absent and closed before anybody hears of it. A running reader
    // notices the loss by itself and reports its failed read.
    for (HidDevice *d : gone) {
        d->pluggedIn_ = false;
        d->writer_.reset();
    }
    for (HidDevice *d : gone) {
        if (!listed(devices_, d))
            continue; // released by an earlier handler
        const auto handler = OnRemoval;
        if (handler)
            handler(*d);
        if (listed(devices_, d) && !d->checkedOut_)
            eraseListed(devices_, d);
    }
    return !gone.empty();
}

bool HidController::reportArrivals(const std::vector<HidDeviceInfo> &present)
{
    bool reported = false;
    for (const HidDeviceInfo &info : present) {
        const bool known = std::any_of(devices_.begin(), devices_.end(), [&](const auto &d) {
            return d->pluggedIn_ && sameHidDevice(info, d->info_);
        });
        if (known)
            continue;
        devices_.push_back(std::unique_ptr<HidDevice>(new HidDevice(*this, info)));
        HidDevice *dev = devices_.back().get();
        reported = true;
        const auto handler = OnArrival;
        if (handler)
            handler(*dev);
    }
    return reported;
}

bool HidController::refreshKnown(const std::vector<HidDeviceInfo> &present)
{
    bool changed = false;
    for (const HidDeviceInfo &info : present) {
        for (const auto &d : devices_) {
            if (d->pluggedIn_ && sameHidDevice(info, d->info_))
                changed = refreshDetails(d->info_, info) || changed;
        }
    }
    return changed;
}

bool HidController::CheckOutByID(HidDevice *&dev, uint16_t vendorId, uint16_t productId)
{
    const Result<HidDevice *> taken = CheckOut(vendorId, productId);
    dev = taken.value;
    return taken.ok();
}

Result<HidDevice *> HidController::CheckOut(uint16_t vendorId, uint16_t productId)
{
    for (const auto &d : devices_) {
        if (!d->pluggedIn_ || d->checkedOut_ || d->info_.attributes.VendorID != vendorId
            || d->info_.attributes.ProductID != productId
            || (checkOutFilter_ && !checkOutFilter_(d->info_)))
            continue;
        Result<std::unique_ptr<HidHandle>> writer = backend_.openDevice(d->info_);
        if (writer.error.code() == ErrorCode::DeviceChanged) {
            // The node holds another device now: nothing goes to it. The list is
            // corrected by a scan after this call, so that the caller's next
            // check-out cannot take the newcomer in the same breath.
            QMetaObject::invokeMethod(
                this, [this] { Scan(); }, Qt::QueuedConnection);
            return Error(ErrorCode::DeviceChanged, 0,
                         QStringLiteral("the unit's node now belongs to another unit; "
                                        "nothing was sent"));
        }
        d->checkedOut_ = true;
        d->lastError_ = 0;
        d->openError_ = 0;
        d->writer_ = std::move(writer.value);
        if (!d->writer_) {
            const int code = writer.error.systemError();
            d->openError_ = code != 0 ? uint32_t(code) : uint32_t(EACCES);
        }
        d->startReader();
        return d.get();
    }
    return Error(ErrorCode::NoDevice, 0, QStringLiteral("no Korvex unit found"));
}

void HidController::CheckIn(HidDevice *&dev)
{
    HidDevice *const d = dev;
    dev = nullptr;
    if (d == nullptr || !listed(devices_, d))
        return;
    d->stopReader();
    d->writer_.reset();
    d->checkedOut_ = false;
    d->openError_ = 0;
    if (!d->pluggedIn_)
        eraseListed(devices_, d);
}

void HidController::Enumerate()
{
    const std::vector<HidDevice *> snapshot = Devices();
    for (size_t i = 0; i < snapshot.size(); ++i) {
        HidDevice *d = snapshot[i];
        if (!listed(devices_, d) || !d->pluggedIn_)
            continue;
        const auto handler = OnEnumerate;
        if (!handler || !handler(*d, int(i)))
            return;
    }
}

std::vector<HidDevice *> HidController::Devices() const
{
    std::vector<HidDevice *> list;
    list.reserve(devices_.size());
    for (const auto &d : devices_)
        list.push_back(d.get());
    return list;
}

Result<HidDevice *> checkOutWithInputLength(HidController &ctl, uint16_t vendorId,
                                            uint16_t productId, uint32_t inputReportBytes)
{
    Result<HidDevice *> taken = ctl.CheckOut(vendorId, productId);
    if (!taken.ok())
        return taken;
    HidDevice *dev = taken.value;
    if (uint32_t(dev->Caps().InputReportByteLength) != inputReportBytes) {
        ctl.CheckIn(dev);
        return Error(
            ErrorCode::Unusable, 0,
            QStringLiteral("the unit's input report is not %1 bytes").arg(inputReportBytes));
    }
    return dev;
}

} // namespace korvex
