/*
 * Receives the events of a station run and passes them to the reporter, the record keeper and the
 * final verdict. A unit is told under the name label() fixed for it; its comparison waits in
 * verifyOf_ until unitFinished words the reason, stores the result in results_ and hands the
 * record on. When no device can be chosen, choiceFailed keeps the error, and verdict() and
 * summary() go by that instead of results. byResult_, set at construction, selects between two
 * styles of naming, reporting and counting.
 */
#include "flash/station_sink.h"

#include <algorithm>

#include "flash/output_file.h"
#include "flash/reporter.h"
#include "flash/result_words.h"
#include "service/core/exit_status.h"
#include "service/core/session_words.h"
#include "service/core/unit_words.h"
#include "station/image_files.h"

namespace korvex::flash {

using namespace korvex::station;

// Wraps the station parser and turns its failing line into an error that starts like
// "slots.txt:3:". The file is stored in the error's place as well, for callers that need it apart
// from the text.
Result<SlotNames> parseSlotNames(const QByteArray &text, const QString &file)
{
    SlotNamesParse parsed = station::parseSlotNames(text);
    if (!parsed.ok()) {
        Error e(ErrorCode::SlotNames, 0,
                QStringLiteral("%1:%2: not a line \"PORT NAME\" (or a port named twice); check "
                               "the slots file")
                    .arg(file)
                    .arg(parsed.line));
        e.place.file = file;
        return e;
    }
    return std::move(parsed.names);
}

namespace {

// Lists the units with their node and name, and a remark on those that cannot be used. It
// overloads the describe that words a comparison.
QString describe(const std::vector<PresentUnit> &present)
{
    QStringList lines;
    for (const PresentUnit &p : present) {
        const QString remark = p.use == Usability::Unusable   ? QStringLiteral("  (unusable)")
                               : p.use == Usability::NoAccess ? QStringLiteral("  (no permission)")
                                                              : QString();
        lines << QStringLiteral("  %1  %2%3")
                     .arg(p.unit.node, unitDisplayName(infoOf(p.unit)), remark);
    }
    return QStringLiteral("found:\n") + lines.join(QLatin1Char('\n'));
}

// --port, --path or --serial: the one device of that name.
Error namedChoiceError(ChoiceProblem problem, const std::vector<UnitRef> &matching,
                       const Options &o)
{
    // isNull, not isEmpty, tells whether an option was given. With more than one given, the port
    // is named before the path, and the path before the serial.
    const QString what = !o.port.isNull()   ? QStringLiteral("at USB port %1").arg(o.port)
                         : !o.path.isNull() ? QStringLiteral("at %1").arg(o.path)
                                            : QStringLiteral("with serial %1").arg(o.serial);
    switch (problem) {
    case ChoiceProblem::Several:
        return Error(ErrorCode::Ambiguous, 0,
                     QStringLiteral("%1 Korvex devices %2; choose one with --path")
                         .arg(matching.size())
                         .arg(what));
    // Here and for NoAccess the first match supplies the details, so matching must not be empty
    // with these two problems.
    case ChoiceProblem::Unusable:
        return Error(
            ErrorCode::Unusable, 0,
            QStringLiteral(
                "the Korvex device %1 is not usable (its input report is %2 bytes, not %3); "
                "check the unit's firmware or model")
                .arg(what)
                .arg(matching.front().inputReportBytes)
                .arg(kKorvexInputReportBytes));
    case ChoiceProblem::NoAccess:
        return Error(ErrorCode::NoAccess, 0, noAccessReason(infoOf(matching.front())));
    default:
        return Error(
            ErrorCode::NoDevice, 0,
            QStringLiteral("no Korvex device %1; check the name with korvex-flash list").arg(what));
    }
}

// --all: no unit can be used; each is named with its reason.
Error allChoiceError(ChoiceProblem problem, const std::vector<PresentUnit> &present)
{
    if (problem == ChoiceProblem::NoUnit)
        return Error(
            ErrorCode::NoDevice, 0,
            QStringLiteral("no Korvex device is connected; plug one in, or use --watch to wait"));
    QStringList why;
    // Goes through all present units, not just one, since --all has no single device to blame. A
    // use other than Unusable is worded as missing access, so this expects a list without usable
    // units.
    for (const PresentUnit &p : present) {
        const QString reason = p.use == Usability::Unusable ? unusableReason(infoOf(p.unit))
                                                            : noAccessReason(infoOf(p.unit));
        why << QStringLiteral("%1: %2").arg(p.unit.node, reason);
    }
    return Error(problem == ChoiceProblem::NoAccess ? ErrorCode::NoAccess : ErrorCode::Unusable, 0,
                 QStringLiteral("no Korvex device can be used:\n") + why.join(QLatin1Char('\n')));
}

// Neither a name nor --all: exactly one usable device must be there.
Error onlyOneChoiceError(ChoiceProblem problem, const std::vector<UnitRef> &matching)
{
    switch (problem) {
    case ChoiceProblem::NoUnit:
        return Error(ErrorCode::NoDevice, 0,
                     QStringLiteral("no Korvex device is connected; plug one in"));
    case ChoiceProblem::Several:
        return Error(
            ErrorCode::Ambiguous, 0,
            QStringLiteral(
                "%1 usable Korvex devices; choose one with --serial or --path, or use --all")
                .arg(matching.size()));
    // As with a named choice, NoAccess needs at least one entry in matching.
    case ChoiceProblem::NoAccess:
        return Error(ErrorCode::NoAccess, 0, noAccessReason(infoOf(matching.front())));
    default:
        return Error(ErrorCode::Unusable, 0,
                     QStringLiteral("no usable Korvex device; see korvex-flash list"));
    }
}

} // namespace

Error choiceError(ChoiceProblem problem, const std::vector<PresentUnit> &present,
                  const std::vector<UnitRef> &matching, const Options &options)
{
    // A name takes precedence over --all when choosing the wording.
    const bool named = !options.path.isNull() || !options.serial.isNull() || !options.port.isNull();
    Error e = named         ? namedChoiceError(problem, matching, options)
              : options.all ? allChoiceError(problem, present)
                            : onlyOneChoiceError(problem, matching);
    // With nothing connected there is no list to append, and the error goes back as it was built.
    if (present.empty())
        return e;
    // Rebuilds the error with the same code and the list of found devices under its text, so that
    // the user sees what could have been chosen.
    return Error(e.code(), 0, e.what() + QLatin1Char('\n') + describe(present));
}

// ------------------------------------------------------------------- the sink

namespace {

// download and write-main/-flash tell each unit by its place on the bench;
// the commands that read or ask a unit (and a dry run) name it by serial and
// tell the shorter result and summary.
bool tellsByResult(const Options &o)
{
    // WriteFpga is named separately because the test on writing commands alone would not bring it
    // in.
    return o.dryRun || !commandWritesDevice(o.command) || o.command == Command::WriteFpga;
}

} // namespace

FlashSink::FlashSink(Reporter &reporter, const Options &options)
    : reporter_(reporter), options_(options), byResult_(tellsByResult(options))
{
}

// Gives a unit its display name and remembers it by key, so that all its lines carry the same name
// until unitGone drops it. The first call decides, whichever event makes it.
QString FlashSink::label(const UnitRef &unit)
{
    if (const auto it = labelOf_.find(unit.key); it != labelOf_.end())
        return it->second;
    // By result, the serial comes first, then the node. Otherwise the bench place leads: slot,
    // port, serial, node, taking the first that is not empty.
    QString name = byResult_                ? (unit.serial.isEmpty() ? unit.node : unit.serial)
                   : !unit.slot.isEmpty()   ? unit.slot
                   : !unit.port.isEmpty()   ? unit.port
                   : !unit.serial.isEmpty() ? unit.serial
                                            : unit.node;
    const bool taken = std::any_of(labelOf_.begin(), labelOf_.end(),
                                   [&](const auto &kv) { return kv.second == name; });
    // A name already in use gets the node added: a second unit in slot "A1" on /dev/hidraw3
    // becomes "A1@/dev/hidraw3". By result, a unit without a serial is already named by its node,
    // so adding it would just repeat it.
    if (taken && !(byResult_ && unit.serial.isEmpty()))
        name = QStringLiteral("%1@%2").arg(name, unit.node);
    labelOf_[unit.key] = name;
    return name;
}

void FlashSink::unitSeen(const UnitRef &unit, Usability use)
{
    // Arrivals are news only under --watch; without it the event is dropped, and no label is
    // assigned here.
    if (!options_.watch)
        return;
    reporter_.arrival(infoOf(unit));
    if (use == Usability::NoAccess)
        reporter_.note(QStringLiteral("%1: waiting for access: %2")
                           .arg(label(unit), noAccessReason(infoOf(unit))));
}

// Lets a unit start only when the records are settled. Without a keeper there is nothing to
// settle; on an error onRecordsHeld, if set, is told why and the unit is refused.
bool FlashSink::admit(const UnitRef &unit)
{
    (void)unit;
    if (keeper == nullptr)
        return true;
    const Error e = keeper->settle();
    if (e.ok())
        return true;
    if (onRecordsHeld)
        onRecordsHeld(e);
    return false;
}

void FlashSink::unitStarted(const UnitRef &unit, int attempt)
{
    (void)attempt;
    verifyOf_.erase(unit.key); // this attempt's verify, not an earlier one's
    reporter_.deviceChosen(infoOf(unit));
    reporter_.start(label(unit), options_.command);
}

void FlashSink::unitLine(const UnitRef &unit, const SessionLine &line)
{
    reporter_.log(label(unit), sessionLineText(line), line.isError());
}

void FlashSink::unitReply(const UnitRef &unit, const QByteArray &report)
{
    reporter_.reply(label(unit), replyLineText(report));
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
    // The note is given just when part1 was among what was sent, since it says that this part is
    // not read back.
    if (part1Sent)
        reporter_.noReadBack(label(unit), QStringLiteral("part1"));
}

void FlashSink::verified(const UnitRef &unit, const VerifyResult &v)
{
    // Kept for unitFinished, which needs it for both the reason and the record. A Short result is
    // stored too, though neither report call below covers it.
    verifyOf_[unit.key] = v;
    if (v.kind == VerifyResult::Kind::Verified)
        reporter_.verified(label(unit), v.bytes);
    else if (v.kind == VerifyResult::Kind::Mismatch)
        reporter_.mismatch(label(unit), v.offset, v.expected, v.actual);
}

// The order matters: the read-back is saved first, because its error can change the result, then
// the reason is worded from that result, and then it is stored, recorded and reported.
void FlashSink::unitFinished(const UnitRef &unit, const UnitResult &r)
{
    const auto v = verifyOf_.find(unit.key);
    // Holds a copy of r, so a file error set below changes what is told and counted but not r
    // itself.
    ToldResult told{label(unit), r, QString()};
    // read-flash: the unit's part is done; OUT may still fail (its file error).
    if (options_.command == Command::ReadFlash && r.outcome == station::Outcome::Passed)
        told.result.error = keepReadBack(options_.file, options_.force, r.readBack,
                                         options_.readSize);
    // A null comparison means that none was told during this attempt; unitStarted removed any
    // earlier one.
    told.reason = reasonOf(unit, told.result, options_.timeoutS,
                           v == verifyOf_.end() ? nullptr : &v->second);
    results_.push_back(told);
    if (keeper != nullptr) {
        // A copy, so that one unit's comparison does not carry over into the record of the next.
        RecordSource source = recordSource;
        if (v != verifyOf_.end())
            source.verify = v->second;
        // The keeper gets r, the engine's result, not told.result: an output file that could not
        // be written does not show in the result passed to the record.
        keeper->keep(unit, r, recordImages, source);
    }
    if (byResult_)
        reporter_.result(told);
    else
        reporter_.result(told, unit);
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
    // The flag makes verdict() return the refusal and keeps summary() from printing counts.
    choiceFailed_ = true;
    choiceError_ = choiceError(problem, present, matching, options_);
    reporter_.error(choiceError_);
}

void FlashSink::unitSkipped(const UnitRef &unit, SkipReason why)
{
    // The first case names the unit by its serial, the other by its label, which may be a slot or
    // port.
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

// Gathers what the exit status is worked out from. A failed choice returns at once with its code
// as the refusal, since no results belong to it.
RunVerdict FlashSink::verdict(const std::vector<UnitSummary> &units) const
{
    RunVerdict v;
    if (choiceFailed_) {
        v.refusal = choiceError_.code();
        return v;
    }
    v.watch = byResult_ && options_.watch;
    v.stoppedBeforeAny = interrupted;
    // By result, each finished run counts, including an error in writing the output file.
    // Otherwise a unit counts once, by its last result: one that failed and then passed gives two
    // entries in the first style and one in the second.
    if (byResult_) {
        for (const ToldResult &t : results_)
            v.results.push_back(t.result);
    } else {
        for (const UnitSummary &u : units)
            v.results.push_back(u.last);
    }
    return v;
}

// Prints at most one of three summaries: the watch counts, the by-result list for --all, or the
// per-unit list for --all. A run on a single device without --watch prints none.
void FlashSink::summary(const std::vector<UnitSummary> &units)
{
    const RunVerdict v = verdict(units);
    const int code = exitStatusOf(v); // as the summary shows it; main ends with the same
    if (!choiceFailed_ && byResult_ && options_.watch) {
        // Passed is judged by exit status, so a unit whose output file failed is not counted as
        // passed if that status differs from kExitOk. The rest count as failed: 5 results with 4
        // passed give 1.
        const int passed = int(std::count_if(results_.begin(), results_.end(), [](const auto &t) {
            return exitStatusOf(t.result) == kExitOk;
        }));
        reporter_.watchSummary(passed, int(results_.size()) - passed, code);
    } else if (!choiceFailed_ && byResult_ && options_.all && !(interrupted && units.empty())) {
        // A run interrupted before any unit took part has nothing to list, so this form and the
        // next are skipped.
        reporter_.summary(results_, code);
    } else if (!choiceFailed_ && !(interrupted && units.empty()) && options_.all) {
        reporter_.unitSummary(
            units, [this](const UnitRef &u) { return label(u); }, code);
    }
    // Called on every path, also after a failed choice or with no summary printed, and last, so
    // that the verdict follows all output from here.
    if (onFinished)
        onFinished(v);
}

} // namespace korvex::flash
