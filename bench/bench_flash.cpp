// korvex-flash's engine with a 64 KiB bitstream against the in-process device
// that answers at once, on the real clock: the default pace against the
// protocol floor ((chunks + 6) x 50 ms), the --fast speed-up, --all with three
// devices against one (worker threads, same engine), and --fast against one
// device that answers after 2 ms against that device's own time
// (commands x 2 ms). Then the station engine's N-unit mode: 32 and 128 units
// answering after 2 ms against one (time, and peak RSS per unit, each case in
// a process of its own), and one unit against the bare-wait baseline.
//
//   bench_flash [runs]
//   bench_flash --units N   one station case: N units, prints "ok|FAILED ms peak-RSS-KiB"
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <sys/resource.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include "bench/bench_support.h"
#include "device/event_pump.h"
#include "device/unit_link.h"
#include "flash/flash_engine.h"
#include "flash/reporter.h"
#include "sim/fake_hid_backend.h"
#include "sim/fake_korvex_device.h"
#include "station/station_engine.h"
#include "station/unit_run.h"

using namespace korvex;
using namespace korvex::bench;
using namespace korvex::flash;

namespace {

constexpr int kEngineWaitMs = 120000;
constexpr uint32_t kUsbReplyMs = 2; // a device answering after a USB round trip

bool flashed(const FakeKorvexDevice &d, const QByteArray &image)
{
    const auto &got = d.model().flash(FlashPart::Part2);
    return QByteArray(reinterpret_cast<const char *>(got.data()), qsizetype(got.size())) == image;
}

// One device, one unit run on this thread.
double runOnce(const QString &file, const QByteArray &image, bool fast, bool &ok,
               uint32_t replyDelayMs = 0)
{
    FakeHidBackend backend;
    FakeKorvexDevice device(backend);
    device.model().faults().replyDelayMs = replyDelayMs;
    const QString path = device.plug();
    HidDeviceInfo info;
    for (const HidDeviceInfo &d : backend.enumerate())
        info = d.path == path ? d : info;
    SteadyClock clock;
    station::StationRequest request;
    station::PinnedPart part;
    part.part = station::Part::Part2;
    part.path = file;
    part.bytes = image;
    request.images.parts.push_back(part);
    request.pace = fast ? station::Pace::Device : station::Pace::Paced;
    station::UnitRunEvents events; // told to nobody
    station::UnitRun run(backend, info, request, events, clock);
    const auto t0 = std::chrono::steady_clock::now();
    const station::UnitResult r = run.run();
    const double ms = msSince(t0);
    ok = r.outcome == station::Outcome::Passed && flashed(device, image);
    return ms;
}

// n devices through the engine (one worker thread each), as korvex-flash --all.
double runEngine(const QString &file, const QByteArray &image, int n, bool fast,
                 uint32_t replyDelayMs, bool &ok)
{
    FakeHidBackend backend;
    std::vector<std::unique_ptr<FakeKorvexDevice>> devices;
    for (int i = 0; i < n; ++i) {
        devices.push_back(std::make_unique<FakeKorvexDevice>(backend));
        devices.back()->devSetup().info.serialNumber = QStringLiteral("BENCH-%1").arg(i);
        devices.back()->model().faults().replyDelayMs = replyDelayMs;
        devices.back()->plug();
    }
    QStringList args{QStringLiteral("--all"), QStringLiteral("--quiet"),
                     QStringLiteral("write-flash"), file};
    if (fast)
        args << QStringLiteral("--fast");
    const Options options = parseCommandLine(args).value;
    Reporter reporter(options, stdout, stderr, ProgressStyle::None);
    Engine engine(backend, options, reporter);
    QSignalSpy done(&engine, &Engine::finished);
    const auto t0 = std::chrono::steady_clock::now();
    engine.start();
    const bool finished = done.wait(kEngineWaitMs);
    const double ms = msSince(t0);
    ok = finished && done.first().first().toInt() == 0;
    for (const auto &d : devices)
        ok = ok && flashed(*d, image);
    return ms;
}

// The station engine with n units answering after 2 ms, no command line:
// start to summary, in ms; ok when every unit has the image.
double runStation(const QByteArray &image, int n, bool &ok)
{
    FakeHidBackend backend;
    std::vector<std::unique_ptr<FakeKorvexDevice>> devices;
    for (int i = 0; i < n; ++i) {
        devices.push_back(std::make_unique<FakeKorvexDevice>(backend));
        devices.back()->devSetup().info.serialNumber = QString(); // look-alikes
        devices.back()->model().faults().replyDelayMs = kUsbReplyMs;
        devices.back()->plug();
    }
    // The engine's thread sleeps in its event loop until the summary: a loop
    // that polled for it would take a core from the units.
    QEventLoop loop;
    struct Sink final : station::StationSink {
        explicit Sink(QEventLoop &loop) : loop(loop) {}
        void summary(const std::vector<station::UnitSummary> &units) override
        {
            done = true;
            loop.quit();
            passed = int(std::count_if(units.begin(), units.end(), [](const auto &u) {
                return u.last.outcome == station::Outcome::Passed;
            }));
        }
        QEventLoop &loop;
        bool done = false;
        int passed = 0;
    } sink(loop);
    station::StationRequest request;
    station::PinnedPart part;
    part.part = station::Part::Part2;
    part.bytes = image;
    request.images.parts.push_back(part);
    request.pace = station::Pace::Device;
    request.choice.all = true;
    station::StationEngine engine(backend, sink);
    engine.observe();
    const auto t0 = std::chrono::steady_clock::now();
    QTimer::singleShot(kEngineWaitMs, &loop, &QEventLoop::quit);
    engine.start(request);
    if (!sink.done)
        loop.exec();
    const double ms = msSince(t0);
    ok = sink.done && sink.passed == n;
    for (const auto &d : devices)
        ok = ok && flashed(*d, image);
    return ms;
}

long peakRssKiB()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// One station case in a process of its own (peak RSS is the process's).
struct StationCase {
    bool ok = false;
    double ms = 0;
    long rssKiB = 0;
};
StationCase stationCaseInChild(const QString &self, int units)
{
    QProcess p;
    p.start(self, {QStringLiteral("--units"), QString::number(units)});
    StationCase c;
    if (!p.waitForFinished(kEngineWaitMs) || p.exitCode() != 0)
        return c;
    const QStringList words = QString::fromLatin1(p.readAllStandardOutput()).split(' ');
    if (words.size() < 3)
        return c;
    c.ms = words[1].toDouble();
    c.rssKiB = words[2].trimmed().toLong();
    c.ok = words[0] == QLatin1String("ok");
    return c;
}

int stationMain(const QByteArray &image, int units)
{
    bool ok = false;
    const double ms = runStation(image, units, ok);
    // The first three words are read by stationCaseInChild.
    std::printf("%s %.2f %ld (%d units: ms from start to summary, peak RSS in KiB)\n",
                ok ? "ok" : "FAILED", ms, peakRssKiB(), units);
    return ok ? 0 : 1;
}

// The best of runs of one station case, each in a process of its own.
StationCase bestStationCase(const QString &self, int units, int runs, int &failures)
{
    StationCase best;
    for (int run = 1; run <= runs; ++run) {
        const StationCase c = stationCaseInChild(self, units);
        failures += c.ok ? 0 : 1;
        if (run == 1 || c.ms < best.ms)
            best = c;
    }
    return best;
}

// The N-unit mode: 32 and 128 units against one, and one against bare 2 ms
// waits.
int stationFigures(const QString &self, int runs, double bareWaitMs)
{
    struct Bench {
        int units;
        double timeTarget;
        double perUnitMiBTarget;
    };
    int failures = 0;
    const StationCase one = bestStationCase(self, 1, runs, failures);
    std::printf("station engine, units answering after %u ms: 1 unit %s %.1f ms, peak RSS "
                "%ld KiB\n",
                kUsbReplyMs, one.ok ? "ok" : "FAILED", one.ms, one.rssKiB);
    for (const Bench b : {Bench{32, 1.10, 1.0}, Bench{128, 1.25, 0.2}}) {
        const StationCase many = bestStationCase(self, b.units, runs, failures);
        const double perUnitMiB = double(many.rssKiB - one.rssKiB) / (b.units - 1) / 1024.0;
        std::printf("station engine, %d units %s %.1f ms = %.3fx one unit's time (target <= "
                    "%.2f); peak RSS %ld KiB = %.3f MiB per further unit (target <= %.1f)\n",
                    b.units, many.ok ? "ok" : "FAILED", many.ms, many.ms / one.ms, b.timeTarget,
                    many.rssKiB, perUnitMiB, b.perUnitMiBTarget);
    }
    std::printf("station engine, 1 unit %.1f ms against the bare-wait baseline %.1f ms = "
                "%+.2f%% (target <= 2%%)\n",
                one.ms, bareWaitMs, 100.0 * (one.ms - bareWaitMs) / bareWaitMs);
    return failures;
}

// The default pace against the protocol floor and the --fast speed-up, one
// device in-process; returns the number of failed runs.
int paceFigures(const QString &file, const QByteArray &image, int runs)
{
    const int chunks = chunkCount();
    const double floorMs = protocolFloorMs();
    std::printf("bitstream %d bytes, %d chunks, protocol floor %.0f ms\n", kBitstreamBytes, chunks,
                floorMs);
    int failures = 0;
    double bestDefault = 0, bestFast = 0;
    for (int run = 1; run <= runs; ++run) {
        bool okD = false, okF = false;
        const double d = runOnce(file, image, false, okD);
        const double fa = runOnce(file, image, true, okF);
        failures += (okD ? 0 : 1) + (okF ? 0 : 1);
        bestDefault = run == 1 ? d : std::min(bestDefault, d);
        bestFast = run == 1 ? fa : std::min(bestFast, fa);
        std::printf("run %d: default %s %.1f ms = %.2f%% of floor (+%.2f%%); fast %s %.2f ms "
                    "(%.0f chunks/s) = %.0fx faster\n",
                    run, okD ? "ok" : "FAILED", d, 100.0 * d / floorMs,
                    100.0 * (d - floorMs) / floorMs, okF ? "ok" : "FAILED", fa,
                    chunks * 1000.0 / fa, d / fa);
    }
    std::printf("best: default %.1f ms (+%.2f%% over the floor), fast %.2f ms, speed-up %.0fx\n",
                bestDefault, 100.0 * (bestDefault - floorMs) / floorMs, bestFast,
                bestDefault / bestFast);
    return failures;
}

// The baseline of the default pace: the same number of bare 50 ms waits on a
// unit's link that nothing is sent to, i.e. what the machine's scheduling adds
// without any exchange.
void pumpBaseline()
{
    FakeHidBackend backend;
    FakeKorvexDevice device(backend);
    const QString path = device.plug();
    HidDeviceInfo info;
    for (const HidDeviceInfo &d : backend.enumerate())
        info = d.path == path ? d : info;
    Result<std::unique_ptr<HandleLink>> link = HandleLink::open(backend, info);
    if (!link.ok()) {
        std::printf("baseline: cannot open the unit: %s\n", qPrintable(link.error.message()));
        return;
    }
    const UnitLink::OnReport ignore = [](const QByteArray &) {};
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < commandCount(); ++i)
        (void)link.value->wait(kPumpStepMs, false, ignore);
    const double ms = msSince(t0);
    std::printf("baseline: %d bare waits of %u ms took %.1f ms (+%.2f%% over the floor)\n",
                commandCount(), kPumpStepMs, ms,
                100.0 * (ms - protocolFloorMs()) / protocolFloorMs());
}

// The baseline of a device answering after 2 ms: as many bare timed waits of
// 2 ms on this machine (what a fake device's timer costs before any flasher
// work: the kernel's timer slack and the wake-up of a sleeping thread).
double bareWaitBaselineMs()
{
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < commandCount(); ++i) {
        const auto until = std::chrono::steady_clock::now()
                           + std::chrono::milliseconds(kUsbReplyMs);
        while (cv.wait_until(lock, until) != std::cv_status::timeout) {}
    }
    const double ms = msSince(t0);
    std::printf("baseline: %d bare timed waits of %u ms took %.1f ms = %.3fx %d x %u ms\n",
                commandCount(), kUsbReplyMs, ms, ms / (double(commandCount()) * kUsbReplyMs),
                commandCount(), kUsbReplyMs);
    return ms;
}

// --fast against one device that answers after 2 ms: the device's own time is
// commands x 2 ms; the rest is the flasher's. In-process and through the engine.
int fastReplyFigures(const QString &file, const QByteArray &image, int runs)
{
    int failures = 0;
    for (const bool engine : {false, true}) {
        double best = 0;
        bool ok = true;
        for (int run = 1; run <= runs; ++run) {
            bool a = false;
            const double t = engine ? runEngine(file, image, 1, true, kUsbReplyMs, a)
                                    : runOnce(file, image, true, a, kUsbReplyMs);
            ok = ok && a;
            best = run == 1 ? t : std::min(best, t);
        }
        failures += ok ? 0 : 1;
        const double deviceMs = double(commandCount()) * kUsbReplyMs;
        std::printf("--fast, one device answering after %u ms (%s): %s %.1f ms for %d commands "
                    "= %.3fx the device's own %.0f ms\n",
                    kUsbReplyMs, engine ? "the engine, start to exit" : "one run in-process",
                    ok ? "ok" : "FAILED", best, commandCount(), best / deviceMs, deviceMs);
    }
    return failures;
}

// --all with three devices against one. The device answering at once makes
// --fast bound by this machine's CPU; one answering after 2 ms (a USB round
// trip) shows the runs overlapping.
int allFigures(const QString &file, const QByteArray &image, int runs)
{
    struct EngineCase {
        const char *name;
        bool fast;
        uint32_t replyDelayMs;
    };
    int failures = 0;
    for (const EngineCase &c : {EngineCase{"default", false, 0}, EngineCase{"--fast", true, 0},
                                EngineCase{"--fast, 2 ms replies", true, kUsbReplyMs}}) {
        // Best of the runs, each side: the first run of a kind warms caches up.
        double one = 0, three = 0;
        bool ok1 = true, ok3 = true;
        for (int run = 1; run <= runs; ++run) {
            bool a = false, b = false;
            const double t1 = runEngine(file, image, 1, c.fast, c.replyDelayMs, a);
            const double t3 = runEngine(file, image, 3, c.fast, c.replyDelayMs, b);
            ok1 = ok1 && a;
            ok3 = ok3 && b;
            one = run == 1 ? t1 : std::min(one, t1);
            three = run == 1 ? t3 : std::min(three, t3);
        }
        failures += (ok1 ? 0 : 1) + (ok3 ? 0 : 1);
        std::printf(
            "--all %s: 1 device %s %.1f ms, 3 devices %s %.1f ms = %.2fx one device's time\n",
            c.name, ok1 ? "ok" : "FAILED", one, ok3 ? "ok" : "FAILED", three, three / one);
    }
    return failures;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The runs keep their records (as korvex-flash's do) in a folder of the
    // process's own, never in the user's store.
    const QTemporaryDir data;
    qputenv("XDG_DATA_HOME", QFile::encodeName(data.path()));
    if (argc > 2 && QByteArray(argv[1]) == "--units") {
        QTemporaryDir dir;
        const QByteArray image = writeBitstream(dir.filePath(QStringLiteral("bench.bit")));
        return image.isEmpty() ? 1 : stationMain(image, std::max(1, std::atoi(argv[2])));
    }
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("bench.bit"));
    const QByteArray image = writeBitstream(file);
    if (image.isEmpty())
        return 1;
    int failures = paceFigures(file, image, runs);
    pumpBaseline();
    const double bareWaitMs = bareWaitBaselineMs();
    failures += fastReplyFigures(file, image, runs);
    failures += allFigures(file, image, runs);
    failures += stationFigures(QCoreApplication::applicationFilePath(), runs, bareWaitMs);
    return failures == 0 ? 0 : 1;
}
