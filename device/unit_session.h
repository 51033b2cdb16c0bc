// One opened unit and its acknowledged exchange: one command out, any input
// report back as its acknowledgement. The session runs on one thread (the
// window's user-interface thread, or a station worker); it tells what happens
// as typed events (SessionEvents) and never words anything for a person.
// Every front end runs the same procedures (upgrade/) over a session.
#pragma once

#include <atomic>
#include <cstdint>

#include <QByteArray>

#include "device/command_packet.h"
#include "device/error.h"
#include "device/event_pump.h"
#include "device/unit_link.h"

namespace korvex {

// What a procedure is sending or reading, as its progress and part events
// name it: the controller image (part1), the FPGA image (part2), the FPGA
// configured directly, a flash read-back.
enum class Stage { Part1, Part2, Fpga, ReadBack };

// The lines a front end may show for a session (the window's activity log,
// korvex-flash's and the station's unit log). Each front end words them.
struct SessionLine {
    enum class Kind {
        Erasing,     // the stage's erase goes out
        Downloading, // the stage's chunks go out
        Loading,     // part2 is loaded into the FPGA
        StageOk,     // the stage is upgraded
        Stopped,     // a stop ended the stage before its end
        Timeout,     // a wait ran out without an acknowledgement
        WriteFailed, // a command did not go out: systemError
        ReadFailed,  // the unit's reports can no longer be read: systemError
        Sent,        // a command shown as it went out (status, I2C): packet, shownBytes
    };
    Kind kind = Kind::Sent;
    Stage stage = Stage::Part1;
    int systemError = 0;
    QByteArray packet;  // Sent: the whole 517-byte packet
    int shownBytes = 0; // Sent: the bytes after the report ID that are shown
    bool isError() const
    {
        return kind == Kind::Stopped || kind == Kind::Timeout || kind == Kind::WriteFailed
               || kind == Kind::ReadFailed;
    }
};

// What a session tells, on its own thread, in order. Every method has an
// empty default.
class SessionEvents {
public:
    virtual ~SessionEvents() = default;
    virtual void line(const SessionLine &line) { (void)line; }
    // An input report taken as a reply: report ID first.
    virtual void reply(const QByteArray &report) { (void)report; }
    virtual void stageStarted(Stage stage) { (void)stage; }
    // done of total bytes: for a send, the bytes handed out through the chunk
    // about to go; for a read-back, the bytes received.
    virtual void progress(Stage stage, int64_t done, int64_t total)
    {
        (void)stage, (void)done, (void)total;
    }
    virtual void stageDone(Stage stage) { (void)stage; }
    // A paced wait (ReplyWait::paced): step n (0, 1, ...) has passed without
    // the acknowledgement; then the wait has ended.
    virtual void ackWaitStep(int step) { (void)step; }
    virtual void ackWaitEnded() {}
};

constexpr uint32_t kPumpStepMs = 50; // a paced wait's step
constexpr int32_t kShortWaitS = 1;   // the short waits, never lengthened
// The longest a bounded wait waits for one acknowledgement.
constexpr uint32_t kServiceAckLimitMs = 60000;

// How a procedure waits for one acknowledgement.
struct ReplyWait {
    enum class Kind {
        Paced,   // steps of 50 ms, timeoutS x 20 + 1 of them
        Bounded, // steps of stepMs, at most kServiceAckLimitMs
        None,    // not waited for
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
    LogAndEnd, // tells a WriteFailed line and ends the exchange
    End,       // ends the exchange, tells nothing
    Ignore,    // waits anyway (the window's chunk send, which does not look at
               // a chunk write's result): a lost command shows as the time-out
};

struct SessionOptions {
    // A wait ends the moment its acknowledgement is in (korvex-flash --fast);
    // else at the end of its step, as the window's waits do.
    bool endOnReply = false;
    // > 0: the limit in seconds of every wait longer than kShortWaitS; 0: the
    // procedures' own limits (korvex-flash --timeout).
    int32_t longWaitLimitS = 0;
    // What a failed write does where the window's procedures do not look at
    // the write's result (the chunks, the FPGA configuration's commands after
    // its first two, the read-back's requests): end at once with the write's
    // error (End), or wait anyway as the window does (Ignore).
    OnWriteError uncheckedWrites = OnWriteError::End;
};

class UnitSession {
public:
    // link, clock and events outlive the session.
    UnitSession(UnitLink &link, Clock &clock, SessionEvents &events, SessionOptions options = {});

    // --- the exchange ---
    // Writes the packet (the first outputReportBytes of it), waits for its
    // acknowledgement and advances the sequence once it is in; returns the
    // reply (the report that acknowledged, report ID excluded). Every error
    // names the command (place.command); an abandoned run writes nothing.
    Result<QByteArray> transact(const CommandPacket &packet, const ReplyWait &wait,
                                OnWriteError onWriteError = OnWriteError::LogAndEnd);
    // data in commands of code with up to kMaxPayload bytes, each acknowledged
    // before the next; progress(stage, ...) before each chunk. A stop or a
    // closing session ends it before a chunk. value: the bytes sent and
    // acknowledged, also on failure; its error names the chunk and its offset.
    Result<qsizetype> sendChunks(uint8_t code, const QByteArray &data, const ReplyWait &wait,
                                 Stage stage);
    // Waits as wait says for the acknowledgement of what was written last.
    Error awaitReply(const ReplyWait &wait);
    // Lets replies in for ms (or until the first one, ending on reply).
    Error waitFor(uint32_t ms);
    // A reply has come since the last one was taken.
    bool replied() const { return ackFlag_; }

    // --- the run's state ---
    // A run starts at sequence 0xF0 (or firstSeqNo) with no reply pending.
    void beginRun(uint8_t firstSeqNo = kFirstSeqNo);
    // SeqNo := (SeqNo + 1) & 0x0F; no reply pending.
    void advanceSeqNo();
    uint8_t seqNo() const { return seqNo_; }

    // Thread-safe. stop: a transfer ends at its next chunk (the window's Stop);
    // close: no further part or erase either (the program ends); abandon: every
    // wait ends now, nothing more is written, and the run says why.
    void stop() { stopFlag_ = true; }
    void clearStop() { stopFlag_ = false; }
    bool stopRequested() const { return stopFlag_; }
    void close() { closing_ = true; }
    bool closing() const { return closing_; }
    void abandon(ErrorCode why, int systemError = 0);
    bool abandoned() const { return abandoned_; }
    Error abandonReason() const;

    size_t outputReportBytes() const { return link_.outputReportBytes(); }
    SessionEvents &events() { return events_; }
    Clock &clock() { return clock_; }
    const SessionOptions &options() const { return options_; }

private:
    void take(const QByteArray &report);
    Error waitPaced(int32_t timeoutS);
    Error waitBounded(int32_t stepMs);
    Error linkFailed(const Error &error);
    Error timedOut(int limitS);

    UnitLink &link_;
    Clock &clock_;
    SessionEvents &events_;
    const SessionOptions options_;
    UnitLink::OnReport onReport_;

    uint8_t seqNo_ = kFirstSeqNo;
    bool ackFlag_ = false;
    QByteArray reply_; // the report that set ackFlag_, report ID excluded
    std::atomic<bool> stopFlag_{false};
    std::atomic<bool> closing_{false};
    std::atomic<bool> abandoned_{false};
    std::atomic<ErrorCode> abandonCode_{ErrorCode::Interrupted};
    std::atomic<int> abandonError_{0};
};

// Writes the first N bytes of the packet through the link, N = the unit's
// output report length (never more than the packet's 517).
Result<size_t> SendReport(UnitLink &link, const CommandPacket &packet);

} // namespace korvex
