// How korvex-flash words the station engine's typed results: a unit's result
// (its name, its reason with what to do next and, where the error has one, the
// place of the failure), a read-back compared, a part, and how a unit is
// named. The codes are the core's (errorCodeName); nothing here reads a
// message to decide anything.
#pragma once

#include <QString>

#include "device/error.h"
#include "device/hid_types.h"
#include "station/station_events.h"

namespace korvex::flash {

using station::partName;

// The result's name in the output: station::resultName, except that a unit
// that passed but whose OUT could not be written (its error set) is "file".
QString resultName(const station::UnitResult &result);
// Why a unit's run did not pass, with what to do next; where the error has
// context or a place (part, chunk, offset, command), the reason names it.
// timeoutS: the limit of a time-out whose error does not say it. verify: the
// comparison of a mismatch, when one was told.
QString reasonOf(const station::UnitRef &unit, const station::UnitResult &result, int timeoutS,
                 const station::VerifyResult *verify);
// Where an error happened: its context ("part2, chunk 37 of 137 (offset
// 18944)"), else its place worded; "" when it says nothing of it.
QString whereOf(const Error &error);

// "verified N bytes" / "first difference at offset N (0x...): file XX, device YY"
// / "read back only N of M bytes".
QString describe(const station::VerifyResult &verify, qint64 fileBytes);

// The key the output names a device by: its serial number, else its node.
QString deviceKey(const HidDeviceInfo &info);
// What the station knows of a unit, as the device's description.
HidDeviceInfo infoOf(const station::UnitRef &unit);

// Why a device that was judged unusable cannot be used (its report length).
QString unusableReason(const HidDeviceInfo &info);
// Why this process cannot open a device that was judged out of its reach, and
// what to do about it.
QString noAccessReason(const HidDeviceInfo &info);

} // namespace korvex::flash
