/*
 * Turns the end of a command exchange into a typed result, and that result into short text for
 * people. resultOf() maps the exchange status to an outcome and carries the system error along.
 * describe() starts from outcomeText() and adds the details that the outcome calls for.
 */
#include "upgrade/procedure_result.h"

#include "device/hid_types.h"

namespace korvex {

QString outcomeText(ProcedureOutcome outcome)
{
    switch (outcome) {
    case ProcedureOutcome::Ok:
        return QStringLiteral("ok");
    case ProcedureOutcome::NotFound:
        return QStringLiteral("not found");
    case ProcedureOutcome::WriteError:
        return QStringLiteral("write error");
    case ProcedureOutcome::ReadError:
        return QStringLiteral("read error");
    case ProcedureOutcome::TimedOut:
        return QStringLiteral("time-out");
    case ProcedureOutcome::Stopped:
        return QStringLiteral("stopped");
    case ProcedureOutcome::Removed:
        return QStringLiteral("removed");
    case ProcedureOutcome::FileError:
        return QStringLiteral("file error");
    case ProcedureOutcome::DeviceChanged:
        return QStringLiteral("device changed");
    case ProcedureOutcome::ReadBackStalled:
        return QStringLiteral("read-back stalled");
    }
    // The switch has no default, so a compiler can warn about an enumerator left out; a value
    // outside the enum ends here.
    return QStringLiteral("unknown");
}

QString ProcedureResult::describe() const
{
    QString text = outcomeText(outcome);
    // Returns early because detail is already in this text. Both strings go into one arg() call,
    // so a "%2" inside a file name is not taken for a place marker.
    if (outcome == ProcedureOutcome::FileError)
        return text + QStringLiteral(": %1: %2").arg(file, detail);
    if (outcome == ProcedureOutcome::WriteError || outcome == ProcedureOutcome::ReadError) {
        // The code is shown in hex without a prefix: 19 gives "(13)".
        text += QStringLiteral(": %1 (%2)")
                    .arg(systemErrorText(systemError), QString::number(systemError, 16).toUpper());
    }
    if (!detail.isEmpty())
        text += QStringLiteral(" (%1)").arg(detail);
    return text;
}

ProcedureResult resultOf(const Exchange &exchange)
{
    // r starts as Ok, so a status added without a case below would count as success.
    ProcedureResult r;
    r.systemError = exchange.systemError;
    switch (exchange.status) {
    case ExchangeStatus::Acknowledged:
        r.outcome = ProcedureOutcome::Ok;
        break;
    case ExchangeStatus::WriteFailed:
        r.outcome = ProcedureOutcome::WriteError;
        break;
    case ExchangeStatus::TimedOut:
        r.outcome = ProcedureOutcome::TimedOut;
        break;
    case ExchangeStatus::Stopped:
    case ExchangeStatus::Closing:
        r.outcome = ProcedureOutcome::Stopped;
        break;
    case ExchangeStatus::Removed:
        r.outcome = ProcedureOutcome::Removed;
        break;
    case ExchangeStatus::ReadError:
        r.outcome = ProcedureOutcome::ReadError;
        break;
    }
    return r;
}

} // namespace korvex
