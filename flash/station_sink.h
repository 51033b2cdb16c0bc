// korvex-flash as a client of the station engine: the engine's typed events
// worded for a terminal and for --json (through the Reporter), read-flash's
// bytes written to OUT, and the run's exit status from each unit's result
// (service/core/exit_status.h's table).
#pragma once

#include <functional>
#include <map>
#include <set>
#include <vector>

#include <QString>

#include "flash/cli_options.h"
#include "device/error.h"
#include "flash/reporter.h"
#include "service/core/exit_status.h"
#include "station/records/record_keeper.h"
#include "station/station_events.h"

namespace korvex::flash {

class Reporter;

// The exit status of a run from each unit's last result (0 only if all passed).
// Why a choice of units took none, worded for the options that made it (with
// the Korvex devices there are): NoDevice, Ambiguous (several that match where
// one is wanted), Unusable or NoAccess.
Error choiceError(station::ChoiceProblem problem, const std::vector<station::PresentUnit> &present,
                  const std::vector<station::UnitRef> &matching, const Options &options);
// The slots file (station::parseSlotNames: lines "PORT NAME", '#' starts a
// comment); the names, or SlotNames naming the bad line of file.
Result<station::SlotNames> parseSlotNames(const QByteArray &text, const QString &file);

class FlashSink final : public station::StationSink {
public:
    FlashSink(Reporter &reporter, const Options &options);

    // The engine's summary ended the run: with what it came to.
    std::function<void(const RunVerdict &verdict)> onFinished;
    // Set after stop requests that came before any unit began.
    bool interrupted = false;
    // part1 is among the parts sent (verify says it cannot be read back).
    bool part1Sent = false;
    // --dry-run: what each chosen unit would get.
    QString dryRunText;
    // A run that keeps records: each unit attempt's record goes to the
    // keeper, with these images and this source (its verify result added).
    station::RecordKeeper *keeper = nullptr;
    station::PinnedImages recordImages;
    station::RecordSource recordSource;
    // The keeper holds a record it could not commit (told once): no unit is
    // admitted from then on.
    std::function<void(const Error &why)> onRecordsHeld;

    // No new unit while the keeper cannot commit the records so far.
    bool admit(const station::UnitRef &unit) override;
    void unitSeen(const station::UnitRef &unit, station::Usability use) override;
    void unitStarted(const station::UnitRef &unit, int attempt) override;
    void unitLine(const station::UnitRef &unit, const SessionLine &line) override;
    void unitReply(const station::UnitRef &unit, const QByteArray &report) override;
    void partProgress(const station::UnitRef &unit, station::Part part, int64_t bytes,
                      int64_t total) override;
    void partDone(const station::UnitRef &unit, station::Part part) override;
    void verifyStarted(const station::UnitRef &unit) override;
    void verified(const station::UnitRef &unit, const station::VerifyResult &v) override;
    void unitFinished(const station::UnitRef &unit, const station::UnitResult &r) override;
    void unitGone(const station::UnitRef &unit) override;
    void fileChangedOnDisk(const QString &path) override;
    void choiceFailed(station::ChoiceProblem problem,
                      const std::vector<station::PresentUnit> &present,
                      const std::vector<station::UnitRef> &matching) override;
    void unitSkipped(const station::UnitRef &unit, station::SkipReason why) override;
    void unitChosen(const station::UnitRef &unit) override;
    void summary(const std::vector<station::UnitSummary> &units) override;

    // How the output names a unit: its slot's name, else its USB port, else
    // its serial, else its node; "@node" added while another unit present has
    // the same name. A command that reads or asks a unit (and any dry run)
    // names it by its serial, else its node.
    QString label(const station::UnitRef &unit);
    // Whether the run is told unit by unit the short way: no slot, port and
    // attempt in its results, and a summary of the results as they came.
    bool byResult() const { return byResult_; }

private:
    // Each unit's last result (a unit that failed and then passed counts as
    // passed), a failed choice, or a stop before any unit.
    RunVerdict verdict(const std::vector<station::UnitSummary> &units) const;

    Reporter &reporter_;
    const Options options_;
    const bool byResult_;
    std::vector<ToldResult> results_;    // each unit's result, as it came
    std::map<QString, QString> labelOf_; // unit key -> its name in the output
    std::map<QString, station::VerifyResult> verifyOf_;
    bool choiceFailed_ = false;
    Error choiceError_; // why the choice took none
};

} // namespace korvex::flash
