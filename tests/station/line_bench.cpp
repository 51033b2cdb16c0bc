// One bench of a line, as a process of its own, for the line tests: the
// station engine in watch mode over simulated units that arrive one after
// another in the bench's slots, each finished unit handed to the bench's
// RecordKeeper, and the next unit admitted only once the keeper has settled
// (the record is committed to the bench's local store, its outbox).
//
//   line_bench PLAN.json LOCAL.sqlite [LINE-URL]
//
// The plan (JSON) names the bench and its release and gives each slot its
// units in order, each with the outcome of each of its attempts:
//   {"station": "B1", "operator": "anna", "toolVersion": "1.0",
//    "release": {"version": "1.4.2", "sha256": "...", "manifestSha256": "...",
//                "file": "/srv/fw.korvex", "keyId": "...", "keyFingerprint": "...",
//                "trustedComment": "..."},
//    "paceMs": 20,
//    "slots": [{"port": "1-1", "name": "A1",
//               "units": [{"serial": "KVX-0001", "attempts": "fp"}]}]}
// An attempt is 'p' (passes), 'f' (a chunk write fails: EIO) or 'r' (the unit
// goes during its run: ENODEV). A unit's next attempt arrives at the same
// port paceMs after the last one ended, and so does the slot's next unit.
//
// A bench started again on the same local store takes up the plan where its
// earlier self left it: a unit of which the store holds a record of this
// station is not flashed again (so a plan that is to survive a restart gives
// each unit one attempt). The records its earlier self left unsent are
// shipped by the new keeper.
//
// Every line on stdout is one JSON object:
//   {"ready": {"skipped": N}}                       the run has started
//   {"saved": {"uuid", "serial", "slot", "attempt", "result"}}   committed locally
//   {"status": {"saved": N, "waiting": W, "lineError": "..."}}   every 100 ms
//   {"done": {"saved": N}}     every unit flashed, its record saved and (with
//                              a line store) none waiting; the bench exits 0
//   {"error": "..."}           the bench exits 1
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include "sim/fake_hid_backend.h"
#include "sim/fake_korvex_device.h"
#include "station/records/line_store.h"
#include "station/records/local_record_store.h"
#include "station/records/record_keeper.h"
#include "station/records/record_queries.h"
#include "station/station_events.h"

using namespace korvex;
using namespace korvex::station;

namespace {

void say(const QString &key, const QJsonValue &value)
{
    const QByteArray line = QJsonDocument(QJsonObject{{key, value}}).toJson(QJsonDocument::Compact);
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

struct PlannedUnit {
    QString serial;
    QString attempts; // one letter per attempt: p, f, r
};

struct Slot {
    QString port;
    QString name;
    std::deque<PlannedUnit> units;
    int attempt = 0; // attempts of the front unit already run
    std::unique_ptr<FakeKorvexDevice> device;
};

struct Plan {
    BenchIdentity bench;
    PinnedImages images;
    RecordSource source;
    int paceMs = 20;
    std::vector<Slot> benchSlots;
};

Result<Plan> readPlan(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Error(ErrorCode::FileError, 0, path + QStringLiteral(": ") + file.errorString());
    const QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
    Plan plan;
    plan.bench.station = o.value(QStringLiteral("station")).toString();
    plan.bench.operatorName = o.value(QStringLiteral("operator")).toString();
    plan.bench.toolVersion = o.value(QStringLiteral("toolVersion")).toString();
    plan.paceMs = o.value(QStringLiteral("paceMs")).toInt(20);
    const QJsonObject release = o.value(QStringLiteral("release")).toObject();
    plan.images.releaseVersion = release.value(QStringLiteral("version")).toString();
    plan.images.releaseSha256 = release.value(QStringLiteral("sha256")).toString();
    plan.images.signingKeyId = release.value(QStringLiteral("keyId")).toString();
    plan.images.signingKeyFingerprint = release.value(QStringLiteral("keyFingerprint")).toString();
    plan.images.trustedComment = release.value(QStringLiteral("trustedComment")).toString();
    plan.source.releaseFile = release.value(QStringLiteral("file")).toString();
    plan.source.manifestSha256 = release.value(QStringLiteral("manifestSha256")).toString();
    for (const auto &value : o.value(QStringLiteral("slots")).toArray()) {
        const QJsonObject s = value.toObject();
        Slot slot;
        slot.port = s.value(QStringLiteral("port")).toString();
        slot.name = s.value(QStringLiteral("name")).toString();
        for (const auto &unit : s.value(QStringLiteral("units")).toArray()) {
            const QJsonObject u = unit.toObject();
            slot.units.push_back({u.value(QStringLiteral("serial")).toString(),
                                  u.value(QStringLiteral("attempts")).toString()});
        }
        plan.benchSlots.push_back(std::move(slot));
    }
    if (plan.bench.station.isEmpty() || plan.benchSlots.empty())
        return Error(ErrorCode::Usage, 0, path + QStringLiteral(": no station or no slots"));
    return plan;
}

// A small image: each unit takes a few milliseconds.
PinnedPart smallImage()
{
    PinnedPart p;
    p.part = Part::Part2;
    p.path = QStringLiteral("/srv/line-bench.bit");
    constexpr qsizetype kBytes = 1024; // two chunks
    p.bytes = QByteArray(kBytes, char(0x5A));
    p.bytes[0] = char(0xFF);
    p.bytes[1] = 0;
    p.sha256 = QString::fromLatin1(
        QCryptographicHash::hash(p.bytes, QCryptographicHash::Sha256).toHex());
    return p;
}

class LineBench final : public QObject, public StationSink {
public:
    LineBench(Plan plan, KeeperOptions options)
        : plan_(std::move(plan)), keeper_(std::move(options))
    {
        plan_.images.parts.push_back(smallImage());
    }
    ~LineBench() override
    {
        engine_.reset();
        for (Slot &s : plan_.benchSlots)
            s.device.reset();
    }

    Error open();
    void run();

    bool admit(const UnitRef &) override;
    void unitFinished(const UnitRef &unit, const UnitResult &result) override;
    void unitSkipped(const UnitRef &unit, SkipReason) override;

private:
    int skipRecorded();
    void plugNext(Slot &slot);
    Slot *slotAt(const QString &port);
    void saved(const QString &uuid);
    void report();
    void fail(const QString &why);

    Plan plan_;
    FakeHidBackend backend_;
    RecordKeeper keeper_;
    bool lineSet_ = false;
    LocalRecordStore outbox_; // the bench's own look at its store: what waits
    std::unique_ptr<StationRunner> engine_;
    std::map<QString, LineRecord> kept_; // by uuid, until saved
    int savedCount_ = 0;
    bool done_ = false;
    QTimer beat_;
};

Error LineBench::open()
{
    if (Error e = keeper_.open(); !e.ok())
        return e;
    lineSet_ = keeper_.status().lineSet;
    return outbox_.open(keeper_.localPath());
}

// The units of which the local store already holds a record of this bench.
int LineBench::skipRecorded()
{
    int skipped = 0;
    for (Slot &slot : plan_.benchSlots) {
        std::deque<PlannedUnit> left;
        for (PlannedUnit &u : slot.units) {
            const auto history = unitHistory(outbox_.database(), u.serial);
            const bool recorded = history.ok()
                                  && std::any_of(history.value.begin(), history.value.end(),
                                                 [&](const LineRecord &r) {
                                                     return r.station == plan_.bench.station;
                                                 });
            if (recorded)
                ++skipped;
            else
                left.push_back(std::move(u));
        }
        slot.units = std::move(left);
    }
    return skipped;
}

void LineBench::run()
{
    connect(&keeper_, &RecordKeeper::recordSaved, this, &LineBench::saved);
    connect(&keeper_, &RecordKeeper::recordNotSaved, this,
            [this](const QString &uuid, const Error &e) {
                fail(QStringLiteral("record %1 not saved: %2").arg(uuid, e.message()));
            });
    StationRequest request;
    request.images = plan_.images;
    request.pace = Pace::Device;
    request.watch = true;
    request.again = true;
    request.settleMs = 0; // a unit put back into its slot is its next attempt
    request.timeoutS = 10;
    for (const Slot &s : plan_.benchSlots)
        request.slotNames[s.port] = s.name;
    const int skipped = skipRecorded();
    engine_ = createStationEngine(backend_, *this);
    engine_->start(request);
    say(QStringLiteral("ready"), QJsonObject{{QStringLiteral("skipped"), skipped}});
    for (Slot &s : plan_.benchSlots)
        plugNext(s);
    connect(&beat_, &QTimer::timeout, this, &LineBench::report);
    beat_.start(100);
}

// The front unit's next attempt into the slot, or the slot's next unit.
void LineBench::plugNext(Slot &slot)
{
    slot.device.reset();
    if (!slot.units.empty() && slot.attempt >= slot.units.front().attempts.size()) {
        slot.units.pop_front();
        slot.attempt = 0;
    }
    if (slot.units.empty())
        return;
    const PlannedUnit &unit = slot.units.front();
    slot.device = std::make_unique<FakeKorvexDevice>(backend_);
    slot.device->devSetup().info.serialNumber = unit.serial;
    slot.device->devSetup().info.usbPort = slot.port;
    const QChar outcome = unit.attempts.at(slot.attempt);
    if (outcome != QLatin1Char('p')) {
        constexpr size_t kFirstChunk = 3; // open, part parameter, erase come first
        slot.device->model().faults().failWritesFrom = kFirstChunk;
        slot.device->setWriteErrorCode(outcome == QLatin1Char('r') ? ENODEV : EIO);
    }
    slot.device->plug();
}

Slot *LineBench::slotAt(const QString &port)
{
    for (Slot &s : plan_.benchSlots)
        if (s.port == port)
            return &s;
    return nullptr;
}

bool LineBench::admit(const UnitRef &unit)
{
    if (Error e = keeper_.settle(); !e.ok()) {
        fail(QStringLiteral("%1 not admitted: %2").arg(unit.serial, e.message()));
        return false;
    }
    return true;
}

void LineBench::unitFinished(const UnitRef &unit, const UnitResult &result)
{
    Slot *slot = slotAt(unit.port);
    if (!slot || slot->units.empty() || !slot->device) {
        fail(QStringLiteral("a unit finished at %1, where none was put").arg(unit.port));
        return;
    }
    const LineRecord record = keeper_.keep(unit, result, plan_.images, plan_.source);
    kept_.emplace(record.uuid, record);
    ++slot->attempt;
    slot->device->unplug();
    QTimer::singleShot(plan_.paceMs, this, [this, slot] { plugNext(*slot); });
}

void LineBench::unitSkipped(const UnitRef &unit, SkipReason)
{
    fail(QStringLiteral("%1 at %2 was not taken").arg(unit.serial, unit.port));
}

void LineBench::saved(const QString &uuid)
{
    const auto it = kept_.find(uuid);
    if (it == kept_.end()) {
        fail(QStringLiteral("saved a record never kept: %1").arg(uuid));
        return;
    }
    const LineRecord &r = it->second;
    say(QStringLiteral("saved"), QJsonObject{{QStringLiteral("uuid"), r.uuid},
                                             {QStringLiteral("serial"), r.serial},
                                             {QStringLiteral("slot"), r.slot},
                                             {QStringLiteral("attempt"), r.attempt},
                                             {QStringLiteral("result"), r.result}});
    kept_.erase(it);
    ++savedCount_;
}

// The status line; the end once every unit is flashed, saved and shipped.
void LineBench::report()
{
    const auto backlog = outbox_.backlog();
    const int64_t waiting = backlog.ok() ? backlog.value.waiting : -1;
    const KeeperStatus status = keeper_.status();
    say(QStringLiteral("status"),
        QJsonObject{{QStringLiteral("saved"), savedCount_},
                    {QStringLiteral("waiting"), qint64(waiting)},
                    {QStringLiteral("lineError"), status.lineError.message()}});
    const bool flashed = std::all_of(plan_.benchSlots.begin(), plan_.benchSlots.end(),
                                     [](const Slot &s) { return s.units.empty() && !s.device; });
    if (done_ || !flashed || !kept_.empty() || (lineSet_ && waiting != 0))
        return;
    done_ = true;
    engine_->stopTakingUnits();
    say(QStringLiteral("done"), QJsonObject{{QStringLiteral("saved"), savedCount_}});
    QCoreApplication::exit(0);
}

void LineBench::fail(const QString &why)
{
    say(QStringLiteral("error"), why);
    QCoreApplication::exit(1);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3 || args.size() > 4) {
        say(QStringLiteral("error"),
            QStringLiteral("usage: line_bench PLAN.json LOCAL.sqlite [LINE-URL]"));
        return 2;
    }
    Result<Plan> plan = readPlan(args.at(1));
    if (!plan.ok()) {
        say(QStringLiteral("error"), plan.error.message());
        return 1;
    }
    KeeperOptions options;
    options.localPath = args.at(2);
    options.bench = plan.value.bench;
    options.retryMs = 100;
    if (args.size() == 4) {
        Result<LineConnection> line = parseLineConnection(args.at(3));
        if (!line.ok()) {
            say(QStringLiteral("error"), line.error.message());
            return 1;
        }
        options.line = line.value;
    }
    LineBench bench(std::move(plan.value), std::move(options));
    if (Error e = bench.open(); !e.ok()) {
        say(QStringLiteral("error"), e.message());
        return 1;
    }
    bench.run();
    return QCoreApplication::exec();
}
