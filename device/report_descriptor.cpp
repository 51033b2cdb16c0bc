/*
 * Walks a HID report descriptor item by item and works out the longest input, output and feature
 * report of each top-level collection. run decodes a short item and passes it to the handler for
 * its type: global items change the current sizes and report ID, local items note the usage, and
 * main items open or close collections or add bits. Item order matters, since a main item uses the
 * state left by those before it. Bits become byte lengths only after the walk.
 */
#include "device/report_descriptor.h"

#include <array>
#include <map>

namespace korvex {

namespace {

// Item types and tags of the HID report descriptor's short items.
enum ItemType : uint8_t { kTypeMain = 0, kTypeGlobal = 1, kTypeLocal = 2 };

enum MainTag : uint8_t {
    kMainInput = 0x8,
    kMainOutput = 0x9,
    kMainCollection = 0xA,
    kMainFeature = 0xB,
    kMainEndCollection = 0xC,
};

enum GlobalTag : uint8_t {
    kGlobalUsagePage = 0x0,
    kGlobalReportSize = 0x7,
    kGlobalReportId = 0x8,
    kGlobalReportCount = 0x9,
    kGlobalPush = 0xA,
    kGlobalPop = 0xB,
};

constexpr uint8_t kLocalUsage = 0x0;
constexpr uint8_t kLongItemPrefix = 0xFE;
constexpr size_t kLongItemHeaderBytes = 3;
constexpr uint32_t kMaxReportId = 255;
constexpr uint64_t kMaxBits = UINT64_MAX;

enum ReportKind { kInput = 0, kOutput = 1, kFeature = 2, kReportKinds = 3 };

struct GlobalState {
    uint32_t usagePage = 0;
    uint32_t reportSizeBits = 0;
    uint32_t reportCount = 0;
    uint32_t reportId = 0;
};

// Bits per report ID for each report kind of one top-level collection.
struct CollectionBits {
    uint16_t usagePage = 0;
    uint16_t usage = 0;
    // Keyed by report ID, so the fields of one report add up even when fields of other reports
    // come between them.
    std::array<std::map<uint32_t, uint64_t>, kReportKinds> bits;
};

uint64_t saturatingAdd(uint64_t a, uint64_t b) { return (a > kMaxBits - b) ? kMaxBits : a + b; }

// Bits rounded up to bytes plus the report ID byte, saturated to 16 bits.
uint16_t reportBytes(uint64_t bits)
{
    // Dividing before rounding up avoids the wrap that adding 7 to a saturated total would cause.
    // 504 bits give 63 + 0 + 1 = 64 bytes; 12 bits give 1 + 1 + 1 = 3.
    const uint64_t bytes = bits / 8 + ((bits % 8) ? 1 : 0) + 1;
    return bytes > kMaxReportLengthBytes ? kMaxReportLengthBytes : uint16_t(bytes);
}

uint16_t longestReport(const std::map<uint32_t, uint64_t> &reports)
{
    uint16_t longest = 0;
    for (const auto &entry : reports) {
        const uint16_t bytes = reportBytes(entry.second);
        if (bytes > longest)
            longest = bytes;
    }
    return longest;
}

// Good for one descriptor: the members keep their values after run, so another descriptor needs a
// new object.
class DescriptorParser {
public:
    HidReportDescriptorInfo run(const uint8_t *desc, size_t len);

private:
    void onMain(uint8_t tag);
    void onGlobal(uint8_t tag, uint32_t value);
    void onLocal(uint8_t tag, uint32_t value, size_t dataBytes);
    void addReportBits(ReportKind kind);

    HidReportDescriptorInfo info_;
    GlobalState global_;
    std::vector<GlobalState> stack_;
    std::vector<CollectionBits> collections_;
    bool inTopLevel_ = false; // collections_.back() is the open top-level collection
    size_t depth_ = 0;
    bool haveUsage_ = false; // the first Usage since the last main item
    uint16_t usagePage_ = 0;
    uint16_t usage_ = 0;
};

HidReportDescriptorInfo DescriptorParser::run(const uint8_t *desc, size_t len)
{
    static constexpr std::array<size_t, 4> kDataBytes = {0, 1, 2, 4};
    size_t pos = 0;
    while (desc && pos < len) {
        const uint8_t prefix = desc[pos];
        // Must come before the short-item decoding, which would take 0xFE for an item with two
        // data bytes and leave pos inside the long one. The header length is tested first so that
        // desc[pos + 1] lies within len.
        if (prefix == kLongItemPrefix) {
            // Long item: prefix, data size, tag, data. Carries nothing we count.
            if (len - pos < kLongItemHeaderBytes
                || len - pos - kLongItemHeaderBytes < desc[pos + 1]) {
                info_.malformed = true;
                break;
            }
            pos += kLongItemHeaderBytes + desc[pos + 1];
            continue;
        }
        const size_t dataBytes = kDataBytes[prefix & 0x3];
        if (len - pos - 1 < dataBytes) {
            info_.malformed = true;
            break;
        }
        // Data bytes are little-endian: 06 00 FF has two data bytes, type 1 (global) and tag 0, so
        // it sets the usage page to 0xFF00.
        uint32_t value = 0;
        for (size_t i = 0; i < dataBytes; ++i)
            value |= uint32_t(desc[pos + 1 + i]) << (8 * i);
        const uint8_t type = (prefix >> 2) & 0x3;
        const uint8_t tag = prefix >> 4;
        if (type == kTypeMain)
            onMain(tag);
        else if (type == kTypeGlobal)
            onGlobal(tag, value);
        else if (type == kTypeLocal)
            onLocal(tag, value, dataBytes);
        pos += 1 + dataBytes;
    }

    // Also runs after a malformed stop, so collections then holds what was read up to that point,
    // while deviceLengths returns zeros.
    for (const CollectionBits &c : collections_) {
        HidTopLevelCollection out;
        out.usagePage = c.usagePage;
        out.usage = c.usage;
        out.lengths.input = longestReport(c.bits[kInput]);
        out.lengths.output = longestReport(c.bits[kOutput]);
        out.lengths.feature = longestReport(c.bits[kFeature]);
        info_.collections.push_back(out);
    }
    return info_;
}

void DescriptorParser::onMain(uint8_t tag)
{
    switch (tag) {
    case kMainInput:
        addReportBits(kInput);
        break;
    case kMainOutput:
        addReportBits(kOutput);
        break;
    case kMainFeature:
        addReportBits(kFeature);
        break;
    case kMainCollection:
        // Only an outermost collection gets an entry; fields in nested ones count toward it.
        if (depth_ == 0) {
            CollectionBits c;
            c.usagePage = haveUsage_ ? usagePage_ : uint16_t(global_.usagePage);
            c.usage = haveUsage_ ? usage_ : 0;
            collections_.push_back(std::move(c));
            inTopLevel_ = true;
        }
        ++depth_;
        break;
    case kMainEndCollection:
        // Testing for 0 first keeps the unsigned depth_ from wrapping on a surplus End Collection.
        if (depth_ == 0) {
            info_.malformed = true;
        } else if (--depth_ == 0) {
            inTopLevel_ = false;
        }
        break;
    default:
        break;
    }
    // Cleared after the switch because the Collection case still reads the usage.
    haveUsage_ = false; // local items apply to one main item only
}

void DescriptorParser::onGlobal(uint8_t tag, uint32_t value)
{
    switch (tag) {
    case kGlobalUsagePage:
        global_.usagePage = value;
        break;
    case kGlobalReportSize:
        global_.reportSizeBits = value;
        break;
    case kGlobalReportCount:
        global_.reportCount = value;
        break;
    case kGlobalReportId:
        if (value == 0 || value > kMaxReportId)
            info_.malformed = true;
        global_.reportId = value;
        info_.numberedReports = true;
        break;
    case kGlobalPush:
        if (stack_.size() >= kMaxGlobalStackDepth)
            info_.malformed = true;
        else
            stack_.push_back(global_);
        break;
    case kGlobalPop:
        if (stack_.empty()) {
            info_.malformed = true;
        } else {
            // Restores all four fields, so a Report ID set since the Push is undone too, while
            // numberedReports stays true.
            global_ = stack_.back();
            stack_.pop_back();
        }
        break;
    default:
        break;
    }
}

void DescriptorParser::onLocal(uint8_t tag, uint32_t value, size_t dataBytes)
{
    if (tag != kLocalUsage || haveUsage_)
        return;
    // A four-byte Usage carries its own usage page in the upper half.
    usagePage_ = dataBytes == 4 ? uint16_t(value >> 16) : uint16_t(global_.usagePage);
    // For the four-byte value 0x00010006 the page is 0x0001 and the usage 0x0006.
    usage_ = uint16_t(value & 0xFFFF);
    haveUsage_ = true;
}

void DescriptorParser::addReportBits(ReportKind kind)
{
    if (!inTopLevel_) {
        // Main item outside any collection: count it in an unnamed collection.
        collections_.push_back(CollectionBits{});
        // depth_ stays 0, so further stray items join this entry, while a following Collection
        // still starts its own.
        inTopLevel_ = true;
    }
    // Widening one factor first keeps the product exact, as two 32-bit factors fit 64 bits.
    const uint64_t bits = uint64_t(global_.reportSizeBits) * global_.reportCount;
    // The first use of an ID creates its total at 0, so even a field of zero bits makes the report
    // exist, with a length of 1 for the ID byte.
    uint64_t &total = collections_.back().bits[kind][global_.reportId];
    total = saturatingAdd(total, bits);
}

} // namespace

HidReportLengths HidReportDescriptorInfo::deviceLengths() const
{
    if (malformed || collections.empty())
        return {};
    return collections.front().lengths;
}

HidCaps HidReportDescriptorInfo::caps() const
{
    const HidReportLengths l = deviceLengths();
    HidCaps caps;
    caps.InputReportByteLength = l.input;
    caps.OutputReportByteLength = l.output;
    caps.FeatureReportByteLength = l.feature;
    return caps;
}

HidReportDescriptorInfo parseReportDescriptor(const uint8_t *desc, size_t len)
{
    return DescriptorParser().run(desc, len);
}

} // namespace korvex
