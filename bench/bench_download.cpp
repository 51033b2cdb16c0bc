// Download of a 64 KiB bitstream against the model-backed fake device, on the
// real clock and the real Qt event pump. Prints the wall time against the
// protocol floor ((chunks + 6) x 50 ms: every acknowledgement is noticed at the
// end of a 50 ms step) and the process CPU time against the wall time.
//
//   bench_download [runs]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include "device/command_channel.h"
#include "device/event_pump.h"
#include "device/hid_controller.h"
#include "sim/fake_hid_backend.h"
#include "sim/fake_korvex_device.h"
#include "upgrade/procedures.h"

using namespace korvex;

namespace {

constexpr int kBitstreamBytes = 64 * 1024;
constexpr int kCommandsBesideChunks = 6;   // 15 12 10 ... 13 17 16

// The window as the procedures see it, without widgets.
class BenchHost final : public ProcedureHost {
public:
    explicit BenchHost(HidController &ctl) : ctl_(ctl) {}
    void AddToHistory(const QString &line) override { lines.append(line); }
    bool DebugMode() const override { return false; }
    void SetLoadButtonsVisible(bool) override {}
    HidDevice *SelectHidDevice(uint16_t vid, uint16_t pid, uint16_t rxBufSize) override
    {
        HidDevice *dev = nullptr;
        if (!ctl_.CheckOutByID(dev, vid, pid) || !dev)
            return nullptr;
        if (int(dev->Caps().InputReportByteLength) != int(rxBufSize) + 1) {
            ctl_.CheckIn(dev);
            return nullptr;
        }
        return dev;
    }
    void ButtonEnabled(bool) override {}
    QString FileName() const { return fileName_; }
    void SetFileName(const QString &path) override { fileName_ = path; }
    void SetReportIdText(const QString &) override {}
    void SetProgressMax(ProgressBarId bar, int max) override { max_[int(bar)] = max; }
    int ProgressMax(ProgressBarId bar) const override { return max_[int(bar)]; }
    void SetProgressPosition(ProgressBarId bar, int pos) override { pos_[int(bar)] = pos; }
    int ProgressPosition(ProgressBarId bar) const override { return pos_[int(bar)]; }
    void StepProgress(ProgressBarId bar, int delta) override { pos_[int(bar)] += delta; }
    void BeginDownload() override { lines.clear(); }
    void EndDownload() override {}
    void SetProgramButtons(bool, bool) override {}

    QStringList lines;

private:
    HidController &ctl_;
    QString fileName_;
    int max_[2]{};
    int pos_[2]{};
};

double cpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto sec = [](const timeval &tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

    QTemporaryDir dir;
    const QString bitPath = dir.filePath(QStringLiteral("bench.bit"));
    QByteArray bitstream(kBitstreamBytes, Qt::Uninitialized);
    for (int i = 0; i < kBitstreamBytes; ++i)
        bitstream[i] = char((i * 31 + i / 509) & 0xFF);
    bitstream[0] = char(0xFF);
    bitstream[1] = char(0x00);
    QFile f(bitPath);
    if (!f.open(QIODevice::WriteOnly) || f.write(bitstream) != bitstream.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(bitPath));
        return 1;
    }
    f.close();

    FakeHidBackend backend;                 // real monotonic clock
    HidController ctl(backend);
    FakeKorvexDevice device(backend);       // answers at once
    device.plug();
    QCoreApplication::processEvents();
    ctl.Scan();

    SteadyClock clock;
    QtEventPump pump;
    BenchHost host(ctl);
    CommandChannel channel(clock, pump, host);
    Procedures procedures(ctl, channel, host);

    const int chunks = (kBitstreamBytes + int(kMaxPayload) - 1) / int(kMaxPayload);
    const double floorMs = double(chunks + kCommandsBesideChunks) * kPumpStepMs;
    std::printf("bitstream %d bytes, %d chunks, protocol floor %.0f ms\n", kBitstreamBytes,
                chunks, floorMs);
    // The same number of bare 50 ms pump steps: what the machine's scheduling
    // costs without any device traffic.
    {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < chunks + kCommandsBesideChunks; ++i)
            channel.PumpDelay(int32_t(kPumpStepMs));
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        std::printf("baseline: %d bare pump steps took %.1f ms = %.2f%% of floor\n",
                    chunks + kCommandsBesideChunks, ms, 100.0 * ms / floorMs);
    }
    int failures = 0;
    for (int run = 1; run <= runs; ++run) {
        const double cpu0 = cpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        const ProcedureResult result = procedures.Download(bitPath);
        const double wallMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        const double cpuMs = (cpuSeconds() - cpu0) * 1000.0;
        const auto &flash = device.model().flash(FlashPart::Part2);
        const bool ok = result.ok() && result.partsDone == QStringList{QStringLiteral("part2")}
            && QByteArray(reinterpret_cast<const char *>(flash.data()), qsizetype(flash.size()))
                == bitstream;
        failures += ok ? 0 : 1;
        std::printf("run %d: %s wall %.1f ms = %.2f%% of floor (+%.2f%%), "
                    "CPU %.1f ms = %.2f%% of wall\n",
                    run, ok ? "ok    " : "FAILED", wallMs, 100.0 * wallMs / floorMs,
                    100.0 * (wallMs - floorMs) / floorMs, cpuMs, 100.0 * cpuMs / wallMs);
    }
    return failures == 0 ? 0 : 1;
}
