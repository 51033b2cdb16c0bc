// One device's run of one command: the window's procedures over a HID
// controller of its own (a DeviceView of the one device), a command channel of
// its own and a ProcedureHost without widgets. Runs on the thread that creates
// it; everything it reports goes out through a RunEvents sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>

#include <QString>

#include "device/command_channel.h"
#include "device/hid_types.h"
#include "flash/cli_options.h"
#include "upgrade/procedures.h"

namespace korvex {
class HidBackend;
class HidController;
}

namespace korvex::flash {

class DeviceView;

enum class Outcome { Ok, Failed, Removed, Interrupted, FileProblem, Unusable };

int exitCodeOf(Outcome o);
QString outcomeName(Outcome o);   // "ok", "failed", "removed", "interrupted", "file", "unusable"

struct RunResult {
    Outcome outcome = Outcome::Failed;
    QString reason;               // empty for ok
    ProcedureOutcome cause = ProcedureOutcome::Ok;   // what the procedure said
};

// What a run reports, in order. Called on the run's thread.
struct RunEvents {
    std::function<void(const QString &line, bool isError)> log;   // a line of the window's log
    std::function<void(const QString &part, qint64 bytes, qint64 total)> progress;
    std::function<void(const QString &part)> partDone;
};

struct RunRequest {
    Command command = Command::None;
    QString file;                 // the command's FILE / OUT
    std::set<QString> parts;      // the parts that must end "ok" (part1, part2)
    bool fast = false;
    bool debug = false;
    int timeoutS = kDefaultTimeoutS;
    QString readFlashToken;       // an existing file that read-flash requires by name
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
    RunResult judge(const ProcedureResult &r) const;
    RunResult judgeOutcome(const ProcedureResult &r) const;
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
    QString tempOut_;             // read-flash writes here first

    std::atomic<bool> stopped_{false};
};

} // namespace korvex::flash
