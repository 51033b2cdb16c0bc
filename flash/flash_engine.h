// korvex-flash's run of one command: the files checked, a station request
// made of the options, and the station engine (station/) running it, one
// worker and one unit session per unit; FlashSink words what the engine tells
// and gathers what the run came to (RunVerdict), which finished() carries to
// main, where the exit status is judged from it (service/core/exit_status.h). Only `list` needs no
// engine: it lists what the backend shows.
#pragma once

#include <memory>

#include <QObject>
#include <QString>

#include "flash/cli_options.h"
#include "flash/file_plan.h"
#include "service/core/exit_status.h"
#include "station/station_events.h"

namespace korvex {
class HidBackend;
namespace station {
class RecordKeeper;
} // namespace station
} // namespace korvex

namespace korvex::flash {

class Reporter;
class FlashSink;

// The station request for a command whose files are checked (plan).
station::StationRequest stationRequestOf(const Options &options, const FilePlan &plan);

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
    int running() const { return station_ ? station_->running() : 0; }

    // A run that keeps records waits this long at its end for the line store
    // to confirm them (it does not wait once the line store has failed).
    static constexpr int kLineStoreDrainMs = 10000;

signals:
    void finished(const korvex::RunVerdict &verdict);

private:
    void finish(RunVerdict verdict);
    void emitFinished();
    // The keeper for a run that keeps records; false: the run does not begin
    // (told and finished).
    bool openRecords();
    // The records settled at the run's end: what could not be kept is told
    // (each held record's JSON on stderr) and marks the verdict.
    void settleRecords(RunVerdict &verdict);
    void recordsHeld(const Error &why);
    void lineStoreChanged();
    void runList();
    void announceFiles();
    // --slots: the names, or why not (FileMissing, SlotNames).
    Result<station::SlotNames> readSlotNames() const;
    QString dryRunText() const;

    HidBackend &backend_;
    const Options options_;
    Reporter &reporter_;
    std::unique_ptr<FlashSink> sink_;
    std::unique_ptr<station::StationRunner> station_;
    std::unique_ptr<station::RecordKeeper> keeper_;
    bool recordsHeld_ = false;
    bool waitingTold_ = false; // the line store's queue was told as waiting
    bool draining_ = false;    // the run is over; the line store's confirmation awaited
    bool finishedTold_ = false;
    RunVerdict verdict_;
    FilePlan plan_;
    int interrupts_ = 0;
    bool started_ = false;
    bool done_ = false;
};

} // namespace korvex::flash
