// Parsers for the text the kernel publishes about hidraw nodes in sysfs and in
// uevents. Pure functions: no I/O, no globals, no Qt. Every function accepts any
// byte sequence (NUL bytes, invalid UTF-8, missing line breaks, huge or empty
// input), never reads outside the string_view it is given and never throws for
// malformed text (only std::bad_alloc can escape, as from any allocation).
//
// Built as the static library target `hidraw_sysfs` (no dependencies), which the
// Linux backend links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// One KEY=value line of a uevent file.
struct UeventEntry {
    std::string key;
    std::string value;
};

// Bus and IDs of a HID device, as its HID_ID uevent value states them.
struct HidIdFields {
    uint16_t bus = 0;
    uint16_t vendor = 0;
    uint16_t product = 0;
};

// A character device number as a "dev" attribute states it.
struct DevNumber {
    unsigned major = 0;
    unsigned minor = 0;
};

// At most this many entries are taken from one uevent text; the rest is ignored.
constexpr size_t kMaxUeventEntries = 512;
// Longest device string kept (bytes of UTF-8); a longer one is cut at a
// character boundary at or below this length.
constexpr size_t kMaxSysfsStringBytes = 512;

// Splits uevent text into its KEY=value lines, in order.
// - Lines end at '\n'; a last line without '\n' counts too.
// - The key is everything before the line's first '='; the value everything
//   after it, verbatim (it may hold '=', blanks and any other byte) except that
//   one trailing '\r' is removed.
// - A line without '=' or with an empty key is skipped.
// - After kMaxUeventEntries entries the rest of the text is ignored.
std::vector<UeventEntry> parseUevent(std::string_view text);

// The value of the first line whose key equals key exactly (case-sensitive),
// per parseUevent's rules; std::nullopt when no line has that key. An empty
// value ("KEY=") is returned as an empty string, not as nullopt.
std::optional<std::string> ueventValue(std::string_view text, std::string_view key);

// What a hid device's uevent tells about it. The kernel writes the device's
// keys in a fixed order (HID_ID, HID_NAME, HID_PHYS, HID_UNIQ, MODALIAS), and a
// name or phys string may hold a line break, so that it can seem to add
// lines of its own ("...\nHID_UNIQ=forged"). Such a line can only stand after
// the real HID_ID and before the real HID_UNIQ: the id is taken from the
// first HID_ID line and the serial from the last HID_UNIQ line.
struct HidUevent {
    std::optional<std::string> id;   // raw HID_ID value
    std::optional<std::string> name; // raw HID_NAME value (first line)
    std::optional<std::string> uniq; // raw HID_UNIQ value (last line)
};
HidUevent parseHidUevent(std::string_view text);

// Parses a HID_ID value: three groups of hexadecimal digits separated by ':'
// ("0003:000004B4:000000F8" -> bus 0x0003, vendor 0x04B4, product 0x00F8).
// Each group holds 1 to 8 digits (either case) and its value must fit in 16
// bits. Nothing else may stand in the text (no blanks, signs, "0x" or trailing
// line break). std::nullopt for anything else.
std::optional<HidIdFields> parseHidId(std::string_view value);

// A device string from sysfs text: a HID_NAME or HID_UNIQ value or the content
// of a USB device's manufacturer/product/serial attribute. The text is cut at
// its first NUL, '\n' or '\r'; longer than kMaxSysfsStringBytes it is cut
// further, never inside a UTF-8 sequence that began before the limit. All
// other bytes, blanks included, are kept as they are (the result need not be
// valid UTF-8; callers decode it leniently).
std::string sysfsDeviceString(std::string_view text);

// Parses a "dev" attribute: decimal major, ':', decimal minor, optionally one
// trailing '\n' ("244:3\n"). Each number is 1 to 10 digits and at most
// 0xFFFFFFFF. std::nullopt for anything else.
std::optional<DevNumber> parseDevNumber(std::string_view text);

// Parses a 16-bit hexadecimal attribute such as a USB device's bcdDevice
// ("0100\n"): 1 to 4 hex digits, optionally one trailing '\n'. std::nullopt for
// anything else.
std::optional<uint16_t> parseSysfsHex16(std::string_view text);

// The node name of a hidraw device path: the part after the last '/' when it
// is "hidraw" followed by 1 to 9 decimal digits ("/dev/hidraw3" -> "hidraw3");
// an empty string for anything else. The result is safe to append to a sysfs
// folder path (no '/', no "..").
std::string hidrawNodeName(std::string_view devPath);

// Whether name is a USB device's port path as the kernel names it: the bus
// number, '-', then one to seven port numbers joined by '.' ("1-2", "3-1.4.2"),
// each of 1 to 3 digits. A root hub ("usb1"), an interface ("1-2:1.0") and
// anything else are not.
bool isUsbPortName(std::string_view name);

} // namespace korvex
