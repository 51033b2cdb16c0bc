// The two image transfers ("Wr Main", "Wr Flash") and the one-click "Download"
// that runs both. Each transfer sends one command at a time and waits for the
// device's acknowledgement; a final step on every path checks the device in and
// returns the window to idle.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <optional>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>

#include "device/command_channel.h"
#include "device/command_packet.h"
#include "device/hid_controller.h"
#include "device/hid_types.h"
#include "upgrade/firmware_names.h"
#include "upgrade/procedure_steps.h"
#include "upgrade/procedures.h"

namespace korvex {

namespace {

constexpr uint16_t kRxBufSize = kKorvexInputReportBytes - 1; // data bytes of one input report
constexpr int32_t kShortTimeoutS = 1;                        // open and part parameter
constexpr int32_t kLongTimeoutS = 60;                        // erase, chunks, size, load, finish
constexpr qint64 kKindBytes = 2;                             // the bytes that tell a file's kind

// What tells the two parts apart; everything else is the same transfer.
struct PartPlan {
    bool fpga = false; // part2: size, load before finish
    uint8_t partParam[4]{};
    uint8_t erasePayload[2]{};
    QString eraseLine;
    QString downloadLine;
    QString okLine;
    ImagePart part = ImagePart::Part1;
};

PartPlan mainPart()
{
    PartPlan p;
    p.fpga = false;
    p.erasePayload[0] = 0x00;
    p.erasePayload[1] = 0x20;
    p.eraseLine = QStringLiteral("Erase part1 ...");
    p.downloadLine = QStringLiteral("Download part1 ...");
    p.okLine = QStringLiteral("Upgrade part1 ok. ");
    p.part = ImagePart::Part1;
    return p;
}

PartPlan fpgaPart()
{
    PartPlan p;
    p.fpga = true;
    std::copy(kFpgaImageRegion.begin(), kFpgaImageRegion.end(), p.partParam);
    p.erasePayload[0] = 0x20;
    p.erasePayload[1] = 0x20;
    p.eraseLine = QStringLiteral("Erase part2 ... ");
    p.downloadLine = QStringLiteral("Download part2 ...");
    p.okLine = QStringLiteral("Upgrade part2 ok. ");
    p.part = ImagePart::Part2;
    return p;
}

int clampToInt(qint64 v) { return int(std::clamp<qint64>(v, 0, INT_MAX)); }

// The "Download" frame: re-enables the button and restores the load buttons.
class DownloadFinalStep {
public:
    explicit DownloadFinalStep(ProcedureHost &host) : host_(host) {}
    ~DownloadFinalStep() { host_.EndDownload(); }
    DownloadFinalStep(const DownloadFinalStep &) = delete;
    DownloadFinalStep &operator=(const DownloadFinalStep &) = delete;

private:
    ProcedureHost &host_;
};

// One command of an image transfer, paced like the window's WaitAck.
Error partCommand(CommandChannel &ch, HidDevice &d, uint8_t code, const uint8_t *payload,
                  uint16_t len, int32_t timeoutS)
{
    return ch
        .transact(d, buildCommand(ch.seqNo(), code, len, payload, len), ReplyWait::paced(timeoutS))
        .error;
}

// Part2's size, then the load that configures the FPGA from it.
Error sizeAndLoad(CommandChannel &ch, ProcedureHost &host, HidDevice &d, qint64 bytes)
{
    const auto size = uint32_t(bytes);
    const uint8_t sizePayload[4] = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8),
                                    uint8_t(size)};
    Error e = partCommand(ch, d, cmd::kSize, sizePayload, 4, kLongTimeoutS);
    if (!e.ok())
        return e;
    host.AddToHistory(QStringLiteral("Loading part2 ... "));
    return partCommand(ch, d, cmd::kLoad, nullptr, 0, kLongTimeoutS);
}

// The error of a part, with the part named in front.
Error inPart(Error e, const PartPlan &plan)
{
    e.place.part = imagePartName(plan.part);
    e.prefix(e.place.part);
    return e;
}

// Everything after the erase: chunks, then (part2) size and load, then finish.
// A failure here leaves the part erased and not written again.
Result<UpgradedParts> writePart(CommandChannel &ch, ProcedureHost &host, HidDevice &d,
                                const QByteArray &stream, const PartPlan &plan)
{
    host.AddToHistory(plan.downloadLine);
    host.SetProgressMax(ProgressBarId::Main, clampToInt(stream.size()));
    host.SetProgressPosition(ProgressBarId::Main, 0);
    const Result<qsizetype> sent = ch.sendChunks(d, cmd::kDownload, stream,
                                                 ReplyWait::paced(kLongTimeoutS), [&host](int n) {
                                                     host.StepProgress(ProgressBarId::Main, n);
                                                     host.StepProgress(ProgressBarId::Flat, n);
                                                 });
    if (!sent.ok())
        return upgradeFailed(inPart(sent.error, plan), plan.part);
    if (sent.value < stream.size()) {
        // A stop before the whole file went out: finishing or loading a
        // partial image would report a broken upgrade as a good one.
        host.AddErrorToHistory(QStringLiteral("ERROR: Stopped "));
        Error e(ErrorCode::Interrupted, 0,
                QStringLiteral("stopped after %1 of %2 bytes").arg(sent.value).arg(stream.size()));
        e.place.offset = sent.value;
        return upgradeFailed(inPart(e, plan), plan.part);
    }
    Error e;
    if (plan.fpga)
        e = sizeAndLoad(ch, host, d, stream.size());
    if (e.ok())
        e = partCommand(ch, d, cmd::kFinish, nullptr, 0, kLongTimeoutS);
    if (!e.ok())
        return upgradeFailed(inPart(e, plan), plan.part);
    host.AddToHistory(plan.okLine);
    host.PartDone(plan.part);
    UpgradedParts parts;
    parts.done.push_back(plan.part);
    return parts;
}

// Open, part parameter, erase, then the part's bytes. A program that is
// ending (the channel is closing) sends no erase: a stop that comes before
// the erase leaves the unit's part as it was.
Result<UpgradedParts> runPartBytes(CommandChannel &ch, ProcedureHost &host, HidDevice &d,
                                   const QByteArray &stream, const PartPlan &plan)
{
    Error e = partCommand(ch, d, cmd::kOpen, nullptr, 0, kShortTimeoutS);
    if (e.ok())
        e = partCommand(ch, d, cmd::kPartParam, plan.partParam, 4, kShortTimeoutS);
    if (!e.ok())
        return upgradeFailed(inPart(e, plan));
    if (ch.closing()) {
        host.AddErrorToHistory(QStringLiteral("ERROR: Stopped "));
        return upgradeFailed(inPart(
            Error(ErrorCode::Interrupted, 0, QStringLiteral("stopped before the erase")), plan));
    }
    host.PartStarted(plan.part);
    host.AddToHistory(plan.eraseLine);
    if (e = partCommand(ch, d, cmd::kErase, plan.erasePayload, 2, kLongTimeoutS); !e.ok())
        return upgradeFailed(inPart(e, plan), plan.part);
    return writePart(ch, host, d, stream, plan);
}

// The file read whole before the first command: a file that has gone or
// cannot be read by now leaves the device as it was.
Result<UpgradedParts> runPart(HidController &ctl, CommandChannel &ch, ProcedureHost &host,
                              HidDevice *dev, const QString &file, const PartPlan &plan)
{
    ProcedureFinalStep finalStep(ctl, host, dev);
    beginProcedureRun(ch, host, /*clearStop=*/true);
    const Result<QByteArray> stream = loadTransferFile(host, file); // freed after the final step
    if (!stream.ok())
        return upgradeFailed(stream.error);
    return runPartBytes(ch, host, *dev, stream.value, plan);
}

// A file "Download" recognises: it exists and starts as its kind does.
Result<bool> recognised(const QString &path, bool (*isKind)(const QByteArray &))
{
    if (!isRegularFile(path))
        return false;
    const Result<QByteArray> head = loadFileHead(path, kKindBytes);
    if (!head.ok())
        return head.error;
    return isKind(head.value);
}

// Steps "Download" takes before it sends: the progress bars from 0, and each
// file recognised by its first two bytes enables its button and adds its size
// to both maxima. The size comes from the file system: recognising a file never
// reads it whole (the transfer does, once).
Error recogniseFiles(ProcedureHost &host, const FirmwareNames &names)
{
    for (ProgressBarId bar : {ProgressBarId::Main, ProgressBarId::Flat}) {
        host.SetProgressMax(bar, 0);
        host.SetProgressPosition(bar, 0);
    }
    auto addToMaxima = [&host](qint64 size) {
        for (ProgressBarId bar : {ProgressBarId::Main, ProgressBarId::Flat})
            host.SetProgressMax(bar, clampToInt(qint64(host.ProgressMax(bar)) + size));
    };
    host.SetFileName(names.imageName);
    const Result<bool> image = recognised(names.imageName, isMainFirmwareImage);
    if (!image.ok())
        return image.error;
    if (image.value) {
        host.SetProgramButtons(true, false);
        addToMaxima(QFileInfo(names.imageName).size());
    }
    host.SetFileName(names.bitstreamName);
    const Result<bool> bitstream = recognised(names.bitstreamName, isFpgaBitstream);
    if (!bitstream.ok())
        return bitstream.error;
    if (bitstream.value) {
        host.SetProgramButtons(false, true);
        addToMaxima(QFileInfo(names.bitstreamName).size());
    }
    return {};
}

} // namespace

Procedures::Procedures(HidController &ctl, CommandChannel &channel, ProcedureHost &host)
    : ctl_(ctl), ch_(channel), host_(host)
{
}

Result<HidDevice *> Procedures::selectByProductId()
{
    Result<HidDevice *> dev;
    for (const uint16_t productId : {kKorvexProductIdA, kKorvexProductIdB}) {
        dev = host_.SelectHidDevice(kKorvexVendorId, productId, kRxBufSize);
        // The device listed at that node has gone and another one holds the
        // node: the procedure ends here, no other device is tried.
        if (dev.ok() || dev.error.code() == ErrorCode::DeviceChanged)
            return dev;
    }
    return Error(ErrorCode::NoDevice, 0, QStringLiteral("no Korvex unit found"));
}

Result<HidDevice *> Procedures::selectKorvexDevice()
{
    // A Read Status device still waiting for its answer is handed back first,
    // so that it can be found again.
    FinishStatusCheckIn();
    lastUnit_.reset();
    Result<HidDevice *> dev;
    if (boundUnit_ == nullptr) {
        dev = selectByProductId();
    } else {
        // The bound unit under the name it had; after a re-enumeration it has
        // a new one, and the unit at its USB port is that unit.
        const HidDeviceInfo &unit = *boundUnit_;
        const std::function<bool(const HidDeviceInfo &)> matches[] = {
            [&unit](const HidDeviceInfo &d) { return sameHidDevice(unit, d); },
            [&unit](const HidDeviceInfo &d) {
                return !unit.usbPort.isEmpty() && d.usbPort == unit.usbPort;
            },
        };
        for (const auto &match : matches) {
            ctl_.SetCheckOutFilter(match);
            dev = selectByProductId();
            ctl_.SetCheckOutFilter({});
            if (dev.ok() || dev.error.code() == ErrorCode::DeviceChanged)
                break;
        }
    }
    if (dev.ok())
        lastUnit_ = dev.value->Info();
    return dev;
}

Result<UpgradedParts> Procedures::programPart(const QString &file, bool fpga)
{
    if (!isRegularFile(file)) {
        Error e(ErrorCode::FileMissing, 0, QStringLiteral("no such file"));
        e.place.file = file;
        return upgradeFailed(e.prefix(file));
    }
    Result<HidDevice *> selected = selectKorvexDevice();
    if (!selected.ok()) {
        host_.AddErrorToHistory(QStringLiteral("ERROR: Not found device "));
        return upgradeFailed(selected.error);
    }
    HidDevice *dev = selected.value;
    dev->SetOnData(ch_.showReadHandler());
    return runPart(ctl_, ch_, host_, dev, file, fpga ? fpgaPart() : mainPart());
}

Result<UpgradedParts> Procedures::ProgramImage(const QByteArray &image, bool fpga)
{
    if (Error e = imageBytesProblem(image); !e.ok())
        return upgradeFailed(std::move(e));
    Result<HidDevice *> selected = selectKorvexDevice();
    if (!selected.ok()) {
        host_.AddErrorToHistory(QStringLiteral("ERROR: Not found device "));
        return upgradeFailed(selected.error);
    }
    HidDevice *dev = selected.value;
    dev->SetOnData(ch_.showReadHandler());
    ProcedureFinalStep finalStep(ctl_, host_, dev);
    beginProcedureRun(ch_, host_, /*clearStop=*/true);
    return runPartBytes(ch_, host_, *dev, image, fpga ? fpgaPart() : mainPart());
}

Result<UpgradedParts> Procedures::ProgramMain(const QString &file)
{
    return programPart(file, /*fpga=*/false);
}

Result<UpgradedParts> Procedures::ProgramFlash(const QString &file)
{
    return programPart(file, /*fpga=*/true);
}

Result<UpgradedParts> Procedures::Download(const QString &chosenFile)
{
    if (chosenFile.isEmpty())
        return upgradeFailed(Error(ErrorCode::FileMissing, 0, QStringLiteral("no file chosen")));
    host_.BeginDownload();
    DownloadFinalStep finalStep(host_);

    const FirmwareNames names = deriveFirmwareNames(chosenFile);
    if (Error e = recogniseFiles(host_, names); !e.ok())
        return upgradeFailed(e);

    // Each part that runs adds what it did; the first part that fails decides
    // the error, the parts done are all listed.
    Result<UpgradedParts> result = upgradeFailed(
        Error(ErrorCode::FileMissing, 0, QStringLiteral("neither part's file exists")));
    auto add = [&result](Result<UpgradedParts> part) {
        part.value.done.insert(part.value.done.begin(), result.value.done.begin(),
                               result.value.done.end());
        if (result.ok() || result.error.code() == ErrorCode::FileMissing)
            result = std::move(part);
        else
            result.value.done = part.value.done;
    };
    host_.SetFileName(names.imageName);
    lastUnit_.reset();
    if (isRegularFile(names.imageName))
        add(programPart(names.imageName, /*fpga=*/false));
    host_.SetFileName(names.bitstreamName);
    // Closing the window during part1 ends the download: part2 does not start.
    if (ch_.closing()) {
        if (result.ok())
            result.error = Error(ErrorCode::Interrupted, 0, QStringLiteral("part2 not started"));
        return result;
    }
    // Part1 found its device's node held by another device: nothing was sent,
    // and part2 is not sent to whichever device is there now.
    if (result.error.code() == ErrorCode::DeviceChanged)
        return result;
    if (!isRegularFile(names.bitstreamName))
        return result;
    // Part2 goes to the unit that took part1, also when that unit has
    // re-enumerated since; with no such unit it finds no device.
    add(programPartOn(lastUnit_, names.bitstreamName, /*fpga=*/true));
    return result;
}

Result<UpgradedParts> Procedures::programPartOn(std::optional<HidDeviceInfo> unit,
                                                const QString &file, bool fpga)
{
    boundUnit_ = unit ? &*unit : nullptr;
    struct Unbind {
        const HidDeviceInfo *&bound;
        ~Unbind() { bound = nullptr; }
    } unbind{boundUnit_};
    return programPart(file, fpga);
}

} // namespace korvex
