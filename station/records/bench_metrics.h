// A bench's health as Prometheus textfile metrics, for node-exporter's
// textfile collector: units passed and failed per slot, consecutive failures
// per slot, records waiting for the line store and the time of the last pass.
// The file is replaced atomically (written beside it, synced, renamed), so
// the collector never reads half a file.
#pragma once

#include <cstdint>
#include <map>

#include <QSqlDatabase>
#include <QString>

#include "device/error.h"
#include "station/records/line_record.h"
#include "station/records/local_record_store.h"

namespace korvex::station {

struct SlotTally {
    int64_t passed = 0;
    int64_t failed = 0;
    int64_t consecutiveFailures = 0; // failed attempts since the slot's last pass
    bool operator==(const SlotTally &) const = default;
};

class BenchMetrics {
public:
    // station: the bench's station id, a label of every series.
    explicit BenchMetrics(QString station);

    // The tallies as the local store has them (a bench that restarts goes on
    // counting where it stopped).
    [[nodiscard]] Error seed(const QSqlDatabase &localStore);
    // One finished attempt. A slot is the record's slot, else its port, else "".
    void count(const LineRecord &record);
    void setBacklog(const Backlog &backlog);

    // The exposition text (HELP, TYPE, then the series; label values escaped).
    QString text(int64_t nowMs) const;
    // Writes text() to path atomically; the error names the path.
    [[nodiscard]] Error write(const QString &path, int64_t nowMs) const;

    const std::map<QString, SlotTally> &slotTallies() const { return slots_; }

private:
    QString station_;
    std::map<QString, SlotTally> slots_;
    Backlog backlog_;
    int64_t lastPassMs_ = 0;
    int64_t lastRecordMs_ = 0;
};

} // namespace korvex::station
