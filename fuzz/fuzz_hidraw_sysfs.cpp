// The hidraw backend's parsers of sysfs and uevent text, on any bytes, against
// plain references written from their rules.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/linux/hidraw_sysfs.h"
#include "fuzz/fuzz_check.h"

using namespace korvex;

namespace {

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isDec(char c) { return c >= '0' && c <= '9'; }

// 1 to maxDigits digits of the given kind, all of text, as a number.
std::optional<uint64_t> refNumber(std::string_view text, size_t maxDigits, bool hex)
{
    if (text.empty() || text.size() > maxDigits)
        return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (hex ? !isHex(c) : !isDec(c))
            return std::nullopt;
        const unsigned d = isDec(c) ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
        v = v * (hex ? 16 : 10) + d;
    }
    return v;
}

std::vector<UeventEntry> refUevent(std::string_view text)
{
    std::vector<UeventEntry> out;
    size_t start = 0;
    while (start < text.size() && out.size() < kMaxUeventEntries) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0)
            continue;
        std::string value(line.substr(eq + 1));
        if (!value.empty() && value.back() == '\r')
            value.pop_back();
        out.push_back({std::string(line.substr(0, eq)), value});
    }
    return out;
}

std::optional<HidIdFields> refHidId(std::string_view text)
{
    std::vector<std::string_view> groups;
    size_t start = 0;
    for (;;) {
        const size_t colon = text.find(':', start);
        groups.push_back(
            text.substr(start, colon == std::string_view::npos ? text.npos : colon - start));
        if (colon == std::string_view::npos)
            break;
        start = colon + 1;
    }
    if (groups.size() != 3)
        return std::nullopt;
    uint16_t v[3];
    for (size_t i = 0; i < 3; ++i) {
        const std::optional<uint64_t> n = refNumber(groups[i], 8, true);
        if (!n || *n > 0xFFFF)
            return std::nullopt;
        v[i] = uint16_t(*n);
    }
    return HidIdFields{v[0], v[1], v[2]};
}

std::string_view withoutOneNewline(std::string_view text)
{
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    return text;
}

std::optional<DevNumber> refDevNumber(std::string_view text)
{
    text = withoutOneNewline(text);
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    const std::optional<uint64_t> major = refNumber(text.substr(0, colon), 10, false);
    const std::optional<uint64_t> minor = refNumber(text.substr(colon + 1), 10, false);
    if (!major || !minor || *major > 0xFFFFFFFF || *minor > 0xFFFFFFFF)
        return std::nullopt;
    return DevNumber{unsigned(*major), unsigned(*minor)};
}

std::optional<uint16_t> refHex16(std::string_view text)
{
    const std::optional<uint64_t> v = refNumber(withoutOneNewline(text), 4, true);
    return v ? std::optional<uint16_t>(uint16_t(*v)) : std::nullopt;
}

std::string refNodeName(std::string_view path)
{
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    constexpr std::string_view kPrefix = "hidraw";
    if (name.substr(0, kPrefix.size()) != kPrefix)
        return {};
    if (!refNumber(name.substr(kPrefix.size()), 9, false))
        return {};
    return std::string(name);
}

// A USB port path by its plain rule: "<bus>-<port>[.<port>]..." with 1 to 7
// ports, every number 1 to 3 decimal digits.
bool refUsbPortName(std::string_view name)
{
    const size_t dash = name.find('-');
    if (dash == std::string_view::npos || !refNumber(name.substr(0, dash), 3, false))
        return false;
    std::string_view rest = name.substr(dash + 1);
    for (int ports = 1; ports <= 7; ++ports) {
        const size_t dot = rest.find('.');
        if (!refNumber(rest.substr(0, dot), 3, false))
            return false;
        if (dot == std::string_view::npos)
            return true;
        rest = rest.substr(dot + 1);
    }
    return false;
}

// The length a UTF-8 lead byte announces: 1 for ASCII, 2 to 4, 0 for a byte
// that cannot begin a character.
size_t sequenceLength(uint8_t b)
{
    if (b < 0x80)
        return 1;
    if (b >= 0xC0 && b < 0xE0)
        return 2;
    if (b >= 0xE0 && b < 0xF0)
        return 3;
    if (b >= 0xF0 && b < 0xF8)
        return 4;
    return 0;
}

bool isContinuation(char c) { return (uint8_t(c) & 0xC0) == 0x80; }

// The n - 1 bytes after position j (as far as the text goes) continue it.
bool continuedFor(std::string_view text, size_t j, size_t n)
{
    for (size_t k = j + 1; k < j + n && k < text.size(); ++k) {
        if (!isContinuation(text[k]))
            return false;
    }
    return true;
}

// Every byte before end belongs to a character: a lead byte followed by its
// continuation bytes (the last character may run past end).
bool wellFormedUpTo(std::string_view text, size_t end)
{
    for (size_t i = 0; i < end;) {
        const size_t n = sequenceLength(uint8_t(text[i]));
        if (n == 0 || !continuedFor(text, i, n))
            return false;
        i += n;
    }
    return true;
}

void checkDeviceString(std::string_view text)
{
    const std::string got = sysfsDeviceString(text);
    const size_t stop = text.find_first_of(std::string_view("\0\n\r", 3));
    const std::string_view line = text.substr(0, stop);
    FUZZ_CHECK(line.substr(0, got.size()) == got); // a prefix of the first line
    if (line.size() <= kMaxSysfsStringBytes) {
        FUZZ_CHECK(got == line);
        return;
    }
    FUZZ_CHECK(got.size() <= kMaxSysfsStringBytes);
    // A character that begins before the limit and ends after it goes whole.
    for (size_t j = kMaxSysfsStringBytes - 3; j < kMaxSysfsStringBytes; ++j) {
        const size_t n = sequenceLength(uint8_t(line[j]));
        if (n > 1 && j + n > kMaxSysfsStringBytes && continuedFor(line, j, n))
            FUZZ_CHECK(got.size() <= j);
    }
    // Text made of whole characters loses at most the one that straddles the limit.
    if (wellFormedUpTo(line, kMaxSysfsStringBytes))
        FUZZ_CHECK(got.size() + 3 >= kMaxSysfsStringBytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);

    const std::vector<UeventEntry> entries = parseUevent(text);
    const std::vector<UeventEntry> want = refUevent(text);
    FUZZ_CHECK(entries.size() == want.size());
    for (size_t i = 0; i < want.size(); ++i)
        FUZZ_CHECK(entries[i].key == want[i].key && entries[i].value == want[i].value);

    std::vector<std::string> keys = {"HID_ID", "HID_NAME", "HID_UNIQ", "DEVNAME"};
    if (!want.empty())
        keys.push_back(want.back().key);
    for (const std::string &key : keys) {
        const std::optional<std::string> got = ueventValue(text, key);
        std::optional<std::string> expected;
        for (const UeventEntry &e : want) {
            if (e.key == key) {
                expected = e.value;
                break;
            }
        }
        // Past the entry limit the rules leave the answer open.
        if (want.size() < kMaxUeventEntries || expected)
            FUZZ_CHECK(got == expected);
        if (got)
            (void)parseHidId(*got);
    }

    // The hid device's keys against the reference entries: the first HID_ID and
    // HID_NAME, the last HID_UNIQ.
    const HidUevent hid = parseHidUevent(text);
    std::optional<std::string> firstId, firstName, lastUniq;
    for (const UeventEntry &e : want) {
        if (e.key == "HID_ID" && !firstId)
            firstId = e.value;
        if (e.key == "HID_NAME" && !firstName)
            firstName = e.value;
        if (e.key == "HID_UNIQ")
            lastUniq = e.value;
    }
    if (want.size() < kMaxUeventEntries)
        FUZZ_CHECK(hid.id == firstId && hid.name == firstName && hid.uniq == lastUniq);

    const std::optional<HidIdFields> id = parseHidId(text);
    const std::optional<HidIdFields> wantId = refHidId(text);
    FUZZ_CHECK(id.has_value() == wantId.has_value());
    if (id)
        FUZZ_CHECK(id->bus == wantId->bus && id->vendor == wantId->vendor
                   && id->product == wantId->product);

    const std::optional<DevNumber> dev = parseDevNumber(text);
    const std::optional<DevNumber> wantDev = refDevNumber(text);
    FUZZ_CHECK(dev.has_value() == wantDev.has_value());
    if (dev)
        FUZZ_CHECK(dev->major == wantDev->major && dev->minor == wantDev->minor);

    FUZZ_CHECK(parseSysfsHex16(text) == refHex16(text));
    FUZZ_CHECK(hidrawNodeName(text) == refNodeName(text));
    FUZZ_CHECK(isUsbPortName(text) == refUsbPortName(text));
    checkDeviceString(text);
    return 0;
}
