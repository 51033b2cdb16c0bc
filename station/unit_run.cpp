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

Part partOf(ImagePart part) { return part == ImagePart::Part1 ? Part::Part1 : Part::Part2; }

std::vector<Part> partsOf(const std::vector<ImagePart> &imageParts)
{
    std::vector<Part> parts;
    parts.reserve(imageParts.size());
    for (const ImagePart p : imageParts)
        parts.push_back(partOf(p));
    return parts;
}

// What a procedure's error means for a unit's run.
Code failureCode(const Error &e)
{
    switch (e.code()) {
    case ErrorCode::ReadError:
    case ErrorCode::WriteError:
    case ErrorCode::Timeout:
    case ErrorCode::ReadBackStalled:
    case ErrorCode::NoDevice:
    case ErrorCode::Removed:
    case ErrorCode::FileError:
        return e.code();
    case ErrorCode::DeviceChanged:
        return Code::Removed;
    case ErrorCode::FileMissing:
    case ErrorCode::FileTooLarge:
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

UnitResult judgeProcedure(const Error &error, const UpgradedParts &parts, bool stopped)
{
    UnitResult u;
    u.partsWritten = partsOf(parts.done);
    u.partsErased = partsOf(parts.erased);
    u.error = error;
    // A node that has gone (ENOENT at its open, ENODEV once open) is a unit
    // unplugged during the run, whoever noticed it first.
    const int errno_ = error.systemError();
    const bool gone = (errno_ == ENODEV || errno_ == ENOENT)
                      && (error.code() == ErrorCode::WriteError
                          || error.code() == ErrorCode::ReadError);
    if (error.code() == ErrorCode::Removed || gone) {
        u.outcome = Outcome::Removed;
        u.error.recode(Code::Removed);
    } else if (stopped && !u.partsErased.empty()) {
        u.outcome = Outcome::ErasedNotWritten;
        u.error.recode(Code::ErasedNotWritten);
    } else if (stopped) {
        u.outcome = Outcome::Interrupted;
        u.error.recode(Code::Interrupted);
    } else {
        u.outcome = Outcome::Failed;
        u.error.recode(failureCode(error));
    }
    return u;
}

// ------------------------------------------------------------------- the host

// The window-less host, with the part the visible bar measures.
class UnitRun::Host final : public HeadlessHost {
public:
    using HeadlessHost::HeadlessHost;
    void PartStarted(ImagePart p) override { part = partOf(p); }
    void PartDone(ImagePart p) override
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
    host_->onReply = [this](const QString &line, const QByteArray &report) {
        if (events_.reply)
            events_.reply(line, report);
        else if (events_.log)
            events_.log(line, false);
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
        ch_->abandon(ErrorCode::Interrupted);
        view_->cancelReads(); // after abandon: the ended wait sees why
    }
}

void UnitRun::deviceGone()
{
    ch_->abandon(ErrorCode::Removed);
    ch_->close();
    view_->markGone();
}

// The pinned parts in order; the first that does not end ok ends the run.
Result<UpgradedParts> UnitRun::sendParts()
{
    Result<UpgradedParts> all;
    for (const PinnedPart &p : images_.parts) {
        if (ch_->closing()) { // stopped between two parts: the next one is not begun
            all.error = Error(ErrorCode::Interrupted, 0, QStringLiteral("stopped between parts"));
            return all;
        }
        host_->part = p.part;
        const Result<UpgradedParts> r = procs_->ProgramImage(p.bytes, p.part == Part::Part2);
        all.value.done.insert(all.value.done.end(), r.value.done.begin(), r.value.done.end());
        all.value.erased.insert(all.value.erased.end(), r.value.erased.begin(),
                                r.value.erased.end());
        if (!r.ok()) {
            all.error = r.error;
            return all;
        }
    }
    return all;
}

// Part2 read back (as many bytes as were pinned, in whole replies) and
// compared with the pinned bytes, never with the file as it is now.
Error UnitRun::verifyPart2(const QByteArray &pinned, VerifyResult &result)
{
    if (events_.verifyStarted)
        events_.verifyStarted();
    if (job_ == Job::Verify)
        host_->part = Part::Verify;
    const Result<QByteArray> received = procs_->ReadBack(kFpgaImageRegion, pinned.size());
    if (!received.ok())
        return Error(received.error).prefix(QStringLiteral("verify"));
    result = compareWithPinned(pinned, received.value);
    if (events_.verified)
        events_.verified(result);
    return {};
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
    const Result<UpgradedParts> sent = sendParts();
    Error error = sent.error;
    const PinnedPart *part2 = nullptr;
    for (const PinnedPart &p : images_.parts)
        part2 = p.part == Part::Part2 ? &p : part2;
    UnitResult u;
    u.partsWritten = partsOf(sent.value.done);
    if (error.ok() && verify_ && part2 != nullptr && !stopped_) {
        VerifyResult v;
        error = verifyPart2(part2->bytes, v);
        if (error.ok() && v.kind == VerifyResult::Kind::Verified) {
            u.outcome = Outcome::Passed;
            u.verified = true;
        } else if (error.ok()) {
            u.outcome = v.kind == VerifyResult::Kind::Mismatch ? Outcome::Mismatch
                                                               : Outcome::Failed;
            u.error = Error(v.kind == VerifyResult::Kind::Mismatch ? Code::Mismatch
                                                                   : Code::Incomplete);
        }
    } else if (error.ok() && !stopped_ && !images_.parts.empty()) {
        u.outcome = Outcome::Passed;
    }
    if (!error.ok() || (stopped_ && u.outcome != Outcome::Passed))
        u = judgeProcedure(error, sent.value, stopped_);
    return u;
}

namespace {

// The part a job takes: write-fpga configures with the bitstream (the Fpga
// part, else part2) and verify compares with part2: never with whatever part
// comes first (a release's controller image). nullptr: there is none.
const PinnedPart *jobPart(Job job, const PinnedImages &images)
{
    const PinnedPart *part = nullptr;
    for (const PinnedPart &p : images.parts) {
        const bool wanted = p.part == Part::Part2
                            || (job == Job::WriteFpga && p.part == Part::Fpga);
        if (wanted && (part == nullptr || p.part == Part::Fpga))
            part = &p;
    }
    return part;
}

// A job whose part is not among the images: failed, nothing sent.
UnitResult withoutItsPart()
{
    UnitResult u;
    u.error = Error(ErrorCode::PartMissing);
    return u;
}

} // namespace

// Every job but Program: one procedure, passed when it ended ok, unstopped,
// with what the job needs (the answer, every byte, an equal read-back).
UnitResult UnitRun::runJob()
{
    const PinnedPart *part = jobPart(job_, images_);
    const QByteArray pinned = part == nullptr ? QByteArray() : part->bytes;
    if ((job_ == Job::WriteFpga || job_ == Job::Verify) && part == nullptr)
        return withoutItsPart();
    Error error;
    VerifyResult v;
    QByteArray received;
    bool complete = true;
    switch (job_) {
    case Job::WriteFpga:
        host_->part = Part::Fpga;
        error = procs_->ProgramFpgaImage(pinned);
        break;
    case Job::Verify:
        error = verifyPart2(pinned, v);
        complete = v.kind == VerifyResult::Kind::Verified;
        break;
    case Job::ReadFlash: {
        host_->part = Part::ReadBack;
        Result<QByteArray> r = procs_->ReadBack(kFpgaImageRegion, readBytes_);
        error = r.error;
        received = std::move(r.value);
        complete = received.size() >= readBytes_;
        break;
    }
    case Job::Status:
        error = readStatus();
        complete = procs_->StatusAnswered();
        break;
    case Job::I2c:
        error = procs_->I2cRead();
        break;
    case Job::Program:
        break;
    }
    if (error.code() == ErrorCode::FileError && events_.log)
        events_.log(QStringLiteral("ERROR: %1: %2 ").arg(error.place.file, error.what()), true);
    UnitResult u;
    if (error.ok() && !stopped_ && complete) {
        u.outcome = Outcome::Passed;
        u.verified = job_ == Job::Verify;
        if (job_ == Job::ReadFlash)
            u.readBack = received.left(readBytes_);
        return u;
    }
    u = judgeProcedure(error, {}, stopped_);
    if (error.ok() && !stopped_) { // ended ok without what the job needs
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
Error UnitRun::readStatus()
{
    Error e = procs_->ReadStatus();
    HidDevice *dev = checkedOutDevice();
    const uint32_t start = ch_->clock().tickMs();
    while (dev != nullptr && procs_->StatusCheckInPending() && !procs_->StatusAnswered()
           && !ch_->abandoned() && ch_->clock().tickMs() - start < kStatusWaitMs)
        ch_->WaitFor(*dev, kStatusPumpMs);
    procs_->FinishStatusCheckIn();
    if (e.ok() && ch_->abandoned())
        e = ch_->abandonReason();
    return e;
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
