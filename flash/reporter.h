// What korvex-flash prints: human lines on stderr (the window's wording, with
// control characters escaped), a live progress bar per device on a terminal,
// and with --json one JSON object per line on stdout. Main thread only.
#pragma once

#include <cstdio>
#include <map>
#include <vector>

#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>
#include <QTimer>

#include "device/hid_types.h"
#include "flash/cli_options.h"
#include "flash/device_run.h"

namespace korvex::flash {

class Reporter {
public:
    // out: JSON lines (stdout); err: human lines (stderr). barsOnTerminal: draw
    // live bars on err (only when it is a terminal).
    Reporter(const Options &options, FILE *out, FILE *err, bool barsOnTerminal);
    ~Reporter();

    void setPrefixed(bool prefixed) { prefixed_ = prefixed; }

    void listDevice(const HidDeviceInfo &info, bool usable);
    void deviceChosen(const HidDeviceInfo &info);
    void arrival(const HidDeviceInfo &info);
    void removal(const HidDeviceInfo &info);
    void start(const QString &device, Command command);
    // A line of the window's log; isError for the lines that tell an error.
    void log(const QString &device, const QString &line, bool isError = false);
    void progress(const QString &device, const QString &part, qint64 bytes, qint64 total);
    void partDone(const QString &device, const QString &part);
    void result(const QString &device, const RunResult &r);
    // Errors that belong to no device run (selection, files): human and JSON.
    void error(const QString &message);
    // A remark for a person (stderr only, not with --json or --quiet).
    void note(const QString &message);
    void summary(const std::vector<std::pair<QString, RunResult>> &results, int exitCode);
    void watchSummary(int passed, int failed, int exitCode);

    // Redraws the bars if something changed (called at most 10 times a second).
    void redraw();

private:
    struct Bar {
        QString part;
        qint64 bytes = 0;
        qint64 total = 0;
        int jsonPercent = -1;
        QElapsedTimer since;     // from the bar's first byte
        qint64 firstBytes = 0;
    };

    void human(const QString &line, bool isError);
    void json(QJsonObject o);
    QString barLine(const QString &device, const Bar &b) const;
    void eraseBars();
    void drawBars();

    const Options options_;
    FILE *out_;
    FILE *err_;
    const bool bars_;
    bool prefixed_ = false;
    std::vector<QString> order_;
    std::map<QString, Bar> barOf_;
    int linesDrawn_ = 0;
    bool dirty_ = false;
    QTimer timer_;
};

// "NN.N KiB/s" style rate and "M:SS" time, for the bar (tested on their own).
QString formatRate(double bytesPerSecond);
QString formatEta(double seconds);

} // namespace korvex::flash
