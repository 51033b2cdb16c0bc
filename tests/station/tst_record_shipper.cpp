// The shipper against a real PostgreSQL 15 made by the test: every record a
// bench commits reaches the line store exactly once, in commit order, when
// the server is killed in the middle of shipping, when it is stopped for a
// while (KORVEX_OUTAGE_S seconds, 3 by default), when the shipping side is
// destroyed and made again while records wait, and with several benches
// shipping into one server. The benches keep committing throughout.
#include <memory>
#include <set>

#include <QElapsedTimer>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QVariant>

#include "station/records/record_shipper.h"
#include "support/postgres_cluster.h"
#include "support/record_cases.h"

using namespace korvex;
using namespace korvex::station;

namespace {

constexpr int kWaitMs = 60000; // a bound for a wait that should end far sooner

ShipperOptions quickOptions()
{
    ShipperOptions o;
    o.batchSize = 50;
    o.idlePollMs = 50;
    o.firstRetryMs = 50;
    o.maxRetryMs = 400;
    o.statementTimeoutMs = 5000;
    return o;
}

// One bench: its local store (committed to on this thread) and its shipper.
struct Bench {
    QString path;
    LineConnection line;
    LocalRecordStore store;
    std::unique_ptr<RecordShipper> shipper;
    std::vector<LineRecord> committed;
    int next = 0;

    void startShipper()
    {
        shipper = std::make_unique<RecordShipper>(path, line, quickOptions());
        shipper->start();
    }
    // Commits count more records of this bench; false when a commit fails.
    bool commit(int count, const QString &name)
    {
        for (int i = 0; i < count; ++i, ++next) {
            LineRecord r = test::makeRecord(
                QStringLiteral("%1-%2").arg(name).arg(next), QStringLiteral("1.0"),
                QStringLiteral("S%1").arg(next % 4), name, 1000000 + next);
            if (!store.commit(r).ok())
                return false;
            committed.push_back(r);
            if (shipper && i % 10 == 0)
                shipper->nudge();
        }
        return true;
    }
};

} // namespace

class TstRecordShipper : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup() { benches_.clear(); }
    void shipsInOrder();
    void serverKilledWhileShipping();
    void serverStoppedForAWhile();
    void shipperRecreatedWhileRecordsWait();
    void severalBenches();

private:
    Bench &addBench(const QString &database);
    // Waits until the line store holds as many records as the benches
    // committed and their outboxes are empty; then checks that it holds each
    // of them exactly once, in each bench's commit order.
    void checkExactlyOnce(const QString &database);
    std::vector<std::unique_ptr<Bench>> benches_;
    test::PostgresCluster pg_;
    QTemporaryDir dir_;
    int outageS_ = 3;
};

void TstRecordShipper::initTestCase()
{
    if (!test::PostgresCluster::available())
        QFAIL("PostgreSQL 15 is not installed (scripts/install-deps.sh)");
    QVERIFY2(pg_.create(), qPrintable(pg_.error()));
    bool number = false;
    const int s = qEnvironmentVariableIntValue("KORVEX_OUTAGE_S", &number);
    if (number && s > 0)
        outageS_ = s;
}

Bench &TstRecordShipper::addBench(const QString &database)
{
    auto bench = std::make_unique<Bench>();
    bench->path = dir_.filePath(QStringLiteral("%1-%2.sqlite").arg(database).arg(benches_.size()));
    bench->line = parseLineConnection(pg_.url(database)).value;
    if (!bench->store.open(bench->path).ok())
        qFatal("cannot open %s", qPrintable(bench->path));
    benches_.push_back(std::move(bench));
    return *benches_.back();
}

void TstRecordShipper::checkExactlyOnce(const QString &database)
{
    size_t total = 0;
    for (const auto &b : benches_)
        total += b->committed.size();
    LineStore line;
    QVERIFY(line.open(parseLineConnection(pg_.url(database)).value).ok());
    const auto arrived = [&] {
        QSqlQuery q(line.database());
        return q.exec(QStringLiteral("SELECT COUNT(*) FROM unit_record")) && q.next()
               && q.value(0).toULongLong() >= total;
    };
    const auto drained = [&] {
        for (const auto &b : benches_)
            if (b->store.backlog().value.waiting != 0)
                return false;
        return true;
    };
    QVERIFY(QTest::qWaitFor([&] { return arrived() && drained(); }, kWaitMs));
    QSqlQuery q(line.database());
    QVERIFY(q.exec(QStringLiteral("SELECT uuid, station FROM unit_record ORDER BY id")));
    std::map<QString, std::vector<QString>> byStation;
    size_t rows = 0;
    while (q.next()) {
        byStation[q.value(1).toString()].push_back(q.value(0).toString());
        ++rows;
    }
    QCOMPARE(rows, total);
    for (size_t i = 0; i < benches_.size(); ++i) {
        std::vector<QString> want;
        for (const LineRecord &r : benches_[i]->committed)
            want.push_back(r.uuid);
        QCOMPARE(byStation[benches_[i]->committed.front().station], want);
    }
    // The yield counts each attempt once too.
    QVERIFY(q.exec(QStringLiteral("SELECT SUM(attempts) FROM unit_summary")) && q.next());
    QCOMPARE(q.value(0).toULongLong(), qulonglong(total));
}

void TstRecordShipper::shipsInOrder()
{
    QVERIFY(pg_.createDatabase(QStringLiteral("order")));
    Bench &b = addBench(QStringLiteral("order"));
    QVERIFY(b.commit(120, QStringLiteral("B1")));
    QCOMPARE(b.store.backlog().value.waiting, int64_t(120));
    b.startShipper();
    checkExactlyOnce(QStringLiteral("order"));
    QVERIFY(QTest::qWaitFor([&] { return b.shipper->status().shipped == 120; }, kWaitMs));
    const ShipperStatus s = b.shipper->status();
    QVERIFY(s.lastError.ok());
    QCOMPARE(s.retryMs, 0);
}

void TstRecordShipper::serverKilledWhileShipping()
{
    QVERIFY(pg_.createDatabase(QStringLiteral("killed")));
    Bench &b = addBench(QStringLiteral("killed"));
    b.startShipper();
    QVERIFY(b.commit(300, QStringLiteral("B1")));
    // Killed while batches are on their way, and the bench goes on committing.
    QVERIFY(QTest::qWaitFor([&] { return b.shipper->status().shipped > 0; }, kWaitMs));
    QVERIFY2(pg_.kill(), qPrintable(pg_.error()));
    QVERIFY(b.commit(300, QStringLiteral("B1")));
    QVERIFY(QTest::qWaitFor([&] { return !b.shipper->status().lastError.ok(); }, kWaitMs));
    QVERIFY(b.store.backlog().value.waiting > 0);
    QVERIFY2(pg_.start(), qPrintable(pg_.error()));
    QVERIFY(b.commit(300, QStringLiteral("B1")));
    checkExactlyOnce(QStringLiteral("killed"));
}

void TstRecordShipper::serverStoppedForAWhile()
{
    QVERIFY(pg_.createDatabase(QStringLiteral("stopped")));
    Bench &b = addBench(QStringLiteral("stopped"));
    b.startShipper();
    QVERIFY(b.commit(100, QStringLiteral("B1")));
    QVERIFY2(pg_.stop(false), qPrintable(pg_.error()));
    // The bench keeps committing through the outage; the records wait.
    QElapsedTimer outage;
    outage.start();
    while (outage.elapsed() < outageS_ * 1000) {
        QVERIFY(b.commit(10, QStringLiteral("B1")));
        QTest::qWait(50);
    }
    const ShipperStatus during = b.shipper->status();
    QCOMPARE(during.lastError.code(), ErrorCode::StoreUnreachable);
    QVERIFY(during.retryMs > 0 && during.retryMs <= quickOptions().maxRetryMs);
    QVERIFY(during.backlog.waiting > 0);
    QVERIFY(during.backlog.oldestCommittedMs > 0);
    QVERIFY2(pg_.start(), qPrintable(pg_.error()));
    checkExactlyOnce(QStringLiteral("stopped"));
}

void TstRecordShipper::shipperRecreatedWhileRecordsWait()
{
    QVERIFY(pg_.createDatabase(QStringLiteral("recreated")));
    Bench &b = addBench(QStringLiteral("recreated"));
    b.startShipper();
    QVERIFY(b.commit(150, QStringLiteral("B1")));
    QVERIFY2(pg_.stop(true), qPrintable(pg_.error()));
    QVERIFY(b.commit(150, QStringLiteral("B1")));
    QVERIFY(QTest::qWaitFor([&] { return !b.shipper->status().lastError.ok(); }, kWaitMs));
    b.shipper.reset(); // the shipping side goes while records wait
    QVERIFY(b.commit(100, QStringLiteral("B1")));
    QVERIFY(b.store.backlog().value.waiting > 0);
    QVERIFY2(pg_.start(), qPrintable(pg_.error()));
    b.startShipper();
    checkExactlyOnce(QStringLiteral("recreated"));
}

void TstRecordShipper::severalBenches()
{
    QVERIFY(pg_.createDatabase(QStringLiteral("several")));
    const QStringList names = {QStringLiteral("B1"), QStringLiteral("B2"), QStringLiteral("B3"),
                               QStringLiteral("B4")};
    for (int i = 0; i < names.size(); ++i)
        addBench(QStringLiteral("several")).startShipper();
    for (int round = 0; round < 5; ++round) {
        if (round == 2)
            QVERIFY2(pg_.kill(), qPrintable(pg_.error()));
        if (round == 3)
            QVERIFY2(pg_.start(), qPrintable(pg_.error()));
        for (int i = 0; i < names.size(); ++i)
            QVERIFY(benches_[size_t(i)]->commit(50, names[i]));
        QTest::qWait(20);
    }
    checkExactlyOnce(QStringLiteral("several"));
}

QTEST_GUILESS_MAIN(TstRecordShipper)
#include "tst_record_shipper.moc"
