// One open hidraw node: reports are written with write(2) and read with
// poll(2) + read(2). Each handle has its own wake-up descriptor (an eventfd),
// so a read that waits can be ended from another thread at once.
#pragma once

#include <memory>
#include <string>

#include "device/hid_backend.h"

namespace korvex {

// Opens the hidraw node at path for reading and writing. Only a character
// device that sysfs lists as that hidraw node is accepted (anything else:
// ENODEV). nullptr on failure, *error set to the errno value.
std::unique_ptr<HidHandle> openHidrawNode(const std::string &path, uint32_t *error);

} // namespace korvex
