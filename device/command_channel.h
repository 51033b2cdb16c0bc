// The acknowledged exchange: one command out, wait for any input report back.
// Lives in the core library and reaches the window only through ChannelHost.
#pragma once

#include <array>
#include <cstdint>

#include <QString>

#include "device/command_packet.h"
#include "device/event_pump.h"

namespace korvex {

class HidDevice;

// What the channel needs of the window.
class ChannelHost {
public:
    virtual ~ChannelHost() = default;
    virtual void AddToHistory(const QString &line) = 0;
    // The "Debug Mode" check box.
    virtual bool DebugMode() const = 0;
    // Shows or hides both "Load file to upgrade device firmware" buttons (the
    // blink of WaitAck).
    virtual void SetLoadButtonsVisible(bool visible) = 0;
};

constexpr uint32_t kPumpStepMs = 50;       // WaitAck's pace
constexpr int32_t kShortWaitS = 1;         // the short waits, never lengthened
constexpr size_t kRxBufferSize = 516;      // room for any report the packet can hold

class CommandChannel {
public:
    CommandChannel(Clock &clock, EventPump &pump, ChannelHost &host);

    // Channel state, one per process (the window owns the one instance).
    uint8_t SeqNo = 0;
    bool AckFlag = false;
    bool StopFlag = false;
    bool Closing = false;                  // the window is closing: the program ends
    std::array<uint8_t, kRxBufferSize> RxBuffer{};

    // How a front end without a window (the command-line flasher) waits. The
    // window keeps the defaults, with which every wait is exactly as described
    // below.
    // A pump step ends as soon as an input report has been handled (AckFlag
    // set): an acknowledgement is noticed the moment it arrives.
    bool AckEndsPump = false;
    // > 0: the limit in seconds of every wait longer than kShortWaitS (WaitAck's
    // 60 s and the service procedures' minute); 0: the procedures' own limits.
    int32_t LongWaitLimitS = 0;
    // The run must end now (its device has gone, or a second interrupt): every
    // wait returns at once without an acknowledgement and logs nothing.
    bool Abandoned = false;

    // Dispatches events until ms have passed on the 32-bit tick (wrap-safe);
    // always dispatches at least once; sleeps between events, never spins.
    void PumpDelay(int32_t ms);
    // 0 = acknowledged, -1 = timed out after Timeout x 20 + 1 steps of 50 ms
    // (logs "ERROR: Timeout "). Blinks the load buttons; does not clear AckFlag.
    int32_t WaitAck(int32_t timeoutS);
    // Waits for AckFlag with no time limit, pumping in steps of stepMs.
    void WaitAckUnbounded(int32_t stepMs);
    // SeqNo := (SeqNo + 1) & 0x0F; AckFlag := 0.
    void AdvanceSeqNo();
    // The data handler bound to a device during a procedure.
    void ShowRead(HidDevice &dev, uint8_t reportId, const uint8_t *data, uint16_t size);

    Clock &clock() { return clock_; }
    EventPump &pump() { return pump_; }
    ChannelHost &host() { return host_; }

private:
    Clock &clock_;
    EventPump &pump_;
    ChannelHost &host_;
};

// How a bounded acknowledgement wait ended.
enum class AckWait { Acknowledged, TimedOut, DeviceGone, Closing };

// The longest a service procedure waits for one acknowledgement.
constexpr uint32_t kServiceAckLimitMs = 60000;

// WaitAckUnbounded with an end: waits for AckFlag in pump steps of stepMs, but
// gives up after limitMs without a reply on the channel's clock (logs
// "ERROR: Timeout "), and at once, logging nothing, when dev is no longer
// plugged in or the window is closing. Does not clear AckFlag.
AckWait WaitAckBounded(CommandChannel &ch, const HidDevice &dev, int32_t stepMs,
                       uint32_t limitMs = kServiceAckLimitMs);

// Writes the first N bytes of the packet, N = the device's output report length
// (never more than the packet's 517). Logs nothing.
bool SendReport(HidDevice &dev, const CommandPacket &packet, uint32_t &written);

} // namespace korvex
