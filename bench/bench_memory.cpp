// The station's memory against the size of its own store (goal: flat). For
// each size it fills a local store with that many generated records, then
// starts a fresh process that does what a bench does with it: opens it
// through RecordKeeper, keeps and settles a run of attempts, reads the
// tallies back into the bench metrics and writes their file, and runs every
// yield and history query over the store. That process reports its peak
// resident size (VmHWM) after each step.
//   bench_memory [N...]            (store sizes; 0 100000 1000000 by default)
//   bench_memory --measure STORE   (one size's process, as the first starts it)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUuid>

#include "bench_support.h"
#include "station/records/bench_metrics.h"
#include "station/records/local_record_store.h"
#include "station/records/record_keeper.h"
#include "station/records/record_queries.h"

using namespace korvex;
using namespace korvex::station;
using bench::msSince;

namespace {

constexpr int kKept = 1000; // attempts kept through the keeper per size
constexpr int kSlots = 32;
constexpr int64_t kDayMs = 24LL * 3600 * 1000;
constexpr int64_t kFirstMs = 1796083200000LL; // 2026-12-01T00:00:00Z

// One bench (B07, 32 slots) over 30 days and 4 releases; one attempt in 12
// fails and the unit is tried again at once.
class BenchGenerator {
public:
    explicit BenchGenerator(int64_t records) : units_(std::max<int64_t>(1, records * 12 / 13)) {}

    LineRecord next()
    {
        LineRecord r;
        r.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        if (!retry_)
            ++unit_;
        r.serial = QStringLiteral("KVX-%1").arg(unit_, 7, 10, QLatin1Char('0'));
        r.productId = 0x00F8;
        r.slot = QStringLiteral("S%1").arg(unit_ % kSlots);
        r.port = QStringLiteral("1-2.%1").arg(unit_ % kSlots);
        r.station = QStringLiteral("B07");
        r.releaseVersion = QStringLiteral("1.4.%1").arg(unit_ * 4 / units_);
        r.releaseSha256 = QString(64, QLatin1Char('a'));
        r.manifestSha256 = QString(64, QLatin1Char('b'));
        r.keyFingerprint = QStringLiteral("SHA256:line-key");
        r.files = {{QStringLiteral("part2"), QStringLiteral("/srv/fw.bit"), 65536,
                    QString(64, QLatin1Char('c'))}};
        r.operatorName = QStringLiteral("op%1").arg(unit_ % 5);
        r.toolVersion = QStringLiteral("1.0.0");
        r.attempt = retry_ ? 2 : 1;
        r.startMs = kFirstMs + unit_ * (30 * kDayMs / units_) + (retry_ ? 60000 : 0);
        r.endMs = r.startMs + 4200;
        const bool fails = !retry_ && rng_.bounded(12) == 0;
        r.result = fails ? QStringLiteral("failed") : QStringLiteral("ok");
        if (fails) {
            r.code = QStringLiteral("timeout");
            r.message = QStringLiteral("part2, chunk 3 of 137: no reply");
        }
        r.verify.result = QStringLiteral("verified");
        retry_ = fails;
        return r;
    }

private:
    int64_t units_;
    int64_t unit_ = 0;
    bool retry_ = false;
    QRandomGenerator rng_{7731};
};

// Fills the store in transactions of 10,000.
bool fill(const QString &path, int64_t count)
{
    LocalRecordStore store;
    if (Error e = store.open(path); !e.ok()) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return false;
    }
    BenchGenerator line(count);
    QSqlDatabase db = store.database();
    for (int64_t i = 0; i < count; i += 10000) {
        db.transaction();
        for (int64_t j = i; j < std::min(count, i + 10000); ++j)
            (void)store.commit(line.next());
        if (!db.commit())
            return false;
    }
    return true;
}

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS").
long statusKiB(const char *field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray name = QByteArray(field) + ':';
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

UnitRef unitAt(int i)
{
    UnitRef u;
    u.key = QStringLiteral("/sys/unit%1").arg(i);
    u.port = QStringLiteral("1-2.%1").arg(i % kSlots);
    u.slot = QStringLiteral("S%1").arg(i % kSlots);
    u.serial = QStringLiteral("NEW-%1").arg(i, 6, 10, QLatin1Char('0'));
    u.productId = 0x00F8;
    return u;
}

// A keeper-like commit loop: each attempt kept, then settled before the next.
bool keepRun(const QString &path)
{
    KeeperOptions o;
    o.localPath = path;
    o.bench = {QStringLiteral("B07"), QStringLiteral("anna"), QStringLiteral("1.0.0")};
    RecordKeeper keeper(o);
    if (Error e = keeper.open(); !e.ok()) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return false;
    }
    PinnedImages images;
    images.parts = {{Part::Part2, QStringLiteral("/srv/fw.bit"), QByteArray(65536, 'y'),
                     QString(64, QLatin1Char('2'))}};
    images.releaseVersion = QStringLiteral("1.4.3");
    for (int i = 0; i < kKept; ++i) {
        UnitResult result;
        result.outcome = i % 12 == 5 ? Outcome::Failed : Outcome::Passed;
        result.elapsedMs = 4200;
        (void)keeper.keep(unitAt(i), result, images, {});
        if (Error e = keeper.settle(); !e.ok()) {
            std::fprintf(stderr, "%s\n", qPrintable(e.message()));
            return false;
        }
        QCoreApplication::processEvents();
    }
    return true;
}

// Every query the yield view and korvex-flash history and yield run.
bool queries(const QSqlDatabase &db)
{
    RecordFilter all, week;
    week.fromMs = kFirstMs + 7 * kDayMs;
    week.untilMs = kFirstMs + 14 * kDayMs;
    bool ok = true;
    for (const YieldBy by : {YieldBy::Release, YieldBy::Slot, YieldBy::Station, YieldBy::Day})
        ok = ok && yieldBy(db, by, all).ok() && yieldBy(db, by, week).ok();
    ok = ok && failureCodes(db, all).ok() && unitsPerHour(db, all).ok()
         && unitsPerHour(db, week).ok();
    return ok && unitHistory(db, QStringLiteral("KVX-0000042")).ok();
}

// One size's process: the peak after each step, on one line.
int measure(const QString &path)
{
    const long start = statusKiB("VmHWM");
    const auto t0 = std::chrono::steady_clock::now();
    if (!keepRun(path))
        return 1;
    const long kept = statusKiB("VmHWM");
    LocalRecordStore store;
    if (Error e = store.open(path); !e.ok()) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    }
    BenchMetrics metrics(QStringLiteral("B07"));
    if (Error e = metrics.seed(store.database()); !e.ok()) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    }
    if (Error e = metrics.write(path + QStringLiteral(".prom"),
                                QDateTime::currentMSecsSinceEpoch());
        !e.ok()) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    }
    const long seeded = statusKiB("VmHWM");
    if (!queries(store.database()))
        return 1;
    const long queried = statusKiB("VmHWM");
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("%ld %ld %ld %ld %ld %.1f\n", start, kept, seeded, queried, long(ru.ru_maxrss),
                msSince(t0) / 1000.0);
    return 0;
}

int run(const QStringList &sizes)
{
    QTemporaryDir dir(QDir::currentPath() + QStringLiteral("/bench-memory-XXXXXX"));
    if (!dir.isValid())
        return 1;
    std::printf("peak resident size (VmHWM, MiB) of a station process over its own store;\n"
                "%d attempts kept and settled through RecordKeeper, then the bench metrics "
                "seeded and written, then every yield and history query (goal: flat)\n",
                kKept);
    std::printf("%10s %8s %8s %8s %8s %10s %8s\n", "records", "start", "kept", "seeded", "queried",
                "ru_maxrss", "time s");
    for (const QString &size : sizes) {
        const QString path = dir.filePath(QStringLiteral("store-%1.sqlite").arg(size));
        if (!fill(path, size.toLongLong()))
            return 1;
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--measure"), path});
        if (!p.waitForFinished(-1) || p.exitCode() != 0)
            return 1;
        const QList<QByteArray> f = p.readAll().trimmed().split(' ');
        if (f.size() != 6)
            return 1;
        auto mib = [&f](int i) { return double(f[i].toLong()) / 1024.0; };
        std::printf("%10s %8.1f %8.1f %8.1f %8.1f %10.1f %8s\n", qPrintable(size), mib(0), mib(1),
                    mib(2), mib(3), mib(4), f[5].constData());
        std::fflush(stdout);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.size() == 2 && args[0] == QLatin1String("--measure"))
        return measure(args[1]);
    if (args.isEmpty())
        args = {QStringLiteral("0"), QStringLiteral("100000"), QStringLiteral("1000000")};
    return run(args);
}
