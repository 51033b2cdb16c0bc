// The bench's own record store: one SQLite file (WAL, full sync) that takes
// each finished attempt's record before the next unit is taken, and that is
// the outbox of the line store: each record carries a sent mark that the
// shipper sets once the line store has committed it.
//
// One object is one connection, used on the thread that opened it; the
// shipper opens its own on the same file.
#pragma once

#include <cstdint>
#include <vector>

#include <QSqlDatabase>
#include <QString>

#include "device/error.h"
#include "station/records/line_record.h"

namespace korvex::station {

// A record the line store has not confirmed yet, with its place in the outbox.
struct PendingRecord {
    int64_t seq = 0; // commit order
    LineRecord record;
};

// The records the line store has not confirmed.
struct Backlog {
    int64_t waiting = 0;
    int64_t oldestCommittedMs = 0; // UTC ms the oldest of them was committed; 0 when none
    bool operator==(const Backlog &) const = default;
};

class LocalRecordStore {
public:
    LocalRecordStore();
    ~LocalRecordStore();
    LocalRecordStore(const LocalRecordStore &) = delete;
    LocalRecordStore &operator=(const LocalRecordStore &) = delete;

    // $XDG_DATA_HOME/korvex/records.sqlite (~/.local/share/...).
    static QString defaultPath();

    // Opens (creating it, its folder and its schema) the store at path.
    // A folder that cannot be made or a file that cannot be written is
    // FileWriteError, a file that is not this store StoreFailed; the path is
    // a prefix.
    [[nodiscard]] Error open(const QString &path);
    void close();
    bool isOpen() const;
    QString path() const { return path_; }

    // Returns once the record is on the disk (the WAL synced), or with
    // FileWriteError (the driver's text: a full disk, a read-only file) and
    // nothing stored: the caller keeps the record and may commit it again.
    // A record whose uuid is stored already is not stored twice.
    [[nodiscard]] Error commit(const LineRecord &record);

    // Up to limit records not yet marked sent, in commit order.
    Result<std::vector<PendingRecord>> unsent(int limit);
    // Marks the records sent (the line store has committed them).
    [[nodiscard]] Error markSent(const std::vector<int64_t> &seqs);
    Result<Backlog> backlog();
    // Every record with this uuid, for checks; none: an empty result.
    Result<std::vector<LineRecord>> find(const QString &uuid);

    // The connection, for the queries (station/records/record_queries.h).
    QSqlDatabase database() const;

private:
    Error failure(const QString &what, ErrorCode code) const;
    Error connect(const QString &folder);

    QString connection_;
    QString path_;
};

} // namespace korvex::station
