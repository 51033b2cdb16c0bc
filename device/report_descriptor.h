// HID report descriptor parsing: the report lengths a device's descriptor
// declares, counted the way Windows' HID parser counts them (HidP_GetCaps).
//
// Rules:
// - Only the main items Input, Output and Feature add bits: Report Size x Report
//   Count of the global state at that item, to the report of the current Report ID
//   (0 while no Report ID item has been seen) and of that kind.
// - A report's length in bytes is its bits rounded up to whole bytes plus one byte
//   for the report ID, which is counted also for unnumbered reports.
// - Lengths are kept per top-level collection: the input length of a collection is
//   the longest input report among the Report IDs used inside that collection;
//   likewise output and feature. A kind the collection has no report of is 0.
// - The device's lengths are those of its FIRST top-level collection. Windows makes
//   one device per top-level collection; the first is the one whose usage page and
//   usage come first in the descriptor, which is the pair a hidraw node reports.
//
// Descriptor bytes come from the device and are treated as untrusted input: the
// parser never reads past len, saturates its arithmetic, bounds the Push depth and
// reports a descriptor it could not read to the end as malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "device/hid_types.h"

namespace korvex {

// Report lengths in bytes, report ID byte included; 0 = no report of that kind.
// Lengths that would not fit 16 bits saturate at kMaxReportLengthBytes.
struct HidReportLengths {
    uint16_t input = 0;
    uint16_t output = 0;
    uint16_t feature = 0;

    bool operator==(const HidReportLengths &) const = default;
};

constexpr uint16_t kMaxReportLengthBytes = 0xFFFF;
// Deeper Push nesting than this marks the descriptor malformed.
constexpr size_t kMaxGlobalStackDepth = 64;

// One top-level collection: its usage and the longest report of each kind in it.
struct HidTopLevelCollection {
    uint16_t usagePage = 0;
    uint16_t usage = 0;
    HidReportLengths lengths;
};

struct HidReportDescriptorInfo {
    // Top-level collections in descriptor order. Main items outside any
    // collection are counted in a collection of usage page 0, usage 0.
    std::vector<HidTopLevelCollection> collections;
    // Any Report ID item anywhere: the device's reports start with a report ID
    // byte on the wire and in hidraw reads.
    bool numberedReports = false;
    // The descriptor ends inside an item, pops more than it pushes, closes more
    // collections than it opens, nests Push too deep or uses Report ID 0 or > 255.
    bool malformed = false;

    // The device's lengths: those of the first top-level collection; all 0 when
    // there is none or the descriptor is malformed.
    HidReportLengths deviceLengths() const;
    // deviceLengths() as the caps of a device.
    HidCaps caps() const;
};

HidReportDescriptorInfo parseReportDescriptor(const uint8_t *desc, size_t len);

} // namespace korvex
