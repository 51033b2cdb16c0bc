// A unit's result as korvex-flash's result events and the station's record
// name it: stable machine names (docs/korvex-flash-events.schema.json), no
// sentences. The exit status that goes with each is korvex-flash's
// (service/core/exit_status.h).
#pragma once

#include <QString>

#include "station/station_events.h"

namespace korvex::station {

// "ok", "failed", "removed", "interrupted", "erased", "mismatch", "unusable"
// (a unit without access too: the code tells the two apart), "wrong-product".
QString resultName(Outcome outcome);

} // namespace korvex::station
