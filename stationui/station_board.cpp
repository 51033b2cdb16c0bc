#include "stationui/station_board.h"

#include <algorithm>

#include <QElapsedTimer>
#include <QMetaObject>
#include <QStringView>

#include "service/core/session_words.h"

namespace korvex::stationui {

using station::Part;
using station::UnitRef;
using station::UnitResult;
using station::Usability;

namespace {

constexpr qsizetype kLogLinesKept = 5000; // per unit; older lines leave the view first
constexpr double kMsPerHour = 3600.0 * 1000.0;
constexpr int64_t kMinRateSpanMs = int64_t{60} * 1000; // a rate over less than a minute is noise

// One tile per USB port: the next unit at a port takes its tile. Off USB
// (a simulated unit) each unit has its own.
QString tileIdOf(const UnitRef &unit)
{
    if (!unit.port.isEmpty())
        return QStringLiteral("port:") + unit.port;
    return QStringLiteral("unit:") + unit.key;
}

TileState stateOfUsability(Usability usability)
{
    switch (usability) {
    case Usability::Usable:
        return TileState::Ready;
    case Usability::Unusable:
        return TileState::Unusable;
    case Usability::NoAccess:
        return TileState::NoAccess;
    }
    return TileState::Unusable;
}

QStringView withoutLeadingZeros(QStringView digits)
{
    qsizetype zeros = 0;
    while (zeros < digits.size() && digits[zeros] == QLatin1Char('0'))
        ++zeros;
    return digits.sliced(zeros);
}

// Slot names in the order a person counts them: runs of digits by their
// value (A2 before A10), the rest by character.
bool naturalLess(const QString &a, const QString &b)
{
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            qsizetype ei = i;
            qsizetype ej = j;
            while (ei < a.size() && a[ei].isDigit())
                ++ei;
            while (ej < b.size() && b[ej].isDigit())
                ++ej;
            // The numbers without their leading zeros, compared in place.
            const QStringView na = withoutLeadingZeros(QStringView(a).sliced(i, ei - i));
            const QStringView nb = withoutLeadingZeros(QStringView(b).sliced(j, ej - j));
            if (na.size() != nb.size())
                return na.size() < nb.size();
            if (na != nb)
                return na < nb;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j];
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

bool isRunning(TileState state)
{
    return state == TileState::Flashing || state == TileState::Verifying;
}

bool isFinished(TileState state)
{
    return state == TileState::Passed || state == TileState::Failed || state == TileState::Removed;
}

} // namespace

StationBoard::StationBoard(std::function<int64_t()> nowMs, QObject *parent)
    : QObject(parent), nowMs_(std::move(nowMs))
{
    if (!nowMs_) {
        auto timer = std::make_shared<QElapsedTimer>();
        timer->start();
        nowMs_ = [timer] { return int64_t(timer->elapsed()); };
    }
}

StationTileModel *StationBoard::tileOfUnit(const UnitRef &unit)
{
    for (StationTileModel &t : tiles_) {
        if (t.unit.key == unit.key)
            return &t;
    }
    return nullptr;
}

const StationTileModel *StationBoard::tile(const QString &id) const
{
    for (const StationTileModel &t : tiles_) {
        if (t.id == id)
            return &t;
    }
    return nullptr;
}

void StationBoard::touch(const StationTileModel &tile)
{
    const bool quiet = changed_.empty();
    changed_.insert(tile.id);
    if (quiet)
        emit changed();
}

std::set<QString> StationBoard::takeChanged()
{
    std::set<QString> ids;
    ids.swap(changed_);
    return ids;
}

// A tile's name: its slot's, else its USB port; off USB, where the kernel
// gives the next unit the same node, the node and the serial. Never the name
// of another tile: a second "hidraw3 SN-1" is "hidraw3 SN-1 (2)".
void StationBoard::nameTile(StationTileModel &tile, const UnitRef &unit)
{
    QString base;
    if (!unit.port.isEmpty()) {
        // The window's slot names, once loaded, are those of the next run.
        QString slot = unit.slot;
        if (!slotNames_.empty()) {
            const auto it = slotNames_.find(unit.port);
            slot = it == slotNames_.end() ? QString() : it->second;
        }
        tile.naming = slot.isEmpty() ? TileNaming::Port : TileNaming::SlotName;
        base = slot.isEmpty() ? unit.port : slot;
    } else {
        tile.naming = TileNaming::Node;
        QString node = unit.node.section(QLatin1Char('/'), -1);
        if (node.isEmpty())
            node = unit.key.section(QLatin1Char('/'), -1);
        base = unit.serial.isEmpty() ? node : node + QLatin1Char(' ') + unit.serial;
    }
    const auto taken = [&](const QString &label) {
        return std::any_of(tiles_.begin(), tiles_.end(), [&](const StationTileModel &t) {
            return t.id != tile.id && t.label == label;
        });
    };
    QString label = base;
    for (int n = 2; taken(label); ++n)
        label = QStringLiteral("%1 (%2)").arg(base).arg(n);
    tile.label = label;
}

// Ordered by name, numbers by their value (A2 before A10).
void StationBoard::sortTiles()
{
    std::stable_sort(tiles_.begin(), tiles_.end(),
                     [](const StationTileModel &a, const StationTileModel &b) {
                         return naturalLess(a.label, b.label);
                     });
}

// The tile of the unit's slot, made when the slot is new, named again when
// its name changed (the slot names came with Start).
StationTileModel &StationBoard::placeUnit(const UnitRef &unit)
{
    const QString id = tileIdOf(unit);
    const auto find = [&] {
        return std::find_if(tiles_.begin(), tiles_.end(),
                            [&](const StationTileModel &t) { return t.id == id; });
    };
    auto found = find();
    if (found == tiles_.end()) {
        StationTileModel fresh;
        fresh.id = id;
        fresh.unit = unit;
        nameTile(fresh, unit);
        tiles_.push_back(std::move(fresh));
        sortTiles();
        emit tileAdded(id);
        return *find();
    }
    const QString before = found->label;
    nameTile(*found, unit);
    if (found->label == before)
        return *found;
    touch(*found);
    sortTiles();
    emit tilesRenamed();
    return *find();
}

void StationBoard::setSlotNames(const station::SlotNames &names)
{
    slotNames_ = names;
    bool renamed = false;
    for (StationTileModel &t : tiles_) {
        const QString before = t.label;
        nameTile(t, t.unit);
        if (t.label != before) {
            touch(t);
            renamed = true;
        }
    }
    if (!renamed)
        return;
    sortTiles();
    emit tilesRenamed();
}

void StationBoard::holdState(StationTileModel &tile) const
{
    tile.reason.clear();
    if (recordFailed_) {
        tile.state = TileState::NotStarted;
        tile.reason = QStringLiteral("a record is not saved");
    } else if (admitting_) {
        tile.state = TileState::Ready;
    } else if (inRun_) {
        tile.state = TileState::NotStarted;
        tile.reason = QStringLiteral("the station is stopping");
    } else {
        tile.state = TileState::Waiting;
    }
}

// The station takes units, or no longer does: each usable unit that has not
// run says what it waits for now.
void StationBoard::holdChanged()
{
    for (StationTileModel &t : tiles_) {
        if (t.state != TileState::Ready && t.state != TileState::Waiting
            && t.state != TileState::NotStarted)
            continue;
        const TileState before = t.state;
        const QString reason = t.reason;
        holdState(t);
        if (t.state != before || t.reason != reason)
            touch(t);
    }
}

void StationBoard::unitSeen(const UnitRef &unit, Usability usability)
{
    StationTileModel &t = placeUnit(unit);
    const bool sameUnit = t.unit.key == unit.key;
    // The unit that just finished, back under a new node (it re-enumerates
    // after its firmware changed), keeps its result: a tile is cleared only
    // when another unit arrives.
    const bool sameSerialBack = !sameUnit && isFinished(t.state) && !unit.serial.isEmpty()
                                && unit.serial == t.unit.serial;
    if (isRunning(t.state) && !sameUnit)
        return; // the slot's unit runs still; the engine tells its end first
    t.unit = unit;
    t.present = true;
    if (!sameUnit && !sameSerialBack) {
        t.state = stateOfUsability(usability);
        t.percent = 0;
        t.reason.clear();
        t.details.clear();
        t.startedMs = t.endedMs = -1;
        t.attempt = 0;
        t.verify.reset();
        t.log.clear();
        t.recordUuid.clear();
        t.recordNote.clear();
    } else if (!isFinished(t.state) && !isRunning(t.state)) {
        t.state = stateOfUsability(usability);
    }
    if (t.state == TileState::Ready)
        holdState(t);
    touch(t);
}

// A unit is taken only once the record of every unit before it is stored.
bool StationBoard::admit(const UnitRef &)
{
    if (!admitting_ || recordFailed_ || keeper_ == nullptr)
        return false;
    const Error error = keeper_->settle();
    if (error.ok())
        return true;
    // Told after the engine's call: the window stops the engine on it.
    if (markRecordFailed())
        QMetaObject::invokeMethod(
            this, [this, error] { emit recordWriteFailed(error); }, Qt::QueuedConnection);
    return false;
}

void StationBoard::unitStarted(const UnitRef &unit, int attempt)
{
    StationTileModel *t = &placeUnit(unit);
    t->unit = unit;
    t->present = true;
    t->state = TileState::Flashing;
    t->part = Part::Part1;
    t->percent = 0;
    t->reason.clear();
    t->details.clear();
    t->verify.reset();
    t->startedMs = nowMs_();
    t->endedMs = -1;
    t->attempt = attempt;
    if (attempt > 1)
        t->log << QStringLiteral("--- attempt %1 ---").arg(attempt);
    else
        t->log.clear();
    touch(*t);
}

void StationBoard::unitLine(const UnitRef &unit, const SessionLine &line)
{
    unitLog(unit, sessionLineText(line), line.isError());
}

void StationBoard::unitLog(const UnitRef &unit, const QString &line, bool isError)
{
    StationTileModel *t = tileOfUnit(unit);
    if (t == nullptr)
        return;
    t->log << line;
    if (t->log.size() > kLogLinesKept)
        t->log.remove(0, t->log.size() - kLogLinesKept);
    emit logLine(t->id, line, isError);
}

void StationBoard::partProgress(const UnitRef &unit, Part part, int64_t bytes, int64_t total)
{
    StationTileModel *t = tileOfUnit(unit);
    if (t == nullptr || !isRunning(t->state))
        return;
    const int percent = total > 0 ? int(std::clamp<int64_t>(bytes * 100 / total, 0, 100)) : 0;
    if (t->state == TileState::Flashing && t->part == part && t->percent == percent)
        return;
    t->state = TileState::Flashing;
    t->part = part;
    t->percent = percent;
    touch(*t);
}

void StationBoard::partDone(const UnitRef &unit, Part part)
{
    StationTileModel *t = tileOfUnit(unit);
    if (t == nullptr || !isRunning(t->state))
        return;
    t->part = part;
    t->percent = 100;
    touch(*t);
}

void StationBoard::verifyStarted(const UnitRef &unit)
{
    StationTileModel *t = tileOfUnit(unit);
    if (t == nullptr || !isRunning(t->state))
        return;
    t->state = TileState::Verifying;
    t->percent = 0;
    touch(*t);
}

void StationBoard::verified(const UnitRef &unit, const station::VerifyResult &result)
{
    StationTileModel *t = tileOfUnit(unit);
    if (t == nullptr)
        return;
    t->verify = result;
    touch(*t);
}

void StationBoard::unitFinished(const UnitRef &unit, const UnitResult &result)
{
    StationTileModel *t = tileOfUnit(unit);
    if (result.outcome == station::Outcome::Passed)
        ++passed_;
    else
        ++failed_;
    record(t, unit, result);
    if (t == nullptr)
        return;
    t->state = stateOfOutcome(result.outcome);
    t->reason = reasonText(result, t->verify);
    t->details = result.outcome == station::Outcome::Passed ? QString() : result.error.message();
    if (const QString line = failureLogLine(result, t->verify); !line.isEmpty())
        unitLog(unit, line, true);
    if (t->startedMs < 0)
        t->startedMs = nowMs_() - result.elapsedMs;
    t->endedMs = t->startedMs + result.elapsedMs;
    if (t->state == TileState::Passed)
        t->percent = 100;
    touch(*t);
}

// The attempt goes to the keeper, with the tile's slot and verify result; the
// keeper stores it on its own thread and tells whether it could.
void StationBoard::record(StationTileModel *tile, const UnitRef &unit, const UnitResult &result)
{
    if (keeper_ == nullptr)
        return;
    UnitRef named = unit;
    if (named.slot.isEmpty() && tile != nullptr)
        named.slot = tile->unit.slot;
    station::RecordSource source;
    source.releaseFile = context_.releaseFile;
    source.manifestSha256 = context_.manifestSha256;
    source.verifyAsked = context_.verifyAsked;
    if (tile != nullptr)
        source.verify = tile->verify;
    const station::LineRecord kept = keeper_->keep(named, result, context_.images, source);
    if (tile == nullptr)
        return;
    tile->recordUuid = kept.uuid;
    tile->recordNote.clear();
}

StationTileModel *StationBoard::tileOfRecord(const QString &uuid)
{
    for (StationTileModel &t : tiles_) {
        if (!uuid.isEmpty() && t.recordUuid == uuid)
            return &t;
    }
    return nullptr;
}

// The unit's own result stays on its tile; the tile adds that its record is
// not saved, and no new unit is taken while it is held.
void StationBoard::onRecordNotSaved(const QString &uuid, const Error &error)
{
    if (StationTileModel *t = tileOfRecord(uuid)) {
        t->recordNote = QStringLiteral("record not saved: ") + error.message();
        touch(*t);
    }
    if (markRecordFailed())
        emit recordWriteFailed(error);
}

// A record held back is saved: its tile says so; once none is held, the
// station may take units again (at the next Start).
void StationBoard::onRecordSaved(const QString &uuid)
{
    if (StationTileModel *t = tileOfRecord(uuid); t != nullptr && !t->recordNote.isEmpty()) {
        t->recordNote = QStringLiteral("record saved");
        touch(*t);
    }
    onKeeperStatus();
}

void StationBoard::onKeeperStatus()
{
    if (!recordFailed_ || keeper_ == nullptr || !keeper_->isOpen() || keeper_->status().held > 0)
        return;
    recordFailed_ = false;
    holdChanged();
    emit recordsSaved();
}

void StationBoard::watchKeeper(station::RecordKeeper *keeper)
{
    if (keeper == keeper_.data() && !keeperLinks_.empty())
        return;
    for (const QMetaObject::Connection &link : keeperLinks_)
        disconnect(link);
    keeperLinks_.clear();
    keeper_ = keeper;
    if (keeper == nullptr)
        return;
    keeperLinks_.push_back(connect(keeper, &station::RecordKeeper::recordNotSaved, this,
                                   &StationBoard::onRecordNotSaved));
    keeperLinks_.push_back(
        connect(keeper, &station::RecordKeeper::recordSaved, this, &StationBoard::onRecordSaved));
    keeperLinks_.push_back(connect(keeper, &station::RecordKeeper::statusChanged, this,
                                   &StationBoard::onKeeperStatus));
}

// The record cannot be trusted any more: no unit is admitted. True the first time.
bool StationBoard::markRecordFailed()
{
    const bool first = !recordFailed_;
    recordFailed_ = true;
    admitting_ = false;
    holdChanged();
    return first;
}

void StationBoard::unitGone(const UnitRef &unit)
{
    StationTileModel *t = tileOfUnit(unit);
    if (t == nullptr)
        return;
    t->present = false;
    // A unit that leaves before it ran takes its tile away: a storm of units
    // that come and go leaves nothing behind.
    if (!isFinished(t->state) && !isRunning(t->state)) {
        const QString id = t->id;
        changed_.erase(id);
        tiles_.erase(tiles_.begin() + (t - tiles_.data()));
        emit tileRemoved(id);
        return;
    }
    // A unit that leaves mid-run is told at once, before the engine's result;
    // a finished unit's tile keeps its result until another unit arrives.
    if (isRunning(t->state)) {
        t->endedMs = nowMs_();
        t->reason = QStringLiteral("the unit was removed during its run");
        t->state = TileState::Removed;
    }
    touch(*t);
}

// The engine leaves a unit alone: the same unit back after its run keeps
// its result; another whose serial passed in this run says why it waits.
void StationBoard::unitSkipped(const UnitRef &unit, station::SkipReason reason)
{
    StationTileModel *t = tileOfUnit(unit);
    if (t == nullptr || isFinished(t->state) || isRunning(t->state))
        return;
    t->state = TileState::Skipped;
    t->reason = reason == station::SkipReason::AlreadyPassed
                    ? QStringLiteral("its serial passed earlier in this run")
                    : QStringLiteral("the same unit, back after its run");
    touch(*t);
}

void StationBoard::fileChangedOnDisk(const QString &path) { emit pinnedFileChanged(path); }

void StationBoard::summary(const std::vector<station::UnitSummary> &)
{
    // The run is over once its last record is stored.
    if (keeper_ != nullptr) {
        if (const Error error = keeper_->settle(); !error.ok() && markRecordFailed())
            emit recordWriteFailed(error);
    }
    admitting_ = false;
    inRun_ = false;
    holdChanged();
    emit runOver();
}

void StationBoard::stopAdmitting()
{
    admitting_ = false;
    holdChanged();
}

void StationBoard::beginRun(const RecordContext &context, station::RecordKeeper *keeper)
{
    context_ = context;
    watchKeeper(keeper);
    recordFailed_ = keeper == nullptr || !keeper->isOpen() || keeper->status().held > 0;
    admitting_ = !recordFailed_;
    inRun_ = true;
    if (runStartMs_ < 0)
        runStartMs_ = nowMs_();
    holdChanged();
}

StationTotals StationBoard::totals() const
{
    StationTotals totals;
    totals.passed = passed_;
    totals.failed = failed_;
    for (const StationTileModel &t : tiles_)
        totals.running += isRunning(t.state) ? 1 : 0;
    const int64_t spanMs = runStartMs_ < 0 ? 0 : nowMs_() - runStartMs_;
    if (spanMs >= kMinRateSpanMs && passed_ + failed_ > 0)
        totals.unitsPerHour = double(passed_ + failed_) * kMsPerHour / double(spanMs);
    return totals;
}

} // namespace korvex::stationui
