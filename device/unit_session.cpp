/*
 * Carries out one command at a time over a UnitLink: transact() drains stale reports, writes the
 * packet, waits for a report and moves the sequence on, and sendChunks() repeats that over a
 * larger buffer. Reports arrive through one callback while the link waits or drains, and it sets
 * the acknowledgement flag that the wait loops look at between steps. The sequence number, flag
 * and reply belong to the session's thread; stop, close and abandon reach it from other threads
 * through atomics. A packet has to be built with the current seqNo() before it is handed to
 * transact().
 */
#include "device/unit_session.h"

#include <algorithm>
#include <cerrno>

namespace korvex {

namespace {
constexpr int64_t kMsPerSecond = 1000;

// Pads to two hex digits: 5 gives "command 0x05".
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

UnitSession::UnitSession(UnitLink &link, Clock &clock, SessionEvents &events,
                         SessionOptions options)
    : link_(link), clock_(clock), events_(events), options_(options),
      onReport_([this](const QByteArray &report) { take(report); })
{
}

// Resets only the exchange. A stop, a close or an abandon made earlier stays in force, and an
// abandon has no reset at all.
void UnitSession::beginRun(uint8_t firstSeqNo)
{
    seqNo_ = firstSeqNo;
    ackFlag_ = false;
    reply_.clear();
}

// The mask drops the high nibble: 0xF0 is followed by 0x01, and later 0x0F wraps to 0x00.
void UnitSession::advanceSeqNo()
{
    seqNo_ = uint8_t((seqNo_ + 1) & 0x0F);
    ackFlag_ = false;
    reply_.clear();
}

// The flag is set after the error and code, so a thread that sees abandoned_ also finds the reason
// in place.
void UnitSession::abandon(ErrorCode why, int systemError)
{
    abandonError_ = systemError;
    abandonCode_ = why;
    abandoned_ = true;
    link_.cancel(); // after the reason: the ended wait sees why
}

Error UnitSession::abandonReason() const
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
    default:
        what = QStringLiteral("the run was stopped");
        break;
    }
    return Error(code, abandonError_.load(), what);
}

// Runs inside link_.wait() or link_.drain(). When several reports come in one wait, the last one
// is kept as the reply.
void UnitSession::take(const QByteArray &report)
{
    // The bytes after the report ID, at most what any report of the packet holds.
    reply_ = report.mid(1, qsizetype(kPacketSize - 1));
    ackFlag_ = true;
    events_.reply(report);
}

// A link failure is final for the session: it abandons the run, so later waits and writes fail
// with this same reason. Any code but Removed becomes ReadError, and a missing errno becomes EIO.
Error UnitSession::linkFailed(const Error &error)
{
    const int code = error.systemError() != 0 ? error.systemError() : EIO;
    SessionLine line;
    line.kind = SessionLine::Kind::ReadFailed;
    line.systemError = code;
    events_.line(line);
    const ErrorCode why = error.code() == ErrorCode::Removed ? ErrorCode::Removed
                                                             : ErrorCode::ReadError;
    abandon(why, code);
    return abandonReason();
}

Error UnitSession::timedOut(int limitS)
{
    SessionLine line;
    line.kind = SessionLine::Kind::Timeout;
    events_.line(line);
    Error e(ErrorCode::Timeout, 0, QStringLiteral("no reply within %1 s").arg(limitS));
    e.place.limitS = limitS;
    return e;
}

// The link may return early, so the loop waits again for what is left: back after 20 of 50 ms, it
// waits 30 more. With ms 0 the link is still asked once.
Error UnitSession::waitFor(uint32_t ms)
{
    if (abandoned_)
        return abandonReason();
    const uint32_t start = clock_.tickMs();
    uint32_t remaining = ms;
    for (;;) {
        // A wait that fails after an abandon reports the abandon's reason and logs no read
        // failure.
        if (Error e = link_.wait(remaining, options_.endOnReply, onReport_); !e.ok())
            return abandoned_ ? abandonReason() : linkFailed(e);
        if (abandoned_)
            return abandonReason();
        if (options_.endOnReply && ackFlag_)
            return {};
        // Unsigned difference: correct across a wrap of the 32-bit tick.
        const uint32_t elapsed = clock_.tickMs() - start;
        if (elapsed >= ms)
            return {};
        remaining = ms - elapsed;
    }
}

// Counts steps, not clock time. With timeoutS 1 the budget goes from 1000 to 0 in 20 steps, and as
// 0 is not yet negative a 21st step runs before the time-out. Each way out tells ackWaitEnded()
// once.
Error UnitSession::waitPaced(int32_t timeoutS)
{
    if (options_.longWaitLimitS > 0 && timeoutS > kShortWaitS)
        timeoutS = options_.longWaitLimitS;
    // 64 bits: a huge time-out must not overflow into a negative budget.
    int64_t budgetMs = int64_t(timeoutS) * kMsPerSecond;
    for (int step = 0;; ++step) {
        // Looked at before the budget, so an acknowledgement that came in the last step still
        // counts.
        if (ackFlag_) {
            events_.ackWaitEnded();
            return {};
        }
        if (abandoned_) {
            events_.ackWaitEnded();
            return abandonReason();
        }
        if (budgetMs < 0) {
            Error e = timedOut(timeoutS);
            events_.ackWaitEnded();
            return e;
        }
        budgetMs -= kPumpStepMs;
        Error e = waitFor(kPumpStepMs);
        // A step that ended the wait (a failed read, an abandon) has passed too.
        events_.ackWaitStep(step);
        if (!e.ok()) {
            events_.ackWaitEnded();
            return e;
        }
    }
}

// Measures real time, unlike the paced wait. Without endOnReply the limit is checked only between
// steps, so the last step can run past it: at 59990 ms a 50 ms step still starts.
Error UnitSession::waitBounded(int32_t stepMs)
{
    uint32_t limitMs = kServiceAckLimitMs;
    if (options_.longWaitLimitS > 0)
        limitMs = uint32_t(options_.longWaitLimitS) * 1000u;
    const uint32_t start = clock_.tickMs();
    for (;;) {
        if (ackFlag_)
            return {};
        if (abandoned_)
            return abandonReason();
        // Only this wait gives up on close(); a paced wait runs on to its acknowledgement or
        // time-out.
        if (closing_)
            return Error(ErrorCode::Closing, 0, QStringLiteral("the program is ending"));
        const uint32_t elapsedMs = clock_.tickMs() - start;
        if (elapsedMs >= limitMs)
            return timedOut(int(limitMs / kMsPerSecond));
        // Ending on the reply, the step lasts until the acknowledgement (or the
        // limit): it ends the moment a report arrives, so no short steps poll.
        const uint32_t step = options_.endOnReply ? limitMs - elapsedMs : uint32_t(stepMs);
        if (Error e = waitFor(step); !e.ok())
            return e;
    }
}

Error UnitSession::awaitReply(const ReplyWait &wait)
{
    switch (wait.kind) {
    case ReplyWait::Kind::None:
        return {};
    case ReplyWait::Kind::Bounded:
        return waitBounded(wait.stepMs);
    case ReplyWait::Kind::Paced:
        break;
    }
    return waitPaced(wait.timeoutS);
}

// On an error the sequence number stays where it was; it advances only once the wait has
// succeeded.
Result<QByteArray> UnitSession::transact(const CommandPacket &packet, const ReplyWait &wait,
                                         OnWriteError onWriteError)
{
    const int command = packet.code();
    // An abandoned run sends nothing more.
    if (abandoned_)
        return forCommand(abandonReason(), command);
    // Whatever has arrived answers an earlier command: handed over, never
    // taken for the acknowledgement of this one.
    const Result<bool> drained = link_.drain(onReport_);
    if (!drained.ok())
        return forCommand(abandoned_ ? abandonReason() : linkFailed(drained.error), command);
    // When the link cannot drain, a flag set earlier is kept and can end the coming wait at once.
    if (drained.value) {
        ackFlag_ = false;
        reply_.clear();
    }
    const Result<size_t> written = SendReport(link_, packet);
    // With Ignore a failed write falls through to the wait, whose result then decides.
    if (!written.ok() && onWriteError != OnWriteError::Ignore) {
        const int code = written.error.systemError() != 0 ? written.error.systemError() : EIO;
        if (onWriteError == OnWriteError::LogAndEnd) {
            SessionLine line;
            line.kind = SessionLine::Kind::WriteFailed;
            line.systemError = code;
            events_.line(line);
        }
        // A unit that has gone is Removed, from the write's own error.
        const ErrorCode why = written.error.code() == ErrorCode::Removed ? ErrorCode::Removed
                                                                         : ErrorCode::WriteError;
        return forCommand(
            Error(why, code, QStringLiteral("failed to write ") + commandText(command)), command);
    }
    Error e = awaitReply(wait);
    if (!e.ok()) {
        // The wait does not know the command, so the time-out is worded anew; limitS is carried
        // over because the new Error starts without it.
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
    // Taken before advanceSeqNo() clears it. After a wait of kind None it may be empty, as no
    // report was waited for.
    QByteArray reply = std::move(reply_);
    advanceSeqNo();
    return reply;
}

Result<qsizetype> UnitSession::sendChunks(uint8_t code, const QByteArray &data,
                                          const ReplyWait &wait, Stage stage)
{
    const qsizetype total = data.size();
    // Rounds up: if kMaxPayload were 512, 1100 bytes would make (1100 + 511) / 512 = 3 chunks.
    // Empty data makes none, and the loop sends nothing.
    const auto chunks = int((total + qsizetype(kMaxPayload) - 1) / qsizetype(kMaxPayload));
    const auto *bytes = reinterpret_cast<const uint8_t *>(data.constData());
    qsizetype sent = 0;
    while (sent < total) {
        const int chunk = int(sent / qsizetype(kMaxPayload)) + 1;
        Error failed;
        if (abandoned_) {
            failed = forCommand(abandonReason(), code);
        } else if (stopFlag_ || closing_) {
            // A stop is not an error: the caller can tell it only from a returned count below
            // data.size().
            break;
        } else {
            const qsizetype n = std::min<qsizetype>(qsizetype(kMaxPayload), total - sent);
            // Told before the write, so after a failure the last progress is one chunk ahead of
            // the returned count.
            events_.progress(stage, sent + n, total);
            const CommandPacket packet = buildCommand(seqNo_, code, uint16_t(n), bytes + sent,
                                                      size_t(n));
            failed = transact(packet, wait, options_.uncheckedWrites).error;
            if (failed.ok()) {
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

// A unit declaring 65 bytes gets the packet's first 65. The link's error is passed on unchanged,
// for transact() to sort into Removed or WriteError.
Result<size_t> SendReport(UnitLink &link, const CommandPacket &packet)
{
    // The unit declares its output report length; the packet holds 517 bytes,
    // so a unit asking for more gets those 517 and never bytes past the packet.
    const size_t count = std::min(link.outputReportBytes(), packet.bytes.size());
    return link.write(packet.bytes.data(), count);
}

} // namespace korvex
