// The acknowledged exchange: one command out, wait for any input report back.
// Lives in the core library and reaches the window only through ChannelHost.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

#include <QByteArray>
#include <QString>

#include "device/command_packet.h"
#include "device/error.h"
#include "device/event_pump.h"
#include "device/hid_controller.h"

namespace korvex {

// What the channel needs of the window.
class ChannelHost {
public:
    virtual ~ChannelHost() = default;
    virtual void AddToHistory(const QString &line) = 0;
    // A line that tells an error ("ERROR: ...", "WRITE ERROR: ...", "READ
    // ERROR: ..."). The window logs it as any other line; the flasher marks it.
    virtual void AddErrorToHistory(const QString &line) { AddToHistory(line); }
    // The "R ..." line of a reply in debug mode, with the report it shows
    // (report ID first). The window logs it as any other line; the flasher
    // prints the answer of a status or I2C query as that command's output.
    virtual void AddReplyToHistory(const QString &line, const QByteArray &report)
    {
        (void)report;
        AddToHistory(line);
    }
    // The "Debug Mode" check box.
    virtual bool DebugMode() const = 0;
    // WaitAck's pace, for a window that shows it: step n (0, 1, ...) of a wait
    // has passed without the acknowledgement; then the wait has ended (also
    // when it ends at once).
    virtual void AckWaitStep(int step) { (void)step; }
    virtual void AckWaitEnded() {}
};

constexpr uint32_t kPumpStepMs = 50;  // WaitAck's pace
constexpr int32_t kShortWaitS = 1;    // the short waits, never lengthened
constexpr size_t kRxBufferSize = 516; // room for any report the packet can hold

// The longest a service procedure waits for one acknowledgement.
constexpr uint32_t kServiceAckLimitMs = 60000;

// How a procedure waits for one acknowledgement.
struct ReplyWait {
    enum class Kind {
        Paced,   // WaitAck: 50 ms steps, the load buttons blink, timeoutS
        Bounded, // WaitAckBounded: steps of stepMs, at most a minute, ends
                 // when the device goes or the program ends
        None,    // not waited for: the answer is handled whenever it comes
    };
    Kind kind = Kind::Paced;
    int32_t timeoutS = kShortWaitS;
    int32_t stepMs = int32_t(kPumpStepMs);

    static ReplyWait paced(int32_t timeoutS)
    {
        return {Kind::Paced, timeoutS, int32_t(kPumpStepMs)};
    }
    static ReplyWait bounded(int32_t stepMs) { return {Kind::Bounded, 0, stepMs}; }
    static ReplyWait none() { return {Kind::None, 0, 0}; }
};

// What a failed write does to an exchange.
enum class OnWriteError {
    LogAndEnd, // logs "WRITE ERROR: ..." and ends the exchange
    End,       // ends the exchange, logs nothing
    Ignore,    // waits anyway (a lost command shows as the time-out)
};

// Reads replies on the waiting thread itself (korvex-flash), instead of
// dispatching events while a reader thread hands them over (the window).
class ReplyReader {
public:
    virtual ~ReplyReader() = default;
    // Waits at most maxWaitMs for one input report of dev and hands it to dev's
    // data handler before returning: true when a report was handled, false
    // when none came in time, the error when the read failed.
    virtual Result<bool> readReply(HidDevice &dev, uint32_t maxWaitMs) = 0;
};

// The product's reader: HidDevice::ReadReport (a poll-based read with a limit)
// of a controller in ReadMode::CallerReads, on the channel's thread.
class DeviceReplyReader final : public ReplyReader {
public:
    Result<bool> readReply(HidDevice &dev, uint32_t maxWaitMs) override;
};

// How a front end waits. The window keeps the defaults, with which every wait
// is exactly as described at the channel's functions.
struct WaitPolicy {
    // With a reader: a wait ends the moment its acknowledgement has been read
    // instead of at the end of its step (korvex-flash --fast). The window's
    // pump steps always last their time.
    bool endOnReply = false;
    // > 0: the limit in seconds of every wait longer than kShortWaitS (WaitAck's
    // 60 s and the service procedures' minute); 0: the procedures' own limits
    // (korvex-flash --timeout).
    int32_t longWaitLimitS = 0;
    // nullptr: waits dispatch events (the window's pump). Else the waits of an
    // exchange read the device through this reader on the channel's thread,
    // and every write is preceded by reading (and handling) whatever replies
    // are pending, so that no reply can acknowledge a command written after it.
    ReplyReader *reader = nullptr;
};

class CommandChannel {
public:
    CommandChannel(Clock &clock, EventPump &pump, ChannelHost &host, WaitPolicy policy = {});

    // --- the exchange ---
    // Writes the packet, waits for its acknowledgement and advances SeqNo once it
    // is in; returns the reply (the bytes of the report that set AckFlag, report
    // ID excluded: a report that came in before the write and was not cleared
    // acknowledges, and is returned, as it is). A failed write is handled as onWriteError says. An
    // abandoned run writes nothing and says why it was abandoned. Every error names the command
    // (place.command).
    Result<QByteArray> transact(HidDevice &dev, const CommandPacket &packet, const ReplyWait &wait,
                                OnWriteError onWriteError = OnWriteError::LogAndEnd);

    // The chunked send: data in commands of code with up to kMaxPayload bytes,
    // each acknowledged before the next; a chunk's write result is not
    // examined. Stops before a chunk once a stop is asked for or the program
    // ends (an abandoned run ends with its reason). beforeChunk(n) runs before
    // each chunk goes out. value: the bytes sent and acknowledged, also when an
    // exchange failed; its error names the chunk and its offset.
    Result<qsizetype> sendChunks(HidDevice &dev, uint8_t code, const QByteArray &data,
                                 const ReplyWait &wait,
                                 const std::function<void(int)> &beforeChunk);

    // Log "WRITE ERROR: <reason> (<code in hex>)" / "READ ERROR: ...".
    void reportWriteError(uint32_t code);
    void reportReadError(uint32_t code);

    // --- the run's state ---
    // A run starts at sequence 0xF0 (or firstSeqNo) with no acknowledgement pending.
    void beginRun(uint8_t firstSeqNo = kFirstSeqNo);
    // SeqNo := (SeqNo + 1) & 0x0F; no acknowledgement pending.
    void AdvanceSeqNo();
    uint8_t seqNo() const { return seqNo_; }

    // The window's Stop (and the flasher's first interrupt): a transfer loop
    // ends at its next check. Thread-safe.
    void stop() { stopFlag_ = true; }
    void clearStop() { stopFlag_ = false; }
    bool stopRequested() const { return stopFlag_; }
    // The program ends (the window is closing): no further part, waits end.
    void close() { closing_ = true; }
    bool closing() const { return closing_; }
    // The run must end now: every wait returns at once without an
    // acknowledgement, logs nothing and reports why. Thread-safe.
    void abandon(ErrorCode why, int systemError = 0);
    bool abandoned() const { return abandoned_; }
    Error abandonReason() const;

    const WaitPolicy &policy() const { return policy_; }

    // --- the waits ---
    // Dispatches events until ms have passed on the 32-bit tick (wrap-safe);
    // always dispatches at least once; sleeps between events, never spins.
    void PumpDelay(int32_t ms);
    // 0 = acknowledged, -1 = timed out after Timeout x 20 + 1 steps of 50 ms
    // (logs "ERROR: Timeout "). Tells the host each step (the window blinks
    // its load buttons); does not clear AckFlag.
    int32_t WaitAck(int32_t timeoutS);
    // Waits for AckFlag in pump steps of stepMs, but gives up after limitMs
    // without a reply on the channel's clock (logs "ERROR: Timeout "), and at
    // once, logging nothing, when dev is no longer plugged in or the program
    // ends. Does not clear AckFlag. Ok, or why the wait ended without it.
    Error WaitAckBounded(HidDevice &dev, int32_t stepMs, uint32_t limitMs = kServiceAckLimitMs);
    // The wait of one exchange, as wait says; a time-out names the limit.
    Error awaitReply(HidDevice &dev, const ReplyWait &wait);
    // Like PumpDelay; with a reply reader, reads dev for that time instead.
    void WaitFor(HidDevice &dev, int32_t ms);

    // The data handler bound to a device during a procedure.
    void ShowRead(HidDevice &dev, uint8_t reportId, const uint8_t *data, uint16_t size);
    HidDevice::DataHandler showReadHandler();

    Clock &clock() { return clock_; }
    EventPump &pump() { return pump_; }
    ChannelHost &host() { return host_; }

private:
    // With a reply reader: the device the current wait reads, else nullptr.
    class ReadingFrom {
    public:
        ReadingFrom(CommandChannel &ch, HidDevice &dev) : ch_(ch), before_(ch.readFrom_)
        {
            ch_.readFrom_ = &dev;
        }
        ~ReadingFrom() { ch_.readFrom_ = before_; }
        ReadingFrom(const ReadingFrom &) = delete;
        ReadingFrom &operator=(const ReadingFrom &) = delete;

    private:
        CommandChannel &ch_;
        HidDevice *before_;
    };
    void readReplies(int32_t ms);
    bool drainReplies(HidDevice &dev);
    void readFailed(const Error &error);

    Clock &clock_;
    EventPump &pump_;
    ChannelHost &host_;
    const WaitPolicy policy_;

    uint8_t seqNo_ = 0;
    bool ackFlag_ = false;
    std::atomic<bool> stopFlag_{false};
    std::atomic<bool> closing_{false};
    std::atomic<bool> abandoned_{false};
    std::atomic<ErrorCode> abandonCode_{ErrorCode::Interrupted};
    std::atomic<int> abandonError_{0};
    QByteArray reply_; // the report that set AckFlag
    HidDevice *readFrom_ = nullptr;
};

// Writes the first N bytes of the packet, N = the device's output report length
// (never more than the packet's 517). Logs nothing.
bool SendReport(HidDevice &dev, const CommandPacket &packet, uint32_t &written);

} // namespace korvex
