/*
 * Carries one command from its options to a single verdict. start plans the files, reads the slot
 * names, opens the records if the command keeps them, and then starts the station engine, whose
 * end comes back through the sink; a refusal on the way goes straight to finish. finish settles
 * the records, may wait a bounded time for the line store, and leads to emitFinished, which queues
 * the signal. The flags done_, draining_ and finishedTold_ guard this path, so a stop, the timer
 * and a change of the store may come in any order.
 */
#include "flash/flash_engine.h"

#include <QFile>
#include <QMetaObject>
#include <QTimer>

#include "device/hid_backend.h"
#include "flash/reporter.h"
#include "flash/run_records.h"
#include "flash/station_sink.h"
#include "service/core/exit_status.h"
#include "service/core/record_words.h"
#include "station/records/record_keeper.h"

namespace korvex::flash {

namespace {

station::Job jobOf(Command command)
{
    switch (command) {
    case Command::WriteFpga:
        return station::Job::WriteFpga;
    case Command::Verify:
        return station::Job::Verify;
    case Command::ReadFlash:
        return station::Job::ReadFlash;
    case Command::Status:
        return station::Job::Status;
    case Command::I2c:
        return station::Job::I2c;
    // Takes in download and the commands that write one image part. A new command that programs
    // nothing needs its own case. List does not get here from start, which answers it before
    // building a request.
    default:
        return station::Job::Program;
    }
}

// The part a planned file is to the engine: verify's file is the part2 it
// compares with.
station::Part partOf(station::Part planned)
{
    return planned == station::Part::Verify ? station::Part::Part2 : planned;
}

} // namespace

// Copies options and plan into the station's terms without touching a file or device. The slot
// names are not set here, as reading them can fail; start adds them afterwards.
station::StationRequest stationRequestOf(const Options &options, const FilePlan &plan)
{
    station::StationRequest request;
    request.job = jobOf(options.command);
    for (const PlannedFile &f : plan.files) {
        station::PinnedPart part;
        part.part = partOf(f.part);
        part.path = f.path;
        part.bytes = f.bytes;
        part.sha256 = QString::fromLatin1(f.sha256);
        // Keeps the order of plan.files, which is the sending order.
        request.images.parts.push_back(part);
    }
    // Empty for loose files, whose plan leaves the release record at its defaults.
    request.images.productIds = plan.release.productIds;
    request.readBytes = options.readSize;
    request.logExchanges = options.debug;
    request.dryRun = options.dryRun;
    request.pace = options.fast ? station::Pace::Device : station::Pace::Paced;
    request.verify = options.verify;
    request.timeoutS = options.timeoutS;
    request.choice.all = options.all;
    request.choice.port = options.port;
    request.choice.serial = options.serial;
    request.choice.node = options.path;
    request.watch = options.watch;
    request.again = options.again;
    request.settleMs = options.settleMs;
    return request;
}

Engine::Engine(HidBackend &backend, Options options, Reporter &reporter, QObject *parent)
    : QObject(parent), backend_(backend), options_(std::move(options)), reporter_(reporter)
{
}

Engine::~Engine()
{
    // The station was given the sink, and the sink points at the keeper. The station therefore
    // goes first, while whatever it may still report to is alive.
    station_.reset();
    keeper_.reset();
}

void Engine::finish(RunVerdict verdict)
{
    // The first verdict stands; a later one is dropped.
    if (done_)
        return;
    // Set before the records are settled, so that a finish reached from there returns at once.
    done_ = true;
    verdict_ = std::move(verdict);
    if (keeper_)
        settleRecords(verdict_);
    const station::KeeperStatus s = keeper_ ? keeper_->status() : station::KeeperStatus();
    // Waiting is worth it only with a line store set, records still queued for it and no error
    // from it. A store that has already failed would just use up the time.
    if (!s.lineSet || s.backlog.waiting == 0 || !s.lineError.ok()) {
        emitFinished();
        return;
    }
    // The drain ends with whichever comes first: the timer, a status change that shows the store
    // caught up or failed, or another stop. All three call emitFinished.
    draining_ = true;
    QTimer::singleShot(kLineStoreDrainMs, this, [this] { emitFinished(); });
}

void Engine::emitFinished()
{
    // The timer is not cancelled when the drain ends early, so it still calls here later;
    // finishedTold_ keeps the signal from going out twice.
    if (!done_ || finishedTold_)
        return;
    finishedTold_ = true;
    draining_ = false;
    // Queued, so that receivers run from the event loop and not inside start or a station callback
    // that led here. The verdict is captured by value for the same reason.
    QMetaObject::invokeMethod(
        this, [this, v = verdict_] { emit finished(v); }, Qt::QueuedConnection);
}

bool Engine::openRecords()
{
    Result<station::KeeperOptions> k = keeperOptionsOf(options_);
    Error e = k.error;
    // k.value is taken only without an error. Both ways to fail, bad keeper options and a store
    // that does not open, meet in the one exit below.
    if (e.ok()) {
        keeper_ = std::make_unique<station::RecordKeeper>(std::move(k.value));
        e = keeper_->open();
        if (!e.ok())
            e.prefix(QStringLiteral("the records cannot be kept, so no unit is flashed; free the "
                                    "disk or choose another store (--local-store)"));
    }
    if (!e.ok()) {
        // Dropped before finish is called, which would otherwise try to settle records in a store
        // that never opened.
        keeper_.reset();
        reporter_.error(e);
        finish(refusedWith(e.code()));
        return false;
    }
    connect(keeper_.get(), &station::RecordKeeper::statusChanged, this, &Engine::lineStoreChanged);
    connect(keeper_.get(), &station::RecordKeeper::recordNotSaved, this,
            [this](const QString &, const Error &why) { recordsHeld(why); });
    return true;
}

// A record the store did not take: the run takes no new unit and ends once
// the running ones are done.
void Engine::recordsHeld(const Error &why)
{
    // Reached from the keeper's signal, from the sink and from settleRecords; only the first
    // reason is told.
    if (recordsHeld_)
        return;
    recordsHeld_ = true;
    reporter_.error(Error(why).prefix(
        QStringLiteral("a record cannot be saved, so no new unit starts; free the disk or "
                       "choose another store (--local-store)")));
    // Queued because the failure may be noticed in the middle of a station callback. station_ is
    // tested when the call runs, since it may not have been created yet when the record failed.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (station_)
                station_->stopTakingUnits();
        },
        Qt::QueuedConnection);
}

void Engine::settleRecords(RunVerdict &verdict)
{
    const Error e = keeper_->settle();
    if (e.ok())
        return;
    // Tells the reason if that has not happened yet; each record still held is then printed, so
    // that its content is not lost with the process.
    recordsHeld(e);
    for (const station::LineRecord &r : keeper_->heldRecords())
        reporter_.recordNotKept(recordLineText(r));
    // verdict refers to the engine's own verdict_, so the code set here is part of what
    // emitFinished sends.
    verdict.recordsNotKept = e.code();
}

// Told once when records start waiting for the line store (it failed), and
// once more when none waits.
void Engine::lineStoreChanged()
{
    const station::KeeperStatus s = keeper_->status();
    if (!s.lineSet)
        return;
    // With an error set, a backlog going 0, 2, 5, 0 is told twice: at 2 and at the last 0. A
    // backlog without an error is ordinary delay and is not told.
    if (!waitingTold_ && s.backlog.waiting > 0 && !s.lineError.ok()) {
        waitingTold_ = true;
        reporter_.lineStore(s.backlog, lineStoreWaitingText(s.backlog));
    } else if (waitingTold_ && s.backlog.waiting == 0) {
        waitingTold_ = false;
        reporter_.lineStore(s.backlog, lineStoreWaitingText(s.backlog));
    }
    // Ends the wait begun in finish before its timer does.
    if (draining_ && (s.backlog.waiting == 0 || !s.lineError.ok()))
        emitFinished();
}

void Engine::runList()
{
    int found = 0;
    for (const HidDeviceInfo &d : backend_.enumerate()) {
        if (!isKorvexDevice(d.attributes))
            continue;
        // A device that is recognised but not usable is listed too, with the flag telling them
        // apart.
        reporter_.listDevice(d, isUsableKorvexDevice(d));
        ++found;
    }
    if (found == 0)
        reporter_.note(QStringLiteral("no Korvex device is connected"));
    // Finding no device is a note and no refusal: the verdict is the same default one either way.
    finish(RunVerdict{});
}

Result<station::SlotNames> Engine::readSlotNames() const
{
    // Without a --slots file the empty set of names is a valid result, not an error.
    if (options_.slotsFile.isEmpty())
        return station::SlotNames{};
    QFile f(options_.slotsFile);
    if (!f.open(QIODevice::ReadOnly)) {
        Error e(ErrorCode::FileMissing, 0,
                QStringLiteral("%1: %2; check the --slots file's name")
                    .arg(options_.slotsFile, f.errorString()));
        e.place.file = options_.slotsFile;
        return e;
    }
    return parseSlotNames(f.readAll(), options_.slotsFile);
}

void Engine::start()
{
    if (started_)
        return;
    started_ = true;
    // interrupt has no station to stop at that point and just counts; the count takes effect here.
    if (interrupts_ > 0) { // interrupted before anything began
        RunVerdict stopped;
        stopped.stoppedBeforeAny = true;
        finish(stopped);
        return;
    }
    if (options_.command == Command::List) {
        runList();
        return;
    }
    Result<FilePlan> plan = checkFiles(options_);
    if (!plan.ok()) {
        reporter_.error(plan.error);
        finish(refusedWith(plan.error.code()));
        return;
    }
    // Kept as a member for the whole run: a release's parts are reached by paths like
    // /proc/self/fd/N, which hold only while the plan keeps the descriptors open.
    plan_ = std::move(plan.value);
    if (!plan_.note.isEmpty())
        reporter_.note(plan_.note);
    announceFiles();
    station::StationRequest request = stationRequestOf(options_, plan_);
    // Read before the records are opened, so a bad slots file ends the run without touching the
    // store.
    Result<station::SlotNames> names = readSlotNames();
    if (!names.ok()) {
        reporter_.error(names.error);
        finish(refusedWith(names.error.code()));
        return;
    }
    request.slotNames = std::move(names.value);
    // openRecords has already reported the error and called finish when it returns false.
    if (keepsRecords(options_) && !openRecords())
        return;
    reporter_.setPrefixed(options_.all || options_.watch);
    sink_ = std::make_unique<FlashSink>(reporter_, options_);
    sink_->part1Sent = plan_.parts.count(station::Part::Part1) != 0;
    sink_->dryRunText = dryRunText();
    sink_->onFinished = [this](const RunVerdict &v) { finish(v); };
    if (keeper_) {
        sink_->keeper = keeper_.get();
        sink_->recordImages = recordImagesOf(request.images, plan_);
        sink_->recordSource = recordSourceOf(options_, plan_, nullptr);
        sink_->onRecordsHeld = [this](const Error &why) { recordsHeld(why); };
    }
    // Created last, once the sink has its callbacks, keeper and texts, because events may arrive
    // as soon as the station starts.
    station_ = station::createStationEngine(backend_, *sink_);
    station_->start(request);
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
        // The path of a release's part is only a descriptor's number, so the name meant for people
        // is preferred.
        partPath.emplace_back(partName(f.part), f.shown.isEmpty() ? f.path : f.shown);
        sizeSha.emplace_back(f.size, f.sha256);
    }
    reporter_.setRelease(plan_.release);
    reporter_.filesPlanned(partPath, sizeSha);
}

// --dry-run: what each chosen unit would get.
QString Engine::dryRunText() const
{
    QStringList what;
    for (const PlannedFile &f : plan_.files)
        what << QStringLiteral("%1 %2").arg(partName(f.part), f.shown.isEmpty() ? f.path : f.shown);
    // planLoose puts no file in the plan for this command, so its line is made from the options.
    if (options_.command == Command::ReadFlash)
        what << QStringLiteral("a read-back of %1 bytes into %2")
                    .arg(options_.readSize)
                    .arg(options_.file);
    QString text = commandName(options_.command);
    if (!what.isEmpty())
        text += QStringLiteral(": ") + what.join(QStringLiteral(", "));
    if (options_.verify)
        text += QStringLiteral(", then a read-back of part2 to verify it");
    return text;
}

void Engine::interrupt()
{
    // Counted even before start, which looks at the count first.
    ++interrupts_;
    if (draining_) { // the run is over: the line store's confirmation is not awaited
        emitFinished();
        return;
    }
    if (sink_)
        sink_->interrupted = true;
    // Without a station the count alone is kept, and after the verdict there is nothing left to
    // stop.
    if (!station_ || done_)
        return;
    // --all and --watch: the first stop takes no new unit and lets the
    // running ones finish; a single unit stops like the window's Stop. The
    // second stops every unit at once.
    if (interrupts_ > 1) {
        station_->stopNow();
        return;
    }
    if (!options_.all)
        station_->stopUnits();
    station_->stopTakingUnits();
}

} // namespace korvex::flash
