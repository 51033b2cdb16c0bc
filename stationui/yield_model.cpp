/*
 * Opens one record store at a time and turns the rows of its queries into points and labels. The
 * free functions do the arithmetic and the wording and need no store. The model holds the bench's
 * store or the line's, not both, because opening one closes what was open before. Each query
 * checks that a store is open, runs on that store's database, and returns the query's error
 * unchanged or hands on its rows, reshaped where a chart needs it.
 */
#include "stationui/yield_model.h"

#include <QDateTime>
#include <QFileInfo>

#include "station/records/line_store.h"
#include "station/records/local_record_store.h"
#include "upgrade/log_text.h"

namespace korvex::stationui {

using station::CodeCount;
using station::HourCount;
using station::LineRecord;
using station::RecordFilter;
using station::YieldBy;
using station::YieldRow;

namespace {

// The step from one hour to the next in filledHours(): 3600000 ms.
constexpr int64_t kHourMs = int64_t(3600) * 1000;

// A group without units counts as 0 instead of dividing by zero; 3 of 8 gives 37.5.
double percentOf(int64_t part, int64_t whole)
{
    return whole > 0 ? 100.0 * double(part) / double(whole) : 0.0;
}

// A time of zero or less is taken as not set and shown as a dash, not as a date in 1970.
QString utcText(int64_t ms)
{
    if (ms <= 0)
        return QStringLiteral("-");
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC)
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString orDash(const QString &text)
{
    return text.isEmpty() ? QStringLiteral("-") : escapeControlCharacters(text);
}

} // namespace

// The three vectors run in parallel: index i means the same group in each, which the view relies
// on when it draws.
YieldBars yieldBars(std::vector<YieldRow> rows)
{
    YieldBars bars;
    for (const YieldRow &r : rows) {
        bars.firstPassPercent.push_back(percentOf(r.firstPass, r.units));
        bars.finalPassPercent.push_back(percentOf(r.finalPass, r.units));
    }
    // Moved only after the loop, which still reads the rows.
    bars.rows = std::move(rows);
    return bars;
}

// Two passes, because each share needs the total first. Counts of 6, 3 and 1 give 10 failures and
// the shares 60, 90 and 100. The codes are not sorted here; the order they come in is kept.
ParetoPoints paretoPoints(std::vector<CodeCount> codes)
{
    ParetoPoints points;
    for (const CodeCount &c : codes)
        points.failures += c.count;
    int64_t sum = 0;
    for (const CodeCount &c : codes) {
        sum += c.count;
        points.cumulativePercent.push_back(percentOf(sum, points.failures));
    }
    points.codes = std::move(codes);
    return points;
}

// With entries for 08:00 and 11:00, the inner loop adds 09:00 and 10:00 and stops, since 10:00
// plus an hour is no longer before 11:00. Nothing is added before the first entry or after the
// last, and empty input stays empty.
std::vector<HourCount> filledHours(const std::vector<HourCount> &hours)
{
    std::vector<HourCount> out;
    for (const HourCount &h : hours) {
        // The query gives them oldest first; a gap gets its empty hours.
        while (!out.empty() && out.back().hourMs + kHourMs < h.hourMs)
            out.push_back({out.back().hourMs + kHourMs, 0, 0});
        out.push_back(h);
    }
    return out;
}

std::vector<HourCount> lastHours(std::vector<HourCount> hours, size_t count)
{
    // Of 30 hours with a count of 24, the first 6 go. The check keeps the iterator from being
    // moved to before the beginning when there are fewer hours than count.
    if (hours.size() > count)
        hours.erase(hours.begin(), hours.end() - std::ptrdiff_t(count));
    return hours;
}

QStringList historyHeaders()
{
    // The order must match historyCells() column for column. The view also knows Attempt by its
    // index, 7.
    return {QStringLiteral("Start (UTC)"), QStringLiteral("End (UTC)"), QStringLiteral("Bench"),
            QStringLiteral("Slot"),        QStringLiteral("Release"),   QStringLiteral("Key"),
            QStringLiteral("Operator"),    QStringLiteral("Attempt"),   QStringLiteral("Result"),
            QStringLiteral("Code"),        QStringLiteral("Message")};
}

QStringList historyCells(const LineRecord &r)
{
    // A unit without a slot name is placed by its port; with neither, the cell shows a dash.
    const QString slot = r.slot.isEmpty() && !r.port.isEmpty()
                             ? QStringLiteral("port %1").arg(escapeControlCharacters(r.port))
                             : orDash(r.slot);
    const QString release = r.releaseVersion.isEmpty() ? QStringLiteral("loose files")
                                                       : orDash(r.releaseVersion);
    // The fingerprint is preferred, and the key's id stands in when there is none.
    const QString key = orDash(r.keyFingerprint.isEmpty() ? r.keyId : r.keyFingerprint);
    return {utcText(r.startMs),
            utcText(r.endMs),
            orDash(r.station),
            slot,
            release,
            key,
            orDash(r.operatorName),
            QString::number(r.attempt),
            orDash(r.result),
            orDash(r.code),
            escapeControlCharacters(r.message)};
}

QString groupLabel(YieldBy by, const QString &key)
{
    if (key.isEmpty())
        return by == YieldBy::Release ? QStringLiteral("loose files") : QStringLiteral("(none)");
    return escapeControlCharacters(key);
}

// Both are defined here, where LocalRecordStore is a complete type; the header only declares it,
// and unique_ptr needs the full type to destroy it.
YieldModel::YieldModel() = default;
YieldModel::~YieldModel() = default;

Error YieldModel::openLocal(const QString &path)
{
    // The old store goes first, so a failed open leaves the model closed, not on its earlier
    // source.
    close();
    if (!QFileInfo(path).isFile())
        return Error(ErrorCode::FileMissing, 0, QStringLiteral("no record store %1").arg(path));
    // A store object of its own is a connection of its own: a reader in WAL
    // mode neither waits for the keeper's commits nor holds them up.
    auto local = std::make_unique<station::LocalRecordStore>();
    if (Error e = local->open(path); !e.ok())
        return e;
    // Kept only once it has opened, so that isOpen() can go by the pointer alone.
    local_ = std::move(local);
    source_ = QStringLiteral("this bench: %1").arg(path);
    return {};
}

Error YieldModel::openLine(const station::LineConnection &connection)
{
    close();
    auto line = std::make_unique<station::LineStore>();
    if (Error e = line->open(connection); !e.ok())
        return e;
    line_ = std::move(line);
    source_ = QStringLiteral("the line: %1").arg(connection.describe());
    return {};
}

void YieldModel::close()
{
    local_.reset();
    line_.reset();
    source_.clear();
}

bool YieldModel::isOpen() const { return local_ || line_; }

// Needs an open store: with neither pointer set, line_ would be dereferenced as null. Each query
// therefore checks isOpen() first.
QSqlDatabase YieldModel::database() const
{
    return local_ ? local_->database() : line_->database();
}

Error YieldModel::notOpen() const
{
    return Error(ErrorCode::StoreFailed, 0, QStringLiteral("no record store is open"));
}

Result<YieldBars> YieldModel::yields(YieldBy by, const RecordFilter &filter) const
{
    if (!isOpen())
        return notOpen();
    Result<std::vector<YieldRow>> rows = station::yieldBy(database(), by, filter);
    if (!rows.ok())
        return rows.error;
    return yieldBars(std::move(rows.value));
}

Result<ParetoPoints> YieldModel::pareto(const RecordFilter &filter) const
{
    if (!isOpen())
        return notOpen();
    Result<std::vector<CodeCount>> codes = station::failureCodes(database(), filter);
    if (!codes.ok())
        return codes.error;
    return paretoPoints(std::move(codes.value));
}

Result<std::vector<HourCount>> YieldModel::perHour(const RecordFilter &filter) const
{
    if (!isOpen())
        return notOpen();
    Result<std::vector<HourCount>> hours = station::unitsPerHour(database(), filter);
    if (!hours.ok())
        return hours.error;
    return filledHours(hours.value);
}

Result<std::vector<LineRecord>> YieldModel::history(const QString &serial) const
{
    if (!isOpen())
        return notOpen();
    return station::unitHistory(database(), serial);
}

Result<QStringList> YieldModel::releases(const RecordFilter &filter) const
{
    if (!isOpen())
        return notOpen();
    // The release filter is dropped, or choosing one release would shrink the list to that one.
    // The other limits stay.
    RecordFilter every = filter;
    every.release.clear();
    const Result<std::vector<YieldRow>> rows = station::yieldBy(database(), YieldBy::Release,
                                                                every);
    if (!rows.ok())
        return rows.error;
    QStringList out;
    for (const YieldRow &r : rows.value) {
        // The view gives the empty string to its "Every release" entry, so loose files could not
        // be told from it in the list.
        if (!r.key.isEmpty())
            out << r.key;
    }
    return out;
}

} // namespace korvex::stationui
