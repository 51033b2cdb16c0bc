// The record of a station run: one JSON line per finished unit, appended and
// forced to the disk (fsync) before the next unit is taken. A record that
// cannot be written says so; the window then takes no new unit.
#pragma once

#include <optional>

#include <QJsonObject>
#include <QString>

#include "station/station_events.h"

namespace korvex::stationui {

// What every line of a run repeats: the images sent and who sent them.
struct RecordContext {
    station::PinnedImages images;
    bool verifyAsked = false;
    QString programVersion;
    QString host;
};

// One finished unit, as the record keeps it. It carries the fields of
// korvex-flash's result event (event, schema, time, device, result, code,
// reason, exitCode) and the station's own.
QJsonObject recordLine(const RecordContext &context, const station::UnitRef &unit,
                       const station::UnitResult &result,
                       const std::optional<station::VerifyResult> &verify);

// The default record: a file of today's date under the user's data folder
// ($XDG_DATA_HOME/korvex-station/records/2026-12-16.jsonl).
QString defaultRecordPath();

class StationRecord {
public:
    StationRecord() = default;
    ~StationRecord();
    StationRecord(const StationRecord &) = delete;
    StationRecord &operator=(const StationRecord &) = delete;

    // Opens path for appending (creating it and its folder). false: error() says why.
    bool open(const QString &path);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    QString path() const { return path_; }
    // Appends the line and waits for the disk (fsync). false: error() says why,
    // and every later append fails too: a record with a hole is not trusted.
    bool append(const QJsonObject &line);
    QString error() const { return error_; }

private:
    bool fail(const QString &what, int systemError);

    int fd_ = -1;
    QString path_;
    QString error_;
};

} // namespace korvex::stationui
