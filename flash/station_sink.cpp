#include "flash/station_sink.h"

#include <algorithm>

#include "flash/flash_engine.h"
#include "flash/reporter.h"
#include "flash/verify_compare.h"
#include "station/image_files.h"

namespace korvex::flash {

using namespace korvex::station;

namespace {

QString partName(Part p)
{
    return p == Part::Part1 ? QStringLiteral("part1") : QStringLiteral("part2");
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
    switch (r.code) {
    case Code::Removed:
        return r.systemError != 0 ? QStringLiteral("device removed (%1); plug it in and run the "
                                                   "command again")
                                        .arg(errorText(r.systemError))
                                  : QStringLiteral("device removed; plug it in and run the "
                                                   "command again");
    case Code::ReadError:
        return QStringLiteral("read error: %1; check the cable and run again")
            .arg(errorText(r.systemError));
    case Code::WriteError:
        return QStringLiteral("write error: %1; check the cable and run again")
            .arg(errorText(r.systemError));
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

int exitCodeOf(const std::vector<UnitSummary> &units)
{
    auto any = [&](int code) {
        return std::any_of(units.begin(), units.end(), [&](const UnitSummary &u) {
            return exitCodeOf(u.last.outcome) == code;
        });
    };
    for (int code : {int(kExitInterrupted), int(kExitDeviceFailed), int(kExitNoDevice)}) {
        if (any(code))
            return code;
    }
    return kExitOk;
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
    out.code = codeName(r.code);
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

// ------------------------------------------------------------------- the sink

FlashSink::FlashSink(Reporter &reporter, const Options &options)
    : reporter_(reporter), options_(options)
{
}

QString FlashSink::label(const UnitRef &unit)
{
    if (const auto it = labelOf_.find(unit.key); it != labelOf_.end())
        return it->second;
    QString name = !unit.slot.isEmpty()     ? unit.slot
                   : !unit.port.isEmpty()   ? unit.port
                   : !unit.serial.isEmpty() ? unit.serial
                                            : unit.node;
    const bool taken = std::any_of(labelOf_.begin(), labelOf_.end(),
                                   [&](const auto &kv) { return kv.second == name; });
    if (taken)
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
    const RunResult result = runResultOf(unit, r, options_.timeoutS,
                                         v == verifyOf_.end() ? nullptr : &v->second);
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

void FlashSink::choiceFailed(ChoiceProblem problem, const std::vector<UnitRef> &present)
{
    (void)present;
    choiceFailed_ = true;
    const bool access = problem == ChoiceProblem::NoAccess;
    reporter_.error(access ? errc::kNoAccess : errc::kNoDevice,
                    QStringLiteral("the chosen device is no longer there or cannot be used; "
                                   "see korvex-flash list"));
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

void FlashSink::summary(const std::vector<UnitSummary> &units)
{
    int code = exitCodeOf(units);
    if (choiceFailed_)
        code = kExitNoDevice;
    else if (interrupted && units.empty())
        code = kExitInterrupted;
    else if (options_.all)
        reporter_.unitSummary(
            units, [this](const UnitRef &u) { return label(u); }, code);
    if (onFinished)
        onFinished(code);
}

} // namespace korvex::flash
