// The image transfer of one part: part1 (the controller image, "Wr Main")
// and part2 (the FPGA image, "Wr Flash"). Each command is acknowledged in a
// paced wait before the next one goes out.
#include <algorithm>
#include <cstdint>

#include <QByteArray>

#include "device/command_packet.h"
#include "device/unit_session.h"
#include "upgrade/procedure_steps.h"
#include "upgrade/procedures.h"

namespace korvex {

namespace {

constexpr int32_t kShortTimeoutS = 1; // open and part parameter
constexpr int32_t kLongTimeoutS = 60; // erase, chunks, size, load, finish

// What tells the two parts apart; everything else is the same transfer.
struct PartPlan {
    ImagePart part = ImagePart::Part1;
    uint8_t partParam[4]{};
    uint8_t erasePayload[2]{};
};

PartPlan planOf(ImagePart part)
{
    PartPlan p;
    p.part = part;
    if (part == ImagePart::Part2) {
        std::copy(kFpgaImageRegion.begin(), kFpgaImageRegion.end(), p.partParam);
        p.erasePayload[0] = 0x20;
    }
    p.erasePayload[1] = 0x20;
    return p;
}

// One command of an image transfer, in a paced wait.
Error partCommand(UnitSession &s, uint8_t code, const uint8_t *payload, uint16_t len,
                  int32_t timeoutS)
{
    return s.transact(buildCommand(s.seqNo(), code, len, payload, len), ReplyWait::paced(timeoutS))
        .error;
}

void tell(UnitSession &s, SessionLine::Kind kind, ImagePart part)
{
    SessionLine line;
    line.kind = kind;
    line.stage = stageOf(part);
    s.events().line(line);
}

// Part2's size, then the load that configures the FPGA from it.
Error sizeAndLoad(UnitSession &s, qint64 bytes)
{
    const auto size = uint32_t(bytes);
    const uint8_t sizePayload[4] = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8),
                                    uint8_t(size)};
    Error e = partCommand(s, cmd::kSize, sizePayload, 4, kLongTimeoutS);
    if (!e.ok())
        return e;
    tell(s, SessionLine::Kind::Loading, ImagePart::Part2);
    return partCommand(s, cmd::kLoad, nullptr, 0, kLongTimeoutS);
}

// The error of a part, with the part named in front.
Error inPart(Error e, ImagePart part)
{
    e.place.part = imagePartName(part);
    e.prefix(e.place.part);
    return e;
}

// Everything after the erase: chunks, then (part2) size and load, then
// finish. A failure here leaves the part erased and not written again.
Result<UpgradedParts> writePart(UnitSession &s, const QByteArray &image, const PartPlan &plan)
{
    tell(s, SessionLine::Kind::Downloading, plan.part);
    s.events().progress(stageOf(plan.part), 0, image.size());
    const Result<qsizetype> sent = s.sendChunks(
        cmd::kDownload, image, ReplyWait::paced(kLongTimeoutS), stageOf(plan.part));
    if (!sent.ok())
        return upgradeFailed(inPart(sent.error, plan.part), plan.part);
    if (sent.value < image.size()) {
        // A stop before the whole image went out: finishing or loading a
        // partial image would report a broken upgrade as a good one.
        tell(s, SessionLine::Kind::Stopped, plan.part);
        Error e(ErrorCode::Interrupted, 0,
                QStringLiteral("stopped after %1 of %2 bytes").arg(sent.value).arg(image.size()));
        e.place.offset = sent.value;
        return upgradeFailed(inPart(e, plan.part), plan.part);
    }
    Error e;
    if (plan.part == ImagePart::Part2)
        e = sizeAndLoad(s, image.size());
    if (e.ok())
        e = partCommand(s, cmd::kFinish, nullptr, 0, kLongTimeoutS);
    if (!e.ok())
        return upgradeFailed(inPart(e, plan.part), plan.part);
    tell(s, SessionLine::Kind::StageOk, plan.part);
    s.events().stageDone(stageOf(plan.part));
    UpgradedParts parts;
    parts.done.push_back(plan.part);
    return parts;
}

} // namespace

Result<UpgradedParts> programPart(UnitSession &s, const QByteArray &image, ImagePart part)
{
    s.beginRun();
    s.clearStop();
    const PartPlan plan = planOf(part);
    Error e = partCommand(s, cmd::kOpen, nullptr, 0, kShortTimeoutS);
    if (e.ok())
        e = partCommand(s, cmd::kPartParam, plan.partParam, 4, kShortTimeoutS);
    if (!e.ok())
        return upgradeFailed(inPart(e, part));
    // A program that is ending sends no erase: the unit's part stays as it was.
    if (s.closing()) {
        tell(s, SessionLine::Kind::Stopped, part);
        return upgradeFailed(inPart(
            Error(ErrorCode::Interrupted, 0, QStringLiteral("stopped before the erase")), part));
    }
    s.events().stageStarted(stageOf(part));
    tell(s, SessionLine::Kind::Erasing, part);
    if (e = partCommand(s, cmd::kErase, plan.erasePayload, 2, kLongTimeoutS); !e.ok())
        return upgradeFailed(inPart(e, part), part);
    return writePart(s, image, plan);
}

} // namespace korvex
