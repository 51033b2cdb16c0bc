// How every front end names a unit for a person.
#pragma once

#include <QString>

#include "device/hid_types.h"

namespace korvex {

// The unit's product string, else "Device VID=.... PID=...." (upper-case
// hexadecimal, four digits), then " (Serial=...)" when it has a serial number:
// the window's activity log and korvex-flash's lines.
QString unitDisplayName(const HidDeviceInfo &info);

} // namespace korvex
