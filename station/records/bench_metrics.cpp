/*
 * Keeps pass and failure tallies per slot in memory and renders them as Prometheus text that
 * replaces a file in one step. seed() loads the tallies from the local store, count() then
 * advances them record by record, and setBacklog() swaps in the latest queue figures. text() only
 * reads that state, and write() passes its result through a temporary file, a sync and a rename.
 * The SQL in seedQuery() and the code in count() must follow the same rules for slots and results,
 * or the numbers would shift after a restart.
 */
#include "station/records/bench_metrics.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include "station/records/record_sql.h"

namespace korvex::station {

namespace {

// The slot a record counts for: its slot, else its port, else "".
QString slotOf(const LineRecord &record)
{
    return record.slot.isEmpty() ? record.port : record.slot;
}

// A label value as the exposition format takes it: backslash, double quote and
// line feed escaped; U+0000 and lone surrogates (which a reader may refuse)
// become U+FFFD. Every other character stays as given, inside the quotes.
QString labelValue(const QString &value)
{
    QString out;
    const QString text = storableText(value);
    out.reserve(text.size() + 8);
    for (const QChar c : text) {
        if (c == QLatin1Char('\\'))
            out += QStringLiteral("\\\\");
        else if (c == QLatin1Char('"'))
            out += QStringLiteral("\\\"");
        else if (c == QLatin1Char('\n'))
            out += QStringLiteral("\\n");
        else
            out += c;
    }
    return out;
}

// Seconds since the epoch, to the millisecond.
QString seconds(int64_t ms)
{
    // Whole seconds and the remainder both take the sign of ms. 1005 gives 1 and 5, printed
    // "1.005"; -1500 gives -1 and -500, printed "-1.500".
    const int64_t whole = ms / 1000;
    const int64_t milli = ms % 1000;
    if (milli == 0)
        return QString::number(whole);
    // For -500 the whole part is 0 and shows no sign, so the minus is added here: "-0.500".
    const QString sign = ms < 0 && whole == 0 ? QStringLiteral("-") : QString();
    return sign + QStringLiteral("%1.%2").arg(whole).arg(std::abs(milli), 3, 10, QLatin1Char('0'));
}

void family(QString &out, const char *name, const char *type, const char *help)
{
    // The name fills both places of %1 with one arg(); help and type then take %2 and %3.
    out += QStringLiteral("# HELP %1 %2\n# TYPE %1 %3\n")
               .arg(QLatin1String(name), QLatin1String(help), QLatin1String(type));
}

void sample(QString &out, const char *name, const QString &labels, const QString &value)
{
    out += QLatin1String(name) + QLatin1Char('{') + labels + QStringLiteral("} ") + value
           + QLatin1Char('\n');
}

// The tallies of every slot in the store, with the latest end of a pass and
// of any attempt. Commit order (seq) decides what "since the last pass" is.
QString seedQuery()
{
    // The inner query puts the seq of its slot's last pass beside each record, 0 if there is none.
    // With a pass at seq 3 and failures at 5 and 8, last_pass is 3 and two failures count as
    // consecutive. The CASE for k mirrors slotOf(), and seed() reads the columns by position, so a
    // change here needs the same change there.
    return QStringLiteral(
        "SELECT k, SUM(CASE WHEN result = 'ok' THEN 1 ELSE 0 END), "
        "SUM(CASE WHEN result <> 'ok' THEN 1 ELSE 0 END), "
        "SUM(CASE WHEN result <> 'ok' AND seq > last_pass THEN 1 ELSE 0 END), "
        "MAX(CASE WHEN result = 'ok' THEN end_ms ELSE 0 END), MAX(end_ms) "
        "FROM (SELECT CASE WHEN slot <> '' THEN slot ELSE port END AS k, result, seq, end_ms, "
        "MAX(CASE WHEN result = 'ok' THEN seq ELSE 0 END) OVER "
        "(PARTITION BY CASE WHEN slot <> '' THEN slot ELSE port END) AS last_pass "
        "FROM unit_record) GROUP BY k");
}

// Writes all of data to fd, across short writes and signals.
bool writeAll(int fd, const QByteArray &data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes sets no errno, yet the caller reports errno; without this it would
        // show a stale code.
        if (n == 0)
            errno = EIO;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Syncing the folder makes the rename itself durable, which syncing the file does not. errno is
// kept across close() for the caller.
bool syncFolder(const QByteArray &folder)
{
    const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    const bool synced = ::fsync(dir) == 0;
    const int saved = errno;
    ::close(dir);
    errno = saved;
    return synced;
}

// The new file beside the old one: hidden and without the ".prom" ending, so
// that the collector never reads it; readable by the collector's user.
Error writeBeside(const QByteArray &target, const QByteArray &folder, const QByteArray &data)
{
    // The temporary file shares the target's folder because rename() is atomic only within one
    // filesystem. mkostemp() writes the real name over the X's in place, so temp names the file
    // from then on.
    QByteArray temp = folder + "/."
                      + QFile::encodeName(QFileInfo(QFile::decodeName(target)).fileName())
                      + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return Error(ErrorCode::FileWriteError, errno, QStringLiteral("create a file beside it"));
    const char *step = nullptr;
    // mkostemp() creates the file with mode 0600, and fchmod() is not subject to the umask. The
    // chain stops at the first step that fails, and step remembers which.
    if (::fchmod(fd, 0644) != 0)
        step = "chmod";
    else if (!writeAll(fd, data))
        step = "write";
    else if (::fsync(fd) != 0)
        step = "fsync";
    // Taken before close() can overwrite errno; it has meaning only when step is set.
    int saved = errno;
    // The descriptor is closed on every path, but a close error is reported only if nothing failed
    // earlier.
    if (::close(fd) != 0 && step == nullptr) {
        step = "close";
        saved = errno;
    }
    // Renaming comes after the fsync: the other way round, a crash could leave the target's name
    // on a file whose data never reached the disk.
    if (step == nullptr && ::rename(temp.constData(), target.constData()) != 0) {
        step = "rename";
        saved = errno;
    }
    // Up to here the old target is untouched, so dropping the temporary file restores the folder
    // as it was.
    if (step != nullptr) {
        ::unlink(temp.constData());
        return Error(ErrorCode::FileWriteError, saved, QLatin1String(step));
    }
    // By now the new file is already in place; an error here means that the replacement may not
    // survive a power cut.
    if (!syncFolder(folder))
        return Error(ErrorCode::FileWriteError, errno, QStringLiteral("fsync of the folder"));
    return {};
}

} // namespace

BenchMetrics::BenchMetrics(QString station) : station_(std::move(station)) {}

// Replaces the tallies instead of adding to them. A record already in the store when this runs
// must not go through count() as well, or it counts twice. If the query cannot run, the members
// stay as they were.
Error BenchMetrics::seed(const QSqlDatabase &localStore)
{
    QSqlQuery q(localStore);
    q.setForwardOnly(true);
    if (!q.exec(seedQuery()))
        return records::sqlError(ErrorCode::StoreFailed, q.lastError())
            .prefix(
                QStringLiteral("failed to read the tallies of %1").arg(localStore.databaseName()));
    std::map<QString, SlotTally> tallies;
    int64_t lastPass = 0;
    int64_t lastRecord = 0;
    while (q.next()) {
        SlotTally &t = tallies[q.value(0).toString()];
        t.passed = q.value(1).toLongLong();
        t.failed = q.value(2).toLongLong();
        t.consecutiveFailures = q.value(3).toLongLong();
        // The query gives one latest time per slot; the bench-wide time is the largest of them.
        lastPass = std::max<int64_t>(lastPass, q.value(4).toLongLong());
        lastRecord = std::max<int64_t>(lastRecord, q.value(5).toLongLong());
    }
    slots_ = std::move(tallies);
    lastPassMs_ = lastPass;
    lastRecordMs_ = lastRecord;
    return {};
}

void BenchMetrics::count(const LineRecord &record)
{
    // The first record of a slot creates its tally, starting from zeros.
    SlotTally &t = slots_[slotOf(record)];
    if (record.result == QLatin1String("ok")) {
        ++t.passed;
        t.consecutiveFailures = 0;
        // max() keeps the time from moving back when a record with an earlier end is counted
        // later.
        lastPassMs_ = std::max(lastPassMs_, record.endMs);
    } else {
        ++t.failed;
        ++t.consecutiveFailures;
    }
    lastRecordMs_ = std::max(lastRecordMs_, record.endMs);
}

void BenchMetrics::setBacklog(const Backlog &backlog) { backlog_ = backlog; }

QString BenchMetrics::text(int64_t nowMs) const
{
    const QString station = QStringLiteral("station=\"%1\"").arg(labelValue(station_));
    QString out =
        QStringLiteral("# Korvex bench metrics, written %1\n")
            .arg(QDateTime::fromMSecsSinceEpoch(nowMs, Qt::UTC).toString(Qt::ISODateWithMs));
    // One row per metric family, with a member pointer that picks the tally field to print.
    struct PerSlot {
        const char *name, *type, *help;
        int64_t SlotTally::*field;
    };
    static const PerSlot perSlot[] = {
        {"korvex_units_passed_total", "counter", "Unit attempts that passed, per slot.",
         &SlotTally::passed},
        {"korvex_units_failed_total", "counter",
         "Unit attempts that did not pass (failed, stopped, removed, ...), per slot.",
         &SlotTally::failed},
        {"korvex_slot_consecutive_failures", "gauge",
         "Attempts in the slot that did not pass since its last pass.",
         &SlotTally::consecutiveFailures},
    };
    // Metrics form the outer loop because the format wants all series of a family together under
    // its HELP and TYPE lines. The map yields the slots in sorted order.
    for (const PerSlot &m : perSlot) {
        family(out, m.name, m.type, m.help);
        for (const auto &[slot, tally] : slots_)
            sample(out, m.name, station + QStringLiteral(",slot=\"%1\"").arg(labelValue(slot)),
                   QString::number(tally.*(m.field)));
    }
    family(out, "korvex_line_store_records_waiting", "gauge",
           "Records kept by the bench that the line store has not confirmed yet.");
    sample(out, "korvex_line_store_records_waiting", station, QString::number(backlog_.waiting));
    family(out, "korvex_line_store_oldest_waiting_timestamp_seconds", "gauge",
           "When the oldest record waiting for the line store was kept; absent while none waits.");
    // The sample is left out when nothing waits, since a 0 would read as a record kept in 1970.
    // The family's HELP and TYPE lines stay.
    if (backlog_.waiting > 0 && backlog_.oldestCommittedMs > 0)
        sample(out, "korvex_line_store_oldest_waiting_timestamp_seconds", station,
               seconds(backlog_.oldestCommittedMs));
    family(out, "korvex_last_pass_timestamp_seconds", "gauge",
           "When the bench's last passing attempt ended; 0 if none has passed.");
    sample(out, "korvex_last_pass_timestamp_seconds", station, seconds(lastPassMs_));
    family(out, "korvex_last_record_timestamp_seconds", "gauge",
           "When the bench's last attempt ended, whatever its result; 0 if it has made none.");
    sample(out, "korvex_last_record_timestamp_seconds", station, seconds(lastRecordMs_));
    return out;
}

Error BenchMetrics::write(const QString &path, int64_t nowMs) const
{
    const QByteArray target = QFile::encodeName(path);
    // The folder is made absolute so that a bare file name still has one to hold the temporary
    // file and be synced.
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    Error e = writeBeside(target, folder, text(nowMs).toUtf8());
    if (!e.ok())
        return e.prefix(QStringLiteral("failed to write the metrics file %1").arg(path));
    return {};
}

} // namespace korvex::station
