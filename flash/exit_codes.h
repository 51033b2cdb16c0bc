// korvex-flash's exit status, mapped here and nowhere else: from the core's
// error code (a refusal before any unit: the command line, a file, the choice
// of units) and from a unit's result.
#pragma once

#include <vector>

#include "device/error.h"
#include "flash/cli_options.h"
#include "station/station_events.h"

namespace korvex::flash {

// 0 for no error; the command line 2; no usable unit (or several where one
// is wanted) 3; a file (also a release, key or policy refused) 4; a stop 130;
// anything a unit did 1.
int exitCodeOf(const Error &error);
// A unit's run: station::resultExitCode of its outcome, and for a unit that
// passed whose OUT could not be written, that file's code.
int exitCodeOf(const station::UnitResult &result);
// The status of several (0 only if each is): interrupted, then a unit that
// failed, then a file, then no usable unit.
int combinedExitCode(const std::vector<int> &codes);

} // namespace korvex::flash
