/*
 * Turns the engine's typed results into sentences for the operator. The error code is worded
 * first, because it says more than the outcome does; the outcome supplies a sentence only when the
 * code gives an empty one. The log line is built on that same reason and adds the error's own
 * message. No state is kept here: each text follows from the arguments.
 */
#include "stationui/station_words.h"

#include <QStringList>

#include "device/hid_types.h"

namespace korvex::stationui {

using station::Code;
using station::Outcome;
using station::Part;
using station::UnitResult;
using station::VerifyResult;

namespace {

// ": <the system's reason>", or nothing without an errno.
QString systemReason(int error)
{
    if (error == 0)
        return {};
    return QStringLiteral(": %1").arg(systemErrorText(uint32_t(error)));
}

// An empty list still gives a noun, so that the sentence built around it in codeText() stays
// whole.
QString partsText(const std::vector<Part> &parts)
{
    QStringList names;
    for (const Part p : parts)
        names << partName(p);
    return names.isEmpty() ? QStringLiteral("the flash") : names.join(QStringLiteral(" and "));
}

// Without a result, or with one that says Verified, there is no offset to quote, so the general
// sentence is used. A Short result quotes only its byte count. Otherwise the offset is given in
// decimal and hex: 18944 reads "offset 18944 (0x4a00)".
QString verifyText(const std::optional<VerifyResult> &verify)
{
    if (!verify || verify->kind == VerifyResult::Kind::Verified)
        return QStringLiteral("part2 differs from the release");
    if (verify->kind == VerifyResult::Kind::Short)
        return QStringLiteral("part2 read back short: %1 bytes").arg(verify->bytes);
    // Both bytes are padded to two digits, so a 5 reads 0x05.
    return QStringLiteral("part2 differs at offset %1 (0x%2): expected 0x%3, read 0x%4")
        .arg(verify->offset)
        .arg(verify->offset, 0, 16)
        .arg(int(verify->expected), 2, 16, QLatin1Char('0'))
        .arg(int(verify->actual), 2, 16, QLatin1Char('0'));
}

// An empty text is a signal: reasonText() then words the outcome instead. That happens for
// Code::None, and in the default branch when the error's message is empty.
QString codeText(const UnitResult &r, const std::optional<VerifyResult> &verify)
{
    switch (r.error.code()) {
    case Code::None:
        return {};
    case Code::Timeout:
        return QStringLiteral("the unit did not answer in time");
    case Code::WriteError:
        return QStringLiteral("failed to write to the unit") + systemReason(r.error.systemError());
    case Code::ReadError:
        return QStringLiteral("failed to read from the unit") + systemReason(r.error.systemError());
    case Code::Removed:
        return QStringLiteral("the unit was removed during its run");
    case Code::Mismatch:
        return verifyText(verify);
    case Code::Interrupted:
        return QStringLiteral("stopped before anything was erased");
    case Code::ErasedNotWritten:
        // The one code whose sentence needs another field of the result, the parts erased.
        return QStringLiteral("%1 erased and not written: flash the unit again")
            .arg(partsText(r.partsErased));
    case Code::Incomplete:
        return QStringLiteral("a part did not finish");
    case Code::Unusable:
        return QStringLiteral("not a usable Korvex unit (unexpected report length)");
    case Code::NoAccess:
        return QStringLiteral("no permission to open the unit (udev rule, plugdev group)");
    case Code::WrongProduct:
        return QStringLiteral("wrong product: the release is for other products; nothing was "
                              "sent");
    case Code::ReadBackStalled:
        return QStringLiteral("the read-back stalled");
    case Code::NoDevice:
        return QStringLiteral("the unit was gone when its run opened it");
    case Code::NoAnswer:
        return QStringLiteral("the unit did not answer its status request in time");
    case Code::FileError:
        return QStringLiteral("the image file could not be read");
    default: // codes of files and the command line, not of a unit's run
        return r.error.message();
    }
}

// Lets reasonText() reuse the sentences of codeText() for an outcome that came without a worded
// code. Only the outcome and the code are set, so it suits just the codes whose sentence reads
// nothing else.
UnitResult resultWith(Outcome outcome, Code code)
{
    UnitResult r;
    r.outcome = outcome;
    r.error = Error(code);
    return r;
}

} // namespace

QString stateWord(TileState state)
{
    switch (state) {
    case TileState::Ready:
        return QStringLiteral("Ready");
    case TileState::Waiting:
        return QStringLiteral("Waiting for Start");
    case TileState::NotStarted:
        return QStringLiteral("Not started");
    case TileState::Unusable:
        return QStringLiteral("Unusable");
    case TileState::NoAccess:
        return QStringLiteral("No access");
    case TileState::Flashing:
        return QStringLiteral("Flashing");
    case TileState::Verifying:
        return QStringLiteral("Verifying");
    case TileState::Passed:
        return QStringLiteral("Passed");
    case TileState::Failed:
        return QStringLiteral("Failed");
    case TileState::Removed:
        return QStringLiteral("Removed");
    case TileState::Skipped:
        return QStringLiteral("Not flashed");
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new state has no word.
    return {};
}

TileState stateOfOutcome(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Passed:
        return TileState::Passed;
    case Outcome::Removed:
        return TileState::Removed;
    // Every other outcome ends as Failed, a mismatch, an interrupted run or a wrong product among
    // them; the reason text tells them apart.
    default:
        return TileState::Failed;
    }
}

QString reasonText(const UnitResult &result, const std::optional<VerifyResult> &verify)
{
    // The outcome decides: a unit that passed has no reason, whatever its error holds.
    if (result.outcome == Outcome::Passed)
        return {};
    // A worded code wins over the outcome. A Removed outcome with a WriteError code reads "failed
    // to write to the unit", not "the unit was removed during its run".
    QString text = codeText(result, verify);
    if (!text.isEmpty())
        return text;
    switch (result.outcome) {
    case Outcome::Removed:
        return codeText(resultWith(Outcome::Removed, Code::Removed), verify);
    case Outcome::Mismatch:
        return verifyText(verify);
    case Outcome::Interrupted:
        return codeText(resultWith(Outcome::Interrupted, Code::Interrupted), verify);
    case Outcome::ErasedNotWritten: {
        // Copies the whole result instead of using resultWith(), because the sentence names the
        // parts in partsErased.
        UnitResult r = result;
        r.error = Error(Code::ErasedNotWritten);
        return codeText(r, verify);
    }
    case Outcome::Unusable:
        return codeText(resultWith(Outcome::Unusable, Code::Unusable), verify);
    case Outcome::NoAccess:
        return codeText(resultWith(Outcome::NoAccess, Code::NoAccess), verify);
    case Outcome::WrongProduct:
        return codeText(resultWith(Outcome::WrongProduct, Code::WrongProduct), verify);
    // Keeps the reason from being empty for an outcome that has no sentence of its own.
    default:
        return QStringLiteral("the run failed");
    }
}

QString failureLogLine(const UnitResult &result, const std::optional<VerifyResult> &verify)
{
    if (result.outcome == Outcome::Passed)
        return {};
    const QString reason = reasonText(result, verify);
    const QString details = result.error.message();
    // Both texts go into one arg() call, which fills the places in a single pass, so a "%1" inside
    // the reason is left as it is.
    QString line = QStringLiteral("%1: %2").arg(stateWord(stateOfOutcome(result.outcome)), reason);
    // codeText() returns the message itself for codes without a sentence. Without this comparison
    // such a line would say the same thing twice, as "Failed: X (X)".
    if (!details.isEmpty() && details != reason)
        line += QStringLiteral(" (%1)").arg(details);
    return line;
}

QString recordFailureText(const Error &error, RecordFailure when)
{
    if (when == RecordFailure::AtStart)
        return QStringLiteral("The records cannot be saved (%1). Nothing is flashed until they "
                              "can: choose another store file (Record store...).")
            .arg(error.message());
    return QStringLiteral("A record is not saved (%1). No new unit is started; units running "
                          "now finish. The record is kept and saved as soon as the store takes "
                          "it, or choose another store file (Record store...).")
        .arg(error.message());
}

} // namespace korvex::stationui
