// The product's link: the session's own handle on its unit, read on the
// session's thread. A read waits in the handle (poll(2) on the node and its
// wake-up descriptor) until a report, a cancel or the deadline.
#include <algorithm>
#include <climits>

#include "device/event_pump.h"
#include "device/hid_backend.h"
#include "device/report_reader.h"
#include "device/unit_link.h"

namespace korvex {

Result<std::unique_ptr<HandleLink>> HandleLink::open(HidBackend &backend,
                                                     const HidDeviceInfo &chosen)
{
    Result<std::unique_ptr<HidHandle>> handle = backend.openDevice(chosen);
    if (!handle.ok())
        return handle.error;
    return std::make_unique<HandleLink>(std::move(handle.value), chosen);
}

HandleLink::HandleLink(std::unique_ptr<HidHandle> handle, const HidDeviceInfo &unit)
    : handle_(std::move(handle)), outputBytes_(unit.caps.OutputReportByteLength),
      inputBytes_(std::max<uint16_t>(unit.caps.InputReportByteLength, 1)),
      numberedReports_(unit.numberedReports)
{
    // Room for the longest report the unit could send, report ID included.
    raw_.resize(qsizetype(inputBytes_) + 1);
}

HandleLink::~HandleLink() = default;

Result<size_t> HandleLink::write(const uint8_t *buf, size_t len)
{
    Result<size_t> written = handle_->write(buf, len);
    if (written.ok() && written.value < len) {
        // A short write did not send the command the unit expects.
        return writeFailure(EIO);
    }
    return written;
}

Result<bool> HandleLink::readOne(int timeoutMs, const OnReport &onReport)
{
    auto *buf = reinterpret_cast<uint8_t *>(raw_.data());
    const Result<size_t> n = handle_->read(buf, size_t(raw_.size()), timeoutMs);
    if (!n.ok())
        return n.error;
    if (n.value == 0)
        return false;
    const std::vector<uint8_t> report = ReportReader::normalise(buf, n.value, inputBytes_,
                                                                numberedReports_);
    onReport(QByteArray(reinterpret_cast<const char *>(report.data()), qsizetype(report.size())));
    return true;
}

Error HandleLink::wait(uint32_t ms, bool endOnReport, const OnReport &onReport)
{
    SteadyClock clock;
    const uint32_t start = clock.tickMs();
    uint32_t remaining = ms;
    for (;;) {
        const Result<bool> got = readOne(int(std::min<uint32_t>(remaining, INT_MAX)), onReport);
        if (!got.ok())
            return got.error;
        const uint32_t elapsed = clock.tickMs() - start;
        if ((got.value && endOnReport) || elapsed >= ms)
            return {};
        // Nothing came and time is left: the read was cancelled, which ends the wait.
        if (!got.value)
            return {};
        remaining = ms - elapsed;
    }
}

Result<bool> HandleLink::drain(const OnReport &onReport)
{
    for (;;) {
        const Result<bool> got = readOne(0, onReport);
        if (!got.ok())
            return got.error;
        if (!got.value)
            return true;
    }
}

void HandleLink::cancel() { handle_->cancelRead(); }

} // namespace korvex
