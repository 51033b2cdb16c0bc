/*
 * Names a result through outcomeName, with NoAccess folded into Unusable.
 */
#include "station/result_names.h"

namespace korvex::station {

QString resultName(Outcome outcome)
{
    return outcomeName(outcome == Outcome::NoAccess ? Outcome::Unusable : outcome);
}

} // namespace korvex::station
