// The keeper of a bench's records: the one place every front end hands a
// finished unit attempt to. It makes the attempt's LineRecord, commits it to
// the bench's local store (the outbox) and, where asked, appends the same
// record to a JSON-lines journal (--record FILE); a shipper moves the local
// store's records to the line store when one is set; the bench's textfile
// metrics follow each record.
//
// The commits run on the keeper's own thread, so that a front end's thread
// does not wait for the disk; settle() waits for them (a front end asks it
// before it admits the next unit). A record that cannot be committed (a full
// disk, a folder made read-only) is held, in order, and tried again until the
// store takes it or another store is chosen (useStore); while a record is
// held, settle() fails, so no new unit starts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>

#include "device/error.h"
#include "station/records/line_record.h"
#include "station/records/line_store.h"
#include "station/records/local_record_store.h"
#include "station/station_events.h"

namespace korvex::station {

struct KeeperOptions {
    QString localPath;                  // the local store; empty: LocalRecordStore::defaultPath()
    QString journalPath;                // JSON lines written from each record; empty: none
    std::optional<LineConnection> line; // the line store; none: records stay local
    QString metricsPath;                // textfile metrics (bench_metrics.h); empty: none
    BenchIdentity bench;
    int retryMs = 2000; // how often a held record is tried again
};

// What the keeper holds and what waits for the line store, for a front end
// to show (lineStoreWaitingText) and for the metrics.
struct KeeperStatus {
    int held = 0;         // records not yet committed to the local store
    Error heldError;      // why the first held record was not committed
    bool lineSet = false; // a line store is set
    Backlog backlog;      // committed locally, not yet confirmed by the line store
    Error lineError;      // the shipper's last failure; ok after a success
    bool operator==(const KeeperStatus &) const = default;
};

class RecordKeeper : public QObject {
    Q_OBJECT
public:
    explicit RecordKeeper(KeeperOptions options, QObject *parent = nullptr);
    // Waits for the commits in flight (not for held records: their JSON goes
    // to heldRecords() first) and stops the shipper.
    ~RecordKeeper() override;
    RecordKeeper(const RecordKeeper &) = delete;
    RecordKeeper &operator=(const RecordKeeper &) = delete;

    // Opens the local store and the journal and starts the shipper. An error
    // (the store's or the journal's, path in front) means no run may begin.
    [[nodiscard]] Error open();
    bool isOpen() const;
    QString localPath() const;
    QString journalPath() const;

    // A finished attempt: its record, made now (new uuid, end time now
    // unless source says), goes to the keeper's thread to be committed.
    // Returns the record as it will be stored.
    LineRecord keep(const UnitRef &unit, const UnitResult &result, const PinnedImages &images,
                    const RecordSource &source);
    // Waits until every record kept so far is committed (local store, then
    // journal): ok, or why the first held record is not. Bounded by the
    // store's own time-outs.
    [[nodiscard]] Error settle();
    // Another local store (and journal) for what is held and what follows:
    // held records are committed there first, in order.
    [[nodiscard]] Error useStore(const QString &localPath, const QString &journalPath);
    // Records not committed, for a front end that must exit with them held.
    std::vector<LineRecord> heldRecords() const;

    // From any thread.
    KeeperStatus status() const;

signals:
    // Queued to the keeper's owner thread.
    void recordSaved(const QString &uuid);
    void recordNotSaved(const QString &uuid, const korvex::Error &error);
    void statusChanged();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace korvex::station
