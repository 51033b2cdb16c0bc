#include "device/report_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <QMetaObject>

#include "device/hid_controller.h"

namespace korvex {

ReportReader::ReportReader(HidController &ctl, HidDevice &dev, std::unique_ptr<HidHandle> handle,
                           uint16_t reportLength, bool numberedReports)
    : ctl_(ctl), dev_(dev), handle_(std::move(handle)),
      reportLength_(std::max<uint16_t>(reportLength, 1)), numbered_(numberedReports),
      raw_(size_t(reportLength_) + 1), shared_(std::make_shared<Shared>())
{
    // The first look at the device happens here, without waiting, so that the
    // handle is reading before the caller goes on (the thread takes over next).
    Result<size_t> first = handle_->read(raw_.data(), raw_.size(), 0);
    thread_ = std::thread([this, first = std::move(first)]() mutable { run(std::move(first)); });
}

ReportReader::~ReportReader() { stop(); }

void ReportReader::stop()
{
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->stopping = true;
        if (handle_)
            handle_->cancelRead();
    }
    shared_->cv.notify_all();
    if (thread_.joinable())
        thread_.join();
}

bool ReportReader::stopping() const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->stopping;
}

std::vector<uint8_t> ReportReader::normalise(const uint8_t *raw, size_t count,
                                             uint16_t reportLength, bool numberedReports)
{
    std::vector<uint8_t> report(reportLength, 0);
    if (reportLength == 0 || raw == nullptr)
        return report;
    if (numberedReports) {
        std::memcpy(report.data(), raw, std::min<size_t>(count, reportLength));
    } else {
        // The OS hands out reports of unnumbered devices without an ID byte.
        std::memcpy(report.data() + 1, raw, std::min<size_t>(count, reportLength - 1u));
    }
    return report;
}

void ReportReader::run(Result<size_t> firstResult)
{
    Result<size_t> n = std::move(firstResult);
    for (;;) {
        if (!n.ok()) {
            // Reported once; reading again would only repeat the failure.
            if (!stopping())
                reportFailure(uint32_t(n.error.systemError()));
            break;
        }
        if (n.value > 0 && !handOver(normalise(raw_.data(), n.value, reportLength_, numbered_)))
            break;
        if (stopping())
            break;
        n = handle_->read(raw_.data(), raw_.size(), HidHandle::kWaitForever);
        if (stopping())
            break;
    }
    closeHandle();
}

void ReportReader::closeHandle()
{
    std::unique_ptr<HidHandle> handle;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        handle = std::move(handle_);
    }
    handle.reset(); // closed on this thread, after the last read
}

bool ReportReader::handOver(std::vector<uint8_t> report)
{
    const std::shared_ptr<Shared> shared = shared_;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->stopping)
            return false;
        shared->delivered = false;
    }
    HidDevice *dev = &dev_;
    QMetaObject::invokeMethod(
        &ctl_,
        [shared, dev, report = std::move(report)] {
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                if (shared->stopping)
                    return; // the device is being checked in: drop the report
            }
            // A reader is stopped (on this thread) before its device is released,
            // so dev is alive here. It may be released inside the handler; only
            // shared is touched afterwards.
            dev->deliver(report);
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                shared->delivered = true;
            }
            shared->cv.notify_all();
        },
        Qt::QueuedConnection);

    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->cv.wait(lock, [&] { return shared->delivered || shared->stopping; });
    return !shared->stopping;
}

void ReportReader::reportFailure(uint32_t error)
{
    const std::shared_ptr<Shared> shared = shared_;
    HidController *ctl = &ctl_;
    HidDevice *dev = &dev_;
    const uint32_t code = error != 0 ? error : uint32_t(EIO);
    QMetaObject::invokeMethod(
        &ctl_,
        [shared, ctl, dev, code] {
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                if (shared->stopping)
                    return;
            }
            const auto handler = ctl->OnDeviceDataError;
            if (handler)
                handler(*dev, code);
        },
        Qt::QueuedConnection);
}

} // namespace korvex
