// The product's HID backend: the kernel's hidraw nodes for device I/O, libudev
// for the device list and change notifications, sysfs for the device details.
#pragma once

#include <memory>

#include "device/hid_backend.h"
#include "device/linux/hidraw_handle.h"

namespace korvex {

std::unique_ptr<HidBackend> createLinuxHidBackend();
// The same with another way to learn what an open node is (tests on a fake
// sysfs tree, where the kernel cannot be asked); an empty probe asks the kernel.
std::unique_ptr<HidBackend> createLinuxHidBackend(NodeProbe probe);

} // namespace korvex
