// One device's run of one command: the window's procedures over a HID
// controller of its own (a DeviceView of the one device), a command channel of
// its own and a ProcedureHost without widgets. Runs on the thread that creates
// it; everything it reports goes out through a RunEvents sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <QString>

#include "device/command_channel.h"
#include "device/hid_types.h"
#include "flash/cli_options.h"
#include "flash/verify_compare.h"
#include "upgrade/procedures.h"

namespace korvex {
class HidBackend;
class HidController;
} // namespace korvex

namespace korvex::station {
class DeviceView;
}

namespace korvex::flash {

using station::DeviceView;
class OutputFile;

// Mismatch: everything was sent and acknowledged, but the read-back differs.
// Erased: stopped after a part's erase; the unit needs a new download.
enum class Outcome { Ok, Failed, Removed, Interrupted, FileProblem, Unusable, Mismatch, Erased };

int exitCodeOf(Outcome o);
// "ok", "failed", "removed", "interrupted", "file", "unusable", "mismatch"
QString outcomeName(Outcome o);

struct RunResult {
    Outcome outcome = Outcome::Failed;
    QString reason;                                // empty for ok; says what to do next
    QString code;                                  // the stable error code; empty for ok
    ProcedureOutcome cause = ProcedureOutcome::Ok; // what the procedure said
};

// What a run reports, in order. Called on the run's thread.
struct RunEvents {
    std::function<void(const QString &line, bool isError)> log; // a line of the window's log
    std::function<void(const QString &part, qint64 bytes, qint64 total)> progress;
    std::function<void(const QString &part)> partDone;
    // Part2 read back and compared (verify, --verify).
    std::function<void(const Comparison &c)> compared;
    // A part the protocol cannot read back (part1 under --verify).
    std::function<void(const QString &part)> noReadBack;
};

struct RunRequest {
    Command command = Command::None;
    QString file;            // the command's FILE / OUT
    std::set<QString> parts; // the parts that must end "ok" (part1, part2)
    bool fast = false;
    bool debug = false;
    int timeoutS = kDefaultTimeoutS;
    // download / write-*: (part, file) in sending order, each file named exactly.
    std::vector<std::pair<QString, QString>> files;
    bool verify = false;                  // --verify: part2 read back and compared after the write
    bool force = false;                   // read-flash may replace an existing OUT
    qint64 readSize = kReadFlashMaxBytes; // bytes read-flash reads and keeps
};

// The window's name of a device: product string or "Device VID=.... PID=....",
// then " (Serial=...)" when there is a serial number.
QString deviceName(const HidDeviceInfo &info);
// The key the output names a device by: its serial number, else its node.
QString deviceKey(const HidDeviceInfo &info);

// The run reads and writes its device on its own thread (no reader thread):
// each wait reads the device through the reply reader (default: a poll-based
// read of the device's handle), and the replies pending before a write are
// taken first, so a stale reply never acknowledges the next command.
class DeviceRun {
public:
    // reader: how the waits read the device (tests pass one on a fake clock);
    // nullptr: the device's own handle.
    DeviceRun(HidBackend &real, HidDeviceInfo info, RunRequest request, RunEvents events,
              Clock &clock, EventPump &pump, ReplyReader *reader = nullptr);
    ~DeviceRun();
    DeviceRun(const DeviceRun &) = delete;
    DeviceRun &operator=(const DeviceRun &) = delete;

    // Runs the command to its end. Call once, on the thread that created the run.
    RunResult run();

    // Thread-safe, called by the coordinator while the run runs: the first
    // stop acts like the window's Stop and lets no further command start; a
    // hard stop ends every wait at once.
    void requestStop(bool hard);
    // Thread-safe: the coordinator has seen the device go; the wait ends now.
    void deviceGone();

private:
    class Host;
    ProcedureResult runCommand();
    ProcedureResult download();
    ProcedureResult readFlash();
    ProcedureResult verifyPart2(const QString &file);
    RunResult judge(const ProcedureResult &r) const;
    RunResult judgeOutcome(const ProcedureResult &r) const;
    RunResult failureOf(const ProcedureResult &r) const;
    bool commandCompleted(const ProcedureResult &r) const;
    HidDevice *checkedOutDevice() const;
    void logError(const QString &line);

    RunRequest request_;
    RunEvents events_;
    std::unique_ptr<DeviceView> view_;
    std::unique_ptr<HidController> ctl_;
    std::unique_ptr<Host> host_;
    std::unique_ptr<ReplyReader> ownReader_;
    std::unique_ptr<CommandChannel> ch_;
    std::unique_ptr<Procedures> procs_;
    std::unique_ptr<OutputFile> out_; // read-flash's OUT and its temporary file
    QString outProblem_;              // OUT could not be created or written
    QString outProblemCode_;
    std::optional<Comparison> comparison_; // verify / --verify: what the read-back showed

    std::atomic<bool> stopped_{false};
};

} // namespace korvex::flash
