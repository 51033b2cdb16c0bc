// One device's run of one command: the window's procedures over a HID
// controller of its own (a DeviceView of the one device), a command channel of
// its own and a ProcedureHost without widgets. Runs on the thread that creates
// it; everything it reports goes out through a RunEvents sink.
#pragma once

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

class DeviceTap;
class DeviceView;

enum class Outcome { Ok, Failed, Removed, Interrupted, FileProblem, Unusable };

int exitCodeOf(Outcome o);
QString outcomeName(Outcome o);   // "ok", "failed", "removed", "interrupted", "file", "unusable"

struct RunResult {
    Outcome outcome = Outcome::Failed;
    QString reason;               // empty for ok
};

// What a run reports, in order. Called on the run's thread.
struct RunEvents {
    std::function<void(const QString &line)> log;          // a line of the window's log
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

class DeviceRun {
public:
    DeviceRun(HidBackend &real, HidDeviceInfo info, RunRequest request, RunEvents events,
              Clock &clock, EventPump &pump);
    ~DeviceRun();
    DeviceRun(const DeviceRun &) = delete;
    DeviceRun &operator=(const DeviceRun &) = delete;

    // Runs the command to its end. Call once, on the thread that created the run.
    RunResult run();

    // Called on the run's thread (from its event loop) while it runs:
    // the first stop acts like the window's Stop and lets no further command
    // start; a hard stop ends every wait at once.
    void requestStop(bool hard);
    // The coordinator has seen the device go.
    void deviceGone();

    std::shared_ptr<DeviceTap> tap() const { return tap_; }

private:
    class Host;
    ProcedureResult runCommand();
    RunResult judge(const ProcedureResult &r) const;
    bool commandCompleted(const ProcedureResult &r) const;
    void onLogLine(const QString &line);

    RunRequest request_;
    RunEvents events_;
    std::shared_ptr<DeviceTap> tap_;
    std::unique_ptr<DeviceView> view_;
    std::unique_ptr<HidController> ctl_;
    std::unique_ptr<Host> host_;
    std::unique_ptr<CommandChannel> ch_;
    std::unique_ptr<Procedures> procs_;
    QString tempOut_;             // read-flash writes here first

    bool stopped_ = false;
    bool gone_ = false;
};

} // namespace korvex::flash
