// The product's HID backend: hidapi (hidraw) for device I/O, libudev for the
// device list details and change notifications.
#pragma once

#include <memory>

#include "device/hid_backend.h"

namespace korvex {

std::unique_ptr<HidBackend> createLinuxHidBackend();

} // namespace korvex
