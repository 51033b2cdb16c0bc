// A small line of records whose yield figures are worked out by hand below,
// for the queries over either store.
#pragma once

#include <vector>

#include "station/records/record_queries.h"
#include "support/record_cases.h"

namespace korvex::test {

// The small line. Release 1.0: A fails then passes (S1, B1, day 1); B passes
// (S1, B1, day 1); C fails twice (S2, B2, day 1); D passes (S2, B1, day 2); E
// fails at S1 then passes at S2 (B2, day 2; its second attempt listed first).
// Release 2.0: A passes (S2, B1, day 2); a unit without a serial fails (S1,
// B1, day 2).
inline std::vector<station::LineRecord> smallLine()
{
    const QString r1 = QStringLiteral("1.0"), r2 = QStringLiteral("2.0");
    const QString s1 = QStringLiteral("S1"), s2 = QStringLiteral("S2");
    const QString b1 = QStringLiteral("B1"), b2 = QStringLiteral("B2");
    const QString timeout = QStringLiteral("timeout");
    return {
        makeRecord(QStringLiteral("A"), r1, s1, b1, utcMs("2026-12-14T08:00:00Z"), timeout),
        makeRecord(QStringLiteral("A"), r1, s1, b1, utcMs("2026-12-14T08:10:00Z")),
        makeRecord(QStringLiteral("B"), r1, s1, b1, utcMs("2026-12-14T08:20:00Z")),
        makeRecord(QStringLiteral("C"), r1, s2, b2, utcMs("2026-12-14T09:00:00Z"),
                   QStringLiteral("mismatch")),
        makeRecord(QStringLiteral("C"), r1, s2, b2, utcMs("2026-12-14T09:05:00Z"), timeout),
        makeRecord(QStringLiteral("D"), r1, s2, b1, utcMs("2026-12-15T10:00:00Z")),
        makeRecord(QStringLiteral("E"), r1, s2, b2, utcMs("2026-12-15T10:30:00Z")),
        makeRecord(QStringLiteral("E"), r1, s1, b2, utcMs("2026-12-15T10:15:00Z"),
                   QStringLiteral("removed")),
        makeRecord(QStringLiteral("A"), r2, s2, b1, utcMs("2026-12-15T11:00:00Z")),
        makeRecord(QString(), r2, s1, b1, utcMs("2026-12-15T11:30:00Z"), timeout),
    };
}

// The small line's figures, by hand (key, units, first pass, final pass, attempts).
struct YieldCase {
    const char *name;
    station::YieldBy by;
    QString release;
    std::vector<station::YieldRow> rows;
    int64_t fromMs = 0;
};

inline std::vector<YieldCase> smallLineYield()
{
    using station::YieldBy;
    using station::YieldRow;
    const auto row = [](const char *key, int64_t units, int64_t first, int64_t final,
                        int64_t attempts) {
        return YieldRow{QString::fromLatin1(key), units, first, final, attempts};
    };
    return {
        {"by release", YieldBy::Release, {}, {row("1.0", 5, 2, 4, 8), row("2.0", 2, 1, 1, 2)}},
        {"by slot", YieldBy::Slot, {}, {row("S1", 4, 1, 3, 6), row("S2", 3, 2, 2, 4)}},
        {"by station", YieldBy::Station, {}, {row("B1", 5, 3, 4, 6), row("B2", 2, 0, 1, 4)}},
        {"by day",
         YieldBy::Day,
         {},
         {row("2026-12-14", 3, 1, 2, 5), row("2026-12-15", 4, 2, 3, 5)}},
        {"by slot of 1.0",
         YieldBy::Slot,
         QStringLiteral("1.0"),
         {row("S1", 3, 1, 3, 5), row("S2", 2, 1, 1, 3)}},
        {"by day of 2.0", YieldBy::Day, QStringLiteral("2.0"), {row("2026-12-15", 2, 1, 1, 2)}},
        // From the middle of day 2: the whole of day 2 counts.
        {"by slot from day 2",
         YieldBy::Slot,
         {},
         {row("S1", 2, 0, 1, 3), row("S2", 2, 2, 2, 2)},
         utcMs("2026-12-15T10:20:00Z")},
    };
}

// Failed attempts of the small line by code, the most frequent first.
inline std::vector<station::CodeCount> smallLineCodes()
{
    return {{QStringLiteral("timeout"), 3},
            {QStringLiteral("mismatch"), 1},
            {QStringLiteral("removed"), 1}};
}

// Attempts and passes per hour of the small line.
inline std::vector<station::HourCount> smallLineHours()
{
    return {{utcMs("2026-12-14T08:00:00Z"), 3, 2},
            {utcMs("2026-12-14T09:00:00Z"), 2, 0},
            {utcMs("2026-12-15T10:00:00Z"), 3, 2},
            {utcMs("2026-12-15T11:00:00Z"), 2, 1}};
}

} // namespace korvex::test

namespace korvex::station {
// What QCOMPARE prints of yield rows: "key units/first/final/attempts; ...".
inline char *toString(const std::vector<YieldRow> &rows)
{
    QStringList out;
    for (const YieldRow &r : rows)
        out << QStringLiteral("%1 %2/%3/%4/%5")
                   .arg(r.key)
                   .arg(r.units)
                   .arg(r.firstPass)
                   .arg(r.finalPass)
                   .arg(r.attempts);
    return QTest::toString(out.join(QStringLiteral("; ")));
}
} // namespace korvex::station

Q_DECLARE_METATYPE(std::vector<korvex::station::YieldRow>)
