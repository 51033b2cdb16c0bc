// The product's HID backend: the kernel's hidraw nodes for device I/O, libudev
// for the device list and change notifications, sysfs for the device details.
#pragma once

#include <memory>

#include "device/hid_backend.h"

namespace korvex {

std::unique_ptr<HidBackend> createLinuxHidBackend();

} // namespace korvex
