#include "flash/flash_engine.h"

#include <algorithm>
#include <mutex>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QThread>

#include "device/event_pump.h"
#include "device/hid_backend.h"
#include "device/hid_controller.h"
#include "flash/reporter.h"
#include "flash/station_sink.h"
#include "station/station_engine.h"
#include "upgrade/procedure_steps.h"

namespace korvex::flash {

namespace {

HidDeviceInfo infoOf(const HidDevice &dev)
{
    HidDeviceInfo info;
    info.path = dev.Path();
    info.instance = dev.Instance();
    info.bus = dev.Bus();
    info.attributes = dev.Attributes();
    info.caps = dev.Caps();
    info.numberedReports = dev.NumberedReports();
    info.hasReadWriteAccess = dev.HasReadWriteAccess();
    info.productName = dev.ProductName();
    info.vendorName = dev.VendorName();
    info.serialNumber = dev.SerialNumber();
    return info;
}

QString describe(const std::vector<HidDeviceInfo> &devices)
{
    if (devices.empty())
        return QStringLiteral("no Korvex device is connected");
    QStringList lines;
    for (const HidDeviceInfo &d : devices) {
        QString remark;
        if (!isUsableKorvexDevice(d))
            remark = QStringLiteral("  (unusable)");
        else if (!d.hasReadWriteAccess)
            remark = QStringLiteral("  (no permission)");
        lines << QStringLiteral("  %1  %2%3").arg(d.path, deviceName(d), remark);
    }
    return QStringLiteral("found:\n") + lines.join(QLatin1Char('\n'));
}

} // namespace

QString usabilityProblem(const HidDeviceInfo &info)
{
    if (isUsableKorvexDevice(info))
        return QString();
    return QStringLiteral(
               "its input report is %1 bytes, not %2: not a Korvex device this tool can flash "
               "(check the unit's firmware or model)")
        .arg(info.caps.InputReportByteLength)
        .arg(kKorvexInputReportBytes);
}

QString accessProblem(const HidDeviceInfo &info)
{
    if (info.hasReadWriteAccess)
        return QString();
    return QStringLiteral(
               "no permission to open %1 for reading and writing; the udev rule "
               "70-korvex.rules gives Korvex devices to the user at the machine's seat "
               "and to the members of the plugdev group: join it (sudo adduser $USER plugdev) "
               "and log in again")
        .arg(info.path);
}

namespace {

using DeviceList = std::vector<HidDeviceInfo>;

// A choice that failed: why, and the Korvex devices there are.
Selection failedSelection(const DeviceList &korvex, const QString &why,
                          const QString &code = errc::kNoDevice)
{
    Selection s;
    s.exitCode = kExitNoDevice;
    s.code = code;
    s.error = korvex.empty() ? why : why + QLatin1Char('\n') + describe(korvex);
    return s;
}

// --all: every Korvex unit present counts; one that cannot be used is a failure.
Selection selectAll(const DeviceList &korvex, const Options &o)
{
    if (korvex.empty() && !o.watch)
        return failedSelection(
            korvex,
            QStringLiteral("no Korvex device is connected; plug one in, or use --watch to wait"));
    Selection s;
    for (const HidDeviceInfo &d : korvex) {
        QString problem = usabilityProblem(d);
        if (problem.isEmpty())
            problem = accessProblem(d);
        if (problem.isEmpty())
            s.devices.push_back(d);
        else
            s.refused.emplace_back(d, problem);
    }
    if (s.devices.empty() && !o.watch) {
        QStringList why;
        for (const auto &[d, problem] : s.refused)
            why << QStringLiteral("%1: %2").arg(d.path, problem);
        return failedSelection(
            korvex, QStringLiteral("no Korvex device can be used:\n") + why.join(QLatin1Char('\n')),
            isUsableKorvexDevice(s.refused.front().first) ? errc::kNoAccess : errc::kUnusable);
    }
    return s;
}

// Neither a name nor --all: exactly one usable device must be there.
Selection selectTheOnlyOne(const DeviceList &korvex)
{
    DeviceList candidates;
    for (const HidDeviceInfo &d : korvex) {
        if (isUsableKorvexDevice(d))
            candidates.push_back(d);
    }
    if (candidates.empty())
        return failedSelection(
            korvex,
            korvex.empty() ? QStringLiteral("no Korvex device is connected; plug one in")
                           : QStringLiteral("no usable Korvex device; see korvex-flash list"),
            korvex.empty() ? errc::kNoDevice : errc::kUnusable);
    if (candidates.size() > 1)
        return failedSelection(
            korvex,
            QStringLiteral(
                "%1 usable Korvex devices; choose one with --serial or --path, or use --all")
                .arg(candidates.size()),
            errc::kAmbiguous);
    if (const QString problem = accessProblem(candidates.front()); !problem.isEmpty())
        return failedSelection(korvex, problem, errc::kNoAccess);
    Selection s;
    s.devices = candidates;
    return s;
}

// --path or --serial: the one device of that name.
Selection selectNamed(const DeviceList &korvex, const Options &o)
{
    DeviceList candidates;
    QString what;
    if (!o.port.isNull()) {
        what = QStringLiteral("at USB port %1").arg(o.port);
        for (const HidDeviceInfo &d : korvex) {
            if (d.usbPort == o.port)
                candidates.push_back(d);
        }
    } else if (!o.path.isNull()) {
        what = QStringLiteral("at %1").arg(o.path);
        // A link to the node (a udev symlink, say) names the same device.
        const QString resolved = QFileInfo(o.path).canonicalFilePath();
        for (const HidDeviceInfo &d : korvex) {
            if (d.path == o.path || (!resolved.isEmpty() && d.path == resolved))
                candidates.push_back(d);
        }
    } else {
        what = QStringLiteral("with serial %1").arg(o.serial);
        for (const HidDeviceInfo &d : korvex) {
            if (d.serialNumber == o.serial)
                candidates.push_back(d);
        }
    }
    if (candidates.empty())
        return failedSelection(
            korvex,
            QStringLiteral("no Korvex device %1; check the name with korvex-flash list").arg(what));
    if (candidates.size() > 1)
        return failedSelection(korvex,
                               QStringLiteral("%1 Korvex devices %2; choose one with --path")
                                   .arg(candidates.size())
                                   .arg(what),
                               errc::kAmbiguous);
    if (!isUsableKorvexDevice(candidates.front()))
        return failedSelection(
            korvex,
            QStringLiteral(
                "the Korvex device %1 is not usable (its input report is %2 bytes, not %3); "
                "check the unit's firmware or model")
                .arg(what)
                .arg(candidates.front().caps.InputReportByteLength)
                .arg(kKorvexInputReportBytes),
            errc::kUnusable);
    if (const QString problem = accessProblem(candidates.front()); !problem.isEmpty())
        return failedSelection(korvex, problem, errc::kNoAccess);
    Selection s;
    s.devices = candidates;
    return s;
}

} // namespace

Selection selectDevices(const DeviceList &present, const Options &o)
{
    DeviceList korvex;
    for (const HidDeviceInfo &d : present) {
        if (isKorvexDevice(d.attributes))
            korvex.push_back(d);
    }
    if (!o.path.isNull() || !o.serial.isNull() || !o.port.isNull())
        return selectNamed(korvex, o);
    return o.all ? selectAll(korvex, o) : selectTheOnlyOne(korvex);
}

int combinedExitCode(const std::vector<RunResult> &results)
{
    auto any = [&](std::initializer_list<Outcome> kinds) {
        return std::any_of(results.begin(), results.end(), [&](const RunResult &r) {
            return std::find(kinds.begin(), kinds.end(), r.outcome) != kinds.end();
        });
    };
    if (any({Outcome::Interrupted, Outcome::Erased}))
        return kExitInterrupted;
    if (any({Outcome::Failed, Outcome::Removed, Outcome::Mismatch}))
        return kExitDeviceFailed;
    if (any({Outcome::FileProblem}))
        return kExitFile;
    if (any({Outcome::Unusable}))
        return kExitNoDevice;
    return kExitOk;
}

// ------------------------------------------------------------------ workers

class Engine::Worker final : public QThread {
public:
    Worker(Engine &engine, HidDeviceInfo info, QString key, RunRequest request)
        : engine_(engine), info_(std::move(info)), key_(std::move(key)),
          request_(std::move(request))
    {
    }

    const QString &key() const { return key_; }
    const HidDeviceInfo &info() const { return info_; }

    // Both act on the run at once, from the coordinator's thread: a wait on the
    // device ends without a hop between threads.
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
        QtEventPump pump;
        Engine *engine = &engine_;
        const RunEvents events = eventsForCoordinator();
        RunResult result;
        {
            DeviceRun run(engine_.backend_, info_, request_, events, clock, pump);
            {
                std::lock_guard<std::mutex> lock(runMutex_);
                run_ = &run;
                // What the coordinator said before the run existed.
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
        Worker *self = this;
        QMetaObject::invokeMethod(
            engine, [engine, self, result] { engine->workerDone(self, result); },
            Qt::QueuedConnection);
    }

private:
    // What the run reports reaches the reporter on the coordinator's thread.
    RunEvents eventsForCoordinator()
    {
        Engine *engine = &engine_;
        const QString key = key_;
        auto post = [engine](auto call) {
            QMetaObject::invokeMethod(engine, std::move(call), Qt::QueuedConnection);
        };
        RunEvents events;
        events.log = [=](const QString &line, bool isError) {
            post([=] { engine->reporter_.log(key, line, isError); });
        };
        events.progress = [=](const QString &part, qint64 bytes, qint64 total) {
            post([=] { engine->reporter_.progress(key, part, bytes, total); });
        };
        events.partDone = [=](const QString &part) {
            post([=] { engine->reporter_.partDone(key, part); });
        };
        events.compared = [=](const Comparison &c) {
            post([=] {
                if (c.kind == Comparison::Kind::Verified)
                    engine->reporter_.verified(key, c.bytes);
                else if (c.kind == Comparison::Kind::Mismatch)
                    engine->reporter_.mismatch(key, c.offset, c.expected, c.actual);
            });
        };
        events.noReadBack = [=](const QString &part) {
            post([=] { engine->reporter_.noReadBack(key, part); });
        };
        return events;
    }

    Engine &engine_;
    const HidDeviceInfo info_;
    const QString key_;
    const RunRequest request_;
    std::mutex runMutex_; // guards run_ and what waits for it
    DeviceRun *run_ = nullptr;
    int pendingStop_ = 0; // 1: stop, 2: hard stop, before the run began
    bool pendingGone_ = false;
    bool ended_ = false;
};

// ------------------------------------------------------------------- engine

Engine::Engine(HidBackend &backend, Options options, Reporter &reporter, QObject *parent)
    : QObject(parent), backend_(backend), options_(std::move(options)), reporter_(reporter)
{
}

Engine::~Engine()
{
    station_.reset();
    for (auto &[raw, worker] : workers_) {
        worker->stop(true);
        worker->wait();
    }
    workers_.clear();
}

void Engine::finish(int exitCode)
{
    if (done_)
        return;
    done_ = true;
    exitCode_ = exitCode;
    QMetaObject::invokeMethod(
        this, [this, exitCode] { emit finished(exitCode); }, Qt::QueuedConnection);
}

void Engine::runList()
{
    int found = 0;
    for (const HidDeviceInfo &d : backend_.enumerate()) {
        if (!isKorvexDevice(d.attributes))
            continue;
        reporter_.listDevice(d, isUsableKorvexDevice(d));
        ++found;
    }
    if (found == 0)
        reporter_.note(QStringLiteral("no Korvex device is connected"));
    finish(kExitOk);
}

RunRequest Engine::requestFor() const
{
    RunRequest request;
    request.command = options_.command;
    request.file = options_.file;
    request.parts = plan_.parts;
    request.fast = options_.fast;
    request.debug = options_.debug;
    request.timeoutS = options_.timeoutS;
    request.verify = options_.verify;
    request.force = options_.force;
    request.readSize = options_.readSize;
    for (const PlannedFile &f : plan_.files)
        request.files.emplace_back(f.part, f.path);
    return request;
}

QString Engine::keyFor(const HidDeviceInfo &info) const
{
    QString key = deviceKey(info);
    const bool taken = std::any_of(workers_.begin(), workers_.end(),
                                   [&](const auto &w) { return w.second->key() == key; });
    if (taken && !info.serialNumber.isEmpty())
        key = QStringLiteral("%1@%2").arg(info.serialNumber, info.path);
    return key;
}

void Engine::start()
{
    if (started_)
        return;
    started_ = true;
    if (interrupts_ > 0) { // interrupted before anything began
        finish(kExitInterrupted);
        return;
    }
    if (options_.command == Command::List) {
        runList();
        return;
    }
    plan_ = checkFiles(options_);
    if (plan_.exitCode != kExitOk) {
        reporter_.error(plan_.code, plan_.error);
        finish(plan_.exitCode);
        return;
    }
    if (!plan_.note.isEmpty())
        reporter_.note(plan_.note);
    announceFiles();
    if (commandWritesDevice(options_.command) && options_.command != Command::WriteFpga
        && !options_.dryRun) {
        startStation();
        return;
    }
    ctl_ = std::make_unique<HidController>(backend_);
    ctl_->OnRemoval = [this](HidDevice &dev) { onRemoval(dev); };
    if (options_.watch) {
        reporter_.setPrefixed(true);
        ctl_->OnArrival = [this](HidDevice &dev) { onArrival(dev); };
        ctl_->Scan(); // devices already present count as arrivals
        return;
    }
    ctl_->Scan();
    const Selection sel = selectDevices(backend_.enumerate(), options_);
    if (sel.exitCode != kExitOk) {
        reporter_.error(sel.code, sel.error);
        finish(sel.exitCode);
        return;
    }
    reporter_.setPrefixed(options_.all);
    for (const auto &[info, why] : sel.refused) {
        const RunResult r{Outcome::Unusable, why,
                          isUsableKorvexDevice(info) ? errc::kNoAccess : errc::kUnusable};
        reporter_.result(keyFor(info), r);
        results_.emplace_back(keyFor(info), r);
    }
    if (options_.dryRun) {
        dryRun(sel.devices);
        return;
    }
    for (const HidDeviceInfo &info : sel.devices)
        startWorker(info);
}

// Each file to be sent (or verified) with its size and SHA-256, before the
// first command.
void Engine::announceFiles()
{
    if (plan_.files.empty())
        return;
    std::vector<std::pair<QString, QString>> partPath;
    std::vector<std::pair<qint64, QByteArray>> sizeSha;
    for (const PlannedFile &f : plan_.files) {
        partPath.emplace_back(f.part, f.shown.isEmpty() ? f.path : f.shown);
        sizeSha.emplace_back(f.size, f.sha256);
    }
    reporter_.setRelease(plan_.release);
    reporter_.filesPlanned(partPath, sizeSha);
}

// --dry-run: the devices and what each would get; nothing is sent.
void Engine::dryRun(const std::vector<HidDeviceInfo> &devices)
{
    QStringList what;
    for (const PlannedFile &f : plan_.files)
        what << QStringLiteral("%1 %2").arg(f.part, f.shown.isEmpty() ? f.path : f.shown);
    if (options_.command == Command::ReadFlash)
        what << QStringLiteral("a read-back of %1 bytes into %2")
                    .arg(options_.readSize)
                    .arg(options_.file);
    QString text = commandName(options_.command);
    if (!what.isEmpty())
        text += QStringLiteral(": ") + what.join(QStringLiteral(", "));
    if (options_.verify)
        text += QStringLiteral(", then a read-back of part2 to verify it");
    for (const HidDeviceInfo &info : devices) {
        reporter_.deviceChosen(info);
        reporter_.dryRun(keyFor(info), text);
    }
    maybeFinish();
}

// download and write-*: the station engine runs the units; this front end
// chooses, words and sets the exit status.
void Engine::startStation()
{
    station::StationRequest request;
    if (!options_.slotsFile.isEmpty()) {
        QFile f(options_.slotsFile);
        int bad = 0;
        if (!f.open(QIODevice::ReadOnly) || !parseSlotNames(f.readAll(), request.slotNames, bad)) {
            reporter_.error(
                errc::kFileUnrecognised,
                bad > 0 ? QStringLiteral("%1:%2: not a line \"PORT NAME\" (or a port "
                                         "named twice); check the slots file")
                              .arg(options_.slotsFile)
                              .arg(bad)
                        : QStringLiteral("%1: %2").arg(options_.slotsFile, f.errorString()));
            finish(kExitFile);
            return;
        }
    }
    if (!options_.watch) {
        const Selection sel = selectDevices(backend_.enumerate(), options_);
        if (sel.exitCode != kExitOk) {
            reporter_.error(sel.code, sel.error);
            finish(sel.exitCode);
            return;
        }
        if (!options_.path.isNull())
            request.choice.node = sel.devices.front().path;
    }
    reporter_.setPrefixed(options_.all);
    for (const PlannedFile &f : plan_.files) {
        station::PinnedPart part;
        part.part = f.part == QLatin1String("part1") ? station::Part::Part1 : station::Part::Part2;
        part.path = f.path;
        part.bytes = f.bytes;
        part.sha256 = QString::fromLatin1(f.sha256);
        request.images.parts.push_back(part);
    }
    request.pace = options_.fast ? station::Pace::Device : station::Pace::Paced;
    request.verify = options_.verify;
    request.timeoutS = options_.timeoutS;
    request.choice.all = options_.all;
    request.choice.port = options_.port;
    request.choice.serial = options_.serial;
    request.watch = options_.watch;
    request.again = options_.again;
    request.settleMs = options_.settleMs;
    stationSink_ = std::make_unique<FlashSink>(reporter_, options_);
    stationSink_->interrupted = interrupts_ > 0;
    stationSink_->part1Sent = plan_.parts.count(QStringLiteral("part1")) != 0;
    stationSink_->onFinished = [this](int code) { finish(code); };
    station_ = station::createStationEngine(backend_, *stationSink_);
    station_->start(request);
}

void Engine::startWorker(const HidDeviceInfo &info)
{
    const QString key = keyFor(info);
    reporter_.deviceChosen(info);
    reporter_.start(key, options_.command);
    auto worker = std::make_unique<Worker>(*this, info, key, requestFor());
    Worker *raw = worker.get();
    workers_.emplace(raw, std::move(worker));
    raw->start();
}

void Engine::workerDone(Worker *worker, RunResult result)
{
    const auto it = workers_.find(worker);
    if (it == workers_.end())
        return;
    worker->wait();
    const QString key = worker->key();
    const HidDeviceInfo info = worker->info(); // the worker goes with its entry below
    if (result.outcome == Outcome::Failed && result.cause == ProcedureOutcome::ReadError) {
        // A reader fails when its device goes; the removal may be announced a
        // moment later. A device the system no longer lists was removed.
        const std::vector<HidDeviceInfo> present = backend_.enumerate();
        const bool listed = std::any_of(
            present.begin(), present.end(),
            [&](const HidDeviceInfo &d) { return sameHidDevice(d, info); });
        if (!listed)
            result = {Outcome::Removed,
                      QStringLiteral("device removed; plug it in and run the command again"),
                      errc::kRemoved};
    }
    workers_.erase(it);
    reporter_.result(key, result);
    results_.emplace_back(key, result);
    if (result.outcome == Outcome::Ok) {
        ++passed_;
        if (!info.serialNumber.isEmpty())
            passedSerials_.insert(info.serialNumber);
    } else {
        ++failed_;
    }
    if (result.outcome == Outcome::Interrupted)
        interruptedRun_ = true;
    maybeFinish();
}

void Engine::maybeFinish()
{
    if (!workers_.empty() || done_)
        return;
    if (options_.watch) {
        if (interrupts_ == 0)
            return; // bench mode goes on until interrupted
        const int code = interruptedRun_ ? kExitInterrupted
                         : failed_ > 0   ? kExitDeviceFailed
                                         : kExitOk;
        reporter_.watchSummary(passed_, failed_, code);
        finish(code);
        return;
    }
    std::vector<RunResult> rs;
    for (const auto &[key, r] : results_)
        rs.push_back(r);
    const int code = combinedExitCode(rs);
    if (options_.all)
        reporter_.summary(results_, code);
    finish(code);
}

void Engine::onArrival(HidDevice &dev)
{
    if (!isKorvexDevice(dev.Attributes()) || interrupts_ > 0)
        return;
    const HidDeviceInfo info = infoOf(dev);
    reporter_.arrival(info);
    // A unit that passed re-enumerates after its main firmware upgrade: it is
    // not flashed again in the same run unless --again is given.
    if (!options_.again && passedSerials_.count(info.serialNumber) != 0) {
        reporter_.note(
            QStringLiteral(
                "%1 already passed in this run; not flashed again (--again flashes it again)")
                .arg(info.serialNumber));
        return;
    }
    QString problem = usabilityProblem(info);
    if (problem.isEmpty())
        problem = accessProblem(info);
    if (!problem.isEmpty()) {
        reporter_.result(keyFor(info),
                         RunResult{Outcome::Unusable, problem,
                                   isUsableKorvexDevice(info) ? errc::kNoAccess : errc::kUnusable});
        ++failed_;
        return;
    }
    startWorker(info);
}

void Engine::onRemoval(HidDevice &dev)
{
    if (!isKorvexDevice(dev.Attributes()))
        return;
    reporter_.removal(infoOf(dev));
    for (auto &[raw, worker] : workers_) {
        if (sameHidDevice(worker->info(), infoOf(dev)))
            worker->gone();
    }
}

void Engine::interrupt()
{
    ++interrupts_;
    if (stationSink_)
        stationSink_->interrupted = true;
    if (station_ && !done_) {
        // --all and --watch: the first stop takes no new unit and lets the
        // running ones finish; a single unit stops like the window's Stop.
        // The second stops every unit at once.
        if (interrupts_ > 1) {
            station_->stopNow();
        } else {
            if (!options_.all)
                station_->stopUnits();
            station_->stopTakingUnits();
        }
        return;
    }
    if (!started_ || done_)
        return;
    if (workers_.empty()) {
        if (options_.watch) {
            maybeFinish();
        } else {
            finish(kExitInterrupted);
        }
        return;
    }
    for (auto &[raw, worker] : workers_)
        worker->stop(interrupts_ > 1);
}

} // namespace korvex::flash
