// The record of a station run: one JSON line per finished unit, appended and
// forced to the disk (fsync) before the next unit is taken. A record that
// cannot be written returns the error (code FileWriteError, the system's errno,
// "failed to write the record PATH" in front); the window then takes no new unit.
#pragma once

#include <optional>

#include <QJsonObject>
#include <QString>

#include "device/error.h"
#include "station/station_events.h"

namespace korvex::stationui {

// What every line of a run repeats: the images sent and who sent them.
struct RecordContext {
    station::PinnedImages images;
    QString releaseFile; // the .korvex file the images come from; empty for loose files
    bool verifyAsked = false;
    QString programVersion;
    QString host;
};

// One finished unit, as the record keeps it. It carries the fields of
// korvex-flash's result event as docs/korvex-flash-events.schema.json gives
// them (event, schema, time, device, result, code, reason, exitCode, slot,
// port, serial, attempt, release) and the station's own (hidInstance,
// product, files, partsWritten, verify, durationMs, version, host).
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

    // Opens path for appending (creating it and its folder).
    [[nodiscard]] Error open(const QString &path);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    QString path() const { return path_; }
    // Appends the line and waits for the disk (fsync). After a failure every
    // later append fails with the first error: a record with a hole is not trusted.
    [[nodiscard]] Error append(const QJsonObject &line);

private:
    Error failWith(Error error);

    int fd_ = -1;
    QString path_;
    Error broken_; // why the record stopped taking lines; ok while it takes them
};

} // namespace korvex::stationui
