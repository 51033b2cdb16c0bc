/*
 * Turns the text that sysfs and uevents hold about hidraw devices into typed values. parseUevent
 * splits the lines, and both ueventValue and parseHidUevent search its entries; the raw strings
 * they return are in the form that parseHidId and sysfsDeviceString take. The number parsers share
 * two digit helpers that check the length before adding anything up, so the 64-bit value cannot
 * wrap. No state is kept between calls.
 */
#include "device/linux/hidraw_sysfs.h"

namespace korvex {

namespace {

constexpr size_t kMaxHexGroupDigits = 8;
constexpr size_t kMaxDecimalDigits = 10;
constexpr size_t kMaxHex16Digits = 4;
constexpr size_t kMaxNodeNumberDigits = 9;
constexpr std::string_view kHidrawPrefix = "hidraw";

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// 1..maxDigits hex digits, nothing else; value in out.
bool parseHexNumber(std::string_view text, size_t maxDigits, uint64_t &out)
{
    // The length test bounds the value: with the largest limit used here, 8 digits, v reaches at
    // most 0xFFFFFFFF. out is written only on success.
    if (text.empty() || text.size() > maxDigits)
        return false;
    uint64_t v = 0;
    for (const char c : text) {
        const int d = hexDigitValue(c);
        if (d < 0)
            return false;
        v = v * 16 + uint64_t(d);
    }
    out = v;
    return true;
}

// 1..maxDigits decimal digits, nothing else; value in out.
bool parseDecimalNumber(std::string_view text, size_t maxDigits, uint64_t &out)
{
    // Ten digits reach 9999999999, which fits 64 bits but not 32, so parseDevNumber checks the
    // range itself.
    if (text.empty() || text.size() > maxDigits)
        return false;
    uint64_t v = 0;
    for (const char c : text) {
        if (!isDecimalDigit(c))
            return false;
        v = v * 10 + uint64_t(c - '0');
    }
    out = v;
    return true;
}

std::string_view withoutOneTrailingNewline(std::string_view text)
{
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    return text;
}

// Index of the first byte at or below limit that does not continue a UTF-8
// sequence, so that cutting there keeps every sequence that began before it whole
// or drops it whole.
size_t utf8CutPoint(std::string_view text, size_t limit)
{
    // limit must be less than text.size(), because text[limit] is read first. If a three-byte
    // character starts at 511 and limit is 512, byte 512 is a continuation byte, so the cut moves
    // to 511 and the character is dropped whole.
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

} // namespace

std::vector<UeventEntry> parseUevent(std::string_view text)
{
    std::vector<UeventEntry> entries;
    size_t pos = 0;
    while (pos < text.size() && entries.size() < kMaxUeventEntries) {
        const size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos,
                                            end == std::string_view::npos ? text.npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0)
            continue;
        // For "KEY=" eq + 1 equals line.size(), which substr accepts and turns into an empty
        // value.
        entries.push_back({std::string(line.substr(0, eq)), std::string(line.substr(eq + 1))});
    }
    return entries;
}

std::optional<std::string> ueventValue(std::string_view text, std::string_view key)
{
    for (UeventEntry &e : parseUevent(text)) {
        if (e.key == key)
            return std::move(e.value);
    }
    return std::nullopt;
}

HidUevent parseHidUevent(std::string_view text)
{
    HidUevent u;
    for (UeventEntry &e : parseUevent(text)) {
        // An empty value still fills the optional, so "HID_ID=" counts as the first and later
        // HID_ID lines are ignored. HID_UNIQ has no such test, so a later line overwrites an
        // earlier one.
        if (e.key == "HID_ID" && !u.id)
            u.id = std::move(e.value);
        else if (e.key == "HID_NAME" && !u.name)
            u.name = std::move(e.value);
        else if (e.key == "HID_UNIQ")
            u.uniq = std::move(e.value);
    }
    return u;
}

std::optional<HidIdFields> parseHidId(std::string_view value)
{
    const size_t first = value.find(':');
    if (first == std::string_view::npos)
        return std::nullopt;
    const size_t second = value.find(':', first + 1);
    if (second == std::string_view::npos)
        return std::nullopt;
    uint64_t fields[3] = {};
    const std::string_view groups[3] = {value.substr(0, first),
                                        value.substr(first + 1, second - first - 1),
                                        value.substr(second + 1)};
    for (int i = 0; i < 3; ++i) {
        // The digit limit leaves room for leading zeros, so the range needs its own test:
        // "000004B4" gives 0x04B4, while "00010000" has a legal length but gives 0x10000 and is
        // rejected. A third ':' ends up in the last group and fails there as a non-hex character.
        if (!parseHexNumber(groups[i], kMaxHexGroupDigits, fields[i]) || fields[i] > 0xFFFF)
            return std::nullopt;
    }
    return HidIdFields{uint16_t(fields[0]), uint16_t(fields[1]), uint16_t(fields[2])};
}

std::string sysfsDeviceString(std::string_view text)
{
    // The explicit length 3 is needed because the set starts with a NUL, where a plain C string
    // would end and leave nothing to search for.
    const size_t stop = text.find_first_of(std::string_view("\0\n\r", 3));
    if (stop != std::string_view::npos)
        text = text.substr(0, stop);
    if (text.size() > kMaxSysfsStringBytes)
        text = text.substr(0, utf8CutPoint(text, kMaxSysfsStringBytes));
    return std::string(text);
}

std::optional<DevNumber> parseDevNumber(std::string_view text)
{
    text = withoutOneTrailingNewline(text);
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    uint64_t major = 0;
    uint64_t minor = 0;
    if (!parseDecimalNumber(text.substr(0, colon), kMaxDecimalDigits, major)
        || !parseDecimalNumber(text.substr(colon + 1), kMaxDecimalDigits, minor)
        || major > 0xFFFFFFFFu || minor > 0xFFFFFFFFu)
        return std::nullopt;
    return DevNumber{unsigned(major), unsigned(minor)};
}

std::optional<uint16_t> parseSysfsHex16(std::string_view text)
{
    uint64_t v = 0;
    if (!parseHexNumber(withoutOneTrailingNewline(text), kMaxHex16Digits, v))
        return std::nullopt;
    return uint16_t(v);
}

std::string hidrawNodeName(std::string_view devPath)
{
    const size_t slash = devPath.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? devPath
                                                                  : devPath.substr(slash + 1);
    // The size test rejects a bare "hidraw" and the empty name left by a path ending in '/', so
    // digits below holds at least one character.
    if (name.size() <= kHidrawPrefix.size()
        || name.substr(0, kHidrawPrefix.size()) != kHidrawPrefix)
        return {};
    const std::string_view digits = name.substr(kHidrawPrefix.size());
    if (digits.size() > kMaxNodeNumberDigits)
        return {};
    for (const char c : digits) {
        if (!isDecimalDigit(c))
            return {};
    }
    return std::string(name);
}

namespace {

// One run of 1 to maxDigits decimal digits at the start of text; its length, 0 if none.
size_t digitRun(std::string_view text, size_t maxDigits)
{
    // The whole run is counted before it is compared, so an overlong one gives 0 and not a
    // shortened match: "1234-1" with a limit of 3 has no bus number.
    size_t n = 0;
    while (n < text.size() && isDecimalDigit(text[n]))
        ++n;
    return n <= maxDigits ? n : 0;
}

} // namespace

bool isUsbPortName(std::string_view name)
{
    constexpr size_t kMaxBusDigits = 3;
    constexpr size_t kMaxPortDigits = 3;
    constexpr int kMaxTiers = 7; // USB allows seven tiers below the root
    const size_t bus = digitRun(name, kMaxBusDigits);
    if (bus == 0 || bus >= name.size() || name[bus] != '-')
        return false;
    std::string_view rest = name.substr(bus + 1);
    // For "3-1.4.2" rest goes "1.4.2", "4.2", "2", and the last run fills it, giving true. In
    // "1-2:1.0" the ':' after the 2 gives false, and "1-2." leaves an empty rest whose run is 0.
    for (int tier = 0; tier < kMaxTiers; ++tier) {
        const size_t port = digitRun(rest, kMaxPortDigits);
        if (port == 0)
            return false;
        if (port == rest.size())
            return true;
        if (rest[port] != '.')
            return false;
        rest = rest.substr(port + 1);
    }
    return false;
}

} // namespace korvex
