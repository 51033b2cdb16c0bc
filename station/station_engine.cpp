#include "station/station_engine.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QThread>

#include "device/event_pump.h"
#include "device/hid_backend.h"
#include "device/hid_controller.h"
#include "station/unit_run.h"

namespace korvex::station {

constexpr int kDefaultAccessScanMs = 250; // units waiting for access are looked at this often
// Running units' progress reaches the engine's thread at most this often.
constexpr qint64 kProgressPostMs = 40;

Usability usabilityOf(const HidDeviceInfo &info)
{
    if (!isUsableKorvexDevice(info))
        return Usability::Unusable;
    return info.hasReadWriteAccess ? Usability::Usable : Usability::NoAccess;
}

UnitRef unitRefOf(const HidDeviceInfo &info, const SlotNames &slotNames)
{
    UnitRef ref;
    ref.key = info.instance;
    ref.port = info.usbPort;
    ref.hidInstance = info.hidInstance;
    if (const auto it = slotNames.find(ref.port); !ref.port.isEmpty() && it != slotNames.end())
        ref.slot = it->second;
    ref.serial = info.serialNumber;
    ref.node = info.path;
    ref.product = info.productName;
    ref.productId = info.attributes.ProductID;
    ref.inputReportBytes = info.caps.InputReportByteLength;
    return ref;
}

bool sameUnitReturning(const UnitRef &before, qint64 endedAtMs, const UnitRef &now, qint64 nowMs,
                       int settleMs)
{
    if (endedAtMs < 0 || nowMs - endedAtMs > settleMs)
        return false;
    // A unit that re-enumerates keeps its serial: one with another serial at
    // the same port is another unit, put into the slot after this one.
    if (!before.port.isEmpty() || !now.port.isEmpty())
        return before.port == now.port && before.serial == now.serial;
    // Off USB there is no slot: only a unit without serial, which nothing
    // else tells apart, is taken for the one that has just left.
    return before.serial.isEmpty() && now.serial.isEmpty() && before.productId == now.productId;
}

UnitChoiceResult chooseUnits(const std::vector<PresentUnit> &present, const UnitChoice &c)
{
    UnitChoiceResult r;
    auto fail = [&r, &present](ChoiceProblem problem) {
        r.ok = false;
        r.problem = problem;
        for (size_t i : r.chosen)
            r.matching.push_back(present[i].unit);
        r.chosen.clear();
        return r;
    };
    if (present.empty())
        return fail(ChoiceProblem::NoUnit);
    const bool named = !c.port.isEmpty() || !c.serial.isEmpty() || !c.node.isEmpty();
    // A link to the node (a udev symlink, say) names the same unit.
    const QString node = c.node.isEmpty() ? QString() : QFileInfo(c.node).canonicalFilePath();
    for (size_t i = 0; i < present.size(); ++i) {
        const UnitRef &u = present[i].unit;
        const bool atNode = u.node == c.node || (!node.isEmpty() && u.node == node);
        const bool match = named ? (c.port.isEmpty() || u.port == c.port)
                                       && (c.serial.isEmpty() || u.serial == c.serial)
                                       && (c.node.isEmpty() || atNode)
                                 : c.all || present[i].use != Usability::Unusable;
        if (match)
            r.chosen.push_back(i);
    }
    if (c.all && !named) {
        for (size_t i : r.chosen) {
            if (present[i].use == Usability::Usable)
                return r;
        }
        return fail(present[r.chosen.front()].use == Usability::NoAccess ? ChoiceProblem::NoAccess
                                                                         : ChoiceProblem::Unusable);
    }
    if (r.chosen.empty())
        return fail(named ? ChoiceProblem::NoMatch : ChoiceProblem::Unusable);
    if (r.chosen.size() > 1)
        return fail(ChoiceProblem::Several);
    const Usability use = present[r.chosen.front()].use;
    if (use != Usability::Usable)
        return fail(use == Usability::Unusable ? ChoiceProblem::Unusable : ChoiceProblem::NoAccess);
    return r;
}

// ------------------------------------------------------------------ workers

// What a worker's run tells reaches the sink on the engine's thread, in the
// run's order. Progress is left with the engine, not posted: the engine's
// progress beat hands on the latest figure of every unit at once, at most every
// kProgressPostMs, so the engine's thread wakes for it a few times a second
// however many units run. A worker takes its own figure back and posts it
// before any other event (a part's first figure too), so each unit's events
// keep their order and the last figure always comes before the part's end.
class StationEngine::Worker final : public QThread, private UnitRunEvents {
public:
    Worker(StationEngine &engine, HidDeviceInfo info, UnitRef ref, int record)
        : engine_(engine), info_(std::move(info)), ref_(std::move(ref)), record_(record)
    {
    }

    const UnitRef &ref() const { return ref_; }
    const HidDeviceInfo &info() const { return info_; }
    int record() const { return record_; }

    // Both act on the run at once, from the engine's thread.
    void stop(bool hard)
    {
        std::lock_guard<std::mutex> lock(runMutex_);
        if (run_)
            run_->requestStop(hard);
        else if (!ended_)
            pendingStop_ = hard ? 2 : std::max(pendingStop_, 1);
    }
    void gone()
    {
        std::lock_guard<std::mutex> lock(runMutex_);
        if (run_)
            run_->deviceGone();
        else if (!ended_)
            pendingGone_ = true;
    }

protected:
    void run() override
    {
        SteadyClock clock;
        UnitResult result;
        {
            UnitRun run(engine_.backend_, info_, engine_.request_, *this, clock);
            {
                std::lock_guard<std::mutex> lock(runMutex_);
                run_ = &run;
                if (pendingGone_)
                    run.deviceGone();
                if (pendingStop_ > 0)
                    run.requestStop(pendingStop_ > 1);
            }
            result = run.run();
            std::lock_guard<std::mutex> lock(runMutex_);
            run_ = nullptr;
            ended_ = true;
        }
        flushProgress();
        StationEngine *engine = &engine_;
        Worker *self = this;
        post([engine, self, result] { engine->workerDone(self, result); });
    }

private:
    template <typename Call>
    void post(Call call)
    {
        QMetaObject::invokeMethod(&engine_, std::move(call), Qt::QueuedConnection);
    }
    // Any other event: the progress gathered so far goes first.
    template <typename Call>
    void tell(Call call)
    {
        flushProgress();
        post(std::move(call));
    }

    void line(const SessionLine &line) override
    {
        tell([e = &engine_, ref = ref_, line] { e->sink_.unitLine(ref, line); });
    }
    void reply(const QByteArray &report) override
    {
        tell([e = &engine_, ref = ref_, report] { e->sink_.unitReply(ref, report); });
    }
    void progress(Part part, int64_t bytes, int64_t total) override
    {
        const UnitProgress now{ref_, part, bytes, total};
        if (postedPart_ == part) {
            engine_.leaveProgress(this, now);
            return;
        }
        engine_.takeProgress(this); // a new part is shown at once
        postedPart_ = part;
        post([e = &engine_, now] {
            e->sink_.partProgress(now.unit, now.part, now.bytes, now.total);
        });
    }
    void partDone(Part part) override
    {
        tell([e = &engine_, ref = ref_, part] { e->sink_.partDone(ref, part); });
    }
    void verifyStarted() override
    {
        tell([e = &engine_, ref = ref_] { e->sink_.verifyStarted(ref); });
    }
    void verified(const VerifyResult &v) override
    {
        tell([e = &engine_, ref = ref_, v] { e->sink_.verified(ref, v); });
    }

    void flushProgress()
    {
        if (std::optional<UnitProgress> left = engine_.takeProgress(this))
            post([e = &engine_, p = std::move(*left)] {
                e->sink_.partProgress(p.unit, p.part, p.bytes, p.total);
            });
    }

    StationEngine &engine_;
    const HidDeviceInfo info_;
    const UnitRef ref_;
    const int record_;
    std::mutex runMutex_;
    UnitRun *run_ = nullptr;
    int pendingStop_ = 0; // 1: stop, 2: hard stop, before the run began
    bool pendingGone_ = false;
    bool ended_ = false;
    std::optional<Part> postedPart_; // the worker's own: the part its progress is of
};

// ------------------------------------------------------------------- engine

StationEngine::StationEngine(HidBackend &backend, StationSink &sink, QObject *parent)
    : QObject(parent), backend_(backend), sink_(sink)
{
    clock_.start();
    accessScan_.setInterval(kDefaultAccessScanMs);
    connect(&accessScan_, &QTimer::timeout, this, [this] { scanAccess(); });
    progressBeat_.setInterval(int(kProgressPostMs));
    progressBeat_.setTimerType(Qt::PreciseTimer);
    connect(&progressBeat_, &QTimer::timeout, this, [this] { handOnProgress(); });
}

void StationEngine::leaveProgress(const Worker *worker, const UnitProgress &progress)
{
    const std::lock_guard<std::mutex> lock(progressMutex_);
    progress_[worker] = progress;
}

std::optional<StationEngine::UnitProgress> StationEngine::takeProgress(const Worker *worker)
{
    const std::lock_guard<std::mutex> lock(progressMutex_);
    const auto it = progress_.find(worker);
    if (it == progress_.end())
        return std::nullopt;
    UnitProgress left = std::move(it->second);
    progress_.erase(it);
    return left;
}

// The beat: every unit's latest figure, in one go.
void StationEngine::handOnProgress()
{
    std::map<const Worker *, UnitProgress> left;
    {
        const std::lock_guard<std::mutex> lock(progressMutex_);
        left.swap(progress_);
    }
    for (const auto &[worker, p] : left)
        sink_.partProgress(p.unit, p.part, p.bytes, p.total);
}

StationEngine::~StationEngine()
{
    for (auto &[raw, worker] : workers_) {
        worker->stop(true);
        worker->wait();
        forgetProgress(raw);
    }
    workers_.clear();
}

// A worker that has ended leaves nothing behind; taking the lock after its
// end also orders its last use of the lock before the lock (and the engine)
// can go.
void StationEngine::forgetProgress(const Worker *worker)
{
    const std::lock_guard<std::mutex> lock(progressMutex_);
    progress_.erase(worker);
}

void StationEngine::observe()
{
    if (ctl_)
        return;
    ctl_ = std::make_unique<HidController>(backend_);
    ctl_->OnArrival = [this](HidDevice &dev) { onArrival(dev); };
    ctl_->OnRemoval = [this](HidDevice &dev) { onRemoval(dev); };
    ctl_->Scan(); // units already present count as arrivals
}

std::vector<PresentUnit> StationEngine::korvexPresent() const
{
    std::vector<PresentUnit> units;
    for (const Present &p : present_)
        units.push_back(PresentUnit{p.ref, p.use});
    return units;
}

void StationEngine::onArrival(HidDevice &dev)
{
    if (!isKorvexDevice(dev.Attributes()))
        return;
    Present p;
    p.info = dev.Info();
    p.ref = unitRefOf(p.info, request_.slotNames);
    if (p.ref.key.isEmpty()) // a backend without instances: the node, made unique
        p.ref.key = QStringLiteral("%1#%2").arg(p.info.path).arg(++keyCounter_);
    p.use = usabilityOf(p.info);
    present_.push_back(p);
    sink_.unitSeen(p.ref, p.use);
    if (started_ && request_.watch && taking_ && !finished_) {
        checkPinnedFiles();
        consider(present_.back());
    }
}

void StationEngine::onRemoval(HidDevice &dev)
{
    if (!isKorvexDevice(dev.Attributes()))
        return;
    const auto it = std::find_if(present_.begin(), present_.end(), [&](const Present &p) {
        return sameHidDevice(p.info, dev.Info());
    });
    if (it == present_.end())
        return;
    Present gone = *it;
    present_.erase(it);
    for (auto &[raw, worker] : workers_) {
        if (worker->ref().key == gone.ref.key)
            worker->gone();
    }
    if (gone.waitingAccess && !finished_) // left without ever becoming usable
        refuse(gone);
    sink_.unitGone(gone.ref);
}

void StationEngine::start(const StationRequest &request)
{
    if (started_ && !finished_)
        return; // a run is going on
    if (finished_)
        forgetLastRun();
    request_ = request;
    observe();                    // the units present now, before any is considered
    for (Present &p : present_) { // slot names came with the request
        p.ref.slot.clear();
        if (const auto it = request_.slotNames.find(p.ref.port);
            !p.ref.port.isEmpty() && it != request_.slotNames.end())
            p.ref.slot = it->second;
    }
    started_ = true;
    for (const PinnedPart &part : request_.images.parts) {
        const QFileInfo fi(part.path);
        fileStamps_[part.path] = QByteArray::number(fi.size()) + ' '
                                 + QByteArray::number(fi.lastModified().toMSecsSinceEpoch());
    }
    if (!taking_) { // stopped before anything began
        maybeFinish();
        return;
    }
    if (!request_.watch) {
        startOnce();
        return;
    }
    for (Present &p : present_)
        consider(p);
}

// A Start after a run has ended begins a new run, as a new korvex-flash run
// would: nothing of the last one (its summary lines, which units passed, the
// files' stamps) decides what the new one does.
void StationEngine::forgetLastRun()
{
    records_.clear();
    fileStamps_.clear();
    fileChangeTold_.clear();
    for (Present &p : present_) {
        p.record = -1;
        p.waitingAccess = false;
    }
    started_ = false;
    taking_ = true;
    hardStopped_ = false;
    finished_ = false;
}

// Once: the units the choice names, now.
void StationEngine::startOnce()
{
    std::vector<Present *> chosen;
    if (!chooseUnits(chosen)) {
        finished_ = true;
        sink_.summary({});
        return;
    }
    // The units that cannot be flashed are told first, then the others start
    // (or, in a dry run, are told as chosen).
    for (Present *p : chosen) {
        if (p->use != Usability::Usable)
            refuse(*p);
    }
    for (Present *p : chosen) {
        if (p->use == Usability::Usable)
            take(*p);
    }
    maybeFinish();
}

bool StationEngine::chooseUnits(std::vector<Present *> &chosen)
{
    const std::vector<PresentUnit> units = korvexPresent();
    const UnitChoiceResult r = station::chooseUnits(units, request_.choice);
    if (!r.ok) {
        sink_.choiceFailed(r.problem, units, r.matching);
        return false;
    }
    for (size_t i : r.chosen)
        chosen.push_back(&present_[i]);
    return true;
}

// Watch: what to do with a unit that is there.
void StationEngine::consider(Present &p)
{
    if (p.use == Usability::Unusable) {
        refuse(p);
        return;
    }
    if (p.use == Usability::NoAccess) { // udev may grant it a moment later
        p.waitingAccess = true;
        if (!accessScan_.isActive())
            accessScan_.start();
        return;
    }
    const qint64 now = clock_.elapsed();
    for (size_t i = 0; i < records_.size(); ++i) {
        Record &r = records_[i];
        const bool stillHere = std::any_of(present_.begin(), present_.end(), [&](const Present &o) {
            return o.ref.key == r.unit.key;
        });
        if (r.running || stillHere
            || !sameUnitReturning(r.unit, r.endedAtMs, p.ref, now, request_.settleMs))
            continue;
        r.unit = p.ref;
        p.record = int(i);
        sink_.unitSkipped(p.ref, SkipReason::ReEnumerated);
        return;
    }
    if (!request_.again && !p.ref.serial.isEmpty()) {
        const bool passed = std::any_of(records_.begin(), records_.end(), [&](const Record &r) {
            return r.hasResult && r.last.outcome == Outcome::Passed
                   && r.unit.serial == p.ref.serial;
        });
        if (passed) {
            sink_.unitSkipped(p.ref, SkipReason::AlreadyPassed);
            return;
        }
    }
    take(p);
}

// The summary line a unit belongs to: its own, a failed one of the same
// serial in the same slot (another attempt), else a new one.
int StationEngine::recordFor(const Present &p)
{
    if (p.record >= 0)
        return p.record;
    for (size_t i = 0; i < records_.size(); ++i) {
        const Record &r = records_[i];
        if (!r.running && r.hasResult && r.last.outcome != Outcome::Passed
            && !p.ref.serial.isEmpty() && r.unit.serial == p.ref.serial
            && r.unit.port == p.ref.port)
            return int(i);
    }
    records_.emplace_back();
    return int(records_.size()) - 1;
}

// A unit that cannot be flashed: its summary line says why.
void StationEngine::refuse(Present &p)
{
    if (p.use == Usability::Unusable)
        refuse(p, Outcome::Unusable, Code::Unusable);
    else
        refuse(p, Outcome::NoAccess, Code::NoAccess);
}

void StationEngine::refuse(Present &p, Outcome outcome, Code code)
{
    const int index = recordFor(p);
    p.record = index;
    Record &r = records_[size_t(index)];
    r.unit = p.ref;
    r.hasResult = true;
    r.endedAtMs = clock_.elapsed();
    r.last = UnitResult();
    r.last.outcome = outcome;
    r.last.error = Error(code);
    r.last.attempt = r.attempts;
    sink_.unitFinished(r.unit, r.last);
}

bool productAllowed(const PinnedImages &images, uint16_t productId)
{
    return images.productIds.empty()
           || std::find(images.productIds.begin(), images.productIds.end(), productId)
                  != images.productIds.end();
}

// A usable unit taken by the run: refused when the release is not for its
// product (no command goes to it), else told as chosen (dry run) or started.
void StationEngine::take(Present &p)
{
    if (!productAllowed(request_.images, p.ref.productId)) {
        refuse(p, Outcome::WrongProduct, Code::WrongProduct);
        return;
    }
    if (request_.dryRun)
        sink_.unitChosen(p.ref);
    else
        startUnit(p);
}

void StationEngine::startUnit(Present &p)
{
    if (!sink_.admit(p.ref))
        return;
    const int index = recordFor(p);
    p.record = index;
    Record &r = records_[size_t(index)];
    r.unit = p.ref;
    r.running = true;
    ++r.attempts;
    sink_.unitStarted(p.ref, r.attempts);
    auto worker = std::make_unique<Worker>(*this, p.info, p.ref, index);
    Worker *raw = worker.get();
    workers_.emplace(raw, std::move(worker));
    raw->start();
    if (!progressBeat_.isActive())
        progressBeat_.start();
}

void StationEngine::workerDone(Worker *worker, UnitResult result)
{
    const auto it = workers_.find(worker);
    if (it == workers_.end())
        return;
    worker->wait();
    forgetProgress(worker);
    const UnitRef ref = worker->ref();
    Record &r = records_[size_t(worker->record())];
    workers_.erase(it);
    if (workers_.empty())
        progressBeat_.stop();
    result.attempt = r.attempts;
    r.last = result;
    r.running = false;
    r.hasResult = true;
    r.endedAtMs = clock_.elapsed();
    sink_.unitFinished(ref, result);
    maybeFinish();
}

// Watch: units seen without access are looked at again until they have it.
void StationEngine::scanAccess()
{
    if (finished_ || !taking_) {
        accessScan_.stop();
        return;
    }
    const std::vector<HidDeviceInfo> listed = backend_.enumerate();
    bool waiting = false;
    for (Present &p : present_) {
        if (!p.waitingAccess)
            continue;
        const auto it = std::find_if(listed.begin(), listed.end(), [&](const HidDeviceInfo &d) {
            return sameHidDevice(d, p.info);
        });
        if (it == listed.end() || !it->hasReadWriteAccess) {
            waiting = true;
            continue;
        }
        p.waitingAccess = false;
        p.info.hasReadWriteAccess = true;
        p.use = usabilityOf(p.info);
        sink_.unitSeen(p.ref, p.use);
        consider(p);
    }
    if (!waiting)
        accessScan_.stop();
}

// A pinned file that has changed on disk is said once; what is sent stays.
void StationEngine::checkPinnedFiles()
{
    for (const PinnedPart &part : request_.images.parts) {
        if (part.path.isEmpty() || fileChangeTold_[part.path])
            continue;
        const QFileInfo fi(part.path);
        const QByteArray stamp = QByteArray::number(fi.size()) + ' '
                                 + QByteArray::number(fi.lastModified().toMSecsSinceEpoch());
        if (stamp == fileStamps_[part.path])
            continue;
        fileStamps_[part.path] = stamp;
        QFile f(part.path);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        const bool same = f.open(QIODevice::ReadOnly) && hash.addData(&f)
                          && QString::fromLatin1(hash.result().toHex()) == part.sha256;
        if (!same) {
            fileChangeTold_[part.path] = true;
            sink_.fileChangedOnDisk(part.path);
        }
    }
}

void StationEngine::maybeFinish()
{
    if (!workers_.empty() || finished_ || !started_)
        return;
    if (request_.watch && taking_)
        return; // watch goes on until stopped
    finished_ = true;
    accessScan_.stop();
    for (Present &p : present_) {
        if (p.waitingAccess) { // never became usable while the watch lasted
            p.waitingAccess = false;
            refuse(p);
        }
    }
    std::vector<UnitSummary> lines;
    for (const Record &r : records_)
        lines.push_back(UnitSummary{r.unit, r.last, r.attempts});
    sink_.summary(lines);
}

void StationEngine::stopTakingUnits()
{
    taking_ = false;
    maybeFinish();
}

void StationEngine::stopUnits()
{
    for (auto &[raw, worker] : workers_)
        worker->stop(false);
}

void StationEngine::stopNow()
{
    taking_ = false;
    hardStopped_ = true;
    for (auto &[raw, worker] : workers_)
        worker->stop(true);
    maybeFinish();
}

std::unique_ptr<StationRunner> createStationEngine(HidBackend &backend, StationSink &sink)
{
    return std::make_unique<StationEngine>(backend, sink);
}

QString outcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Passed:
        return QStringLiteral("ok");
    case Outcome::Failed:
        return QStringLiteral("failed");
    case Outcome::Removed:
        return QStringLiteral("removed");
    case Outcome::Interrupted:
        return QStringLiteral("interrupted");
    case Outcome::ErasedNotWritten:
        return QStringLiteral("erased");
    case Outcome::Mismatch:
        return QStringLiteral("mismatch");
    case Outcome::Unusable:
        return QStringLiteral("unusable");
    case Outcome::NoAccess:
        return QStringLiteral("no-access");
    case Outcome::WrongProduct:
        return QStringLiteral("wrong-product");
    }
    return QStringLiteral("failed");
}

} // namespace korvex::station
