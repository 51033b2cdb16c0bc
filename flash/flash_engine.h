// The coordinator of korvex-flash (main thread): checks the files, chooses the
// devices, runs one worker thread per device and collects the results.
//
// Each worker thread owns a DeviceRun: its own HID controller (over a view of
// the one device), one handle that it writes and reads on its own thread,
// command channel, sequence byte and acknowledgement state. The coordinator
// tells a worker to stop or that its device has gone by calling the run
// directly (thread-safe: a flag, and the waiting read is cancelled) and hears
// from it through queued calls, so one device's failure, removal or slowness
// never holds up another.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <vector>

#include <QObject>
#include <QString>

#include "device/hid_types.h"
#include "flash/cli_options.h"
#include "flash/device_run.h"
#include "flash/file_plan.h"
#include "station/station_events.h"

namespace korvex {
class HidBackend;
class HidController;
class HidDevice;
} // namespace korvex

namespace korvex::flash {

class Reporter;
class FlashSink;

// Why the device cannot be used at all (its report length); empty when it can.
QString usabilityProblem(const HidDeviceInfo &info);
// Why this process cannot open the device for reading and writing; empty when it can.
QString accessProblem(const HidDeviceInfo &info);

// Which devices a command works on, among the Korvex devices present.
struct Selection {
    int exitCode = kExitOk; // kExitNoDevice when the choice fails
    QString error;          // says why and lists what was found
    QString code;           // the stable error code
    std::vector<HidDeviceInfo> devices;
    // --all: Korvex devices present that cannot be used (report length) or
    // that this process may not open, each with its reason; each counts as a
    // failure.
    std::vector<std::pair<HidDeviceInfo, QString>> refused;
};
Selection selectDevices(const std::vector<HidDeviceInfo> &present, const Options &options);

// The exit status for a set of device results (0 only if every one is ok).
int combinedExitCode(const std::vector<RunResult> &results);

class Engine : public QObject {
    Q_OBJECT
public:
    Engine(HidBackend &backend, Options options, Reporter &reporter, QObject *parent = nullptr);
    ~Engine() override;

    // Starts the command; finished() follows from the event loop when it is over.
    void start();
    // SIGINT / SIGTERM: the first stops like the window's Stop, a second one
    // ends every wait at once.
    void interrupt();
    int exitCode() const { return exitCode_; }
    int running() const { return station_ ? station_->running() : int(workers_.size()); }

signals:
    void finished(int exitCode);

private:
    class Worker;
    void finish(int exitCode);
    void runList();
    void startWorker(const HidDeviceInfo &info);
    void startStation();
    void announceFiles();
    void dryRun(const std::vector<HidDeviceInfo> &devices);
    void workerDone(Worker *worker, RunResult result);
    void onArrival(HidDevice &dev);
    void onRemoval(HidDevice &dev);
    void maybeFinish();
    QString keyFor(const HidDeviceInfo &info) const;
    RunRequest requestFor() const;

    HidBackend &backend_;
    const Options options_;
    Reporter &reporter_;
    std::unique_ptr<HidController> ctl_;
    std::unique_ptr<FlashSink> stationSink_;
    std::unique_ptr<station::StationRunner> station_;
    FilePlan plan_;
    std::map<Worker *, std::unique_ptr<Worker>> workers_;
    std::vector<std::pair<QString, RunResult>> results_;
    int interrupts_ = 0;
    std::set<QString> passedSerials_; // --watch: units that passed in this run
    int passed_ = 0;
    int failed_ = 0;
    bool interruptedRun_ = false;
    bool started_ = false;
    bool done_ = false;
    int exitCode_ = kExitOk;
};

} // namespace korvex::flash
