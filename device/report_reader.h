// The per-device input-report reader of the HID controller (private to it).
//
// The reader thread owns its own handle on the device (a write never waits
// behind a read), waits in read() until a report arrives or the read is
// cancelled (a stop cancels it, so stopping never waits for a time-out), and
// hands each report to the UI thread as a queued call on the controller. It then blocks until the
// handler has returned or the reader is being stopped, so reports are delivered one at a time, in
// order, and only while the UI thread dispatches events. A stop (UI thread) wakes that wait, so
// stopping never deadlocks with a pending hand-over; a hand-over that arrives after the stop is
// dropped, so no report reaches a released device.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "device/hid_backend.h"

namespace korvex {

class HidController;
class HidDevice;

class ReportReader {
public:
    // Starts reading on handle. reportLength is the device's input report
    // length (report ID byte included), at least 1. Call on the UI thread.
    ReportReader(HidController &ctl, HidDevice &dev, std::unique_ptr<HidHandle> handle,
                 uint16_t reportLength, bool numberedReports);
    ~ReportReader();

    // Stops the thread and waits until it has ended. UI thread only.
    void stop();

    // The report as the handler gets it: report ID first, exactly reportLength
    // bytes (reports without a report ID get ID 0; short ones are padded with
    // zeros, long ones cut).
    static std::vector<uint8_t> normalise(const uint8_t *raw, size_t count, uint16_t reportLength,
                                          bool numberedReports);

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        bool stopping = false;
        bool delivered = false;
    };

    void run(Result<size_t> firstResult);
    bool stopping() const;
    bool handOver(std::vector<uint8_t> report);
    void reportFailure(uint32_t error);
    void closeHandle();

    HidController &ctl_;
    HidDevice &dev_;
    // Read by the reader thread; reset by it (under shared_->mutex) when it
    // ends, so that stop() can cancel a waiting read while the handle lives.
    std::unique_ptr<HidHandle> handle_;
    const uint16_t reportLength_;
    const bool numbered_;
    std::vector<uint8_t> raw_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

} // namespace korvex
