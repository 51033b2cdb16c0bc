#include "flash/device_run.h"

#include <cerrno>
#include <algorithm>
#include <cstdio>

#include <QFile>
#include <QFileInfo>

#include "device/command_packet.h"
#include "device/hid_controller.h"
#include "flash/device_view.h"
#include "flash/output_file.h"
#include "flash/reporter.h"
#include "upgrade/procedure_steps.h"

namespace korvex::flash {

namespace {

constexpr int kStatusPumpMs = 50;              // pace while the status answer is awaited
constexpr int kI2cCommands = 11;
constexpr uint8_t kFpgaLastParam = 0x4F;       // first payload byte of the last 0x05

const QString kTimeoutLine = QStringLiteral("ERROR: Timeout ");
const QString kStoppedLine = QStringLiteral("ERROR: Stopped ");

QString hex(uint32_t v) { return QString::number(v, 16).toUpper(); }

} // namespace

int exitCodeOf(Outcome o)
{
    switch (o) {
    case Outcome::Ok: return kExitOk;
    case Outcome::Failed:
    case Outcome::Removed:
    case Outcome::Mismatch: return kExitDeviceFailed;
    case Outcome::Interrupted: return kExitInterrupted;
    case Outcome::FileProblem: return kExitFile;
    case Outcome::Unusable: return kExitNoDevice;
    }
    return kExitDeviceFailed;
}

QString outcomeName(Outcome o)
{
    switch (o) {
    case Outcome::Ok: return QStringLiteral("ok");
    case Outcome::Failed: return QStringLiteral("failed");
    case Outcome::Removed: return QStringLiteral("removed");
    case Outcome::Interrupted: return QStringLiteral("interrupted");
    case Outcome::FileProblem: return QStringLiteral("file");
    case Outcome::Unusable: return QStringLiteral("unusable");
    case Outcome::Mismatch: return QStringLiteral("mismatch");
    }
    return QStringLiteral("failed");
}

QString deviceName(const HidDeviceInfo &info)
{
    QString name = info.productName;
    if (name.isEmpty()) {
        name = QStringLiteral("Device VID=%1 PID=%2")
                   .arg(hex(info.attributes.VendorID), 4, QLatin1Char('0'))
                   .arg(hex(info.attributes.ProductID), 4, QLatin1Char('0'));
    }
    if (!info.serialNumber.isEmpty())
        name += QStringLiteral(" (Serial=%1)").arg(info.serialNumber);
    return name;
}

QString deviceKey(const HidDeviceInfo &info)
{
    return info.serialNumber.isEmpty() ? info.path : info.serialNumber;
}

// ------------------------------------------------------------------- the host

// The window as the procedures see it, without widgets: log lines and the
// visible progress bar go to the run; buttons and the raw console do not exist.
class DeviceRun::Host final : public ProcedureHost {
public:
    Host(DeviceRun &run, HidController &ctl, bool debug) : run_(run), ctl_(ctl), debug_(debug) {}

    void AddToHistory(const QString &line) override { run_.onLogLine(line); }
    bool DebugMode() const override { return debug_; }
    void SetLoadButtonsVisible(bool) override {}

    // The window's SelectHidDevice: check out, then insist on the input length.
    HidDevice *SelectHidDevice(uint16_t vendorId, uint16_t productId, uint16_t rxBufSize) override
    {
        HidDevice *dev = nullptr;
        if (!ctl_.CheckOutByID(dev, vendorId, productId) || !dev)
            return nullptr;
        if (uint32_t(dev->Caps().InputReportByteLength) != uint32_t(rxBufSize) + 1) {
            ctl_.CheckIn(dev);
            return nullptr;
        }
        return dev;
    }
    void ButtonEnabled(bool) override {}
    QString FileName() const override { return fileName_; }
    void SetFileName(const QString &path) override { fileName_ = path; }
    void SetReportIdText(const QString &) override {}

    void SetProgressMax(ProgressBarId bar, int max) override
    {
        Bar &b = barOf(bar);
        b.max = std::max(max, 0);
        b.pos = std::min(b.pos, b.max);
        // Reported with the position that every procedure sets next.
    }
    int ProgressMax(ProgressBarId bar) const override { return barOf(bar).max; }
    void SetProgressPosition(ProgressBarId bar, int pos) override
    {
        Bar &b = barOf(bar);
        b.pos = std::clamp(pos, 0, b.max);
        changed(bar);
    }
    int ProgressPosition(ProgressBarId bar) const override { return barOf(bar).pos; }
    void StepProgress(ProgressBarId bar, int delta) override
    {
        Bar &b = barOf(bar);
        b.pos = int(std::clamp<qint64>(qint64(b.pos) + delta, 0, b.max));
        changed(bar);
    }

    void BeginDownload() override {}
    void EndDownload() override {}
    void SetProgramButtons(bool, bool) override {}

    QString part;                       // the part the visible bar measures

private:
    struct Bar {
        int max = 0;
        int pos = 0;
    };
    Bar &barOf(ProgressBarId id) { return id == ProgressBarId::Main ? main_ : flat_; }
    const Bar &barOf(ProgressBarId id) const { return id == ProgressBarId::Main ? main_ : flat_; }
    void changed(ProgressBarId id)
    {
        if (id == ProgressBarId::Main && run_.events_.progress)
            run_.events_.progress(part, main_.pos, main_.max);
    }

    DeviceRun &run_;
    HidController &ctl_;
    const bool debug_;
    QString fileName_;
    Bar main_, flat_;
};

// -------------------------------------------------------------------- the run

DeviceRun::DeviceRun(HidBackend &real, HidDeviceInfo info, RunRequest request, RunEvents events,
                     Clock &clock, EventPump &pump)
    : request_(std::move(request)), events_(std::move(events)),
      tap_(std::make_shared<DeviceTap>(request_.fast))
{
    view_ = std::make_unique<DeviceView>(real, std::move(info), tap_);
    ctl_ = std::make_unique<HidController>(*view_);
    const bool debug = request_.debug || request_.command == Command::Status
                    || request_.command == Command::I2c;
    host_ = std::make_unique<Host>(*this, *ctl_, debug);
    ch_ = std::make_unique<CommandChannel>(clock, pump, *host_);
    ch_->AckEndsPump = request_.fast;
    ch_->LongWaitLimitS = request_.timeoutS;
    procs_ = std::make_unique<Procedures>(*ctl_, *ch_, *host_);

    ctl_->OnRemoval = [this](HidDevice &) {
        gone_ = true;
        ch_->Abandoned = true;
        ch_->Closing = true;
    };
    ctl_->OnDeviceDataError = [this](HidDevice &, uint32_t code) {
        // The reader has stopped: no acknowledgement can come any more.
        host_->AddToHistory(QStringLiteral("READ ERROR: %1 (%2)").arg(systemErrorText(code), hex(code)));
        if (readError_ == 0)
            readError_ = code != 0 ? code : uint32_t(EIO);
        ch_->Abandoned = true;
        ch_->Closing = true;
    };
    ctl_->Scan();   // lists the device now
}

DeviceRun::~DeviceRun() = default;   // out_ removes a temporary file not committed

void DeviceRun::onLogLine(const QString &line)
{
    // Once the device has gone, the transfer loop ends as if stopped: that is
    // the removal, told by its own line, not a stop.
    if ((gone_ || readError_ != 0) && !stopped_ && line == kStoppedLine)
        return;
    if (line == kTimeoutLine)
        timedOut_ = true;
    if (line == kStoppedLine)
        loggedStop_ = true;
    if (line.startsWith(QLatin1String("Erase part1")))
        host_->part = QStringLiteral("part1");
    else if (line.startsWith(QLatin1String("Erase part2")))
        host_->part = QStringLiteral("part2");
    if (line.startsWith(QLatin1String("R  ")) && request_.command == Command::Status)
        statusAnswered_ = true;
    if (events_.log)
        events_.log(line);
    for (const QString &part : {QStringLiteral("part1"), QStringLiteral("part2")}) {
        if (line == QStringLiteral("Upgrade %1 ok. ").arg(part)) {
            partsOk_.insert(part);
            if (events_.partDone)
                events_.partDone(part);
        }
    }
}

void DeviceRun::requestStop(bool hard)
{
    stopped_ = true;
    ch_->StopFlag = true;
    ch_->Closing = true;        // no further part, no further command
    if (hard)
        ch_->Abandoned = true;
}

void DeviceRun::deviceGone()
{
    gone_ = true;
    ch_->Abandoned = true;
    ch_->Closing = true;
    view_->markGone();
}

void DeviceRun::runCommand()
{
    switch (request_.command) {
    case Command::Download:
        // The files named on the command line, part1 first; part2 only after
        // part1 went well.
        for (const auto &[part, path] : request_.files) {
            host_->part = part;
            host_->SetFileName(path);
            if (part == QLatin1String("part1"))
                procs_->ProgramMain();
            else
                procs_->ProgramFlash();
            if (partsOk_.count(part) == 0 || ch_->Closing)
                break;
        }
        break;
    case Command::WriteMain:
        host_->part = QStringLiteral("part1");
        host_->SetFileName(request_.file);
        procs_->ProgramMain();
        break;
    case Command::WriteFlash:
        host_->part = QStringLiteral("part2");
        host_->SetFileName(request_.file);
        procs_->ProgramFlash();
        break;
    case Command::WriteFpga:
        host_->part = QStringLiteral("fpga");
        host_->SetFileName(request_.file);
        procs_->ProgramFpga();
        break;
    case Command::ReadFlash:
        host_->part = QStringLiteral("read-back");
        // The read-back only requires the hand-over file to exist; it never reads it.
        host_->SetFileName(request_.readFlashToken);
        out_ = std::make_unique<OutputFile>(request_.file, request_.force);
        if (const QString problem = out_->create(); !problem.isEmpty()) {
            fileError_ = problem;
            fileErrorCode_ = problem.contains(QLatin1String("--force")) ? errc::kFileExists : errc::kWriteError;
            onLogLine(QStringLiteral("ERROR: %1 ").arg(problem));
            break;
        }
        procs_->SaveFlash(out_->tempPath());
        break;
    case Command::Status:
        procs_->ReadStatus();
        // The device stays checked out until its answer is in, at most 1 s.
        while (procs_->StatusCheckInPending() && !ch_->Abandoned)
            ch_->PumpDelay(kStatusPumpMs);
        procs_->FinishStatusCheckIn();
        break;
    case Command::I2c:
        procs_->I2cRead();
        break;
    default:
        break;
    }
}

RunResult DeviceRun::run()
{
    try {
        runCommand();
    } catch (const FileError &e) {
        fileError_ = QStringLiteral("%1: %2").arg(e.fileName, e.reason);
        fileErrorCode_ = errc::kFileMissing;
        onLogLine(QStringLiteral("ERROR: %1 ").arg(fileError_));
    }
    RunResult r = judge();
    if (r.outcome == Outcome::Ok && request_.command == Command::ReadFlash) {
        // Only a whole read-back replaces OUT, cut to the size asked for.
        if (const QString problem = out_->commit(request_.readSize); !problem.isEmpty())
            r = {Outcome::FileProblem, problem, errc::kWriteError};
    }
    if (r.outcome == Outcome::Interrupted && !loggedStop_)
        onLogLine(kStoppedLine);
    return r;
}

bool DeviceRun::commandCompleted() const
{
    const DeviceTap::Counts c = tap_->counts();
    const bool clean = !timedOut_ && !gone_ && readError_ == 0 && c.failedWrites == 0;
    switch (request_.command) {
    case Command::Download:
    case Command::WriteMain:
    case Command::WriteFlash:
        if (request_.parts.empty())
            return false;
        for (const QString &p : request_.parts) {
            if (partsOk_.count(p) == 0)
                return false;
        }
        return true;
    case Command::WriteFpga:
        return clean && !stopped_ && c.lastCode == cmd::kFpgaParam && c.lastPayload0 == kFpgaLastParam;
    case Command::ReadFlash:
        return clean && !stopped_ && out_ && out_->tempSize() >= request_.readSize;
    case Command::Status:
        return statusAnswered_ && c.failedWrites == 0;
    case Command::I2c:
        return clean && !stopped_ && c.writes == uint64_t(kI2cCommands);
    default:
        return false;
    }
}

RunResult DeviceRun::judge() const
{
    if (!fileError_.isEmpty())
        return {Outcome::FileProblem, fileError_, fileErrorCode_};
    if (commandCompleted())
        return {Outcome::Ok, {}, {}};
    if (stopped_)
        return {Outcome::Interrupted, QStringLiteral("stopped by a signal before the end; run the command again"), errc::kInterrupted};
    if (gone_)
        return {Outcome::Removed, QStringLiteral("device removed; plug it in and run the command again"),
                errc::kRemoved};
    if (readError_ != 0)
        return {Outcome::Failed, QStringLiteral("read error: %1 (%2); check the cable and run again")
                                     .arg(systemErrorText(readError_), hex(readError_)), errc::kReadError};
    if (timedOut_)
        return {Outcome::Failed, QStringLiteral("no acknowledgement within %1 s; check the cable and the "
                                                "unit, then run again (--timeout sets the limit)")
                                     .arg(request_.timeoutS), errc::kTimeout};
    const DeviceTap::Counts c = tap_->counts();
    if (c.failedWrites != 0)
        return {Outcome::Failed, QStringLiteral("write error: %1 (%2); check the cable and run again")
                                     .arg(systemErrorText(c.lastWriteError), hex(c.lastWriteError)), errc::kWriteError};
    if (c.writes == 0)
        return {Outcome::Failed, QStringLiteral("device not found or not usable; see korvex-flash list"),
                errc::kNoDevice};
    if (request_.command == Command::Status)
        return {Outcome::Failed, QStringLiteral("no answer within 1 s; check the unit and run again"), errc::kTimeout};
    return {Outcome::Failed, QStringLiteral("the procedure did not complete; run it again"), errc::kIncomplete};
}

} // namespace korvex::flash
