/*
 * Keeps two progress bars and hands log lines to a callback so that procedures can run without a
 * window; both position setters end in changed(), which reports the main bar alone.
 */
#include "upgrade/headless_host.h"

#include <algorithm>

#include "device/hid_controller.h"

namespace korvex {

void HeadlessHost::AddToHistory(const QString &line)
{
    if (onLog)
        onLog(line, false);
}

void HeadlessHost::AddErrorToHistory(const QString &line)
{
    if (onLog)
        onLog(line, true);
}

Result<HidDevice *> HeadlessHost::SelectHidDevice(uint16_t vendorId, uint16_t productId,
                                                  uint16_t rxBufSize)
{
    if (!ctl_)
        return Error(ErrorCode::NoDevice, 0, QStringLiteral("no HID controller"));
    // One more than rxBufSize, in 32 bits: 65535 asks for 65536, not 0.
    return checkOutWithInputLength(*ctl_, vendorId, productId, uint32_t(rxBufSize) + 1);
}

void HeadlessHost::SetProgressMax(ProgressBarId bar, int max)
{
    Bar &b = barOf(bar);
    // A negative max becomes 0, since the clamps below need an upper bound that is not under 0.
    b.max = std::max(max, 0);
    b.pos = std::min(b.pos, b.max);
    // Reported with the position that every procedure sets next.
}

void HeadlessHost::SetProgressPosition(ProgressBarId bar, int pos)
{
    Bar &b = barOf(bar);
    b.pos = std::clamp(pos, 0, b.max);
    changed(bar);
}

void HeadlessHost::StepProgress(ProgressBarId bar, int delta)
{
    Bar &b = barOf(bar);
    // Added in 64 bits so that a large delta cannot overflow int; at 90 of 100, a delta of 20
    // gives 100.
    b.pos = int(std::clamp<qint64>(qint64(b.pos) + delta, 0, b.max));
    changed(bar);
}

void HeadlessHost::changed(ProgressBarId id)
{
    if (id == ProgressBarId::Main && onMainProgress)
        onMainProgress(main_.pos, main_.max);
}

} // namespace korvex
