/*
 * Answers yield and history questions by building one SQL text per call, binding the filter's
 * values and copying the rows into plain structs. Yield reads the summed yield_cell table by whole
 * days, while failure codes, hourly counts and unit history read single attempts from unit_record.
 * Placeholders are positional, so values must be bound in the order the text has them. A failed
 * statement ends the call with an Error prefixed with the query's name; no matching row gives an
 * empty vector.
 */
#include "station/records/record_queries.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include "station/records/record_sql.h"

namespace korvex::station {

using records::sqlError;

namespace {

constexpr int64_t kHourMs = int64_t(3600) * 1000;

// The name becomes part of the SQL text, since a column cannot be a bound value; it comes from
// this fixed list only.
QString groupColumn(YieldBy by)
{
    switch (by) {
    case YieldBy::Release:
        return QStringLiteral("release_version");
    case YieldBy::Slot:
        return QStringLiteral("slot");
    case YieldBy::Station:
        return QStringLiteral("station");
    case YieldBy::Day:
        return QStringLiteral("day");
    }
    return QStringLiteral("release_version");
}

// The days a span touches: [first, last], as "2026-12-19".
std::pair<QString, QString> spanDays(const RecordFilter &f)
{
    // Days are compared as text, so an open end becomes a string that sorts before or after every
    // real date.
    const QString first = f.fromMs <= 0 ? QStringLiteral("0000-00-00") : utcDay(f.fromMs);
    // untilMs is exclusive, hence the minus 1: an until of 86400000, the midnight that starts
    // 1970-01-02, gives 1970-01-01 as the last day.
    const QString last = f.untilMs == std::numeric_limits<int64_t>::max()
                             ? QStringLiteral("9999-12-31")
                             : utcDay(f.untilMs - 1);
    return {first, last};
}

// " AND start >= ? AND start < ? [AND release_version = ?]", bound in that order.
QString filterSql(const RecordFilter &filter, const QString &start)
{
    QString sql = QStringLiteral(" AND %1 >= ? AND %1 < ?").arg(start);
    if (!filter.release.isEmpty())
        sql += QStringLiteral(" AND release_version = ?");
    return sql;
}

// Must test the release just as filterSql does, or the values no longer match the placeholders.
void bindFilter(QSqlQuery &q, const RecordFilter &filter)
{
    q.addBindValue(qint64(filter.fromMs));
    q.addBindValue(qint64(filter.untilMs));
    if (!filter.release.isEmpty())
        q.addBindValue(filter.release);
}

Error run(QSqlQuery &q, const QString &what)
{
    if (!q.exec())
        return sqlError(ErrorCode::StoreFailed, q.lastError()).prefix(what);
    return {};
}

} // namespace

Result<std::vector<YieldRow>> yieldBy(const QSqlDatabase &db, YieldBy by,
                                      const RecordFilter &filter)
{
    const QString key = groupColumn(by);
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // HAVING drops groups whose cells have fallen to zero: the schema's triggers subtract a moved
    // unit from its old cell but leave that row in place.
    q.prepare(QStringLiteral("SELECT %1, SUM(units), SUM(first_pass), SUM(final_pass), "
                             "SUM(attempts) FROM yield_cell WHERE day >= ? AND day <= ?%2 "
                             "GROUP BY %1 HAVING SUM(units) > 0 ORDER BY %1")
                  .arg(key, filter.release.isEmpty() ? QString()
                                                     : QStringLiteral(" AND release_version = ?")));
    const auto [first, last] = spanDays(filter);
    q.addBindValue(first);
    q.addBindValue(last);
    if (!filter.release.isEmpty())
        q.addBindValue(filter.release);
    if (Error e = run(q, QStringLiteral("yield")); !e.ok())
        return e;
    std::vector<YieldRow> rows;
    while (q.next())
        rows.push_back({q.value(0).toString(), q.value(1).toLongLong(), q.value(2).toLongLong(),
                        q.value(3).toLongLong(), q.value(4).toLongLong()});
    return rows;
}

Result<std::vector<CodeCount>> failureCodes(const QSqlDatabase &db, const RecordFilter &filter)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT code, COUNT(*) AS n FROM unit_record WHERE result <> 'ok'%1 "
                             "GROUP BY code ORDER BY n DESC, code")
                  .arg(filterSql(filter, QStringLiteral("start_ms"))));
    bindFilter(q, filter);
    if (Error e = run(q, QStringLiteral("failure codes")); !e.ok())
        return e;
    std::vector<CodeCount> rows;
    while (q.next())
        rows.push_back({q.value(0).toString(), q.value(1).toLongLong()});
    return rows;
}

// Groups attempts by whole hours since the epoch. filterSql's text begins with AND, so the query
// carries WHERE 1 = 1 for it to follow.
Result<std::vector<HourCount>> unitsPerHour(const QSqlDatabase &db, const RecordFilter &filter)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // Integer division in both dialects: start_ms is a BIGINT.
    q.prepare(QStringLiteral("SELECT start_ms / %1 AS hour, COUNT(*), "
                             "SUM(CASE WHEN result = 'ok' THEN 1 ELSE 0 END) FROM unit_record "
                             "WHERE 1 = 1%2 GROUP BY hour ORDER BY hour")
                  .arg(kHourMs)
                  .arg(filterSql(filter, QStringLiteral("start_ms"))));
    bindFilter(q, filter);
    if (Error e = run(q, QStringLiteral("units per hour")); !e.ok())
        return e;
    std::vector<HourCount> rows;
    // The hour number is scaled back to ms: a start of 5400000 falls in hour 1, so hourMs is
    // 3600000.
    while (q.next())
        rows.push_back(
            {q.value(0).toLongLong() * kHourMs, q.value(1).toLongLong(), q.value(2).toLongLong()});
    return rows;
}

// Start, then uuid, is also how unit_summary picks first and last attempts, so both agree on ties.
// Beyond limit, the newest attempts are left out.
Result<std::vector<LineRecord>> unitHistory(const QSqlDatabase &db, const QString &serial,
                                            int limit)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT %1 FROM unit_record WHERE serial = ? "
                             "ORDER BY start_ms, uuid LIMIT ?")
                  .arg(records::recordColumns().join(QStringLiteral(", "))));
    q.addBindValue(serial);
    q.addBindValue(limit);
    if (Error e = run(q, QStringLiteral("history of %1").arg(serial)); !e.ok())
        return e;
    std::vector<LineRecord> rows;
    while (q.next()) {
        Result<LineRecord> r = records::recordFromRow(q);
        // One row that does not convert fails the whole call; no partial history is returned.
        if (!r.ok())
            return r.error.prefix(QStringLiteral("history of %1").arg(serial));
        rows.push_back(std::move(r.value));
    }
    return rows;
}

} // namespace korvex::station
