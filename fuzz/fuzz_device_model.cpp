// The simulated device's command parsing: any sequence of output reports of
// any length and content, under any faults. It must stay inside each report,
// keep its bounds and answer each command it takes with that command's seq
// and code.
//
// Input: six set-up bytes (replies dropped, custom source, read-back mode and
// wrong byte; read-back count, history limit, refused writes from, unplug
// after, doubled replies), then reports as records
// (fuzz_input.h).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "device/command_packet.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "sim/korvex_device_model.h"

using namespace korvex;

namespace {

constexpr size_t kMaxHistoryForFuzzing = 8; // small, so that trimming is exercised

void configure(KorvexDeviceModel &m, fuzz::InputReader &in)
{
    const uint8_t flags = in.byte();
    m.faults().dropAllReplies = flags & 0x01;
    if (flags & 0x02)
        m.setReadBackSource(std::vector<uint8_t>(flags, 0x3C));
    m.setReadBackCount(uint16_t(in.byte() << (flags & 0x04 ? 8 : 0)));
    m.setCommandHistoryLimit(1 + in.byte() % kMaxHistoryForFuzzing);
    const uint8_t failFrom = in.byte();
    m.faults().failWritesFrom = failFrom == 0 ? SIZE_MAX : failFrom;
    m.faults().unplugAfterCommands = in.byte();
    const uint8_t doubled = in.byte();
    if (doubled != 0)
        m.faults().doubleReplyTo.insert(doubled % 16);
    // The flash-region read-back and a kept wrong byte (an offset in the first chunks).
    if (flags & 0x08)
        m.setReadBackMode(ReadBackMode::Region);
    if (flags & 0x10)
        m.setWrongByteAt(size_t(doubled) * 7);
}

// What the model must have recorded for this report.
void checkRecorded(const KorvexDeviceModel &m, const std::vector<uint8_t> &report)
{
    const RecordedCommand &c = m.commands().back();
    const auto at = [&](size_t i) -> uint8_t { return i < report.size() ? report[i] : 0; };
    FUZZ_CHECK(c.reportLength == report.size());
    FUZZ_CHECK(c.seq == at(1));
    FUZZ_CHECK(c.code == at(2));
    FUZZ_CHECK(c.length == uint16_t(at(3) << 8 | at(4)));
    size_t payload = 0;
    if (c.code != cmd::kReadBack && report.size() > kPayloadOffset)
        payload = std::min({size_t(c.length), kMaxPayload, report.size() - kPayloadOffset});
    FUZZ_CHECK(c.payload.size() == payload);
    FUZZ_CHECK(std::equal(c.payload.begin(), c.payload.end(), report.begin() + kPayloadOffset));
}

void checkBounds(const KorvexDeviceModel &m)
{
    FUZZ_CHECK(m.commands().size() <= m.commandHistoryLimit());
    FUZZ_CHECK(m.commands().size() <= m.commandsTaken());
    FUZZ_CHECK(m.flash(FlashPart::Part1).size() <= kModelFlashCapacity);
    FUZZ_CHECK(m.flash(FlashPart::Part2).size() <= kModelFlashCapacity);
    FUZZ_CHECK(m.configuredBitstream().size() <= kModelFlashCapacity);
    FUZZ_CHECK(m.fpgaParams().size() <= kModelFpgaParamHistory);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::InputReader in(data, size);
    KorvexDeviceModel m;
    configure(m, in);

    std::vector<uint8_t> report;
    while (in.record(report)) {
        const size_t takenBefore = m.commandsTaken();
        const bool wasUnplugged = m.isUnplugged();
        const bool refuse = m.nextWriteFails();
        const ModelResponse r = m.handleOutputReport(report.empty() ? nullptr : report.data(),
                                                     report.size());
        const bool taken = m.commandsTaken() == takenBefore + 1;
        if (report.empty() || wasUnplugged) {
            FUZZ_CHECK(!taken && r.replies.empty() && !r.writeFailed);
        } else if (refuse) {
            FUZZ_CHECK(!taken && r.writeFailed && r.replies.empty());
        } else {
            FUZZ_CHECK(taken && !r.writeFailed);
            checkRecorded(m, report);
            for (const ModelReply &reply : r.replies) {
                FUZZ_CHECK(reply.data[0] == m.commands().back().seq);
                FUZZ_CHECK(reply.data[1] == m.commands().back().code);
            }
            FUZZ_CHECK(r.replies.size() <= 2);
        }
        checkBounds(m);
        if (r.unplug)
            m.reconnect(); // and go on: a device that comes back
    }
    return 0;
}
