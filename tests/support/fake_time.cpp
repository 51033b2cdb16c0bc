#include "support/fake_time.h"

#include <algorithm>

#include <QCoreApplication>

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

} // namespace korvex
