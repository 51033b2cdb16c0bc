// The yield view: its model's figures over a store of records whose yield is
// worked out by hand, the Pareto order and its cumulative shares, units per
// hour with the empty hours between, a unit's history with every column, the
// charts and tables drawn from those numbers, the records' text shown as
// data, and a store that cannot be read shown as an error.
#include <QtCharts/QBarCategoryAxis>
#include <QtCharts/QBarSeries>
#include <QtCharts/QBarSet>
#include <QtCharts/QChart>
#include <QtCharts/QLineSeries>
#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include "station/records/line_store.h"
#include "station/records/local_record_store.h"
#include "stationui/station_window.h"
#include "stationui/yield_model.h"
#include "stationui/yield_view.h"
#include "support/postgres_cluster.h"
#include "support/record_cases.h"

using namespace korvex;
using namespace korvex::station;
using namespace korvex::stationui;

// Commits a fixed set of twelve attempts to real stores in a temporary folder and checks what a
// model and a widget read back, so every expected figure follows from kDay and changes with it.
// Helpers turn kDay into records, write them through the store's own writer and reduce charts and
// tables to plain lists that can be compared. initTestCase must succeed first: it builds the day
// store that later tests open. In the view tests, setters only choose what to read; refresh or
// showHistory does the reading. The metatype declarations let QTest carry these vectors as columns
// of test data.
Q_DECLARE_METATYPE(std::vector<korvex::station::YieldRow>)
Q_DECLARE_METATYPE(std::vector<korvex::station::HourCount>)

namespace {

// The bench's day, by hand. Release 1.4.2:
//   U01 S1 B1 day 1 08:00 passes;
//   U02 S1 B1 day 1 08:05 times out, 08:15 passes;
//   U03 S2 B1 day 1 08:10 mismatch, 08:20 mismatch, 08:30 times out (never passes);
//   U04 S3 B2 day 1 09:00 passes;
//   U05 S3 B2 day 2 10:00 removed, then S1 B1 10:20 passes (it counts for S3, B2).
// Release 1.5.0:
//   U01 S2 B1 day 2 11:00 passes (a unit of its own at this release);
//   U06 S2 B2 day 2 11:10 times out;
//   U07 S1 B2 day 2 11:20 passes.
struct Attempt {
    // The same serial may appear under two releases; the figures count it once for each, so U01 is
    // two units.
    const char *serial;
    const char *release;
    const char *slot;
    const char *station;
    // ISO time in UTC. The expected hours and days are UTC too, so the results do not depend on
    // the time zone of the machine.
    const char *start;
    // Empty for a pass; otherwise the failure code that the Pareto counts.
    const char *code;
    // Counted from 1 within one serial and one release, which is why U01 starts again at 1 under
    // 1.5.0.
    int attempt;
    const char *operatorName;
};

// Rows are grouped by unit, not sorted by time: U02's 08:15 stands before U03's 08:10. Within a
// unit the attempts ascend. Changing a row here means working out again the yields, the Pareto,
// the hours and the view's percentages below.
const Attempt kDay[] = {
    {"U01", "1.4.2", "S1", "B1", "2026-12-18T08:00:00Z", "", 1, "anna"},
    {"U02", "1.4.2", "S1", "B1", "2026-12-18T08:05:00Z", "timeout", 1, "anna"},
    {"U02", "1.4.2", "S1", "B1", "2026-12-18T08:15:00Z", "", 2, "anna"},
    {"U03", "1.4.2", "S2", "B1", "2026-12-18T08:10:00Z", "mismatch", 1, "anna"},
    {"U03", "1.4.2", "S2", "B1", "2026-12-18T08:20:00Z", "mismatch", 2, "anna"},
    {"U03", "1.4.2", "S2", "B1", "2026-12-18T08:30:00Z", "timeout", 3, "anna"},
    {"U04", "1.4.2", "S3", "B2", "2026-12-18T09:00:00Z", "", 1, "ben"},
    {"U05", "1.4.2", "S3", "B2", "2026-12-19T10:00:00Z", "removed", 1, "ben"},
    {"U05", "1.4.2", "S1", "B1", "2026-12-19T10:20:00Z", "", 2, "carla"},
    {"U01", "1.5.0", "S2", "B1", "2026-12-19T11:00:00Z", "", 1, "carla"},
    {"U06", "1.5.0", "S2", "B2", "2026-12-19T11:10:00Z", "timeout", 1, "ben"},
    {"U07", "1.5.0", "S1", "B2", "2026-12-19T11:20:00Z", "", 1, "ben"},
};

std::vector<LineRecord> dayRecords()
{
    std::vector<LineRecord> out;
    for (const Attempt &a : kDay) {
        // makeRecord supplies the remaining fields, such as the end time, key and failure message
        // seen in the history tests; only the attempt number and the operator are set afterwards.
        LineRecord r = test::makeRecord(QString::fromLatin1(a.serial),
                                        QString::fromLatin1(a.release), QString::fromLatin1(a.slot),
                                        QString::fromLatin1(a.station), test::utcMs(a.start),
                                        QString::fromLatin1(a.code));
        r.attempt = a.attempt;
        r.operatorName = QString::fromLatin1(a.operatorName);
        out.push_back(r);
    }
    return out;
}

// Shortens the expected rows. The order is units, first-pass units, final-pass units, attempts:
// row("S1", 3, 2, 3, 4) is three units, two good at once, three good in the end, four attempts.
YieldRow row(const char *key, int64_t units, int64_t first, int64_t final, int64_t attempts)
{
    return YieldRow{QString::fromLatin1(key), units, first, final, attempts};
}

// Does no rounding of its own, so callers must pass a time exactly on the hour to match the start
// of an hour's bucket.
int64_t hourOf(const char *iso) { return test::utcMs(iso); }

// Returns the first bar series, or null when the chart has none, as after a failed read.
QBarSeries *barSeries(QChart *chart)
{
    for (QAbstractSeries *s : chart->series()) {
        if (auto *bars = qobject_cast<QBarSeries *>(s))
            return bars;
    }
    return nullptr;
}

// Reads the labels from the axis and not from the series, because the bar sets hold only numbers.
// An empty list means that there is no category axis.
QStringList categories(QChart *chart)
{
    for (QAbstractAxis *a : chart->axes(Qt::Horizontal)) {
        if (auto *c = qobject_cast<QBarCategoryAxis *>(a))
            return c->categories();
    }
    return {};
}

QList<qreal> values(QBarSet *set)
{
    QList<qreal> out;
    for (int i = 0; i < set->count(); ++i)
        out << set->at(i);
    return out;
}

// A cell without an item reads as an empty string, so a cell that was never filled shows up as a
// difference in the comparison instead of a null dereference.
QStringList rowTexts(QTableWidget *table, int r)
{
    QStringList out;
    for (int c = 0; c < table->columnCount(); ++c)
        out << (table->item(r, c) ? table->item(r, c)->text() : QString());
    return out;
}

} // namespace

// QTest runs initTestCase first and then the other slots in the order declared; a slot whose name
// ends in _data is not a test but supplies the rows for the slot it is named after.
class TstYieldView : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void yields_data();
    void yields();
    void paretoOrderAndShares();
    void paretoOfNoFailures();
    void unitsPerHour();
    void filledHours_data();
    void filledHours();
    void lastHours_data();
    void lastHours();
    void historyInOrder();
    void viewDrawsTheFigures();
    void viewPareto();
    void viewHistory();
    void recordsTextIsData();
    void unreadableStore_data();
    void unreadableStore();
    void lineStoreFigures();
    void windowOpensTheView();
    void readsBesideTheWriter();
    void queryThatFails();

private:
    QString storeWith(const std::vector<LineRecord> &records, const QString &name);
    // Declared before model_, so it is destroyed after it: the folder is removed once the model
    // that reads from it is gone.
    QTemporaryDir dir_;
    // Path of the store holding all of kDay. Tests only read it; those that need to write or
    // damage a store make a file of their own.
    QString dayStore_;
    YieldModel model_;
};

// Returns a path instead of an open store: the writer is destroyed on return, so whoever opens the
// path next is not sharing it with this one. Each caller uses a different file name, which keeps
// one test's records out of another's figures.
QString TstYieldView::storeWith(const std::vector<LineRecord> &records, const QString &name)
{
    const QString path = dir_.filePath(name);
    LocalRecordStore store;
    // QVERIFY expands to a return without a value, which does not fit a function returning
    // QString, so a failure here ends the whole run through qFatal.
    if (Error e = store.open(path); !e.ok())
        qFatal("%s", qPrintable(e.message()));
    for (const LineRecord &r : records) {
        if (Error e = store.commit(r); !e.ok())
            qFatal("%s", qPrintable(e.message()));
    }
    return path;
}

void TstYieldView::initTestCase()
{
    QVERIFY(dir_.isValid());
    // The bench's default store is the test's own.
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir_.filePath(QStringLiteral("data"))));
    // This comes after XDG_DATA_HOME is set, but does not use it: the path is given in full. Only
    // windowOpensTheView relies on the default path.
    dayStore_ = storeWith(dayRecords(), QStringLiteral("day.sqlite"));
    const Error e = model_.openLocal(dayStore_);
    QVERIFY2(e.ok(), qPrintable(e.message()));
    QVERIFY(model_.source().contains(dayStore_));
}

void TstYieldView::yields_data()
{
    // The column types must match the streamed values exactly, since QTest checks each value's
    // type against its column.
    QTest::addColumn<YieldBy>("by");
    QTest::addColumn<QString>("release");
    QTest::addColumn<QString>("since");
    QTest::addColumn<std::vector<YieldRow>>("rows");
    const QString all;
    // Earlier than every record in kDay, so these rows are not narrowed by date.
    const QString always = QStringLiteral("2026-01-01");
    QTest::newRow("by release") << YieldBy::Release << all << always
                                << std::vector{row("1.4.2", 5, 2, 4, 9), row("1.5.0", 3, 2, 2, 3)};
    // A unit belongs to the slot of its first attempt, and later attempts follow it. S3 has U04
    // and U05, with 1 + 2 = 3 attempts, although U05 passed in S1; S1 has U01, U02 and U07, with 1
    // + 2 + 1 = 4.
    QTest::newRow("by slot") << YieldBy::Slot << all << always
                             << std::vector{row("S1", 3, 2, 3, 4), row("S2", 3, 1, 1, 5),
                                            row("S3", 2, 1, 2, 3)};
    // B1 holds U01 at both releases, U02 and U03: 1 + 1 + 2 + 3 = 7 attempts. U03 never passes, so
    // three of the four units are good in the end.
    QTest::newRow("by station") << YieldBy::Station << all << always
                                << std::vector{row("B1", 4, 2, 3, 7), row("B2", 4, 2, 3, 5)};
    QTest::newRow("by day") << YieldBy::Day << all << always
                            << std::vector{row("2026-12-18", 4, 2, 3, 7),
                                           row("2026-12-19", 4, 2, 3, 5)};
    QTest::newRow("by slot of 1.5.0") << YieldBy::Slot << QStringLiteral("1.5.0") << always
                                      << std::vector{row("S1", 1, 1, 1, 1), row("S2", 2, 1, 1, 2)};
    // Day 2 leaves U05, U01 at 1.5.0, U06 and U07. U05 gives S3 the row 1, 0, 1, 2: it failed at
    // first and passed on its second attempt.
    QTest::newRow("by slot since day 2")
        << YieldBy::Slot << all << QStringLiteral("2026-12-19")
        << std::vector{row("S1", 1, 1, 1, 1), row("S2", 2, 1, 1, 2), row("S3", 1, 0, 1, 2)};
    // The vector's type is spelled out here because an empty list gives the compiler nothing to
    // deduce it from.
    QTest::newRow("after the last day")
        << YieldBy::Release << all << QStringLiteral("2026-12-20") << std::vector<YieldRow>{};
}

void TstYieldView::yields()
{
    QFETCH(YieldBy, by);
    QFETCH(QString, release);
    QFETCH(QString, since);
    QFETCH(std::vector<YieldRow>, rows);
    RecordFilter f;
    f.release = release;
    // Midnight is taken in UTC; a local midnight would move the limit by the machine's offset and
    // could let in or drop records near the start of the day.
    f.fromMs = QDate::fromString(since, Qt::ISODate).startOfDay(Qt::UTC).toMSecsSinceEpoch();
    const Result<YieldBars> bars = model_.yields(by, f);
    QVERIFY2(bars.ok(), qPrintable(bars.error.message()));
    QCOMPARE(bars.value.rows, rows);
    QCOMPARE(bars.value.firstPassPercent.size(), rows.size());
    // The percentages are derived from the expected rows, not listed again: S1 with 2 of 3 at
    // first pass must give 66.67. A row with zero units would divide by zero, and the data has
    // none.
    for (size_t i = 0; i < rows.size(); ++i) {
        QCOMPARE(bars.value.firstPassPercent[i], 100.0 * double(rows[i].firstPass) / rows[i].units);
        QCOMPARE(bars.value.finalPassPercent[i], 100.0 * double(rows[i].finalPass) / rows[i].units);
    }
}

void TstYieldView::paretoOrderAndShares()
{
    const Result<ParetoPoints> p = model_.pareto({});
    QVERIFY2(p.ok(), qPrintable(p.error.message()));
    // Timeouts come from U02, U03's third attempt and U06; each failed attempt counts, not each
    // failed unit, so U03 alone adds three of the six failures.
    const std::vector<CodeCount> codes = {{QStringLiteral("timeout"), 3},
                                          {QStringLiteral("mismatch"), 2},
                                          {QStringLiteral("removed"), 1}};
    QCOMPARE(p.value.codes, codes);
    QCOMPARE(p.value.failures, int64_t(6));
    // Running sums over the six failures: 3/6, 5/6 and 6/6. Vectors compare with plain equality,
    // without the tolerance QCOMPARE gives to a single double, so the middle value is written as a
    // quotient and not as a rounded decimal.
    QCOMPARE(p.value.cumulativePercent, (std::vector<double>{50.0, 500.0 / 6.0, 100.0}));
    // Of one release: its own failures only.
    RecordFilter f;
    f.release = QStringLiteral("1.5.0");
    const Result<ParetoPoints> one = model_.pareto(f);
    QVERIFY(one.ok());
    QCOMPARE(one.value.codes, (std::vector<CodeCount>{{QStringLiteral("timeout"), 1}}));
    QCOMPARE(one.value.cumulativePercent, std::vector<double>{100.0});
}

void TstYieldView::paretoOfNoFailures()
{
    // Calls the free function directly with no counts, the case in which the total that shares are
    // divided by is zero.
    const ParetoPoints p = paretoPoints({});
    QVERIFY(p.codes.empty());
    QVERIFY(p.cumulativePercent.empty());
    QCOMPARE(p.failures, int64_t(0));
}

void TstYieldView::unitsPerHour()
{
    const Result<std::vector<HourCount>> hours = model_.perHour({});
    QVERIFY2(hours.ok(), qPrintable(hours.error.message()));
    // Day 1 08:00 to day 2 11:00: 28 hours, four of them with attempts.
    QCOMPARE(hours.value.size(), size_t(28));
    // Each entry is the hour's start, its attempts and its passes. From 08:00 to 08:30 there are
    // six attempts, by U01, U02 and U03, and two passes, by U01 and U02.
    QCOMPARE(hours.value.front(), (HourCount{hourOf("2026-12-18T08:00:00Z"), 6, 2}));
    QCOMPARE(hours.value[1], (HourCount{hourOf("2026-12-18T09:00:00Z"), 1, 1}));
    QCOMPARE(hours.value[2], (HourCount{hourOf("2026-12-18T10:00:00Z"), 0, 0}));
    // Index 26 is 26 hours after 08:00 on day 1, so 10:00 on day 2, where U05 fails once and then
    // passes.
    QCOMPARE(hours.value[26], (HourCount{hourOf("2026-12-19T10:00:00Z"), 2, 1}));
    QCOMPARE(hours.value.back(), (HourCount{hourOf("2026-12-19T11:00:00Z"), 3, 2}));
    int64_t attempts = 0;
    for (const HourCount &h : hours.value)
        attempts += h.attempts;
    // Filling the gaps must neither lose nor double an attempt: 6 + 1 + 2 + 3 gives the twelve
    // rows of kDay.
    QCOMPARE(attempts, int64_t(std::size(kDay)));
}

void TstYieldView::filledHours_data()
{
    QTest::addColumn<std::vector<HourCount>>("given");
    QTest::addColumn<std::vector<HourCount>>("expected");
    const int64_t h0 = hourOf("2026-12-19T06:00:00Z");
    // Widened before multiplying, so the later sums with h0 stay in 64 bits; h0 is in milliseconds
    // since 1970 and far beyond 32 bits.
    const int64_t h = int64_t(3600) * 1000;
    QTest::newRow("none") << std::vector<HourCount>{} << std::vector<HourCount>{};
    QTest::newRow("one") << std::vector<HourCount>{{h0, 4, 3}}
                         << std::vector<HourCount>{{h0, 4, 3}};
    QTest::newRow("next to each other") << std::vector<HourCount>{{h0, 4, 3}, {h0 + h, 5, 5}}
                                        << std::vector<HourCount>{{h0, 4, 3}, {h0 + h, 5, 5}};
    // Entries at hours 0 and 3 leave 1 and 2 missing. Only the gap between given entries is
    // filled; nothing is added before the first or after the last.
    QTest::newRow("a pause of two hours")
        << std::vector<HourCount>{{h0, 4, 3}, {h0 + 3 * h, 1, 0}}
        << std::vector<HourCount>{
               {h0, 4, 3}, {h0 + h, 0, 0}, {h0 + 2 * h, 0, 0}, {h0 + 3 * h, 1, 0}};
}

void TstYieldView::filledHours()
{
    QFETCH(std::vector<HourCount>, given);
    QFETCH(std::vector<HourCount>, expected);
    // The namespace is needed: inside this class the plain name finds the test slot, which takes
    // no arguments and hides the free function.
    QCOMPARE(stationui::filledHours(given), expected);
}

void TstYieldView::lastHours_data()
{
    QTest::addColumn<int>("given");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("firstKept");
    QTest::newRow("fewer") << 3 << 24 << 0;
    QTest::newRow("as many") << 24 << 24 << 0;
    // Thirty hours cut to 24 lose the oldest six, numbered 0 to 5, so number 6 comes first.
    QTest::newRow("more") << 30 << 24 << 6;
    QTest::newRow("none") << 0 << 24 << 0;
}

void TstYieldView::lastHours()
{
    QFETCH(int, given);
    QFETCH(int, count);
    QFETCH(int, firstKept);
    std::vector<HourCount> hours;
    // The attempts field holds the hour's own index, so the first entry kept tells directly how
    // many were dropped from the front.
    for (int i = 0; i < given; ++i)
        hours.push_back({int64_t(i) * 3600 * 1000, i, 0});
    const std::vector<HourCount> kept = stationui::lastHours(hours, size_t(count));
    QCOMPARE(kept.size(), size_t(std::min(given, count)));
    // With no hours given, front and back would be undefined, so the size check above is all that
    // the empty case gets.
    if (!kept.empty()) {
        QCOMPARE(kept.front().attempts, int64_t(firstKept));
        QCOMPARE(kept.back(), hours.back());
    }
}

void TstYieldView::historyInOrder()
{
    const Result<std::vector<LineRecord>> h = model_.history(QStringLiteral("U05"));
    QVERIFY2(h.ok(), qPrintable(h.error.message()));
    QCOMPARE(h.value.size(), size_t(2));
    // The times are the start and the end, four seconds apart, and the last three cells are the
    // outcome, the code and the message. A pass shows "ok", a dash for its code and an empty
    // message.
    QCOMPARE(
        historyCells(h.value[0]),
        (QStringList{"2026-12-19 10:00:00", "2026-12-19 10:00:04", "B2", "S3", "1.4.2", "RWQkey",
                     "ben", "1", "failed", "removed", "part2, chunk 3 of 9: removed"}));
    QCOMPARE(historyCells(h.value[1]),
             (QStringList{"2026-12-19 10:20:00", "2026-12-19 10:20:04", "B1", "S1", "1.4.2",
                          "RWQkey", "carla", "2", "ok", "-", ""}));
    // Another release's attempt of the same serial is in its history too.
    const Result<std::vector<LineRecord>> u01 = model_.history(QStringLiteral("U01"));
    QVERIFY(u01.ok());
    QCOMPARE(u01.value.size(), size_t(2));
    QCOMPARE(u01.value[0].releaseVersion, QStringLiteral("1.4.2"));
    QCOMPARE(u01.value[1].releaseVersion, QStringLiteral("1.5.0"));
    QVERIFY(model_.history(QStringLiteral("U99")).value.empty());
}

void TstYieldView::viewDrawsTheFigures()
{
    YieldView view;
    view.setStores(dayStore_, {});
    // The start date is set explicitly so that the figures do not depend on whichever date the
    // view begins with.
    view.setSince(QDate(2026, 12, 1));
    view.setGrouping(YieldBy::Slot);
    view.refresh();
    QVERIFY2(view.errorText().isEmpty(), qPrintable(view.errorText()));
    QVERIFY(view.sourceText().contains(dayStore_));
    QBarSeries *bars = barSeries(view.yieldChart());
    QVERIFY(bars);
    // Two sets, first pass and then final pass, each with one value per slot in the order of the
    // categories.
    QCOMPARE(bars->count(), 2);
    QCOMPARE(bars->barSets().at(0)->label(), QStringLiteral("First pass"));
    QCOMPARE(values(bars->barSets().at(0)), (QList<qreal>{200.0 / 3, 100.0 / 3, 50.0}));
    QCOMPARE(values(bars->barSets().at(1)), (QList<qreal>{100.0, 100.0 / 3, 100.0}));
    QCOMPARE(categories(view.yieldChart()), (QStringList{"S1", "S2", "S3"}));
    QCOMPARE(view.yieldTable()->rowCount(), 3);
    QCOMPARE(rowTexts(view.yieldTable(), 1), (QStringList{"S2", "3", "33.3%", "33.3%", "5"}));
    // The release filter lists the releases found, and narrows every chart.
    QCOMPARE(view.releaseBox()->count(), 3);
    view.setRelease(QStringLiteral("1.5.0"));
    view.refresh();
    QCOMPARE(categories(view.yieldChart()), (QStringList{"S1", "S2"}));
    // Release 1.5.0 has its three attempts within the 11:00 hour, two of them passes, so one bar
    // is left in each set.
    QCOMPARE(values(barSeries(view.hourChart())->barSets().at(0)), (QList<qreal>{3}));
    QCOMPARE(values(barSeries(view.hourChart())->barSets().at(1)), (QList<qreal>{2}));
    QCOMPARE(categories(view.hourChart()), (QStringList{"11:00"}));
}

void TstYieldView::viewPareto()
{
    YieldView view;
    view.setStores(dayStore_, {});
    view.setSince(QDate(2026, 12, 1));
    view.refresh();
    QCOMPARE(categories(view.paretoChart()), (QStringList{"timeout", "mismatch", "removed"}));
    QCOMPARE(values(barSeries(view.paretoChart())->barSets().at(0)), (QList<qreal>{3, 2, 1}));
    QLineSeries *line = nullptr;
    // Keeps the first line series found; once line is set, later series no longer replace it.
    for (QAbstractSeries *s : view.paretoChart()->series())
        line = line ? line : qobject_cast<QLineSeries *>(s);
    QVERIFY(line);
    // The x values are the positions of the categories, 0 to 2, so each point of the line stands
    // at the bar of its own code.
    QCOMPARE(line->points(), (QList<QPointF>{{0, 50.0}, {1, 500.0 / 6.0}, {2, 100.0}}));
    // The cumulative share has an axis of its own, on the right.
    QCOMPARE(line->attachedAxes().size(), 2);
    QCOMPARE(view.paretoChart()->axes(Qt::Vertical).size(), 2);
    // Units per hour: the last 24 of the 28 hours from the first to the last.
    const QStringList hours = categories(view.hourChart());
    QCOMPARE(hours.size(), 24);
    // The full range starts at 08:00 on day 1; dropping its first four hours leaves 12:00. Twelve
    // hours later comes midnight, whose label also carries the date, while the first day's date
    // stands in the title.
    QCOMPARE(hours.front(), QStringLiteral("12:00"));
    QCOMPARE(hours.at(12), QStringLiteral("12-19 00:00"));
    QCOMPARE(hours.back(), QStringLiteral("11:00"));
    // Positions 22 and 23 are 10:00 and 11:00 on day 2, the only hours in the window with attempts
    // in them.
    QCOMPARE(values(barSeries(view.hourChart())->barSets().at(0)).mid(22), (QList<qreal>{2, 3}));
    QCOMPARE(view.hourChart()->title(),
             QStringLiteral("Units per hour (UTC), from 2026-12-18 12:00"));
}

void TstYieldView::viewHistory()
{
    YieldView view;
    view.setStores(dayStore_, {});
    // No refresh is called before this: showHistory reads the store by itself.
    view.showHistory(QStringLiteral("U03"));
    QVERIFY2(view.errorText().isEmpty(), qPrintable(view.errorText()));
    QTableWidget *t = view.historyTable();
    QCOMPARE(t->rowCount(), 3);
    QStringList headers;
    for (int c = 0; c < t->columnCount(); ++c)
        headers << t->horizontalHeaderItem(c)->text();
    QCOMPARE(headers, historyHeaders());
    QCOMPARE(rowTexts(t, 0), (QStringList{"2026-12-18 08:10:00", "2026-12-18 08:10:04", "B1", "S2",
                                          "1.4.2", "RWQkey", "anna", "1", "failed", "mismatch",
                                          "part2, chunk 3 of 9: mismatch"}));
    // Column 7 is the attempt and column 9 the code, so this checks that the rows run in the order
    // of the attempts.
    QCOMPARE(rowTexts(t, 1).at(7), QStringLiteral("2"));
    QCOMPARE(rowTexts(t, 2).at(7), QStringLiteral("3"));
    QCOMPARE(rowTexts(t, 2).at(9), QStringLiteral("timeout"));
}

void TstYieldView::recordsTextIsData()
{
    // The fields mix markup, an entity that is already escaped, control characters and a quote, so
    // a step that interprets or escapes the text wrongly shows in at least one cell or label.
    LineRecord hostile = test::makeRecord(
        QStringLiteral("<img src=x>\n7"), QStringLiteral("<b>2</b>"), QStringLiteral("A&amp;1"),
        QStringLiteral("B\x1b[31m"), test::utcMs("2026-12-19T07:00:00Z"),
        QStringLiteral("<i>code</i>"));
    hostile.operatorName = QStringLiteral("<a href='x'>o'brien</a>\r\n");
    // With no fingerprint the key column shows the key id instead, which is how KEY\t1 reaches
    // cell 5 below.
    hostile.keyFingerprint.clear();
    hostile.keyId = QStringLiteral("KEY\t1");
    const QString path = storeWith({hostile}, QStringLiteral("hostile.sqlite"));
    YieldView view;
    view.setStores(path, {});
    view.setSince(QDate(2026, 12, 1));
    view.setGrouping(YieldBy::Slot);
    view.refresh();
    QVERIFY2(view.errorText().isEmpty(), qPrintable(view.errorText()));
    // Qt Charts lays labels out as rich text: the records' text arrives escaped.
    QCOMPARE(categories(view.yieldChart()), QStringList{"A&amp;amp;1"});
    QCOMPARE(categories(view.paretoChart()), QStringList{"&lt;i&gt;code&lt;/i&gt;"});
    QCOMPARE(rowTexts(view.yieldTable(), 0).at(0), QStringLiteral("A&amp;1"));
    view.setGrouping(YieldBy::Station);
    view.refresh();
    // A control character is written out as a visible escape, in charts and tables alike; the tab,
    // carriage return and newline in the history cells below get their short forms.
    QCOMPARE(categories(view.yieldChart()), QStringList{"B\\x1B[31m"});
    // The lookup uses the serial as recorded, with its newline and markup; the escaped form is for
    // display only and would match no record.
    view.showHistory(hostile.serial);
    QCOMPARE(view.historyTable()->rowCount(), 1);
    const QStringList cells = rowTexts(view.historyTable(), 0);
    QCOMPARE(cells.at(2), QStringLiteral("B\\x1B[31m"));
    QCOMPARE(cells.at(4), QStringLiteral("<b>2</b>"));
    QCOMPARE(cells.at(5), QStringLiteral("KEY\\t1"));
    QCOMPARE(cells.at(6), QStringLiteral("<a href='x'>o'brien</a>\\r\\n"));
    QCOMPARE(cells.at(9), QStringLiteral("<i>code</i>"));
}

void TstYieldView::unreadableStore_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content"); // empty: no file at all
    QTest::addColumn<QString>("expected");
    QTest::newRow("missing") << "missing.sqlite" << QByteArray() << "no record store";
    // The text lacks the fixed signature that begins every non-empty SQLite file, so the file
    // exists but cannot be read as a database.
    QTest::newRow("not a store") << "garbage.sqlite"
                                 << QByteArray("this is not a database, just text\n").repeated(200)
                                 << "failed to open the record store";
}

void TstYieldView::unreadableStore()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);
    const QString path = dir_.filePath(name);
    if (!content.isEmpty()) {
        // The file is closed by its destructor at the end of this block, so the content is written
        // out before the view opens the path.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    YieldView view;
    view.setStores(path, {});
    view.refresh();
    QVERIFY2(view.errorText().contains(expected), qPrintable(view.errorText()));
    QVERIFY(view.errorText().contains(path));
    // A failed read must leave the charts without any series and the table without rows, so that
    // the error is not shown beside figures.
    QVERIFY(view.yieldChart()->series().isEmpty());
    QVERIFY(view.paretoChart()->series().isEmpty());
    QCOMPARE(view.yieldTable()->rowCount(), 0);
    view.showHistory(QStringLiteral("U01"));
    QVERIFY(view.errorText().contains(expected));
    QCOMPARE(view.historyTable()->rowCount(), 0);
    // The view never makes a store where there was none.
    QCOMPARE(QFile::exists(path), !content.isEmpty());
}

void TstYieldView::lineStoreFigures()
{
    if (!test::PostgresCluster::available())
        QFAIL("PostgreSQL 15 is not installed (scripts/install-deps.sh)");
    test::PostgresCluster pg;
    QVERIFY2(pg.create(), qPrintable(pg.error()));
    {
        // The inner block ends the writer's connection before the view opens its own to the same
        // server.
        const Result<LineConnection> c = parseLineConnection(pg.url());
        QVERIFY(c.ok());
        LineStore line;
        QVERIFY(line.open(c.value).ok());
        QVERIFY(line.insert(dayRecords()).ok());
    }
    // An empty bench beside the line: the view shows the line first.
    YieldView view;
    const Result<LineConnection> line = parseLineConnection(pg.url());
    QVERIFY(line.ok());
    view.setStores(storeWith({}, QStringLiteral("empty.sqlite")), line.value);
    view.setSince(QDate(2026, 12, 1));
    view.setGrouping(YieldBy::Station);
    view.refresh();
    QVERIFY2(view.errorText().isEmpty(), qPrintable(view.errorText()));
    QVERIFY(view.sourceText().startsWith(QStringLiteral("the line")));
    QCOMPARE(categories(view.yieldChart()), (QStringList{"B1", "B2"}));
    // B1 has four units: two pass at once, 50%, and three in the end, 75%, over seven attempts,
    // the same as the local store gives for these records.
    QCOMPARE(rowTexts(view.yieldTable(), 0), (QStringList{"B1", "4", "50.0%", "75.0%", "7"}));
    QCOMPARE(values(barSeries(view.paretoChart())->barSets().at(0)), (QList<qreal>{3, 2, 1}));
    view.showHistory(QStringLiteral("U02"));
    QCOMPARE(view.historyTable()->rowCount(), 2);
    // The bench's own store, chosen in the store box, has none of them.
    view.storeBox()->setCurrentIndex(0);
    view.refresh();
    QVERIFY(view.sourceText().startsWith(QStringLiteral("this bench")));
    QCOMPARE(view.yieldTable()->rowCount(), 0);
    // The line's server gone: an error in the view.
    QVERIFY(pg.stop(true));
    YieldView gone;
    // The local path is left empty and the view is a new one, so it has to connect to the stopped
    // server and has no earlier figures to show.
    gone.setStores({}, line.value);
    gone.refresh();
    QVERIFY2(!gone.errorText().isEmpty(), "no error shown for a line store that is down");
}

void TstYieldView::windowOpensTheView()
{
    TrustPaths trust;
    trust.keysDir = dir_.filePath(QStringLiteral("trusted-keys.d"));
    trust.policyFile = dir_.filePath(QStringLiteral("policy"));
    // The test creates the keys folder itself, so the expected owner has to be the user running
    // the test.
    trust.owner = uint(getuid());
    QVERIFY(QDir().mkpath(trust.keysDir));
    StationWindow window(QStringLiteral("9.8.7"), {}, trust);
    auto *action = window.findChild<QAction *>(QStringLiteral("yieldAction"));
    QVERIFY(action);
    QCOMPARE(action->text(), QStringLiteral("&Yield..."));
    // By default the bench's own store under the data folder; there is none yet.
    action->trigger();
    auto *view = window.findChild<YieldView *>();
    QVERIFY(view);
    QVERIFY(view->isWindow());
    QVERIFY2(view->errorText().contains(LocalRecordStore::defaultPath()),
             qPrintable(view->errorText()));
    QVERIFY(view->errorText().contains(dir_.path()));
    // Opening the view must not create the default store, even though the window knows its path.
    QVERIFY(!QFile::exists(LocalRecordStore::defaultPath()));
    // The stores the window is given; the view open already is read again.
    QVERIFY(window.setLocalStorePath(dayStore_));
    view->setSince(QDate(2026, 12, 1));
    action->trigger();
    // The second trigger reuses the existing window; a second YieldView here would mean that the
    // action makes a new one every time.
    QCOMPARE(window.findChildren<YieldView *>().size(), 1);
    QVERIFY2(view->errorText().isEmpty(), qPrintable(view->errorText()));
    QVERIFY(view->sourceText().contains(dayStore_));
    // Grouped by release, as the view is when no grouping has been set: 1.4.2 and 1.5.0.
    QCOMPARE(view->yieldTable()->rowCount(), 2);
}

void TstYieldView::readsBesideTheWriter()
{
    const std::vector<LineRecord> day = dayRecords();
    // Stays open for the whole test, so the view reads while another connection to the same file
    // is still writing.
    LocalRecordStore writer;
    QVERIFY(writer.open(dir_.filePath(QStringLiteral("busy.sqlite"))).ok());
    QVERIFY(writer.commit(day[0]).ok());
    YieldView view;
    view.setStores(writer.path(), {});
    view.setSince(QDate(2026, 12, 1));
    view.refresh();
    QCOMPARE(rowTexts(view.yieldTable(), 0), (QStringList{"1.4.2", "1", "100.0%", "100.0%", "1"}));
    // The view's connection stays open; the bench's commits go on beside it
    // and the next refresh reads them.
    for (size_t i = 1; i < day.size(); ++i)
        QVERIFY(writer.commit(day[i]).ok());
    view.refresh();
    // Two of five units pass at once and four in the end. U01's earlier row of one unit has grown
    // in place, so the refresh read the store again instead of adding to what was shown.
    QCOMPARE(rowTexts(view.yieldTable(), 0), (QStringList{"1.4.2", "5", "40.0%", "80.0%", "9"}));
    QCOMPARE(rowTexts(view.yieldTable(), 1), (QStringList{"1.5.0", "3", "66.7%", "66.7%", "3"}));
}

void TstYieldView::queryThatFails()
{
    const QString path = storeWith(dayRecords(), QStringLiteral("broken.sqlite"));
    YieldView view;
    view.setStores(path, {});
    view.setSince(QDate(2026, 12, 1));
    view.refresh();
    // The good first read matters: without it, the empty charts at the end would prove nothing
    // about clearing old figures.
    QVERIFY(view.errorText().isEmpty());
    QVERIFY(!view.yieldChart()->series().isEmpty());
    // The store loses its yield table under the open view (another program's
    // doing): the next refresh says so and draws nothing stale.
    {
        // A connection name of its own keeps this from replacing Qt's default connection.
        QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"),
                                                       QStringLiteral("breaker"));
        other.setDatabaseName(path);
        QVERIFY(other.open());
        QSqlQuery q(other);
        QVERIFY(q.exec(QStringLiteral("ALTER TABLE yield_cell RENAME TO yield_cell_gone")));
    }
    // Called after the block, because Qt requires the QSqlDatabase and QSqlQuery objects of a
    // connection to be gone before it is removed.
    QSqlDatabase::removeDatabase(QStringLiteral("breaker"));
    view.refresh();
    QVERIFY2(view.errorText().contains(QStringLiteral("yield")), qPrintable(view.errorText()));
    // Only one table was renamed, yet all three charts and the table must be empty: one failed
    // read leaves no part of the earlier figures on screen.
    QVERIFY(view.yieldChart()->series().isEmpty());
    QVERIFY(view.paretoChart()->series().isEmpty());
    QVERIFY(view.hourChart()->series().isEmpty());
    QCOMPARE(view.yieldTable()->rowCount(), 0);
}

// Supplies main with the application object that the widgets and charts need. The moc file is
// included after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TstYieldView)
#include "tst_yield_view.moc"
