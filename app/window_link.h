// The window's way to its unit: the checked-out device's own write, and waits
// that pump the user-interface thread's events while the controller's reader
// hands reports to the window (TMainForm::ShowRead), which passes them on here.
// Only the window uses this link; every other front end reads its unit itself
// (HandleLink).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "device/event_pump.h"
#include "device/hid_controller.h"
#include "device/unit_link.h"
#include "device/unit_session.h"

// Dispatches the user-interface thread's events until ms have passed on the
// 32-bit tick (wrap-safe), or until ended() says true after a dispatch;
// always dispatches at least once; sleeps between events, never spins.
void PumpDelay(korvex::Clock &clock, korvex::EventPump &pump, int32_t ms,
               const std::function<bool()> &ended = {});

class WindowLink final : public korvex::UnitLink {
public:
    // dev: checked out for the procedure, and outlives the link.
    WindowLink(korvex::HidDevice &dev, korvex::Clock &clock, korvex::EventPump &pump);

    size_t outputReportBytes() const override;
    // HidDevice::WriteFile; a failure carries LastError()'s errno.
    korvex::Result<size_t> write(const uint8_t *buf, size_t len) override;
    // PumpDelay for ms; each report handed in (deliver) meanwhile goes to
    // onReport. With endOnUnplugged set, a wait that finds the device no longer
    // plugged in calls it and ends at once.
    korvex::Error wait(uint32_t ms, bool endOnReport, const OnReport &onReport) override;
    // The window's reports only come in while it pumps: nothing is ever waiting.
    korvex::Result<bool> drain(const OnReport &onReport) override;
    void cancel() override { cancelled_ = true; }

    // A report (report ID first) from the window's ShowRead: handed to the
    // wait that is running, dropped when none is.
    void deliver(const QByteArray &report);

    // What ends a wait when the device has gone (the service procedures' bounded
    // waits); unset, the wait goes on until its time is up.
    std::function<void()> endOnUnplugged;

private:
    korvex::HidDevice &dev_;
    korvex::Clock &clock_;
    korvex::EventPump &pump_;
    const OnReport *waiting_ = nullptr; // the running wait's handler
    bool handed_ = false;               // a report went to it
    std::atomic<bool> cancelled_{false};
};

// The window's Stop and close, kept across procedures and passed on to the
// session of the procedure that runs (one at a time, on the UI thread).
class WindowChannel {
public:
    void stop();
    void clearStop() { stopFlag_ = false; }
    bool stopRequested() const { return stopFlag_; }
    void close();
    bool closing() const { return closing_; }

    // The procedure's session takes the window's flags and becomes the one
    // Stop and close reach; the session it replaces (a procedure started from
    // inside another one's wait) is returned. detach takes the session's stop
    // flag back (a procedure clears it when it starts) and puts previous back.
    korvex::UnitSession *attach(korvex::UnitSession &session);
    void detach(korvex::UnitSession *previous);
    korvex::UnitSession *session() const { return session_; }

private:
    bool stopFlag_ = false;
    bool closing_ = false;
    korvex::UnitSession *session_ = nullptr;
};
