// How a unit session reaches its one unit: an output report out, input
// reports in, and waits that sleep until a report, a cancel or a deadline.
// The product's link is a handle on the unit's node (HandleLink); the window
// adds its reader thread and event pump in a link of its own (app/); tests put
// one on a fake clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <QByteArray>

#include "device/error.h"
#include "device/hid_types.h"

namespace korvex {

class HidBackend;
class HidHandle;

class UnitLink {
public:
    // One input report: report ID first, the unit's declared input length.
    using OnReport = std::function<void(const QByteArray &report)>;

    virtual ~UnitLink() = default;

    // The unit's output report length, report ID included.
    virtual size_t outputReportBytes() const = 0;

    // Writes one output report (buf[0] is the report ID). The bytes written, or
    // why not: WriteError with the errno, Removed (with the errno) when the unit
    // has gone (ENODEV, ENOENT).
    virtual Result<size_t> write(const uint8_t *buf, size_t len) = 0;

    // Waits at most ms, handing each input report that arrives to onReport in
    // order; with endOnReport the wait ends after the first one. Ok also when
    // none came. ReadError (errno) or Removed when the unit can no longer be
    // read. After cancel() it returns at once.
    virtual Error wait(uint32_t ms, bool endOnReport, const OnReport &onReport) = 0;

    // Hands over the reports that are already in, without waiting, and says
    // true: a session does this before each write and forgets them, so that a
    // reply can only acknowledge a command written after it. A link whose
    // reports come in only while it waits (the window's) says false, and a
    // reply that came before the write then acknowledges it.
    virtual Result<bool> drain(const OnReport &onReport) = 0;

    // Any thread: a wait ends now, and every later one returns at once.
    virtual void cancel() = 0;
};

// The product's link: one handle on the unit's hidraw node, read on the
// session's thread with poll(2) and a wake-up descriptor (HidHandle::read and
// cancelRead).
class HandleLink final : public UnitLink {
public:
    // Opens the chosen unit through backend.openDevice, which proves that the
    // node holds that very unit (DeviceChanged when it does not, NoAccess,
    // Removed when it has gone).
    static Result<std::unique_ptr<HandleLink>> open(HidBackend &backend,
                                                    const HidDeviceInfo &chosen);
    HandleLink(std::unique_ptr<HidHandle> handle, const HidDeviceInfo &unit);
    ~HandleLink() override;

    size_t outputReportBytes() const override { return outputBytes_; }
    Result<size_t> write(const uint8_t *buf, size_t len) override;
    Error wait(uint32_t ms, bool endOnReport, const OnReport &onReport) override;
    Result<bool> drain(const OnReport &onReport) override;
    void cancel() override;

private:
    // One read of at most timeoutMs: true and the report handed over, false
    // when none came.
    Result<bool> readOne(int timeoutMs, const OnReport &onReport);

    std::unique_ptr<HidHandle> handle_;
    const size_t outputBytes_;
    const uint16_t inputBytes_;
    const bool numberedReports_;
    QByteArray raw_;
};

} // namespace korvex
