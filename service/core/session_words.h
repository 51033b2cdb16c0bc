// How every front end words a unit session's lines and replies: the
// activity log's own texts, the same in the window, korvex-flash's log and
// the station's unit log.
#pragma once

#include <QByteArray>
#include <QString>

#include "device/unit_session.h"

namespace korvex {

// "Erase part1 ...", "Download part2 ...", "Upgrade part1 ok. ",
// "Loading part2 ... ", "ERROR: Stopped ", "ERROR: Timeout ",
// "WRITE ERROR: <reason> (<errno in hex>)", "READ ERROR: ...", and for a
// command shown as it went out "W 00  " and "XX " for each byte shown.
QString sessionLineText(const SessionLine &line);

// A reply as the debug log shows it: "R  " and the report ID, then each data
// byte after a blank, in upper-case hexadecimal. report: report ID first.
QString replyLineText(const QByteArray &report);

} // namespace korvex
