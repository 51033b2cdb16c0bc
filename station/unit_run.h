// One unit's run of a station request: the pinned parts sent in order, then
// (when asked) part2 read back and compared with the pinned bytes; or one of
// the other jobs. The run opens one session on its unit and runs the
// procedures on it, nothing else; it runs on the thread that calls run() and
// tells each step through UnitRunEvents.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <QByteArray>

#include "device/error.h"
#include "device/event_pump.h"
#include "device/hid_types.h"
#include "device/unit_link.h"
#include "device/unit_session.h"
#include "station/station_events.h"
#include "upgrade/procedures.h"

namespace korvex {
class HidBackend;
} // namespace korvex

namespace korvex::station {

// What a run tells, on its own thread, in order. Every method has an empty
// default.
class UnitRunEvents {
public:
    virtual ~UnitRunEvents() = default;
    virtual void line(const SessionLine &line) { (void)line; }
    // A reply, report ID first: only when the request logs its exchanges, and
    // for the status and I2C jobs, whose answer it is.
    virtual void reply(const QByteArray &report) { (void)report; }
    virtual void progress(Part part, int64_t bytes, int64_t total)
    {
        (void)part, (void)bytes, (void)total;
    }
    virtual void partDone(Part part) { (void)part; }
    virtual void verifyStarted() {}
    virtual void verified(const VerifyResult &result) { (void)result; }
};

// The read-back compared with the pinned bytes; bytes read back past their
// end (the last reply is kept whole) are not compared.
VerifyResult compareWithPinned(const QByteArray &pinned, const QByteArray &readBack);

// The typed result of a procedure run that did not pass: error is why, parts
// what it had written and erased. Removed only from the error's own code (a
// read or write on a node that has gone, or the coordinator's removal).
UnitResult judgeProcedure(const Error &error, const UpgradedParts &parts, bool stopped);

class UnitRun {
public:
    // Opens the unit (HandleLink::open proves that its node holds that very
    // unit); a unit that cannot be opened ends the run with why.
    UnitRun(HidBackend &backend, const HidDeviceInfo &info, const StationRequest &request,
            UnitRunEvents &events, Clock &clock);
    // On a link already open (tests pass one on a fake clock).
    UnitRun(std::unique_ptr<UnitLink> link, const StationRequest &request, UnitRunEvents &events,
            Clock &clock);
    ~UnitRun();
    UnitRun(const UnitRun &) = delete;
    UnitRun &operator=(const UnitRun &) = delete;

    // Runs to the end. Call once.
    UnitResult run();

    // Thread-safe. hard = false: like the window's Stop, no further part,
    // erase or chunk (the command in flight is awaited); hard: every wait ends
    // at once.
    void requestStop(bool hard);
    // Thread-safe: the unit has gone; the wait ends now and the run ends
    // removed.
    void deviceGone();

private:
    class Events;
    UnitResult program();
    UnitResult runJob();
    Result<UpgradedParts> sendParts();
    Error verifyPart2(const QByteArray &pinned, VerifyResult &result);
    Error jobProcedure(const QByteArray &pinned, VerifyResult &v, QByteArray &received,
                       bool &complete);

    const Job job_;
    const PinnedImages images_;
    const bool verify_;
    const int64_t readBytes_;
    std::unique_ptr<Events> events_;
    std::unique_ptr<UnitLink> link_;
    std::unique_ptr<UnitSession> session_; // null when the unit could not be opened
    Error openError_;
    std::atomic<bool> stopped_{false};
};

} // namespace korvex::station
