// The service procedures: the direct FPGA configuration ("Wr FPGA"), the
// flash read-back ("Save", verify, read-flash), the status query and the I2C
// query. Their acknowledgement waits are bounded: a minute without a reply
// tells a Timeout line, an abandoned or closing session ends them at once.
#include <algorithm>
#include <array>
#include <cstdint>

#include <QByteArray>

#include "device/command_packet.h"
#include "device/unit_session.h"
#include "upgrade/procedures.h"

namespace korvex {

namespace {

constexpr int32_t kOpenWaitStepMs = 50; // after the first command of a procedure
constexpr int32_t kWaitStepMs = 1;      // after every other command
constexpr uint16_t kReadBackRequestBytes = 120;
constexpr size_t kReplyHeaderBytes = 4; // two bytes not examined, count high, low
constexpr size_t kReplyMaxDataBytes = kInputDataSize - kReplyHeaderBytes; // 124
// Replies in a row that bring no data (a count of 0, or more than a reply
// carries) after which a read-back ends: a unit that answers but sends
// nothing would otherwise be asked for ever.
constexpr int kMaxRepliesWithoutData = 64;
constexpr uint32_t kStatusStepMs = 50; // the status answer is looked for this often
constexpr uint8_t kI2cPasses = 11;
constexpr uint8_t kI2cAddress = 0x79;
constexpr int kDumpLastByte = int(kPacketSize) - 1; // the I2C line shows bytes 1..516

// The fixed command values of the direct FPGA configuration.
constexpr std::array<uint8_t, 4> kFpgaParamA{0x71, 0x00, 0x00, 0x00};
constexpr std::array<uint8_t, 4> kFpgaParamB{0x4A, 0x00, 0x00, 0x00};
constexpr std::array<uint8_t, 4> kFpgaConfigValue{0x41, 0x00, 0x00, 0x00};
constexpr std::array<uint8_t, 4> kFpgaParamEnd{0x4F, 0x00, 0x00, 0x00};

template <size_t N>
CommandPacket command(uint8_t seq, uint8_t code, const std::array<uint8_t, N> &payload)
{
    return buildCommand(seq, code, uint16_t(N), payload.data(), N);
}

// A command shown as it goes out: bytes 1..lastByte of the packet.
void tellSent(UnitSession &s, const CommandPacket &packet, int lastByte)
{
    SessionLine line;
    line.kind = SessionLine::Kind::Sent;
    line.packet = QByteArray(reinterpret_cast<const char *>(packet.bytes.data()),
                             qsizetype(packet.bytes.size()));
    line.shownBytes = std::clamp(lastByte, 0, int(kPacketSize) - 1);
    s.events().line(line);
}

// The first commands of a procedure: the first waits in longer steps, and a
// failed write of either ends the exchange without a line.
Error openAndSelect(UnitSession &s, const CommandPacket &first, uint8_t secondCode,
                    const QByteArray &secondPayload)
{
    Error e = s.transact(first, ReplyWait::bounded(kOpenWaitStepMs), OnWriteError::End).error;
    if (!e.ok())
        return e;
    const auto *payload = reinterpret_cast<const uint8_t *>(secondPayload.constData());
    const auto len = uint16_t(secondPayload.size());
    return s
        .transact(buildCommand(s.seqNo(), secondCode, len, payload, size_t(len)),
                  ReplyWait::bounded(kWaitStepMs), OnWriteError::End)
        .error;
}

// A read-back reply's data: the count in bytes 2-3 (after the report ID) says
// how many follow from byte 4. A reply never carries more than 124 data
// bytes: a larger count (or a reply shorter than its count) is not believed,
// and nothing of it is taken.
QByteArray replyData(const QByteArray &reply, size_t &claimed)
{
    if (reply.size() < qsizetype(kReplyHeaderBytes)) {
        claimed = 0;
        return {};
    }
    claimed = size_t(uint8_t(reply[2])) << 8 | uint8_t(reply[3]);
    const size_t count = claimed <= kReplyMaxDataBytes ? claimed : 0;
    if (qsizetype(kReplyHeaderBytes) + qsizetype(count) > reply.size())
        return {};
    return reply.mid(qsizetype(kReplyHeaderBytes), qsizetype(count));
}

Error stoppedAfter(qsizetype done, qsizetype total)
{
    Error e(ErrorCode::Interrupted, 0,
            QStringLiteral("stopped after %1 of %2 bytes").arg(done).arg(total));
    e.place.offset = done;
    return e;
}

} // namespace

Error configureFpga(UnitSession &s, const QByteArray &image)
{
    s.beginRun();
    s.clearStop();
    const ReplyWait next = ReplyWait::bounded(kWaitStepMs);
    // The first two writes must succeed; the unit is not reachable otherwise.
    Error e = openAndSelect(s, buildCommand(s.seqNo(), cmd::kFpgaOpen, 0), cmd::kStatus, {});
    // A failed write from here on ends the run off the window; the window
    // waits anyway, and the lost command shows as a missing acknowledgement.
    auto send = [&](const CommandPacket &packet) {
        if (e.ok())
            e = s.transact(packet, next, s.options().uncheckedWrites).error;
    };
    for (const auto &param : {kFpgaParamA, kFpgaParamB})
        send(command(s.seqNo(), cmd::kFpgaParam, param));
    send(buildCommand(s.seqNo(), cmd::kFpgaStep, 0));
    send(command(s.seqNo(), cmd::kFpgaData, kFpgaConfigValue));
    if (!e.ok())
        return e;

    s.events().stageStarted(Stage::Fpga);
    s.events().progress(Stage::Fpga, 0, image.size());
    const Result<qsizetype> sent = s.sendChunks(cmd::kFpgaData, image, next, Stage::Fpga);
    if (!sent.ok())
        return sent.error;

    // Sent after a stop too: the unit leaves configuration mode cleanly.
    send(buildCommand(s.seqNo(), cmd::kFpgaDataEnd, 0));
    send(command(s.seqNo(), cmd::kFpgaParam, kFpgaParamEnd));
    if (e.ok() && sent.value < image.size())
        e = stoppedAfter(sent.value, image.size());
    if (e.ok())
        s.events().stageDone(Stage::Fpga);
    return e;
}

Result<QByteArray> readBack(UnitSession &s, const std::array<uint8_t, 4> &region, qint64 bytes)
{
    s.beginRun();
    s.clearStop();
    const QByteArray regionBytes(reinterpret_cast<const char *>(region.data()),
                                 qsizetype(region.size()));
    if (Error e = openAndSelect(s, buildCommand(s.seqNo(), cmd::kOpen, 0), cmd::kPartParam,
                                regionBytes);
        !e.ok())
        return e;

    const qint64 total = std::max<qint64>(bytes, 0);
    s.events().stageStarted(Stage::ReadBack);
    s.events().progress(Stage::ReadBack, 0, total);
    QByteArray received;
    received.reserve(qsizetype(std::min<qint64>(total, qint64(INT32_MAX) - 1024))
                     + int(kReplyMaxDataBytes));

    // The last reply is kept whole, also where it goes past the size asked for.
    int repliesWithoutData = 0;
    while (!s.stopRequested() && received.size() < total) {
        const auto where = [&received](Error e) {
            e.place.offset = received.size();
            return e.prefix(QStringLiteral("read-back at offset %1").arg(received.size()));
        };
        // The length field states the bytes requested; no payload follows.
        const Result<QByteArray> reply = s.transact(
            buildCommand(s.seqNo(), cmd::kReadBack, kReadBackRequestBytes),
            ReplyWait::bounded(kWaitStepMs), s.options().uncheckedWrites);
        if (!reply.ok())
            return {received, where(reply.error)};
        size_t claimed = 0;
        const QByteArray data = replyData(reply.value, claimed);
        repliesWithoutData = data.isEmpty() ? repliesWithoutData + 1 : 0;
        if (repliesWithoutData >= kMaxRepliesWithoutData) {
            Error stalled(ErrorCode::ReadBackStalled, 0,
                          QStringLiteral("%1 replies in a row without data, the last one "
                                         "claiming %2 bytes")
                              .arg(kMaxRepliesWithoutData)
                              .arg(claimed));
            stalled.place.command = cmd::kReadBack;
            return {received, where(stalled)};
        }
        received.append(data);
        s.events().progress(Stage::ReadBack, std::min<qint64>(received.size(), total), total);
    }
    if (received.size() < total)
        return {received, stoppedAfter(received.size(), total)};
    s.events().stageDone(Stage::ReadBack);
    return received;
}

Error sendStatusQuery(UnitSession &s)
{
    s.beginRun();
    // Not waited for: the answer is taken whenever it comes.
    const CommandPacket packet = buildCommand(s.seqNo(), cmd::kStatus, 0);
    Error e = s.transact(packet, ReplyWait::none()).error;
    if (e.ok()) {
        const size_t shown = std::min<size_t>(s.outputReportBytes(), kPacketSize);
        tellSent(s, packet, shown > 0 ? int(shown) - 1 : 0);
    } else {
        s.advanceSeqNo(); // the sequence moves on whether or not the query went out
    }
    return e;
}

Error awaitStatusAnswer(UnitSession &s, uint32_t ms)
{
    const uint32_t start = s.clock().tickMs();
    for (;;) {
        const uint32_t elapsed = s.clock().tickMs() - start;
        if (s.replied() || elapsed >= ms)
            break;
        if (Error e = s.waitFor(std::min(kStatusStepMs, ms - elapsed)); !e.ok())
            return e;
    }
    if (!s.replied())
        return Error(ErrorCode::NoAnswer, 0, QStringLiteral("no answer to the status query"));
    return {};
}

Error i2cRead(UnitSession &s)
{
    s.beginRun();
    for (uint8_t index = 0; index < kI2cPasses; ++index) {
        const std::array<uint8_t, 2> payload{kI2cAddress, index};
        const CommandPacket packet = command(s.seqNo(), cmd::kI2cRead, payload);
        tellSent(s, packet, kDumpLastByte);
        const Result<QByteArray> reply = s.transact(packet, ReplyWait::bounded(kWaitStepMs),
                                                    OnWriteError::End);
        if (!reply.ok())
            return Error(reply.error)
                .prefix(QStringLiteral("I2C pass %1 of %2").arg(index + 1).arg(kI2cPasses));
    }
    return {};
}

} // namespace korvex
