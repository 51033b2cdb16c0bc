/*
 * Sends command packets to a unit one at a time and waits for the acknowledgement of each. An
 * exchange clears old replies, writes the packet, waits, then hands out the reply and moves to the
 * next sequence number; a chunked transfer repeats this over its data. Reports arrive through
 * ShowRead(), which stores the reply and raises ackFlag_, the flag the waits look at between pump
 * steps. Those steps either read the device through the policy's reader or dispatch the event
 * pump. abandon() makes the waits end early and later exchanges fail with its reason.
 */
#include "device/command_channel.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "device/hid_controller.h"

namespace korvex {

namespace {
constexpr int64_t kMsPerSecond = 1000;

QString commandText(int command)
{
    return QStringLiteral("command 0x%1").arg(command, 2, 16, QLatin1Char('0'));
}

// The error of an exchange, with the command it was for.
Error forCommand(Error e, int command)
{
    e.place.command = command;
    return e;
}
} // namespace

Result<bool> DeviceReplyReader::readReply(HidDevice &dev, uint32_t maxWaitMs)
{
    // ReadReport() takes an int, and a larger wait would turn negative in the conversion.
    return dev.ReadReport(int(std::min<uint32_t>(maxWaitMs, INT32_MAX)));
}

CommandChannel::CommandChannel(Clock &clock, EventPump &pump, ChannelHost &host, WaitPolicy policy)
    : clock_(clock), pump_(pump), host_(host), policy_(policy)
{
}

// Call before the first command of a run: a flag or reply left from the previous run would
// otherwise pass for its acknowledgement.
void CommandChannel::beginRun(uint8_t firstSeqNo)
{
    seqNo_ = firstSeqNo;
    ackFlag_ = false;
    reply_.clear();
}

// The flag is set last, so code that sees abandoned_ finds the reason and system error already
// stored.
void CommandChannel::abandon(ErrorCode why, int systemError)
{
    abandonError_ = systemError;
    abandonCode_ = why;
    abandoned_ = true;
}

Error CommandChannel::abandonReason() const
{
    const ErrorCode code = abandonCode_.load();
    QString what;
    switch (code) {
    case ErrorCode::Removed:
        what = QStringLiteral("the unit went away");
        break;
    case ErrorCode::ReadError:
        what = QStringLiteral("failed to read the unit's replies");
        break;
    // Other codes are kept in the returned error; only the text is general.
    default:
        what = QStringLiteral("the run was stopped");
        break;
    }
    return Error(code, abandonError_.load(), what);
}

void CommandChannel::reportWriteError(uint32_t code)
{
    // The number in brackets is upper-case hexadecimal: code 110 appears as (6E).
    host_.AddErrorToHistory(QStringLiteral("WRITE ERROR: %1 (%2)")
                                .arg(systemErrorText(code), QString::number(code, 16).toUpper()));
}

void CommandChannel::reportReadError(uint32_t code)
{
    host_.AddErrorToHistory(QStringLiteral("READ ERROR: %1 (%2)")
                                .arg(systemErrorText(code), QString::number(code, 16).toUpper()));
}

Error CommandChannel::awaitReply(HidDevice &dev, const ReplyWait &wait)
{
    ReadingFrom reading(*this, dev);
    // Succeeds without looking at ackFlag_. With a reader, an answer that comes later is removed
    // by the drain of the next exchange.
    if (wait.kind == ReplyWait::Kind::None)
        return {};
    if (wait.kind == ReplyWait::Kind::Bounded)
        return WaitAckBounded(dev, wait.stepMs);
    if (WaitAck(wait.timeoutS) == 0)
        return {};
    // WaitAck() returns -1 both for a time-out and for an abandoned run; this check tells them
    // apart.
    if (abandoned_)
        return abandonReason();
    // Repeats the substitution WaitAck() makes, so the error names the limit that was really
    // applied.
    const int limitS = policy_.longWaitLimitS > 0 && wait.timeoutS > kShortWaitS
                           ? policy_.longWaitLimitS
                           : wait.timeoutS;
    Error e(ErrorCode::Timeout, 0, QStringLiteral("no reply within %1 s").arg(limitS));
    e.place.limitS = limitS;
    return e;
}

// Runs one exchange. The sequence number advances only on success; after an error it stays where
// it was. The caller builds the packet, so it must take the current seqNo_ for each call.
Result<QByteArray> CommandChannel::transact(HidDevice &dev, const CommandPacket &packet,
                                            const ReplyWait &wait, OnWriteError onWriteError)
{
    const int command = packet.code();
    // An abandoned run sends nothing more.
    if (abandoned_)
        return forCommand(abandonReason(), command);
    // Has to come before the write. Drained later, the loop could swallow the answer to this very
    // command.
    if (policy_.reader != nullptr && !drainReplies(dev))
        return forCommand(abandonReason(), command);
    uint32_t written = 0;
    // SendReport() runs in every case. With Ignore a failed write goes on to the wait, and the
    // missing acknowledgement decides the outcome.
    if (!SendReport(dev, packet, written) && onWriteError != OnWriteError::Ignore) {
        const uint32_t code = dev.LastError();
        if (onWriteError == OnWriteError::LogAndEnd)
            reportWriteError(code);
        return forCommand(Error(ErrorCode::WriteError, int(code),
                                QStringLiteral("failed to write ") + commandText(command)),
                          command);
    }
    Error e = awaitReply(dev, wait);
    if (!e.ok()) {
        // The text is built anew to name the command. A new Error starts without the old place, so
        // the limit is saved and put back.
        if (e.code() == ErrorCode::Timeout) {
            const int limitS = e.place.limitS;
            e = Error(
                ErrorCode::Timeout, 0,
                QStringLiteral("no reply to %1 within %2 s").arg(commandText(command)).arg(limitS));
            e.place.limitS = limitS;
        } else {
            e.prefix(commandText(command));
        }
        return forCommand(std::move(e), command);
    }
    // Taken before AdvanceSeqNo(), which clears reply_.
    QByteArray reply = std::move(reply_);
    AdvanceSeqNo();
    return reply;
}

Result<qsizetype> CommandChannel::sendChunks(HidDevice &dev, uint8_t code, const QByteArray &data,
                                             const ReplyWait &wait,
                                             const std::function<void(int)> &beforeChunk)
{
    const qsizetype total = data.size();
    // Rounds up: kMaxPayload + 1 bytes make 2 chunks. Empty data makes none, and the function
    // returns 0 without an error.
    const auto chunks = int((total + qsizetype(kMaxPayload) - 1) / qsizetype(kMaxPayload));
    const auto *bytes = reinterpret_cast<const uint8_t *>(data.constData());
    qsizetype sent = 0;
    while (sent < total) {
        const int chunk = int(sent / qsizetype(kMaxPayload)) + 1;
        Error failed;
        // Tested before the stop flags, so an abandoned run returns its reason and not a quiet
        // stop.
        if (abandoned_) {
            failed = forCommand(abandonReason(), code);
        } else if (stopFlag_ || closing_) {
            // A stop is no error: the result is the bytes sent so far, and a caller must compare
            // it with the data size to see that the transfer is incomplete.
            break;
        } else {
            const qsizetype n = std::min<qsizetype>(qsizetype(kMaxPayload), total - sent);
            // Called before the attempt, so also for a chunk that then fails.
            if (beforeChunk)
                beforeChunk(int(n));
            // Built inside the loop because each successful exchange changes seqNo_.
            const CommandPacket packet = buildCommand(seqNo_, code, uint16_t(n), bytes + sent,
                                                      size_t(n));
            failed = transact(dev, packet, wait, OnWriteError::Ignore).error;
            if (failed.ok()) {
                // Grows only after a successful exchange, so on failure it is the offset of the
                // chunk that failed, and the count returned beside the error.
                sent += n;
                continue;
            }
        }
        failed.place.chunk = chunk;
        failed.place.chunks = chunks;
        failed.place.offset = sent;
        failed.prefix(
            QStringLiteral("chunk %1 of %2 (offset %3)").arg(chunk).arg(chunks).arg(sent));
        return {sent, std::move(failed)};
    }
    return sent;
}

HidDevice::DataHandler CommandChannel::showReadHandler()
{
    // The handler holds this, so the channel must outlive its use by the device.
    return [this](HidDevice &dev, uint8_t reportId, const uint8_t *data, uint16_t size) {
        ShowRead(dev, reportId, data, size);
    };
}

// Handles reports while it waits. With a reader and endOnReply it returns early once ackFlag_ is
// set, so it is not a fixed pause there.
void CommandChannel::WaitFor(HidDevice &dev, int32_t ms)
{
    ReadingFrom reading(*this, dev);
    PumpDelay(ms);
}

// Reads at least once, even for zero or negative ms. A report does not restart the time: with 50
// ms and a report after 20, the next read gets 30.
void CommandChannel::readReplies(int32_t ms)
{
    const uint32_t start = clock_.tickMs();
    const uint32_t total = ms > 0 ? uint32_t(ms) : 0;
    uint32_t remaining = total;
    for (;;) {
        if (abandoned_)
            return;
        const Result<bool> read = policy_.reader->readReply(*readFrom_, remaining);
        if (!read.ok()) {
            readFailed(read.error);
            return;
        }
        if (policy_.endOnReply && ackFlag_)
            return;
        // Unsigned, so a tick wrap does no harm: from 0xFFFFFFF0 to 0x10 is 32 ms. The return
        // below keeps the subtraction after it from going under zero.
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
        // A wait of 0 takes only what is already there, and the loop ends at the first read that
        // finds nothing.
        const Result<bool> read = policy_.reader->readReply(dev, 0);
        if (!read.ok()) {
            readFailed(read.error);
            return false;
        }
        if (!read.value)
            break;
    }
    // Handling the old reports may have raised the flag, so it is cleared after the loop, not
    // before.
    ackFlag_ = false;
    reply_.clear();
    return true;
}

void CommandChannel::readFailed(const Error &error)
{
    // EIO stands in when the error carries no system code, so the log and the abandon reason do
    // not show 0.
    const int code = error.systemError() != 0 ? error.systemError() : EIO;
    reportReadError(uint32_t(code));
    abandon(error.code() == ErrorCode::Removed ? ErrorCode::Removed : ErrorCode::ReadError, code);
}

void CommandChannel::PumpDelay(int32_t ms)
{
    // Without a reader, or with no device set to read from, the event pump has to deliver the
    // reports.
    if (policy_.reader != nullptr && readFrom_ != nullptr) {
        readReplies(ms);
        return;
    }
    const uint32_t start = clock_.tickMs();
    const uint32_t total = ms > 0 ? uint32_t(ms) : 0;
    uint32_t remaining = total;
    for (;;) {
        // Dispatched at least once, so a delay of 0 still handles waiting events.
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

// Counts the time-out in pump steps, not by the clock. With 50 ms steps, 1 s is a budget of 1000
// that reaches 0 after 20 steps; only a negative budget ends the wait, so a 21st step runs. The
// flag is tested first, so an acknowledgement in the last step still counts. Each way out calls
// AckWaitEnded() once.
int32_t CommandChannel::WaitAck(int32_t timeoutS)
{
    if (policy_.longWaitLimitS > 0 && timeoutS > kShortWaitS)
        timeoutS = policy_.longWaitLimitS;
    // 64 bits: a huge time-out must not overflow into a negative budget.
    int64_t budgetMs = int64_t(timeoutS) * kMsPerSecond;
    for (int step = 0;; ++step) {
        if (ackFlag_) {
            host_.AckWaitEnded();
            return 0;
        }
        if (abandoned_) {
            host_.AckWaitEnded();
            return -1;
        }
        if (budgetMs < 0) {
            host_.AddErrorToHistory(QStringLiteral("ERROR: %1 ").arg(QStringLiteral("Timeout")));
            host_.AckWaitEnded();
            return -1;
        }
        budgetMs -= kPumpStepMs;
        PumpDelay(int32_t(kPumpStepMs));
        host_.AckWaitStep(step);
    }
}

void CommandChannel::AdvanceSeqNo()
{
    // The number has four bits: 15 is followed by 0.
    seqNo_ = uint8_t((seqNo_ + 1) & 0x0F);
    ackFlag_ = false;
    reply_.clear();
}

void CommandChannel::ShowRead(HidDevice &dev, uint8_t reportId, const uint8_t *data, uint16_t size)
{
    (void)dev;
    // Null data gives an empty reply that still counts as an acknowledgement; longer reports are
    // cut to kRxBufferSize.
    const size_t n = data != nullptr ? std::min<size_t>(size, kRxBufferSize) : 0;
    reply_ = QByteArray(reinterpret_cast<const char *>(data), qsizetype(n));

    if (host_.DebugMode()) {
        QString line = QStringLiteral("R  %1").arg(reportId, 2, 16, QLatin1Char('0'));
        line.reserve(line.size() + 3 * qsizetype(size));
        for (size_t i = 0; data != nullptr && i < size; ++i)
            line += QStringLiteral(" %1").arg(data[i], 2, 16, QLatin1Char('0'));
        QByteArray report(1, char(reportId));
        report.append(reply_);
        host_.AddReplyToHistory(line.toUpper(), report);
    }
    // Raised last, once reply_ is filled. Any report raises it, whatever it contains, which is why
    // old ones must be drained before a command goes out.
    ackFlag_ = true;
}

bool SendReport(HidDevice &dev, const CommandPacket &packet, uint32_t &written)
{
    // The device declares its output report length; the packet holds 517 bytes,
    // so a device asking for more gets those 517 and never bytes past the packet.
    const size_t declared = dev.Caps().OutputReportByteLength;
    const size_t count = std::min(declared, packet.bytes.size());
    // Gives the caller a defined count even if the write fails before setting one.
    written = 0;
    return dev.WriteFile(packet.bytes.data(), uint32_t(count), written);
}

} // namespace korvex
