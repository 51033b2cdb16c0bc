// The window as the procedures see it, without widgets: korvex-flash's runs,
// the benchmarks and the tests' recording host build on it. Log lines go to
// a callback, the progress bars are kept (clamped like the window's), buttons
// and the raw console do not exist, and SelectHidDevice checks out like the
// window (usable Korvex devices only).
#pragma once

#include <functional>

#include <QString>

#include "upgrade/procedures.h"

namespace korvex {

class HeadlessHost : public ProcedureHost {
public:
    explicit HeadlessHost(HidController *ctl = nullptr) : ctl_(ctl) {}
    void setController(HidController *ctl) { ctl_ = ctl; }

    // Where the lines go; isError for the lines that tell an error.
    std::function<void(const QString &line, bool isError)> onLog;
    // The main bar changed (position, maximum).
    std::function<void(int pos, int max)> onMainProgress;
    bool debugMode = false;

    // --- ChannelHost ---
    void AddToHistory(const QString &line) override;
    void AddErrorToHistory(const QString &line) override;
    bool DebugMode() const override { return debugMode; }

    // --- ProcedureHost ---
    Result<HidDevice *> SelectHidDevice(uint16_t vendorId, uint16_t productId,
                                        uint16_t rxBufSize) override;
    void ButtonEnabled(bool) override {}
    void SetFileName(const QString &path) override { fileName_ = path; }
    QString FileName() const { return fileName_; }
    void SetReportIdText(const QString &) override {}
    void SetProgressMax(ProgressBarId bar, int max) override;
    int ProgressMax(ProgressBarId bar) const override { return barOf(bar).max; }
    void SetProgressPosition(ProgressBarId bar, int pos) override;
    int ProgressPosition(ProgressBarId bar) const override { return barOf(bar).pos; }
    void StepProgress(ProgressBarId bar, int delta) override;
    void BeginDownload() override {}
    void EndDownload() override {}
    void SetProgramButtons(bool, bool) override {}

protected:
    struct Bar {
        int max = 0;
        int pos = 0;
    };
    Bar &barOf(ProgressBarId id) { return id == ProgressBarId::Main ? main_ : flat_; }
    const Bar &barOf(ProgressBarId id) const { return id == ProgressBarId::Main ? main_ : flat_; }
    HidController *controller() const { return ctl_; }

private:
    void changed(ProgressBarId id);

    HidController *ctl_;
    QString fileName_;
    Bar main_, flat_;
};

} // namespace korvex
