#include "support/fake_time.h"

#include <algorithm>

#include <QCoreApplication>

#include "device/hid_controller.h"
#include "device/unit_link.h"
#include "sim/fake_hid_backend.h"

namespace korvex {

void FakePump::dispatch(uint32_t maxWaitMs)
{
    ++dispatches_;
    QCoreApplication::processEvents();

    uint32_t stepMs = maxWaitMs;
    if (backend_ != nullptr)
        stepMs = std::min(maxWaitMs, backend_->msUntilNextReply());
    clock_.advance(stepMs);

    if (backend_ != nullptr) {
        // Replies that became due are read and handed over (the hand-over is
        // a queued call that settle() processes) before the step ends.
        backend_->settle();
    }
    QCoreApplication::processEvents();

    if (onDispatch)
        onDispatch(dispatches_);
}

Result<std::unique_ptr<FakeClockLink>>
FakeClockLink::open(FakeHidBackend &backend, FakeClock &clock, const HidDeviceInfo &unit)
{
    Result<std::unique_ptr<HandleLink>> inner = HandleLink::open(backend, unit);
    if (!inner.ok())
        return inner.error;
    return std::make_unique<FakeClockLink>(std::move(inner.value), clock, backend);
}

Result<size_t> FakeClockLink::write(const uint8_t *buf, size_t len)
{
    if (onWrite)
        onWrite(writes_);
    ++writes_;
    return inner_->write(buf, len);
}

Error FakeClockLink::wait(uint32_t ms, bool endOnReport, const OnReport &onReport)
{
    // What is due now; else the clock moves to the next reply or the wait's end.
    bool any = false;
    const OnReport counted = [&any, &onReport](const QByteArray &report) {
        any = true;
        onReport(report);
    };
    if (Error e = inner_->wait(0, endOnReport, counted); !e.ok())
        return e;
    if (!any && ms > 0)
        clock_.advance(std::min(ms, backend_.msUntilNextReply()));
    if (onStep)
        onStep();
    if (any)
        return {};
    return inner_->wait(0, endOnReport, onReport);
}

} // namespace korvex
