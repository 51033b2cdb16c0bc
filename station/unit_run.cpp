#include "station/unit_run.h"

#include <algorithm>

#include <QElapsedTimer>

#include "device/hid_backend.h"
#include "upgrade/procedure_steps.h"
#include "upgrade/procedures.h"

namespace korvex::station {

namespace {

constexpr uint32_t kStatusWaitMs = 1000; // how long the status answer is awaited

Part partOf(ImagePart part) { return part == ImagePart::Part1 ? Part::Part1 : Part::Part2; }

// The image part a pinned part is sent as: part2 for the FPGA image, part1
// for anything else.
ImagePart imagePartOf(Part part)
{
    return part == Part::Part2 ? ImagePart::Part2 : ImagePart::Part1;
}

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

SessionOptions sessionOptionsOf(const StationRequest &request)
{
    SessionOptions o;
    o.endOnReply = request.pace == Pace::Device;
    o.longWaitLimitS = request.timeoutS;
    // Off the window a chunk that does not go out ends its part at once.
    o.uncheckedWrites = OnWriteError::End;
    return o;
}

// The part a read-back's progress counts for: the verify job's own bar, the
// read-flash job's, and (after programming) part2's.
Part readBackPartOf(Job job)
{
    switch (job) {
    case Job::Verify:
        return Part::Verify;
    case Job::ReadFlash:
        return Part::ReadBack;
    default:
        return Part::Part2;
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
    if (error.code() == ErrorCode::Removed) {
        u.outcome = Outcome::Removed;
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

// ------------------------------------------------------------ the session's events

// The session's events as the run tells them: stages as the run's parts,
// replies only where the request shows them.
class UnitRun::Events final : public SessionEvents {
public:
    Events(UnitRunEvents &out, const StationRequest &request)
        : out_(out), showReplies_(request.logExchanges || request.job == Job::Status
                                  || request.job == Job::I2c),
          readBackPart_(readBackPartOf(request.job))
    {
    }
    void line(const SessionLine &line) override { out_.line(line); }
    void reply(const QByteArray &report) override
    {
        if (showReplies_)
            out_.reply(report);
    }
    void progress(Stage stage, int64_t done, int64_t total) override
    {
        out_.progress(partOf(stage), done, total);
    }
    void stageDone(Stage stage) override
    {
        if (stage == Stage::Part1 || stage == Stage::Part2)
            out_.partDone(partOf(stage));
    }
    UnitRunEvents &out() { return out_; }

private:
    Part partOf(Stage stage) const
    {
        switch (stage) {
        case Stage::Part1:
            return Part::Part1;
        case Stage::Part2:
            return Part::Part2;
        case Stage::Fpga:
            return Part::Fpga;
        case Stage::ReadBack:
            break;
        }
        return readBackPart_;
    }

    UnitRunEvents &out_;
    const bool showReplies_;
    const Part readBackPart_;
};

// ------------------------------------------------------------------ the run

UnitRun::UnitRun(std::unique_ptr<UnitLink> link, const StationRequest &request,
                 UnitRunEvents &events, Clock &clock)
    : job_(request.job), images_(request.images), verify_(request.verify),
      readBytes_(request.readBytes), events_(std::make_unique<Events>(events, request)),
      link_(std::move(link))
{
    if (link_)
        session_ = std::make_unique<UnitSession>(*link_, clock, *events_,
                                                 sessionOptionsOf(request));
}

UnitRun::UnitRun(HidBackend &backend, const HidDeviceInfo &info, const StationRequest &request,
                 UnitRunEvents &events, Clock &clock)
    : UnitRun(std::unique_ptr<UnitLink>(), request, events, clock)
{
    Result<std::unique_ptr<HandleLink>> opened = HandleLink::open(backend, info);
    if (!opened.ok()) {
        openError_ = opened.error;
        return;
    }
    link_ = std::move(opened.value);
    session_ = std::make_unique<UnitSession>(*link_, clock, *events_, sessionOptionsOf(request));
}

UnitRun::~UnitRun() = default;

void UnitRun::requestStop(bool hard)
{
    stopped_ = true;
    if (!session_)
        return;
    session_->stop();
    session_->close(); // no further part, no erase
    // A unit already gone stays removed: a hard stop does not hide that.
    if (hard && !session_->abandoned())
        session_->abandon(ErrorCode::Interrupted);
}

void UnitRun::deviceGone()
{
    if (!session_)
        return;
    session_->close();
    session_->abandon(ErrorCode::Removed);
}

UnitResult UnitRun::run()
{
    QElapsedTimer timer;
    timer.start();
    UnitResult u;
    if (!session_)
        u = judgeProcedure(openError_, {}, stopped_);
    else
        u = job_ == Job::Program ? program() : runJob();
    u.elapsedMs = timer.elapsed();
    return u;
}

// The pinned parts in order; the first that does not end ok ends the run.
// Every part's bytes are looked at before the first command: an empty part
// would erase the unit's part and write nothing.
Result<UpgradedParts> UnitRun::sendParts()
{
    for (const PinnedPart &p : images_.parts) {
        if (Error e = imageBytesProblem(p.bytes); !e.ok()) {
            e.place.part = partName(p.part);
            return upgradeFailed(e.prefix(e.place.part));
        }
    }
    Result<UpgradedParts> all;
    for (const PinnedPart &p : images_.parts) {
        if (session_->closing()) { // stopped between two parts: the next one is not begun
            all.error = Error(ErrorCode::Interrupted, 0, QStringLiteral("stopped between parts"));
            return all;
        }
        const Result<UpgradedParts> r = programPart(*session_, p.bytes, imagePartOf(p.part));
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
    events_->out().verifyStarted();
    const Result<QByteArray> received = readBack(*session_, kFpgaImageRegion, pinned.size());
    if (!received.ok())
        return Error(received.error).prefix(QStringLiteral("verify"));
    result = compareWithPinned(pinned, received.value);
    events_->out().verified(result);
    return {};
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

// The procedure of a job other than Program; complete: it got what the job
// needs (the answer, every byte, an equal read-back).
Error UnitRun::jobProcedure(const QByteArray &pinned, VerifyResult &v, QByteArray &received,
                            bool &complete)
{
    complete = true;
    switch (job_) {
    case Job::WriteFpga:
        if (Error e = imageBytesProblem(pinned); !e.ok())
            return e;
        return configureFpga(*session_, pinned);
    case Job::Verify: {
        Error e = verifyPart2(pinned, v);
        complete = v.kind == VerifyResult::Kind::Verified;
        return e;
    }
    case Job::ReadFlash: {
        Result<QByteArray> r = readBack(*session_, kFpgaImageRegion, readBytes_);
        received = std::move(r.value);
        complete = received.size() >= readBytes_;
        return r.error;
    }
    case Job::Status: {
        // The unit's answer is awaited for a second after the query went out.
        Error e = sendStatusQuery(*session_);
        if (e.ok())
            e = awaitStatusAnswer(*session_, kStatusWaitMs);
        complete = e.code() != ErrorCode::NoAnswer;
        return complete ? e : Error();
    }
    case Job::I2c:
        return i2cRead(*session_);
    case Job::Program:
        break;
    }
    return {};
}

// Every job but Program: one procedure, passed when it ended ok, unstopped,
// with what the job needs.
UnitResult UnitRun::runJob()
{
    const PinnedPart *part = jobPart(job_, images_);
    if ((job_ == Job::WriteFpga || job_ == Job::Verify) && part == nullptr)
        return withoutItsPart();
    VerifyResult v;
    QByteArray received;
    bool complete = true;
    const Error error = jobProcedure(part == nullptr ? QByteArray() : part->bytes, v, received,
                                     complete);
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
    if (u.outcome == Outcome::Interrupted) {
        SessionLine line;
        line.kind = SessionLine::Kind::Stopped;
        events_->out().line(line);
    }
    return u;
}

} // namespace korvex::station
