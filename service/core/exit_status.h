// korvex-flash's exit status, in one table: from the code of a refusal made
// before any unit (the command line, a file, a release, the choice of units)
// and from a unit's outcome. korvex-flash ends with it and prints it in its
// result and summary events; the station's record gives each unit the status
// korvex-flash would end with for it, so the table sits where both front ends
// reach it. Stable numbers (docs/korvex-flash-events.schema.json).
#pragma once

#include <vector>

#include "device/error.h"
#include "station/station_events.h"

namespace korvex {

enum ExitStatus : int {
    kExitOk = 0,           // every device succeeded
    kExitDeviceFailed = 1, // a device failed: time-out, write or read error, removal
    kExitUsage = 2,        // the command line is wrong
    // no device, an ambiguous choice, an unusable device or one of another product
    kExitNoDevice = 3,
    kExitFile = 4,         // a file is missing, unreadable, unrecognised or too large
    kExitInterrupted = 130 // SIGINT or SIGTERM
};

// A refusal: 0 for no error; the command line 2; no usable unit (or several
// where one is wanted) 3; a file (also a release, key or policy refused) 4; a
// stop 130; anything a unit did 1.
ExitStatus exitStatusOf(ErrorCode code);
// A unit's run: 0 for one that passed; 130 for one stopped (also after an
// erase); 3 for one that cannot be used (unusable, no access, or of a product
// the release does not name); else 1.
ExitStatus exitStatusOf(station::Outcome outcome);
// A unit's run as korvex-flash tells it: its outcome's status, except that a
// unit that passed but whose output file could not be written (its error set)
// has that error's.
ExitStatus exitStatusOf(const station::UnitResult &result);
// Several together (0 only if each is): interrupted, then a unit that failed,
// then a file, then no usable unit.
ExitStatus worstExitStatus(const std::vector<ExitStatus> &statuses);

// What a korvex-flash command came to: the facts its exit status is judged
// from, gathered by the command and judged once, by main.
struct RunVerdict {
    ErrorCode refusal = ErrorCode::None; // refused before any unit: its code
    bool stoppedBeforeAny = false;       // a stop came before any unit was taken
    // --watch: every result told counts, and a stop is the run's normal end
    // (130 only when a stop cut a unit short).
    bool watch = false;
    std::vector<station::UnitResult> results; // each unit's (last) result
    // Records of the run that could not be kept (the store or the journal
    // refused them): the keeper's code. Never 0 then.
    ErrorCode recordsNotKept = ErrorCode::None;
};
// A run refused before any unit, with this code.
RunVerdict refusedWith(ErrorCode code);
// A refusal's status; with --watch 130 when a unit was stopped, 1 when one
// did not pass, else 0; a stop before any unit 130; else the worst of the
// units' statuses (0 with no unit). Records not kept make it the worse of
// that and their code's status.
ExitStatus exitStatusOf(const RunVerdict &verdict);

} // namespace korvex
