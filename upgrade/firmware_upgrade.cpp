// The two image transfers ("Wr Main", "Wr Flash") and the one-click "Download"
// that runs both. Each transfer sends one command at a time and waits for the
// device's acknowledgement; a final step on every path checks the device in and
// returns the window to idle.
#include <algorithm>
#include <climits>
#include <cstdint>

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

constexpr uint16_t kRxBufSize = 128;          // data bytes of one input report
constexpr int32_t kShortTimeoutS = 1;         // open and part parameter
constexpr int32_t kLongTimeoutS = 60;         // erase, chunks, size, load, finish
constexpr qint64 kKindBytes = 2;              // the bytes that tell a file's kind

// What tells the two parts apart; everything else is the same transfer.
struct PartPlan {
    bool fpga = false;                        // part2: size, load before finish
    uint8_t partParam[4]{};
    uint8_t erasePayload[2]{};
    QString eraseLine;
    QString downloadLine;
    QString okLine;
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
    return p;
}

PartPlan fpgaPart()
{
    PartPlan p;
    p.fpga = true;
    p.partParam[1] = 0x20;
    p.partParam[2] = 0x01;
    p.erasePayload[0] = 0x20;
    p.erasePayload[1] = 0x20;
    p.eraseLine = QStringLiteral("Erase part2 ... ");
    p.downloadLine = QStringLiteral("Download part2 ...");
    p.okLine = QStringLiteral("Upgrade part2 ok. ");
    return p;
}

int clampToInt(qint64 v)
{
    return int(std::clamp<qint64>(v, 0, INT_MAX));
}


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

class Transfer {
public:
    Transfer(CommandChannel &ch, ProcedureHost &host, HidDevice &dev)
        : ch_(ch), host_(host), dev_(dev) {}

    // Sends one command whose write failure ends the run, waits, advances SeqNo.
    bool command(uint8_t code, const uint8_t *payload, uint16_t len, int32_t timeoutS)
    {
        const CommandPacket packet = buildCommand(ch_.SeqNo, code, len, payload, len);
        uint32_t written = 0;
        if (!SendReport(dev_, packet, written)) {
            const uint32_t error = dev_.LastError();
            host_.AddToHistory(QStringLiteral("WRITE ERROR: %1 (%2)")
                                   .arg(systemErrorText(error),
                                        QString::number(error, 16).toUpper()));
            return false;
        }
        if (ch_.WaitAck(timeoutS) != 0)
            return false;
        ch_.AdvanceSeqNo();
        return true;
    }

    // The chunk loop: 512 bytes at a time until the file is sent or a stop is
    // asked for. A chunk's write result is not examined (a lost chunk shows as
    // the time-out that follows). Returns false when the run must end.
    bool sendChunks(const QByteArray &content)
    {
        const qsizetype total = content.size();
        qsizetype sent = 0;
        while (!ch_.StopFlag && !ch_.Closing) {
            const qsizetype n = std::min<qsizetype>(qsizetype(kMaxPayload), total - sent);
            if (n <= 0)
                break;
            host_.StepProgress(ProgressBarId::Main, int(n));
            host_.StepProgress(ProgressBarId::Flat, int(n));
            const auto *chunk = reinterpret_cast<const uint8_t *>(content.constData()) + sent;
            const CommandPacket packet =
                buildCommand(ch_.SeqNo, cmd::kDownload, uint16_t(n), chunk, size_t(n));
            sent += n;
            uint32_t written = 0;
            (void)SendReport(dev_, packet, written);
            if (ch_.WaitAck(kLongTimeoutS) != 0)
                return false;
            ch_.AdvanceSeqNo();
        }
        if (sent < total) {
            // A stop before the whole file went out: finishing or loading a
            // partial image would report a broken upgrade as a good one.
            host_.AddToHistory(QStringLiteral("ERROR: Stopped "));
            return false;
        }
        return true;
    }

private:
    CommandChannel &ch_;
    ProcedureHost &host_;
    HidDevice &dev_;
};

// Open, part parameter, erase, chunks, then (part2) size and load, then finish.
void runPart(HidController &ctl, CommandChannel &ch, ProcedureHost &host,
             HidDevice *dev, const PartPlan &plan)
{
    QByteArray stream;                          // freed after the final step
    ProcedureFinalStep finalStep(ctl, host, dev);

    beginProcedureRun(ch, host, /*clearStop=*/true);

    // The whole file is in memory before the first command: a file that has
    // gone or cannot be read by now leaves the device as it was.
    if (!loadTransferFile(host, host.FileName(), stream))
        return;

    Transfer t(ch, host, *dev);
    if (!t.command(cmd::kOpen, nullptr, 0, kShortTimeoutS))
        return;
    if (!t.command(cmd::kPartParam, plan.partParam, 4, kShortTimeoutS))
        return;
    host.AddToHistory(plan.eraseLine);
    if (!t.command(cmd::kErase, plan.erasePayload, 2, kLongTimeoutS))
        return;
    host.AddToHistory(plan.downloadLine);

    host.SetProgressMax(ProgressBarId::Main, clampToInt(stream.size()));
    host.SetProgressPosition(ProgressBarId::Main, 0);
    if (!t.sendChunks(stream))
        return;

    if (plan.fpga) {
        const auto size = uint32_t(stream.size());
        const uint8_t sizePayload[4] = {uint8_t(size >> 24), uint8_t(size >> 16),
                                        uint8_t(size >> 8), uint8_t(size)};
        if (!t.command(cmd::kSize, sizePayload, 4, kLongTimeoutS))
            return;
        host.AddToHistory(QStringLiteral("Loading part2 ... "));
        if (!t.command(cmd::kLoad, nullptr, 0, kLongTimeoutS))
            return;
    }
    if (!t.command(cmd::kFinish, nullptr, 0, kLongTimeoutS))
        return;
    host.AddToHistory(plan.okLine);
}

} // namespace

Procedures::Procedures(HidController &ctl, CommandChannel &channel, ProcedureHost &host)
    : ctl_(ctl), ch_(channel), host_(host)
{
}

HidDevice *Procedures::selectKorvexDevice()
{
    // A Read Status device still waiting for its answer is handed back first,
    // so that it can be found again.
    FinishStatusCheckIn();
    HidDevice *dev = host_.SelectHidDevice(kKorvexVendorId, kKorvexProductIdA, kRxBufSize);
    if (!dev)
        dev = host_.SelectHidDevice(kKorvexVendorId, kKorvexProductIdB, kRxBufSize);
    return dev;
}

namespace {

void runTransfer(HidController &ctl, CommandChannel &ch, ProcedureHost &host,
                 HidDevice *dev, const PartPlan &plan)
{
    if (!dev) {
        host.AddToHistory(QStringLiteral("ERROR: Not found device "));
        return;
    }
    dev->SetOnData([&ch](HidDevice &d, uint8_t reportId, const uint8_t *data, uint16_t size) {
        ch.ShowRead(d, reportId, data, size);
    });
    runPart(ctl, ch, host, dev, plan);
}

} // namespace

void Procedures::ProgramMain()
{
    if (!isRegularFile(host_.FileName()))
        return;
    runTransfer(ctl_, ch_, host_, selectKorvexDevice(), mainPart());
}

void Procedures::ProgramFlash()
{
    if (!isRegularFile(host_.FileName()))
        return;
    runTransfer(ctl_, ch_, host_, selectKorvexDevice(), fpgaPart());
}

void Procedures::Download(const QString &chosenFile)
{
    if (chosenFile.isEmpty())
        return;
    host_.BeginDownload();
    DownloadFinalStep finalStep(host_);

    const FirmwareNames names = deriveFirmwareNames(chosenFile);
    host_.SetProgressMax(ProgressBarId::Main, 0);
    host_.SetProgressPosition(ProgressBarId::Main, 0);
    host_.SetProgressMax(ProgressBarId::Flat, 0);
    host_.SetProgressPosition(ProgressBarId::Flat, 0);

    auto addToMaxima = [this](qint64 size) {
        for (ProgressBarId bar : {ProgressBarId::Main, ProgressBarId::Flat})
            host_.SetProgressMax(bar, clampToInt(qint64(host_.ProgressMax(bar)) + size));
    };

    // The kind shows in the first two bytes and the size comes from the file
    // system: recognising a file never reads it whole (the transfer does, once).
    host_.SetFileName(names.imageName);
    if (isRegularFile(names.imageName)) {
        if (isMainFirmwareImage(loadFileHead(names.imageName, kKindBytes))) {
            host_.SetProgramButtons(true, false);
            addToMaxima(QFileInfo(names.imageName).size());
        }
    }
    host_.SetFileName(names.bitstreamName);
    if (isRegularFile(names.bitstreamName)) {
        if (isFpgaBitstream(loadFileHead(names.bitstreamName, kKindBytes))) {
            host_.SetProgramButtons(false, true);
            addToMaxima(QFileInfo(names.bitstreamName).size());
        }
    }

    host_.SetFileName(names.imageName);
    if (isRegularFile(names.imageName))
        ProgramMain();
    host_.SetFileName(names.bitstreamName);
    // Closing the window during part1 ends the download: part2 does not start.
    if (ch_.Closing)
        return;
    if (isRegularFile(names.bitstreamName))
        ProgramFlash();
}

} // namespace korvex
