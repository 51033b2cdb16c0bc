/*
 * Runs a loop on its own thread that reads a batch from the local store, inserts it into the line
 * store, marks it sent and sets a timer for the next round. Each round ends in succeeded or
 * failed, which publish the status and choose the delay. The public methods reach the worker only
 * by calls queued to its context object; the status is the one thing both threads touch, under the
 * mutex in Shared.
 */
#include "station/records/record_shipper.h"

#include <algorithm>
#include <mutex>

#include <QRandomGenerator>
#include <QThread>
#include <QTimer>

namespace korvex::station {

struct RecordShipper::Shared {
    mutable std::mutex mutex;
    ShipperStatus status;
};

// Lives on the shipper's thread: every member is used there only, through
// the context object's queued calls and timer.
class RecordShipper::Worker {
public:
    Worker(RecordShipper *owner, QString localPath, LineConnection line, ShipperOptions options)
        : owner_(owner), localPath_(std::move(localPath)), line_(std::move(line)), options_(options)
    {
        // As a child of context_ the timer moves to the shipper's thread with it, and is deleted
        // with it.
        timer_ = new QTimer(&context_);
        timer_->setSingleShot(true);
        QObject::connect(timer_, &QTimer::timeout, &context_, [this] { tick(); });
    }

    QObject *context() { return &context_; }

    void nudge()
    {
        // During a back-off a nudge is ignored, so that frequent commits do not cut the wait
        // short. Several nudges in a row restart the one timer and lead to a single tick.
        if (retries_ == 0 && !stopped_)
            timer_->start(0);
    }

    void shutdown()
    {
        // Keeps schedule and nudge from starting the timer again once the stores are closed.
        stopped_ = true;
        timer_->stop();
        lineStore_.close();
        local_.close();
    }

    void tick();

private:
    void failed(const Error &error);
    void succeeded(int64_t sent);
    void publish(const Error &error);
    void schedule(int ms)
    {
        if (!stopped_)
            timer_->start(ms);
    }

    RecordShipper *owner_;
    QString localPath_;
    LineConnection line_;
    ShipperOptions options_;
    QObject context_;
    QTimer *timer_ = nullptr;
    LocalRecordStore local_;
    LineStore lineStore_;
    int retries_ = 0;
    int retryMs_ = 0;
    int64_t shipped_ = 0;
    bool stopped_ = false;
};

void RecordShipper::Worker::tick()
{
    if (!local_.isOpen()) {
        if (Error e = local_.open(localPath_); !e.ok())
            return failed(e);
    }
    Result<std::vector<PendingRecord>> batch = local_.unsent(options_.batchSize);
    if (!batch.ok())
        return failed(batch.error);
    // The line store is opened only when there is something to send, so an idle bench can show as
    // not connected.
    if (batch.value.empty())
        return succeeded(0);
    if (!lineStore_.isOpen()) {
        if (Error e = lineStore_.open(line_, options_.statementTimeoutMs); !e.ok())
            return failed(e);
    }
    std::vector<LineRecord> records;
    // The seqs are kept apart because the records are moved out of the batch, and markSent needs
    // them after the insert.
    std::vector<int64_t> seqs;
    records.reserve(batch.value.size());
    seqs.reserve(batch.value.size());
    for (PendingRecord &p : batch.value) {
        seqs.push_back(p.seq);
        records.push_back(std::move(p.record));
    }
    if (Error e = lineStore_.insert(records); !e.ok())
        return failed(e);
    // Committed by the server. Should the mark fail, the batch goes again and
    // the server keeps each record once.
    if (Error e = local_.markSent(seqs); !e.ok())
        return failed(e);
    succeeded(int64_t(records.size()));
}

void RecordShipper::Worker::succeeded(int64_t sent)
{
    retries_ = 0;
    retryMs_ = 0;
    shipped_ += sent;
    publish(Error());
    // A full batch: more may wait.
    schedule(sent >= options_.batchSize ? 0 : options_.idlePollMs);
}

void RecordShipper::Worker::failed(const Error &error)
{
    // Doubling from firstRetryMs up to maxRetryMs, less up to a fifth so that
    // the benches of a line do not all come back in the same moment.
    const double base = double(options_.firstRetryMs) * double(1 << std::min(retries_, 20));
    // The exponent stops at 20 and the product is a double, so nothing overflows before the bound
    // applies. With the defaults the sixth failure in a row gives 16000 ms; the seventh would give
    // 32000 and is cut to 30000.
    const int bound = int(std::min<double>(base, options_.maxRetryMs));
    // bounded excludes its argument, hence the plus 1: a bound of 500 loses 0 to 100 ms and waits
    // 400 to 500.
    retryMs_ = bound - int(QRandomGenerator::global()->bounded(bound / 5 + 1));
    ++retries_;
    publish(error);
    schedule(retryMs_);
}

void RecordShipper::Worker::publish(const Error &error)
{
    // Counted before the lock is taken, so status() never waits for this query. If the count
    // fails, the previous backlog stays.
    Result<Backlog> backlog = local_.isOpen() ? local_.backlog() : Result<Backlog>(Backlog{});
    {
        std::lock_guard lock(owner_->shared_->mutex);
        ShipperStatus &s = owner_->shared_->status;
        if (backlog.ok())
            s.backlog = backlog.value;
        s.connected = lineStore_.isOpen();
        s.shipped = shipped_;
        s.lastError = error;
        s.retryMs = retryMs_;
    }
    // Emitted after the lock is released: a directly connected slot may call status(), which takes
    // the same mutex.
    emit owner_->statusChanged();
}

RecordShipper::RecordShipper(QString localPath, LineConnection line, ShipperOptions options)
    : shared_(std::make_shared<Shared>()), thread_(std::make_unique<QThread>())
{
    worker_ = new Worker(this, std::move(localPath), std::move(line), options);
    worker_->context()->moveToThread(thread_.get());
    thread_->setObjectName(QStringLiteral("korvex-shipper"));
}

RecordShipper::~RecordShipper()
{
    // The stores are closed on the thread that opened them, as Qt's SQL connections require, and
    // before quit, while the event loop can still serve the call. The blocking call would deadlock
    // if the shipper were destroyed on its own thread.
    if (thread_->isRunning()) {
        QMetaObject::invokeMethod(
            worker_->context(), [w = worker_] { w->shutdown(); }, Qt::BlockingQueuedConnection);
        thread_->quit();
        thread_->wait();
    }
    delete worker_;
}

void RecordShipper::start()
{
    if (thread_->isRunning())
        return;
    thread_->start();
    // Queued, so the first tick runs once the new thread's event loop is up.
    QMetaObject::invokeMethod(
        worker_->context(), [w = worker_] { w->tick(); }, Qt::QueuedConnection);
}

void RecordShipper::nudge()
{
    QMetaObject::invokeMethod(
        worker_->context(), [w = worker_] { w->nudge(); }, Qt::QueuedConnection);
}

ShipperStatus RecordShipper::status() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->status;
}

} // namespace korvex::station
