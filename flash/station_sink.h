// korvex-flash as a client of the station engine: the engine's typed events
// worded for a terminal and for --json (through the Reporter), and the exit
// status from each unit's last outcome.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <vector>

#include <QString>

#include "flash/cli_options.h"
#include "flash/device_run.h"
#include "station/station_events.h"

namespace korvex::flash {

class Reporter;

// The exit status of a run from each unit's last outcome (0 only if all passed).
int exitCodeOf(const std::vector<station::UnitSummary> &units);
int exitCodeOf(station::Outcome outcome);
// The result line of a unit's run, worded.
RunResult runResultOf(const station::UnitRef &unit, const station::UnitResult &r, int timeoutS,
                      const station::VerifyResult *verify);
// The slots file (station::parseSlotNames: lines "PORT NAME", '#' starts a
// comment); false with the bad line's number.
bool parseSlotNames(const QByteArray &text, station::SlotNames &names, int &badLine);

class FlashSink final : public station::StationSink {
public:
    FlashSink(Reporter &reporter, const Options &options);

    // The engine's summary ended the run: with the exit status.
    std::function<void(int exitCode)> onFinished;
    // Set after stop requests that came before any unit began.
    bool interrupted = false;
    // part1 is among the parts sent (verify says it cannot be read back).
    bool part1Sent = false;

    void unitSeen(const station::UnitRef &unit, station::Usability use) override;
    void unitStarted(const station::UnitRef &unit, int attempt) override;
    void unitLog(const station::UnitRef &unit, const QString &line, bool isError) override;
    void partProgress(const station::UnitRef &unit, station::Part part, int64_t bytes,
                      int64_t total) override;
    void partDone(const station::UnitRef &unit, station::Part part) override;
    void verifyStarted(const station::UnitRef &unit) override;
    void verified(const station::UnitRef &unit, const station::VerifyResult &v) override;
    void unitFinished(const station::UnitRef &unit, const station::UnitResult &r) override;
    void unitGone(const station::UnitRef &unit) override;
    void fileChangedOnDisk(const QString &path) override;
    void choiceFailed(station::ChoiceProblem problem,
                      const std::vector<station::UnitRef> &present) override;
    void unitSkipped(const station::UnitRef &unit, station::SkipReason why) override;
    void summary(const std::vector<station::UnitSummary> &units) override;

    // How the output names a unit: its slot's name, else its USB port, else
    // its serial, else its node; "@node" added while another unit present has
    // the same name.
    QString label(const station::UnitRef &unit);

private:
    Reporter &reporter_;
    const Options options_;
    std::map<QString, QString> labelOf_; // unit key -> its name in the output
    std::map<QString, station::VerifyResult> verifyOf_;
    bool choiceFailed_ = false;
};

} // namespace korvex::flash
