#include "station/result_names.h"

namespace korvex::station {

QString resultName(Outcome outcome)
{
    return outcomeName(outcome == Outcome::NoAccess ? Outcome::Unusable : outcome);
}

int resultExitCode(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Passed:
        return kExitOk;
    case Outcome::Interrupted:
    case Outcome::ErasedNotWritten:
        return kExitInterrupted;
    case Outcome::Unusable:
    case Outcome::NoAccess:
    case Outcome::WrongProduct:
        return kExitNoDevice;
    case Outcome::Failed:
    case Outcome::Removed:
    case Outcome::Mismatch:
        break;
    }
    return kExitDeviceFailed;
}

} // namespace korvex::station
