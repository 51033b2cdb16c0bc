// The records of a korvex-flash run that sends firmware: one per unit
// attempt, kept by the record keeper (station/records/record_keeper.h) in the
// bench's store, sent on to the line store and, with --record FILE, also
// written as JSON lines. Where they go: --local-store FILE, else the
// settings' local-store, else the XDG data folder; --store URL, else the
// settings' line-store, else nowhere; the station id and the metrics file
// from the bench's settings (Options::settingsFile, /etc/korvex/station).
#pragma once

#include <QByteArray>

#include "device/error.h"
#include "flash/cli_options.h"
#include "flash/file_plan.h"
#include "station/records/record_keeper.h"
#include "station/station_events.h"

namespace korvex::flash {

// The keeper's options for the run: a settings file that cannot be read (or
// holds a value its name does not take) or a line store that is not a
// connection is the error, with what to do.
Result<station::KeeperOptions> keeperOptionsOf(const Options &options);

// The images the record names: the parts sent and the release they come from.
station::PinnedImages recordImagesOf(const station::PinnedImages &sent, const FilePlan &plan);

// What the record takes beside the engine's types.
station::RecordSource recordSourceOf(const Options &options, const FilePlan &plan,
                                     const station::VerifyResult *verify);

// A record as one JSON line (the journal's form) that a terminal shows as it
// is and a JSON reader reads back: DEL, the C1 controls and the line and
// paragraph separators escaped as \uXXXX too.
QByteArray recordLineText(const station::LineRecord &record);

} // namespace korvex::flash
