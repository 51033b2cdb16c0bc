// One unit's run of a station request: the pinned parts sent in order, then
// (when asked) part2 read back and compared with the pinned bytes. The run
// has its own HID controller over a view of its one unit, its own command
// channel and a host without widgets; it runs on the thread that creates it
// and tells each step through UnitRunEvents.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <QString>

#include "device/command_channel.h"
#include "device/hid_types.h"
#include "station/station_events.h"
#include "device/error.h"
#include "upgrade/procedures.h"

namespace korvex {
class HidBackend;
class HidController;
class HidDevice;
} // namespace korvex

namespace korvex::station {

class DeviceView;

// What a run tells, on its own thread, in order.
struct UnitRunEvents {
    std::function<void(const QString &line, bool isError)> log;
    std::function<void(Part part, int64_t bytes, int64_t total)> progress;
    std::function<void(Part part)> partDone;
    std::function<void()> verifyStarted;
    std::function<void(const VerifyResult &)> verified;
};

// The read-back compared with the pinned bytes; bytes read back past their
// end (the last reply is kept whole) are not compared.
VerifyResult compareWithPinned(const QByteArray &pinned, const QByteArray &readBack);

// The typed result of a procedure run that did not pass: error is why, parts
// what it had written and erased.
UnitResult judgeProcedure(const Error &error, const UpgradedParts &parts, bool stopped);

class UnitRun {
public:
    // reader: how the waits read the unit (tests pass one on a fake clock);
    // nullptr: the unit's own handle.
    UnitRun(HidBackend &real, HidDeviceInfo info, const StationRequest &request,
            UnitRunEvents events, Clock &clock, EventPump &pump, ReplyReader *reader = nullptr);
    ~UnitRun();
    UnitRun(const UnitRun &) = delete;
    UnitRun &operator=(const UnitRun &) = delete;

    // Runs to the end. Call once, on the thread that created the run.
    UnitResult run();

    // Thread-safe. hard = false: like the window's Stop, no further command
    // (a part whose erase has not gone out is not erased); hard: every wait
    // ends at once.
    void requestStop(bool hard);
    // Thread-safe: the unit has gone; the wait ends now.
    void deviceGone();

private:
    class Host;
    UnitResult program();
    UnitResult runJob();
    Result<UpgradedParts> sendParts();
    Error verifyPart2(const QByteArray &pinned, VerifyResult &result);
    Error readStatus();
    HidDevice *checkedOutDevice() const;

    const Job job_;
    const PinnedImages images_;
    const bool verify_;
    const int64_t readBytes_;
    UnitRunEvents events_;
    std::unique_ptr<DeviceView> view_;
    std::unique_ptr<HidController> ctl_;
    std::unique_ptr<Host> host_;
    std::unique_ptr<ReplyReader> ownReader_;
    std::unique_ptr<CommandChannel> ch_;
    std::unique_ptr<Procedures> procs_;
    std::atomic<bool> stopped_{false};
};

} // namespace korvex::station
