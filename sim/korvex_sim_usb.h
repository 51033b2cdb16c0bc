// korvex-sim --usb: units as HID gadgets on dummy_hcd (usb_gadget_sim_device.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/command_log.h"
#include "sim/korvex_device_model.h"
#include "sim/usb_gadget_sim_device.h"

namespace korvex {

struct UsbRunOptions {
    UsbGadgetSetup setup;
    size_t units = 0; // --hub N: N units (serials SERIAL-1..N), each at its own port
    uint32_t delayMs = 0;
    size_t unplugAfter = 0;
    int readBackCount = -1;
    ReadBackMode readBackMode = ReadBackMode::Region;
    size_t wrongByteAt = SIZE_MAX;
    std::string dumpDir;
    CommandLog *commandLog = nullptr; // --command-log: every unit writes its commands there
};

// Plugs the units in, serves them until SIGTERM/SIGINT/SIGHUP (sigFd), a
// unit's --unplug-after or the end of its --vanish-in-chunk wait, then unplugs
// them all at once (a soft disconnect), removes the gadgets and saves the
// dumps. The exit status of korvex-sim.
int runUsbUnits(const UsbRunOptions &options, int sigFd);

} // namespace korvex
