#include "device/event_pump.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

namespace korvex {

namespace {
// Longest plain sleep at the end of a step: events wait at most this long.
constexpr std::chrono::microseconds kFineSleepLimit{1500};
} // namespace

uint32_t SteadyClock::tickMs()
{
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    return uint32_t(uint64_t(ms)); // the 32-bit tick: wraps like the system's
}

void QtEventPump::dispatch(uint32_t maxWaitMs)
{
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance(
        QThread::currentThread());
    if (dispatcher == nullptr) {
        // No event loop on this thread: nothing can arrive, so just let the
        // time pass instead of polling.
        if (maxWaitMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(maxWaitMs));
        return;
    }

    // Pending events first (posted events and queued calls included), no sleep.
    const bool handledSome = dispatcher->processEvents(QEventLoop::AllEvents);
    if (handledSome || maxWaitMs == 0)
        return;

    // Nothing was pending: sleep in the event loop until an event arrives or the
    // deadline passes. The deadline lies on a tick boundary of SteadyClock (the
    // clock PumpDelay measures with), so the step ends as soon as the tick has
    // moved on by maxWaitMs, not up to a millisecond later.
    using namespace std::chrono;
    const auto now = steady_clock::now();
    const auto deadline = floor<milliseconds>(now) + milliseconds(maxWaitMs);
    const auto coarse = duration_cast<milliseconds>(deadline - now); // whole ms, rounded down
    if (coarse.count() > 0) {
        // The precise single-shot timer guarantees the wake-up; WaitForMoreEvents
        // blocks in the dispatcher's poll, so nothing spins.
        QTimer wake;
        wake.setSingleShot(true);
        wake.setTimerType(Qt::PreciseTimer);
        wake.start(int(std::min<int64_t>(coarse.count(), INT_MAX)));
        dispatcher->processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    // The event loop's timers count whole milliseconds: sleep the last fraction
    // of a millisecond (never more than kFineSleepLimit) without polling.
    const auto left = deadline - steady_clock::now();
    if (left > nanoseconds(0) && left <= kFineSleepLimit)
        std::this_thread::sleep_until(deadline);
}

} // namespace korvex
