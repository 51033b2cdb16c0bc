// A fake clock and event pump: a wait of 60 s takes no real time and every pump
// step can be counted. The pump advances the clock to the step's deadline or to
// the next reply of the fake backend, whichever comes first, and lets the HID
// controller's readers hand that reply over before it returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "device/command_channel.h"
#include "device/event_pump.h"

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

// A reply reader on the fake clock (korvex-flash's waits): a wait moves the
// clock to the backend's next reply or to the wait's end, whichever comes
// first, and reads what is due then.
class FakeClockReplyReader final : public ReplyReader {
public:
    FakeClockReplyReader(FakeClock &clock, FakeHidBackend &backend)
        : clock_(clock), backend_(backend)
    {
    }
    Result<bool> readReply(HidDevice &dev, uint32_t maxWaitMs) override;

    // Called in every read, after the clock moved: tests act "in the middle"
    // of a wait (unplug a device, stop, ...).
    std::function<void()> onStep;

private:
    FakeClock &clock_;
    FakeHidBackend &backend_;
};

} // namespace korvex
