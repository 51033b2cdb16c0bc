// The line: four benches (line_bench processes: the station engine over
// simulated units, each finished unit kept by the bench's RecordKeeper) flash
// 500 units each into one PostgreSQL 15 server that the test makes, and every
// record arrives exactly once when the server is killed and started again in
// the middle, when it is stopped for 30 s, and when a bench is killed and
// started again on its local store while records wait there. The benches keep
// flashing throughout. A record of hostile text is stored and read back as
// given, and the yield figures of a small designed line match a table worked
// out by hand.
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include "station/records/line_store.h"
#include "station/records/local_record_store.h"
#include "station/records/record_queries.h"
#include "station/records/record_sql.h"
#include "support/postgres_cluster.h"
#include "support/record_cases.h"
#include "support/small_line.h"

using namespace korvex;
using namespace korvex::station;

namespace {

constexpr int kBenches = 4;
constexpr int kUnits = 500; // per bench
constexpr int kSlots = 4;   // per bench
constexpr int kOutageMs = 30000;
constexpr int kStepMs = 60000; // a bound for a step that should end far sooner
constexpr int kRunMs = 150000; // a bound for the benches' whole run

// One planned unit: its serial and the outcome of each attempt ('p' passes,
// 'f' a write fails, 'r' the unit goes during its run).
struct PlanUnit {
    QString serial;
    QString attempts;
};

struct PlanSlot {
    QString port;
    QString name;
    std::vector<PlanUnit> units;
};

struct BenchPlan {
    QString station;
    QString operatorName = QStringLiteral("anna");
    QJsonObject release;
    int paceMs = 20;
    std::vector<PlanSlot> benchSlots;

    QJsonObject toJson() const
    {
        QJsonArray slotArray;
        for (const PlanSlot &s : benchSlots) {
            QJsonArray units;
            for (const PlanUnit &u : s.units)
                units.append(QJsonObject{{QStringLiteral("serial"), u.serial},
                                         {QStringLiteral("attempts"), u.attempts}});
            slotArray.append(QJsonObject{{QStringLiteral("port"), s.port},
                                         {QStringLiteral("name"), s.name},
                                         {QStringLiteral("units"), units}});
        }
        return {{QStringLiteral("station"), station},
                {QStringLiteral("operator"), operatorName},
                {QStringLiteral("toolVersion"), QStringLiteral("1.0.0-line")},
                {QStringLiteral("release"), release},
                {QStringLiteral("paceMs"), paceMs},
                {QStringLiteral("slots"), slotArray}};
    }
};

QString resultOf(QChar attempt)
{
    if (attempt == QLatin1Char('p'))
        return QStringLiteral("ok");
    return attempt == QLatin1Char('r') ? QStringLiteral("removed") : QStringLiteral("failed");
}

// (serial, attempt, result) of a record.
using Attempt = std::tuple<QString, int, QString>;

// What the plan's attempts must leave in a store, sorted.
std::vector<Attempt> plannedAttempts(const BenchPlan &plan)
{
    std::vector<Attempt> out;
    for (const PlanSlot &s : plan.benchSlots)
        for (const PlanUnit &u : s.units)
            for (int i = 0; i < u.attempts.size(); ++i)
                out.emplace_back(u.serial, i + 1, resultOf(u.attempts.at(i)));
    std::sort(out.begin(), out.end());
    return out;
}

QJsonObject releaseJson(const QString &version, const QString &comment = {})
{
    return {{QStringLiteral("version"), version},
            {QStringLiteral("sha256"), QString(64, QLatin1Char('e'))},
            {QStringLiteral("manifestSha256"), QString(64, QLatin1Char('d'))},
            {QStringLiteral("file"), QStringLiteral("/srv/korvex-%1.korvex").arg(version)},
            {QStringLiteral("keyId"), QStringLiteral("5A1E0C3B9D7F2A41")},
            {QStringLiteral("keyFingerprint"),
             QStringLiteral("RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3")},
            {QStringLiteral("trustedComment"),
             comment.isEmpty()
                 ? QStringLiteral("timestamp:1766188800\tfile:korvex-%1.korvex").arg(version)
                 : comment}};
}

// A bench of the scenarios: kUnits units over kSlots slots, one attempt
// each; every 50th unit from the 17th fails a write, from the 33rd goes.
BenchPlan scenarioPlan(const QString &station, int paceMs)
{
    BenchPlan plan;
    plan.station = station;
    plan.release = releaseJson(QStringLiteral("2.1.0"));
    plan.paceMs = paceMs;
    for (int s = 0; s < kSlots; ++s)
        plan.benchSlots.push_back(
            {QStringLiteral("1-%1").arg(s + 1), QStringLiteral("A%1").arg(s + 1), {}});
    for (int i = 0; i < kUnits; ++i) {
        const QString attempts = i % 50 == 17   ? QStringLiteral("f")
                                 : i % 50 == 33 ? QStringLiteral("r")
                                                : QStringLiteral("p");
        plan.benchSlots[size_t(i % kSlots)].units.push_back(
            {QStringLiteral("%1-%2").arg(station).arg(i, 4, 10, QLatin1Char('0')), attempts});
    }
    return plan;
}

// What a bench's status line says.
struct BenchStatus {
    int saved = 0;
    int64_t waiting = 0;
};

// One bench process, started again on the same local store after a kill.
class BenchRun {
public:
    BenchRun(BenchPlan plan, QString planPath, QString storePath, QString url)
        : plan_(std::move(plan)), planPath_(std::move(planPath)), storePath_(std::move(storePath)),
          url_(std::move(url))
    {
        QFile f(planPath_);
        if (!f.open(QIODevice::WriteOnly) || f.write(QJsonDocument(plan_.toJson()).toJson()) <= 0)
            qFatal("cannot write %s", qPrintable(planPath_));
    }
    ~BenchRun()
    {
        if (process_ && process_->state() != QProcess::NotRunning) {
            process_->kill();
            process_->waitForFinished(10000);
        }
    }
    BenchRun(const BenchRun &) = delete;
    BenchRun &operator=(const BenchRun &) = delete;

    void start()
    {
        process_ = std::make_unique<QProcess>();
        process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Built beside the test (also in a copy of the build folder).
        process_->start(QCoreApplication::applicationDirPath() + QStringLiteral("/line_bench"),
                        {planPath_, storePath_, url_});
        readyLines_ = 0;
        done_ = false;
        buffer_.clear();
    }
    // SIGKILL, then what it printed before it died.
    void kill()
    {
        process_->kill();
        process_->waitForFinished(10000);
        poll();
        killed_ = true;
    }

    void poll()
    {
        if (!process_)
            return;
        buffer_ += process_->readAllStandardOutput();
        for (qsizetype end = buffer_.indexOf('\n'); end >= 0; end = buffer_.indexOf('\n')) {
            take(QJsonDocument::fromJson(buffer_.left(end)).object());
            buffer_.remove(0, end + 1);
        }
    }

    // Printed "done" and exited 0.
    bool finished() const
    {
        return done_ && process_->state() == QProcess::NotRunning
               && process_->exitStatus() == QProcess::NormalExit && process_->exitCode() == 0;
    }
    // Printed an error, or ended without "done".
    bool broken() const
    {
        return !errors_.isEmpty()
               || (process_ && process_->state() == QProcess::NotRunning && !done_);
    }
    QString why() const
    {
        return QStringLiteral("%1: %2 (exit %3)")
            .arg(plan_.station, errors_.join(QStringLiteral("; ")))
            .arg(process_ ? process_->exitCode() : -1);
    }

    const BenchPlan &plan() const { return plan_; }
    const QString &storePath() const { return storePath_; }
    // Every record it said it saved, over all its runs.
    const std::vector<QJsonObject> &saved() const { return saved_; }
    int savedCount() const { return int(saved_.size()); }
    // The last status line: records saved by then, and those waiting for the line store.
    BenchStatus status() const { return status_; }
    int skippedAtStart() const { return skipped_; }
    bool ready() const { return readyLines_ > 0; }
    bool wasKilled() const { return killed_; }

private:
    void take(const QJsonObject &line)
    {
        if (line.contains(QStringLiteral("saved"))) {
            saved_.push_back(line.value(QStringLiteral("saved")).toObject());
        } else if (line.contains(QStringLiteral("status"))) {
            const QJsonObject st = line.value(QStringLiteral("status")).toObject();
            status_ = {st.value(QStringLiteral("saved")).toInt(),
                       st.value(QStringLiteral("waiting")).toInteger()};
        } else if (line.contains(QStringLiteral("ready"))) {
            ++readyLines_;
            skipped_ = line.value(QStringLiteral("ready"))[QStringLiteral("skipped")].toInt();
        } else if (line.contains(QStringLiteral("done"))) {
            done_ = true;
        } else {
            errors_ << QString::fromUtf8(QJsonDocument(line).toJson(QJsonDocument::Compact));
        }
    }

    BenchPlan plan_;
    QString planPath_;
    QString storePath_;
    QString url_;
    std::unique_ptr<QProcess> process_;
    QByteArray buffer_;
    std::vector<QJsonObject> saved_;
    QStringList errors_;
    BenchStatus status_;
    int readyLines_ = 0;
    int skipped_ = 0;
    bool done_ = false;
    bool killed_ = false;
};

// Every record of a store, by uuid.
Result<std::map<QString, LineRecord>> allRecords(const QSqlDatabase &db)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.exec(QStringLiteral("SELECT %1 FROM unit_record")
                    .arg(records::recordColumns().join(QStringLiteral(", ")))))
        return records::sqlError(ErrorCode::StoreFailed, q.lastError());
    std::map<QString, LineRecord> out;
    while (q.next()) {
        Result<LineRecord> r = records::recordFromRow(q);
        if (!r.ok())
            return r.error;
        if (!out.emplace(r.value.uuid, r.value).second)
            return Error(ErrorCode::StoreFailed, 0, QStringLiteral("twice: ") + r.value.uuid);
    }
    return out;
}

std::vector<Attempt> attemptsOf(const std::map<QString, LineRecord> &records,
                                const QString &station)
{
    std::vector<Attempt> out;
    for (const auto &[uuid, r] : records)
        if (r.station == station)
            out.emplace_back(r.serial, r.attempt, r.result);
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

class TstLineScenarios : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void serverKilledInTheMiddle();
    void serverStoppedFor30s();
    void benchKilledWhileRecordsWait();
    void hostileTextIsKeptAsGiven();
    void yieldMatchesTheTableByHand_data();
    void yieldMatchesTheTableByHand();

private:
    BenchRun &addBench(const BenchPlan &plan, const QString &database);
    void startLine(const QString &database, int paceMs);
    // Waits until each bench meets what is asked (or one breaks).
    bool waitEach(const std::function<bool(const BenchRun &)> &what, int ms);
    void pollAll();
    // Why the first bench that broke did; empty when none did.
    QString brokenBench() const;
    // Each bench's counts, for a wait that ran out.
    QString lineState() const;
    // Each bench's saved count a moment from now: at least every record it
    // saved before now.
    std::map<const BenchRun *, int> savedByNow();
    // Waits until every bench has flashed its units and none waits, then
    // checks the line store against the plans, the local stores and what the
    // benches printed.
    void finishAndCheck(const QString &database);
    void checkLine(const QString &database);
    void checkBench(const BenchRun &bench, const std::map<QString, LineRecord> &line);
    void runYieldLine();

    test::PostgresCluster pg_;
    QTemporaryDir dir_;
    std::vector<std::unique_ptr<BenchRun>> benches_;
    bool yieldLineRun_ = false;
    QString yieldFailure_;
};

void TstLineScenarios::initTestCase()
{
    if (!test::PostgresCluster::available())
        QFAIL("PostgreSQL 15 is not installed (scripts/install-deps.sh)");
    QVERIFY(dir_.isValid());
    QVERIFY2(pg_.create(), qPrintable(pg_.error()));
}

// A scenario that failed may have left the server down: the next one finds
// it up.
void TstLineScenarios::cleanup()
{
    benches_.clear();
    if (QTest::currentTestFailed()) {
        pg_.stop(true);
        QVERIFY2(pg_.start(), qPrintable(pg_.error()));
    }
}

BenchRun &TstLineScenarios::addBench(const BenchPlan &plan, const QString &database)
{
    // Named by its place, not its station (which may hold any text).
    const QString base = dir_.filePath(
        QStringLiteral("%1-%2").arg(database).arg(benches_.size() + 1));
    benches_.push_back(std::make_unique<BenchRun>(
        plan, base + QStringLiteral(".json"), base + QStringLiteral(".sqlite"), pg_.url(database)));
    return *benches_.back();
}

void TstLineScenarios::startLine(const QString &database, int paceMs)
{
    QVERIFY2(pg_.createDatabase(database), qPrintable(pg_.error()));
    for (int b = 0; b < kBenches; ++b)
        addBench(scenarioPlan(QStringLiteral("B%1").arg(b + 1), paceMs), database).start();
}

void TstLineScenarios::pollAll()
{
    for (const auto &b : benches_)
        b->poll();
}

bool TstLineScenarios::waitEach(const std::function<bool(const BenchRun &)> &what, int ms)
{
    return QTest::qWaitFor(
        [&] {
            pollAll();
            return std::all_of(benches_.begin(), benches_.end(),
                               [&](const auto &b) { return b->broken() || what(*b); });
        },
        ms);
}

QString TstLineScenarios::brokenBench() const
{
    for (const auto &b : benches_)
        if (b->broken())
            return b->why();
    return {};
}

QString TstLineScenarios::lineState() const
{
    QStringList out;
    for (const auto &b : benches_)
        out << QStringLiteral("%1: %2 saved, its status %3 saved and %4 waiting%5")
                   .arg(b->plan().station)
                   .arg(b->savedCount())
                   .arg(b->status().saved)
                   .arg(b->status().waiting)
                   .arg(b->finished() ? QStringLiteral(", done") : QString());
    return out.join(QStringLiteral("; "));
}

std::map<const BenchRun *, int> TstLineScenarios::savedByNow()
{
    // A line printed before now is read within this long.
    constexpr int kLinesArriveMs = 500;
    QTest::qWait(kLinesArriveMs);
    pollAll();
    std::map<const BenchRun *, int> out;
    for (const auto &b : benches_)
        out[b.get()] = b->savedCount();
    return out;
}

void TstLineScenarios::finishAndCheck(const QString &database)
{
    QVERIFY2(waitEach([](const BenchRun &b) { return b.finished(); }, kRunMs),
             qPrintable(lineState()));
    QVERIFY2(brokenBench().isEmpty(), qPrintable(brokenBench()));
    checkLine(database);
}

void TstLineScenarios::checkLine(const QString &database)
{
    LineStore store;
    QVERIFY(store.open(parseLineConnection(pg_.url(database)).value).ok());
    QSqlQuery q(store.database());
    QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*), COUNT(DISTINCT uuid) FROM unit_record")));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), kBenches * kUnits);
    QCOMPARE(q.value(1).toInt(), kBenches * kUnits);
    const Result<std::map<QString, LineRecord>> line = allRecords(store.database());
    QVERIFY2(line.ok(), qPrintable(line.error.message()));
    for (const auto &b : benches_) {
        checkBench(*b, line.value);
        if (QTest::currentTestFailed())
            return;
    }
}

// The bench's attempts are in the line store once each, as its local store
// holds them; what it said it saved is among them.
void TstLineScenarios::checkBench(const BenchRun &bench, const std::map<QString, LineRecord> &line)
{
    const QString station = bench.plan().station;
    QCOMPARE(attemptsOf(line, station), plannedAttempts(bench.plan()));
    LocalRecordStore local;
    QVERIFY(local.open(bench.storePath()).ok());
    QCOMPARE(local.backlog().value.waiting, int64_t(0));
    const Result<std::map<QString, LineRecord>> own = allRecords(local.database());
    QVERIFY2(own.ok(), qPrintable(own.error.message()));
    std::map<QString, LineRecord> shipped;
    for (const auto &[uuid, r] : line)
        if (r.station == station)
            shipped.emplace(uuid, r);
    QCOMPARE(shipped.size(), own.value.size());
    for (const auto &[uuid, r] : own.value) {
        const auto it = shipped.find(uuid);
        QVERIFY2(it != shipped.end(), qPrintable(station + QStringLiteral(" lost ") + uuid));
        QCOMPARE(it->second, r);
    }
    std::set<QString> printed;
    for (const QJsonObject &s : bench.saved()) {
        const QString uuid = s.value(QStringLiteral("uuid")).toString();
        QVERIFY2(printed.insert(uuid).second, qPrintable(QStringLiteral("saved twice: ") + uuid));
        QVERIFY2(own.value.count(uuid) == 1,
                 qPrintable(QStringLiteral("not in the store: ") + uuid));
    }
    // A bench that was never killed said so of every record; a killed one
    // may have died between a commit and its line.
    if (!bench.wasKilled())
        QCOMPARE(printed.size(), own.value.size());
}

// The server is killed (SIGKILL of the postmaster and its processes) while
// the benches ship; they go on flashing, their records wait, and all arrive
// once it is started again.
void TstLineScenarios::serverKilledInTheMiddle()
{
    QElapsedTimer timer;
    timer.start();
    startLine(QStringLiteral("killed"), 60);
    QVERIFY2(waitEach([](const BenchRun &b) { return b.savedCount() >= kUnits / 4; }, kStepMs),
             qPrintable(lineState()));
    QVERIFY2(brokenBench().isEmpty(), qPrintable(brokenBench()));
    QVERIFY2(pg_.kill(), qPrintable(pg_.error()));
    std::map<const BenchRun *, int> atKill = savedByNow();
    for (const auto &[bench, saved] : atKill)
        QVERIFY2(saved + 40 < kUnits, "the units went too fast for the outage to fall among them");
    QVERIFY2(
        waitEach([&](const BenchRun &b) { return b.status().saved >= atKill[&b] + 40; }, kStepMs),
        qPrintable(lineState()));
    QVERIFY2(brokenBench().isEmpty(), qPrintable(brokenBench()));
    std::map<const BenchRun *, BenchStatus> down;
    for (const auto &b : benches_)
        down[b.get()] = b->status();
    QVERIFY2(pg_.start(), qPrintable(pg_.error()));
    finishAndCheck(QStringLiteral("killed"));
    if (QTest::currentTestFailed())
        return;
    // Each record saved while the server was down had waited for it.
    for (const auto &b : benches_) {
        const BenchStatus &s = down[b.get()];
        QVERIFY2(s.waiting >= s.saved - atKill[b.get()], qPrintable(b->plan().station));
    }
    qInfo("server killed: %lld ms", qint64(timer.elapsed()));
}

// The server is stopped (pg_ctl stop -m fast) for 30 s: the benches flash on
// through the whole outage, and every record arrives once after it.
void TstLineScenarios::serverStoppedFor30s()
{
    QElapsedTimer timer;
    timer.start();
    startLine(QStringLiteral("stopped"), 300);
    QVERIFY2(waitEach([](const BenchRun &b) { return b.savedCount() >= kUnits / 10; }, kStepMs),
             qPrintable(lineState()));
    QVERIFY2(brokenBench().isEmpty(), qPrintable(brokenBench()));
    QVERIFY2(pg_.stop(false), qPrintable(pg_.error()));
    QElapsedTimer outage;
    outage.start();
    std::map<const BenchRun *, int> atStop = savedByNow();
    // Each bench's saved count at the start, the middle and the end of the outage.
    std::map<const BenchRun *, std::vector<int>> marks;
    for (const int at : {0, kOutageMs / 2, kOutageMs}) {
        QVERIFY(QTest::qWaitFor(
            [&] {
                pollAll();
                return outage.elapsed() >= at;
            },
            kOutageMs + kStepMs));
        for (const auto &b : benches_)
            marks[b.get()].push_back(b->savedCount());
    }
    QVERIFY2(brokenBench().isEmpty(), qPrintable(brokenBench()));
    std::map<const BenchRun *, BenchStatus> down;
    for (const auto &b : benches_)
        down[b.get()] = b->status();
    QVERIFY2(pg_.start(), qPrintable(pg_.error()));
    for (const auto &b : benches_) {
        const std::vector<int> &m = marks[b.get()];
        QVERIFY2(m[0] < m[1] && m[1] < m[2] && m[2] < kUnits,
                 qPrintable(QStringLiteral("%1 saved %2, %3, %4 through the outage")
                                .arg(b->plan().station)
                                .arg(m[0])
                                .arg(m[1])
                                .arg(m[2])));
    }
    finishAndCheck(QStringLiteral("stopped"));
    if (QTest::currentTestFailed())
        return;
    for (const auto &b : benches_) {
        const BenchStatus &s = down[b.get()];
        QVERIFY2(s.saved - atStop[b.get()] > 0 && s.waiting >= s.saved - atStop[b.get()],
                 qPrintable(b->plan().station));
    }
    qInfo("server stopped for %d s: %lld ms", kOutageMs / 1000, qint64(timer.elapsed()));
}

// A bench is killed (SIGKILL) while its records wait for the server and is
// started again on the same local store: it flashes the units its earlier
// self had not, and ships what that one left.
void TstLineScenarios::benchKilledWhileRecordsWait()
{
    QElapsedTimer timer;
    timer.start();
    startLine(QStringLiteral("restarted"), 80);
    QVERIFY2(waitEach([](const BenchRun &b) { return b.savedCount() >= kUnits / 5; }, kStepMs),
             qPrintable(lineState()));
    QVERIFY2(brokenBench().isEmpty(), qPrintable(brokenBench()));
    QVERIFY2(pg_.stop(false), qPrintable(pg_.error()));
    BenchRun &victim = *benches_[2];
    const int atStop = savedByNow()[&victim];
    QVERIFY2(
        waitEach([&](const BenchRun &b) { return &b != &victim || b.savedCount() >= atStop + 30; },
                 kStepMs),
        qPrintable(lineState()));
    QVERIFY2(brokenBench().isEmpty(), qPrintable(brokenBench()));
    victim.kill();
    const int savedBefore = victim.savedCount();
    int64_t left = 0;
    {
        LocalRecordStore store; // what the killed bench left in its outbox
        QVERIFY(store.open(victim.storePath()).ok());
        left = store.backlog().value.waiting;
    }
    victim.start();
    // It takes up where it stopped and flashes on while the server is still down.
    QVERIFY2(waitEach(
                 [&](const BenchRun &b) {
                     return &b != &victim || (b.ready() && b.savedCount() >= savedBefore + 20);
                 },
                 kStepMs),
             qPrintable(lineState()));
    QVERIFY2(brokenBench().isEmpty(), qPrintable(brokenBench()));
    QVERIFY(victim.skippedAtStart() >= savedBefore);
    QVERIFY2(pg_.start(), qPrintable(pg_.error()));
    finishAndCheck(QStringLiteral("restarted"));
    if (QTest::currentTestFailed())
        return;
    // Its killed self had left in its store at least what it saved while the
    // server was down.
    QVERIFY2(left >= savedBefore - atStop, qPrintable(QString::number(left)));
    qInfo("bench killed and started again: %lld ms", qint64(timer.elapsed()));
}

// Quotes, SQL, control characters, emoji and 10 KiB of trusted comment, in
// every text a bench gives its records: stored and read back exactly, through
// the line store's find and the unit's history.
void TstLineScenarios::hostileTextIsKeptAsGiven()
{
    const LineRecord given = test::hostileRecord();
    const QString serial = QStringLiteral(
        "KVX-'0412\"); DROP TABLE unit_record; --\x01\x1f \U0001F600");
    QString comment;
    for (int c = 1; c < 0x20; ++c)
        comment += QChar(c);
    comment += given.message; // 10 KiB of quotes, SQL, control characters and emoji
    BenchPlan plan;
    plan.station = QStringLiteral("B'7\"; DROP TABLE records; --\x01\x1b[31m\U0001F525");
    plan.operatorName = given.operatorName;
    plan.release = releaseJson(given.releaseVersion, comment);
    plan.benchSlots = {{QStringLiteral("1-1"), given.slot, {{serial, QStringLiteral("fp")}}},
                       {QStringLiteral("1-2"),
                        QStringLiteral("A2"),
                        {{QStringLiteral("KVX-plain"), QStringLiteral("p")}}}};
    QVERIFY2(pg_.createDatabase(QStringLiteral("hostile")), qPrintable(pg_.error()));
    BenchRun &bench = addBench(plan, QStringLiteral("hostile"));
    bench.start();
    QVERIFY2(waitEach([](const BenchRun &b) { return b.finished(); }, kStepMs),
             qPrintable(lineState()));
    QVERIFY2(brokenBench().isEmpty(), qPrintable(brokenBench()));

    LineStore line;
    QVERIFY(line.open(parseLineConnection(pg_.url(QStringLiteral("hostile"))).value).ok());
    LocalRecordStore local;
    QVERIFY(local.open(bench.storePath()).ok());
    const auto history = unitHistory(line.database(), serial);
    QVERIFY2(history.ok(), qPrintable(history.error.message()));
    QCOMPARE(int(history.value.size()), 2);
    for (int i = 0; i < 2; ++i) {
        const LineRecord &shown = history.value[size_t(i)];
        const auto stored = line.find(shown.uuid);
        const auto own = local.find(shown.uuid);
        QVERIFY(stored.ok() && own.ok());
        QCOMPARE(int(stored.value.size()), 1);
        QCOMPARE(int(own.value.size()), 1);
        QCOMPARE(stored.value.front(), own.value.front());
        QCOMPARE(shown, own.value.front());
        QCOMPARE(shown.attempt, i + 1);
        QCOMPARE(shown.result, i == 0 ? QStringLiteral("failed") : QStringLiteral("ok"));
        QCOMPARE(shown.serial, serial);
        QCOMPARE(shown.station, plan.station);
        QCOMPARE(shown.operatorName, plan.operatorName);
        QCOMPARE(shown.slot, given.slot);
        QCOMPARE(shown.releaseVersion, given.releaseVersion);
        QCOMPARE(shown.trustedComment, comment);
        QCOMPARE(shown.keyFingerprint,
                 plan.release.value(QStringLiteral("keyFingerprint")).toString());
        QCOMPARE(shown.releaseFile, plan.release.value(QStringLiteral("file")).toString());
    }
    // The bench's own line for each record gave the serial unchanged.
    QCOMPARE(bench.savedCount(), 3);
    for (const QJsonObject &s : bench.saved())
        QVERIFY(s.value(QStringLiteral("serial")).toString() == serial
                || s.value(QStringLiteral("serial")).toString() == QStringLiteral("KVX-plain"));
    QSqlQuery q(line.database());
    QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*) FROM unit_record")) && q.next());
    QCOMPARE(q.value(0).toInt(), 3);
}

// Two benches, one for each release, in slots A1..A3; each unit's attempts:
//   1.4.2 (bench Y1): A1: U01 p, U02 fp, U03 frf   A2: U04 p, U05 ffp, U06 p
//                     A3: U07 rf, U08 fp
//   1.5.0 (bench Y2): A1: U01 p, U09 ffp           A2: U10 f, U03 p
// A unit is its serial at one release; by hand (units, first pass, final
// pass, attempts):
//   1.4.2: 8 units, first pass U01 U04 U06, final pass also U02 U05 U08,
//          1+2+3+1+3+1+2+2 = 15 attempts
//   1.5.0: 4 units, first pass U01 U03, final pass also U09, 1+3+1+1 = 6
//   A1: U01 U02 U03 (1.4.2), U01 U09 (1.5.0): 5, 2, 4, 1+2+3+1+3 = 10
//   A2: U04 U05 U06 (1.4.2), U10 U03 (1.5.0): 5, 3, 4, 1+3+1+1+1 = 7
//   A3: U07 U08: 2, 0, 1, 4
// Failed attempts: write errors 10 (U02 1, U03 2, U05 2, U07 1, U08 1, U09 2,
// U10 1), removed 2 (U03 1, U07 1).
void TstLineScenarios::runYieldLine()
{
    const auto unit = [](const char *serial, const char *attempts) {
        return PlanUnit{QString::fromLatin1(serial), QString::fromLatin1(attempts)};
    };
    BenchPlan y1;
    y1.station = QStringLiteral("Y1");
    y1.release = releaseJson(QStringLiteral("1.4.2"));
    y1.benchSlots = {
        {QStringLiteral("2-1"),
         QStringLiteral("A1"),
         {unit("U01", "p"), unit("U02", "fp"), unit("U03", "frf")}},
        {QStringLiteral("2-2"),
         QStringLiteral("A2"),
         {unit("U04", "p"), unit("U05", "ffp"), unit("U06", "p")}},
        {QStringLiteral("2-3"), QStringLiteral("A3"), {unit("U07", "rf"), unit("U08", "fp")}}};
    BenchPlan y2;
    y2.station = QStringLiteral("Y2");
    y2.release = releaseJson(QStringLiteral("1.5.0"));
    y2.benchSlots = {
        {QStringLiteral("3-1"), QStringLiteral("A1"), {unit("U01", "p"), unit("U09", "ffp")}},
        {QStringLiteral("3-2"), QStringLiteral("A2"), {unit("U10", "f"), unit("U03", "p")}}};
    if (!pg_.createDatabase(QStringLiteral("yield"))) {
        yieldFailure_ = pg_.error();
        return;
    }
    addBench(y1, QStringLiteral("yield")).start();
    addBench(y2, QStringLiteral("yield")).start();
    if (!waitEach([](const BenchRun &b) { return b.finished(); }, kStepMs))
        yieldFailure_ = QStringLiteral("the yield benches did not finish");
    for (const auto &b : benches_)
        if (b->broken())
            yieldFailure_ = b->why();
    benches_.clear();
}

void TstLineScenarios::yieldMatchesTheTableByHand_data()
{
    QTest::addColumn<int>("by");
    QTest::addColumn<QString>("release");
    QTest::addColumn<std::vector<YieldRow>>("rows");
    using R = std::vector<YieldRow>;
    const auto row = [](const char *key, int64_t units, int64_t first, int64_t final,
                        int64_t attempts) {
        return YieldRow{QString::fromLatin1(key), units, first, final, attempts};
    };
    QTest::newRow("by release") << int(YieldBy::Release) << QString()
                                << R{row("1.4.2", 8, 3, 6, 15), row("1.5.0", 4, 2, 3, 6)};
    QTest::newRow("by slot") << int(YieldBy::Slot) << QString()
                             << R{row("A1", 5, 2, 4, 10), row("A2", 5, 3, 4, 7),
                                  row("A3", 2, 0, 1, 4)};
    QTest::newRow("by station") << int(YieldBy::Station) << QString()
                                << R{row("Y1", 8, 3, 6, 15), row("Y2", 4, 2, 3, 6)};
    QTest::newRow("by slot of 1.4.2")
        << int(YieldBy::Slot) << QStringLiteral("1.4.2")
        << R{row("A1", 3, 1, 2, 6), row("A2", 3, 2, 3, 5), row("A3", 2, 0, 1, 4)};
    QTest::newRow("by slot of 1.5.0") << int(YieldBy::Slot) << QStringLiteral("1.5.0")
                                      << R{row("A1", 2, 1, 2, 4), row("A2", 2, 1, 1, 2)};
}

// The figures the queries compute on the server, for the line the yield
// benches flashed, against the table above.
void TstLineScenarios::yieldMatchesTheTableByHand()
{
    QFETCH(int, by);
    QFETCH(QString, release);
    QFETCH(std::vector<YieldRow>, rows);
    if (!yieldLineRun_) {
        yieldLineRun_ = true;
        runYieldLine();
    }
    QVERIFY2(yieldFailure_.isEmpty(), qPrintable(yieldFailure_));
    LineStore line;
    QVERIFY(line.open(parseLineConnection(pg_.url(QStringLiteral("yield"))).value).ok());
    RecordFilter filter;
    filter.release = release;
    const auto got = yieldBy(line.database(), YieldBy(by), filter);
    QVERIFY2(got.ok(), qPrintable(got.error.message()));
    QCOMPARE(got.value, rows);
    if (by != int(YieldBy::Release) || !release.isEmpty())
        return;
    const auto codes = failureCodes(line.database(), filter);
    QVERIFY2(codes.ok(), qPrintable(codes.error.message()));
    QCOMPARE(codes.value, (std::vector<CodeCount>{{QStringLiteral("write-error"), 10},
                                                  {QStringLiteral("removed"), 2}}));
}

QTEST_GUILESS_MAIN(TstLineScenarios)
#include "tst_line_scenarios.moc"
