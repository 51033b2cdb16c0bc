// korvex-sim's handling of the events the kernel's uhid driver hands out: one
// raw event in, the events to write back out. No I/O: the bytes come from a read
// of /dev/uhid (or anywhere else) and the answers are returned as the bytes of
// whole struct uhid_event records, ready for write(2) on /dev/uhid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/korvex_device_model.h"

namespace korvex {

// How a simulated uhid device shapes its answers.
struct UhidReplyRules {
    // Data bytes of each input report the device sends (its input report length
    // without the report ID). Cut to what one uhid event can carry (4096).
    size_t inputDataSize = kModelReplyDataSize;
    size_t dropEvery = 0; // the reply to every Nth command is not sent; 0: none
    size_t dropAfter = 0; // replies to commands from index N on are not sent; 0: none
};

// What an event was, for the simulator's own messages.
enum class UhidEventKind {
    Short, // fewer than the 4 bytes of the event's type: ignored
    Start,
    Stop,
    Open,
    Close,
    Output,    // an output report, handed to the model
    GetReport, // answered with an error (the device has no feature reports)
    SetReport, // answered with an error
    Other,     // a type this simulator does not handle: ignored
};

// One event to write to /dev/uhid, delayMs after the event that caused it.
struct UhidOutgoing {
    uint32_t delayMs = 0;
    std::vector<uint8_t> bytes; // one whole struct uhid_event
};

struct UhidEventResult {
    UhidEventKind kind = UhidEventKind::Short;
    size_t commandIndex = 0;          // Output: the model's index of this command
    bool refused = false;             // Output: the model refused the write
    bool unplug = false;              // Output: the device vanishes now (nothing to send)
    std::vector<UhidOutgoing> events; // in sending order
};

// Handles one event of len bytes as read from /dev/uhid. Accepts any bytes and
// any length (also 0, also longer than a struct uhid_event). As uhid defines it,
// a short event reads as if extended with zeros: no byte beyond len is read, a
// field beyond len counts as 0, and bytes beyond a struct uhid_event are
// ignored. An output report's size is capped at the event's room (4096).
// Output reports go to model (which counts them and may be set to fail); the
// answers follow rules. data may be null only when len is 0.
UhidEventResult handleUhidEvent(KorvexDeviceModel &model, const UhidReplyRules &rules,
                                const uint8_t *data, size_t len);

} // namespace korvex
