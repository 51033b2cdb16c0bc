// The record stores' figures: a commit to the bench's own store (p50, p99,
// max; goal p99 <= 10 ms), shipping from it to a local PostgreSQL 15 (goal >=
// 5,000 records/s), and the yield and history queries over N records in
// either store (goal <= 200 ms each). Makes its own PostgreSQL cluster (with
// fsync on) in a temporary folder, as the tests do.
//   bench_records [N]   (N records for the queries, 1000000 by default)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include <QCoreApplication>
#include <QDir>
#include <QSqlQuery>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include "bench_support.h"
#include "station/records/line_store.h"
#include "station/records/local_record_store.h"
#include "station/records/record_queries.h"
#include "station/records/record_shipper.h"
#include "support/postgres_cluster.h"

using namespace korvex;
using namespace korvex::station;
using bench::msSince;

namespace {

// With 2000 samples the p99 index is 2000 * 99 / 100 = 1980, which leaves 19 slower commits above
// it.
constexpr int kCommits = 2000;
constexpr int kShipped = 50000;
// LL keeps the arithmetic in 64 bits: the 30 days that next() multiplies out are 2,592,000,000 ms,
// more than a 32-bit int holds.
constexpr int64_t kDayMs = 24LL * 3600 * 1000;
constexpr int64_t kFirstMs = 1796083200000LL; // 2026-12-01T00:00:00Z

// A line of 8 benches with 32 slots each, 4 releases over 30 days; one
// attempt in 12 fails (6 codes) and the unit is tried again at once.
class LineGenerator {
public:
    // Builds the next record from unit_ and retry_, so calls must follow one another in order.
    // After a failure unit_ stays as it is, and the second attempt carries the same serial, slot
    // and station. A second attempt cannot fail, so a unit has at most two records.
    LineRecord next()
    {
        LineRecord r;
        r.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        if (!retry_)
            ++unit_;
        r.serial = QStringLiteral("KVX-%1").arg(unit_, 7, 10, QLatin1Char('0'));
        r.productId = 0x00F8;
        r.slot = QStringLiteral("S%1").arg(unit_ % 32);
        r.port = QStringLiteral("1-2.%1").arg(unit_ % 32);
        r.station = QStringLiteral("bench-%1").arg(unit_ % 8);
        // Integer division cuts the units into consecutive bands. For 1,000,000 records units_ is
        // 923,076, and units 461,538 to 692,306 get 1.4.2, the release timeQueries() filters on.
        r.releaseVersion = QStringLiteral("1.4.%1").arg(unit_ * 4 / units_);
        r.releaseSha256 = QString(64, QLatin1Char('a'));
        r.manifestSha256 = QString(64, QLatin1Char('b'));
        r.keyFingerprint = QStringLiteral("SHA256:line-key");
        r.files = {{QStringLiteral("part2"), QStringLiteral("/srv/fw.bit"), 65536,
                    QString(64, QLatin1Char('c'))}};
        r.operatorName = QStringLiteral("op%1").arg(unit_ % 5);
        r.toolVersion = QStringLiteral("1.0.0");
        r.attempt = retry_ ? 2 : 1;
        // Spreads the units evenly over the 30 days. For 1,000,000 records the step is
        // 2,592,000,000 / 923,076 = 2808 ms, so a retry, 60 s after its first attempt, starts
        // later than the units that follow it: records are not generated in order of startMs.
        r.startMs = kFirstMs + unit_ * (30 * kDayMs / units_) + (retry_ ? 60000 : 0);
        r.endMs = r.startMs + 4200;
        // On a retry the generator draws no number, because the left operand already decides.
        const bool fails = !retry_ && rng_.bounded(12) == 0;
        r.result = fails ? QStringLiteral("failed") : QStringLiteral("ok");
        if (fails) {
            static const char *const codes[] = {"timeout",  "write-error", "read-error",
                                                "mismatch", "removed",     "incomplete"};
            // The bound must equal the number of entries in codes, or the index runs past the
            // array or leaves codes out.
            r.code = QLatin1String(codes[rng_.bounded(6)]);
            r.message = QStringLiteral("part2, chunk 3 of 137: ") + r.code;
        }
        r.verify.result = QStringLiteral("verified");
        retry_ = fails;
        return r;
    }
    // One unit in 12 is tried twice, so 12 units make about 13 records and the unit count is
    // records * 12 / 13. At least 1 is kept because next() divides by units_, which would be 0 for
    // 0 or 1 records.
    explicit LineGenerator(int64_t records) : units_(std::max<int64_t>(1, records * 12 / 13)) {}

private:
    int64_t units_;
    int64_t unit_ = 0;
    bool retry_ = false;
    // The fixed seed repeats the same failures and codes on each run, so figures of different runs
    // compare; only the uuids differ.
    QRandomGenerator rng_{4861};
};

void localCommits(const QString &folder)
{
    LocalRecordStore store;
    if (Error e = store.open(folder + QStringLiteral("/commit.sqlite")); !e.ok())
        qFatal("%s", qPrintable(e.message()));
    LineGenerator line(kCommits);
    std::vector<double> ms;
    for (int i = 0; i < kCommits; ++i) {
        // Generated before the clock is read, so the figure holds the commit alone.
        const LineRecord r = line.next();
        const auto t0 = std::chrono::steady_clock::now();
        if (Error e = store.commit(r); !e.ok())
            qFatal("%s", qPrintable(e.message()));
        ms.push_back(msSince(t0));
    }
    // The percentiles are read by position, which needs the samples in ascending order.
    std::sort(ms.begin(), ms.end());
    std::printf("local commit (%d records, WAL, synchronous=FULL): p50 %.2f ms, p99 %.2f ms, "
                "max %.2f ms (goal p99 <= 10 ms)\n",
                kCommits, ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());
}

// Fills the store in transactions of 10,000 (commit() inside a transaction
// the caller opened is one insert of it).
void fillLocal(LocalRecordStore &store, LineGenerator &line, int64_t count)
{
    QSqlDatabase db = store.database();
    for (int64_t i = 0; i < count; i += 10000) {
        db.transaction();
        // The min() ends the last transaction at count: 25,000 records go in as 10,000, 10,000 and
        // 5,000.
        for (int64_t j = i; j < std::min(count, i + 10000); ++j)
            (void)store.commit(line.next());
        db.commit();
    }
}

void shipping(const QString &folder, const test::PostgresCluster &pg)
{
    const QString path = folder + QStringLiteral("/ship.sqlite");
    {
        // The inner block destroys this store before the shipper is given the same path, and keeps
        // the filling out of the measured time.
        LocalRecordStore store;
        if (Error e = store.open(path); !e.ok())
            qFatal("%s", qPrintable(e.message()));
        LineGenerator line(kShipped);
        fillLocal(store, line, kShipped);
    }
    ShipperOptions o;
    o.batchSize = 1000;
    o.idlePollMs = 20;
    RecordShipper shipper(path, parseLineConnection(pg.url(QStringLiteral("ship"))).value, o);
    // Read before start(), so the shipper's own start-up counts against the rate.
    const auto t0 = std::chrono::steady_clock::now();
    shipper.start();
    // Polling every 5 ms can add about that much to the result, little beside the 10 s that 50,000
    // records take at the goal rate.
    while (shipper.status().shipped < kShipped) {
        // Gives up after ten minutes, so a shipper that makes no progress ends the benchmark with
        // its last error instead of hanging it.
        if (msSince(t0) > 600000)
            qFatal("shipping stalled: %s", qPrintable(shipper.status().lastError.message()));
        QThread::msleep(5);
    }
    const double s = msSince(t0) / 1000.0;
    std::printf("shipping %d records to a local PostgreSQL (batches of %d, fsync on): %.2f s, "
                "%.0f records/s (goal >= 5000/s)\n",
                kShipped, o.batchSize, s, kShipped / s);
}

void timeQueries(const char *store, const QSqlDatabase &db, int64_t records)
{
    // Runs the query twice and times only the second run, so the figure is for warm caches. A
    // failed query is marked in its row and the remaining ones still run.
    const auto time = [&](const char *what, const std::function<bool()> &query) {
        query(); // warm
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = query();
        std::printf("  %-7s %-34s %8.1f ms%s\n", store, what, msSince(t0), ok ? "" : " (FAILED)");
    };
    RecordFilter all, release, week;
    release.release = QStringLiteral("1.4.2");
    // The second of the 30 days' weeks, roughly 7/30 of the records.
    week.fromMs = kFirstMs + 7 * kDayMs;
    week.untilMs = kFirstMs + 14 * kDayMs;
    std::printf("queries over %lld records (goal <= 200 ms each):\n", (long long)records);
    // The lambda takes its own copy of by, since C++17 does not let a lambda capture a structured
    // binding directly.
    for (const auto &[name, by] :
         std::vector<std::pair<const char *, YieldBy>>{{"yield by release", YieldBy::Release},
                                                       {"yield by slot", YieldBy::Slot},
                                                       {"yield by station", YieldBy::Station},
                                                       {"yield by day", YieldBy::Day}})
        time(name, [&, by = by] { return yieldBy(db, by, all).ok(); });
    time("yield by slot, one release", [&] { return yieldBy(db, YieldBy::Slot, release).ok(); });
    time("yield by slot, one week", [&] { return yieldBy(db, YieldBy::Slot, week).ok(); });
    time("failure codes", [&] { return failureCodes(db, all).ok(); });
    time("failure codes, one week", [&] { return failureCodes(db, week).ok(); });
    time("units per hour, one week", [&] { return unitsPerHour(db, week).ok(); });
    time("history of one unit", [&] {
        // Must format the serial as LineGenerator::next() does. A third of the record count lies
        // well inside the units made: 1,000,000 records give KVX-0333333 out of 923,076.
        return unitHistory(db, QStringLiteral("KVX-%1").arg(records / 3, 7, 10, QLatin1Char('0')))
            .ok();
    });
}

void queries(const QString &folder, const test::PostgresCluster &pg, int64_t records)
{
    LocalRecordStore local;
    if (Error e = local.open(folder + QStringLiteral("/queries.sqlite")); !e.ok())
        qFatal("%s", qPrintable(e.message()));
    // Equal counts and the same seed give both stores the same units, failures and times, so their
    // rows can be compared; the uuids differ.
    LineGenerator forLocal(records), forLine(records);
    auto t0 = std::chrono::steady_clock::now();
    fillLocal(local, forLocal, records);
    std::printf("(filled the local store in %.1f s)\n", msSince(t0) / 1000.0);
    LineStore line;
    if (Error e = line.open(parseLineConnection(pg.url(QStringLiteral("queries"))).value); !e.ok())
        qFatal("%s", qPrintable(e.message()));
    t0 = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < records; i += 5000) {
        std::vector<LineRecord> batch;
        for (int64_t j = i; j < std::min(records, i + 5000); ++j)
            batch.push_back(forLine.next());
        if (Error e = line.insert(batch); !e.ok())
            qFatal("%s", qPrintable(e.message()));
    }
    std::printf("(filled the line store in %.1f s)\n", msSince(t0) / 1000.0);
    // After a bulk load the planner has no fresh statistics. VACUUM ANALYZE collects them before
    // the timing starts, and PostgreSQL refuses it inside a transaction block.
    QSqlQuery analyze(line.database());
    analyze.exec(QStringLiteral("VACUUM ANALYZE"));
    QSqlQuery analyzeLocal(local.database());
    // Gives SQLite's planner its index statistics, the counterpart of the step above.
    analyzeLocal.exec(QStringLiteral("ANALYZE"));
    timeQueries("sqlite", local.database(), records);
    timeQueries("pg", line.database(), records);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // An argument that is not a number converts to 0, and the queries then run over empty stores.
    const int64_t records = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1000000;
    // Made in the working directory, so the figures are for that disk; a system temporary folder
    // may be held in memory, where syncing costs next to nothing.
    QTemporaryDir dir(QDir::currentPath() + QStringLiteral("/bench-records-XXXXXX"));
    test::PostgresCluster pg;
    pg.setFsync(true);
    // The order matters: the databases can be created only once the cluster is up. Their names are
    // the ones shipping() and queries() connect to.
    if (!dir.isValid() || !pg.create() || !pg.createDatabase(QStringLiteral("ship"))
        || !pg.createDatabase(QStringLiteral("queries"))) {
        std::fprintf(stderr, "cannot make the PostgreSQL cluster: %s\n", qPrintable(pg.error()));
        return 1;
    }
    localCommits(dir.path());
    shipping(dir.path(), pg);
    queries(dir.path(), pg, records);
    return 0;
}
