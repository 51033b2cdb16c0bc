#include "device/command_channel.h"

#include <algorithm>

#include "device/hid_controller.h"

namespace korvex {

namespace {
constexpr int64_t kMsPerSecond = 1000;
// WaitAck's blink: hidden for one step in every three.
enum BlinkPhase { kHideNext = 0, kShowNext = 1, kKeep = 2 };
} // namespace

CommandChannel::CommandChannel(Clock &clock, EventPump &pump, ChannelHost &host)
    : clock_(clock), pump_(pump), host_(host)
{
}

void CommandChannel::PumpDelay(int32_t ms)
{
    const uint32_t start = clock_.tickMs();
    const uint32_t total = ms > 0 ? uint32_t(ms) : 0;
    uint32_t remaining = total;
    for (;;) {
        pump_.dispatch(remaining);
        if (Abandoned || (AckEndsPump && AckFlag))
            return;
        // Unsigned difference: correct across a wrap of the 32-bit tick.
        const uint32_t elapsed = clock_.tickMs() - start;
        if (elapsed >= total)
            return;
        remaining = total - elapsed;
    }
}

int32_t CommandChannel::WaitAck(int32_t timeoutS)
{
    if (LongWaitLimitS > 0 && timeoutS > kShortWaitS)
        timeoutS = LongWaitLimitS;
    // 64 bits: a huge time-out must not overflow into a negative budget.
    int64_t budgetMs = int64_t(timeoutS) * kMsPerSecond;
    int phase = kHideNext;

    if (AckFlag) {
        host_.SetLoadButtonsVisible(true);
        return 0;
    }
    for (;;) {
        if (Abandoned) {
            host_.SetLoadButtonsVisible(true);
            return -1;
        }
        if (budgetMs < 0) {
            host_.AddToHistory(QStringLiteral("ERROR: %1 ").arg(QStringLiteral("Timeout")));
            host_.SetLoadButtonsVisible(true);
            return -1;
        }
        budgetMs -= kPumpStepMs;
        PumpDelay(int32_t(kPumpStepMs));

        if (phase == kHideNext) {
            host_.SetLoadButtonsVisible(false);
            phase = kShowNext;
        } else if (phase == kShowNext) {
            host_.SetLoadButtonsVisible(true);
            phase = kKeep;
        } else {
            phase = kHideNext;
        }

        if (AckFlag) {
            host_.SetLoadButtonsVisible(true);
            return 0;
        }
    }
}

void CommandChannel::WaitAckUnbounded(int32_t stepMs)
{
    // No time limit; only the end of the program (the window closing) ends a
    // wait for a device that never answers, so that closing never hangs.
    while (!AckFlag && !Closing)
        PumpDelay(stepMs);
}

void CommandChannel::AdvanceSeqNo()
{
    SeqNo = uint8_t((SeqNo + 1) & 0x0F);
    AckFlag = false;
}

void CommandChannel::ShowRead(HidDevice &dev, uint8_t reportId, const uint8_t *data,
                              uint16_t size)
{
    (void)dev;
    const size_t n = data != nullptr ? std::min<size_t>(size, RxBuffer.size()) : 0;
    CopyBytes(RxBuffer.data(), data, int32_t(n));

    if (host_.DebugMode()) {
        QString line = QStringLiteral("R  %1").arg(reportId, 2, 16, QLatin1Char('0'));
        line.reserve(line.size() + 3 * int(size));
        for (size_t i = 0; data != nullptr && i < size; ++i)
            line += QStringLiteral(" %1").arg(data[i], 2, 16, QLatin1Char('0'));
        host_.AddToHistory(line.toUpper());
    }
    AckFlag = true;
}

bool SendReport(HidDevice &dev, const CommandPacket &packet, uint32_t &written)
{
    // The device declares its output report length; the packet holds 517 bytes,
    // so a device asking for more gets those 517 and never bytes past the packet.
    const size_t declared = dev.Caps().OutputReportByteLength;
    const size_t count = std::min(declared, packet.bytes.size());
    written = 0;
    return dev.WriteFile(packet.bytes.data(), uint32_t(count), written);
}

} // namespace korvex
