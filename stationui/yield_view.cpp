/*
 * Shows the yield charts and the history of one unit, both read through a YieldModel. A refresh
 * opens the chosen store if it is not open yet, refills the release list, then draws the three
 * charts in turn from one filter; the first error empties them all and is shown instead. The
 * history tab goes through the same opening step but ignores the filter. The stores must be set
 * before the first refresh, and the setters only change the controls: nothing is redrawn until
 * refresh() runs.
 */
#include "stationui/yield_view.h"

#include <algorithm>

#include <QtCharts/QBarCategoryAxis>
#include <QtCharts/QBarSeries>
#include <QtCharts/QBarSet>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>
#include <QComboBox>
#include <QDateEdit>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "upgrade/log_text.h"

namespace korvex::stationui {

using station::RecordFilter;
using station::YieldBy;

namespace {

const QColor kFirstPass(0x2b, 0x6c, 0xb0);
// Also the colour of the passed bars in the hour chart, so that a pass looks the same in both.
const QColor kFinalPass(0x3a, 0x9d, 0x5d);
const QColor kFailures(0xc0, 0x39, 0x2b);
const QColor kCumulative(0x33, 0x33, 0x33);
const QColor kAttempts(0x7f, 0x8c, 0x9d);
// In pixels: the cap that showHistory() puts on each column but the last.
constexpr int kWidestColumn = 320;

QChart *makeChart(const QString &title)
{
    auto *chart = new QChart;
    chart->setTitle(title);
    QFont font = chart->titleFont();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.15);
    chart->setTitleFont(font);
    chart->setAnimationOptions(QChart::NoAnimation);
    chart->legend()->setAlignment(Qt::AlignBottom);
    chart->setMargins(QMargins(4, 4, 4, 4));
    return chart;
}

// The view takes ownership of the chart, so the chart pointers kept by YieldView live as long as
// their views.
QChartView *makeChartView(QChart *chart, QWidget *parent)
{
    auto *view = new QChartView(chart, parent);
    view->setRenderHint(QPainter::Antialiasing);
    view->setMinimumSize(360, 260);
    return view;
}

// Makes a chart ready to be drawn again. removeAllSeries() deletes the series with their bar sets,
// but removeAxis() hands the axis back to the caller, so it is deleted here. Without this, each
// refresh would add another pair of axes to the chart.
void clearChart(QChart *chart)
{
    chart->removeAllSeries();
    for (QAbstractAxis *axis : chart->axes()) {
        chart->removeAxis(axis);
        delete axis;
    }
}

// Labels that Qt Charts may lay out as rich text: the records' text escaped,
// and each label once (the axis drops a repeated one).
QStringList chartLabels(const QStringList &labels)
{
    QStringList out;
    for (const QString &l : labels) {
        QString label = l.toHtmlEscaped();
        // Counts up until the label is free: three labels "A" become "A", "A #2" and "A #3".
        for (int n = 2; out.contains(label); ++n)
            label = QStringLiteral("%1 #%2").arg(l.toHtmlEscaped()).arg(n);
        out << label;
    }
    return out;
}

// Adds the axis to the chart, which then owns it. The caller still has to attach its series, and
// these must already be in the chart.
QBarCategoryAxis *categoryAxis(QChart *chart, const QStringList &labels, const QString &title)
{
    auto *axis = new QBarCategoryAxis;
    axis->append(chartLabels(labels));
    axis->setTitleText(title);
    // More than eight labels are slanted, to leave them room beside each other.
    if (labels.size() > 8)
        axis->setLabelsAngle(-60);
    chart->addAxis(axis, Qt::AlignBottom);
    return axis;
}

// Like categoryAxis(), it leaves attaching the series to the caller. The max should be at least 1:
// the tick count below is then at least 2, the fewest the axis takes.
QValueAxis *valueAxis(QChart *chart, double max, const QString &title, Qt::Alignment side)
{
    auto *axis = new QValueAxis;
    axis->setRange(0, max);
    axis->setTitleText(title);
    axis->setLabelFormat(QStringLiteral("%.0f"));
    // A small range gets one tick per whole number: a max of 3 gives 4 ticks, at 0, 1, 2 and 3.
    // Ticks in between would be rounded by the "%.0f" format and repeat the same number. Larger
    // ranges are left to Qt to round to even steps.
    if (max <= 10)
        axis->setTickCount(int(max) + 1);
    else
        axis->applyNiceNumbers();
    chart->addAxis(axis, side);
    return axis;
}

// The set belongs to nobody until it is appended to a series, which then owns it.
QBarSet *barSet(const QString &name, const QColor &colour)
{
    auto *set = new QBarSet(name);
    set->setColor(colour);
    set->setBorderColor(colour.darker(120));
    return set;
}

// Serves the grouping box, the chart's title and its axis, so the wording has to fit all three.
QString byName(YieldBy by)
{
    switch (by) {
    case YieldBy::Release:
        return QStringLiteral("release");
    case YieldBy::Slot:
        return QStringLiteral("slot");
    case YieldBy::Station:
        return QStringLiteral("station");
    case YieldBy::Day:
        return QStringLiteral("day (UTC)");
    }
    return {};
}

// Unlike the bar, which is drawn at 0 for a group without units, the table shows a dash there. 37
// of 40 reads "92.5%".
QString percentText(int64_t part, int64_t whole)
{
    return whole > 0 ? QString::number(100.0 * double(part) / double(whole), 'f', 1) + u'%'
                     : QStringLiteral("-");
}

// Can be selected, and so copied from, but not edited. The table owns the item once it is set.
QTableWidgetItem *cell(const QString &text, bool number = false)
{
    auto *item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    if (number)
        item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return item;
}

// Starts without rows; the headers fix the number of columns. Whoever fills it must set the row
// count before the items.
QTableWidget *makeTable(const QStringList &headers, QWidget *parent)
{
    auto *table = new QTableWidget(0, int(headers.size()), parent);
    table->setHorizontalHeaderLabels(headers);
    table->verticalHeader()->hide();
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setWordWrap(false);
    return table;
}

// An hour's label: "08:00", with its day where a new day starts.
QString hourLabel(int64_t hourMs, bool withDay)
{
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(hourMs, Qt::UTC);
    return t.toString(withDay ? QStringLiteral("MM-dd HH:00") : QStringLiteral("HH:00"));
}

} // namespace

YieldView::YieldView(QWidget *parent) : QWidget(parent)
{
    setWindowTitle(QStringLiteral("Yield and history - Korvex Station"));
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(buildControls());
    error_ = new QLabel(this);
    // Messages can carry text from outside the program, so the label must not read it as markup.
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    error_->setStyleSheet(QStringLiteral("color: #b00020; font-weight: bold"));
    error_->hide();
    layout->addWidget(error_);
    tabs_ = new QTabWidget(this);
    tabs_->addTab(buildOverview(), QStringLiteral("&Yield"));
    // Has to stay the second tab: showHistory() switches to index 1.
    tabs_->addTab(buildHistory(), QStringLiteral("Unit &history"));
    layout->addWidget(tabs_, 1);
    resize(1280, 860);
}

YieldView::~YieldView() = default;

QWidget *YieldView::buildControls()
{
    auto *row = new QWidget(this);
    auto *h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    storeBox_ = new QComboBox(row);
    // The data strings are what openChosen() compares, and the order matters too: setStores()
    // takes index 1 for the line.
    storeBox_->addItem(QStringLiteral("This bench"), QStringLiteral("local"));
    storeBox_->addItem(QStringLiteral("The line"), QStringLiteral("line"));
    groupBox_ = new QComboBox(row);
    for (const YieldBy by : {YieldBy::Release, YieldBy::Slot, YieldBy::Station, YieldBy::Day})
        groupBox_->addItem(QStringLiteral("By ") + byName(by), int(by));
    releaseBox_ = new QComboBox(row);
    // Empty data means no limit on the release; filter() passes it on as it is.
    releaseBox_->addItem(QStringLiteral("Every release"), QString());
    // Today and the six days before it, so seven days by default, counted in UTC as the filter
    // does.
    since_ = new QDateEdit(QDateTime::currentDateTimeUtc().date().addDays(-6), row);
    since_->setCalendarPopup(true);
    since_->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    auto *reload = new QPushButton(QStringLiteral("&Refresh"), row);
    source_ = new QLabel(row);
    source_->setTextFormat(Qt::PlainText);
    auto *sinceLabel = new QLabel(QStringLiteral("Since (UTC):"), row);
    for (QWidget *w : std::initializer_list<QWidget *>{storeBox_, groupBox_, releaseBox_,
                                                       sinceLabel, since_, reload})
        h->addWidget(w);
    h->addWidget(source_, 1);
    connect(reload, &QPushButton::clicked, this, &YieldView::refresh);
    // activated comes only from a choice by the user, not from setCurrentIndex(). With
    // currentIndexChanged, refilling the release box during a refresh would start another refresh.
    for (QComboBox *box : {storeBox_, groupBox_, releaseBox_})
        connect(box, &QComboBox::activated, this, &YieldView::refresh);
    // Fires on Enter or when the field loses focus, so a half-typed date does not start a query.
    connect(since_, &QDateEdit::editingFinished, this, &YieldView::refresh);
    return row;
}

QWidget *YieldView::buildOverview()
{
    auto *page = new QWidget(this);
    auto *v = new QVBoxLayout(page);
    auto *top = new QHBoxLayout;
    yieldChart_ = makeChart(QStringLiteral("First-pass and final yield"));
    top->addWidget(makeChartView(yieldChart_, page), 2);
    yieldTable_ = makeTable({QStringLiteral("Group"), QStringLiteral("Units"),
                             QStringLiteral("First pass"), QStringLiteral("Final pass"),
                             QStringLiteral("Attempts")},
                            page);
    yieldTable_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    // Has to follow the line above, which sets the mode of every column and would overwrite this
    // one.
    yieldTable_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    top->addWidget(yieldTable_, 1);
    auto *bottom = new QHBoxLayout;
    paretoChart_ = makeChart(QStringLiteral("Failure codes (Pareto)"));
    bottom->addWidget(makeChartView(paretoChart_, page), 1);
    hourChart_ = makeChart(QStringLiteral("Units per hour (UTC)"));
    bottom->addWidget(makeChartView(hourChart_, page), 1);
    v->addLayout(top, 1);
    v->addLayout(bottom, 1);
    return page;
}

QWidget *YieldView::buildHistory()
{
    auto *page = new QWidget(this);
    auto *v = new QVBoxLayout(page);
    auto *row = new QHBoxLayout;
    serial_ = new QLineEdit(page);
    serial_->setPlaceholderText(QStringLiteral("Serial, typed or scanned"));
    auto *show = new QPushButton(QStringLiteral("&Show"), page);
    row->addWidget(new QLabel(QStringLiteral("Serial:"), page));
    row->addWidget(serial_, 1);
    row->addWidget(show);
    v->addLayout(row);
    historyNote_ = new QLabel(page);
    historyNote_->setTextFormat(Qt::PlainText);
    v->addWidget(historyNote_);
    historyTable_ = makeTable(historyHeaders(), page);
    // The last column, the message, takes the width left over, which is why showHistory() leaves
    // it out when it caps the widths.
    historyTable_->horizontalHeader()->setStretchLastSection(true);
    v->addWidget(historyTable_, 1);
    // Enter and the Show button share one path, so a scanner that ends its code with Enter needs
    // no click.
    const auto showSerial = [this] { showHistory(serial_->text()); };
    connect(serial_, &QLineEdit::returnPressed, this, showSerial);
    connect(show, &QPushButton::clicked, this, showSerial);
    return page;
}

// Call refresh() afterwards: the change of index below does not trigger one, and the charts keep
// their old content until then.
void YieldView::setStores(const QString &localPath, std::optional<station::LineConnection> line)
{
    localPath_ = localPath;
    line_ = std::move(line);
    // The path or the connection may have changed behind the same choice, so the open store is
    // dropped and its name with it. Otherwise openChosen() would go on using the old one.
    model_.close();
    opened_.clear();
    auto *lineItem = qobject_cast<QStandardItemModel *>(storeBox_->model());
    const bool hasLine = line_.has_value();
    // Without a line store its entry stays in the list but cannot be chosen. The casts and checks
    // guard against a box whose model is of another kind.
    if (lineItem != nullptr && lineItem->item(1) != nullptr)
        lineItem->item(1)->setEnabled(hasLine);
    // The line's store is preferred whenever there is one.
    storeBox_->setCurrentIndex(hasLine ? 1 : 0);
}

void YieldView::setGrouping(YieldBy by)
{
    groupBox_->setCurrentIndex(groupBox_->findData(int(by)));
}

void YieldView::setRelease(const QString &release)
{
    // The list is filled only by a refresh, so a release set before the first one is added here.
    // fillReleases() then keeps it as the choice.
    if (releaseBox_->findData(release) < 0)
        releaseBox_->addItem(escapeControlCharacters(release), release);
    releaseBox_->setCurrentIndex(releaseBox_->findData(release));
}

void YieldView::setSince(const QDate &utcDay) { since_->setDate(utcDay); }

YieldBy YieldView::grouping() const { return YieldBy(groupBox_->currentData().toInt()); }

// Sets only the release and the start of the span; the other limits keep their defaults. The day
// begins at midnight UTC, whatever the local zone: 1970-01-02 gives 86400000.
RecordFilter YieldView::filter() const
{
    RecordFilter f;
    f.release = releaseBox_->currentData().toString();
    f.fromMs = since_->date().startOfDay(Qt::UTC).toMSecsSinceEpoch();
    return f;
}

// isHidden() looks at the label's own flag, so this also works while the window is not on screen;
// isVisible() would then be false even with an error set.
QString YieldView::errorText() const { return error_->isHidden() ? QString() : error_->text(); }

QString YieldView::sourceText() const { return source_->text(); }

// Keeps the connection between refreshes and opens again only when another store is chosen or none
// is open.
Error YieldView::openChosen()
{
    const QString chosen = storeBox_->currentData().toString();
    if (model_.isOpen() && chosen == opened_)
        return {};
    // Cleared before the attempt, so that after a failure the next call tries again. This also
    // covers a choice of the line with none set: the model then still has its earlier store open,
    // and the empty name makes the next call reopen.
    opened_.clear();
    Error e = chosen == QLatin1String("line")
                  ? (line_
                         ? model_.openLine(*line_)
                         : Error(ErrorCode::StoreFailed, 0, QStringLiteral("no line store is set")))
                  : model_.openLocal(localPath_);
    if (!e.ok())
        return e;
    opened_ = chosen;
    return {};
}

void YieldView::showError(const Error &error)
{
    error_->setText(QStringLiteral("The records cannot be read: %1")
                        .arg(escapeControlCharacters(error.message())));
    error_->show();
}

// Empties the yield table too, so that no old numbers stand beside an error.
void YieldView::clearCharts()
{
    for (QChart *chart : {yieldChart_, paretoChart_, hourChart_})
        clearChart(chart);
    yieldTable_->setRowCount(0);
}

void YieldView::refresh()
{
    error_->hide();
    if (Error e = openChosen(); !e.ok()) {
        source_->clear();
        clearCharts();
        showError(e);
        return;
    }
    source_->setText(escapeControlCharacters(model_.source()));
    // Read once, before the release box is rebuilt, so that all three charts show the same span
    // and release.
    const RecordFilter f = filter();
    fillReleases(f);
    // Each chart is drawn only if the one before it succeeded. On an error those already drawn are
    // emptied as well, so that new and old charts never stand side by side.
    Error e = drawYield(f);
    if (e.ok())
        e = drawPareto(f);
    if (e.ok())
        e = drawHours(f);
    if (!e.ok()) {
        clearCharts();
        showError(e);
    }
}

void YieldView::fillReleases(const RecordFilter &f)
{
    const Result<QStringList> releases = model_.releases(f);
    // Has to be read before clear(), which drops the current choice.
    const QString chosen = releaseBox_->currentData().toString();
    releaseBox_->clear();
    releaseBox_->addItem(QStringLiteral("Every release"), QString());
    // The label is escaped, but the data keeps the raw text, since that is what the filter
    // compares with the records.
    for (const QString &r : releases.value)
        releaseBox_->addItem(QStringLiteral("Release ") + escapeControlCharacters(r), r);
    // A chosen release may have no records in the span. It stays in the box, or the box would jump
    // to "Every release" while the charts are drawn for the chosen one.
    if (!chosen.isEmpty() && releaseBox_->findData(chosen) < 0)
        releaseBox_->addItem(QStringLiteral("Release ") + escapeControlCharacters(chosen), chosen);
    releaseBox_->setCurrentIndex(std::max(0, releaseBox_->findData(chosen)));
}

Error YieldView::drawYield(const RecordFilter &f)
{
    const YieldBy by = grouping();
    const Result<YieldBars> bars = model_.yields(by, f);
    // The query comes before any clearing, so a failure returns with the chart untouched and
    // refresh() decides what happens to it.
    if (!bars.ok())
        return bars.error;
    clearChart(yieldChart_);
    yieldChart_->setTitle(QStringLiteral("First-pass and final yield by %1").arg(byName(by)));
    QBarSet *first = barSet(QStringLiteral("First pass"), kFirstPass);
    QBarSet *final = barSet(QStringLiteral("Final pass"), kFinalPass);
    QStringList labels;
    // Set before the loop, because the table takes no item in a row it does not have.
    yieldTable_->setRowCount(int(bars.value.rows.size()));
    for (size_t i = 0; i < bars.value.rows.size(); ++i) {
        const station::YieldRow &r = bars.value.rows[i];
        first->append(bars.value.firstPassPercent[i]);
        final->append(bars.value.finalPassPercent[i]);
        // The same text goes to the table and, through chartLabels(), to the axis, which escapes
        // it for rich text and numbers repeated labels.
        labels << groupLabel(by, r.key);
        const int row = int(i);
        yieldTable_->setItem(row, 0, cell(labels.back()));
        yieldTable_->setItem(row, 1, cell(QString::number(r.units), true));
        yieldTable_->setItem(row, 2, cell(percentText(r.firstPass, r.units), true));
        yieldTable_->setItem(row, 3, cell(percentText(r.finalPass, r.units), true));
        yieldTable_->setItem(row, 4, cell(QString::number(r.attempts), true));
    }
    auto *series = new QBarSeries;
    series->append(first);
    series->append(final);
    series->setLabelsVisible(true);
    series->setLabelsFormat(QStringLiteral("@value%"));
    // Counts significant digits, not decimals: 66.6667 is drawn as "66.7%".
    series->setLabelsPrecision(3);
    // The series has to be in the chart before its axes are attached.
    yieldChart_->addSeries(series);
    series->attachAxis(categoryAxis(yieldChart_, labels, byName(by)));
    series->attachAxis(
        valueAxis(yieldChart_, 100, QStringLiteral("Yield (% of units)"), Qt::AlignLeft));
    return {};
}

Error YieldView::drawPareto(const RecordFilter &f)
{
    const Result<ParetoPoints> points = model_.pareto(f);
    if (!points.ok())
        return points.error;
    clearChart(paretoChart_);
    const ParetoPoints &p = points.value;
    QBarSet *counts = barSet(QStringLiteral("Failed attempts"), kFailures);
    auto *cumulative = new QLineSeries;
    cumulative->setName(QStringLiteral("Cumulative share (%)"));
    QPen pen(kCumulative);
    pen.setWidth(2);
    cumulative->setPen(pen);
    cumulative->setPointsVisible(true);
    QStringList labels;
    int64_t most = 0;
    for (size_t i = 0; i < p.codes.size(); ++i) {
        counts->append(double(p.codes[i].count));
        // A category axis puts the middle of category i at x = i, so each point of the line sits
        // over its own bar.
        cumulative->append(double(i), p.cumulativePercent[i]);
        // Slot is passed only for its wording: an empty code becomes "(none)", where Release would
        // call it "loose files".
        labels << groupLabel(YieldBy::Slot, p.codes[i].code);
        most = std::max(most, p.codes[i].count);
    }
    paretoChart_->setTitle(
        QStringLiteral("Failure codes (Pareto): %1 failed attempts").arg(p.failures));
    auto *bars = new QBarSeries;
    bars->append(counts);
    bars->setLabelsVisible(true);
    paretoChart_->addSeries(bars);
    paretoChart_->addSeries(cumulative);
    QBarCategoryAxis *x = categoryAxis(paretoChart_, labels, QStringLiteral("code"));
    // Bars and line share the category axis but have value axes of their own, counts on the left
    // and percentages on the right. On one scale, a few failures would vanish beneath a line that
    // rises to 100.
    bars->attachAxis(x);
    cumulative->attachAxis(x);
    // At least 1, so that an empty list still gives an axis from 0 to 1.
    bars->attachAxis(valueAxis(paretoChart_, std::max<double>(1, double(most)),
                               QStringLiteral("Failed attempts"), Qt::AlignLeft));
    cumulative->attachAxis(
        valueAxis(paretoChart_, 100, QStringLiteral("Cumulative (%)"), Qt::AlignRight));
    return {};
}

Error YieldView::drawHours(const RecordFilter &f)
{
    Result<std::vector<station::HourCount>> hours = model_.perHour(f);
    if (!hours.ok())
        return hours.error;
    // Cut after the gaps are filled, so these are 24 hours in a row by the clock, not the last 24
    // hours that had attempts.
    hours.value = lastHours(std::move(hours.value), kShiftHours);
    clearChart(hourChart_);
    QBarSet *attempts = barSet(QStringLiteral("Attempts"), kAttempts);
    QBarSet *passed = barSet(QStringLiteral("Passed"), kFinalPass);
    QStringList labels;
    int64_t most = 0;
    QDate day;
    for (const station::HourCount &h : hours.value) {
        attempts->append(double(h.attempts));
        passed->append(double(h.passed));
        const QDate hourDay = QDateTime::fromMSecsSinceEpoch(h.hourMs, Qt::UTC).date();
        // The first label never carries its day, because day is still invalid; the title names it
        // instead. A chart from 22:00 reads "22:00", "23:00", then "05-07 00:00".
        labels << hourLabel(h.hourMs, day.isValid() && hourDay != day);
        day = hourDay;
        most = std::max(most, h.attempts);
    }
    // The check for empty comes first, because front() needs an entry.
    hourChart_->setTitle(
        hours.value.empty()
            ? QStringLiteral("Units per hour (UTC)")
            : QStringLiteral("Units per hour (UTC), from %1")
                  .arg(QDateTime::fromMSecsSinceEpoch(hours.value.front().hourMs, Qt::UTC)
                           .toString(QStringLiteral("yyyy-MM-dd HH:00"))));
    auto *series = new QBarSeries;
    series->append(attempts);
    series->append(passed);
    hourChart_->addSeries(series);
    series->attachAxis(categoryAxis(hourChart_, labels, QStringLiteral("hour of the start")));
    series->attachAxis(valueAxis(hourChart_, std::max<double>(1, double(most)),
                                 QStringLiteral("Attempts per hour"), Qt::AlignLeft));
    return {};
}

void YieldView::showHistory(const QString &serial)
{
    tabs_->setCurrentIndex(1);
    serial_->setText(serial);
    // Emptied before anything can fail, so that an error never leaves the rows of another unit
    // under this serial.
    historyTable_->setRowCount(0);
    error_->hide();
    if (Error e = openChosen(); !e.ok()) {
        historyNote_->clear();
        showError(e);
        return;
    }
    const Result<std::vector<station::LineRecord>> records = model_.history(serial);
    if (!records.ok()) {
        showError(records.error);
        return;
    }
    historyNote_->setText(QStringLiteral("%1: %2 attempt(s), %3")
                              .arg(escapeControlCharacters(serial))
                              .arg(records.value.size())
                              .arg(escapeControlCharacters(model_.source())));
    historyTable_->setRowCount(int(records.value.size()));
    for (size_t i = 0; i < records.value.size(); ++i) {
        const QStringList cells = historyCells(records.value[i]);
        // Column 7 is the attempt number, the only cell aligned as a number; the index follows the
        // order of historyCells().
        for (int c = 0; c < cells.size(); ++c)
            historyTable_->setItem(int(i), c, cell(cells.at(c), c == 7));
    }
    // Widths are fitted to the text first and only then capped, so short columns stay narrow.
    historyTable_->resizeColumnsToContents();
    // A long message (the record keeps every byte) stays readable in its cell.
    for (int c = 0; c < historyTable_->columnCount() - 1; ++c)
        historyTable_->setColumnWidth(c, std::min(historyTable_->columnWidth(c), kWidestColumn));
}

// Keeps one window per owner: a second call finds the open one, gives it the stores and brings it
// to the front. The owner deletes it if it is still open at the end.
YieldView *showYieldView(QWidget *owner, const QString &localPath,
                         const std::optional<station::LineConnection> &line)
{
    auto *view = owner->findChild<YieldView *>(QString(), Qt::FindDirectChildrenOnly);
    if (view == nullptr) {
        view = new YieldView(owner);
        // Makes the child a window of its own while the owner stays its parent, which is what lets
        // findChild() above find it again.
        view->setWindowFlag(Qt::Window);
        // Closing deletes the view, so the next call builds a new one with default controls. The
        // returned pointer must not be kept past the close.
        view->setAttribute(Qt::WA_DeleteOnClose);
        view->setObjectName(QStringLiteral("yieldView"));
    }
    // Has to come before refresh(), which opens the store chosen here.
    view->setStores(localPath, line);
    view->show();
    view->raise();
    view->activateWindow();
    view->refresh();
    return view;
}

} // namespace korvex::stationui
