/*
 * Carries one command through on one device and turns what happened into an outcome, a reason and
 * an error code. The constructor chains a one-device view, a controller, a host, a command channel
 * and the procedures. run() dispatches the command to those procedures and then judges the result
 * together with state left on the side: stopped_, comparison_ and outProblem_. A procedure that
 * returns ok is therefore not yet a successful run. requestStop and deviceGone may arrive from
 * another thread meanwhile; they act through the channel and the view, so that a wait in progress
 * ends.
 */
#include "flash/device_run.h"

#include <cerrno>
#include <algorithm>
#include <cstdio>

#include <QFile>
#include <QFileInfo>

#include "device/command_packet.h"
#include "device/hid_controller.h"
#include "station/device_view.h"
#include "upgrade/headless_host.h"
#include "flash/output_file.h"
#include "flash/reporter.h"
#include "upgrade/procedure_steps.h"

namespace korvex::flash {

using station::DeviceView;

namespace {

constexpr int kStatusPumpMs = 50;        // pace while the status answer is awaited
// The reason text in failureOf says "within 1 s" literally, so a change here needs the same change
// there.
constexpr uint32_t kStatusWaitMs = 1000; // how long the status answer is awaited

const QString kStoppedLine = QStringLiteral("ERROR: Stopped ");

// Upper case, with no prefix and no padding; deviceName pads to four digits itself, failureOf
// prints the value as it comes.
QString hex(uint32_t v) { return QString::number(v, 16).toUpper(); }

} // namespace

// Several outcomes share one exit status: Erased exits like Interrupted, and Mismatch and Removed
// like Failed. The switch has no default, so compilers can warn when a new Outcome is not handled;
// the last return serves values outside the enum.
int exitCodeOf(Outcome o)
{
    switch (o) {
    case Outcome::Ok:
        return kExitOk;
    case Outcome::Failed:
    case Outcome::Removed:
    case Outcome::Mismatch:
        return kExitDeviceFailed;
    case Outcome::Interrupted:
    case Outcome::Erased:
        return kExitInterrupted;
    case Outcome::FileProblem:
        return kExitFile;
    case Outcome::Unusable:
        return kExitNoDevice;
    }
    return kExitDeviceFailed;
}

QString outcomeName(Outcome o)
{
    switch (o) {
    case Outcome::Ok:
        return QStringLiteral("ok");
    case Outcome::Failed:
        return QStringLiteral("failed");
    case Outcome::Removed:
        return QStringLiteral("removed");
    case Outcome::Interrupted:
        return QStringLiteral("interrupted");
    case Outcome::FileProblem:
        return QStringLiteral("file");
    case Outcome::Unusable:
        return QStringLiteral("unusable");
    case Outcome::Mismatch:
        return QStringLiteral("mismatch");
    case Outcome::Erased:
        return QStringLiteral("erased");
    }
    return QStringLiteral("failed");
}

// The IDs are padded to four hex digits, so a vendor ID of 0x4D8 reads "VID=04D8".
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

// Without a serial number the key is the node path, which tells apart two such units attached
// together but need not stay the same after a unit is plugged in again.
QString deviceKey(const HidDeviceInfo &info)
{
    return info.serialNumber.isEmpty() ? info.path : info.serialNumber;
}

// ------------------------------------------------------------------- the host

// The window-less host, with the part the visible bar measures.
class DeviceRun::Host final : public HeadlessHost {
public:
    using HeadlessHost::HeadlessHost;
    void PartStarted(const QString &p) override { part = p; }
    void PartDone(const QString &p) override
    {
        // Calling an empty std::function throws, hence the test here and before each use of a sink
        // in events_.
        if (onPartDone)
            onPartDone(p);
    }
    QString part;
    std::function<void(const QString &)> onPartDone;
};

// -------------------------------------------------------------------- the run

DeviceRun::DeviceRun(HidBackend &real, HidDeviceInfo info, RunRequest request, RunEvents events,
                     Clock &clock, EventPump &pump, ReplyReader *reader)
    : request_(std::move(request)), events_(std::move(events))
{
    // The controller keeps to this view instead of the real backend, so the view has to exist
    // first. info is moved from here and must not be read further down.
    view_ = std::make_unique<DeviceView>(real, std::move(info));
    // No reader thread: the run reads its device on its own thread.
    ctl_ = std::make_unique<HidController>(*view_, nullptr, ReadMode::CallerReads);
    host_ = std::make_unique<Host>(ctl_.get());
    // status and i2c run with debugMode on even without --debug.
    host_->debugMode = request_.debug || request_.command == Command::Status
                       || request_.command == Command::I2c;
    // The callbacks capture this, which stays valid because a DeviceRun can be neither copied nor
    // moved.
    host_->onLog = [this](const QString &line, bool isError) {
        if (events_.log)
            events_.log(line, isError);
    };
    host_->onMainProgress = [this](int pos, int max) {
        if (events_.progress)
            events_.progress(host_->part, pos, max);
    };
    host_->onPartDone = [this](const QString &part) {
        if (events_.partDone)
            events_.partDone(part);
    };
    // The policy holds a plain pointer to the reader. ownReader_ is declared before ch_ in the
    // class and so outlives the channel that uses it; a reader passed in must do so as well.
    if (reader == nullptr) {
        ownReader_ = std::make_unique<DeviceReplyReader>();
        reader = ownReader_.get();
    }
    WaitPolicy policy;
    policy.endOnReply = request_.fast;
    policy.longWaitLimitS = request_.timeoutS;
    policy.reader = reader;
    ch_ = std::make_unique<CommandChannel>(clock, pump, *host_, policy);
    procs_ = std::make_unique<Procedures>(*ctl_, *ch_, *host_);
    ctl_->Scan(); // lists the device now
}

// Defined here because the header only forward-declares several of the types its unique_ptr
// members delete. Members die in reverse order of declaration, so the procedures and the channel
// go before the host, controller and view they were built on.
DeviceRun::~DeviceRun() = default; // out_ removes a temporary file not committed

void DeviceRun::logError(const QString &line)
{
    if (events_.log)
        events_.log(line, true);
}

void DeviceRun::requestStop(bool hard)
{
    // Set before the channel is told, so that once the run's thread wakes from its wait,
    // judgeOutcome already finds the flag. Nothing clears it again.
    stopped_ = true;
    ch_->stop();
    ch_->close(); // no further part, no further command
    if (hard) {
        ch_->abandon(ExchangeStatus::Stopped);
        view_->cancelReads(); // after abandon: the ended wait sees why
    }
}

// Leaves stopped_ alone, so that a lost device is not judged as an interruption. The abandon
// reason is given first, so a wait that ends because of the later calls finds Removed as its
// cause.
void DeviceRun::deviceGone()
{
    ch_->abandon(ExchangeStatus::Removed);
    ch_->close();
    view_->markGone();
}

// A command without a case yields an empty result, which commandCompleted refuses, so it cannot
// end as Ok.
ProcedureResult DeviceRun::runCommand()
{
    switch (request_.command) {
    case Command::Download:
        return download();
    case Command::WriteMain:
        host_->part = QStringLiteral("part1");
        host_->SetFileName(request_.file);
        return procs_->ProgramMain(request_.file);
    case Command::WriteFlash: {
        host_->part = QStringLiteral("part2");
        host_->SetFileName(request_.file);
        ProcedureResult r = procs_->ProgramFlash(request_.file);
        if (!r.ok() || !request_.verify || stopped_)
            return r;
        ProcedureResult v = verifyPart2(request_.file);
        // The read-back's result replaces that of the write, but commandCompleted looks for part2
        // in partsDone, so the list of the write is carried over.
        v.partsDone = r.partsDone;
        return v;
    }
    case Command::WriteFpga:
        host_->part = QStringLiteral("fpga");
        host_->SetFileName(request_.file);
        return procs_->ProgramFpga(request_.file);
    case Command::ReadFlash:
        return readFlash();
    case Command::Verify:
        return verifyPart2(request_.file);
    case Command::Status: {
        ProcedureResult r = procs_->ReadStatus();
        // The device stays checked out until its answer is in, at most 1 s.
        HidDevice *dev = checkedOutDevice();
        // The loop ends on an answer, when no check-in is pending, on abandonment or after 1000
        // ms, in steps of 50 ms. The limit is tested between waits, so a wait begun at 990 ms can
        // run past it.
        const uint32_t start = ch_->clock().tickMs();
        while (dev != nullptr && procs_->StatusCheckInPending() && !procs_->StatusAnswered()
               && !ch_->abandoned() && ch_->clock().tickMs() - start < kStatusWaitMs)
            ch_->WaitFor(*dev, kStatusPumpMs);
        // Called whether or not an answer came, since the loop may have ended for another reason.
        procs_->FinishStatusCheckIn();
        r.answered = procs_->StatusAnswered();
        // Keeps a removal or hard stop during the wait from being reported as a missing answer. An
        // error of ReadStatus itself is left as it is.
        if (r.ok() && ch_->abandoned())
            r = resultOf(ch_->abandonReason());
        return r;
    }
    case Command::I2c:
        return procs_->I2cRead();
    default:
        return {};
    }
}

// The files named on the command line, part1 first; part2 only after part1
// went well; with --verify part2 is read back and compared.
ProcedureResult DeviceRun::download()
{
    ProcedureResult all;
    for (const auto &[part, path] : request_.files) {
        host_->part = part;
        host_->SetFileName(path);
        // Anything not named "part1" is programmed as flash.
        const ProcedureResult r = part == QLatin1String("part1") ? procs_->ProgramMain(path)
                                                                 : procs_->ProgramFlash(path);
        // The outcome is that of the latest part while partsDone accumulates: after both parts it
        // holds part1 and part2, and a failing part2 still leaves part1 listed.
        const QStringList done = all.partsDone + r.partsDone;
        all = r;
        all.partsDone = done;
        // The channel is closing after requestStop or deviceGone. If that happens once part1 is
        // done, the result returned is ok but lacks part2; with both parts requested,
        // commandCompleted then refuses it.
        if (!r.ok() || ch_->closing())
            return all;
    }
    if (!request_.verify || stopped_)
        return all;
    QString bitstream;
    for (const auto &[part, path] : request_.files) {
        if (part == QLatin1String("part1") && events_.noReadBack)
            events_.noReadBack(part);
        else if (part == QLatin1String("part2"))
            bitstream = path;
    }
    // With part1 alone there is nothing to read back, and commandCompleted asks for no comparison
    // when part2 was not requested.
    if (bitstream.isEmpty())
        return all;
    ProcedureResult v = verifyPart2(bitstream);
    v.partsDone = all.partsDone;
    return v;
}

// read-flash: the read-back of the FPGA image region, exactly the bytes asked
// for, into a temporary file that becomes OUT only when whole.
ProcedureResult DeviceRun::readFlash()
{
    host_->part = QStringLiteral("read-back");
    // Created before the device is read, so an OUT that cannot be made is found out without a
    // transfer. The empty result returned then does not matter, because judgeOutcome looks at
    // outProblem_ before completion.
    out_ = std::make_unique<OutputFile>(request_.file, request_.force);
    if (const QString problem = out_->create(); !problem.isEmpty()) {
        outProblem_ = problem;
        // The error code is picked from the wording of the message: OutputFile's text for an
        // existing file has to keep mentioning --force, or the code turns into kWriteError.
        outProblemCode_ = problem.contains(QLatin1String("--force")) ? errc::kFileExists
                                                                     : errc::kWriteError;
        return {};
    }
    QByteArray received;
    ProcedureResult r = procs_->ReadBack(kFpgaImageRegion, request_.readSize, received);
    if (!r.ok())
        return r;
    // The read-back can deliver more than was asked for, so the surplus is cut off. A failed write
    // still returns the ok result; outProblem_ carries the failure.
    if (const QString problem = out_->write(received.left(request_.readSize)); !problem.isEmpty()) {
        outProblem_ = problem;
        outProblemCode_ = errc::kWriteError;
    }
    return r;
}

// Part2 read back (as many bytes as the bitstream holds, in whole replies)
// and compared with the bitstream.
ProcedureResult DeviceRun::verifyPart2(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) {
        // Built by hand in the form run() expects of a FileError: it logs file and detail, and
        // judgeOutcome makes them the reason.
        ProcedureResult r;
        r.outcome = ProcedureOutcome::FileError;
        r.file = file;
        r.detail = f.errorString();
        return r;
    }
    const QByteArray expected = f.readAll();
    host_->part = QStringLiteral("verify");
    QByteArray received;
    ProcedureResult r = procs_->ReadBack(kFpgaImageRegion, expected.size(), received);
    if (!r.ok())
        return r;
    // Set only after a complete read-back, so an empty comparison_ means no verdict. A mismatch
    // does not change r, which stays ok; the judging reads the difference from here.
    comparison_ = compareReadBack(expected, received);
    if (events_.compared)
        events_.compared(*comparison_);
    return r;
}

RunResult DeviceRun::run()
{
    const ProcedureResult pr = runCommand();
    if (pr.outcome == ProcedureOutcome::FileError)
        logError(QStringLiteral("ERROR: %1: %2 ").arg(pr.file, pr.detail));
    RunResult r = judge(pr);
    // An Ok outcome guarantees that out_ exists, as commandCompleted requires it. In other cases
    // nothing is committed and OUT stays as it was.
    if (r.outcome == Outcome::Ok && request_.command == Command::ReadFlash) {
        // Only a whole read-back replaces OUT, cut to the size asked for.
        if (const QString problem = out_->commit(request_.readSize); !problem.isEmpty())
            r = {Outcome::FileProblem, problem, errc::kWriteError};
    }
    // A transfer that stopped short has said so in its log; anything else
    // interrupted says it here.
    const bool transfer = request_.command == Command::Download
                          || request_.command == Command::WriteMain
                          || request_.command == Command::WriteFlash;
    // A download stopped between its parts returns ok from the last procedure, not Stopped, so it
    // gets its line here. write-fpga is not counted as a transfer and gets it whenever it is
    // interrupted.
    if (r.outcome == Outcome::Interrupted && !(transfer && pr.outcome == ProcedureOutcome::Stopped))
        logError(kStoppedLine);
    return r;
}

// Decides from evidence whether the command did all it was asked to; an ok result is necessary but
// not sufficient. What else counts depends on the command: parts finished, a verified comparison,
// an answer, or enough bytes in the temporary file.
bool DeviceRun::commandCompleted(const ProcedureResult &r) const
{
    if (!r.ok())
        return false;
    switch (request_.command) {
    case Command::Download:
    case Command::WriteMain:
    case Command::WriteFlash:
        // Without this an empty set would pass the loop below and count as success with nothing
        // sent.
        if (request_.parts.empty())
            return false;
        for (const QString &p : request_.parts) {
            if (!r.partsDone.contains(p))
                return false;
        }
        if (!request_.verify || request_.parts.count(QStringLiteral("part2")) == 0)
            return true; // part1 alone has no read-back to compare
        return comparison_ && comparison_->kind == Comparison::Kind::Verified;
    case Command::Verify:
        return comparison_ && comparison_->kind == Comparison::Kind::Verified;
    case Command::Status:
        return r.answered;
    case Command::ReadFlash:
        return !stopped_ && outProblem_.isEmpty() && out_ && out_->tempSize() >= request_.readSize;
    case Command::WriteFpga:
    case Command::I2c:
        return !stopped_;
    default:
        return false;
    }
}

// Returns null when no device is checked out, which the status loop tests for.
HidDevice *DeviceRun::checkedOutDevice() const
{
    for (HidDevice *d : ctl_->Devices()) {
        if (d->IsCheckedOut())
            return d;
    }
    return nullptr;
}

RunResult DeviceRun::judge(const ProcedureResult &pr) const
{
    RunResult r = judgeOutcome(pr);
    // The returns in judgeOutcome leave cause at its default, so it is filled in here for all of
    // them.
    r.cause = pr.outcome;
    return r;
}

// The order of the tests decides. Completion comes before stopped_, so a stop arriving after the
// last part was written still ends Ok; stopped_ comes before the mismatch, so a stopped run is
// reported as interrupted even if a comparison differed.
RunResult DeviceRun::judgeOutcome(const ProcedureResult &r) const
{
    if (r.outcome == ProcedureOutcome::FileError)
        return {Outcome::FileProblem, QStringLiteral("%1: %2").arg(r.file, r.detail),
                errc::kFileMissing};
    if (!outProblem_.isEmpty())
        return {Outcome::FileProblem, outProblem_, outProblemCode_};
    if (commandCompleted(r))
        return {Outcome::Ok, {}, {}};
    if (stopped_)
        return {Outcome::Interrupted,
                QStringLiteral("stopped by a signal before the end; run the command again"),
                errc::kInterrupted};
    if (r.ok() && comparison_ && comparison_->kind == Comparison::Kind::Mismatch)
        return {Outcome::Mismatch,
                describe(*comparison_, -1)
                    + QStringLiteral("; flash the unit again, and "
                                     "replace it if the difference stays"),
                errc::kMismatch};
    return failureOf(r);
}

// What a procedure that did not complete says, told with what to do next.
RunResult DeviceRun::failureOf(const ProcedureResult &r) const
{
    // The number is hexadecimal: ENODEV, 19 on Linux, appears as "(13)".
    const QString code = QStringLiteral("%1 (%2)").arg(systemErrorText(r.systemError),
                                                       hex(r.systemError));
    // A node that has gone (ENOENT when it is opened, ENODEV once it is open)
    // is a device unplugged during the run, whoever noticed it first.
    const bool gone = r.systemError == ENODEV || r.systemError == ENOENT;
    // Limited to read and write errors; other outcomes keep their own message whatever systemError
    // holds.
    if (gone
        && (r.outcome == ProcedureOutcome::WriteError || r.outcome == ProcedureOutcome::ReadError))
        return {
            Outcome::Removed,
            QStringLiteral("device removed (%1); plug it in and run the command again").arg(code),
            errc::kRemoved};
    switch (r.outcome) {
    case ProcedureOutcome::Removed:
        return {Outcome::Removed,
                QStringLiteral("device removed; plug it in and run the command again"),
                errc::kRemoved};
    case ProcedureOutcome::ReadError:
        return {Outcome::Failed,
                QStringLiteral("read error: %1; check the cable and run again").arg(code),
                errc::kReadError};
    case ProcedureOutcome::TimedOut:
        return {Outcome::Failed,
                QStringLiteral("no acknowledgement within %1 s; check the cable and the "
                               "unit, then run again (--timeout sets the limit)")
                    .arg(request_.timeoutS),
                errc::kTimeout};
    case ProcedureOutcome::WriteError:
        return {Outcome::Failed,
                QStringLiteral("write error: %1; check the cable and run again").arg(code),
                errc::kWriteError};
    // Reported as Failed, so the exit status is kExitDeviceFailed although the error code is
    // kNoDevice. DeviceChanged likewise pairs Failed with kRemoved.
    case ProcedureOutcome::NotFound:
        return {Outcome::Failed,
                QStringLiteral("device not found or not usable; see korvex-flash list"),
                errc::kNoDevice};
    case ProcedureOutcome::DeviceChanged:
        return {Outcome::Failed,
                QStringLiteral("device changed: another device holds its node now; nothing was "
                               "sent; run the command again"),
                errc::kRemoved};
    default:
        break;
    }
    // The procedure went well but r.answered stayed false, otherwise commandCompleted would have
    // accepted the run.
    if (request_.command == Command::Status && r.ok())
        return {Outcome::Failed,
                QStringLiteral("no answer within 1 s; check the unit and run again"),
                errc::kTimeout};
    return {Outcome::Failed, QStringLiteral("the procedure did not complete; run it again"),
            errc::kIncomplete};
}

} // namespace korvex::flash
