/*
 * Turns a part into its fixed text, which sendParts also puts into image errors.
 */
#include "station/station_events.h"

namespace korvex::station {

QString partName(Part part)
{
    switch (part) {
    case Part::Part1:
        return QStringLiteral("part1");
    case Part::Part2:
        return QStringLiteral("part2");
    case Part::Fpga:
        return QStringLiteral("fpga");
    case Part::ReadBack:
        return QStringLiteral("read-back");
    case Part::Verify:
        return QStringLiteral("verify");
    }
    // Reached only with a value outside the enumerators, which yields a null QString.
    return {};
}

} // namespace korvex::station
