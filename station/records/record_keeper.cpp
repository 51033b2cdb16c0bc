/*
 * Queues finished attempts from the callers and commits them one at a time on a worker thread,
 * first to the local store, then to the journal if there is one. An entry leaves the queue only
 * when both have it; until then a failure is kept in headError, which stops the queue until a
 * retry. One mutex guards the queue, the flags and the status, while the store, journal and
 * metrics objects belong to the worker and are used without it. Requests wake the worker through
 * one condition variable, and results come back through the other. The shipper reports on its own
 * thread under the same mutex, and signals are posted to the owner's thread.
 */
#include "station/records/record_keeper.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <QDateTime>

#include "station/records/bench_metrics.h"
#include "station/records/record_journal.h"
#include "station/records/record_shipper.h"

namespace korvex::station {

namespace {

// A record kept and not yet committed, and how far it got.
struct Entry {
    LineRecord record;
    bool inStore = false;   // committed to the local store
    bool inJournal = false; // its line is on the disk
    bool told = false;      // recordNotSaved was said of it
};

bool sameError(const Error &a, const Error &b)
{
    return a.code() == b.code() && a.message() == b.message();
}

bool sameStatus(const KeeperStatus &a, const KeeperStatus &b)
{
    return a.held == b.held && sameError(a.heldError, b.heldError) && a.lineSet == b.lineSet
           && a.backlog == b.backlog && sameError(a.lineError, b.lineError);
}

// A change of stores asked of the keeper's thread (open, useStore).
struct StoreChange {
    QString localPath;
    QString journalPath;
    // Set by the worker together with result; the caller waits for it before it reads result.
    bool served = false;
    Error result;
};

} // namespace

struct RecordKeeper::Impl {
    explicit Impl(RecordKeeper *owner, KeeperOptions given) : q(owner), options(std::move(given))
    {
        if (options.localPath.isEmpty())
            options.localPath = LocalRecordStore::defaultPath();
    }

    // The keeper's thread.
    void run();
    // The methods that take the lock are entered and left with it held, but may drop it for slow
    // work, so whatever was read under it before the call may be out of date afterwards.
    void serveChange(std::unique_lock<std::mutex> &lock);
    void commitHead(std::unique_lock<std::mutex> &lock);
    void writeMetrics(std::unique_lock<std::mutex> &lock, const LineRecord *counted);
    Error openMetrics(LocalRecordStore &store, const Backlog &backlog,
                      std::unique_ptr<BenchMetrics> &made) const;
    Error commitEntry(Entry &entry);
    void closeStores();

    // Under mutex.
    Error change(std::unique_lock<std::mutex> &lock, const QString &local, const QString &journal);
    KeeperStatus statusLocked() const;
    void tellStatus();
    void tellNotSaved();
    static void countCommitted(Backlog &backlog);
    bool workToDo() const;

    // The owner's thread.
    void startShipper();
    void stopShipper();

    RecordKeeper *q;
    KeeperOptions options;
    std::thread worker;

    mutable std::mutex mutex;
    std::condition_variable wake; // the keeper's thread waits on it
    // Shared by settle() and change(), so a waiter has to check its own condition after a wake-up.
    std::condition_variable done; // the callers wait on it
    std::deque<Entry> queue;
    Error headError;    // why the head was not committed; ok when nothing is held
    // Counts failures as well as successes, so that settle() can tell a fresh error from an old
    // one.
    uint64_t tries = 0; // commits tried
    bool retryNow = false;
    bool metricsDue = false; // the backlog changed since the metrics were written
    bool quit = false;
    bool running = false;
    std::optional<StoreChange> pendingChange;
    QString localPath;   // as open
    QString journalPath; // as open; empty: none
    ShipperStatus shipperStatus;
    std::unique_ptr<RecordShipper> shipper;
    KeeperStatus told; // the status statusChanged last said

    // The keeper's thread only.
    std::unique_ptr<LocalRecordStore> store;
    std::unique_ptr<RecordJournal> journal;
    std::unique_ptr<BenchMetrics> metrics; // with a metrics file only
};

// The order of the checks is the priority: a store change, then due metrics, then the queue, and
// quitting last. With three records queued and no error, a quit still commits all three; if the
// second fails, the loop ends with two left in the queue.
void RecordKeeper::Impl::run()
{
    std::unique_lock lock(mutex);
    for (;;) {
        // A served change stays in place until its caller has read the result, so served keeps it
        // from being run twice.
        if (pendingChange && !pendingChange->served) {
            serveChange(lock);
            continue;
        }
        if (metricsDue) {
            writeMetrics(lock, nullptr);
            continue;
        }
        const bool held = !headError.ok();
        if (!queue.empty() && (!held || retryNow)) {
            retryNow = false;
            commitHead(lock);
            continue;
        }
        if (quit)
            break; // nothing left, or what is left is held
        const auto woken = [this] { return workToDo(); };
        if (held) {
            // wait_for returns false only when the time ran out with nothing else to do, and that
            // makes the held record due again. Being woken for metrics starts the full retryMs
            // anew.
            if (!wake.wait_for(lock, std::chrono::milliseconds(options.retryMs), woken))
                retryNow = true;
        } else {
            wake.wait(lock, woken);
        }
    }
    lock.unlock();
    // Done on this thread because a database connection may only be used on the thread that opened
    // it.
    closeStores();
}

// Whatever run() acts on has to be listed here, or the worker would sleep through it. A held queue
// does not count by itself: it waits for the time-out or for retryNow.
bool RecordKeeper::Impl::workToDo() const
{
    return quit || retryNow || metricsDue || (pendingChange && !pendingChange->served)
           || (!queue.empty() && headError.ok());
}

void RecordKeeper::Impl::closeStores()
{
    metrics.reset();
    journal.reset();
    store.reset();
}

// The bench's tallies as the store has them, written once: a metrics file
// that cannot be written is an error of the open.
Error RecordKeeper::Impl::openMetrics(LocalRecordStore &from, const Backlog &backlog,
                                      std::unique_ptr<BenchMetrics> &made) const
{
    // With no path, made stays null, and writeMetrics() then has nothing to do.
    if (options.metricsPath.isEmpty())
        return {};
    made = std::make_unique<BenchMetrics>(options.bench.station);
    if (Error e = made->seed(from.database()); !e.ok())
        return e.prefix(from.path());
    made->setBacklog(backlog);
    return made->write(options.metricsPath, QDateTime::currentMSecsSinceEpoch());
}

// After a committed record (counted) or a change of the backlog. A write
// that fails is tried again with the next one.
void RecordKeeper::Impl::writeMetrics(std::unique_lock<std::mutex> &lock, const LineRecord *counted)
{
    // Cleared before the lock is dropped, so a backlog report that arrives during the write sets
    // it again and leads to another write.
    metricsDue = false;
    if (!metrics)
        return;
    const Backlog backlog = shipperStatus.backlog;
    lock.unlock();
    if (counted != nullptr)
        metrics->count(*counted);
    metrics->setBacklog(backlog);
    (void)metrics->write(options.metricsPath, QDateTime::currentMSecsSinceEpoch());
    lock.lock();
}

// Opens the stores asked for; only once both are open do they replace the
// ones in use.
void RecordKeeper::Impl::serveChange(std::unique_lock<std::mutex> &lock)
{
    const StoreChange asked = *pendingChange;
    lock.unlock();
    auto nextStore = std::make_unique<LocalRecordStore>();
    std::unique_ptr<RecordJournal> nextJournal;
    Error e = nextStore->open(asked.localPath);
    Result<Backlog> backlog;
    // Without a line store nothing waits to be shipped, so the backlog keeps its default of zero.
    if (e.ok() && options.line) {
        backlog = nextStore->backlog();
        e = backlog.error;
    }
    if (e.ok() && !asked.journalPath.isEmpty()) {
        nextJournal = std::make_unique<RecordJournal>();
        e = nextJournal->open(asked.journalPath);
    }
    std::unique_ptr<BenchMetrics> nextMetrics;
    if (e.ok())
        e = openMetrics(*nextStore, backlog.value, nextMetrics);
    if (e.ok()) {
        // The old stores are closed only here, after each step that can fail, so a refused change
        // leaves the keeper working as before.
        closeStores();
        store = std::move(nextStore);
        journal = std::move(nextJournal);
        metrics = std::move(nextMetrics);
    } else {
        nextMetrics.reset();
        nextJournal.reset();
        nextStore.reset();
    }
    lock.lock();
    if (e.ok()) {
        // Progress counts only for a path that stays the same. If a record is in the store but its
        // journal failed, and only the journal path changes, the record goes to the new journal
        // without a second store commit. The comparison must come before localPath and journalPath
        // are overwritten below.
        for (Entry &entry : queue) {
            entry.inStore = entry.inStore && asked.localPath == localPath;
            entry.inJournal = entry.inJournal && asked.journalPath == journalPath;
        }
        localPath = asked.localPath;
        journalPath = asked.journalPath;
        shipperStatus = ShipperStatus();
        shipperStatus.backlog = backlog.value; // until the shipper has counted
        retryNow = !queue.empty();             // what is held goes to the new stores first
    }
    pendingChange->served = true;
    pendingChange->result = e;
    done.notify_all();
}

// Each finished step is marked in the entry, so a retry after a journal failure skips the store
// and goes straight to the journal. The journal gets a line only after the store has taken the
// record.
Error RecordKeeper::Impl::commitEntry(Entry &entry)
{
    if (!store)
        return Error(ErrorCode::FileWriteError, 0, QStringLiteral("no record store is open"));
    if (!entry.inStore) {
        if (Error e = store->commit(entry.record); !e.ok())
            return e;
        entry.inStore = true;
    }
    if (journal && !entry.inJournal) {
        if (Error e = journal->append(entry.record); !e.ok())
            return e;
        entry.inJournal = true;
    }
    return {};
}

void RecordKeeper::Impl::commitHead(std::unique_lock<std::mutex> &lock)
{
    // A copy, because the lock is dropped during the disk work and keep() may add to the queue
    // meanwhile.
    Entry entry = queue.front();
    lock.unlock();
    const Error e = commitEntry(entry);
    lock.lock();
    ++tries;
    Entry &head = queue.front(); // only this thread takes from the queue
    // Copied back on failure too, or the next try would forget that the store already has the
    // record.
    head.inStore = entry.inStore;
    head.inJournal = entry.inJournal;
    if (e.ok()) {
        const LineRecord committed = std::move(head.record);
        const QString uuid = committed.uuid;
        queue.pop_front();
        headError = Error();
        if (options.line) // one more waits, until the shipper says otherwise
            countCommitted(shipperStatus.backlog);
        // Queued, so that slots run on the owner's thread and not under the mutex, where a slot
        // calling status() would deadlock.
        QMetaObject::invokeMethod(
            q, [k = q, uuid] { emit k->recordSaved(uuid); }, Qt::QueuedConnection);
        if (shipper)
            shipper->nudge();
        tellStatus();
        // Callers are released before the metrics are written, so settle() may return while the
        // metrics file still lacks this record.
        done.notify_all();
        writeMetrics(lock, &committed);
        return;
    }
    headError = e;
    tellNotSaved();
    tellStatus();
    done.notify_all();
}

void RecordKeeper::Impl::countCommitted(Backlog &backlog)
{
    // Only a step from 0 to 1 sets the time; from 3 to 4 the oldest record is still the same one.
    if (backlog.waiting++ == 0)
        backlog.oldestCommittedMs = QDateTime::currentMSecsSinceEpoch();
}

// Every record held that has not been told so.
void RecordKeeper::Impl::tellNotSaved()
{
    // Records behind the head are reported with the head's error, although they have not been
    // tried themselves. The told flag limits this to once per record, however many retries fail.
    for (Entry &entry : queue) {
        if (entry.told)
            continue;
        entry.told = true;
        QMetaObject::invokeMethod(
            q,
            [k = q, uuid = entry.record.uuid, e = headError] { emit k->recordNotSaved(uuid, e); },
            Qt::QueuedConnection);
    }
}

KeeperStatus RecordKeeper::Impl::statusLocked() const
{
    KeeperStatus s;
    // A failing head blocks those behind it, so the whole queue counts as held: three queued
    // records give 3 with an error, but 0 while they are merely waiting their turn.
    if (!headError.ok()) {
        s.held = int(queue.size());
        s.heldError = headError;
    }
    s.lineSet = options.line.has_value();
    if (s.lineSet) {
        s.backlog = shipperStatus.backlog;
        s.lineError = shipperStatus.lastError;
    }
    return s;
}

void RecordKeeper::Impl::tellStatus()
{
    KeeperStatus now = statusLocked();
    // Retries that fail in the same way change nothing here and send no signal.
    if (sameStatus(now, told))
        return;
    told = std::move(now);
    QMetaObject::invokeMethod(
        q, [k = q] { emit k->statusChanged(); }, Qt::QueuedConnection);
}

// Asks the keeper's thread for other stores and waits for its answer.
Error RecordKeeper::Impl::change(std::unique_lock<std::mutex> &lock, const QString &local,
                                 const QString &journalFile)
{
    done.wait(lock, [this] { return !pendingChange || pendingChange->served; });
    // An empty path is resolved here, so that serveChange() compares real paths.
    pendingChange = StoreChange{local.isEmpty() ? LocalRecordStore::defaultPath() : local,
                                journalFile, false, Error()};
    wake.notify_all();
    done.wait(lock, [this] { return pendingChange->served; });
    Error e = pendingChange->result;
    pendingChange.reset();
    done.notify_all();
    return e;
}

void RecordKeeper::Impl::startShipper()
{
    if (!options.line)
        return;
    auto next = std::make_unique<RecordShipper>(localPath, *options.line);
    RecordShipper *s = next.get();
    // On the shipper's thread, while it lives.
    QObject::connect(
        s, &RecordShipper::statusChanged, s,
        [this, s] {
            const ShipperStatus now = s->status();
            const std::lock_guard guard(mutex);
            // Compared before shipperStatus is overwritten; a report that changes only the error
            // needs no metrics write.
            if (!(now.backlog == shipperStatus.backlog)) {
                metricsDue = true;
                wake.notify_all();
            }
            shipperStatus = now;
            tellStatus();
        },
        Qt::DirectConnection);
    {
        const std::lock_guard guard(mutex);
        shipper = std::move(next);
    }
    s->start();
}

void RecordKeeper::Impl::stopShipper()
{
    std::unique_ptr<RecordShipper> old;
    {
        const std::lock_guard guard(mutex);
        // Taken out under the lock: commitHead() calls nudge() under the same lock, so it finds
        // either a live shipper or none.
        old = std::move(shipper);
    }
    old.reset(); // without the lock: its last report takes it
}

RecordKeeper::RecordKeeper(KeeperOptions options, QObject *parent)
    : QObject(parent), impl_(std::make_unique<Impl>(this, std::move(options)))
{
}

RecordKeeper::~RecordKeeper()
{
    {
        const std::lock_guard guard(impl_->mutex);
        impl_->quit = true;
    }
    impl_->wake.notify_all();
    // The worker is joined first because its last commits may still nudge the shipper. It is not
    // joinable if open() was never called or failed.
    if (impl_->worker.joinable())
        impl_->worker.join();
    impl_->stopShipper();
}

Error RecordKeeper::open()
{
    if (isOpen())
        return {};
    {
        const std::lock_guard guard(impl_->mutex);
        impl_->quit = false;
        impl_->running = true;
    }
    // Started before change(), which waits for this thread to answer. The stores are opened there,
    // on the thread that will use them.
    impl_->worker = std::thread([this] { impl_->run(); });
    Error e;
    {
        std::unique_lock lock(impl_->mutex);
        e = impl_->change(lock, impl_->options.localPath, impl_->options.journalPath);
        if (!e.ok()) {
            impl_->quit = true;
            impl_->running = false;
            impl_->wake.notify_all();
        } else if (!impl_->queue.empty()) {
            impl_->headError = Error(); // kept before the open: tried now
        }
    }
    if (!e.ok()) {
        // Joined here so that a later open() can assign a new thread; assigning over a joinable
        // one ends the program.
        impl_->worker.join();
        return e;
    }
    impl_->startShipper();
    return {};
}

bool RecordKeeper::isOpen() const
{
    const std::lock_guard guard(impl_->mutex);
    return impl_->running;
}

QString RecordKeeper::localPath() const
{
    const std::lock_guard guard(impl_->mutex);
    return impl_->running ? impl_->localPath : impl_->options.localPath;
}

QString RecordKeeper::journalPath() const
{
    const std::lock_guard guard(impl_->mutex);
    return impl_->running ? impl_->journalPath : impl_->options.journalPath;
}

LineRecord RecordKeeper::keep(const UnitRef &unit, const UnitResult &result,
                              const PinnedImages &images, const RecordSource &source)
{
    LineRecord record = makeLineRecord(unit, result, images, impl_->options.bench, source);
    const std::lock_guard guard(impl_->mutex);
    impl_->queue.push_back({record});
    // Without a worker the record counts as held, so settle() fails until a successful open() lets
    // it be committed.
    if (!impl_->running && impl_->headError.ok())
        impl_->headError = Error(ErrorCode::FileWriteError, 0,
                                 QStringLiteral("the record keeper is not open"));
    // While the head is held, a new record is reported as not saved at once, without a try of its
    // own.
    if (!impl_->headError.ok())
        impl_->tellNotSaved();
    impl_->tellStatus();
    impl_->wake.notify_all();
    return record;
}

Error RecordKeeper::settle()
{
    std::unique_lock lock(impl_->mutex);
    if (!impl_->running)
        return impl_->queue.empty() ? Error() : impl_->headError;
    // Makes a held record get a new try before its error is returned: with tries at 7, the wait
    // ends when the queue is empty or when tries has reached 8 and there is still an error.
    // Otherwise the old error would end the wait immediately.
    const uint64_t before = impl_->tries;
    if (!impl_->headError.ok()) {
        impl_->retryNow = true; // try the held record once more now
        impl_->wake.notify_all();
    }
    impl_->done.wait(lock, [this, before] {
        return impl_->queue.empty() || (!impl_->headError.ok() && impl_->tries > before);
    });
    return impl_->queue.empty() ? Error() : impl_->headError;
}

Error RecordKeeper::useStore(const QString &localPath, const QString &journalPath)
{
    if (!isOpen()) {
        {
            // The paths are stored even if the open below fails, so a later open() uses them.
            const std::lock_guard guard(impl_->mutex);
            impl_->options.localPath = localPath.isEmpty() ? LocalRecordStore::defaultPath()
                                                           : localPath;
            impl_->options.journalPath = journalPath;
        }
        return open();
    }
    Error e;
    {
        std::unique_lock lock(impl_->mutex);
        e = impl_->change(lock, localPath, journalPath);
    }
    if (!e.ok())
        return e;
    // Stopping has to come first: startShipper() assigns the new shipper under the mutex, and an
    // old one destroyed there would wait for that same mutex in its last report.
    impl_->stopShipper(); // it ships from the store now in use
    impl_->startShipper();
    return {};
}

// Returns the whole queue in commit order, including records not tried yet, the one being
// committed and one that only the journal still lacks.
std::vector<LineRecord> RecordKeeper::heldRecords() const
{
    const std::lock_guard guard(impl_->mutex);
    std::vector<LineRecord> out;
    out.reserve(impl_->queue.size());
    for (const Entry &entry : impl_->queue)
        out.push_back(entry.record);
    return out;
}

KeeperStatus RecordKeeper::status() const
{
    const std::lock_guard guard(impl_->mutex);
    // tellStatus() needs the same snapshot with the mutex already held, and std::mutex cannot be
    // locked twice by one thread, so the locking is done here.
    return impl_->statusLocked();
}

} // namespace korvex::station
