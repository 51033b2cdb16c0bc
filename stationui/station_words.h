// How the station window words the engine's typed results: the state words a
// tile shows, the reasons of failures, and a record that is not saved.
#pragma once

#include <optional>

#include <QString>

#include "station/station_events.h"

namespace korvex::stationui {

// What a tile shows. Each has a word, an icon and a colour.
enum class TileState {
    Ready,
    Waiting,    // usable, and the station takes no unit before Start
    NotStarted, // usable, and the station takes no new unit (a Stop, a record that
                // is not saved): its reason says which
    Unusable,
    NoAccess,
    Flashing,
    Verifying,
    Passed,
    Failed,
    Removed,
    Skipped, // present, not flashed on purpose (it passed already in this run)
};

// "Ready", "Flashing", "Passed", ...
QString stateWord(TileState state);
using station::partName;
// The tile a finished unit leaves: Passed, Removed, else Failed.
TileState stateOfOutcome(station::Outcome outcome);

// A sentence for the operator: why a unit did not pass ("" when it passed).
QString reasonText(const station::UnitResult &result,
                   const std::optional<station::VerifyResult> &verify);

// The log line that ends a run that did not pass: the tile's words and the
// error's own message, which names the part, chunk, offset and command ("Failed:
// the unit did not answer in time (part2, chunk 37 of 137 (offset 18944): no
// reply to command 0x11 within 60 s)"). "" when the unit passed.
QString failureLogLine(const station::UnitResult &result,
                       const std::optional<station::VerifyResult> &verify);

// The banner of a record that is not saved: the error's message, and what
// the station does about it (at Start: nothing is flashed; during a run: no
// new unit is taken, and the record is kept until a store takes it).
enum class RecordFailure { AtStart, DuringRun };
QString recordFailureText(const Error &error, RecordFailure when);

} // namespace korvex::stationui
