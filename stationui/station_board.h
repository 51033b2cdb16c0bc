// The station's board: one tile per slot, kept from the engine's events. It
// is the window's StationSink; it holds no widget, so that the state of every
// tile, the totals and the record can be checked without a screen.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QStringList>

#include "station/records/record_keeper.h"
#include "station/station_events.h"
#include "stationui/station_words.h"

namespace korvex::stationui {

// What a tile's name is made of: the slot's name (a slot names file), the USB
// port, or, off USB, the unit's node and serial.
enum class TileNaming { SlotName, Port, Node };

// One slot and the unit in it now (or last).
struct StationTileModel {
    QString id;    // "port:" and the USB port, else "unit:" and the unit's key
    QString label; // what the tile is called, unlike any other tile's name
    TileNaming naming = TileNaming::Port;
    station::UnitRef unit;
    bool present = true; // the unit is still plugged in
    TileState state = TileState::Ready;
    station::Part part = station::Part::Part1;
    int percent = 0;
    QString reason;  // why it failed, in a few words
    QString details; // the failure's own message: part, chunk, offset, command
    int64_t startedMs = -1;
    int64_t endedMs = -1;
    int attempt = 0;
    std::optional<station::VerifyResult> verify;
    QStringList log;    // this unit's log lines, "ERROR: ..." kept as the procedure words them
    QString recordUuid; // the record of the unit's last finished attempt
    // Whether that record reached the store, when it did not at once:
    // "record not saved: <why>", later "record saved"; empty otherwise.
    QString recordNote;
};

// What every record of a run repeats: the images sent and where they come from.
struct RecordContext {
    station::PinnedImages images;
    QString releaseFile;    // the .korvex file the images come from; empty for loose files
    QString manifestSha256; // of that release's manifest.json
    bool verifyAsked = false;
};

struct StationTotals {
    int passed = 0;
    int failed = 0;
    int running = 0;
    double unitsPerHour = 0; // finished units per hour since the first start; 0 before a unit
                             // has finished and a minute has passed
};

class StationBoard final : public QObject, public station::StationSink {
    Q_OBJECT
public:
    // nowMs: a steady clock in milliseconds (a fake one in tests).
    explicit StationBoard(std::function<int64_t()> nowMs = {}, QObject *parent = nullptr);

    // --- what the engine says
    void unitSeen(const station::UnitRef &unit, station::Usability usability) override;
    bool admit(const station::UnitRef &unit) override;
    void unitStarted(const station::UnitRef &unit, int attempt) override;
    // A session line, worded as every front end words it (sessionLineText).
    void unitLine(const station::UnitRef &unit, const SessionLine &line) override;
    void partProgress(const station::UnitRef &unit, station::Part part, int64_t bytes,
                      int64_t total) override;
    void partDone(const station::UnitRef &unit, station::Part part) override;
    void verifyStarted(const station::UnitRef &unit) override;
    void verified(const station::UnitRef &unit, const station::VerifyResult &result) override;
    void unitFinished(const station::UnitRef &unit, const station::UnitResult &result) override;
    void unitGone(const station::UnitRef &unit) override;
    void unitSkipped(const station::UnitRef &unit, station::SkipReason reason) override;
    void fileChangedOnDisk(const QString &path) override;
    void summary(const std::vector<station::UnitSummary> &units) override;

    // A line in the unit's log (kept, and shown when the unit's log is open).
    void unitLog(const station::UnitRef &unit, const QString &line, bool isError);

    // --- what the window sets
    // A run begins: units are admitted and each finished one is kept by
    // keeper (which outlives the run; null: none, and no unit is admitted).
    void beginRun(const RecordContext &context, station::RecordKeeper *keeper);
    // No new unit is admitted (a stop, or a record that cannot be written).
    void stopAdmitting();
    // The bench's names for its ports; the tiles of those ports take them.
    void setSlotNames(const station::SlotNames &names);
    bool admitting() const { return admitting_; }
    bool recordFailed() const { return recordFailed_; }

    // --- what the window shows
    const std::vector<StationTileModel> &tiles() const { return tiles_; } // in display order
    const StationTileModel *tile(const QString &id) const;
    StationTotals totals() const;
    int64_t nowMs() const { return nowMs_(); }
    // The tiles changed since the last call (their ids); progress is coalesced here.
    std::set<QString> takeChanged();

signals:
    void tileAdded(const QString &id); // the order of tiles may have changed
    void tileRemoved(const QString &id);
    void tilesRenamed(); // the names, and so the order, of tiles changed
    // A tile or the totals changed after a quiet spell (one signal per spell:
    // the window redraws on its own beat, so a stream of progress costs one repaint).
    void changed();
    void logLine(const QString &id, const QString &line, bool isError);
    // A record was not saved (told once until every record is saved again).
    void recordWriteFailed(const korvex::Error &error);
    // Every record held back is saved now: units may be taken again.
    void recordsSaved();
    void pinnedFileChanged(const QString &path);
    void runOver();

private:
    StationTileModel *tileOfUnit(const station::UnitRef &unit);
    StationTileModel &placeUnit(const station::UnitRef &unit);
    void nameTile(StationTileModel &tile, const station::UnitRef &unit);
    void sortTiles();
    // What a usable unit that is not running waits for, now: Ready while
    // units are taken, else Waiting or NotStarted and its reason.
    void holdState(StationTileModel &tile) const;
    void holdChanged();
    void touch(const StationTileModel &tile);
    void record(StationTileModel *tile, const station::UnitRef &unit,
                const station::UnitResult &result);
    bool markRecordFailed();
    void watchKeeper(station::RecordKeeper *keeper);
    void onRecordNotSaved(const QString &uuid, const korvex::Error &error);
    void onRecordSaved(const QString &uuid);
    void onKeeperStatus(); // once no record is held, units may be taken again
    StationTileModel *tileOfRecord(const QString &uuid);

    std::function<int64_t()> nowMs_;
    std::vector<StationTileModel> tiles_;
    std::set<QString> changed_;
    bool admitting_ = false;
    bool recordFailed_ = false;
    bool inRun_ = false; // from beginRun to the engine's summary
    station::SlotNames slotNames_;
    QPointer<station::RecordKeeper> keeper_; // null once the window lets it go
    std::vector<QMetaObject::Connection> keeperLinks_;
    RecordContext context_;
    int passed_ = 0;
    int failed_ = 0;
    int64_t runStartMs_ = -1;
};

} // namespace korvex::stationui
