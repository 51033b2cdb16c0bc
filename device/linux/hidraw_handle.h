// One open hidraw node: reports are written with write(2) and read with
// poll(2) + read(2). Each handle has its own wake-up descriptor (an eventfd),
// so a read that waits can be ended from another thread at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <poll.h>
#include <sys/types.h>

#include "device/hid_backend.h"

namespace korvex {

// Opens the hidraw node at path for reading and writing. Only a character
// device that sysfs lists as that hidraw node is accepted (anything else:
// ENODEV). A failure keeps the errno (see openFailure()).
Result<std::unique_ptr<HidHandle>> openHidrawNode(const std::string &path);

// What the kernel says about an open hidraw descriptor: the device number it
// holds (an open descriptor keeps its minor even when the device goes) and the
// bus and IDs HIDIOCGRAWINFO reports.
struct OpenNodeFacts {
    unsigned major = 0;
    unsigned minor = 0;
    uint16_t bus = 0;
    uint16_t vendor = 0;
    uint16_t product = 0;
};
// Asks the kernel (fstat, HIDIOCGRAWINFO); std::nullopt with errno set on failure.
std::optional<OpenNodeFacts> probeHidrawDescriptor(int fd);
using NodeProbe = std::function<std::optional<OpenNodeFacts>(int fd)>;

// The device a list entry recorded.
struct HidrawIdentity {
    std::string devnode; // /dev/hidrawN
    std::string syspath; // /sys/devices/.../0003:04B4:00F8.000A/hidraw/hidrawN
    uint16_t bus = 0;
    uint16_t vendor = 0;
    uint16_t product = 0;
};

// True when facts (of a descriptor opened on expected.devnode) prove that it is
// the recorded device: /sys/dev/char/MAJOR:MINOR resolves to expected.syspath
// and the bus and IDs agree.
bool nodeIsRecordedDevice(const HidrawIdentity &expected, const OpenNodeFacts &facts);

// Opens expected.devnode and proves with probe that the descriptor belongs to
// the recorded device. Another device at the node: DeviceChanged, nothing
// written. No device there: Removed with ENODEV.
Result<std::unique_ptr<HidHandle>> openHidrawDevice(const HidrawIdentity &expected,
                                                    const NodeProbe &probe);

// The system calls a handle makes on its node, as the kernel's read(2),
// write(2) and poll(2) make them (a result, errno on failure). Tests put in
// fakes to play what a real node does only at the worst moment: a write that
// finds the node full, a node that says it is ready and still refuses, the
// errors of a device that is being unplugged.
struct HidrawSystemCalls {
    std::function<ssize_t(int fd, void *buf, size_t len)> read;
    std::function<ssize_t(int fd, const void *buf, size_t len)> write;
    std::function<int(pollfd *fds, nfds_t count, int timeoutMs)> poll;
};
HidrawSystemCalls kernelSystemCalls();

// A handle on an open descriptor (taken over, closed by the handle or on
// failure). The descriptor should not block; hidraw nodes are opened so.
Result<std::unique_ptr<HidHandle>> adoptHidrawDescriptor(int fd);
// The same, with the system calls the handle makes on fd.
Result<std::unique_ptr<HidHandle>> adoptHidrawDescriptor(int fd, HidrawSystemCalls calls);

} // namespace korvex
