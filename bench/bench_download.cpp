// The FPGA image upgrade (part2) of a 64 KiB bitstream over a unit session on
// the model-backed fake unit, on the real clock: the product's link reads the
// unit's handle with a deadline on the session's thread. Prints the wall time
// against the protocol floor ((chunks + 6) x 50 ms: every acknowledgement is
// noticed at the end of a 50 ms step) and the process CPU time against the
// wall time.
//
//   bench_download [runs]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "bench/bench_support.h"
#include "device/event_pump.h"
#include "device/unit_link.h"
#include "device/unit_session.h"
#include "sim/fake_hid_backend.h"
#include "sim/fake_korvex_device.h"
#include "upgrade/procedures.h"

using namespace korvex;
using namespace korvex::bench;

namespace {

// The unit as the backend lists it, opened as a front end opens it.
std::unique_ptr<HandleLink> openUnit(FakeHidBackend &backend, const FakeKorvexDevice &device)
{
    for (const HidDeviceInfo &info : backend.enumerate()) {
        if (info.path != device.path())
            continue;
        Result<std::unique_ptr<HandleLink>> link = HandleLink::open(backend, info);
        if (link.ok())
            return std::move(link.value);
        std::fprintf(stderr, "cannot open the fake unit: %s\n", qPrintable(link.error.message()));
        return nullptr;
    }
    std::fprintf(stderr, "the fake unit is not listed\n");
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

    QTemporaryDir dir;
    const QByteArray bitstream = writeBitstream(dir.filePath(QStringLiteral("bench.bit")));
    if (bitstream.isEmpty())
        return 1;

    FakeHidBackend backend;           // real monotonic clock
    FakeKorvexDevice device(backend); // answers at once
    device.plug();
    const std::unique_ptr<HandleLink> link = openUnit(backend, device);
    if (!link)
        return 1;
    SteadyClock clock;
    SessionEvents events; // nothing is shown
    UnitSession session(*link, clock, events);

    const int chunks = chunkCount();
    const double floorMs = protocolFloorMs();
    std::printf("bitstream %d bytes, %d chunks, protocol floor %.0f ms\n", kBitstreamBytes, chunks,
                floorMs);
    // The same number of bare 50 ms waits: what the machine's scheduling
    // costs without any unit traffic.
    {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < chunks + kCommandsBesideChunks; ++i)
            (void)session.waitFor(kPumpStepMs);
        const double ms = msSince(t0);
        std::printf("baseline: %d bare waits took %.1f ms = %.2f%% of floor\n",
                    chunks + kCommandsBesideChunks, ms, 100.0 * ms / floorMs);
    }
    int failures = 0;
    for (int run = 1; run <= runs; ++run) {
        const double cpu0 = cpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        const Result<UpgradedParts> result = programPart(session, bitstream, ImagePart::Part2);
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
