// Yield and history over either store (the bench's own or the line's): the
// same SQL runs on both. A unit is its serial (a record without a serial is
// a unit of its own); a unit's attempts at one release are taken together:
// its first attempt gives the slot, station and day it counts for, first
// pass is that attempt passing, final pass its last attempt (by start time)
// passing.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include <QSqlDatabase>
#include <QString>

#include "device/error.h"
#include "station/records/line_record.h"

namespace korvex::station {

enum class YieldBy { Release, Slot, Station, Day };

// Which attempts count: of one release (empty: every release), by their start
// (UTC ms, from inclusive, until exclusive). The yield takes a unit by the
// start of its first attempt, and counts whole days: those the span touches.
struct RecordFilter {
    QString release;
    int64_t fromMs = 0;
    int64_t untilMs = std::numeric_limits<int64_t>::max();
};

struct YieldRow {
    QString key; // the release, slot, station or day ("2026-12-19")
    int64_t units = 0;
    int64_t firstPass = 0;
    int64_t finalPass = 0;
    int64_t attempts = 0;
    bool operator==(const YieldRow &) const = default;
};

struct CodeCount {
    QString code;
    int64_t count = 0;
    bool operator==(const CodeCount &) const = default;
};

struct HourCount {
    int64_t hourMs = 0; // UTC ms at the start of the hour
    int64_t attempts = 0;
    int64_t passed = 0;
    bool operator==(const HourCount &) const = default;
};

// Per group, in the order of its key; a release of loose files is "".
Result<std::vector<YieldRow>> yieldBy(const QSqlDatabase &db, YieldBy by,
                                      const RecordFilter &filter);
// The failed attempts' codes, the most frequent first (then by name).
Result<std::vector<CodeCount>> failureCodes(const QSqlDatabase &db, const RecordFilter &filter);
// Attempts and passes per hour of the attempts' start, oldest first (hours
// without attempts are left out).
Result<std::vector<HourCount>> unitsPerHour(const QSqlDatabase &db, const RecordFilter &filter);
// Every attempt of the unit with this serial, oldest first, at most limit.
Result<std::vector<LineRecord>> unitHistory(const QSqlDatabase &db, const QString &serial,
                                            int limit = 10000);

} // namespace korvex::station
