// Whole-file reads of sysfs attributes, bounded in size. A device can vanish
// between any two calls; a read that fails is an ordinary result.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace korvex {

// Attribute texts (uevent, dev, strings) are at most a page; descriptors at most 4 KiB.
constexpr size_t kMaxSysfsAttributeBytes = size_t(64) * 1024;

// The content of the file at path, or std::nullopt when it cannot be opened or
// read (errno tells why) or holds more than maxBytes (errno = EFBIG).
std::optional<std::string> readSysfsFile(const std::string &path,
                                         size_t maxBytes = kMaxSysfsAttributeBytes);

} // namespace korvex
