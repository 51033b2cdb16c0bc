// The bench's settings file, /etc/korvex/station: "name = value" lines, '#'
// starts a comment, unknown names are left alone. What it may set:
//   station-id = B07                       the bench's name in every record
//   line-store = postgresql://db/line      the line's store (no password)
//   local-store = /var/lib/korvex/b07.sqlite   the bench's own store
//   metrics-file = /var/lib/prometheus/node-exporter/korvex.prom
//   operator-prompt = yes                  the station window asks for the operator
#pragma once

#include <QString>

#include "device/error.h"

namespace korvex::station {

struct BenchSettings {
    QString stationId;
    QString lineStore;
    QString localStore;
    QString metricsFile;
    bool operatorPrompt = false;
    bool operator==(const BenchSettings &) const = default;
};

// The settings in path; a file that does not exist gives the defaults (all
// empty). A file that exists and cannot be read is FileError (errno), a value
// that is not one of its name's (operator-prompt = maybe) a usage error
// naming the line; path in front of either.
Result<BenchSettings> loadBenchSettings(const QString &path);

} // namespace korvex::station
