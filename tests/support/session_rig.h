// A unit session on the fake clock, as korvex-flash and the station open one:
// a model-backed Korvex unit in the in-process backend, opened through the
// product's HandleLink (wrapped by FakeClockLink), and a SessionRecorder for
// its events. The session's options are the rig's to choose.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "device/unit_session.h"
#include "sim/fake_hid_backend.h"
#include "sim/fake_korvex_device.h"
#include "support/fake_time.h"
#include "support/session_recorder.h"

namespace korvex {

struct SessionRig {
    using Prepare = std::function<void(FakeKorvexDevice &)>;

    explicit SessionRig(SessionOptions sessionOptions = {}, uint32_t startTickMs = 1000)
        : clock(startTickMs), options(sessionOptions)
    {
    }
    ~SessionRig()
    {
        session.reset();
        link.reset();
        devices.clear(); // before the backend
    }
    SessionRig(const SessionRig &) = delete;
    SessionRig &operator=(const SessionRig &) = delete;

    // Plugs a model-backed unit (adjust it in prepare before it is plugged)
    // and opens the session on it.
    FakeKorvexDevice &open(const Prepare &prepare = {})
    {
        devices.push_back(std::make_unique<FakeKorvexDevice>(backend, kKorvexProductIdA));
        FakeKorvexDevice &dev = *devices.back();
        if (prepare)
            prepare(dev);
        dev.plug();
        const HidDeviceInfo info = infoOf(dev);
        Result<std::unique_ptr<FakeClockLink>> opened = FakeClockLink::open(backend, clock, info);
        if (!opened.ok())
            throw std::runtime_error("the fake unit cannot be opened");
        link = std::move(opened.value);
        session = std::make_unique<UnitSession>(*link, clock, events, options);
        return dev;
    }

    // The unit as the backend lists it.
    HidDeviceInfo infoOf(const FakeKorvexDevice &dev)
    {
        for (const HidDeviceInfo &info : backend.enumerate()) {
            if (info.path == dev.path())
                return info;
        }
        throw std::runtime_error("the fake unit is not listed");
    }

    FakeClock clock;
    FakeHidBackend backend{&clock};
    SessionOptions options;
    SessionRecorder events;
    std::vector<std::unique_ptr<FakeKorvexDevice>> devices;
    std::unique_ptr<FakeClockLink> link;
    std::unique_ptr<UnitSession> session;
};

} // namespace korvex
