// Plugs a fake device and lets the controller see it at once.
#pragma once

#include <QString>

#include "device/hid_controller.h"
#include "sim/fake_hid_backend.h"

namespace korvex {

// Returns the controller's object for the new device (nullptr if the scan did
// not list it); *path receives the device's path when asked for.
inline HidDevice *plugAndScan(FakeHidBackend &backend, HidController &ctl, FakeDeviceSetup devSetup,
                              QString *path = nullptr)
{
    const QString p = backend.plug(std::move(devSetup));
    if (path)
        *path = p;
    ctl.Scan();
    for (HidDevice *d : ctl.Devices()) {
        if (d->Path() == p)
            return d;
    }
    return nullptr;
}

} // namespace korvex
