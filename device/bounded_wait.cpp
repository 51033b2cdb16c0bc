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
    for (;;) {
        if (ch.AckFlag)
            return AckWait::Acknowledged;
        if (ch.Closing)
            return AckWait::Closing;
        if (!dev.IsPluggedIn())
            return AckWait::DeviceGone;
        // Modulo 2^32, so a wrap of the tick counter does not stretch the wait.
        const uint32_t elapsedMs = ch.clock().tickMs() - start;
        if (elapsedMs >= limitMs) {
            ch.host().AddToHistory(QStringLiteral("ERROR: %1 ").arg(QStringLiteral("Timeout")));
            return AckWait::TimedOut;
        }
        ch.PumpDelay(stepMs);
    }
}

} // namespace korvex
