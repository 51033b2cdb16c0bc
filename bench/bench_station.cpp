// The station window with the real station engine and 32 in-process units that
// answer after 2 ms, offscreen: the time until every unit has passed against
// korvex-flash --all --fast on the same units, the share of time the GUI thread
// is busy during the run (progress redraws are coalesced), how long the window
// takes to be mapped from the program's start, and its memory when idle.
//
//   bench_station [runs]          targets: 1.10x, 10 %, 300 ms, 60 MB
#include <ctime>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <QApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "bench/bench_support.h"
#include "flash/flash_engine.h"
#include "flash/reporter.h"
#include "sim/fake_hid_backend.h"
#include "sim/fake_korvex_device.h"
#include "station/station_events.h"
#include "stationui/station_window.h"

using namespace korvex;
using namespace korvex::bench;

namespace {

constexpr int kUnits = 32;
constexpr uint32_t kUsbReplyMs = 2;
constexpr int kRunWaitMs = 300000;
constexpr double kTimeRatioTarget = 1.10;
constexpr double kBusyTarget = 0.10;
constexpr double kMappedTargetMs = 300;
constexpr double kIdleTargetMb = 60;

const auto kProcessStart = std::chrono::steady_clock::now();

// The units of one run, on one backend.
struct Bench {
    FakeHidBackend backend;
    std::vector<std::unique_ptr<FakeKorvexDevice>> units;
    Bench()
    {
        for (int i = 0; i < kUnits; ++i) {
            units.push_back(std::make_unique<FakeKorvexDevice>(backend));
            units.back()->devSetup().info.serialNumber = QStringLiteral("BENCH-%1").arg(i);
            units.back()->model().faults().replyDelayMs = kUsbReplyMs;
            units.back()->plug();
        }
    }
    bool allFlashed(const QByteArray &image) const
    {
        for (const auto &u : units) {
            const auto &got = u->model().flash(FlashPart::Part2);
            if (QByteArray(reinterpret_cast<const char *>(got.data()), qsizetype(got.size()))
                != image)
                return false;
        }
        return true;
    }
};

// CPU time of the calling thread (the GUI thread), in milliseconds.
double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

double residentMb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1;
}

// korvex-flash --all --fast download FILE on the same units.
double runFlash(const QString &file, const QByteArray &image, bool &ok)
{
    Bench bench;
    const QStringList args{QStringLiteral("--all"), QStringLiteral("--quiet"),
                           QStringLiteral("--fast"), QStringLiteral("download"), file};
    const flash::Options options = flash::parseCommandLine(args).value;
    flash::Reporter reporter(options, stdout, stderr, flash::ProgressStyle::None);
    flash::Engine engine(bench.backend, options, reporter);
    QSignalSpy done(&engine, &flash::Engine::finished);
    const auto t0 = std::chrono::steady_clock::now();
    engine.start();
    ok = done.wait(kRunWaitMs) && done.first().first().toInt() == 0;
    const double ms = msSince(t0);
    ok = ok && bench.allFlashed(image);
    return ms;
}

struct WindowRun {
    double ms = 0;
    double busy = 0; // share of the run's wall time
    bool ok = false;
};

// The same units through the station window: Start, every unit passes, Stop.
WindowRun runWindow(stationui::StationWindow &window, const QString &record,
                    const QByteArray &image)
{
    WindowRun r;
    Bench bench;
    auto engine = station::createStationEngine(bench.backend, window.sink());
    window.setRunner(engine.get());
    window.setRecordPath(record);
    QCoreApplication::processEvents();
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = threadCpuMs();
    // The totals count every unit since the window opened.
    const stationui::StationTotals before = window.board().totals();
    window.start();
    const auto finished = [&] {
        const stationui::StationTotals t = window.board().totals();
        return t.passed + t.failed - before.passed - before.failed >= kUnits;
    };
    const bool allDone = QTest::qWaitFor(finished, kRunWaitMs);
    r.ms = msSince(t0);
    r.busy = (threadCpuMs() - cpu0) / r.ms;
    r.ok = allDone && window.board().totals().passed - before.passed == kUnits
           && bench.allFlashed(image);
    window.stop();
    const bool over = QTest::qWaitFor(
        [&] { return window.phase() == stationui::StationWindow::Phase::Idle; }, kRunWaitMs);
    r.ok = r.ok && over;
    window.setRunner(nullptr);
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    QTemporaryDir dir;
    // The runs keep their records (as korvex-flash's do) in the benchmark's
    // folder, never in the user's store.
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath(QStringLiteral("data"))));
    const QString file = dir.filePath(QStringLiteral("bench.bit"));
    const QByteArray image = writeBitstream(file);
    if (image.isEmpty())
        return 1;

    stationui::StationWindow window(QStringLiteral("bench"));
    window.show();
    const bool exposed = QTest::qWaitForWindowExposed(&window);
    const double mappedMs = msSince(kProcessStart);
    QTest::qWait(500);
    const double idleMb = residentMb();
    window.setVerify(false); // korvex-flash's download does not verify either
    window.setPace(station::Pace::Device);
    if (!window.openRelease({file}))
        return 1;
    window.setLocalStorePath(dir.filePath(QStringLiteral("records.sqlite")));

    int failures = exposed ? 0 : 1;
    double bestFlash = 0, bestWindow = 0, busy = 0;
    for (int run = 1; run <= runs; ++run) {
        bool okF = false;
        const double f = runFlash(file, image, okF);
        const WindowRun w = runWindow(
            window, dir.filePath(QStringLiteral("record-%1.jsonl").arg(run)), image);
        failures += (okF ? 0 : 1) + (w.ok ? 0 : 1);
        std::printf("run %d: korvex-flash --all --fast %s %.0f ms; station window %s %.0f ms "
                    "(%.3fx), GUI thread busy %.1f %%\n",
                    run, okF ? "ok" : "FAILED", f, w.ok ? "ok" : "FAILED", w.ms, w.ms / f,
                    100.0 * w.busy);
        bestFlash = run == 1 ? f : std::min(bestFlash, f);
        bestWindow = run == 1 ? w.ms : std::min(bestWindow, w.ms);
        busy = run == 1 ? w.busy : std::max(busy, w.busy);
    }
    const double ratio = bestWindow / bestFlash;
    std::printf("%d units answering after %u ms: station window %.0f ms = %.3fx korvex-flash's "
                "%.0f ms (target <= %.2fx)\n",
                kUnits, kUsbReplyMs, bestWindow, ratio, bestFlash, kTimeRatioTarget);
    std::printf("GUI thread busy: at most %.1f %% of a run (target <= %.0f %%)\n", 100.0 * busy,
                100.0 * kBusyTarget);
    std::printf("window mapped %.0f ms after the program's start (target <= %.0f ms)\n", mappedMs,
                kMappedTargetMs);
    std::printf("idle memory: %.1f MB resident (target <= %.0f MB)\n", idleMb, kIdleTargetMb);
    return failures == 0 ? 0 : 1;
}
