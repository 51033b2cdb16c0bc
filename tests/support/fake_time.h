// A fake clock and event pump: a wait of 60 s takes no real time and every pump
// step can be counted. The pump advances the clock to the step's deadline or to
// the next reply of the fake backend, whichever comes first, and lets the HID
// controller's readers hand that reply over before it returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "device/event_pump.h"
#include "device/unit_link.h"

namespace korvex {

class FakeHidBackend;

// Moved by the UI thread only; the HID readers of the fake backend look at it
// from their threads, hence the atomic.
class FakeClock final : public Clock {
public:
    explicit FakeClock(uint32_t start = 0) : now_(start) {}
    uint32_t tickMs() override { return now_.load(); }
    void advance(uint32_t ms) { now_.fetch_add(ms); } // wraps like the real tick
    void set(uint32_t ms) { now_.store(ms); }

private:
    std::atomic<uint32_t> now_;
};

class FakePump final : public EventPump {
public:
    FakePump(FakeClock &clock, FakeHidBackend *backend = nullptr) : clock_(clock), backend_(backend)
    {
    }
    void dispatch(uint32_t maxWaitMs) override;

    uint64_t dispatchCount() const { return dispatches_; }
    void resetCount() { dispatches_ = 0; }
    // One dispatch: processes pending events; moves the clock by maxWaitMs or
    // to the backend's next reply, whichever comes first; lets the readers hand
    // over the replies that are due; processes events again; then onDispatch.
    // dispatch(0) processes events and never moves the clock.
    // onDispatch is called once per dispatch, after the clock moved, with
    // dispatchCount() (1 for the first dispatch). Tests use it to act "in the
    // middle" of a wait: press Stop, unplug a device, ...
    std::function<void(uint64_t dispatchIndex)> onDispatch;

private:
    FakeClock &clock_;
    FakeHidBackend *backend_;
    uint64_t dispatches_ = 0;
};

// A unit link on the fake clock (the waits of korvex-flash and the station):
// a wait moves the clock to the backend's next reply or to the wait's end,
// whichever comes first, and reads what is due then. It reads through the
// product's HandleLink on a handle of the fake backend.
class FakeClockLink final : public UnitLink {
public:
    FakeClockLink(std::unique_ptr<UnitLink> inner, FakeClock &clock, FakeHidBackend &backend)
        : inner_(std::move(inner)), clock_(clock), backend_(backend)
    {
    }
    // Opens the unit of the fake backend as the product opens a unit.
    static Result<std::unique_ptr<FakeClockLink>> open(FakeHidBackend &backend, FakeClock &clock,
                                                       const HidDeviceInfo &unit);

    size_t outputReportBytes() const override { return inner_->outputReportBytes(); }
    Result<size_t> write(const uint8_t *buf, size_t len) override;
    Error wait(uint32_t ms, bool endOnReport, const OnReport &onReport) override;
    Result<bool> drain(const OnReport &onReport) override { return inner_->drain(onReport); }
    void cancel() override { inner_->cancel(); }

    // Called in every wait, after the clock moved: tests act "in the middle"
    // of a wait (unplug a unit, stop, ...).
    std::function<void()> onStep;
    // Called before every write with the number of writes before it (0, 1, ...).
    std::function<void(int writesBefore)> onWrite;

private:
    std::unique_ptr<UnitLink> inner_;
    FakeClock &clock_;
    FakeHidBackend &backend_;
    int writes_ = 0;
};

} // namespace korvex
