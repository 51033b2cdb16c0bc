// The shipper: moves the records of a bench's local store (its outbox) into
// the line store, on a thread of its own. It sends the unsent records in
// commit order and in batches, and marks a batch sent only once the server has
// committed it; a batch whose reply was lost is sent again and counted once
// (the line store keeps one record per uuid). While the server cannot be
// reached the records wait in the local store and the shipper tries again
// after a back-off that doubles up to a bound. The caller's commits never wait
// for it: they go to the caller's own connection to the local store.
#pragma once

#include <cstdint>
#include <memory>

#include <QObject>
#include <QString>

#include "device/error.h"
#include "station/records/line_store.h"
#include "station/records/local_record_store.h"

namespace korvex::station {

struct ShipperOptions {
    int batchSize = 500;
    int idlePollMs = 1000;  // how often an empty outbox is looked at again
    int firstRetryMs = 500; // the first back-off after a failure
    int maxRetryMs = 30000; // the bound of the back-off
    int statementTimeoutMs = 10000;
};

struct ShipperStatus {
    Backlog backlog;        // as the shipper last counted it
    bool connected = false; // the line store is connected now
    int64_t shipped = 0;    // records this shipper has had committed by the server
    Error lastError;        // why the last try failed; ok after a success
    int retryMs = 0;        // the back-off now; 0 when not backing off
};

class RecordShipper : public QObject {
    Q_OBJECT
public:
    RecordShipper(QString localPath, LineConnection line, ShipperOptions options = {});
    // Stops the thread; a statement in flight ends first (its timeout bounds it).
    ~RecordShipper() override;
    RecordShipper(const RecordShipper &) = delete;
    RecordShipper &operator=(const RecordShipper &) = delete;

    void start();
    // A record was committed: look at the outbox now (unless backing off).
    // From any thread.
    void nudge();
    // From any thread.
    ShipperStatus status() const;

signals:
    // Emitted on the shipper's thread after each try.
    void statusChanged();

private:
    struct Shared;
    class Worker;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<class QThread> thread_;
    Worker *worker_ = nullptr;
};

} // namespace korvex::station
