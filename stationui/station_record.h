// The record of a station run: one JSON line per finished unit, appended and
// forced to the disk (fsync) before the next unit is taken. The line is written
// at once; the fsync runs on the record's own thread, so that the window's
// thread does not wait for the disk, and commit() waits for it (the board asks
// before it admits a unit). A record that cannot be written returns the error
// (code FileWriteError, the system's errno, "failed to write the record PATH"
// in front); the window then takes no new unit.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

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

    // How a line is forced to the disk (fsync(2) by default; a test's own, to
    // make it slow or fail). Set before open.
    using SyncCall = std::function<int(int fd)>;
    void setSyncCall(SyncCall sync) { sync_ = std::move(sync); }
    // Called on the record's thread when a sync has failed (once per record).
    void setOnSyncFailed(std::function<void(const Error &)> told);

    // Opens path for appending (creating it and its folder).
    [[nodiscard]] Error open(const QString &path);
    // Waits for the lines appended so far, then closes the file.
    void close();
    bool isOpen() const { return fd_ >= 0; }
    QString path() const { return path_; }
    // Writes the line and has it synced on the record's thread. After a
    // failure every later append fails with the first error: a record with a
    // hole is not trusted.
    [[nodiscard]] Error append(const QJsonObject &line);
    // Waits until every line appended so far is on the disk; the first failure
    // (a write's or a sync's) if there was one.
    [[nodiscard]] Error commit();

private:
    Error failWith(Error error);
    void syncLoop();
    void stopSyncing();

    int fd_ = -1;
    QString path_;
    Error broken_; // why the record stopped taking lines; ok while it takes them
    SyncCall sync_;
    // Shared with the record's thread, under mutex_.
    std::function<void(const Error &)> onSyncFailed_;
    std::mutex mutex_;
    std::condition_variable wake_;
    uint64_t written_ = 0; // lines written
    uint64_t synced_ = 0;  // lines on the disk
    Error syncError_;
    bool quit_ = false;
    std::thread syncer_;
};

} // namespace korvex::stationui
