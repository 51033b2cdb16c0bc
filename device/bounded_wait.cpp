// The acknowledgement wait of the service procedures: like WaitAckUnbounded,
// but it ends when the device goes away, when the window closes, or after a
// minute without a reply.
#include "device/command_channel.h"

#include <QString>

#include "device/hid_controller.h"

namespace korvex {

AckWait WaitAckBounded(CommandChannel &ch, const HidDevice &dev, int32_t stepMs,
                       uint32_t limitMs)
{
    const uint32_t start = ch.clock().tickMs();
    if (ch.LongWaitLimitS > 0 && limitMs > uint32_t(kShortWaitS) * 1000u)
        limitMs = uint32_t(ch.LongWaitLimitS) * 1000u;
    for (;;) {
        if (ch.AckFlag)
            return AckWait::Acknowledged;
        if (ch.Closing)
            return AckWait::Closing;
        if (!dev.IsPluggedIn())
            return AckWait::DeviceGone;
        if (ch.Abandoned)
            return AckWait::Closing;
        // Modulo 2^32, so a wrap of the tick counter does not stretch the wait.
        const uint32_t elapsedMs = ch.clock().tickMs() - start;
        if (elapsedMs >= limitMs) {
            ch.host().AddToHistory(QStringLiteral("ERROR: %1 ").arg(QStringLiteral("Timeout")));
            return AckWait::TimedOut;
        }
        // With AckEndsPump the step lasts until the acknowledgement (or the
        // limit): it ends the moment a report arrives, so no short steps poll.
        ch.PumpDelay(ch.AckEndsPump ? int32_t(limitMs - elapsedMs) : stepMs);
    }
}

} // namespace korvex
