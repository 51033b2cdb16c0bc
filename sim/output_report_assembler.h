// A USB unit's side of its interrupt OUT endpoint: the host sends one output
// report as one transfer, cut into packets of at most the endpoint's packet
// size; a packet shorter than that ends the transfer. The gadget reads the
// packets one by one (each read of the HID gadget's node returns one request
// of at most its report length) and this puts each report back together, the
// way a unit that knows its report size does: a report is whole at its size or
// at the end of the transfer, whichever comes first. Bytes a host sends beyond
// the report's size are dropped up to the transfer's end. Pure: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace korvex {

class OutputReportAssembler {
public:
    // reportSize: data bytes of the output report (no report ID); packetSize:
    // the most one read returns (the endpoint's packet or the gadget's request).
    OutputReportAssembler(size_t reportSize, size_t packetSize);

    // Takes one read of len bytes. Returns the report once it is whole, report
    // ID 0 first (as a hidraw write carries it and the device model takes it);
    // an empty transfer (a zero-length packet alone) gives nothing.
    std::optional<std::vector<uint8_t>> take(const uint8_t *data, size_t len);

    // Reads taken for the report under way (0 between reports).
    size_t packetsPending() const { return packets_; }
    // The next read starts a report (not the rest of one, nor bytes of a
    // transfer that ran past its report).
    bool atReportStart() const { return packets_ == 0 && !discarding_; }
    // Bytes dropped so far because a transfer ran past the report's size.
    size_t droppedBytes() const { return dropped_; }

private:
    size_t reportSize_;
    size_t packetSize_;
    std::vector<uint8_t> report_; // report ID 0, then the data so far
    size_t packets_ = 0;
    bool discarding_ = false; // the report was whole; the transfer goes on
    size_t dropped_ = 0;
};

} // namespace korvex
