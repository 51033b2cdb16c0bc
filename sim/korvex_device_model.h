// The simulated Korvex device: a pure state machine that takes output reports as
// the device receives them and answers with input reports. No Qt widgets, no
// threads, no I/O: the in-process fake backend (sim/fake_korvex_device.h) and the
// kernel uhid simulator both drive this one model.
//
// What it keeps, like a real device:
//   - the last commands it took (sequence byte, code, length field, payload),
//     at most commandHistoryLimit() of them, and the count of all it took: the
//     memory a long run (or anyone writing to korvex-sim's node) costs stays
//     bounded;
//   - one flash area per part: 0x12 selects the part (payload 00 00 00 00 =
//     part1, 00 20 01 00 = part2), 0x10 erases the selected area, 0x11 appends
//     its chunk at the area's write pointer, 0x13 announces the image size,
//     0x17 loads, 0x16 finishes;
//   - a read-back pointer: 0x15 and 0x12 rewind it, each 0x14 serves the next
//     bytes of a 1 MiB read-back source;
//   - in the flash-region read-back mode, the part2 area as flash: erasing it
//     makes every byte 0xFF, chunks are written from its start, and the
//     read-back (with part2 selected) returns it; a chosen offset can be made
//     to keep a wrong byte;
//   - the direct FPGA configuration: 0x06 opens it, the first 0x03 after it is
//     the configuration value, every later 0x03 is bitstream data, 0x04 ends it;
//     0x05 values and 0x01 steps are recorded.
//
// Every input report is 128 data bytes (no report ID):
//   data[0] = sequence byte of the command answered, data[1] = its code,
//   data[2..3] = count, high byte first (0 except for 0x14, 0x08 and 0x18),
//   data[4..] = the count's bytes (never more than 124).
//
// Faults (faults()) make it misbehave on purpose: late, missing or doubled
// replies, refused writes and a device that vanishes after N commands.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace korvex {

constexpr size_t kModelReplyDataSize = 128;           // input report without the report ID
constexpr size_t kModelReplyHeaderSize = 4;           // seq, code, count high, count low
constexpr size_t kModelMaxReplyData = 124;            // data bytes one reply can carry
constexpr size_t kModelReadBackSourceSize = 1u << 20; // 1 MiB
constexpr uint16_t kModelDefaultReadBackCount = 120;
constexpr size_t kModelFlashCapacity = 4u << 20; // per part; more data is dropped
// Commands kept for inspection: a whole 1 MiB read-back (8,741 commands) or a
// 4 MiB image (8,196) fits; at most 512 payload bytes each, so about 10 MB.
constexpr size_t kModelDefaultCommandHistory = 16384;
constexpr size_t kModelFpgaParamHistory = 64; // 0x05 payloads kept

enum class FlashPart { None, Part1, Part2, Other };

// What 0x14 serves when no source was set.
//   Pattern: the bytes written to part2 since its last erase, then the
//            deterministic pattern (the in-process fake's default; the window's
//            tests assert it);
//   Region:  part2 as flash: the pattern until the first erase (the old
//            content), 0xFF once erased, the written bytes over it; with any
//            other part selected every byte reads 0xFF.
enum class ReadBackMode { Pattern, Region };

// One output report as the device took it.
struct RecordedCommand {
    uint8_t seq = 0;              // byte 1
    uint8_t code = 0;             // byte 2
    uint16_t length = 0;          // bytes 3..4, high byte first
    std::vector<uint8_t> payload; // from byte 5: min(length, 512) bytes, cut at the
                                  // report's end; empty for 0x14 (its length is a request)
    size_t reportLength = 0;      // bytes of the output report, report ID included
};

// One input report the device sends: 128 data bytes, readable delayMs after the
// output report that caused it.
struct ModelReply {
    std::array<uint8_t, kModelReplyDataSize> data{};
    uint32_t delayMs = 0;
};

// What the device does with one output report.
struct ModelResponse {
    bool writeFailed = false;        // the device refused the write (nothing recorded)
    bool unplug = false;             // the device vanishes right after taking this report
    std::vector<ModelReply> replies; // in sending order
};

// Faults; command indices count the output reports the device has taken
// (0 = the first one since construction or clearCommands()).
struct ModelFaults {
    uint32_t replyDelayMs = 0;      // every reply is readable this long after its command
    bool dropAllReplies = false;    // the device never answers
    std::set<size_t> dropReplyTo;   // command indices whose reply is not sent
    std::set<size_t> doubleReplyTo; // command indices answered twice
    uint32_t doubleGapMs = 0;       // the second copy comes this long after the first
    // Writes of this command index and all later ones are refused. SIZE_MAX: never.
    size_t failWritesFrom = SIZE_MAX;
    // Once it has taken exactly this many commands, the device vanishes without
    // answering the last one (once; reconnect() brings it back). 0: never.
    size_t unplugAfterCommands = 0;
};

class KorvexDeviceModel {
public:
    KorvexDeviceModel();

    // --- the device side ---
    // Takes one output report as written: report ID (0) first, normally 517 bytes.
    // Any length is accepted: missing header bytes read as 0, a payload is cut at
    // the report's end. An empty report is ignored (no reply).
    ModelResponse handleOutputReport(const uint8_t *report, size_t len);
    // True when the next output report will be refused (for adapters that must
    // arm a write error before the write happens).
    bool nextWriteFails() const;

    // --- configuration ---
    ModelFaults &faults() { return faults_; }
    const ModelFaults &faults() const { return faults_; }

    // The count each 0x14 reply states (default 120). Values above 124 are sent
    // as they are, but a reply never carries more than its 124 data bytes.
    void setReadBackCount(uint16_t count) { readBackCount_ = count; }
    uint16_t readBackCount() const { return readBackCount_; }
    // Once this many bytes have been read back, every reply carries a count of
    // 0 (a device whose read-back stops growing). SIZE_MAX: never.
    void setReadBackStallAfter(size_t bytes) { stallAfter_ = bytes; }

    // The bytes 0x14 serves. Default: the part2 flash area followed by the
    // pattern (readBackPattern) up to 1 MiB. A source set here replaces that;
    // past the end of any source the pattern continues.
    void setReadBackSource(std::vector<uint8_t> source);
    void useDefaultReadBackSource();
    void setReadBackMode(ReadBackMode mode) { readBackMode_ = mode; }
    ReadBackMode readBackMode() const { return readBackMode_; }
    // Part2 keeps a wrong byte (the written one with every bit inverted) at
    // this offset from the start of the area, in flash() and the read-back.
    // SIZE_MAX: none.
    void setWrongByteAt(size_t offset) { wrongByteAt_ = offset; }
    size_t wrongByteAt() const { return wrongByteAt_; }
    // Byte offset of the read-back source as the device serves it now.
    uint8_t readBackByte(size_t offset) const;
    // The first n bytes the read-back serves from offset 0.
    std::vector<uint8_t> readBackBytes(size_t n) const;
    // The deterministic filler: does not repeat with a period of 256 or 512.
    static uint8_t readBackPattern(size_t offset);

    // The data of the 0x08 status reply (at most 124 bytes; default: 8 bytes
    // "KVX" 0x01, then the selected part (FlashPart as a number), 1 once an
    // image was loaded, 0x00 0x00).
    void setStatusData(std::vector<uint8_t> data);
    // The value the I2C read 0x18 (payload: address, register) returns.
    void setI2cRegister(uint8_t address, uint8_t reg, uint8_t value);

    // --- what happened ---
    // The last commands taken, oldest first: at most commandHistoryLimit() of
    // them. commandsTaken() counts every one.
    const std::deque<RecordedCommand> &commands() const { return commands_; }
    std::vector<uint8_t> commandCodes() const; // of commands()
    void clearCommands();                      // also restarts the command indices
    size_t commandsTaken() const { return commandsTaken_; }
    // How many commands commands() keeps (at least 1); a lower limit drops the
    // oldest at once.
    void setCommandHistoryLimit(size_t limit);
    size_t commandHistoryLimit() const { return historyLimit_; }
    // Called with every command as it is taken, before its reply is made (a
    // live log of all of them; commands() keeps only the last ones).
    using CommandObserver = std::function<void(const RecordedCommand &)>;
    void setCommandObserver(CommandObserver observer) { observer_ = std::move(observer); }
    size_t refusedWrites() const { return refusedWrites_; }
    size_t repliesSent() const { return repliesSent_; }
    size_t repliesDropped() const { return repliesDropped_; }
    bool isUnplugged() const { return unplugged_; }
    // The device is plugged in again after "unplug after N commands" fired; all
    // other state (flash, stream, faults) is kept.
    void reconnect() { unplugged_ = false; }

    FlashPart selectedPart() const { return selected_; }
    const std::vector<uint8_t> &partParameter() const { return partParam_; } // last 0x12 payload
    const std::vector<uint8_t> &flash(FlashPart part) const; // Part1 / Part2; else empty
    int eraseCount(FlashPart part) const;
    size_t droppedChunkBytes() const { return droppedChunkBytes_; } // no part / area full
    bool hasAnnouncedSize() const { return hasAnnouncedSize_; }
    uint32_t announcedSize() const { return announcedSize_; } // last 0x13, big-endian
    int openCount() const { return openCount_; }              // 0x15
    int loadCount() const { return loadCount_; }              // 0x17
    int finishCount() const { return finishCount_; }          // 0x16
    size_t readBackOffset() const { return readOffset_; }
    size_t readBackRequests() const { return readRequests_; }

    // Direct FPGA configuration.
    int fpgaOpenCount() const { return fpgaOpenCount_; } // 0x06
    const std::vector<uint8_t> &fpgaConfigValue() const { return fpgaValue_; }
    const std::vector<uint8_t> &configuredBitstream() const { return bitstream_; }
    // The last kModelFpgaParamHistory 0x05 payloads, oldest first.
    const std::deque<std::vector<uint8_t>> &fpgaParams() const { return fpgaParams_; }
    int fpgaStepCount() const { return fpgaSteps_; }    // 0x01
    bool fpgaConfigEnded() const { return fpgaEnded_; } // 0x04

private:
    RecordedCommand parse(const uint8_t *report, size_t len) const;
    void apply(const RecordedCommand &c);
    void eraseSelected();
    void announceSize(const std::vector<uint8_t> &payload);
    void openFpga();
    ModelReply replyFor(const RecordedCommand &c);
    void selectPart(const std::vector<uint8_t> &payload);
    void appendChunk(const std::vector<uint8_t> &payload);
    void fpgaData(const std::vector<uint8_t> &payload);
    void fillReadBack(ModelReply &r);
    std::vector<uint8_t> &area(FlashPart part);

    ModelFaults faults_;
    uint16_t readBackCount_ = kModelDefaultReadBackCount;
    size_t stallAfter_ = SIZE_MAX;
    ReadBackMode readBackMode_ = ReadBackMode::Pattern;
    size_t wrongByteAt_ = SIZE_MAX;
    bool part2Erased_ = false;
    bool customSource_ = false;
    std::vector<uint8_t> source_;
    std::vector<uint8_t> statusData_;
    bool customStatus_ = false;
    std::map<uint16_t, uint8_t> i2c_;

    std::deque<RecordedCommand> commands_;
    CommandObserver observer_;
    size_t historyLimit_ = kModelDefaultCommandHistory;
    // Read by test threads while the device's thread counts on.
    std::atomic<size_t> commandsTaken_{0};
    size_t refusedWrites_ = 0;
    size_t repliesSent_ = 0;
    size_t repliesDropped_ = 0;
    bool unplugged_ = false;

    FlashPart selected_ = FlashPart::None;
    std::vector<uint8_t> partParam_;
    std::vector<uint8_t> part1_, part2_;
    int erase1_ = 0, erase2_ = 0;
    size_t droppedChunkBytes_ = 0;
    bool hasAnnouncedSize_ = false;
    uint32_t announcedSize_ = 0;
    int openCount_ = 0, loadCount_ = 0, finishCount_ = 0;
    bool loaded_ = false;
    size_t readOffset_ = 0;
    size_t readRequests_ = 0;

    int fpgaOpenCount_ = 0;
    bool fpgaValueSeen_ = false;
    std::vector<uint8_t> fpgaValue_;
    std::vector<uint8_t> bitstream_;
    std::deque<std::vector<uint8_t>> fpgaParams_;
    int fpgaSteps_ = 0;
    bool fpgaEnded_ = false;
};

} // namespace korvex
