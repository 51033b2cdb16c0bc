// The acknowledgement wait of the service procedures: it ends when the
// acknowledgement is in, when the device goes away, when the window closes, or
// after a minute without a reply.
#include "device/command_channel.h"

#include <QString>

#include "device/hid_controller.h"

namespace korvex {

namespace {
constexpr uint32_t kMsPerSecond = 1000;
} // namespace

Error CommandChannel::WaitAckBounded(HidDevice &dev, int32_t stepMs, uint32_t limitMs)
{
    ReadingFrom reading(*this, dev);
    const uint32_t start = clock_.tickMs();
    if (policy_.longWaitLimitS > 0 && limitMs > uint32_t(kShortWaitS) * 1000u)
        limitMs = uint32_t(policy_.longWaitLimitS) * 1000u;
    for (;;) {
        if (ackFlag_)
            return {};
        // An abandoned run says why (removed, read error); it is closing too.
        if (abandoned_)
            return abandonReason();
        if (closing_)
            return Error(ErrorCode::Closing, 0, QStringLiteral("the program is ending"));
        if (!dev.IsPluggedIn())
            return Error(ErrorCode::Removed, 0, QStringLiteral("the unit went away"));
        // Modulo 2^32, so a wrap of the tick counter does not stretch the wait.
        const uint32_t elapsedMs = clock_.tickMs() - start;
        if (elapsedMs >= limitMs) {
            host_.AddErrorToHistory(QStringLiteral("ERROR: %1 ").arg(QStringLiteral("Timeout")));
            Error e(ErrorCode::Timeout, 0,
                    QStringLiteral("no reply within %1 s").arg(limitMs / kMsPerSecond));
            e.place.limitS = int(limitMs / kMsPerSecond);
            return e;
        }
        // Ending on the reply, the step lasts until the acknowledgement (or the
        // limit): it ends the moment a report arrives, so no short steps poll.
        const bool endsOnReply = policy_.reader != nullptr && policy_.endOnReply;
        PumpDelay(endsOnReply ? int32_t(limitMs - elapsedMs) : stepMs);
    }
}

} // namespace korvex
