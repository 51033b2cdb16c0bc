/*
 * Waits by pumping events, and carries reports and stop requests to the procedure that is running.
 * WindowLink::wait registers its handler and calls PumpDelay; a report that arrives during a
 * dispatch comes back through deliver, which runs the handler and can end the wait.
 * WindowChannel's attach and detach must pair up in reverse order, since each run holds the
 * session it replaced.
 */
#include "app/window_link.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "device/hid_backend.h"

void PumpDelay(korvex::Clock &clock, korvex::EventPump &pump, int32_t ms,
               const std::function<bool()> &ended)
{
    const uint32_t start = clock.tickMs();
    const uint32_t total = ms > 0 ? uint32_t(ms) : 0;
    uint32_t remaining = total;
    for (;;) {
        pump.dispatch(remaining);
        if (ended && ended())
            return;
        // Unsigned difference: correct across a wrap of the 32-bit tick.
        const uint32_t elapsed = clock.tickMs() - start;
        // A start at 4294967290 and a reading of 10 give 16 ms.
        if (elapsed >= total)
            return;
        remaining = total - elapsed;
    }
}

// ---------------------------------------------------------------------------

WindowLink::WindowLink(korvex::HidDevice &dev, korvex::Clock &clock, korvex::EventPump &pump)
    : dev_(dev), clock_(clock), pump_(pump)
{
}

size_t WindowLink::outputReportBytes() const { return dev_.Caps().OutputReportByteLength; }

korvex::Result<size_t> WindowLink::write(const uint8_t *buf, size_t len)
{
    uint32_t written = 0;
    if (!dev_.WriteFile(buf, uint32_t(std::min<size_t>(len, UINT32_MAX)), written))
        return korvex::writeFailure(int(dev_.LastError()));
    return size_t(written);
}

korvex::Error WindowLink::wait(uint32_t ms, bool endOnReport, const OnReport &onReport)
{
    // Nothing in this class clears the flag, so once cancelled, later waits return at once without
    // an error or a dispatch.
    if (cancelled_)
        return {};
    if (endOnUnplugged && !dev_.IsPluggedIn()) {
        endOnUnplugged();
        return {};
    }
    // A dispatch can start another wait on this link, so the outer handler is kept and put back
    // afterwards.
    const OnReport *outer = waiting_;
    waiting_ = &onReport;
    handed_ = false;
    // Without the cap, a time above INT32_MAX would turn negative, which PumpDelay treats as 0.
    PumpDelay(clock_, pump_, int32_t(std::min<uint32_t>(ms, INT32_MAX)),
              [this, endOnReport] { return cancelled_ || (endOnReport && handed_); });
    waiting_ = outer;
    return {};
}

korvex::Result<bool> WindowLink::drain(const OnReport &onReport)
{
    (void)onReport;
    return false;
}

void WindowLink::deliver(const QByteArray &report)
{
    if (waiting_ == nullptr)
        return;
    handed_ = true;
    (*waiting_)(report);
}

// ---------------------------------------------------------------------------

void WindowChannel::stop()
{
    // Kept even with no session, so that attach can pass it on.
    stopFlag_ = true;
    if (session_ != nullptr)
        session_->stop();
}

void WindowChannel::close()
{
    closing_ = true;
    if (session_ != nullptr)
        session_->close();
}

korvex::UnitSession *WindowChannel::attach(korvex::UnitSession &session)
{
    if (stopFlag_)
        session.stop();
    if (closing_)
        session.close();
    return std::exchange(session_, &session);
}

void WindowChannel::detach(korvex::UnitSession *previous)
{
    // Read before the session is replaced, so it must still be alive here. The outer session then
    // takes over this state, set or cleared; closing_ is left as it is.
    if (session_ != nullptr)
        stopFlag_ = session_->stopRequested();
    session_ = previous;
    if (session_ == nullptr)
        return;
    if (stopFlag_)
        session_->stop();
    else
        session_->clearStop();
}
