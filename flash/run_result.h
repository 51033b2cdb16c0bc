// How korvex-flash words the end of one unit's run: the outcome, the reason
// (with what to do next) and the stable error code, and how a unit is named.
#pragma once

#include <QString>

#include "device/hid_types.h"

namespace korvex::flash {

// Mismatch: everything was sent and acknowledged, but the read-back differs.
// Erased: stopped after a part's erase; the unit needs a new download.
// FileProblem: the unit's part went well, but OUT could not be written.
enum class Outcome { Ok, Failed, Removed, Interrupted, FileProblem, Unusable, Mismatch, Erased };

int exitCodeOf(Outcome o);
// "ok", "failed", "removed", "interrupted", "file", "unusable", "mismatch", "erased"
QString outcomeName(Outcome o);

struct RunResult {
    Outcome outcome = Outcome::Failed;
    QString reason; // empty for ok; says what to do next
    QString code;   // the stable error code; empty for ok
};

// The window's name of a device: product string or "Device VID=.... PID=....",
// then " (Serial=...)" when there is a serial number.
QString deviceName(const HidDeviceInfo &info);
// The key the output names a device by: its serial number, else its node.
QString deviceKey(const HidDeviceInfo &info);

// Why the device cannot be used at all (its report length); empty when it can.
QString usabilityProblem(const HidDeviceInfo &info);
// Why this process cannot open the device for reading and writing; empty when it can.
QString accessProblem(const HidDeviceInfo &info);

} // namespace korvex::flash
