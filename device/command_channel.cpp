#include "device/command_channel.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "device/hid_controller.h"

namespace korvex {

namespace {
constexpr int64_t kMsPerSecond = 1000;
// WaitAck's blink: hidden for one step in every three.
enum BlinkPhase { kHideNext = 0, kShowNext = 1, kKeep = 2 };
} // namespace

int DeviceReplyReader::readReply(HidDevice &dev, uint32_t maxWaitMs)
{
    return dev.ReadReport(int(std::min<uint32_t>(maxWaitMs, INT32_MAX)));
}

CommandChannel::CommandChannel(Clock &clock, EventPump &pump, ChannelHost &host, WaitPolicy policy)
    : clock_(clock), pump_(pump), host_(host), policy_(policy)
{
}

void CommandChannel::beginRun(uint8_t firstSeqNo)
{
    seqNo_ = firstSeqNo;
    ackFlag_ = false;
}

void CommandChannel::abandon(ExchangeStatus why, uint32_t systemError)
{
    abandonError_ = systemError;
    abandonStatus_ = why;
    abandoned_ = true;
}

Exchange CommandChannel::abandonReason() const
{
    return {abandonStatus_.load(), abandonError_.load()};
}

void CommandChannel::reportWriteError(uint32_t code)
{
    host_.AddErrorToHistory(QStringLiteral("WRITE ERROR: %1 (%2)")
                                .arg(systemErrorText(code), QString::number(code, 16).toUpper()));
}

void CommandChannel::reportReadError(uint32_t code)
{
    host_.AddErrorToHistory(QStringLiteral("READ ERROR: %1 (%2)")
                                .arg(systemErrorText(code), QString::number(code, 16).toUpper()));
}

Exchange CommandChannel::awaitReply(HidDevice &dev, const ReplyWait &wait)
{
    ReadingFrom reading(*this, dev);
    if (wait.kind == ReplyWait::Kind::Bounded)
        return WaitAckBounded(dev, wait.stepMs);
    if (WaitAck(wait.timeoutS) == 0)
        return {};
    if (abandoned_)
        return abandonReason();
    return {ExchangeStatus::TimedOut, 0};
}

Exchange CommandChannel::transact(HidDevice &dev, const CommandPacket &packet,
                                  const ReplyWait &wait, OnWriteError onWriteError)
{
    // An abandoned run sends nothing more.
    if (abandoned_)
        return abandonReason();
    if (policy_.reader != nullptr && !drainReplies(dev))
        return abandonReason();
    uint32_t written = 0;
    if (!SendReport(dev, packet, written) && onWriteError != OnWriteError::Ignore) {
        const uint32_t code = dev.LastError();
        if (onWriteError == OnWriteError::LogAndEnd)
            reportWriteError(code);
        return {ExchangeStatus::WriteFailed, code};
    }
    const Exchange e = awaitReply(dev, wait);
    if (e.ok())
        AdvanceSeqNo();
    return e;
}

CommandChannel::ChunkedSend CommandChannel::sendChunks(HidDevice &dev, uint8_t code,
                                                       const QByteArray &data,
                                                       const ReplyWait &wait,
                                                       const std::function<void(int)> &beforeChunk)
{
    ChunkedSend result;
    const qsizetype total = data.size();
    const auto *bytes = reinterpret_cast<const uint8_t *>(data.constData());
    while (result.sent < total) {
        if (abandoned_) {
            result.last = abandonReason();
            return result;
        }
        if (stopFlag_ || closing_)
            break;
        const qsizetype n = std::min<qsizetype>(qsizetype(kMaxPayload), total - result.sent);
        if (beforeChunk)
            beforeChunk(int(n));
        const CommandPacket packet = buildCommand(seqNo_, code, uint16_t(n), bytes + result.sent,
                                                  size_t(n));
        result.last = transact(dev, packet, wait, OnWriteError::Ignore);
        if (!result.last.ok())
            return result;
        result.sent += n;
    }
    return result;
}

HidDevice::DataHandler CommandChannel::showReadHandler()
{
    return [this](HidDevice &dev, uint8_t reportId, const uint8_t *data, uint16_t size) {
        ShowRead(dev, reportId, data, size);
    };
}

void CommandChannel::WaitFor(HidDevice &dev, int32_t ms)
{
    ReadingFrom reading(*this, dev);
    PumpDelay(ms);
}

void CommandChannel::readReplies(int32_t ms)
{
    const uint32_t start = clock_.tickMs();
    const uint32_t total = ms > 0 ? uint32_t(ms) : 0;
    uint32_t remaining = total;
    for (;;) {
        if (abandoned_)
            return;
        const int n = policy_.reader->readReply(*readFrom_, remaining);
        if (n < 0) {
            const uint32_t code = readFrom_->LastError() != 0 ? readFrom_->LastError()
                                                              : uint32_t(EIO);
            reportReadError(code);
            abandon(ExchangeStatus::ReadError, code);
            return;
        }
        if (policy_.endOnReply && ackFlag_)
            return;
        const uint32_t elapsed = clock_.tickMs() - start;
        if (elapsed >= total)
            return;
        remaining = total - elapsed;
    }
}

bool CommandChannel::drainReplies(HidDevice &dev)
{
    // Whatever has arrived answers an earlier command: handled, never taken
    // for the acknowledgement of the next one.
    for (;;) {
        const int n = policy_.reader->readReply(dev, 0);
        if (n == 0)
            break;
        if (n < 0) {
            const uint32_t code = dev.LastError() != 0 ? dev.LastError() : uint32_t(EIO);
            reportReadError(code);
            abandon(ExchangeStatus::ReadError, code);
            return false;
        }
    }
    ackFlag_ = false;
    return true;
}

void CommandChannel::PumpDelay(int32_t ms)
{
    if (policy_.reader != nullptr && readFrom_ != nullptr) {
        readReplies(ms);
        return;
    }
    const uint32_t start = clock_.tickMs();
    const uint32_t total = ms > 0 ? uint32_t(ms) : 0;
    uint32_t remaining = total;
    for (;;) {
        pump_.dispatch(remaining);
        if (abandoned_)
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
    if (policy_.longWaitLimitS > 0 && timeoutS > kShortWaitS)
        timeoutS = policy_.longWaitLimitS;
    // 64 bits: a huge time-out must not overflow into a negative budget.
    int64_t budgetMs = int64_t(timeoutS) * kMsPerSecond;
    int phase = kHideNext;

    if (ackFlag_) {
        host_.SetLoadButtonsVisible(true);
        return 0;
    }
    for (;;) {
        if (abandoned_) {
            host_.SetLoadButtonsVisible(true);
            return -1;
        }
        if (budgetMs < 0) {
            host_.AddErrorToHistory(QStringLiteral("ERROR: %1 ").arg(QStringLiteral("Timeout")));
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

        if (ackFlag_) {
            host_.SetLoadButtonsVisible(true);
            return 0;
        }
    }
}

void CommandChannel::WaitAckUnbounded(int32_t stepMs)
{
    // No time limit; only the end of the program (the window closing) ends a
    // wait for a device that never answers, so that closing never hangs.
    while (!ackFlag_ && !closing_)
        PumpDelay(stepMs);
}

void CommandChannel::AdvanceSeqNo()
{
    seqNo_ = uint8_t((seqNo_ + 1) & 0x0F);
    ackFlag_ = false;
}

void CommandChannel::ShowRead(HidDevice &dev, uint8_t reportId, const uint8_t *data, uint16_t size)
{
    (void)dev;
    const size_t n = data != nullptr ? std::min<size_t>(size, rxBuffer_.size()) : 0;
    CopyBytes(rxBuffer_.data(), data, int32_t(n));

    if (host_.DebugMode()) {
        QString line = QStringLiteral("R  %1").arg(reportId, 2, 16, QLatin1Char('0'));
        line.reserve(line.size() + 3 * qsizetype(size));
        for (size_t i = 0; data != nullptr && i < size; ++i)
            line += QStringLiteral(" %1").arg(data[i], 2, 16, QLatin1Char('0'));
        host_.AddToHistory(line.toUpper());
    }
    ackFlag_ = true;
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
