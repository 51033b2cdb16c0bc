#include "support/fake_time.h"

#include <algorithm>

#include <QCoreApplication>

#include "device/hid_controller.h"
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

Result<bool> FakeClockReplyReader::readReply(HidDevice &dev, uint32_t maxWaitMs)
{
    // What is due now (and the device is read from now on).
    const Result<bool> first = dev.ReadReport(0);
    if (first.ok() && !first.value && maxWaitMs > 0)
        clock_.advance(std::min(maxWaitMs, backend_.msUntilNextReply()));
    if (onStep)
        onStep();
    return !first.ok() || first.value ? first : dev.ReadReport(0);
}

} // namespace korvex
