// The numbers behind the yield view: it opens the bench's own record store
// (on a connection of its own, beside the keeper's) or the line's store, runs
// the yield and history queries and turns their rows into the points that the
// view's charts draw. No widgets: the view only draws what this gives.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <QString>
#include <QStringList>

#include "device/error.h"
#include "station/records/line_record.h"
#include "station/records/line_store.h"
#include "station/records/record_queries.h"

namespace korvex::station {
class LocalRecordStore;
} // namespace korvex::station

namespace korvex::stationui {

// Both yields of each group, as percentages of its units, beside the rows
// they come from (units and attempts).
struct YieldBars {
    std::vector<station::YieldRow> rows;
    std::vector<double> firstPassPercent;
    std::vector<double> finalPassPercent;
};

// The failure codes, the most frequent first, and the share of all failures
// that each code and the ones before it make up.
struct ParetoPoints {
    std::vector<station::CodeCount> codes;
    std::vector<double> cumulativePercent;
    int64_t failures = 0;
};

YieldBars yieldBars(std::vector<station::YieldRow> rows);
ParetoPoints paretoPoints(std::vector<station::CodeCount> codes);
// Every hour from the first to the last one with attempts, those without as
// zeros, so that a shift's pause shows as one.
std::vector<station::HourCount> filledHours(const std::vector<station::HourCount> &hours);
// The last count hours of filled hours: the shift that the chart shows when
// the span holds more (a week, by default).
std::vector<station::HourCount> lastHours(std::vector<station::HourCount> hours, size_t count);
inline constexpr size_t kShiftHours = 24;

// One attempt of a unit's history as the table shows it, every text with its
// control characters escaped: start, end (UTC), bench, slot, release, key,
// operator, attempt, result, code, message.
QStringList historyCells(const station::LineRecord &record);
QStringList historyHeaders();

// A group's key as a label: control characters escaped, an empty release
// "loose files", another empty key "(none)".
QString groupLabel(station::YieldBy by, const QString &key);

class YieldModel {
public:
    YieldModel();
    ~YieldModel();
    YieldModel(const YieldModel &) = delete;
    YieldModel &operator=(const YieldModel &) = delete;

    // The bench's own store at path, which must exist (the view never makes
    // one): FileMissing when it does not, else the store's own error.
    [[nodiscard]] Error openLocal(const QString &path);
    // The line's store.
    [[nodiscard]] Error openLine(const station::LineConnection &connection);
    void close();
    bool isOpen() const;
    // What is open: "this bench: PATH" or "the line: host=... dbname=...".
    QString source() const { return source_; }

    Result<YieldBars> yields(station::YieldBy by, const station::RecordFilter &filter) const;
    Result<ParetoPoints> pareto(const station::RecordFilter &filter) const;
    Result<std::vector<station::HourCount>> perHour(const station::RecordFilter &filter) const;
    Result<std::vector<station::LineRecord>> history(const QString &serial) const;
    // The releases with records, for the release filter; loose files ("") left out.
    Result<QStringList> releases(const station::RecordFilter &filter) const;

private:
    Error notOpen() const;
    QSqlDatabase database() const;

    std::unique_ptr<station::LocalRecordStore> local_;
    std::unique_ptr<station::LineStore> line_;
    QString source_;
};

} // namespace korvex::stationui
