// The yield and history view of korvex-station: first-pass and final yield by
// release, slot, station or day, the failure codes as a Pareto chart, units
// per hour over the shift, and one unit's every attempt by its serial. It
// reads the bench's own store, or the line's store when one is set, through
// YieldModel and only draws what that gives. Text from the records is data:
// plain text in the tables, escaped in the charts' labels (which Qt Charts
// lays out as rich text).
#pragma once

#include <optional>

#include <QDate>
#include <QWidget>

#include "stationui/yield_model.h"

class QChart;
class QChartView;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QTableWidget;
class QTabWidget;

namespace korvex::stationui {

class YieldView final : public QWidget {
    Q_OBJECT
public:
    explicit YieldView(QWidget *parent = nullptr);
    ~YieldView() override;

    // The bench's own store file and the line's store (none: the bench's
    // only). With a line store the view shows the whole line first; the store
    // box switches.
    void setStores(const QString &localPath, std::optional<station::LineConnection> line);
    void setGrouping(station::YieldBy by);
    void setRelease(const QString &release); // empty: every release
    void setSince(const QDate &utcDay);
    // Reads the store again and redraws; an error is shown as text.
    void refresh();
    // The serial's every attempt, in the history table.
    void showHistory(const QString &serial);

    // --- what the view shows, for its tests and the screenshot
    QString errorText() const;
    QString sourceText() const;
    QChart *yieldChart() const { return yieldChart_; }
    QChart *paretoChart() const { return paretoChart_; }
    QChart *hourChart() const { return hourChart_; }
    QTableWidget *yieldTable() const { return yieldTable_; }
    QTableWidget *historyTable() const { return historyTable_; }
    QComboBox *storeBox() const { return storeBox_; }
    QComboBox *releaseBox() const { return releaseBox_; }
    QTabWidget *tabs() const { return tabs_; }

private:
    QWidget *buildControls();
    QWidget *buildOverview();
    QWidget *buildHistory();
    Error openChosen();
    station::RecordFilter filter() const;
    station::YieldBy grouping() const;
    Error drawYield(const station::RecordFilter &filter);
    Error drawPareto(const station::RecordFilter &filter);
    Error drawHours(const station::RecordFilter &filter);
    void fillReleases(const station::RecordFilter &filter);
    void showError(const Error &error);
    void clearCharts();

    YieldModel model_;
    QString localPath_;
    std::optional<station::LineConnection> line_;
    QString opened_; // the store model_ holds open: "local" or "line"

    QLabel *source_ = nullptr;
    QLabel *error_ = nullptr;
    QComboBox *storeBox_ = nullptr;
    QComboBox *groupBox_ = nullptr;
    QComboBox *releaseBox_ = nullptr;
    QDateEdit *since_ = nullptr;
    QTabWidget *tabs_ = nullptr;
    QChart *yieldChart_ = nullptr;
    QChart *paretoChart_ = nullptr;
    QChart *hourChart_ = nullptr;
    QTableWidget *yieldTable_ = nullptr;
    QLineEdit *serial_ = nullptr;
    QLabel *historyNote_ = nullptr;
    QTableWidget *historyTable_ = nullptr;
};

// The view as a window of its own beside owner, on these stores: the one
// already open is raised and read again.
YieldView *showYieldView(QWidget *owner, const QString &localPath,
                         const std::optional<station::LineConnection> &line);

} // namespace korvex::stationui
