/*
 * Simulates the device as a state machine that handles one output report at a time.
 * handleOutputReport() is the entry point: it checks for refusal, parses the report, lets apply()
 * change the state, has replyFor() build the answer, records the command and then lets the faults
 * decide which replies go out. The flash areas are plain vectors whose size serves as the write
 * pointer, and the selected part steers erase, download and, in Region mode, read-back. Open and
 * part-select commands rewind the same read offset that read-back advances, so command order
 * decides which bytes are served.
 */
#include "sim/korvex_device_model.h"

#include <algorithm>

#include "device/command_packet.h"

namespace korvex {

namespace {

// selectPart() compares whole vectors, so a payload with a fifth byte matches neither and selects
// Other.
const std::vector<uint8_t> kPart1Param = {0x00, 0x00, 0x00, 0x00};
const std::vector<uint8_t> kPart2Param = {0x00, 0x20, 0x01, 0x00};

uint8_t byteAt(const uint8_t *report, size_t len, size_t i) { return i < len ? report[i] : 0; }

// Appends src to dest up to capacity; returns the number of bytes that did not fit.
size_t appendCapped(std::vector<uint8_t> &dest, const std::vector<uint8_t> &src, size_t capacity)
{
    // The comparison keeps the unsigned subtraction from wrapping if dest is already past
    // capacity.
    const size_t room = dest.size() < capacity ? capacity - dest.size() : 0;
    const size_t n = std::min(room, src.size());
    dest.insert(dest.end(), src.begin(), src.begin() + std::ptrdiff_t(n));
    return src.size() - n;
}

void putCount(ModelReply &r, uint16_t count)
{
    r.data[2] = uint8_t(count >> 8);
    r.data[3] = uint8_t(count & 0xFF);
}

} // namespace

KorvexDeviceModel::KorvexDeviceModel()
{
    // Bytes 4 and 5 are placeholders: replyFor() fills in the selected part and the loaded flag on
    // a copy.
    statusData_ = {'K', 'V', 'X', 0x01, 0x00, 0x00, 0x00, 0x00};
}

ModelResponse KorvexDeviceModel::handleOutputReport(const uint8_t *report, size_t len)
{
    ModelResponse resp;
    if (report == nullptr || len == 0 || unplugged_)
        return resp;
    // Checked before the index advances, so a refused write uses up no index. With failWritesFrom
    // = 3, commands 0, 1 and 2 are taken and each later write finds the count still at 3.
    if (nextWriteFails()) {
        ++refusedWrites_;
        resp.writeFailed = true;
        return resp;
    }

    // Taken before the increment: the first command has index 0 for dropReplyTo, but counts as 1
    // for unplugAfterCommands.
    const size_t index = commandsTaken_;
    RecordedCommand c = parse(report, len);
    ++commandsTaken_;
    if (observer_)
        observer_(c);
    apply(c);
    ModelReply reply = replyFor(c); // served (and the read pointer moved) even if lost
    // Moving c gives up its payload, so the observer, apply() and replyFor() must come first. One
    // pop is enough because the limit is at least 1 and lowering it trims at once.
    commands_.push_back(std::move(c));
    if (commands_.size() > historyLimit_)
        commands_.pop_front();

    // Equality makes this fire once: after reconnect() the count moves past the limit.
    // clearCommands() restarts the count, so it can fire again.
    if (faults_.unplugAfterCommands != 0 && commandsTaken_ == faults_.unplugAfterCommands) {
        unplugged_ = true;
        resp.unplug = true;
        ++repliesDropped_;
        return resp;
    }
    if (faults_.dropAllReplies || faults_.dropReplyTo.count(index) != 0) {
        ++repliesDropped_;
        return resp;
    }
    reply.delayMs = faults_.replyDelayMs;
    resp.replies.push_back(reply);
    // The first copy is already stored, so changing the delay affects only the second. A delay of
    // 5 and a gap of 10 give replies at 5 and 15 ms.
    if (faults_.doubleReplyTo.count(index) != 0) {
        reply.delayMs = faults_.replyDelayMs + faults_.doubleGapMs;
        resp.replies.push_back(reply);
    }
    repliesSent_ += resp.replies.size();
    return resp;
}

bool KorvexDeviceModel::nextWriteFails() const
{
    // An unplugged model ignores reports instead of refusing them, hence false here.
    return !unplugged_ && commandsTaken_ >= faults_.failWritesFrom;
}

RecordedCommand KorvexDeviceModel::parse(const uint8_t *report, size_t len) const
{
    RecordedCommand c;
    c.reportLength = len;
    c.seq = byteAt(report, len, 1);
    c.code = byteAt(report, len, 2);
    c.length = uint16_t(byteAt(report, len, 3) << 8 | byteAt(report, len, 4));
    if (c.code != cmd::kReadBack && len > kPayloadOffset) {
        // The length field is device input: never take more than the report holds.
        const size_t n = std::min({size_t(c.length), kMaxPayload, len - kPayloadOffset});
        // Only the payload is cut; c.length keeps the value the host stated.
        c.payload.assign(report + kPayloadOffset, report + kPayloadOffset + n);
    }
    return c;
}

void KorvexDeviceModel::eraseSelected()
{
    if (selected_ != FlashPart::Part1 && selected_ != FlashPart::Part2)
        return;
    // Clearing also puts the write pointer back to 0, so the next chunk lands at the start of the
    // area.
    area(selected_).clear();
    ++(selected_ == FlashPart::Part1 ? erase1_ : erase2_);
    if (selected_ == FlashPart::Part2)
        part2Erased_ = true;
}

// The size command's payload: a 32-bit big-endian count (missing bytes are 0).
void KorvexDeviceModel::announceSize(const std::vector<uint8_t> &payload)
{
    // Bytes 00 10 00 00 give 1048576; a short payload 01 02 gives 0x01020000. The size is only
    // recorded, and appendChunk() does not check against it.
    uint32_t size = 0;
    for (size_t i = 0; i < 4; ++i)
        size = size << 8 | (i < payload.size() ? payload[i] : 0);
    announcedSize_ = size;
    hasAnnouncedSize_ = true;
}

void KorvexDeviceModel::openFpga()
{
    ++fpgaOpenCount_;
    // Makes the next data command count as the configuration value again. Recorded parameters and
    // steps survive a new open.
    fpgaValueSeen_ = false;
    fpgaValue_.clear();
    bitstream_.clear();
    fpgaEnded_ = false;
}

void KorvexDeviceModel::apply(const RecordedCommand &c)
{
    switch (c.code) {
    case cmd::kOpen:
        ++openCount_;
        readOffset_ = 0;
        break;
    case cmd::kPartParam:
        selectPart(c.payload);
        readOffset_ = 0;
        break;
    case cmd::kErase:
        eraseSelected();
        break;
    case cmd::kDownload:
        appendChunk(c.payload);
        break;
    case cmd::kSize:
        announceSize(c.payload);
        break;
    case cmd::kLoad:
        ++loadCount_;
        loaded_ = true;
        break;
    case cmd::kFinish:
        ++finishCount_;
        break;
    case cmd::kReadBack:
        // Only the request is counted here; fillReadBack() moves the read offset while the reply
        // is built.
        ++readRequests_;
        break;
    case cmd::kFpgaOpen:
        openFpga();
        break;
    case cmd::kFpgaData:
        fpgaData(c.payload);
        break;
    case cmd::kFpgaDataEnd:
        fpgaEnded_ = true;
        break;
    case cmd::kFpgaParam:
        fpgaParams_.push_back(c.payload);
        if (fpgaParams_.size() > kModelFpgaParamHistory)
            fpgaParams_.pop_front();
        break;
    case cmd::kFpgaStep:
        ++fpgaSteps_;
        break;
    default: // 0x08, 0x18 and unknown codes change nothing
        break;
    }
}

// Call this once per command, since a read-back reply advances the read offset. Codes without a
// case get a bare header with count 0.
ModelReply KorvexDeviceModel::replyFor(const RecordedCommand &c)
{
    ModelReply r;
    r.data[0] = c.seq;
    r.data[1] = c.code;
    switch (c.code) {
    case cmd::kReadBack:
        fillReadBack(r);
        break;
    case cmd::kStatus: {
        std::vector<uint8_t> status = statusData_;
        if (!customStatus_) {
            status[4] = uint8_t(selected_);
            status[5] = loaded_ ? 1 : 0;
        }
        putCount(r, uint16_t(status.size()));
        std::copy(status.begin(), status.end(), r.data.begin() + kModelReplyHeaderSize);
        break;
    }
    case cmd::kI2cRead: {
        const uint8_t address = c.payload.size() > 0 ? c.payload[0] : 0;
        const uint8_t reg = c.payload.size() > 1 ? c.payload[1] : 0;
        const auto it = i2c_.find(uint16_t(address << 8 | reg));
        // A register that was not set gets a value derived from its address: address 0x50,
        // register 0x02 gives 0x50 ^ 0x22 = 0x72.
        const uint8_t value = it != i2c_.end() ? it->second : uint8_t(address ^ (reg * 0x11));
        putCount(r, 3);
        r.data[4] = address;
        r.data[5] = reg;
        r.data[6] = value;
        break;
    }
    default:
        break;
    }
    return r;
}

void KorvexDeviceModel::fillReadBack(ModelReply &r)
{
    // The count is sent as configured, even when it claims more than fits; the
    // data never exceed the reply's 124 bytes.
    const uint16_t count = readOffset_ >= stallAfter_ ? 0 : readBackCount_;
    putCount(r, count);
    // The offset advances by the bytes carried, not the count stated: a count of 200 moves it by
    // 124. The stall is tested only at the start of a reply, so a limit of 100 still lets a first
    // reply of 120 through whole.
    const size_t carried = std::min<size_t>(count, kModelMaxReplyData);
    for (size_t i = 0; i < carried; ++i)
        r.data[kModelReplyHeaderSize + i] = readBackByte(readOffset_ + i);
    readOffset_ += carried;
}

void KorvexDeviceModel::selectPart(const std::vector<uint8_t> &payload)
{
    partParam_ = payload;
    if (payload == kPart1Param)
        selected_ = FlashPart::Part1;
    else if (payload == kPart2Param)
        selected_ = FlashPart::Part2;
    else
        selected_ = FlashPart::Other;
}

void KorvexDeviceModel::appendChunk(const std::vector<uint8_t> &payload)
{
    if (selected_ != FlashPart::Part1 && selected_ != FlashPart::Part2) {
        droppedChunkBytes_ += payload.size();
        return;
    }
    std::vector<uint8_t> &dest = area(selected_);
    const size_t start = dest.size();
    droppedChunkBytes_ += appendCapped(dest, payload, kModelFlashCapacity);
    // The range test inverts the byte only in the chunk that writes it; without it, each later
    // chunk would flip it again. With 512 bytes present and a 512-byte chunk, offset 600 is
    // inverted and 400 is left alone.
    if (selected_ == FlashPart::Part2 && wrongByteAt_ >= start && wrongByteAt_ < dest.size())
        dest[wrongByteAt_] = uint8_t(~dest[wrongByteAt_]);
}

void KorvexDeviceModel::fpgaData(const std::vector<uint8_t> &payload)
{
    if (!fpgaValueSeen_) {
        fpgaValue_ = payload;
        fpgaValueSeen_ = true;
        return;
    }
    droppedChunkBytes_ += appendCapped(bitstream_, payload, kModelFlashCapacity);
}

std::vector<uint8_t> &KorvexDeviceModel::area(FlashPart part)
{
    // Anything but Part1 maps to part2, so callers must rule out None and Other first.
    return part == FlashPart::Part1 ? part1_ : part2_;
}

const std::vector<uint8_t> &KorvexDeviceModel::flash(FlashPart part) const
{
    // Static, so that the returned reference stays valid after the call.
    static const std::vector<uint8_t> kNone;
    if (part == FlashPart::Part1)
        return part1_;
    if (part == FlashPart::Part2)
        return part2_;
    return kNone;
}

int KorvexDeviceModel::eraseCount(FlashPart part) const
{
    if (part == FlashPart::Part1)
        return erase1_;
    if (part == FlashPart::Part2)
        return erase2_;
    return 0;
}

void KorvexDeviceModel::setReadBackSource(std::vector<uint8_t> source)
{
    source_ = std::move(source);
    // A separate flag lets an empty source count as set; it then serves the pattern from offset 0.
    customSource_ = true;
}

void KorvexDeviceModel::useDefaultReadBackSource()
{
    source_.clear();
    customSource_ = false;
}

uint8_t KorvexDeviceModel::readBackByte(size_t offset) const
{
    constexpr uint8_t kErased = 0xFF;
    if (customSource_)
        return offset < source_.size() ? source_[offset] : readBackPattern(offset);
    if (readBackMode_ == ReadBackMode::Region && selected_ != FlashPart::Part2)
        return kErased;
    // Written bytes win over both fillers. In Pattern mode an erase brings the pattern back, not
    // 0xFF.
    if (offset < part2_.size())
        return part2_[offset];
    if (readBackMode_ == ReadBackMode::Region && part2Erased_)
        return kErased;
    return readBackPattern(offset);
}

std::vector<uint8_t> KorvexDeviceModel::readBackBytes(size_t n) const
{
    std::vector<uint8_t> out(n);
    // Reads by absolute offset, so the device's own read offset does not move.
    for (size_t i = 0; i < n; ++i)
        out[i] = readBackByte(i);
    return out;
}

// The sum is cut to one byte: offset 0 gives 0x5A, and offset 256 gives 0x5D because 256 * 7
// vanishes and the block term adds 3.
uint8_t KorvexDeviceModel::readBackPattern(size_t offset)
{
    // Each 256-byte block is shifted against the one before, so a slip of a
    // whole block (or of 512 bytes) shows up in a comparison.
    return uint8_t(offset * 7 + (offset >> 8) * 3 + (offset >> 16) * 5 + 0x5A);
}

void KorvexDeviceModel::setStatusData(std::vector<uint8_t> data)
{
    if (data.size() > kModelMaxReplyData)
        data.resize(kModelMaxReplyData);
    statusData_ = std::move(data);
    // From here on the status is sent as given, without the live part and loaded bytes.
    customStatus_ = true;
}

void KorvexDeviceModel::setI2cRegister(uint8_t address, uint8_t reg, uint8_t value)
{
    i2c_[uint16_t(address << 8 | reg)] = value;
}

std::vector<uint8_t> KorvexDeviceModel::commandCodes() const
{
    std::vector<uint8_t> codes;
    codes.reserve(commands_.size());
    for (const RecordedCommand &c : commands_)
        codes.push_back(c.code);
    return codes;
}

void KorvexDeviceModel::setCommandHistoryLimit(size_t limit)
{
    historyLimit_ = std::max<size_t>(limit, 1);
    while (commands_.size() > historyLimit_)
        commands_.pop_front();
}

void KorvexDeviceModel::clearCommands()
{
    commands_.clear();
    // Fault indices start over too, so writes refused by failWritesFrom are accepted again until
    // the count reaches it. Flash and the reply counters stay.
    commandsTaken_ = 0;
}

} // namespace korvex
