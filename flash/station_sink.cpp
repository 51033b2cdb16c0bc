#include "flash/station_sink.h"

#include <algorithm>

#include "flash/output_file.h"
#include "flash/reporter.h"
#include "flash/verify_compare.h"
#include "station/image_files.h"

namespace korvex::flash {

using namespace korvex::station;

namespace {

QString partName(Part p)
{
    switch (p) {
    case Part::Part1:
        return QStringLiteral("part1");
    case Part::Part2:
        return QStringLiteral("part2");
    case Part::Fpga:
        return QStringLiteral("fpga");
    case Part::ReadBack:
        return QStringLiteral("read-back");
    case Part::Verify:
        return QStringLiteral("verify");
    }
    return QStringLiteral("part2");
}

HidDeviceInfo infoOf(const UnitRef &u)
{
    HidDeviceInfo info;
    info.path = u.node;
    info.attributes.VendorID = kKorvexVendorId;
    info.attributes.ProductID = u.productId;
    info.caps.InputReportByteLength = u.inputReportBytes;
    info.productName = u.product;
    info.serialNumber = u.serial;
    info.usbPort = u.port;
    info.hidInstance = u.hidInstance;
    return info;
}

QString errorText(uint32_t code)
{
    return QStringLiteral("%1 (%2)").arg(systemErrorText(code),
                                         QString::number(code, 16).toUpper());
}

// The reason of a run that did not pass, with what to do next.
QString reasonOf(const UnitRef &unit, const UnitResult &r, int timeoutS, const VerifyResult *v)
{
    switch (r.error.code()) {
    case Code::Removed:
        return uint32_t(r.error.systemError()) != 0
                   ? QStringLiteral("device removed (%1); plug it in and run the "
                                    "command again")
                         .arg(errorText(uint32_t(r.error.systemError())))
                   : QStringLiteral("device removed; plug it in and run the "
                                    "command again");
    case Code::ReadError:
        return QStringLiteral("read error: %1; check the cable and run again")
            .arg(errorText(uint32_t(r.error.systemError())));
    case Code::WriteError:
        return QStringLiteral("write error: %1; check the cable and run again")
            .arg(errorText(uint32_t(r.error.systemError())));
    case Code::Timeout:
        return QStringLiteral("no acknowledgement within %1 s; check the cable and the unit, "
                              "then run again (--timeout sets the limit)")
            .arg(timeoutS);
    case Code::NoDevice:
        return QStringLiteral("device not found or not usable; see korvex-flash list");
    case Code::ReadBackStalled:
        return QStringLiteral("the read-back returned no data in a row of replies; check the "
                              "unit and run again");
    case Code::Interrupted:
        return QStringLiteral("stopped by a signal before anything was erased; run the "
                              "command again");
    case Code::ErasedNotWritten:
        return QStringLiteral("stopped by a signal after the erase");
    case Code::Mismatch:
        if (v != nullptr) {
            Comparison c;
            c.kind = Comparison::Kind::Mismatch;
            c.offset = v->offset;
            c.expected = v->expected;
            c.actual = v->actual;
            return describe(c, -1)
                   + QStringLiteral("; flash the unit again, and replace it if the difference "
                                    "stays");
        }
        return QStringLiteral("the read-back differs; flash the unit again");
    case Code::NoAnswer:
        return QStringLiteral("no answer within 1 s; check the unit and run again");
    case Code::FileError:
        return QStringLiteral("its file could not be read when the run began; check it and run "
                              "again");
    case Code::Unusable:
        return usabilityProblem(infoOf(unit));
    case Code::NoAccess:
        return accessProblem(infoOf(unit));
    default:
        return QStringLiteral("the procedure did not complete; run it again");
    }
}

} // namespace

int exitCodeOf(station::Outcome outcome)
{
    switch (outcome) {
    case station::Outcome::Passed:
        return kExitOk;
    case station::Outcome::Interrupted:
    case station::Outcome::ErasedNotWritten:
        return kExitInterrupted;
    case station::Outcome::Unusable:
    case station::Outcome::NoAccess:
        return kExitNoDevice;
    default:
        return kExitDeviceFailed;
    }
}

int combinedExitCode(const std::vector<RunResult> &results)
{
    auto any = [&](std::initializer_list<flash::Outcome> kinds) {
        return std::any_of(results.begin(), results.end(), [&](const RunResult &r) {
            return std::find(kinds.begin(), kinds.end(), r.outcome) != kinds.end();
        });
    };
    if (any({flash::Outcome::Interrupted, flash::Outcome::Erased}))
        return kExitInterrupted;
    if (any({flash::Outcome::Failed, flash::Outcome::Removed, flash::Outcome::Mismatch}))
        return kExitDeviceFailed;
    if (any({flash::Outcome::FileProblem}))
        return kExitFile;
    if (any({flash::Outcome::Unusable}))
        return kExitNoDevice;
    return kExitOk;
}

int exitCodeOf(const std::vector<UnitSummary> &units)
{
    std::vector<RunResult> results;
    results.reserve(units.size());
    for (const UnitSummary &u : units)
        results.push_back(runResultOf(u.unit, u.last, 0, nullptr));
    return combinedExitCode(results);
}

RunResult runResultOf(const UnitRef &unit, const UnitResult &r, int timeoutS,
                      const VerifyResult *verify)
{
    RunResult out;
    switch (r.outcome) {
    case station::Outcome::Passed:
        out.outcome = flash::Outcome::Ok;
        return out;
    case station::Outcome::Removed:
        out.outcome = flash::Outcome::Removed;
        break;
    case station::Outcome::Interrupted:
        out.outcome = flash::Outcome::Interrupted;
        break;
    case station::Outcome::ErasedNotWritten:
        out.outcome = flash::Outcome::Erased;
        break;
    case station::Outcome::Mismatch:
        out.outcome = flash::Outcome::Mismatch;
        break;
    case station::Outcome::Unusable:
    case station::Outcome::NoAccess:
        out.outcome = flash::Outcome::Unusable;
        break;
    default:
        out.outcome = flash::Outcome::Failed;
        break;
    }
    out.code = errorCodeName(r.error.code());
    out.reason = reasonOf(unit, r, timeoutS, verify);
    if (!r.partsErased.empty()) {
        QStringList parts;
        for (Part p : r.partsErased)
            parts << partName(p);
        out.reason += QStringLiteral("; %1 is erased and not written: the unit needs a new "
                                     "download")
                          .arg(parts.join(QStringLiteral(", ")));
    }
    return out;
}

bool parseSlotNames(const QByteArray &text, SlotNames &names, int &badLine)
{
    SlotNamesParse parsed = station::parseSlotNames(text);
    if (!parsed.ok()) {
        badLine = parsed.line;
        return false;
    }
    names = std::move(parsed.names);
    return true;
}

namespace {

QString describe(const std::vector<PresentUnit> &present)
{
    QStringList lines;
    for (const PresentUnit &p : present) {
        const QString remark = p.use == Usability::Unusable   ? QStringLiteral("  (unusable)")
                               : p.use == Usability::NoAccess ? QStringLiteral("  (no permission)")
                                                              : QString();
        lines << QStringLiteral("  %1  %2%3").arg(p.unit.node, deviceName(infoOf(p.unit)), remark);
    }
    return QStringLiteral("found:\n") + lines.join(QLatin1Char('\n'));
}

HidDeviceInfo withoutAccess(const UnitRef &unit)
{
    HidDeviceInfo info = infoOf(unit);
    info.hasReadWriteAccess = false;
    return info;
}

// --port, --path or --serial: the one device of that name.
ChoiceError namedChoiceError(ChoiceProblem problem, const std::vector<UnitRef> &matching,
                             const Options &o)
{
    const QString what = !o.port.isNull()   ? QStringLiteral("at USB port %1").arg(o.port)
                         : !o.path.isNull() ? QStringLiteral("at %1").arg(o.path)
                                            : QStringLiteral("with serial %1").arg(o.serial);
    switch (problem) {
    case ChoiceProblem::Several:
        return {errc::kAmbiguous, QStringLiteral("%1 Korvex devices %2; choose one with --path")
                                      .arg(matching.size())
                                      .arg(what)};
    case ChoiceProblem::Unusable:
        return {errc::kUnusable,
                QStringLiteral(
                    "the Korvex device %1 is not usable (its input report is %2 bytes, not %3); "
                    "check the unit's firmware or model")
                    .arg(what)
                    .arg(matching.front().inputReportBytes)
                    .arg(kKorvexInputReportBytes)};
    case ChoiceProblem::NoAccess:
        return {errc::kNoAccess, accessProblem(withoutAccess(matching.front()))};
    default:
        return {
            errc::kNoDevice,
            QStringLiteral("no Korvex device %1; check the name with korvex-flash list").arg(what)};
    }
}

// --all: no unit can be used; each is named with its reason.
ChoiceError allChoiceError(ChoiceProblem problem, const std::vector<PresentUnit> &present)
{
    if (problem == ChoiceProblem::NoUnit)
        return {
            errc::kNoDevice,
            QStringLiteral("no Korvex device is connected; plug one in, or use --watch to wait")};
    QStringList why;
    for (const PresentUnit &p : present) {
        const QString reason = p.use == Usability::Unusable ? usabilityProblem(infoOf(p.unit))
                                                            : accessProblem(withoutAccess(p.unit));
        why << QStringLiteral("%1: %2").arg(p.unit.node, reason);
    }
    return {problem == ChoiceProblem::NoAccess ? errc::kNoAccess : errc::kUnusable,
            QStringLiteral("no Korvex device can be used:\n") + why.join(QLatin1Char('\n'))};
}

// Neither a name nor --all: exactly one usable device must be there.
ChoiceError onlyOneChoiceError(ChoiceProblem problem, const std::vector<UnitRef> &matching)
{
    switch (problem) {
    case ChoiceProblem::NoUnit:
        return {errc::kNoDevice, QStringLiteral("no Korvex device is connected; plug one in")};
    case ChoiceProblem::Several:
        return {errc::kAmbiguous,
                QStringLiteral(
                    "%1 usable Korvex devices; choose one with --serial or --path, or use --all")
                    .arg(matching.size())};
    case ChoiceProblem::NoAccess:
        return {errc::kNoAccess, accessProblem(withoutAccess(matching.front()))};
    default:
        return {errc::kUnusable, QStringLiteral("no usable Korvex device; see korvex-flash list")};
    }
}

} // namespace

ChoiceError choiceError(ChoiceProblem problem, const std::vector<PresentUnit> &present,
                        const std::vector<UnitRef> &matching, const Options &options)
{
    const bool named = !options.path.isNull() || !options.serial.isNull() || !options.port.isNull();
    ChoiceError e = named         ? namedChoiceError(problem, matching, options)
                    : options.all ? allChoiceError(problem, present)
                                  : onlyOneChoiceError(problem, matching);
    if (!present.empty())
        e.message += QLatin1Char('\n') + describe(present);
    return e;
}

// ------------------------------------------------------------------- the sink

namespace {

// download and write-main/-flash tell each unit by its place on the bench;
// the commands that read or ask a unit (and a dry run) name it by serial and
// tell the shorter result and summary.
bool tellsByResult(const Options &o)
{
    return o.dryRun || !commandWritesDevice(o.command) || o.command == Command::WriteFpga;
}

} // namespace

FlashSink::FlashSink(Reporter &reporter, const Options &options)
    : reporter_(reporter), options_(options), byResult_(tellsByResult(options))
{
}

QString FlashSink::label(const UnitRef &unit)
{
    if (const auto it = labelOf_.find(unit.key); it != labelOf_.end())
        return it->second;
    QString name = byResult_                ? (unit.serial.isEmpty() ? unit.node : unit.serial)
                   : !unit.slot.isEmpty()   ? unit.slot
                   : !unit.port.isEmpty()   ? unit.port
                   : !unit.serial.isEmpty() ? unit.serial
                                            : unit.node;
    const bool taken = std::any_of(labelOf_.begin(), labelOf_.end(),
                                   [&](const auto &kv) { return kv.second == name; });
    if (taken && !(byResult_ && unit.serial.isEmpty()))
        name = QStringLiteral("%1@%2").arg(name, unit.node);
    labelOf_[unit.key] = name;
    return name;
}

void FlashSink::unitSeen(const UnitRef &unit, Usability use)
{
    if (!options_.watch)
        return;
    reporter_.arrival(infoOf(unit));
    if (use == Usability::NoAccess)
        reporter_.note(QStringLiteral("%1: waiting for access: %2")
                           .arg(label(unit), accessProblem(infoOf(unit))));
}

void FlashSink::unitStarted(const UnitRef &unit, int attempt)
{
    (void)attempt;
    reporter_.deviceChosen(infoOf(unit));
    reporter_.start(label(unit), options_.command);
}

void FlashSink::unitLog(const UnitRef &unit, const QString &line, bool isError)
{
    reporter_.log(label(unit), line, isError);
}

void FlashSink::partProgress(const UnitRef &unit, Part part, int64_t bytes, int64_t total)
{
    reporter_.progress(label(unit), partName(part), bytes, total);
}

void FlashSink::partDone(const UnitRef &unit, Part part)
{
    reporter_.partDone(label(unit), partName(part));
}

void FlashSink::verifyStarted(const UnitRef &unit)
{
    if (part1Sent)
        reporter_.noReadBack(label(unit), QStringLiteral("part1"));
}

void FlashSink::verified(const UnitRef &unit, const VerifyResult &v)
{
    verifyOf_[unit.key] = v;
    if (v.kind == VerifyResult::Kind::Verified)
        reporter_.verified(label(unit), v.bytes);
    else if (v.kind == VerifyResult::Kind::Mismatch)
        reporter_.mismatch(label(unit), v.offset, v.expected, v.actual);
}

void FlashSink::unitFinished(const UnitRef &unit, const UnitResult &r)
{
    const auto v = verifyOf_.find(unit.key);
    RunResult result = runResultOf(unit, r, options_.timeoutS,
                                   v == verifyOf_.end() ? nullptr : &v->second);
    if (options_.command == Command::ReadFlash && r.outcome == station::Outcome::Passed)
        result = keepReadBack(options_.file, options_.force, r.readBack, options_.readSize);
    results_.emplace_back(label(unit), result);
    if (byResult_)
        reporter_.result(label(unit), result);
    else
        reporter_.result(label(unit), result, unit, r.attempt);
}

void FlashSink::unitGone(const UnitRef &unit)
{
    reporter_.removal(infoOf(unit));
    labelOf_.erase(unit.key); // its name may serve the next unit in that slot
}

void FlashSink::fileChangedOnDisk(const QString &path)
{
    reporter_.warning(QStringLiteral("%1 has changed on disk; every unit still gets the bytes "
                                     "read at start, under the SHA-256 printed then")
                          .arg(path));
}

void FlashSink::choiceFailed(ChoiceProblem problem, const std::vector<PresentUnit> &present,
                             const std::vector<UnitRef> &matching)
{
    choiceFailed_ = true;
    const ChoiceError e = choiceError(problem, present, matching, options_);
    reporter_.error(e.code, e.message);
}

void FlashSink::unitSkipped(const UnitRef &unit, SkipReason why)
{
    if (why == SkipReason::AlreadyPassed)
        reporter_.note(
            QStringLiteral(
                "%1 already passed in this run; not flashed again (--again flashes it again)")
                .arg(unit.serial));
    else
        reporter_.note(QStringLiteral("%1 is back at its port within %2 ms of its run: the same "
                                      "unit re-enumerating, not flashed again")
                           .arg(label(unit))
                           .arg(options_.settleMs));
}

void FlashSink::unitChosen(const UnitRef &unit)
{
    reporter_.deviceChosen(infoOf(unit));
    reporter_.dryRun(label(unit), dryRunText);
}

// The exit status: each unit's last result (a unit that failed and then
// passed counts as passed), a failed choice, or a stop before any unit.
int FlashSink::exitCodeOf(const std::vector<UnitSummary> &units) const
{
    if (choiceFailed_)
        return kExitNoDevice;
    if (byResult_ && options_.watch) {
        const bool stopped = std::any_of(results_.begin(), results_.end(), [](const auto &r) {
            return r.second.outcome == flash::Outcome::Interrupted;
        });
        const bool failed = std::any_of(results_.begin(), results_.end(), [](const auto &r) {
            return r.second.outcome != flash::Outcome::Ok;
        });
        return stopped ? kExitInterrupted : failed ? kExitDeviceFailed : kExitOk;
    }
    if (interrupted && units.empty())
        return kExitInterrupted;
    if (!byResult_)
        return flash::exitCodeOf(units);
    std::vector<RunResult> results;
    results.reserve(results_.size());
    for (const auto &[device, r] : results_)
        results.push_back(r);
    return combinedExitCode(results);
}

void FlashSink::summary(const std::vector<UnitSummary> &units)
{
    const int code = exitCodeOf(units);
    if (!choiceFailed_ && byResult_ && options_.watch) {
        const int passed = int(std::count_if(results_.begin(), results_.end(), [](const auto &r) {
            return r.second.outcome == flash::Outcome::Ok;
        }));
        reporter_.watchSummary(passed, int(results_.size()) - passed, code);
    } else if (!choiceFailed_ && byResult_ && options_.all && !(interrupted && units.empty())) {
        reporter_.summary(results_, code);
    } else if (!choiceFailed_ && !(interrupted && units.empty()) && options_.all) {
        reporter_.unitSummary(
            units, [this](const UnitRef &u) { return label(u); }, code);
    }
    if (onFinished)
        onFinished(code);
}

} // namespace korvex::flash
