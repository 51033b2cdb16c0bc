// The station engine: flashes many units at once, one worker thread per unit,
// once or as they arrive (watch), and keeps each unit's last outcome and
// attempts for the summary. It words nothing: everything goes out as typed
// events to a StationSink, on the thread that runs the engine.
//
// Each worker owns a UnitRun: one session on its one unit (its own handle and
// sequence byte) and nothing else. The engine tells a worker to stop, or that
// its unit has gone, by calling the run directly (thread-safe: the session's
// stop, close and abandon) and hears from it through queued calls, its
// progress gathered on the worker and the progress of all workers handed on
// together, so one unit's failure, removal or slowness never holds up another.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include "device/hid_types.h"
#include "station/station_events.h"

namespace korvex {
class HidController;
class HidDevice;
} // namespace korvex

namespace korvex::station {

Usability usabilityOf(const HidDeviceInfo &info);
// The unit's identity; key: its instance (the sysfs path), else node + serial.
UnitRef unitRefOf(const HidDeviceInfo &info, const SlotNames &slotNames);

// A re-enumeration: the same unit back within settleMs of the end of its run,
// at the same USB port with the same serial; off USB (no port) only a unit
// without serial, of the same product, back after one without serial left.
bool sameUnitReturning(const UnitRef &before, qint64 endedAtMs, const UnitRef &now, qint64 nowMs,
                       int settleMs);

// The units a choice takes among the Korvex units present (indices into
// present), or why it takes none with the units it named.
struct UnitChoiceResult {
    bool ok = true;
    ChoiceProblem problem = ChoiceProblem::NoUnit;
    std::vector<size_t> chosen;
    std::vector<UnitRef> matching;
};
UnitChoiceResult chooseUnits(const std::vector<PresentUnit> &present, const UnitChoice &choice);

// Whether the images may go to a unit of this product: the release names it,
// or the images name no product (loose files).
bool productAllowed(const PinnedImages &images, uint16_t productId);

class StationEngine final : public QObject, public StationRunner {
    Q_OBJECT
public:
    StationEngine(HidBackend &backend, StationSink &sink, QObject *parent = nullptr);
    ~StationEngine() override;

    void observe() override;
    void start(const StationRequest &request) override;
    void stopTakingUnits() override;
    void stopNow() override;
    void stopUnits() override;
    int running() const override { return int(workers_.size()); }

    // How often units waiting for access are looked at again (default 250 ms).
    void setAccessScanMs(int ms) { accessScan_.setInterval(ms); }

private:
    class Worker;
    struct Present {
        HidDeviceInfo info;
        UnitRef ref;
        Usability use = Usability::Usable;
        int record = -1;            // the summary line it belongs to, -1 none yet
        bool waitingAccess = false; // watch: seen without access, looked at again
    };
    // A running unit's latest progress, not yet handed to the sink.
    struct UnitProgress {
        UnitRef unit;
        Part part = Part::Part1;
        int64_t bytes = 0;
        int64_t total = 0;
    };
    struct Record {
        UnitRef unit;
        UnitResult last;
        int attempts = 0;
        bool running = false;
        bool hasResult = false;
        qint64 endedAtMs = -1;
    };

    void onArrival(HidDevice &dev);
    void onRemoval(HidDevice &dev);
    void consider(Present &p);
    int recordFor(const Present &p);
    void forgetLastRun();
    void startOnce();
    bool chooseUnits(std::vector<Present *> &chosen);
    void refuse(Present &p);
    void refuse(Present &p, Outcome outcome, Code code);
    void take(Present &p);
    void startUnit(Present &p);
    void workerDone(Worker *worker, UnitResult result);
    // Workers leave their progress; the progress beat hands on what all have left.
    void leaveProgress(const Worker *worker, const UnitProgress &progress);
    std::optional<UnitProgress> takeProgress(const Worker *worker);
    void forgetProgress(const Worker *worker);
    void handOnProgress();
    void scanAccess();
    void checkPinnedFiles();
    void maybeFinish();
    std::vector<PresentUnit> korvexPresent() const;

    HidBackend &backend_;
    StationSink &sink_;
    std::unique_ptr<HidController> ctl_;
    std::vector<Present> present_;
    std::vector<Record> records_;
    std::map<Worker *, std::unique_ptr<Worker>> workers_;
    // Shared with the workers, under progressMutex_.
    std::mutex progressMutex_;
    std::map<const Worker *, UnitProgress> progress_;
    QTimer progressBeat_; // while units run
    StationRequest request_;
    QElapsedTimer clock_;
    QTimer accessScan_;
    std::map<QString, QByteArray> fileStamps_; // path -> what the file system said at the last look
    std::map<QString, bool> fileChangeTold_;
    int keyCounter_ = 0;
    bool started_ = false;
    bool taking_ = true;
    bool hardStopped_ = false;
    bool finished_ = false;
};

} // namespace korvex::station
