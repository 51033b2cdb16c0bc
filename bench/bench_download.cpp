// Download of a 64 KiB bitstream against the model-backed fake device, on the
// real clock and the real Qt event pump. Prints the wall time against the
// protocol floor ((chunks + 6) x 50 ms: every acknowledgement is noticed at the
// end of a 50 ms step) and the process CPU time against the wall time.
//
//   bench_download [runs]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "bench/bench_support.h"
#include "device/command_channel.h"
#include "device/event_pump.h"
#include "device/hid_controller.h"
#include "sim/fake_hid_backend.h"
#include "sim/fake_korvex_device.h"
#include "upgrade/headless_host.h"
#include "upgrade/procedures.h"

using namespace korvex;
using namespace korvex::bench;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

    QTemporaryDir dir;
    const QString bitPath = dir.filePath(QStringLiteral("bench.bit"));
    const QByteArray bitstream = writeBitstream(bitPath);
    if (bitstream.isEmpty())
        return 1;

    FakeHidBackend backend; // real monotonic clock
    HidController ctl(backend);
    FakeKorvexDevice device(backend); // answers at once
    device.plug();
    QCoreApplication::processEvents();
    ctl.Scan();

    SteadyClock clock;
    QtEventPump pump;
    HeadlessHost host(&ctl);
    CommandChannel channel(clock, pump, host);
    Procedures procedures(ctl, channel, host);

    const int chunks = chunkCount();
    const double floorMs = protocolFloorMs();
    std::printf("bitstream %d bytes, %d chunks, protocol floor %.0f ms\n", kBitstreamBytes, chunks,
                floorMs);
    // The same number of bare 50 ms pump steps: what the machine's scheduling
    // costs without any device traffic.
    {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < chunks + kCommandsBesideChunks; ++i)
            channel.PumpDelay(int32_t(kPumpStepMs));
        const double ms = msSince(t0);
        std::printf("baseline: %d bare pump steps took %.1f ms = %.2f%% of floor\n",
                    chunks + kCommandsBesideChunks, ms, 100.0 * ms / floorMs);
    }
    int failures = 0;
    for (int run = 1; run <= runs; ++run) {
        const double cpu0 = cpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        const Result<UpgradedParts> result = procedures.Download(bitPath);
        const double wallMs = msSince(t0);
        const double cpuMs = (cpuSeconds() - cpu0) * 1000.0;
        const auto &flash = device.model().flash(FlashPart::Part2);
        const bool ok = result.ok() && result.value.done == std::vector<ImagePart>{ImagePart::Part2}
                        && QByteArray(reinterpret_cast<const char *>(flash.data()),
                                      qsizetype(flash.size()))
                               == bitstream;
        failures += ok ? 0 : 1;
        std::printf("run %d: %s wall %.1f ms = %.2f%% of floor (+%.2f%%), "
                    "CPU %.1f ms = %.2f%% of wall\n",
                    run, ok ? "ok    " : "FAILED", wallMs, 100.0 * wallMs / floorMs,
                    100.0 * (wallMs - floorMs) / floorMs, cpuMs, 100.0 * cpuMs / wallMs);
    }
    return failures == 0 ? 0 : 1;
}
