// korvex-sim --usb --vanish-in-chunk N: tells the gadget when the host's Nth
// download chunk (0x11, counted over every part) begins to arrive, so that it
// can stop reading its OUT endpoint there and leave the host's write of that
// chunk in flight. Pure: no I/O.
//
// Once the next chunk would be the Nth (armed()), the gadget reads only the
// first kHeadBytes of each packet that starts a report (the sequence byte and
// the code, as the unit sees them without the report ID) and asks
// startsVanish(); the HID gadget function keeps the rest of a packet read in
// part queued, so nothing more of that transfer is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvex {

class ChunkVanishTrigger {
public:
    static constexpr size_t kHeadBytes = 2; // sequence byte, code

    // chunk: the ordinal (1 = the first) of the chunk to vanish in; 0: never.
    explicit ChunkVanishTrigger(size_t chunk = 0) : chunk_(chunk) {}

    // The next report may be the chosen chunk: its head is to be looked at
    // before the report is read whole.
    bool armed() const { return chunk_ != 0 && !fired_ && chunksTaken_ + 1 == chunk_; }
    // The head of a report (at most kHeadBytes, as read); true once, when the
    // report is the chosen chunk. A head shorter than kHeadBytes is a whole,
    // short transfer and never is.
    bool startsVanish(const uint8_t *head, size_t len);
    // A whole report the unit took, report ID first: counts the chunks.
    void reportTaken(const std::vector<uint8_t> &report);

    bool fired() const { return fired_; }
    size_t chunk() const { return chunk_; }
    size_t chunksTaken() const { return chunksTaken_; }

private:
    size_t chunk_;
    size_t chunksTaken_ = 0;
    bool fired_ = false;
};

} // namespace korvex
