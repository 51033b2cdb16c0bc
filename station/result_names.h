// A unit's result as every front end names it: korvex-flash's result events
// and exit status, and the station's record, which gives for each unit the
// result and the exit status korvex-flash ends with for it. Stable machine
// names and numbers (docs/korvex-flash-events.schema.json), no sentences.
#pragma once

#include <QString>

#include "station/station_events.h"

namespace korvex::station {

// korvex-flash's exit status.
enum ExitCode : int {
    kExitOk = 0,           // every device succeeded
    kExitDeviceFailed = 1, // a device failed: time-out, write or read error, removal
    kExitUsage = 2,        // the command line is wrong
    kExitNoDevice =
        3,         // no device, an ambiguous choice, an unusable device or one of another product
    kExitFile = 4, // a file is missing, unreadable, unrecognised or too large
    kExitInterrupted = 130 // SIGINT or SIGTERM
};

// "ok", "failed", "removed", "interrupted", "erased", "mismatch", "unusable"
// (a unit without access too: the code tells the two apart), "wrong-product".
QString resultName(Outcome outcome);
// kExitOk for a unit that passed; kExitInterrupted for one stopped (also after
// an erase); kExitNoDevice for one that cannot be used (unusable, no access, or
// of a product the release does not name); else kExitDeviceFailed.
int resultExitCode(Outcome outcome);

} // namespace korvex::station
