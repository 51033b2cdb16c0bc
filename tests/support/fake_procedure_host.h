// A headless stand-in for the main window as the device procedures see it:
// records every log line, the progress bars (clamped like the real ones), the
// busy state, the hand-over file name, the report ID box, the blink of the load
// buttons and the "Download" frame. SelectHidDevice works like the window's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QString>
#include <QStringList>

#include "device/command_channel.h"
#include "device/hid_controller.h"
#include "sim/fake_hid_backend.h"
#include "sim/fake_korvex_device.h"
#include "support/fake_time.h"
#include "upgrade/headless_host.h"
#include "upgrade/procedures.h"

namespace korvex {

class HidController;
class HidDevice;

// Builds on the window-less host: it records what that host drops.
class FakeProcedureHost final : public HeadlessHost {
public:
    struct Bar {
        int max = 0;
        int pos = 0;
        long long stepped = 0; // sum of every StepProgress delta, unclamped
    };

    explicit FakeProcedureHost(HidController *ctl = nullptr) : HeadlessHost(ctl) {}

    // --- ChannelHost ---
    void AddToHistory(const QString &line) override;
    void AddErrorToHistory(const QString &line) override { AddToHistory(line); }
    bool DebugMode() const override { return debugMode; }
    void AckWaitStep(int step) override { ackWaitSteps.push_back(step); }
    void AckWaitEnded() override { ackWaitSteps.push_back(kAckWaitEnd); }

    // --- ProcedureHost ---
    Result<HidDevice *> SelectHidDevice(uint16_t vendorId, uint16_t productId,
                                        uint16_t rxBufSize) override;
    void ButtonEnabled(bool enabled) override;
    QString FileName() const { return fileName; }
    void SetFileName(const QString &path) override;
    void SetReportIdText(const QString &text) override { reportIdText = text; }

    void SetProgressMax(ProgressBarId bar, int max) override;
    int ProgressMax(ProgressBarId bar) const override { return barOf(bar).max; }
    void SetProgressPosition(ProgressBarId bar, int pos) override;
    int ProgressPosition(ProgressBarId bar) const override { return barOf(bar).pos; }
    void StepProgress(ProgressBarId bar, int delta) override;

    void BeginDownload() override;
    void EndDownload() override;
    void SetProgramButtons(bool mainEnabled, bool flashEnabled) override;

    const Bar &bar(ProgressBarId id) const { return barOf(id); }

    // --- what the window would show ---
    QStringList history;    // HistoryListBox: every line ever logged
    QStringList visibleLog; // Memo1: cleared by BeginDownload
    // Every step of an acknowledgement wait, kAckWaitEnd where one ended.
    static constexpr int kAckWaitEnd = -1;
    std::vector<int> ackWaitSteps;

    bool busy = false;                    // between ButtonEnabled(false) and (true)
    bool stopEnabled = false;             // btnStop
    bool serviceEnabled = true;           // Wr FPGA, Save, Read Status, I2cRd
    bool programMainEnabled = true;       // Wr Main
    bool programFlashEnabled = true;      // Wr Flash
    std::vector<bool> buttonEnabledCalls; // every ButtonEnabled argument

    QString fileName;            // edtFileName
    QStringList fileNameHistory; // every SetFileName argument
    QString reportIdText;        // the raw console's ReportID box

    bool downloadEnabled = true; // btnOpenFile
    bool flatButton2Visible = true;
    bool flatButton3Visible = false;
    int beginDownloadCount = 0;
    int endDownloadCount = 0;

    HidDevice *currentDevice = nullptr; // CurrentDevice
    int selectCalls = 0;
    std::vector<uint16_t> selectedProductIds; // product IDs asked for, in order

    // Called after every logged line (tests act "at" a line: press Stop, ...).
    std::function<void(const QString &line)> onLine;

private:
    Bar &barOf(ProgressBarId id) { return id == ProgressBarId::Main ? main_ : flat_; }
    const Bar &barOf(ProgressBarId id) const { return id == ProgressBarId::Main ? main_ : flat_; }

    Bar main_;
    Bar flat_;
};

// The procedures as the tests drive them, the way the window does: the file
// comes from the host's edtFileName when the procedure starts. The errors are
// passed on.
class RigProcedures {
public:
    RigProcedures(HidController &ctl, CommandChannel &channel, FakeProcedureHost &host)
        : procs_(ctl, channel, host), host_(host)
    {
    }

    Result<UpgradedParts> ProgramMain() { return procs_.ProgramMain(host_.fileName); }
    Result<UpgradedParts> ProgramFlash() { return procs_.ProgramFlash(host_.fileName); }
    Result<UpgradedParts> Download(const QString &chosen) { return procs_.Download(chosen); }
    Error ProgramFpga() { return procs_.ProgramFpga(host_.fileName); }
    Error SaveFlash(const QString &target) { return procs_.SaveFlash(target, host_.fileName); }
    Error ReadStatus() { return procs_.ReadStatus(); }
    Error I2cRead() { return procs_.I2cRead(); }
    bool StatusCheckInPending() const { return procs_.StatusCheckInPending(); }
    void FinishStatusCheckIn() { procs_.FinishStatusCheckIn(); }
    bool StatusAnswered() const { return procs_.StatusAnswered(); }

    Procedures &core() { return procs_; }

private:
    Procedures procs_;
    FakeProcedureHost &host_;
};

// Everything a procedure needs, on the fake clock: the in-process backend, the
// HID controller, the headless host, the channel and the procedures. Devices
// added here are model-backed and go before the backend does.
struct ProcedureRig {
    explicit ProcedureRig(uint32_t startTickMs = 1000) : clock(startTickMs) {}

    // Plugs a model-backed Korvex device (adjust it in prepare before it is
    // plugged) and lets the controller see it.
    FakeKorvexDevice &addDevice(uint16_t productId = kKorvexProductIdA,
                                const std::function<void(FakeKorvexDevice &)> &prepare = {});
    // Lets queued change notifications run and rescans the device list.
    void scan();
    // The controller's device object for this fake device, nullptr if none.
    HidDevice *controllerDevice(const FakeKorvexDevice &dev) const;

    FakeClock clock;
    FakeHidBackend backend{&clock};
    FakePump pump{clock, &backend};
    HidController ctl{backend};
    FakeProcedureHost host{&ctl};
    CommandChannel channel{clock, pump, host};
    RigProcedures procedures{ctl, channel, host};
    std::vector<std::unique_ptr<FakeKorvexDevice>> devices;
};

// The parts' names, to compare with a table's column.
inline QStringList partNames(const std::vector<ImagePart> &parts)
{
    QStringList names;
    for (const ImagePart p : parts)
        names << imagePartName(p);
    return names;
}

} // namespace korvex
