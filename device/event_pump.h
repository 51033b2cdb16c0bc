// The clock and the event pump the command channel waits with. The product uses
// the real ones (QtEventPump); tests inject a fake pair so that a 60 s time-out
// takes no real time and every pump step can be counted.
#pragma once

#include <cstdint>

namespace korvex {

class Clock {
public:
    virtual ~Clock() = default;
    // A 32-bit millisecond tick that wraps around.
    virtual uint32_t tickMs() = 0;
};

class EventPump {
public:
    virtual ~EventPump() = default;
    // Dispatches the pending events once; if there were none, sleeps until an
    // event arrives or maxWaitMs have passed (maxWaitMs = 0: never sleeps).
    virtual void dispatch(uint32_t maxWaitMs) = 0;
};

// Monotonic clock and the Qt event loop of the calling thread.
class SteadyClock final : public Clock {
public:
    uint32_t tickMs() override;
};

class QtEventPump final : public EventPump {
public:
    void dispatch(uint32_t maxWaitMs) override;
};

} // namespace korvex
