/*
 * Builds one JSON object per record and appends it, ended by a newline, through a descriptor
 * opened with O_APPEND. open() makes the folder, opens the file and, for a new one, syncs the
 * folder too; append() returns an error until that has worked. append() notes the file's size,
 * writes and syncs, and uses that size to undo a failed write. Failed system calls are reported
 * through systemError() with errno and a context that names the path. Nothing here locks, so calls
 * on one object must not overlap.
 */
#include "station/records/record_journal.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace korvex::station {

namespace {

constexpr int kSchemaVersion = 1; // that of korvex-flash's events
constexpr mode_t kJournalMode = 0644;

Error systemError(const char *call, int error, const QString &context)
{
    return Error(ErrorCode::FileWriteError, error, QLatin1String(call)).prefix(context);
}

// A new file's name is on the disk once its folder is.
Error syncFolder(const QString &folder, const QString &context)
{
    const int dir = ::open(QFile::encodeName(folder).constData(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return systemError("open", errno, context);
    const bool synced = ::fsync(dir) == 0;
    // Saved before close(), which may overwrite errno.
    const int error = errno;
    ::close(dir);
    return synced ? Error() : systemError("fsync", error, context);
}

// Writes all of bytes; a write that takes nothing counts as a full disk.
int writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes sets no errno and would loop for ever if it were retried, so it ends
        // here as ENOSPC.
        if (n <= 0)
            return n < 0 ? errno : ENOSPC;
        done += n;
    }
    return 0;
}

} // namespace

QJsonObject journalLine(const LineRecord &record)
{
    QJsonObject o = recordToJson(record);
    o[QStringLiteral("event")] = QStringLiteral("result");
    o[QStringLiteral("schema")] = kSchemaVersion;
    o[QStringLiteral("time")] =
        QDateTime::fromMSecsSinceEpoch(record.endMs, Qt::UTC).toString(Qt::ISODateWithMs);
    o[QStringLiteral("device")] = record.serial.isEmpty() ? record.port : record.serial;
    // A clock set back during the attempt gives 0, not a negative length: start 1500 and end 1000
    // yield 0.
    o[QStringLiteral("durationMs")] = double(std::max<int64_t>(0, record.endMs - record.startMs));
    return o;
}

RecordJournal::~RecordJournal() { close(); }

Error RecordJournal::open(const QString &path)
{
    close();
    path_ = path;
    const QString context = QStringLiteral("failed to open the record %1").arg(path);
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        return Error(ErrorCode::FileWriteError, 0,
                     QStringLiteral("failed to create the folder %1").arg(folder))
            .prefix(context);
    // Asked before the open, since O_CREAT makes the file exist either way.
    const bool existed = QFileInfo::exists(path);
    fd_ = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                 kJournalMode);
    if (fd_ < 0)
        return systemError("open", errno, context);
    if (!existed) {
        if (Error e = syncFolder(folder, context); !e.ok()) {
            close();
            return e;
        }
    }
    return {};
}

void RecordJournal::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

Error RecordJournal::append(const LineRecord &record)
{
    const QString context = QStringLiteral("failed to write the record %1").arg(path_);
    if (fd_ < 0)
        return Error(ErrorCode::FileWriteError, 0, QStringLiteral("not open")).prefix(context);
    // The cut-back point: at size 500, a 200-byte line that stops after 120 bytes is cut from 620
    // back to 500. This holds only while no one else appends to the file.
    struct stat before {};
    if (::fstat(fd_, &before) != 0)
        return systemError("fstat", errno, context);
    // Compact JSON contains no line breaks, so a record stays on one line.
    const QByteArray line = QJsonDocument(journalLine(record)).toJson(QJsonDocument::Compact)
                            + '\n';
    const char *failed = nullptr;
    int error = writeAll(fd_, line);
    if (error != 0)
        failed = "write";
    else if (::fsync(fd_) != 0) {
        error = errno;
        failed = "fsync";
    }
    if (failed == nullptr)
        return {};
    // Take the line back, so that the record may be appended again whole.
    if (::ftruncate(fd_, before.st_size) == 0)
        (void)::fsync(fd_);
    return systemError(failed, error, context);
}

} // namespace korvex::station
