/*
 * Stores what a device procedure tells its host in plain fields that a test can read, and plugs
 * simulated devices for the controller to find. Each progress bar starts with a maximum of 0, so a
 * position set before SetProgressMax is clamped to 0. ButtonEnabled and SetProgramButtons write
 * the same two program flags, so the later call wins. In the rig, addDevice ends with a scan,
 * after which controllerDevice can look the device up by path.
 */
#include "support/fake_procedure_host.h"

#include <algorithm>
#include <cerrno>

#include <QCoreApplication>

#include "device/hid_controller.h"

namespace korvex {

void FakeProcedureHost::AddToHistory(const QString &line)
{
    history.append(line);
    visibleLog.append(line);
    // Runs after both lists have the line, so the callback already finds it there.
    if (onLine)
        onLine(line);
}

// Like the window: check out the first free device of that product ID, keep it
// only if its input report carries rxBufSize data bytes after the report ID.
Result<HidDevice *> FakeProcedureHost::SelectHidDevice(uint16_t vendorId, uint16_t productId,
                                                       uint16_t rxBufSize)
{
    ++selectCalls;
    selectedProductIds.push_back(productId);
    Result<HidDevice *> dev = HeadlessHost::SelectHidDevice(vendorId, productId, rxBufSize);
    // A failed selection is still counted above but leaves the previous currentDevice in place.
    if (dev.ok())
        currentDevice = dev.value;
    return dev;
}

void FakeProcedureHost::ButtonEnabled(bool enabled)
{
    buttonEnabledCalls.push_back(enabled);
    busy = !enabled;
    stopEnabled = !enabled;
    serviceEnabled = enabled;
    programFlashEnabled = enabled;
    programMainEnabled = enabled;
}

void FakeProcedureHost::SetFileName(const QString &path)
{
    fileName = path;
    fileNameHistory.append(path);
}

void FakeProcedureHost::SetProgressMax(ProgressBarId id, int max)
{
    Bar &b = barOf(id);
    // A negative maximum becomes 0, since std::clamp needs its upper bound not below the lower.
    b.max = std::max(0, max);
    b.pos = std::clamp(b.pos, 0, b.max);
}

void FakeProcedureHost::SetProgressPosition(ProgressBarId id, int pos)
{
    Bar &b = barOf(id);
    b.pos = std::clamp(pos, 0, b.max);
}

void FakeProcedureHost::StepProgress(ProgressBarId id, int delta)
{
    Bar &b = barOf(id);
    b.stepped += delta;
    // Added in 64 bits so a large delta cannot overflow int: at 90 of 100, a delta of 25 gives
    // 115, stored as 100.
    const long long next = (long long)b.pos + delta;
    b.pos = int(std::clamp<long long>(next, 0, b.max));
}

void FakeProcedureHost::BeginDownload()
{
    ++beginDownloadCount;
    downloadEnabled = false;
    flatButton2Visible = false;
    flatButton3Visible = false;
    visibleLog.clear();
}

void FakeProcedureHost::EndDownload()
{
    ++endDownloadCount;
    downloadEnabled = true;
    flatButton3Visible = false;
    flatButton2Visible = true;
}

void FakeProcedureHost::SetProgramButtons(bool mainEnabled, bool flashEnabled)
{
    programMainEnabled = mainEnabled;
    programFlashEnabled = flashEnabled;
}

FakeKorvexDevice &ProcedureRig::addDevice(uint16_t productId,
                                          const std::function<void(FakeKorvexDevice &)> &prepare)
{
    // Held by pointer, so returned references survive the vector growing.
    devices.push_back(std::make_unique<FakeKorvexDevice>(backend, productId));
    FakeKorvexDevice &dev = *devices.back();
    if (prepare)
        prepare(dev);
    dev.plug();
    scan();
    return dev;
}

void ProcedureRig::scan()
{
    QCoreApplication::processEvents();
    ctl.Scan();
}

HidDevice *ProcedureRig::controllerDevice(const FakeKorvexDevice &dev) const
{
    for (HidDevice *d : ctl.Devices()) {
        if (d->Path() == dev.path())
            return d;
    }
    return nullptr;
}

} // namespace korvex
