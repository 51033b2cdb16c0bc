/*
 * Builds the JSON line kept for each finished unit and appends such lines to a file that a
 * separate thread forces to the disk. open starts that thread, append writes a line and raises
 * written_, syncLoop calls fsync and raises synced_, and commit waits until synced_ has caught up
 * or a sync has failed. Both counters, the sync error, the quit flag and the failure callback are
 * shared under mutex_. fd_ and path_ change only while the thread is not running, so it reads them
 * without a race. broken_ has no lock, so open, append, commit and close belong to one calling
 * thread.
 */
#include "stationui/station_record.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>

#include "service/core/exit_status.h"
#include "station/result_names.h"
#include "stationui/station_words.h"

namespace korvex::stationui {

using station::UnitRef;
using station::UnitResult;
using station::VerifyResult;

namespace {

constexpr int kSchemaVersion = 1; // that of korvex-flash's events
// Used only when open creates the file; the process's umask can still take bits away.
constexpr mode_t kRecordMode = 0644;

// asked wins over verify: without a request the result is "off", even if a verify result is passed
// in. "not-reached" therefore means that a verify was asked for and no result came.
QJsonObject verifyObject(bool asked, const std::optional<VerifyResult> &verify)
{
    QJsonObject o;
    if (!asked) {
        o[QStringLiteral("result")] = QStringLiteral("off");
        return o;
    }
    if (!verify) {
        o[QStringLiteral("result")] = QStringLiteral("not-reached");
        return o;
    }
    switch (verify->kind) {
    case VerifyResult::Kind::Verified:
        o[QStringLiteral("result")] = QStringLiteral("verified");
        // A double holds whole byte counts exactly up to 2^53.
        o[QStringLiteral("bytes")] = double(verify->bytes);
        break;
    case VerifyResult::Kind::Mismatch:
        o[QStringLiteral("result")] = QStringLiteral("mismatch");
        o[QStringLiteral("offset")] = double(verify->offset);
        o[QStringLiteral("expected")] = int(verify->expected);
        o[QStringLiteral("actual")] = int(verify->actual);
        break;
    case VerifyResult::Kind::Short:
        o[QStringLiteral("result")] = QStringLiteral("short");
        o[QStringLiteral("bytes")] = double(verify->bytes);
        break;
    }
    // The switch has no default, so a kind added to VerifyResult needs a case of its own; without
    // one the object comes back empty.
    return o;
}

QJsonArray filesArray(const station::PinnedImages &images)
{
    QJsonArray files;
    for (const station::PinnedPart &p : images.parts) {
        QJsonObject f;
        f[QStringLiteral("part")] = partName(p.part);
        f[QStringLiteral("path")] = p.path;
        f[QStringLiteral("size")] = double(p.bytes.size());
        f[QStringLiteral("sha256")] = p.sha256;
        files.append(f);
    }
    return files;
}

// As the result event gives it: version, file, its SHA-256, the key's id and
// fingerprint and the trusted comment (empty: unsigned).
QJsonObject releaseObject(const RecordContext &context)
{
    QJsonObject r;
    r[QStringLiteral("version")] = context.images.releaseVersion;
    r[QStringLiteral("file")] = context.releaseFile;
    r[QStringLiteral("sha256")] = context.images.releaseSha256;
    r[QStringLiteral("keyId")] = context.images.signingKeyId;
    r[QStringLiteral("keyFingerprint")] = context.images.signingKeyFingerprint;
    r[QStringLiteral("trustedComment")] = context.images.trustedComment;
    return r;
}

QJsonArray partsArray(const std::vector<station::Part> &parts)
{
    QJsonArray a;
    for (const station::Part p : parts)
        a.append(partName(p));
    return a;
}

} // namespace

// QJsonObject keeps its keys sorted, so the order of the assignments below does not show in the
// file.
QJsonObject recordLine(const RecordContext &context, const UnitRef &unit, const UnitResult &result,
                       const std::optional<VerifyResult> &verify)
{
    QJsonObject o;
    o[QStringLiteral("event")] = QStringLiteral("result");
    o[QStringLiteral("schema")] = kSchemaVersion;
    o[QStringLiteral("time")] = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    // A unit without a serial goes by its node; the serial key below is then empty, which tells
    // the two cases apart.
    o[QStringLiteral("device")] = unit.serial.isEmpty() ? unit.node : unit.serial;
    o[QStringLiteral("result")] = station::resultName(result.outcome);
    // A passed unit has neither key, so a reader must test for them instead of expecting empty
    // strings.
    if (result.outcome != station::Outcome::Passed) {
        o[QStringLiteral("code")] = recordCodeName(result);
        o[QStringLiteral("reason")] = reasonText(result, verify);
    }
    o[QStringLiteral("exitCode")] = int(exitStatusOf(result.outcome));
    o[QStringLiteral("slot")] = unit.slot;
    o[QStringLiteral("port")] = unit.port;
    o[QStringLiteral("serial")] = unit.serial;
    o[QStringLiteral("hidInstance")] = unit.hidInstance;
    o[QStringLiteral("product")] = unit.product;
    o[QStringLiteral("files")] = filesArray(context.images);
    if (!context.images.releaseVersion.isEmpty())
        o[QStringLiteral("release")] = releaseObject(context);
    o[QStringLiteral("partsWritten")] = partsArray(result.partsWritten);
    o[QStringLiteral("verify")] = verifyObject(context.verifyAsked, verify);
    o[QStringLiteral("durationMs")] = double(result.elapsedMs);
    o[QStringLiteral("attempt")] = result.attempt;
    o[QStringLiteral("version")] = context.programVersion;
    o[QStringLiteral("host")] = context.host;
    return o;
}

QString defaultRecordPath()
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // The date is local while each line's time is UTC: at 00:30 in a zone two hours ahead of UTC,
    // the file bears the new day and its first line says 22:30 of the day before.
    return QDir(data).filePath(QStringLiteral("korvex-station/records/%1.jsonl")
                                   .arg(QDate::currentDate().toString(Qt::ISODate)));
}

StationRecord::~StationRecord() { close(); }

namespace {

// A new file's name is on the disk once its folder is.
Error syncFolder(const QString &folder)
{
    const int dir = ::open(QFile::encodeName(folder).constData(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return Error(ErrorCode::FileWriteError, errno, QStringLiteral("open"))
            .prefix(QStringLiteral("failed to sync the folder %1").arg(folder));
    const bool synced = ::fsync(dir) == 0;
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(dir);
    if (!synced)
        return Error(ErrorCode::FileWriteError, error, QStringLiteral("fsync"))
            .prefix(QStringLiteral("failed to sync the folder %1").arg(folder));
    return {};
}

// Writes all of bytes; a write that takes nothing counts as a full disk.
Error writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        // write may take only part of the bytes: if it takes 200 of 300, the next turn writes the
        // last 100 from offset 200.
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Error(ErrorCode::FileWriteError, n < 0 ? errno : ENOSPC,
                         QStringLiteral("write"));
        done += n;
    }
    return {};
}

} // namespace

Error StationRecord::open(const QString &path)
{
    // Ends the thread of an earlier record first, since that thread uses path_ and fd_.
    close();
    path_ = path;
    broken_ = Error();
    const QString context = QStringLiteral("failed to open the record %1").arg(path);
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        return failWith(Error(ErrorCode::FileWriteError, 0,
                              QStringLiteral("failed to create the folder %1").arg(folder))
                            .prefix(context));
    // Asked before the file is opened, because O_CREAT makes it exist and a new name would then go
    // unnoticed and its folder unsynced.
    const bool existed = QFileInfo::exists(path);
    fd_ = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                 kRecordMode);
    if (fd_ < 0)
        return failWith(
            Error(ErrorCode::FileWriteError, errno, QStringLiteral("open")).prefix(context));
    if (!existed) {
        if (Error e = syncFolder(folder); !e.ok())
            return failWith(e.prefix(context));
    }
    {
        // Must be done before the thread starts. A quit_ left true by an earlier close would end
        // the new thread at once, and commit would then wait for ever after the first append.
        const std::lock_guard<std::mutex> lock(mutex_);
        written_ = synced_ = 0;
        syncError_ = Error();
        quit_ = false;
    }
    syncer_ = std::thread([this] { syncLoop(); });
    return {};
}

void StationRecord::close()
{
    // The thread must be joined before the descriptor is closed, or it could call fsync on a
    // closed or reused number. A sync failure in this last wait is not returned; a caller who must
    // know calls commit first.
    stopSyncing();
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void StationRecord::setOnSyncFailed(std::function<void(const Error &)> told)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    onSyncFailed_ = std::move(told);
}

// The record's thread: one fsync for whatever was written since the last, so
// lines that come together cost one wait for the disk. It ends, when asked,
// once the lines written are synced, or at once after a failed sync.
void StationRecord::syncLoop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return quit_ || (synced_ < written_ && syncError_.ok()); });
        if (synced_ >= written_ || !syncError_.ok())
            return; // asked to end, nothing left to sync
        // Remembers how many lines this fsync is sure to cover. With 5 written and 2 synced it
        // covers up to 5; a sixth line appended meanwhile leaves synced_ at 5, below written_, so
        // the loop goes round again.
        const uint64_t upTo = written_;
        const int fd = fd_;
        // The disk is waited for without the lock, so append can go on writing meanwhile.
        lock.unlock();
        const bool synced = (sync_ ? sync_(fd) : ::fsync(fd)) == 0;
        const int error = errno;
        lock.lock();
        if (synced) {
            synced_ = upTo;
            wake_.notify_all();
            continue;
        }
        syncError_ = Error(ErrorCode::FileWriteError, error, QStringLiteral("fsync"))
                         .prefix(QStringLiteral("failed to write the record %1").arg(path_));
        wake_.notify_all();
        // Copied so that the callback runs without the lock. It must not call close, append or
        // commit on this record: after a failed sync each of them ends in joining this very
        // thread.
        const auto told = onSyncFailed_;
        const Error failed = syncError_;
        lock.unlock();
        if (told)
            told(failed);
        lock.lock();
    }
}

void StationRecord::stopSyncing()
{
    if (!syncer_.joinable())
        return;
    {
        // Set under the lock so that the thread cannot miss it between testing its condition and
        // going to sleep.
        const std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    syncer_.join();
}

Error StationRecord::failWith(Error error)
{
    // Earlier lines still get their sync here unless a sync has already failed, because close
    // waits for the thread.
    close();
    broken_ = error;
    return error;
}

Error StationRecord::append(const QJsonObject &line)
{
    // Tested before fd_, since failWith has closed the file and the caller would otherwise be told
    // "not open" instead of the first error.
    if (!broken_.ok())
        return broken_;
    if (fd_ < 0)
        return Error(ErrorCode::FileWriteError, 0, QStringLiteral("the record is not open"))
            .prefix(QStringLiteral("failed to write the record %1").arg(path_));
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!syncError_.ok()) {
            const Error failed = syncError_;
            // failWith joins the thread, which needs this mutex to finish; keeping the lock would
            // deadlock.
            lock.unlock();
            return failWith(failed);
        }
    }
    // Compact JSON escapes line breaks inside strings, so the newline added here is the only one
    // and each object stays on one line.
    const QByteArray bytes = QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
    // A failed write can leave part of a line behind; failWith keeps later lines from being joined
    // to it.
    if (Error e = writeAll(fd_, bytes); !e.ok())
        return failWith(e.prefix(QStringLiteral("failed to write the record %1").arg(path_)));
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Raised only after the whole line is written, so the thread never counts a line as synced
        // that was not yet in the file.
        ++written_;
    }
    wake_.notify_all();
    return {};
}

Error StationRecord::commit()
{
    if (!broken_.ok())
        return broken_;
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return synced_ >= written_ || !syncError_.ok(); });
    if (syncError_.ok())
        return {};
    const Error failed = syncError_;
    lock.unlock();
    return failWith(failed);
}

} // namespace korvex::stationui
