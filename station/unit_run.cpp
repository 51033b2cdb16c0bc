#include "station/unit_run.h"

#include <algorithm>
#include <cerrno>

#include <QElapsedTimer>

#include "device/hid_controller.h"
#include "station/device_view.h"
#include "upgrade/headless_host.h"
#include "upgrade/procedures.h"

namespace korvex::station {

namespace {

constexpr int kStatusPumpMs = 50;        // pace while the status answer is awaited
constexpr uint32_t kStatusWaitMs = 1000; // how long the status answer is awaited

Part partOf(const QString &name)
{
    return name == QLatin1String("part1") ? Part::Part1 : Part::Part2;
}

std::vector<Part> partsOf(const QStringList &names)
{
    std::vector<Part> parts;
    for (const QString &n : names)
        parts.push_back(partOf(n));
    return parts;
}

Code failureCode(const ProcedureResult &r)
{
    switch (r.outcome) {
    case ProcedureOutcome::ReadError:
        return Code::ReadError;
    case ProcedureOutcome::WriteError:
        return Code::WriteError;
    case ProcedureOutcome::TimedOut:
        return Code::Timeout;
    case ProcedureOutcome::ReadBackStalled:
        return Code::ReadBackStalled;
    case ProcedureOutcome::NotFound:
        return Code::NoDevice;
    case ProcedureOutcome::Removed:
    case ProcedureOutcome::DeviceChanged:
        return Code::Removed;
    case ProcedureOutcome::FileError:
        return Code::FileError;
    default:
        return Code::Incomplete;
    }
}

} // namespace

VerifyResult compareWithPinned(const QByteArray &pinned, const QByteArray &readBack)
{
    VerifyResult v;
    const qsizetype n = std::min(pinned.size(), readBack.size());
    for (qsizetype i = 0; i < n; ++i) {
        if (pinned[i] != readBack[i]) {
            v.kind = VerifyResult::Kind::Mismatch;
            v.offset = i;
            v.expected = uint8_t(pinned[i]);
            v.actual = uint8_t(readBack[i]);
            return v;
        }
    }
    v.kind = readBack.size() >= pinned.size() ? VerifyResult::Kind::Verified
                                              : VerifyResult::Kind::Short;
    v.bytes = n;
    return v;
}

UnitResult judgeProcedure(const ProcedureResult &r, bool stopped)
{
    UnitResult u;
    u.partsWritten = partsOf(r.partsDone);
    u.partsErased = partsOf(r.partsErased);
    // A node that has gone (ENOENT at its open, ENODEV once open) is a unit
    // unplugged during the run, whoever noticed it first.
    const bool gone = (r.systemError == ENODEV || r.systemError == ENOENT)
                      && (r.outcome == ProcedureOutcome::WriteError
                          || r.outcome == ProcedureOutcome::ReadError);
    if (r.outcome == ProcedureOutcome::Removed || gone) {
        u.outcome = Outcome::Removed;
        u.error = Error(Code::Removed, int(r.systemError), r.describe());
    } else if (stopped && !u.partsErased.empty()) {
        u.outcome = Outcome::ErasedNotWritten;
        u.error = Error(Code::ErasedNotWritten, int(r.systemError), r.describe());
    } else if (stopped) {
        u.outcome = Outcome::Interrupted;
        u.error = Error(Code::Interrupted, int(r.systemError), r.describe());
    } else {
        u.outcome = Outcome::Failed;
        u.error = Error(failureCode(r), int(r.systemError), r.describe());
    }
    return u;
}

// ------------------------------------------------------------------- the host

// The window-less host, with the part the visible bar measures.
class UnitRun::Host final : public HeadlessHost {
public:
    using HeadlessHost::HeadlessHost;
    void PartStarted(const QString &p) override { part = partOf(p); }
    void PartDone(const QString &p) override
    {
        if (onPartDone)
            onPartDone(partOf(p));
    }
    Part part = Part::Part1;
    std::function<void(Part)> onPartDone;
};

UnitRun::UnitRun(HidBackend &real, HidDeviceInfo info, const StationRequest &request,
                 UnitRunEvents events, Clock &clock, EventPump &pump, ReplyReader *reader)
    : job_(request.job), images_(request.images), verify_(request.verify),
      readBytes_(request.readBytes), events_(std::move(events))
{
    view_ = std::make_unique<DeviceView>(real, std::move(info));
    ctl_ = std::make_unique<HidController>(*view_, nullptr, ReadMode::CallerReads);
    host_ = std::make_unique<Host>(ctl_.get());
    host_->debugMode = request.logExchanges || job_ == Job::Status || job_ == Job::I2c;
    host_->onLog = [this](const QString &line, bool isError) {
        if (events_.log)
            events_.log(line, isError);
    };
    host_->onMainProgress = [this](int pos, int max) {
        if (events_.progress)
            events_.progress(host_->part, pos, max);
    };
    host_->onPartDone = [this](Part part) {
        if (events_.partDone)
            events_.partDone(part);
    };
    if (reader == nullptr) {
        ownReader_ = std::make_unique<DeviceReplyReader>();
        reader = ownReader_.get();
    }
    WaitPolicy policy;
    policy.endOnReply = request.pace == Pace::Device;
    policy.longWaitLimitS = request.timeoutS;
    policy.reader = reader;
    ch_ = std::make_unique<CommandChannel>(clock, pump, *host_, policy);
    procs_ = std::make_unique<Procedures>(*ctl_, *ch_, *host_);
    ctl_->Scan(); // lists the unit now
}

UnitRun::~UnitRun() = default;

void UnitRun::requestStop(bool hard)
{
    stopped_ = true;
    ch_->stop();
    ch_->close(); // no further part, no further command, no erase
    if (hard) {
        ch_->abandon(ExchangeStatus::Stopped);
        view_->cancelReads(); // after abandon: the ended wait sees why
    }
}

void UnitRun::deviceGone()
{
    ch_->abandon(ExchangeStatus::Removed);
    ch_->close();
    view_->markGone();
}

// The pinned parts in order; the first that does not end ok ends the run.
ProcedureResult UnitRun::sendParts()
{
    ProcedureResult all;
    for (const PinnedPart &p : images_.parts) {
        if (ch_->closing()) { // stopped between two parts: the next one is not begun
            all.outcome = ProcedureOutcome::Stopped;
            return all;
        }
        host_->part = p.part;
        const ProcedureResult r = procs_->ProgramImage(p.bytes, p.part == Part::Part2);
        const QStringList done = all.partsDone + r.partsDone;
        all = r;
        all.partsDone = done;
        if (!r.ok())
            return all;
    }
    return all;
}

// Part2 read back (as many bytes as were pinned, in whole replies) and
// compared with the pinned bytes, never with the file as it is now.
ProcedureResult UnitRun::verifyPart2(const QByteArray &pinned, VerifyResult &result)
{
    if (events_.verifyStarted)
        events_.verifyStarted();
    if (job_ == Job::Verify)
        host_->part = Part::Verify;
    QByteArray received;
    ProcedureResult r = procs_->ReadBack(kFpgaImageRegion, pinned.size(), received);
    if (!r.ok())
        return r;
    result = compareWithPinned(pinned, received);
    if (events_.verified)
        events_.verified(result);
    return r;
}

UnitResult UnitRun::run()
{
    QElapsedTimer timer;
    timer.start();
    UnitResult u = job_ == Job::Program ? program() : runJob();
    u.elapsedMs = timer.elapsed();
    return u;
}

UnitResult UnitRun::program()
{
    ProcedureResult pr = sendParts();
    const PinnedPart *part2 = nullptr;
    for (const PinnedPart &p : images_.parts)
        part2 = p.part == Part::Part2 ? &p : part2;
    UnitResult u;
    if (pr.ok() && verify_ && part2 != nullptr && !stopped_) {
        VerifyResult v;
        const QStringList done = pr.partsDone;
        pr = verifyPart2(part2->bytes, v);
        pr.partsDone = done;
        if (pr.ok() && v.kind == VerifyResult::Kind::Verified) {
            u.outcome = Outcome::Passed;
            u.verified = true;
        } else if (pr.ok()) {
            u.outcome = v.kind == VerifyResult::Kind::Mismatch ? Outcome::Mismatch
                                                               : Outcome::Failed;
            u.error = Error(v.kind == VerifyResult::Kind::Mismatch ? Code::Mismatch
                                                                   : Code::Incomplete);
        }
        u.partsWritten = partsOf(done);
    } else if (pr.ok() && !stopped_ && !images_.parts.empty()) {
        u.outcome = Outcome::Passed;
        u.partsWritten = partsOf(pr.partsDone);
    }
    if (!pr.ok() || (stopped_ && u.outcome != Outcome::Passed))
        u = judgeProcedure(pr, stopped_);
    return u;
}

// Every job but Program: one procedure, passed when it ended ok, unstopped,
// with what the job needs (the answer, every byte, an equal read-back).
UnitResult UnitRun::runJob()
{
    const QByteArray pinned = images_.parts.empty() ? QByteArray() : images_.parts.front().bytes;
    ProcedureResult pr;
    VerifyResult v;
    QByteArray received;
    bool complete = true;
    switch (job_) {
    case Job::WriteFpga:
        host_->part = Part::Fpga;
        pr = procs_->ProgramFpga(images_.parts.empty() ? QString() : images_.parts.front().path);
        break;
    case Job::Verify:
        pr = verifyPart2(pinned, v);
        complete = v.kind == VerifyResult::Kind::Verified;
        break;
    case Job::ReadFlash:
        host_->part = Part::ReadBack;
        pr = procs_->ReadBack(kFpgaImageRegion, readBytes_, received);
        complete = received.size() >= readBytes_;
        break;
    case Job::Status:
        pr = readStatus();
        complete = pr.answered;
        break;
    case Job::I2c:
        pr = procs_->I2cRead();
        break;
    case Job::Program:
        break;
    }
    if (pr.outcome == ProcedureOutcome::FileError && events_.log)
        events_.log(QStringLiteral("ERROR: %1: %2 ").arg(pr.file, pr.detail), true);
    UnitResult u;
    if (pr.ok() && !stopped_ && complete) {
        u.outcome = Outcome::Passed;
        u.verified = job_ == Job::Verify;
        if (job_ == Job::ReadFlash)
            u.readBack = received.left(readBytes_);
        return u;
    }
    u = judgeProcedure(pr, stopped_);
    if (pr.ok() && !stopped_) { // ended ok without what the job needs
        u.outcome = v.kind == VerifyResult::Kind::Mismatch ? Outcome::Mismatch : Outcome::Failed;
        u.error = Error(job_ == Job::Status                      ? Code::NoAnswer
                        : v.kind == VerifyResult::Kind::Mismatch ? Code::Mismatch
                                                                 : Code::Incomplete);
    }
    // A stop the procedure has not told in its log is told here.
    if (u.outcome == Outcome::Interrupted && events_.log)
        events_.log(QStringLiteral("ERROR: Stopped "), true);
    return u;
}

// The status request; the unit stays checked out until its answer is in, at
// most a second.
ProcedureResult UnitRun::readStatus()
{
    ProcedureResult r = procs_->ReadStatus();
    HidDevice *dev = checkedOutDevice();
    const uint32_t start = ch_->clock().tickMs();
    while (dev != nullptr && procs_->StatusCheckInPending() && !procs_->StatusAnswered()
           && !ch_->abandoned() && ch_->clock().tickMs() - start < kStatusWaitMs)
        ch_->WaitFor(*dev, kStatusPumpMs);
    procs_->FinishStatusCheckIn();
    r.answered = procs_->StatusAnswered();
    if (r.ok() && ch_->abandoned())
        r = resultOf(ch_->abandonReason());
    return r;
}

HidDevice *UnitRun::checkedOutDevice() const
{
    for (HidDevice *d : ctl_->Devices()) {
        if (d->IsCheckedOut())
            return d;
    }
    return nullptr;
}

} // namespace korvex::station
